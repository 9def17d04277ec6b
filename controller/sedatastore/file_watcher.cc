#include "controller/sedatastore/file_watcher.h"

#include <limits.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "absl/strings/str_cat.h"

namespace kuv::controller::sedatastore {

absl::StatusOr<std::unique_ptr<FileWatcher>> FileWatcher::Create() {
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return absl::InternalError(absl::StrCat("inotify: ", std::strerror(errno)));
  return std::unique_ptr<FileWatcher>(new FileWatcher(fd));
}

FileWatcher::~FileWatcher() { ::close(fd_); }

absl::Status FileWatcher::Add(const std::string& path) {
  if (path.empty() || path.size() >= PATH_MAX || path.find('\0') != std::string::npos) {
    return absl::InvalidArgumentError("not a path");
  }
  constexpr uint32_t kEvents =
      IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE_SELF | IN_MOVE_SELF | IN_MOVED_TO;
  if (inotify_add_watch(fd_, path.c_str(), kEvents) < 0) {
    return absl::NotFoundError(absl::StrCat("cannot watch: ", std::strerror(errno)));
  }
  std::lock_guard lock(mu_);
  paths_.insert(path);
  return absl::OkStatus();
}

std::vector<std::string> FileWatcher::Paths() const {
  std::lock_guard lock(mu_);
  return {paths_.begin(), paths_.end()};
}

}  // namespace kuv::controller::sedatastore
