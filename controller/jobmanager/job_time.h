// The time text of the job table and the jitter of next runs.
//
// Time text: "YYYY-MM-DD hh:mm:ss", always UTC, no fraction, no zone; fixed
// width, so the text order of two times is their time order.
//
// Stateless apart from the random source a caller hands in; thread-safe.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "absl/status/status.h"
#include "absl/time/time.h"

namespace kuv::controller::jobmanager {

// A uniform draw from [0, 1). Must be safe to call from any thread.
using RandomSource = std::function<double()>;
// The process-wide source: a generator seeded with the current time in
// nanoseconds, shared under a lock.
RandomSource DefaultRandomSource();

// The time text of t (fractions dropped); a time after LatestTime() gives
// LatestTime()'s text.
std::string DateToStr(absl::Time t);
// The time of a time text; on an error the zero time (year 1, January 1,
// 00:00:00 UTC) with the error.
std::pair<absl::Time, absl::Status> DateFromStr(std::string_view text);
absl::Time ZeroTime();
// 9999-12-31 23:59:59 UTC, the latest time the text can hold.
absl::Time LatestTime();

// "2024-05-01 10:00:00 +0000 UTC": a time in the plain form of log lines.
std::string PlainTimeText(absl::Time t);

// d times a factor in [0.8, 1.2) drawn from random, cut toward zero to whole
// seconds.
absl::Duration ApplyJitter(absl::Duration d, const RandomSource& random);

// A period setting in minutes as a duration.
inline absl::Duration Minutes(uint32_t minutes) { return absl::Minutes(static_cast<int64_t>(minutes)); }

}  // namespace kuv::controller::jobmanager
