#include "controller/jobmanager/job_claims.h"

#include <chrono>
#include <memory>
#include <utility>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "controller/jobmanager/job_time.h"
#include "controller/jobmanager/model_reads.h"
#include "controller/jobmanager/texts.h"
#include "infra/db.h"
#include "utils/status.h"

namespace kuv::controller::jobmanager {
namespace {

// A claim's step waits this long at most for a lock another transaction
// holds (another run's claim step, in the main): the job then stays due.
constexpr std::chrono::milliseconds kClaimLockWait{100};
constexpr std::chrono::milliseconds kClaimConnectionWait{5000};
// The bounds of the job manager's own transactions: between two of their
// statements they wait at most for the lease's answer under a row lock (a
// tenth of a second) or a look at the lease store; each statement waits
// for a lock a moment at most.
constexpr std::chrono::milliseconds kJobIdleEnds{2000};
constexpr std::chrono::milliseconds kJobStatementEnds{5000};

std::string Bytes(const JobEntry& entry) {
  std::string out;
  entry.SerializePartialToString(&out);
  return out;
}

std::optional<std::string> CountText(const ClaimIdentity& id) {
  if (!id.lease_count) return std::nullopt;
  std::optional<int64_t> count = id.lease_count();
  if (!count.has_value()) return std::nullopt;
  return std::to_string(*count);
}

std::string Column(const infra::DbRow& row, const char* name) {
  auto it = row.find(name);
  return it == row.end() ? std::string() : it->second.value_or("");
}

// Whether the entry as stored still names the due time the cycle read (as
// the message says it, whatever the row's own column holds). Asked after
// the claim's own statement: a run whose write of the entry ended the
// claim has committed before it, or is seen holding the claim.
absl::StatusOr<bool> StillDueAsRead(infra::DbTransaction& txn, const JobEntry& as_read) {
  std::unique_ptr<models::Model> model = NewModel("JobEntry");
  absl::StatusOr<bool> found = model->Load(txn, as_read.uuid());
  if (infra::IsDbNotFound(found.status())) return false;
  if (!found.ok()) return found.status();
  std::unique_ptr<JobEntry> stored = MessageOf<JobEntry>(*model);
  return stored != nullptr && stored->expires_at() == as_read.expires_at();
}

ClaimTaken Moved() {
  ClaimTaken moved;
  moved.kind = ClaimTaken::Kind::kEntryMoved;
  return moved;
}

bool IsNull(const infra::DbRow& row, const char* name) {
  auto it = row.find(name);
  return it == row.end() || !it->second.has_value();
}

// A record's fields, each as its length in decimal, ':' and its bytes.
constexpr char kOwedFormat[] = "owed1";

void PutField(std::string& out, std::string_view field) {
  absl::StrAppend(&out, field.size(), ":", absl::string_view(field.data(), field.size()));
}

bool TakeField(std::string_view& in, std::string* field) {
  const size_t colon = in.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon > 10) return false;
  size_t n = 0;
  for (char c : in.substr(0, colon)) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  in.remove_prefix(colon + 1);
  if (n > in.size()) return false;
  field->assign(in.substr(0, n));
  in.remove_prefix(n);
  return true;
}

}  // namespace

void BoundJobTransaction(infra::DbTransaction& txn) {
  infra::DbStatement idle;
  idle.sql = absl::StrCat("SET LOCAL idle_in_transaction_session_timeout = ", kJobIdleEnds.count());
  txn.Defer(std::move(idle));
  infra::DbStatement statement;
  statement.sql = absl::StrCat("SET LOCAL statement_timeout = ", kJobStatementEnds.count());
  txn.Defer(std::move(statement));
}

std::string PackOwed(const OwedOutcome& owed) {
  std::string out;
  PutField(out, kOwedFormat);
  PutField(out, owed.node);
  PutField(out, owed.run);
  PutField(out, owed.result.has_value() ? "rearm" : "delete");
  PutField(out, Bytes(owed.as_read));
  PutField(out, owed.result.has_value() ? Bytes(*owed.result) : std::string());
  return out;
}

// The fields of the lease store's records: their parts, each as its
// length, ':' and its bytes, after the form's own name.
constexpr char kOwedFieldFormat[] = "owed2";

std::string OwedFieldPrefix(const std::string& entry) {
  std::string out;
  PutField(out, kOwedFieldFormat);
  PutField(out, entry);
  return out;
}

std::string OwedField(const OwedClaim& claim) {
  std::string out = OwedFieldPrefix(claim.entry);
  PutField(out, claim.node);
  PutField(out, claim.run);
  PutField(out, claim.due);
  return out;
}

