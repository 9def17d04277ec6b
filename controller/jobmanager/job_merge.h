// How a job's write of its entry meets what another writer (the REST API,
// a user turning a feature on for a while) stored in the entry since the
// job read it: the job's change is taken as what it did to each subjob it
// read (kept as it was, re-armed or otherwise rewritten, removed), and only
// that is applied to the entry as stored now. Subjobs another writer added
// stay; a subjob another writer changed or removed since the read is left
// as that writer stored it. Pure functions; thread-safe.
#pragma once

#include <optional>

#include "job_db.pb.h"

namespace kuv::controller::jobmanager {

struct MergedEntry {
  // The entry to store: the stored one with the job's change applied (its
  // own fields, name and tenant among them, as stored). Without a subjob
  // left, the row is to be deleted. Its expires_at is the caller's to set.
  JobEntry entry;
  // Subjobs the job rewrote or removed that were found as it read them,
  // and those found neither so nor in the form the job gave them (another
  // writer changed or removed them since).
  int applied = 0;
  int superseded = 0;
  // Whether the stored entry already holds the job's change (a write whose
  // commit was in doubt and landed): nothing of it is left to apply, and
  // every subjob it rewrote is stored in its new form.
  bool already_stored = false;
  // Whether the job changed nothing of what it read.
  bool no_change = false;
  // Whether the entry to store differs from the stored one.
  bool changed = false;
};

// The job read `as_read` and wants `result` (null: the entry deleted, that
// is, every subjob it read removed); `stored` is the entry's row now.
// Subjobs of `result` are matched to those read: an equal one is kept as it
// was; otherwise one of the same type, in list order, is its rewrite; one
// left over was added by the job. A subjob read and matched to none was
// removed.
MergedEntry MergeJobChange(const JobEntry& as_read, const JobEntry* result, const JobEntry& stored);

}  // namespace kuv::controller::jobmanager
