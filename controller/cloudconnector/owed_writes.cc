#include "controller/cloudconnector/owed_writes.h"

#include <glog/logging.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "absl/strings/cord.h"
#include "absl/strings/match.h"
#include "absl/strings/str_format.h"
#include "controller/cloudconnector/aws/api/aws_api.h"
#include "controller/cloudconnector/ec2_fence.h"
#include "controller/cloudconnector/texts.h"
#include "utils/log_safe.h"
#include "utils/start_thread.h"

namespace kuv::controller::cloudconnector {

namespace {

using Clock = std::chrono::steady_clock;

struct Entry {
  std::string cloud, what;
  OwedEc2Writes::Write write;
  bool recorded = true;
  OwedEc2Writes::Write record;  // for one recorded nowhere yet
  int tries = 0;
  Clock::time_point next{};
  Clock::time_point said{};  // its last line of a try that failed
};

}  // namespace

bool Ec2WorthAnotherTry(const absl::Status& s) {
  if (absl::IsUnavailable(s) || absl::IsDeadlineExceeded(s) || absl::IsCancelled(s)) return true;
  const std::string code = aws::ErrorCode(s);
  return code == "RequestLimitExceeded" || code == "Throttling" || code == "InternalError" ||
         code == "ServiceUnavailable" || code == "Unavailable";
}

namespace {

constexpr char kHeldPayload[] = "kuv.cloudconnector/held-back";

}  // namespace

absl::Status HeldBack(const std::string& why) {
  absl::Status status = absl::UnavailableError(why);
  status.SetPayload(kHeldPayload, absl::Cord("1"));
  return status;
}

bool IsHeldBack(const absl::Status& s) { return s.GetPayload(kHeldPayload).has_value(); }

struct OwedEc2Writes::State {
  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<Entry> owed;
  std::jthread thread;
  bool started = false;
  uint64_t changes = 0;
  // Whether the write being made now is recorded; none while none is.
  std::optional<bool> in_flight;
  std::string in_flight_cloud, in_flight_what;  // of the write being made

  void Loop(std::stop_token stop) {
    std::unique_lock lock(mu);
    while (!stop.stop_requested()) {
      if (owed.empty()) {
        const uint64_t seen = changes;
        cv.wait(lock, stop, [&] { return changes != seen; });
        continue;
      }
      // The entry due first.
      auto it = std::min_element(owed.begin(), owed.end(),
                                 [](const Entry& a, const Entry& b) { return a.next < b.next; });
      if (it->next > Clock::now()) {
        const uint64_t seen = changes;
        cv.wait_until(lock, stop, it->next, [&] { return changes != seen; });
        continue;
      }
      Entry e = std::move(*it);
      owed.erase(it);
      in_flight = e.recorded;
      in_flight_cloud = e.cloud;
      in_flight_what = e.what;
      lock.unlock();
      if (!e.recorded && e.record) {
        const absl::Status recorded = e.record();
        if (recorded.ok()) {
          e.recorded = true;
          LOG(WARNING) << absl::StrFormat(kOwedWriteRecordedLate, utils::LogSafe(e.what), utils::LogSafe(e.cloud));
          lock.lock();
          in_flight = true;
          lock.unlock();
        }
      }
      const absl::Status made = e.write();
      const FenceRefusal refusal = FenceRefusalOf(made);
      // Both may hold what EC2 or a caller gave: escaped in every line.
      const std::string cloud = utils::LogSafe(e.cloud);
      const std::string what = utils::LogSafe(e.what);
      bool again = false;
      const bool held = IsHeldBack(made);
      // A write made already (its reply lost, say) finds its resource gone.
      if (made.ok() || absl::EndsWith(aws::ErrorCode(made), ".NotFound")) {
        LOG(INFO) << absl::StrFormat(kOwedWriteMade, what, cloud);
      } else if (held) {
        again = true;
      } else if (refusal == FenceRefusal::kTakenOver) {
        LOG(WARNING) << absl::StrFormat(kOwedWriteLeft, what, cloud, e.recorded ? kOwedRecorded : kOwedRecordedNowhere);
      } else if (refusal == FenceRefusal::kNotKnown || Ec2WorthAnotherTry(made)) {
        again = true;
      } else {
        LOG(ERROR) << absl::StrFormat(kOwedWriteDropped, what, cloud, utils::LogSafe(std::string(made.message())));
      }
      lock.lock();
      in_flight.reset();
      if (again) {
        // A refusal of the fence came after its own wait for the lease:
        // tried again at once, so that the write follows the lease's
        // return closely. EC2's failures back off.
        const auto wait = refusal == FenceRefusal::kNotKnown
                              ? Clock::duration(std::chrono::milliseconds(100))
                              : std::min<Clock::duration>(std::chrono::seconds(1) * (1 << std::min(e.tries, 5)),
                                                          std::chrono::seconds(30));
        ++e.tries;
        // One line a round at most: the lease may stay unknown a while. A
        // write held back says itself how long it waits.
        if (held) {
          VLOG(1) << absl::StrFormat(kOwedWriteAgain, what, cloud, utils::LogSafe(std::string(made.message())),
                                     static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()));
        } else if (Clock::now() - e.said >= std::chrono::seconds(10) || refusal != FenceRefusal::kNotKnown) {
          e.said = Clock::now();
          LOG(WARNING) << absl::StrFormat(kOwedWriteAgain, what, cloud, utils::LogSafe(std::string(made.message())),
                                          static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()));
        }
        e.next = Clock::now() + wait;
        owed.push_back(std::move(e));
      }
    }
  }
};