std::optional<OwedClaim> ParseOwedField(std::string_view field) {
  std::string format;
  OwedClaim claim;
  if (!TakeField(field, &format) || format != kOwedFieldFormat || !TakeField(field, &claim.entry) ||
      !TakeField(field, &claim.node) || !TakeField(field, &claim.run) || !TakeField(field, &claim.due) ||
      !field.empty()) {
    return std::nullopt;
  }
  return claim;
}

bool DueNotLater(const std::string& a, const std::string& b) {
  auto [ta, ea] = DateFromStr(a);
  auto [tb, eb] = DateFromStr(b);
  if (!ea.ok() || !eb.ok()) return a == b;
  return ta <= tb;
}

std::optional<OwedOutcome> UnpackOwed(std::string_view text) {
  std::string format, kind, as_read, result;
  OwedOutcome owed;
  if (!TakeField(text, &format) || format != kOwedFormat || !TakeField(text, &owed.node) ||
      !TakeField(text, &owed.run) || !TakeField(text, &kind) || !TakeField(text, &as_read) ||
      !TakeField(text, &result) || !text.empty()) {
    return std::nullopt;
  }
  if (!owed.as_read.ParsePartialFromString(as_read)) return std::nullopt;
  if (kind == "rearm") {
    owed.result.emplace();
    if (!owed.result->ParsePartialFromString(result)) return std::nullopt;
  } else if (kind != "delete") {
    return std::nullopt;
  }
  return owed;
}

