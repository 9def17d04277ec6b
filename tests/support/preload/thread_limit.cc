// A system out of threads, for a process this library is preloaded into
// (LD_PRELOAD): with KUV_THREADS_LEFT=n in its environment the process may
// start n threads, and every later pthread_create fails with EAGAIN, as the
// system's own does when it has no more threads or memory for a stack.
// Without the variable nothing changes.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace {

using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

struct Limit {
  bool limited = false;
  std::atomic<long> left{0};
  Limit() {
    if (const char* v = std::getenv("KUV_THREADS_LEFT"); v != nullptr) {
      limited = true;
      left = std::strtol(v, nullptr, 10);
    }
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
  return real(thread, attr, fn, arg);
}
