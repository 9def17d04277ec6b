// Running an outside tool: an argument list handed to the program directly
// (no shell, so no argument is ever interpreted), its standard output
// captured, its standard error discarded, and a time limit after which the
// tool and every process it started in its process group are killed.
// Stateless; safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "absl/status/statusor.h"

namespace kuv::infra {

struct ToolRun {
  int exit_status = 0;
  std::string output;  // standard output
};

// Runs program (an absolute path) with args (without argv[0]) and gives its
// exit status and standard output. Fails with InvalidArgument (nothing is
// started) when the path or an argument holds a 0x00 byte, Unavailable when
// the program cannot be started, DeadlineExceeded when it outlives limit (it is killed),
// and Internal when a signal ended it.
absl::StatusOr<ToolRun> RunTool(const std::string& program, const std::vector<std::string>& args,
                                    std::chrono::milliseconds limit);

}  // namespace kuv::infra
