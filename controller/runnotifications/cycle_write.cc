// The one transaction that writes a cycle of changes waiting on one another
// for their unique values: A wants the value B's row holds, B the one A's
// row holds (or around more objects), a state the user's order reached one
// change at a time but that no order of single writes reaches, since a
// unique index that is not deferrable is checked at each row. Each row is
// first moved to a value no row holds (its own uuid, in the text fields it
// changes whose stored values another change of the cycle wants), then to
// its wanted state, all in one transaction that commits whole or not at
// all: no other transaction sees the passing values (a trigger on the table
// does, as it sees every write).

#include <glog/logging.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "controller/runnotifications/object_lines.h"
#include "controller/runnotifications/row_write.h"
#include "controller/runnotifications/runnotifications.h"
#include "controller/runnotifications/texts.h"
#include "controller/runnotifications/unique_holder.h"
#include "infra/db.h"
#include "infra/db_cache.h"
#include "models/lookups.h"
#include "models/model.h"
#include "models/model_rows.h"
#include "models/refs.h"
#include "utils/log_safe.h"
#include "utils/status.h"

namespace kuv::controller::runnotifications {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using Clock = std::chrono::steady_clock;

constexpr char kUniqueViolation[] = "23505";
constexpr char kRowSavepoint[] = "kuv_cycle_row";

std::string Safe(std::string_view s) { return utils::LogSafe(s); }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The text values of a message's singular text fields, in singular
// messages below too, in lower case (a key may compare them so).
void CollectTexts(const Message& m, std::set<std::string>& out) {
  const google::protobuf::Reflection& r = *m.GetReflection();
  const google::protobuf::Descriptor& d = *m.GetDescriptor();
  for (int i = 0; i < d.field_count(); ++i) {
    const FieldDescriptor* f = d.field(i);
    if (f->is_repeated() || !r.HasField(m, f)) continue;
    if (f->type() == FieldDescriptor::TYPE_STRING) {
      out.insert(Lower(r.GetString(m, f)));
    } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      CollectTexts(r.GetMessage(m, f), out);
    }
  }
}

// Moves `m` out of the way of the cycle's other changes: each singular text
// field it changes from the stored message (`stored`, null for none) whose
// stored value another change of the cycle wants (`wanted`) is set to
// `value`, in singular messages below too; the uuid and references stay.
// Gives whether a field was set.
bool MakePassing(Message& m, const Message* stored, const models::RefTable& refs, const std::string& path,
                 const std::set<std::string>& wanted, const std::string& value) {
  const google::protobuf::Reflection& r = *m.GetReflection();
  const google::protobuf::Descriptor& d = *m.GetDescriptor();
  bool moved = false;
  for (int i = 0; i < d.field_count(); ++i) {
    const FieldDescriptor* f = d.field(i);
    if (f->is_repeated() || !r.HasField(m, f)) continue;
    const std::string at = absl::StrCat(path, ".", f->name());
    const bool stored_has = stored != nullptr && stored->GetReflection()->HasField(*stored, f);
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      moved |= MakePassing(*r.MutableMessage(&m, f), stored_has ? &stored->GetReflection()->GetMessage(*stored, f)
                                                                 : nullptr,
                           refs, at, wanted, value);
      continue;
    }
    if (f->type() != FieldDescriptor::TYPE_STRING || !stored_has) continue;
    if (path == "root" && f->name() == "uuid") continue;
    if (models::FindRef(refs, at) != nullptr) continue;
    const std::string before = stored->GetReflection()->GetString(*stored, f);
    if (r.GetString(m, f) == before || !wanted.contains(Lower(before))) continue;
    r.SetString(&m, f, value);
    moved = true;
  }
  return moved;
}

// The message of the stored row of the same type as `m` (its configuration
// or its runtime companion), or null.
const Message* StoredCounterpart(const infra::BaseModel* stored, const Message* m) {
  if (stored == nullptr || m == nullptr) return nullptr;
  for (const Message* s : {stored->ProtobufGeneric(), stored->ProtobufExtensionGeneric()}) {
    if (s != nullptr && s->GetDescriptor() == m->GetDescriptor()) return s;
  }
  return nullptr;
}

