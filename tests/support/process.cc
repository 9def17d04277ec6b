#include "tests/support/process.h"

#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include "infra/captured_run.h"
#include "tests/support/wait.h"

namespace kuv::testing {

ProcessResult RunProcess(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  ProcessResult r;
  if (argv.empty()) {
    r.output = "RunProcess: empty argument list";
    return r;
  }
  absl::StatusOr<infra::CapturedRun> run =
      infra::RunCaptured({.argv = argv, .search_path = true, .merge_stderr = true}, limit);
  if (!run.ok()) {
    r.output = std::string(run.status().message());
    return r;
  }
  r.output = std::move(run->output);
  if (run->timed_out) {
    r.output += "\n[killed after " + std::to_string(limit.count()) + " ms]\n";
    return r;
  }
  if (run->overflowed) {
    r.output += "\n[killed for writing more than " + std::to_string(infra::kDefaultOutputLimit) + " bytes]\n";
    return r;
  }
  r.exit_code = WIFEXITED(run->status) ? WEXITSTATUS(run->status) : -1;
  return r;
}

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool WaitForText(const std::filesystem::path& path, std::string_view text, std::chrono::milliseconds limit) {
  return WaitFor([&] { return ReadText(path).find(text) != std::string::npos; }, limit);
}

bool InstallScript(const std::filesystem::path& path, std::string_view text, std::string* error) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) {
    *error = "cannot make " + path.parent_path().string() + ": " + ec.message();
    return false;
  }
  std::filesystem::remove(path, ec);  // never write through a link a test left there
  {
    std::ofstream out(path, std::ios::trunc);
    out << text;
    if (!out) {
      *error = "cannot write " + path.string();
      return false;
    }
  }
  std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec,
                               ec);
  if (ec) {
    *error = "cannot make " + path.string() + " executable: " + ec.message();
    return false;
  }
  return true;
}

}  // namespace kuv::testing
