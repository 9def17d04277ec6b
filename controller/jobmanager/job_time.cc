#include "controller/jobmanager/job_time.h"

#include <chrono>
#include <cmath>
#include <mutex>
#include <random>

#include "absl/strings/str_cat.h"

namespace kuv::controller::jobmanager {
namespace {

constexpr char kFormat[] = "%Y-%m-%d %H:%M:%S";

}  // namespace

RandomSource DefaultRandomSource() {
  struct Shared {
    std::mutex mu;
    std::mt19937_64 gen{static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count())};
    std::uniform_real_distribution<double> dist{0.0, 1.0};
  };
  static auto* shared = new Shared;  // lives for the process
  return [] {
    std::lock_guard lock(shared->mu);
    return shared->dist(shared->gen);
  };
}

absl::Time ZeroTime() { return absl::FromCivil(absl::CivilSecond(1, 1, 1, 0, 0, 0), absl::UTCTimeZone()); }

std::string DateToStr(absl::Time t) {
  // Cut toward the past to whole seconds, so 13:05:09.7 is 13:05:09.
  const absl::Time whole = absl::FromUnixSeconds(absl::ToUnixSeconds(t));
  return absl::FormatTime(kFormat, whole, absl::UTCTimeZone());
}

std::pair<absl::Time, absl::Status> DateFromStr(std::string_view text) {
  // Exactly the fixed-width form: four-digit year, two-digit fields.
  static constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd";
  bool shaped = text.size() == kShape.size();
  for (size_t i = 0; shaped && i < text.size(); ++i) {
    shaped = kShape[i] == 'd' ? (text[i] >= '0' && text[i] <= '9') : text[i] == kShape[i];
  }
  absl::Time t;
  std::string err;
  // A day or time that does not exist (February 30, second 60) does not
  // come back as itself.
  const std::string input(text);
  if (!shaped || !absl::ParseTime(kFormat, input, absl::UTCTimeZone(), &t, &err) || DateToStr(t) != input) {
    return {ZeroTime(), absl::InvalidArgumentError(absl::StrCat("parsing time \"", input, "\": not of the form ",
                                                                "YYYY-MM-DD hh:mm:ss", err.empty() ? "" : ": ",
                                                                err))};
  }
  return {t, absl::OkStatus()};
}

std::string PlainTimeText(absl::Time t) { return absl::FormatTime("%Y-%m-%d %H:%M:%S +0000 UTC", t, absl::UTCTimeZone()); }

absl::Duration ApplyJitter(absl::Duration d, const RandomSource& random) {
  const double r = random();
  const double factor = 0.4 * r - 0.2 + 1;
  const double seconds = absl::ToDoubleSeconds(d) * factor;
  return absl::Seconds(static_cast<int64_t>(std::trunc(seconds)));
}

}  // namespace kuv::controller::jobmanager
