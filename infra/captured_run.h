// Running a program with its output captured through a pipe: an argument
// list handed to the program directly (no shell), standard input /dev/null,
// SIGPIPE back at its default, a process group of its own, and a time limit
// after which the whole group is killed; the same happens to a program that
// writes more than the run's bound of output. The one spawn loop behind
// RunTool and the tests' RunProcess. Stateless; safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "absl/status/statusor.h"

namespace kuv::infra {

// The default bound of a run's captured output: room for the largest
// certificate revocation list a tool hands back, far below what would
// strain the worker.
inline constexpr size_t kDefaultOutputLimit = size_t{64} << 20;

struct CaptureSpec {
  std::vector<std::string> argv;  // argv[0] is the program; not empty
  bool search_path = false;       // an argv[0] without '/' is looked up in PATH
  bool merge_stderr = false;      // standard error into the output; else /dev/null
  size_t output_limit = kDefaultOutputLimit;  // bytes of output kept at most
};

struct CapturedRun {
  bool timed_out = false;   // killed at the time limit; status is then meaningless
  bool overflowed = false;  // killed for writing more than output_limit; likewise
  int status = 0;           // as from waitpid
  std::string output;       // what was read, up to the end or either limit
};

// Runs spec.argv and waits for it, at most `limit` in all (a program that
// closes its output but keeps running is held to the same limit). On either
// limit the program's group is killed and reaped before this returns; so it
// is when the run ends by an exception, and the pipe is closed on every way
// out. Fails with Unavailable when the program cannot be started, Internal
// when waiting for it fails.
absl::StatusOr<CapturedRun> RunCaptured(const CaptureSpec& spec, std::chrono::milliseconds limit);

}  // namespace kuv::infra