namespace {

OwedEc2Writes::State& StateOf() {
  static auto* s = new OwedEc2Writes::State;  // never destroyed: writes may be owed at the process's end
  return *s;
}

}  // namespace

void OwedEc2Writes::Owe(std::string cloud, std::string what, Write write, bool recorded, Write record) {
  State& s = StateOf();
  std::lock_guard lock(s.mu);
  LOG(WARNING) << absl::StrFormat(kOwedWriteKept, utils::LogSafe(what), utils::LogSafe(cloud));
  s.owed.push_back(Entry{std::move(cloud), std::move(what), std::move(write), recorded, std::move(record), 0,
                         Clock::now()});
  ++s.changes;
  s.cv.notify_all();
  if (s.started) return;
  absl::StatusOr<std::jthread> t = utils::StartThread([&s](std::stop_token stop) {
    pthread_setname_np(pthread_self(), kOwedWritesThread);
    s.Loop(stop);
  });
  if (!t.ok()) {
    // Kept: tried again with the next write owed.
    LOG_EVERY_T(ERROR, 10) << absl::StrFormat(kLoopNotStarted, "owed EC2 writes", t.status().message());
    return;
  }
  s.started = true;
  s.thread = *std::move(t);
}

size_t OwedEc2Writes::Owed() {
  State& s = StateOf();
  std::lock_guard lock(s.mu);
  // The write being made is owed until its outcome is known.
  return s.owed.size() + (s.in_flight.has_value() ? 1 : 0);
}

void OwedEc2Writes::Stop() {
  State& s = StateOf();
  std::jthread thread;
  {
    std::lock_guard lock(s.mu);
    // The write being made counts as owed still: its outcome is not known.
    const int total = static_cast<int>(s.owed.size()) + (s.in_flight.has_value() ? 1 : 0);
    if (total > 0) {
      const int recorded =
          static_cast<int>(std::count_if(s.owed.begin(), s.owed.end(), [](const Entry& e) { return e.recorded; })) +
          (s.in_flight.value_or(false) ? 1 : 0);
      const int nowhere = total - recorded;
      // Those no later run finds, each by its resource: the line is all
      // that is left of them.
      std::string named;
      int listed = 0;
      auto name = [&](const std::string& cloud, const std::string& what) {
        constexpr int kNamed = 100;
        if (listed++ < kNamed) {
          absl::StrAppend(&named, named.empty() ? "" : "; ",
                          absl::StrFormat(kOwedWriteNamed, utils::LogSafe(what), utils::LogSafe(cloud)));
        } else if (listed == nowhere) {
          absl::StrAppend(&named, absl::StrFormat(kOwedWritesMore, listed - kNamed));
        }
      };
      if (s.in_flight.has_value() && !*s.in_flight) name(s.in_flight_cloud, s.in_flight_what);
      for (const Entry& e : s.owed) {
        if (!e.recorded) name(e.cloud, e.what);
      }
      const std::string text = absl::StrFormat(kOwedWritesLeftAtStop, total, recorded, nowhere,
                                               named.empty() ? "" : absl::StrCat(": ", named));
      if (nowhere > 0) {
        LOG(ERROR) << text;
      } else {
        LOG(WARNING) << text;
      }
    }
    thread = std::move(s.thread);
    s.started = false;
  }
  thread.request_stop();
  s.cv.notify_all();
  if (thread.joinable()) thread.join();
}

OwedEc2Writes& GetOwedEc2Writes() {
  static OwedEc2Writes writes;
  return writes;
}

}  // namespace kuv::controller::cloudconnector
