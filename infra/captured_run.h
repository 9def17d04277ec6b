// Running a program with its output captured through a pipe: an argument
// list handed to the program directly (no shell), standard input /dev/null,
// SIGPIPE back at its default, a process group of its own, and a time limit
// after which the whole group is killed. The one spawn loop behind
// RunTool and the tests' RunProcess. Stateless; safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "absl/status/statusor.h"

namespace kuv::infra {

struct CaptureSpec {
  std::vector<std::string> argv;  // argv[0] is the program; not empty
  bool search_path = false;       // an argv[0] without '/' is looked up in PATH
  bool merge_stderr = false;      // standard error into the output; else /dev/null
};

struct CapturedRun {
  bool timed_out = false;  // killed at the limit; status is then meaningless
  int status = 0;          // as from waitpid
  std::string output;      // what was read, up to the end or the limit
};

// Runs spec.argv and waits for it, at most `limit` in all (a program that
// closes its output but keeps running is held to the same limit). Fails
// with Unavailable when the program cannot be started, Internal when
// waiting for it fails.
absl::StatusOr<CapturedRun> RunCaptured(const CaptureSpec& spec, std::chrono::milliseconds limit);

}  // namespace kuv::infra
