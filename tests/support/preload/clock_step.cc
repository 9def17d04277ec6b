// A wall clock that steps while the process runs, for a process this
// library is preloaded into (LD_PRELOAD): with KUV_CLOCK_STEP_FILE=path in
// its environment, the first 8 bytes of that file (an int64 in host order,
// milliseconds; a missing or short file reads as 0) are added to every
// reading of the wall clock (time, gettimeofday, clock_gettime of the
// realtime clocks), read anew at each call, so that a test steps the clock
// forward or back by writing the file. The monotonic clocks are left alone,
// as a host's are when its wall clock is set. The real time is read by the
// raw system call, so that no other interposed clock adds to it. Without
// the variable nothing changes.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace {

struct Step {
  const volatile int64_t* ms = nullptr;
  Step() {
    const char* path = std::getenv("KUV_CLOCK_STEP_FILE");
    if (path == nullptr) return;
    const int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    // Room for the offset: a file shorter than that reads as 0.
    if (::ftruncate(fd, 8) == 0 || ::lseek(fd, 0, SEEK_END) >= 8) {
      void* m = ::mmap(nullptr, 8, PROT_READ, MAP_SHARED, fd, 0);
      if (m != MAP_FAILED) ms = static_cast<const volatile int64_t*>(m);
    }
    ::close(fd);
  }
};

const Step& TheStep() {
  static const Step step;
  return step;
}

int64_t OffsetNs() {
  const Step& s = TheStep();
  return s.ms == nullptr ? 0 : *s.ms * 1000000;
}

bool IsWall(clockid_t id) { return id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE; }

void Shift(struct timespec* ts, int64_t ns) {
  int64_t total = static_cast<int64_t>(ts->tv_sec) * 1000000000 + ts->tv_nsec + ns;
  ts->tv_sec = static_cast<time_t>(total / 1000000000);
  ts->tv_nsec = static_cast<long>(total % 1000000000);
  if (ts->tv_nsec < 0) {
    ts->tv_nsec += 1000000000;
    --ts->tv_sec;
  }
}

int RawClock(clockid_t id, struct timespec* ts) { return static_cast<int>(::syscall(SYS_clock_gettime, id, ts)); }

}  // namespace

extern "C" int clock_gettime(clockid_t id, struct timespec* ts) noexcept {
  const int rc = RawClock(id, ts);
  if (rc == 0 && IsWall(id)) Shift(ts, OffsetNs());
  return rc;
}

extern "C" int gettimeofday(struct timeval* __restrict tv, void* __restrict) noexcept {
  struct timespec ts {};
  const int rc = RawClock(CLOCK_REALTIME, &ts);
  if (rc != 0) return rc;
  Shift(&ts, OffsetNs());
  tv->tv_sec = ts.tv_sec;
  tv->tv_usec = static_cast<suseconds_t>(ts.tv_nsec / 1000);
  return 0;
}

extern "C" time_t time(time_t* out) noexcept {
  struct timespec ts {};
  if (RawClock(CLOCK_REALTIME, &ts) != 0) return static_cast<time_t>(-1);
  Shift(&ts, OffsetNs());
  if (out != nullptr) *out = ts.tv_sec;
  return ts.tv_sec;
}