// The model of a change's row.
const models::ModelSpec* SpecOf(const Notification& n) {
  if (const models::ModelSpec* half = RuntimeHalfOf(n); half != nullptr) return half;
  const models::ModelSpec* spec = models::FindModelSpec(models::ModelNameForTable(n.table, n.is_runtime));
  if (spec == nullptr && n.is_runtime) spec = models::FindModelSpec(models::ModelNameForTable(n.table, false));
  return spec;
}

// A change of the cycle as its transaction writes it.
struct CycleRow {
  Writer::CycleMember member;
  Notification* n = nullptr;  // its newest state
  // Taken from its line (every change but the run's own): given back after.
  bool taken = false;
  Clock::time_point parked_until{};
  Writer::RunState* state = nullptr;  // what its runs keep (a taken one's)
  Writer::RowWrite write;
  const models::ModelSpec* spec = nullptr;
  bool preserve = false;
  // Per try.
  RowPlan plan;
  infra::ModelAndMessages wanted;
  std::unique_ptr<infra::BaseModel> stored;  // null when no row is stored
  bool same = false;                          // nothing to write
};

// Whether the change is one write of its row, with no diff recorded for it
// (a diff from its passing state would not tell its change): the cycle's
// transaction writes it as its handler would.
bool WrittenAsItsRow(const Notification& n, const models::ModelSpec* spec, Writer::RowWrite* write) {
  if (n.type != "CREATE" && n.type != "UPDATE") return false;
  auto it = Writer::Notifiers().find(n.table);
  if (it == Writer::Notifiers().end() || it->second.on_update || spec == nullptr) return false;
  *write = it->second.row;
  const bool preserve = write->preserve_config || RuntimeHalfOf(n) != nullptr;
  return (spec->diff_name.empty() || preserve) && spec->extension_diff_name.empty();
}

}  // namespace

