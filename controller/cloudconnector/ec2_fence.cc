/*
 * Marks a refused EC2 write with a status payload, so that FenceRefusalOf can recover the kind
 * later without parsing the text. A process-wide counter tracks the refusals made while the lease
 * was not known.
 */
#include "controller/cloudconnector/ec2_fence.h"

#include <atomic>

#include "absl/strings/cord.h"
#include "controller/cloudconnector/texts.h"

namespace kuv::controller::cloudconnector {

namespace {

constexpr char kFencePayload[] = "kuv.cc/ec2-fence";
constexpr char kNotKnownMark[] = "not-known";
constexpr char kTakenOverMark[] = "taken-over";

std::atomic<uint64_t>& Deferred() {
  static std::atomic<uint64_t> n{0};
  return n;
}

}  // namespace

absl::Status FenceRefused(FenceRefusal why) {
  absl::Status status;
  switch (why) {
    case FenceRefusal::kNone:
      return absl::OkStatus();
    case FenceRefusal::kNotKnown:
      // Only this kind is counted; a takeover leaves the counter alone.
      Deferred().fetch_add(1);
      status = absl::UnavailableError(kEc2WriteLeaseNotKnown);
      status.SetPayload(kFencePayload, absl::Cord(kNotKnownMark));
      break;
    case FenceRefusal::kTakenOver:
      status = absl::FailedPreconditionError(kEc2WriteTakenOver);
      status.SetPayload(kFencePayload, absl::Cord(kTakenOverMark));
      break;
  }
  return status;
}

FenceRefusal FenceRefusalOf(const absl::Status& status) {
  // The payload travels with copies of the status, but a status rebuilt from code and message
  // alone loses it and reads as kNone.
  const auto mark = status.GetPayload(kFencePayload);
  if (!mark.has_value()) return FenceRefusal::kNone;
  if (*mark == kNotKnownMark) return FenceRefusal::kNotKnown;
  if (*mark == kTakenOverMark) return FenceRefusal::kTakenOver;
  return FenceRefusal::kNone;
}

// The count never goes down: compare values taken before and after the work.
uint64_t Ec2WritesDeferred() { return Deferred().load(); }

}  // namespace kuv::controller::cloudconnector