absl::StatusOr<ClaimTaken> JobClaims::Take(infra::Db& db, const JobEntry& as_read, const OwedLookup& owed,
                                           const GoneRun* gone) {
  const std::string due = as_read.expires_at();
  // $1 due time, $2 worker uuid, $3 run, $4 the entry as read (bytes);
  // $5 entry uuid, $6 lease count (text, or NULL).
  const infra::DbParams params{{due, id_.node, id_.run, Bytes(as_read)}, {as_read.uuid(), CountText(id_)}};
  // Two tries: a claim removed between the insert and the look at it is
  // inserted anew.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto txn = db.Begin(kClaimConnectionWait);
    if (!txn.ok()) return txn.status();
    txn->LimitLockWaits(kClaimLockWait);
    BoundJobTransaction(*txn);
    auto inserted = txn->Query(
        "INSERT INTO \"kuv_job_claim\" (\"entry_uuid\", \"due_at\", \"node_uuid\", \"run_id\", \"lease_count\", "
        "\"state\", \"as_read\") VALUES ($5, $1, $2, $3, $6::bigint, 'running', $4) "
        "ON CONFLICT (\"entry_uuid\") DO NOTHING RETURNING 1 AS \"n\"",
        params);
    if (!inserted.ok()) return inserted.status();
    if (!inserted->empty()) {
      absl::StatusOr<bool> due_still = StillDueAsRead(*txn, as_read);
      if (!due_still.ok()) return due_still.status();
      if (!*due_still) {
        txn->Rollback();
        return Moved();
      }
      KUV_RETURN_IF_ERROR(txn->Commit());
      return ClaimTaken{};
    }
    auto rows = txn->Query(
        absl::StrCat("SELECT \"due_at\", \"node_uuid\", \"run_id\", \"state\", \"as_read\", \"outcome_kind\", "
                     "\"outcome\", \"effects\", \"lease_count\", (\"changed_at\" < now() - make_interval(mins => ",
                     kForeignClaimMinutes, ")) AS \"stale\", to_char((\"changed_at\" + make_interval(mins => ",
                     kForeignClaimMinutes,
                     ")) AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS') || ' UTC' AS \"left_until\", "
                     "\"changed_at\"::text AS \"changed\" FROM \"kuv_job_claim\" WHERE \"entry_uuid\" = $1 FOR UPDATE"),
        {as_read.uuid()});
    if (!rows.ok()) return rows.status();
    if (rows->empty()) {
      txn->Rollback();
      continue;
    }
    const infra::DbRow& row = rows->front();
    const std::string state = Column(row, "state");
    ClaimTaken taken;
    taken.other_node = Column(row, "node_uuid");
    taken.other_run = Column(row, "run_id");
    if (state == "done") {
      taken.kind = ClaimTaken::Kind::kOutcomeOwed;
      const bool read = taken.as_read.ParsePartialFromString(Column(row, "as_read"));
      bool written = true;
      if (Column(row, "outcome_kind") == "rearm") {
        taken.result.emplace();
        written = !IsNull(row, "outcome") && taken.result->ParsePartialFromString(Column(row, "outcome"));
      }
      if (read && written && taken.as_read.uuid() == as_read.uuid()) {
        txn->Rollback();
        return taken;
      }
      // A claim whose record does not read is no proof that the job ran:
      // taken as one left running.
      taken = ClaimTaken{};
    } else if (state == "running" && taken.other_node != id_.node && Column(row, "stale") != "t" &&
               (gone == nullptr || gone->node != taken.other_node || gone->run != taken.other_run)) {
      txn->Rollback();
      taken.kind = ClaimTaken::Kind::kLeftToOther;
      taken.left_until = Column(row, "left_until");
      taken.changed = Column(row, "changed");
      if (int64_t count = 0; absl::SimpleAtoi(Column(row, "lease_count"), &count)) taken.other_count = count;
      return taken;
    } else {
      taken.retaken = state == "running" && taken.other_run != id_.run;
      // The run that left it may have recorded its outcome in the lease
      // store when the database did not answer: looked at before the job
      // runs again.
      if (taken.retaken && owed) {
        absl::StatusOr<std::optional<OwedOutcome>> record =
            owed(OwedClaim{as_read.uuid(), taken.other_node, taken.other_run, Column(row, "due_at")});
        if (!record.ok()) {
          txn->Rollback();
          return record.status();
        }
        if (record->has_value() && (*record)->node == taken.other_node && (*record)->run == taken.other_run &&
            (*record)->as_read.uuid() == as_read.uuid() &&
            (*record)->as_read.expires_at() == Column(row, "due_at")) {
          const OwedOutcome& o = **record;
          auto marked = txn->Exec(
              "UPDATE \"kuv_job_claim\" SET \"state\" = 'done', \"outcome_kind\" = $3, \"outcome\" = $1, "
              "\"as_read\" = $2, \"changed_at\" = now() WHERE \"entry_uuid\" = $4",
              infra::DbParams{{o.result.has_value() ? Bytes(*o.result) : std::string(), Bytes(o.as_read)},
                              {std::string(o.result.has_value() ? "rearm" : "delete"), as_read.uuid()}});
          if (!marked.ok()) return marked.status();
          KUV_RETURN_IF_ERROR(txn->Commit());
          ClaimTaken found;
          found.kind = ClaimTaken::Kind::kOutcomeOwed;
          found.as_read = o.as_read;
          found.result = o.result;
          found.other_node = o.node;
          found.other_run = o.run;
          found.from_lease_store = true;
          return found;
        }
      }
      // The notes hold for the due time they were made for.
      if (Column(row, "due_at") == due) {
        for (absl::string_view line : absl::StrSplit(Column(row, "effects"), '\n', absl::SkipEmpty())) {
          taken.notes.emplace_back(line);
        }
      }
    }
    auto updated = txn->Exec(
        "UPDATE \"kuv_job_claim\" SET \"effects\" = CASE WHEN \"due_at\" = $1 THEN \"effects\" ELSE '' END, "
        "\"due_at\" = $1, \"node_uuid\" = $2, \"run_id\" = $3, \"as_read\" = $4, \"lease_count\" = $6::bigint, "
        "\"state\" = 'running', \"claimed_at\" = now(), \"changed_at\" = now(), \"outcome_kind\" = NULL, "
        "\"outcome\" = NULL WHERE \"entry_uuid\" = $5",
        params);
    if (!updated.ok()) return updated.status();
    absl::StatusOr<bool> due_still = StillDueAsRead(*txn, as_read);
    if (!due_still.ok()) return due_still.status();
    if (!*due_still) {
      txn->Rollback();
      return Moved();
    }
    KUV_RETURN_IF_ERROR(txn->Commit());
    taken.kind = ClaimTaken::Kind::kClaimed;
    return taken;
  }
  return absl::AbortedError(kClaimKeptChanging);
}

absl::StatusOr<bool> JobClaims::MarkDone(infra::Db& db, const std::string& uuid, const JobEntry* result) {
  auto txn = db.Begin(kClaimConnectionWait);
  if (!txn.ok()) return txn.status();
  txn->LimitLockWaits(kClaimLockWait);
  BoundJobTransaction(*txn);
  auto n = txn->Exec(
      "UPDATE \"kuv_job_claim\" SET \"state\" = 'done', \"outcome_kind\" = $3, \"outcome\" = $1, "
      "\"changed_at\" = now() WHERE \"entry_uuid\" = $4 AND \"run_id\" = $2 AND \"state\" = 'running'",
      infra::DbParams{{result != nullptr ? Bytes(*result) : std::string(), id_.run},
                      {std::string(result != nullptr ? "rearm" : "delete"), uuid}});
  if (!n.ok()) return n.status();
  KUV_RETURN_IF_ERROR(txn->Commit());
  return *n > 0;
}

