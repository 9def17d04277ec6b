// FileWatcher: the files that stored objects name, watched for changes
// through inotify. Adding a path watched already has no effect.
#pragma once

#include <chrono>
#include <map>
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

  // Waits up to timeout for changes; the watched path of each event, in
  // order (a path changed twice is listed twice). A replaced or removed file
  // is no longer watched until it is added again.
  absl::StatusOr<std::vector<std::string>> Wait(std::chrono::milliseconds timeout);

 private:
  explicit FileWatcher(int fd) : fd_(fd) {}
  const int fd_;
  mutable std::mutex mu_;
  std::set<std::string> paths_ ABSL_GUARDED_BY(mu_);
  // Watch descriptor to the path it was added under (the last one, when
  // two paths name one file).
  std::map<int, std::string> by_wd_ ABSL_GUARDED_BY(mu_);
};

}  // namespace kuv::controller::sedatastore
