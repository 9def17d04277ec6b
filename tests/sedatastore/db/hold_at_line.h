// HoldAtLine: holds the thread that logs a given line until the test lets
// it go, so that a test can act at that point of the code.
#pragma once

#include <glog/logging.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

namespace kuv::controller::sedatastore {

// Holds the thread that logs the first line containing `text` until
// Release, so a test can act at that point of the code.
class HoldAtLine : public google::LogSink {
 public:
  explicit HoldAtLine(std::string text) : text_(std::move(text)) { google::AddLogSink(this); }
  ~HoldAtLine() override {
    Release();
    google::RemoveLogSink(this);
  }
  void send(google::LogSeverity, const char*, const char*, int, const google::LogMessageTime&, const char* message,
            size_t message_len) override {
    if (std::string_view(message, message_len).find(text_) == std::string_view::npos) return;
    std::unique_lock lock(mu_);
    if (reached_) return;
    reached_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return released_; });
  }
  bool WaitReached() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [this] { return reached_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  const std::string text_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool reached_ = false;
  bool released_ = false;
};

}  // namespace kuv::controller::sedatastore
