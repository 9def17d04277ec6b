// A system out of threads, for a process this library is preloaded into
// (LD_PRELOAD): with KUV_THREADS_LEFT=n in its environment the process may
// start n threads, and every later pthread_create fails with EAGAIN, as the
// system's own does when it has no more threads or memory for a stack.
// With KUV_THREADS_CUT_FILE=path every start fails so while that file
// exists (a host that runs out of threads while the process runs).
// Without the variables nothing changes.
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace {

using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

struct Limit {
  bool limited = false;
  std::atomic<long> left{0};
  const char* cut_file = nullptr;
  Limit() {
    if (const char* v = std::getenv("KUV_THREADS_LEFT"); v != nullptr) {
      limited = true;
      left = std::strtol(v, nullptr, 10);
    }
    cut_file = std::getenv("KUV_THREADS_CUT_FILE");
  }
};

Limit& TheLimit() {
  static Limit limit;
  return limit;
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*fn)(void*), void* arg) {
  static const Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  Limit& limit = TheLimit();
  if (limit.limited && limit.left.fetch_sub(1) <= 0) return EAGAIN;
  if (limit.cut_file != nullptr && ::access(limit.cut_file, F_OK) == 0) return EAGAIN;
  return real(thread, attr, fn, arg);
}
