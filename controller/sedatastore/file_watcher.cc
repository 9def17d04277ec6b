#include "controller/sedatastore/file_watcher.h"

#include <limits.h>
#include <poll.h>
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
  const int wd = inotify_add_watch(fd_, path.c_str(), kEvents);
  if (wd < 0) return absl::NotFoundError(absl::StrCat("cannot watch: ", std::strerror(errno)));
  std::lock_guard lock(mu_);
  paths_.insert(path);
  by_wd_[wd] = path;
  return absl::OkStatus();
}

absl::StatusOr<std::vector<std::string>> FileWatcher::Wait(std::chrono::milliseconds timeout) {
  std::vector<std::string> out;
  pollfd p{fd_, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  if (ready < 0) {
    if (errno == EINTR) return out;
    return absl::InternalError(absl::StrCat("inotify poll: ", std::strerror(errno)));
  }
  if (ready == 0) return out;
  alignas(inotify_event) char buf[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) return out;
      return absl::InternalError(absl::StrCat("inotify read: ", std::strerror(errno)));
    }
    if (n == 0) return out;
    std::lock_guard lock(mu_);
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if (ev->mask & IN_Q_OVERFLOW) return absl::ResourceExhaustedError("inotify: event queue overflow");
      auto it = by_wd_.find(ev->wd);
      if (it == by_wd_.end()) continue;
      // The watch is gone with the file; the event before it was reported.
      if (ev->mask & IN_IGNORED) {
        by_wd_.erase(it);
        continue;
      }
      out.push_back(it->second);
    }
  }
}

std::vector<std::string> FileWatcher::Paths() const {
  std::lock_guard lock(mu_);
  return {paths_.begin(), paths_.end()};
}

}  // namespace kuv::controller::sedatastore
