#include "tests/support/log_capture.h"

namespace kuv::testing {

LogCapture::LogCapture() { google::AddLogSink(this); }
LogCapture::~LogCapture() { google::RemoveLogSink(this); }

void LogCapture::send(google::LogSeverity severity, const char*, const char*, int,
                      const google::LogMessageTime&, const char* message, size_t message_len) {
  std::lock_guard lock(mu_);
  lines_.push_back({severity, std::string(message, message_len)});
}

std::vector<LogCapture::Line> LogCapture::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

bool LogCapture::Contains(google::LogSeverity min_severity, const std::string& text) const {
  std::lock_guard lock(mu_);
  for (const Line& l : lines_) {
    if (l.severity >= min_severity && l.text.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace kuv::testing
