#include "controller/jobmanager/job_time.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <random>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"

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

absl::Time LatestTime() { return absl::FromCivil(absl::CivilSecond(9999, 12, 31, 23, 59, 59), absl::UTCTimeZone()); }

std::string DateToStr(absl::Time t) {
  // Cut toward the past to whole seconds, so 13:05:09.7 is 13:05:09; the
  // year always in four digits. A later time (a period of billions of
  // minutes) would need a fifth digit, which sorts before today's text and
  // does not read back: it is written as the latest time of the form.
  const absl::CivilSecond c = absl::ToCivilSecond(std::min(t, LatestTime()), absl::UTCTimeZone());
  return absl::StrFormat("%04d-%02d-%02d %02d:%02d:%02d", c.year(), c.month(), c.day(), c.hour(), c.minute(),
                         c.second());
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
  const double base = absl::ToDoubleSeconds(d);
  double seconds = std::trunc(base * factor);
  // The factor stays below 1.2 even where the product rounds up to it.
  const double upper = base * 1.2;
  if (base > 0 && seconds >= upper) seconds = std::ceil(upper) - 1;
  return absl::Seconds(static_cast<int64_t>(seconds));
}

}  // namespace kuv::controller::jobmanager
