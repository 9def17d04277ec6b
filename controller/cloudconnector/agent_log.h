// AgentLog: the per-cloud log of a cloud agent, one structured line per
// entry ("time", "level", "msg", then the entry's fields sorted by key, each
// as key=value, values quoted when they need it).
//
// AgentLogger writes such lines to the file of its cloud under the log
// directory, or to standard output when the file cannot be opened. The
// cloud's name is reduced to [A-Za-z0-9._-] before it becomes part of the
// file name, so no name can place the file elsewhere; the file is opened
// without following a link, closed on exec, mode 0640, appending, and closed
// when the logger is closed or destroyed.
//
// Thread-safe: lines from several threads never interleave.
#pragma once

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace kuv::controller::cloudconnector {

class AgentLog {
 public:
  virtual ~AgentLog() = default;
  virtual void Error(std::string_view text) = 0;
  virtual void Info(std::string_view text) = 0;
  virtual void Warning(std::string_view text) { Info(text); }
};

// The directory of the per-cloud logs, under the root prefix, and the file
// name of a cloud's log.
inline constexpr char kAgentLogDir[] = "/var/log/upstart";
std::string AgentLogFileName(std::string_view cloud_name);

class AgentLogger : public AgentLog {
 public:
  using Fields = std::map<std::string, std::string>;

  // Opens the log of the cloud named `cloud_name`.
  explicit AgentLogger(std::string_view cloud_name);
  ~AgentLogger() override;
  AgentLogger(const AgentLogger&) = delete;
  AgentLogger& operator=(const AgentLogger&) = delete;

  void Error(std::string_view text) override { Write("error", text, {}); }
  void Info(std::string_view text) override { Write("info", text, {}); }
  void Warning(std::string_view text) override { Write("warning", text, {}); }
  void Write(std::string_view level, std::string_view msg, const Fields& fields);

  // Closes the file; later lines go to the main log. Idempotent.
  void Close();

  // The file written to; empty when it is standard output.
  const std::string& path() const { return path_; }

  // One line without its newline (exposed for tests).
  static std::string FormatLine(std::string_view time, std::string_view level, std::string_view msg,
                                const Fields& fields);

 private:
  std::mutex mu_;
  int fd_ = -1;  // -1: standard output
  bool closed_ = false;
  std::string path_;
};

}  // namespace kuv::controller::cloudconnector
