// Captures what is written to the levelled log while it is in scope.
#pragma once

#include <glog/logging.h>

#include <mutex>
#include <string>
#include <vector>

namespace kuv::testing {

class LogCapture : public google::LogSink {
 public:
  LogCapture();
  ~LogCapture() override;
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  void send(google::LogSeverity severity, const char* full_filename, const char* base_filename,
            int line, const google::LogMessageTime& time, const char* message,
            size_t message_len) override;

  struct Line {
    google::LogSeverity severity;
    std::string text;
  };
  std::vector<Line> Lines() const;
  // Whether some line of at least the given severity contains text.
  bool Contains(google::LogSeverity min_severity, const std::string& text) const;

 private:
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

}  // namespace kuv::testing