absl::Status JobClaims::Free(infra::Db& db, const std::string& uuid, bool any_run) {
  auto txn = db.Begin(kClaimConnectionWait);
  if (!txn.ok()) return txn.status();
  txn->LimitLockWaits(kClaimLockWait);
  BoundJobTransaction(*txn);
  auto n = any_run ? txn->Exec("UPDATE \"kuv_job_claim\" SET \"state\" = 'free', \"outcome_kind\" = NULL, "
                               "\"outcome\" = NULL, \"changed_at\" = now() WHERE \"entry_uuid\" = $1",
                               {uuid})
                   : txn->Exec("UPDATE \"kuv_job_claim\" SET \"state\" = 'free', \"changed_at\" = now() WHERE "
                               "\"entry_uuid\" = $2 AND \"run_id\" = $1 AND \"state\" = 'running'",
                               infra::DbParams{{id_.run}, {uuid}});
  if (!n.ok()) return n.status();
  return txn->Commit();
}

absl::Status JobClaims::Note(infra::DbTransaction& txn, const std::string& uuid, std::string_view note) {
  if (note.find('\n') != std::string_view::npos) return absl::InvalidArgumentError(kClaimNoteOneLine);
  auto n = txn.Exec(
      "UPDATE \"kuv_job_claim\" SET \"effects\" = \"effects\" || $3 || E'\\n', \"changed_at\" = now() WHERE "
      "\"entry_uuid\" = $2 AND \"run_id\" = $1 AND \"state\" = 'running'",
      infra::DbParams{{id_.run}, {uuid, std::string(note)}});
  if (!n.ok()) return n.status();
  if (*n == 0) return absl::FailedPreconditionError(kClaimNotThisRuns);
  return absl::OkStatus();
}

absl::Status JobClaims::Note(infra::Db& db, const std::string& uuid, std::string_view note) {
  auto txn = db.Begin(kClaimConnectionWait);
  if (!txn.ok()) return txn.status();
  txn->LimitLockWaits(kClaimLockWait);
  BoundJobTransaction(*txn);
  KUV_RETURN_IF_ERROR(Note(*txn, uuid, note));
  return txn->Commit();
}

absl::Status JobClaims::SettleIn(infra::DbTransaction& txn, const std::string& uuid) {
  return txn.Exec("DELETE FROM \"kuv_job_claim\" WHERE \"entry_uuid\" = $1", {uuid}).status();
}

absl::Status JobClaims::Settle(infra::Db& db, const std::string& uuid) {
  auto txn = db.Begin(kClaimConnectionWait);
  if (!txn.ok()) return txn.status();
  txn->LimitLockWaits(kClaimLockWait);
  BoundJobTransaction(*txn);
  KUV_RETURN_IF_ERROR(SettleIn(*txn, uuid));
  return txn->Commit();
}

absl::StatusOr<bool> JobClaims::TablePresent(infra::Db& db) {
  auto txn = db.Begin(kClaimConnectionWait);
  if (!txn.ok()) return txn.status();
  BoundJobTransaction(*txn);
  auto rows = txn->Query("SELECT (to_regclass('\"kuv_job_claim\"') IS NOT NULL) AS \"present\"");
  txn->Rollback();
  if (!rows.ok()) return rows.status();
  return !rows->empty() && Column(rows->front(), "present") == "t";
}

absl::StatusOr<int64_t> JobClaims::RemoveOrphans(infra::Db& db) {
  auto txn = db.Begin(kClaimConnectionWait);
  if (!txn.ok()) return txn.status();
  txn->LimitLockWaits(kClaimLockWait);
  BoundJobTransaction(*txn);
  auto n = txn->Exec(absl::StrCat("DELETE FROM \"kuv_job_claim\" c WHERE c.\"changed_at\" < now() - interval '1 day' "
                                  "AND NOT EXISTS (SELECT 1 FROM ",
                                  infra::DbTransaction::QuoteName(infra::TableNameFromStr("JobEntry")),
                                  " e WHERE e.\"uuid\" = c.\"entry_uuid\")"));
  if (!n.ok()) return n.status();
  KUV_RETURN_IF_ERROR(txn->Commit());
  return *n;
}

}  // namespace kuv::controller::jobmanager
