#include "controller/runnotifications/write_fence.h"

#include <glog/logging.h>

#include <chrono>
#include <limits>
#include <utility>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "controller/runnotifications/texts.h"
#include "utils/log_safe.h"

namespace kuv::controller::runnotifications {
namespace {

// The SQLSTATE of kuv_worker_fence_check's refusal.
constexpr char kRefusedState[] = "KVF01";
// Marks of Raise's own failures.
constexpr char kLeasePayload[] = "kuv.fence/lease";
constexpr char kBlockedPayload[] = "kuv.fence/blocked";
constexpr char kAgainPayload[] = "kuv.fence/again";
// A raise waits this long at most for the commits under way that passed
// the check before it (each holds the fence only while its COMMIT runs).
constexpr std::chrono::milliseconds kRaiseLockWait{1000};
// A raise's transaction holds the fence alone from its raise to its commit:
// a process frozen between the two (SIGSTOP, a paused machine) would keep
// every successor's raise, and so its every write, waiting for as long as
// it stays frozen. The server ends a raise that sits idle, or whose
// statement runs, far longer than a raise ever does, as it ends the
// writer's tries; such a raise never commits.
constexpr std::chrono::milliseconds kRaiseIdleEnds{5000};
constexpr std::chrono::milliseconds kRaiseStatementEnds{5000};
// Rounds of one Raise: a raise, a count taken above the row, a raise again
// (a row that moves on meanwhile is looked at again by the next Raise).
constexpr int kRaiseRounds = 3;

absl::Status Marked(absl::Status st, const char* payload) {
  st.SetPayload(payload, absl::Cord("1"));
  return st;
}

absl::Status WaitLease(const std::string& why) {
  return Marked(absl::FailedPreconditionError(why), kLeasePayload);
}

absl::Status Refusal(std::string text) {
  absl::Status refused = absl::AbortedError(std::move(text));
  refused.SetPayload(kRefusedState, absl::Cord(kRefusedState));
  return refused;
}

std::string RunText(const std::string& run) { return run.empty() ? std::string(kFenceNoRun) : utils::LogSafe(run); }
// The same as raw text, for a status whose logger makes it safe.
std::string RawRun(const std::string& run) { return run.empty() ? std::string(kFenceNoRun) : run; }

}  // namespace

WriteFence::WriteFence(std::string node, Hooks hooks) : node_(std::move(node)), hooks_(std::move(hooks)) {}

WriteFence::WriteFence(std::string node, std::function<std::optional<int64_t>()> count)
    : WriteFence(std::move(node),
                 Hooks{.count = std::move(count), .run = "", .take_above = nullptr, .taken_over = nullptr}) {}

absl::StatusOr<WriteFence::Row> WriteFence::RaiseTo(infra::Db& db, int64_t count) {
  auto txn = db.Begin();
  if (!txn.ok()) return txn.status();
  txn->LimitLockWaits(kRaiseLockWait);
  for (const auto& [setting, limit] : {std::pair{"idle_in_transaction_session_timeout", kRaiseIdleEnds},
                                       std::pair{"statement_timeout", kRaiseStatementEnds}}) {
    infra::DbStatement bound;
    // Numbers of our own: SET takes no parameter.
    bound.sql = absl::StrCat("SET LOCAL ", setting, " = ", limit.count());
    txn->Defer(std::move(bound));
  }
  auto rows = txn->Query(
      R"(SELECT "lease_count", "run_uuid" FROM "kuv_worker_fence_raise"($1, $2::bigint, NULLIF($3, '')))",
      {node_, std::to_string(count), hooks_.run});
  if (!rows.ok()) return rows.status();
  Row row;
  if (!rows->empty()) {
    const infra::DbRow& r = rows->front();
    auto c = r.find("lease_count");
    if (c == r.end() || !c->second.has_value() || !absl::SimpleAtoi(*c->second, &row.count)) {
      return absl::InternalError(kFenceRowUnread);
    }
    if (auto run = r.find("run_uuid"); run != r.end()) row.run = run->second.value_or("");
  } else {
    return absl::InternalError(kFenceRowUnread);
  }
  if (absl::Status st = txn->Commit(); !st.ok()) return st;
  return row;
}

absl::Status WriteFence::CannotRaise(infra::Db& db, const absl::Status& st) {
  const std::string state = infra::SqlState(st);
  std::string whose;
  // A right missing: whose the table is, and who this worker is there.
  if (state == "42501") {
    if (auto txn = db.Begin(); txn.ok()) {
      auto rows = txn->Query(
          "SELECT current_user AS me, (SELECT pg_get_userbyid(c.relowner) FROM pg_class c "
          "WHERE c.oid = to_regclass('\"kuv_worker_fence\"')) AS owner");
      txn->Rollback();
      if (rows.ok() && !rows->empty()) {
        const infra::DbRow& r = rows->front();
        auto me = r.find("me");
        auto owner = r.find("owner");
        whose = absl::StrFormat(kFenceOwner, owner != r.end() && owner->second ? *owner->second : "nobody",
                                me != r.end() && me->second ? *me->second : "?");
      }
    }
  }
  // The server's own words without their context (the function's text).
  std::string said(st.message());
  if (size_t context = said.find("; CONTEXT:"); context != std::string::npos) said.resize(context);
  // Raw text: whoever logs it makes it safe, and cuts it to what a log line
  // prints of one value. The step to take must stay whole: the server's
  // words are cut instead, with their length.
  const std::string shown_state = state.empty() ? "none" : state;
  const size_t rest = absl::StrFormat(kFenceCannotBeRaised, node_, "", shown_state, whose).size();
  if (rest + said.size() > utils::kLogSafeLimit) {
    const std::string cut = absl::StrFormat(kFenceTextCut, said.size());
    const size_t room = utils::kLogSafeLimit > rest + cut.size() ? utils::kLogSafeLimit - rest - cut.size() : 0;
    said = absl::StrCat(said.substr(0, room), cut);
  }
  return Marked(absl::FailedPreconditionError(absl::StrFormat(kFenceCannotBeRaised, node_, said, shown_state, whose)),
                kBlockedPayload);
}

absl::Status WriteFence::Raise(infra::Db& db) {
  std::optional<int64_t> count = hooks_.count();
  if (!count.has_value()) return WaitLease(kLeaseCountNotKnown);
  if (raised_.load() == *count) return absl::OkStatus();
  std::lock_guard lock(raise_mu_);
  count = hooks_.count();
  if (!count.has_value()) return WaitLease(kLeaseCountNotKnown);
  if (raised_.load() == *count) return absl::OkStatus();
  for (int round = 0; round < kRaiseRounds; ++round) {
    auto row = RaiseTo(db, *count);
    if (!row.ok()) {
      const absl::Status& st = row.status();
      // A refusal of the server's that does not pass by itself (a function
      // missing, a right missing) is the fence's own, told as such; the
      // caller waits for the others (the server not reached, a cancel, the
      // fence's lock held).
      const std::string state = infra::SqlState(st);
      if (state.empty() || state == "55P03" || absl::IsUnavailable(st) || infra::IsDbRefusalThatMayPass(st)) {
        return st;
      }
      return CannotRaise(db, st);
    }
    if (row->count == *count && (row->run.empty() || row->run == hooks_.run)) {
      named_ = true;
      raised_ = *count;
      return absl::OkStatus();
    }
    if (row->count < *count) {
      // Lowered again between its raise and its read (it is read in the
      // raise's own transaction, so by nobody but a hand outside): again.
      continue;
    }
    // Above this run's count, or this count raised for another run.
    if (row->count == std::numeric_limits<int64_t>::max()) {
      return Marked(absl::FailedPreconditionError(
                        absl::StrFormat(kFenceAboveAny, node_, row->count, RawRun(row->run), *count)),
                    kBlockedPayload);
    }
    const bool own = !hooks_.run.empty() && row->run == hooks_.run;
    if ((named_.load() || wrote_.load()) && !own) {
      // Raised by another run after the row named this one (whether or not
      // this one wrote since): that run took it over. A run the row never
      // named cannot tell an earlier run's row from its successor's by the
      // row; its lease store tells, when the count above is taken.
      if (hooks_.taken_over) hooks_.taken_over(row->run);
      return Refusal(absl::StrFormat(kFenceNamesNewer, row->count, RawRun(row->run), *count));
    }
    if (!hooks_.take_above) {
      return Refusal(absl::StrFormat(kFenceNamesNewer, row->count, RawRun(row->run), *count));
    }
    auto above = hooks_.take_above(row->count);
    if (!above.ok()) {
      if (absl::IsAborted(above.status())) {
        return Refusal(absl::StrFormat(kFenceNamesNewer, row->count, RawRun(row->run), *count));
      }
      if (absl::IsOutOfRange(above.status())) {
        return Marked(absl::FailedPreconditionError(
                          absl::StrFormat(kFenceAboveAny, node_, row->count, RawRun(row->run), *count)),
                      kBlockedPayload);
      }
      return WaitLease(absl::StrFormat(kCountNotTaken, row->count, above.status().message()));
    }
    LOG(WARNING) << absl::StrFormat(kFencePassed, utils::LogSafe(node_), row->count, RunText(row->run), *count,
                                    *above);
    count = *above;
  }
  return WaitLease(kFenceStillMoving);
}

absl::Status WriteFence::Check(infra::DbTransaction& txn) {
  const std::optional<int64_t> count = hooks_.count();
  if (!count.has_value()) return absl::FailedPreconditionError(kLeaseCountNotKnown);
  if (raised_.load() != *count) return Marked(absl::FailedPreconditionError(kLeaseCountChanged), kAgainPayload);
  infra::DbStatement check;
  check.sql = R"(SELECT "kuv_worker_fence_check"($1, $2::bigint))";
  check.params.values = {node_, std::to_string(*count)};
  check.reuse = true;
  txn.Defer(std::move(check));
  return absl::OkStatus();
}

void WriteFence::Refused(const absl::Status& st) {
  const int64_t was = raised_.exchange(0);
  if (was == 0) return;
  LOG(WARNING) << absl::StrFormat(kFenceLookAgain, utils::LogSafe(node_), was,
                                  utils::LogSafe(std::string(st.message())));
}

bool WriteFence::IsRefusal(const absl::Status& st) {
  return infra::SqlState(st) == kRefusedState || st.GetPayload(kRefusedState).has_value();
}

bool WriteFence::WaitsForLease(const absl::Status& st) { return st.GetPayload(kLeasePayload).has_value(); }

bool WriteFence::IsBlocked(const absl::Status& st) { return st.GetPayload(kBlockedPayload).has_value(); }

bool WriteFence::RaisesAgain(const absl::Status& st) { return st.GetPayload(kAgainPayload).has_value(); }

}  // namespace kuv::controller::runnotifications
