#include "controller/runnotifications/write_fence.h"

#include <glog/logging.h>

#include <chrono>
#include <utility>
#include <vector>

#include "absl/strings/str_format.h"
#include "controller/runnotifications/texts.h"
#include "utils/log_safe.h"

namespace kuv::controller::runnotifications {
namespace {

// The SQLSTATE of kuv_worker_fence_check's refusal.
constexpr char kRefusedState[] = "KVF01";
// A raise waits this long at most for the commits under way that passed
// the check before it (each holds the fence only while its COMMIT runs).
constexpr std::chrono::milliseconds kRaiseLockWait{1000};

}  // namespace

WriteFence::WriteFence(std::string node, std::function<std::optional<int64_t>()> count)
    : node_(std::move(node)), count_(std::move(count)) {}

absl::Status WriteFence::Raise(infra::Db& db) {
  const std::optional<int64_t> count = count_();
  if (!count.has_value()) return absl::FailedPreconditionError(kLeaseCountNotKnown);
  if (raised_.load() == *count) return absl::OkStatus();
  std::lock_guard lock(raise_mu_);
  if (raised_.load() == *count) return absl::OkStatus();
  auto txn = db.Begin();
  if (!txn.ok()) return txn.status();
  txn->LimitLockWaits(kRaiseLockWait);
  auto rows = txn->Query(R"(SELECT "kuv_worker_fence_raise"($1, $2::bigint) AS "count")", {node_, std::to_string(*count)});
  if (!rows.ok()) return rows.status();
  int64_t now = 0;
  if (!rows->empty() && rows->front().at("count").has_value()) now = std::stoll(*rows->front().at("count"));
  if (absl::Status st = txn->Commit(); !st.ok()) return st;
  if (now != *count) {
    absl::Status refused = absl::AbortedError(absl::StrFormat(kFenceNamesNewer, now, *count));
    refused.SetPayload(kRefusedState, absl::Cord(kRefusedState));
    NoteRefusal(refused);
    return refused;
  }
  raised_ = *count;
  return absl::OkStatus();
}

absl::Status WriteFence::Check(infra::DbTransaction& txn) {
  const std::optional<int64_t> count = count_();
  if (!count.has_value()) return absl::FailedPreconditionError(kLeaseCountNotKnown);
  if (raised_.load() != *count) return absl::FailedPreconditionError(kLeaseCountChanged);
  infra::DbStatement check;
  check.sql = R"(SELECT "kuv_worker_fence_check"($1, $2::bigint))";
  check.params.values = {node_, std::to_string(*count)};
  check.reuse = true;
  txn.Defer(std::move(check));
  return absl::OkStatus();
}

void WriteFence::NoteRefusal(const absl::Status& st) {
  if (!refused_told_.exchange(true)) LOG(WARNING) << absl::StrFormat(kFenceRefused, utils::LogSafe(node_), st.message());
}

bool WriteFence::IsRefusal(const absl::Status& st) {
  return infra::SqlState(st) == kRefusedState || st.GetPayload(kRefusedState).has_value();
}

}  // namespace kuv::controller::runnotifications
