// What a test sees of a worker process from outside: whether all its
// threads are stopped (SIGSTOP, from frozen.h), how it ended, what its log
// says how often, and how many clients a redis server holds blocked in a
// pop. Header-only.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <system_error>

#include "infra/redis_client.h"
#include "tests/support/frozen.h"
#include "tests/support/process.h"
#include "tests/support/wait.h"
#include "tests/support/worker_stack.h"

namespace kuv::testing {

// The states of the process's threads as the kernel has them ("S x12,
// T x3"), or that it is gone: for a failure's message.
inline std::string ThreadStates(pid_t pid) {
  std::error_code ec;
  std::map<char, int> states;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const std::string stat = ReadText(t.path() / "stat");
    const size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size()) ++states[stat[close + 2]];
  }
  if (ec || states.empty()) return "process " + std::to_string(pid) + " gone";
  std::string out = "process " + std::to_string(pid) + " threads:";
  for (const auto& [state, n] : states) out += " " + std::string(1, state) + " x" + std::to_string(n);
  return out;
}

// How often the log holds `text`.
inline int Occurrences(const std::string& log, std::string_view text) {
  int n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
  return n;
}

// The exit status of a child process that ends within `limit`; -1 when it
// was killed by a signal, -2 when it did not end (it is killed then).
inline int ExitStatusWithin(pid_t pid, std::chrono::milliseconds limit) {
  int status = 0;
  if (!WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit)) {
    KillAndReap(pid);
    return -2;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The number of clients blocked in a pop on the server; -1 when it does not
// answer.
inline long long BlockedClients(infra::RedisClient& c) {
  auto r = c.Do({"INFO", "clients"});
  if (!r.ok()) return -1;
  const size_t at = r->str.find("blocked_clients:");
  return at == std::string::npos ? -1 : std::stoll(r->str.substr(at + 16));
}

}  // namespace kuv::testing
