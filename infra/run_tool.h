// Running an outside tool: an argument list handed to the program directly
// (no shell, so no argument is ever interpreted), its standard output
// captured, its standard error discarded, and a time limit after which the
// tool and every process it started in its process group are killed.
// Stateless; safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "infra/captured_run.h"

namespace kuv::infra {

struct ToolRun {
  int exit_status = 0;
  std::string output;  // standard output
};

// Runs program (an absolute path) with args (without argv[0]) and gives its
// exit status and standard output. Fails with InvalidArgument (nothing is
// started) when the path or an argument holds a 0x00 byte, Unavailable when
// the program cannot be started, DeadlineExceeded when it outlives limit (it is killed),
// ResourceExhausted when it writes more than output_limit bytes (it is
// killed then too, and its output dropped), and Internal when a signal
// ended it.
absl::StatusOr<ToolRun> RunTool(const std::string& program, const std::vector<std::string>& args,
                                std::chrono::milliseconds limit, size_t output_limit = kDefaultOutputLimit);

}  // namespace kuv::infra
