// Giving the memory a process freed back to the system. The C library's
// allocator keeps freed blocks for reuse: blocks below its mapping
// threshold stay in the free lists of the arena that held them, and the
// threshold itself rises to the largest mapped block it saw freed (up to
// 32 MiB), so after a burst of large short-lived data (a cloud's replies,
// a flood of oversized requests) the process stays as large as the burst
// made it, and each arena (one per busy thread) keeps its own share. Two
// steps bound that: blocks from kMappedFrom up are mapped for themselves
// and unmapped when freed, whatever was freed before (MapLargeBlocks), and
// the free pages inside the arenas are handed back after such a burst
// (ReturnFreedMemory, or a FreedMemoryReturner that does it on a thread of
// its own, at a bounded rate).
//
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <thread>

#include "absl/base/thread_annotations.h"

namespace kuv::utils {

inline constexpr int kMappedFrom = 1 << 20;

// From now on, for the whole process, blocks from kMappedFrom up are mapped
// for themselves: one freed goes back to the system at once. Later calls
// change nothing.
void MapLargeBlocks();

// Hands the free pages of every arena back to the system now. One trim at a
// time: a call while another trims returns at once, and that trim is
// followed by one more (the memory this caller freed may have come after
// its pass).
void ReturnFreedMemory();

// From now on, for the whole process, threads that start later share the
// arenas there are once n exist, rather than each busy one making its
// own: the arenas a burst of many short-lived threads makes would keep
// their leftovers for the process's life. Later calls change nothing.
void BoundArenas(int n);

// Asks the process's own FreedMemoryReturner (made on the first ask, with
// the default options, and kept for the process's life) to trim soon.
// Never waits.
void ReturnFreedMemorySoon();

// The bytes the allocator holds free for reuse, in all its arenas (whether
// their pages are still resident or were handed back).
size_t FreeBytesHeld();

// Trims (ReturnFreedMemory) when asked, off the asking thread: a burst of
// asks costs at most one trim per `every`, the first `delay` after the ask
// (so that what the asker is about to free is freed by then), and one more
// `trailing` after the last trim of a burst (for what was freed later, as
// connections close). With `watch_every`, it also looks that often at what
// the allocator holds free and trims when that grew by more than
// `watch_over` since the last trim: memory freed where nobody asks (a
// library's buffers of connections that closed). The trims run on a thread
// of the returner's own, never on the asking one (an ask may come from a
// thread another waits for under its lock, as a pool's ending thread):
// when that thread cannot start, the trim stays owed and a later ask
// starts it again (at most once per `every`), which then trims.
class FreedMemoryReturner {
 public:
  struct Options {
    std::chrono::milliseconds delay{100};
    std::chrono::milliseconds every{1000};
    std::chrono::milliseconds trailing{5000};
    std::chrono::milliseconds watch_every{0};  // 0: not watched
    size_t watch_over = size_t{8} << 20;
  };
  explicit FreedMemoryReturner(Options options);
  FreedMemoryReturner() : FreedMemoryReturner(Options{}) {}
  ~FreedMemoryReturner();
  FreedMemoryReturner(const FreedMemoryReturner&) = delete;
  FreedMemoryReturner& operator=(const FreedMemoryReturner&) = delete;

  // Never waits.
  void Ask();
  // Trims done so far.
  int64_t TrimsForTest() const;

 private:
  void Run(std::stop_token stop);
  // Starts the trimming thread when it does not run and a try is due;
  // whether it runs.
  bool StartLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Trims with mu_ released; the free bytes held after it are the watch's
  // new base.
  void TrimUnlocked(std::unique_lock<std::mutex>& lock) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const Options options_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool asked_ ABSL_GUARDED_BY(mu_) = false;
  int64_t trims_ ABSL_GUARDED_BY(mu_) = 0;
  size_t watch_base_ = 0;  // the trimming thread's
  bool threaded_ ABSL_GUARDED_BY(mu_) = false;
  // When a start that failed is tried again at the earliest.
  std::chrono::steady_clock::time_point next_start_ ABSL_GUARDED_BY(mu_);
  bool start_failing_ ABSL_GUARDED_BY(mu_) = false;  // said once a streak
  std::jthread thread_ ABSL_GUARDED_BY(mu_);          // last: stopped first
};

}  // namespace kuv::utils
