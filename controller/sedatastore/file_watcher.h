// FileWatcher: the files that stored objects name, watched for changes
// through inotify. Adding a path watched already has no effect.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace kuv::controller::sedatastore {

class FileWatcher {
 public:
  static absl::StatusOr<std::unique_ptr<FileWatcher>> Create();
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  // Watches path; fails for a path that is empty, too long, holds a NUL or
  // cannot be watched.
  absl::Status Add(const std::string& path);
  std::vector<std::string> Paths() const;
  int fd() const { return fd_; }

 private:
  explicit FileWatcher(int fd) : fd_(fd) {}
  const int fd_;
  mutable std::mutex mu_;
  std::set<std::string> paths_ ABSL_GUARDED_BY(mu_);
};

}  // namespace kuv::controller::sedatastore
