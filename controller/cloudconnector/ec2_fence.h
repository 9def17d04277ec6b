// What the fence of this run's EC2 writes answers, as its callers tell it
// apart: a write refused while the lease is not known is owed (made once
// the lease answers), one refused because another run took the lease over
// is that run's to make. A refusal carries its kind beside its text.
#pragma once

#include <cstdint>

#include "absl/status/status.h"

namespace kuv::controller::cloudconnector {

enum class FenceRefusal {
  kNone,       // not a refusal of the fence (sent, or failed at EC2)
  kNotKnown,   // not sent: the lease was not known
  kTakenOver,  // not sent: another run holds the lease
};

// The refusal's status (its text one of the fence's texts).
absl::Status FenceRefused(FenceRefusal why);
// The kind of refusal a status is; kNone for any other status.
FenceRefusal FenceRefusalOf(const absl::Status& status);

// The EC2 writes the process's fences refused while the lease was not
// known, so far: work that spans such a refusal knows that some of its
// writes may not have been made.
uint64_t Ec2WritesDeferred();

}  // namespace kuv::controller::cloudconnector
