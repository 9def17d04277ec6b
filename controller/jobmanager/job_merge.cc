/*
 * Sorts each subjob the job read into kept, rewritten or removed, then looks up the rewritten and
 * removed ones in a copy of the stored entry and changes that copy. A subjob is found by its whole
 * content, not by position. Kept ones are not looked up, so another writer's change to them
 * stands.
 */
#include "controller/jobmanager/job_merge.h"

#include <vector>

#include "controller/jobmanager/job_types.h"
#include "google/protobuf/util/message_differencer.h"

namespace kuv::controller::jobmanager {
namespace {

// Equals also compares which fields are set: a subjob with no type differs from one with
// JOB_TYPE_VS_FULL_LOGS set, though SubjobType gives the same type for both.
bool Same(const SubJob& a, const SubJob& b) { return google::protobuf::util::MessageDifferencer::Equals(a, b); }

// What the job did to one subjob it read.
struct Done {
  enum class Kind { kKept, kRewritten, kRemoved } kind = Kind::kRemoved;
  const SubJob* into = nullptr;  // kRewritten: its new form
};

}  // namespace

MergedEntry MergeJobChange(const JobEntry& as_read, const JobEntry* result, const JobEntry& stored) {
  const int read_n = as_read.subjobs_size();
  std::vector<Done> done(read_n);
  std::vector<const SubJob*> added;
  if (result != nullptr) {
    const int out_n = result->subjobs_size();
    std::vector<bool> matched_read(read_n, false), matched_out(out_n, false);
    // Kept as read first, so that a rewrite is never taken for one of them.
    for (int j = 0; j < out_n; ++j) {
      for (int i = 0; i < read_n; ++i) {
        if (matched_read[i] || !Same(as_read.subjobs(i), result->subjobs(j))) continue;
        matched_read[i] = matched_out[j] = true;
        done[i].kind = Done::Kind::kKept;
        break;
      }
    }
    // With [A, B] read and [B, C] written, all of one type, B is already paired, so C becomes A's
    // rewrite; pairing by type alone would give B to A.
    for (int j = 0; j < out_n; ++j) {
      if (matched_out[j]) continue;
      const JobType type = SubjobType(result->subjobs(j));
      for (int i = 0; i < read_n; ++i) {
        if (matched_read[i] || SubjobType(as_read.subjobs(i)) != type) continue;
        matched_read[i] = matched_out[j] = true;
        done[i] = {Done::Kind::kRewritten, &result->subjobs(j)};
        break;
      }
      if (!matched_out[j]) added.push_back(&result->subjobs(j));
    }
  }

  MergedEntry out;
  out.entry = stored;
  auto* subs = out.entry.mutable_subjobs();
  // Stored subjobs already given their part of this change: each is
  // matched once.
  std::vector<bool> taken(subs->size(), false);
  std::vector<int> remove;
  bool rewrites_found_new = true;
  int owed = 0;
  for (int i = 0; i < read_n; ++i) {
    if (done[i].kind == Done::Kind::kKept) continue;
    ++owed;
    int at = -1;
    // Equal subjobs need `taken`: when [A, A] is read, stored and removed, the second search must
    // pass position 0, as removals wait until the end.
    for (int k = 0; k < subs->size(); ++k) {
      if (!taken[k] && Same(subs->Get(k), as_read.subjobs(i))) {
        at = k;
        break;
      }
    }
    if (at < 0) {
      ++out.superseded;
      if (done[i].kind == Done::Kind::kRewritten) {
        bool found = false;
        for (int k = 0; k < subs->size() && !found; ++k) found = Same(subs->Get(k), *done[i].into);
        rewrites_found_new = rewrites_found_new && found;
      }
      continue;
    }
    taken[at] = true;
    ++out.applied;
    if (done[i].kind == Done::Kind::kRewritten) {
      *subs->Mutable(at) = *done[i].into;
    } else {
      remove.push_back(at);
    }
  }
  // Removed from the back, so that the positions noted stay right.
  std::vector<bool> drop(subs->size(), false);
  for (int at : remove) drop[at] = true;
  for (int k = subs->size() - 1; k >= 0; --k) {
    if (drop[k]) subs->DeleteSubrange(k, 1);
  }
  for (const SubJob* s : added) *subs->Add() = *s;
  // With [A] read, [A2] written and [A2] stored, this is true; with [X] stored it is false. A
  // removal that finds nothing left does not prevent it.
  out.already_stored = owed > 0 && out.applied == 0 && added.empty() && rewrites_found_new;
  out.no_change = owed == 0 && added.empty();
  out.changed = out.applied > 0 || !added.empty();
  return out;
}

}  // namespace kuv::controller::jobmanager