void Writer::WriteCycle(Notification& n, RunState& run) {
  const std::vector<CycleMember> members = std::move(run.cycle);
  run.cycle.clear();
  const std::string waits = run.holder_cycle;
  const std::string first_holder = members.size() > 1 ? members[1].uuid : std::string();
  // What the unique value's refusal marked is decided here instead.
  run.refused = false;
  run.kept = Kept::kRefused;
  run.missing.clear();
  run.failure.clear();
  auto keep_waiting = [&](const std::string& holder) {
    WaitForChangeOf(n, holder);
    run.refused = true;
    run.kept = Kept::kHolder;
    run.missing = absl::StrFormat(kHolderNamed, n.type, n.table, n.uuid, holder);  // made safe where told
    if (run.failure.empty()) run.failure = waits;
  };
  // Newer notifications of its own object wait behind it: its line merges
  // them into it when it runs again (at once), and the cycle is written
  // with its newest state then.
  if (ObjectLines::CurrentHasNewer()) {
    auto [pool, key] = LineOf(n);
    keep_waiting(first_holder);
    pool->Wake(key);
    return;
  }

  // The changes, in uuid order, the run's own among them.
  std::vector<CycleRow> rows;
  rows.reserve(members.size());
  for (const CycleMember& m : members) {
    CycleRow& row = rows.emplace_back();
    row.member = m;
  }
  rows.front().n = &n;
  auto give_back = [&](std::optional<Clock::time_point> at) {
    const Clock::time_point now = Clock::now();
    for (CycleRow& row : rows) {
      if (!row.taken) continue;
      row.member.pool->GiveBack(row.member.key, at.value_or(std::max(row.parked_until, now)));
      row.taken = false;
    }
  };
  for (size_t i = 1; i < rows.size(); ++i) {
    CycleRow& row = rows[i];
    std::optional<ObjectLines::Taken> taken = row.member.pool->TakeParked(row.member.key);
    if (!taken.has_value() || taken->n->uuid != row.member.uuid) {
      // Its change runs now, waits in line, or is a step of an earlier
      // state: this change waits for its holder's, the others are woken,
      // and the one that closes the cycle next, with every other change
      // parked, writes it.
      if (taken.has_value()) row.member.pool->GiveBack(row.member.key, taken->at);
      give_back(std::nullopt);
      keep_waiting(first_holder);
      row.member.pool->Wake(row.member.key);
      return;
    }
    row.taken = true;
    row.n = taken->n;
    row.parked_until = taken->at;
    row.state = KeptRunState(taken->state);
  }
  for (CycleRow& row : rows) {
    row.spec = SpecOf(*row.n);
    if (!WrittenAsItsRow(*row.n, row.spec, &row.write)) {
      give_back(std::nullopt);
      run.refused = true;
      run.kept = Kept::kFault;
      run.failure = absl::StrFormat(kCycleNotWritable, waits, row.n->table, row.n->uuid);  // made safe where told
      return;
    }
    row.preserve = row.write.preserve_config || RuntimeHalfOf(*row.n) != nullptr;
  }
  std::sort(rows.begin(), rows.end(), [](const CycleRow& a, const CycleRow& b) { return a.member.uuid < b.member.uuid; });

  std::shared_ptr<infra::Db> db = infra::GetDb();
  if (db == nullptr) {
    give_back(std::nullopt);
    NoteFailure(absl::UnavailableError(kNoDatabase));
    return;
  }
  // Where the transaction failed, if in a write of its own.
  enum class Step { kNone, kPassing, kWanted };
  Step failed_step = Step::kNone;
  size_t failed_row = 0;
  std::optional<UniqueHolders> holders;  // of a wanted value refused as taken
  infra::OperationOptions options = WriteOptions();
  options.first = [&](infra::DbTransaction& txn) {
    // Every object's turn, then every row, in uuid order.
    std::vector<std::pair<std::string, std::string>> objects;
    for (const CycleRow& row : rows) objects.emplace_back(row.n->table, row.n->uuid);
    KUV_RETURN_IF_ERROR(TakeObjectTurns(txn, objects));
    std::vector<infra::DbStatement> locks;
    for (const CycleRow& row : rows) {
      infra::DbStatement& lock = locks.emplace_back();
      lock.sql = absl::StrCat("SELECT 1 FROM ", infra::DbTransaction::QuoteName(row.spec->Table()),
                              " WHERE \"uuid\" = $1 FOR UPDATE");
      lock.params.values = {row.n->uuid};
    }
    return txn.Batch(std::move(locks)).status();
  };
  auto work = [&](infra::DbTransaction& txn, infra::DbCache& cache) -> absl::Status {
    failed_step = Step::kNone;
    holders.reset();
    std::set<std::string> wanted_texts;
    for (CycleRow& row : rows) {
      row.stored.reset();
      row.same = false;
      auto stored = models::GetFromDb(txn, row.n->table, row.n->uuid, nullptr, nullptr,
                                      row.n->is_runtime && RuntimeHalfOf(*row.n) == nullptr);
      if (!stored.ok()) return stored.status();
      if (stored->first != nullptr && !stored->first->GetUuid().empty()) row.stored = std::move(stored->first);
      absl::StatusOr<infra::ModelAndMessages> planned = PlanRowWrite(txn, *row.n, row.write.step, row.plan);
      if (!planned.ok()) {
        // Its row holds its change already, or its runtime has no row to go
        // into (told by its own run): nothing to write.
        if (row.plan.same || row.plan.absent) {
          row.same = true;
          continue;
        }
        return planned.status();
      }
      row.wanted = *planned;
      for (const Message* m : {row.wanted.config, row.wanted.runtime}) {
        if (m != nullptr) CollectTexts(*m, wanted_texts);
      }
    }
    // Each stored row out of the way first, through a cache whose writes
    // are dropped: only the wanted states reach the reference cache.
    infra::DbCache passing_cache = infra::GetDbCache();
    passing_cache.Defer();
    for (size_t i = 0; i < rows.size(); ++i) {
      CycleRow& row = rows[i];
      if (row.same || row.stored == nullptr) continue;
      const models::RefTable& refs = models::RefsOf(row.spec->name);
      std::unique_ptr<Message> config, runtime;
      bool moved = false;
      for (auto [want, copy] : {std::pair{row.wanted.config, &config}, std::pair{row.wanted.runtime, &runtime}}) {
        if (want == nullptr) continue;
        copy->reset(want->New());
        (*copy)->CopyFrom(*want);
        moved |= MakePassing(**copy, StoredCounterpart(row.stored.get(), want), refs, "root", wanted_texts,
                             row.n->uuid);
      }
      if (!moved) continue;
      models::Model passing(*row.spec);
      absl::Status written = passing
                                 .Pb2ModelBase(txn, passing_cache, /*no_create=*/true, config.get(), runtime.get(),
                                               row.preserve, /*skip_save_diff=*/true)
                                 .status();
      // The row's statements may wait to go with the next one: sent now, so
      // that a refusal is this row's.
      if (written.ok()) written = txn.Exec("SELECT 1").status();
      if (!written.ok()) {
        failed_step = Step::kPassing;
        failed_row = i;
        passing_cache.Discard();
        return written;
      }
    }
    passing_cache.Discard();
    // Then each row to its wanted state.
    for (size_t i = 0; i < rows.size(); ++i) {
      CycleRow& row = rows[i];
      if (row.same) continue;
      KUV_RETURN_IF_ERROR(txn.Exec(absl::StrCat("SAVEPOINT ", kRowSavepoint)).status());
      absl::Status written = row.wanted.model
                                 ->Pb2ModelBase(txn, cache, /*no_create=*/false, row.wanted.config,
                                                row.wanted.runtime, row.preserve, /*skip_save_diff=*/false)
                                 .status();
      // Sent now (see above), and the savepoint let go with it.
      if (written.ok()) written = txn.Exec(absl::StrCat("RELEASE SAVEPOINT ", kRowSavepoint)).status();
      if (written.ok()) continue;
      failed_step = Step::kWanted;
      failed_row = i;
      if (infra::SqlState(written) == kUniqueViolation) {
        // Who holds the value now, in this transaction: a change of the
        // cycle written before it, one still at its passing or stored
        // state, or another object.
        const std::optional<infra::DbViolation> violation = infra::ViolationOf(written);
        if (violation.has_value() && txn.Exec(absl::StrCat("ROLLBACK TO SAVEPOINT ", kRowSavepoint)).ok()) {
          absl::StatusOr<UniqueHolders> found = FindUniqueHolders(txn, *violation, row.n->uuid);
          if (found.ok()) holders = *std::move(found);
        }
      }
      // The transaction ends here whatever was found.
      txn.Fail(written);
      return written;
    }
    return absl::OkStatus();
  };
  infra::DbCache cache = infra::GetDbCache();
  const absl::Status st = [&] {
    infra::QuietRetries quiet;
    return infra::Transact(*db, cache, work, options);
  }();
  const Clock::time_point now = Clock::now();
  if (st.ok()) {
    NoteWritten(st);
    std::vector<std::string> named;
    for (const CycleRow& row : rows) named.push_back(absl::StrFormat(kHandling, row.n->type, row.n->table, row.n->uuid));
    LOG(INFO) << absl::StrFormat(kCycleWritten, static_cast<int>(rows.size()), Safe(absl::StrJoin(named, ", ")));
    // Each made again: it finds its row holding its change.
    give_back(now);
    run.cycle_written = true;
    return;
  }
  // The fence, the lease or a server's condition: kept, as any write is.
  if (run.taken_over || run.lease_unknown || run.fence_refused || run.fence_waits) {
    give_back(std::nullopt);
    return;
  }
  const bool own = infra::ClassifyFailure(st) == infra::FailureKind::kOwnData ||
                   infra::SqlState(st) == kUniqueViolation;
  if (failed_step == Step::kNone || !own) {
    give_back(std::nullopt);
    if (!NoteFailure(st)) {
      // A refusal of something the cycle does not write itself (none is
      // known): kept as a fault of this writer's.
      run.refused = true;
      run.kept = Kept::kFault;
      run.failure = absl::StrFormat(kCyclePassingRefused, waits, st.message());
    }
    if (run.kept == Kept::kRefused && run.failure.empty()) run.failure = std::string(st.message());
    return;
  }
  if (failed_step == Step::kPassing) {
    // Not the changes' content: kept, told with the faults of this writer,
    // until a later change of one of them breaks the cycle.
    give_back(std::nullopt);
    run.refused = true;
    run.kept = Kept::kFault;
    run.failure = absl::StrFormat(kCyclePassingRefused, waits, st.message());  // made safe where told
    return;
  }
  // A wanted state refused. Taken by whom?
  const CycleRow& refused = rows[failed_row];
  bool own_refusal = true;
  std::string outside_holder;  // an object with no change here holding it
  if (holders.has_value() && holders->found == UniqueHolders::Found::kHolders) {
    for (const std::string& holder : holders->holders) {
      auto member = std::find_if(rows.begin(), rows.end(), [&](const CycleRow& r) { return r.n->uuid == holder; });
      if (member != rows.end()) {
        // Another change of the cycle holds it: one written before it wants
        // the same value (the changes' own refusal); one not written yet was
        // not moved out of the way (this writer's fault).
        if (static_cast<size_t>(member - rows.begin()) > failed_row) {
          give_back(std::nullopt);
          run.refused = true;
          run.kept = Kept::kFault;
          run.failure = absl::StrFormat(kCyclePassingRefused, waits, st.message());
          return;
        }
        continue;
      }
      bool waits_here = false;
      {
        std::lock_guard l(changes_mu_);
        waits_here = changes_.contains(holder);
      }
      if (waits_here) {
        // Another object's change may free it: the cycle waits for it.
        give_back(std::nullopt);
        keep_waiting(holder);
        return;
      }
      if (outside_holder.empty()) outside_holder = holder;
    }
  } else if (holders.has_value() && holders->found == UniqueHolders::Found::kFree) {
    // Refused, yet no row is found holding it: this writer's look-up
    // misses what the server finds.
    own_refusal = false;
  }
  if (!own_refusal) {
    give_back(std::nullopt);
    run.refused = true;
    run.kept = Kept::kFault;
    run.failure = absl::StrFormat(kCyclePassingRefused, waits, st.message());
    return;
  }
  // Not before the delivery has read what was queued when it was met: the
  // holder's change may be among it.
  if (!DeliveryReadSince(run, n, outside_holder)) {
    give_back(std::nullopt);
    return;
  }
  // The wanted state itself is refused: that change is given up, named;
  // the others wait for it as before, and follow it.
  const std::string line =
      absl::StrFormat(kGivenUpRefused, Safe(refused.n->type), Safe(refused.n->table), Safe(refused.n->uuid),
                      Safe(absl::StrFormat(kHolderCycle, st.message(), waits)));
  if (refused.n == &n) {
    give_back(std::nullopt);
    LOG(ERROR) << line;
    return;
  }
  for (CycleRow& row : rows) {
    if (!row.taken) continue;
    if (row.n == refused.n && row.state != nullptr) {
      row.state->cycle_refusal = line;
      row.state->cycle_refused_version = row.n->version;
    }
    row.member.pool->GiveBack(row.member.key, row.n == refused.n ? now : std::max(row.parked_until, now));
    row.taken = false;
  }
  keep_waiting(first_holder);
}

}  // namespace kuv::controller::runnotifications
