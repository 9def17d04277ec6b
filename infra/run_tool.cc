/*
 * Builds an argument vector, hands it to RunCaptured and maps the way the run ended to either a
 * ToolRun or a status code.
 */
#include "infra/run_tool.h"

#include <sys/wait.h>

#include "absl/strings/str_cat.h"
#include "infra/captured_run.h"

namespace kuv::infra {

absl::StatusOr<ToolRun> RunTool(const std::string& program, const std::vector<std::string>& args,
                                std::chrono::milliseconds limit, size_t output_limit) {
  // A C argument ends at its first 0x00 byte: an argument holding one would
  // reach the tool cut short, meaning something other than what was asked.
  if (program.find('\0') != std::string::npos) return absl::InvalidArgumentError("tool path holds a 0x00 byte");
  // Numbers in the message start at 1, matching the tool's own argv, where 0 is the program:
  // args[0] is reported as argument 1.
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i].find('\0') != std::string::npos) {
      return absl::InvalidArgumentError(absl::StrCat("argument ", i + 1, " of ", program, " holds a 0x00 byte"));
    }
  }
  CaptureSpec spec;
  spec.argv.reserve(args.size() + 1);
  spec.argv.push_back(program);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.output_limit = output_limit;
  absl::StatusOr<CapturedRun> run = RunCaptured(spec, limit);
  if (!run.ok()) return run.status();
  // Overflow and timeout are tested before the wait status, as a killed tool would otherwise be
  // reported as ended by a signal.
  if (run->overflowed) {
    return absl::ResourceExhaustedError(
        absl::StrCat(program, " wrote more than ", output_limit, " bytes of output and was killed"));
  }
  if (run->timed_out) {
    return absl::DeadlineExceededError(absl::StrCat(program, " did not end within ", limit.count(), " ms"));
  }
  // A non-zero exit status is still a successful result here; judging it is left to the caller.
  if (WIFEXITED(run->status)) return ToolRun{WEXITSTATUS(run->status), std::move(run->output)};
  return absl::InternalError(absl::StrCat(program, ": ended by signal ", WTERMSIG(run->status)));
}

}  // namespace kuv::infra
