/*
 * Runs the relay program as a child process and learns its port from its log. Start spawns it,
 * waits for the first full log line and parses the port from it; Stop kills it, as the destructor
 * does.
 */
#include "tests/support/event_relay.h"

#include <chrono>
#include <string>

#include "tests/support/process.h"

namespace kuv::testing {

EventRelay::~EventRelay() { Stop(); }

int EventRelay::Start(const std::string& program, const std::string& listen_host, int listen_port,
                      const std::string& to_host, int to_port, Mode mode, std::string* error) {
  // The folder is made once and kept for later starts.
  if (dir_.empty()) {
    dir_ = MakeTestDir("kuv-relay-", error);
    if (dir_.empty()) return 0;
  }
  const std::filesystem::path log = dir_ / "relay.log";
  // An earlier run's line left here would satisfy the wait below and give a stale port.
  std::filesystem::remove(log);
  const ServerProcess::Spec spec{
      .program = program,
      .args = {listen_host, std::to_string(listen_port), to_host, std::to_string(to_port),
               mode == Mode::kFork ? "fork" : "threads"},
      .log_file = log.string(),
      .work_dir = dir_.string()};
  if (!process_.Spawn(spec, error)) return 0;
  if (!WaitForText(log, "\n", std::chrono::seconds(20)) || !process_.Alive()) {
    *error = program + " did not start: " + ReadText(log);
    process_.Kill();
    return 0;
  }
  const std::string text = ReadText(log);
  const std::string said = "listening on ";
  const size_t at = text.find(said);
  if (at == std::string::npos) {
    *error = program + ": " + text;
    process_.Kill();
    return 0;
  }
  // stoi stops at the first non-digit: "listening on 4100" followed by a newline gives 4100.
  return std::stoi(text.substr(at + said.size()));
}

void EventRelay::Stop() { process_.Kill(); }

}  // namespace kuv::testing
