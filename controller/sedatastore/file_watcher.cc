#include "controller/sedatastore/file_watcher.h"

#include <limits.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "absl/strings/str_cat.h"

namespace kuv::controller::sedatastore {
namespace {

// What a folder on a path's way is watched for: its entries coming and
// going (the next name on the way among them) and the folder itself going;
// the file's own folder also for a file in it closed after writing.
constexpr uint32_t kFolderEvents = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr uint32_t kFilesFolderEvents = kFolderEvents | IN_CLOSE_WRITE;
// What the file at a path is watched for: writes in place, a change of its
// attributes (its mode, its links), and the file itself going.
constexpr uint32_t kFileEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
// Of those, what tells that the file itself was written to.
constexpr uint32_t kWrites = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE;
// Reads of the queue per Wait: a queue that fills as fast as it is read
// leaves the rest to the next Wait.
constexpr int kReadsPerWait = 64;

// The system refused a watch for want of watches or memory, as against a
// folder that is not there (or not a folder, or not to be read).
bool Refused(int err) { return err == ENOSPC || err == ENOMEM; }

}  // namespace

bool FileWatcher::Seen::operator==(const Seen& o) const {
  if (exists != o.exists) return false;
  if (!exists) return true;
  return dev == o.dev && ino == o.ino && size == o.size && ctime.tv_sec == o.ctime.tv_sec &&
         ctime.tv_nsec == o.ctime.tv_nsec;
}

absl::StatusOr<std::unique_ptr<FileWatcher>> FileWatcher::Create() {
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return absl::InternalError(absl::StrCat("inotify: ", std::strerror(errno)));
  return std::unique_ptr<FileWatcher>(new FileWatcher(fd));
}

FileWatcher::~FileWatcher() { ::close(fd_); }

void FileWatcher::UseLocked(const std::string& path, Watched& w, std::map<int, std::set<std::string>> uses) {
  for (const auto& [wd, names] : w.uses) {
    if (uses.contains(wd)) continue;
    auto it = by_wd_.find(wd);
    if (it == by_wd_.end()) continue;
    it->second.erase(path);
    if (!it->second.empty()) continue;
    // What once stood on the way and no path uses now.
    inotify_rm_watch(fd_, wd);
    by_wd_.erase(it);
  }
  for (const auto& [wd, names] : uses) by_wd_[wd].insert(path);
  w.uses = std::move(uses);
}

FileWatcher::Seen FileWatcher::LookLocked(const std::string& path, Watched& w) {
  std::map<int, std::set<std::string>> uses;
  bool refused = false;
  // Each folder from "/" down, for the next name, as far as folders stand;
  // a watch added where one is set already adds to it (one folder may be
  // on the way of several paths, or twice on one way through a link, and
  // a file's watch and a folder's be the same).
  std::string at = "/";
  bool standing = true;
  for (size_t i = 0; i < w.names.size(); ++i) {
    const uint32_t events = i + 1 == w.names.size() ? kFilesFolderEvents : kFolderEvents;
    const int wd = inotify_add_watch(fd_, at.c_str(), events | IN_ONLYDIR | IN_MASK_ADD);
    if (wd < 0) {
      refused = Refused(errno);
      standing = false;
      break;
    }
    uses[wd].insert(w.names[i]);
    at = i == 0 ? at + w.names[i] : at + "/" + w.names[i];
  }
  w.file_wd = -1;
  if (standing) {
    const int wd = inotify_add_watch(fd_, at.c_str(), kFileEvents | IN_MASK_ADD);
    if (wd >= 0) {
      uses[wd].insert("");
      w.file_wd = wd;
    } else {
      refused = refused || Refused(errno);
    }
  }
  // Looked at once the watches are set: a change from now on is an event,
  // and brings another look.
  Seen now;
  struct stat st {};
  if (standing && ::stat(at.c_str(), &st) == 0) {
    now.exists = true;
    now.dev = st.st_dev;
    now.ino = st.st_ino;
    now.size = st.st_size;
    now.ctime = st.st_ctim;
  }
  w.refused = refused;
  UseLocked(path, w, std::move(uses));
  return now;
}

absl::Status FileWatcher::Add(const std::string& path) {
  if (path.empty() || path.size() >= PATH_MAX || path.find('\0') != std::string::npos) {
    return absl::InvalidArgumentError("not a path");
  }
  std::error_code ec;
  const std::filesystem::path abs = std::filesystem::absolute(path, ec).lexically_normal();
  if (ec) return absl::InvalidArgumentError(absl::StrCat("not a path: ", ec.message()));
  std::lock_guard lock(mu_);
  auto [it, made] = paths_.try_emplace(path);
  Watched& w = it->second;
  if (!made && !w.refused) return absl::OkStatus();
  if (made) {
    for (const auto& part : abs.relative_path()) {
      if (!part.empty() && part != ".") w.names.push_back(part.string());
    }
    w.last = LookLocked(path, w);
  } else {
    const Seen now = LookLocked(path, w);
    // Unwatched for a while: what changed meanwhile is told.
    if (!(now == w.last)) pending_.insert(path);
    w.last = now;
  }
  if (w.refused) return absl::ResourceExhaustedError(absl::StrCat("inotify: a watch on the way of ", path,
                                                                  " was refused (the system's watch limit)"));
  return absl::OkStatus();
}

absl::StatusOr<std::vector<std::string>> FileWatcher::Wait(std::chrono::milliseconds timeout) {
  bool pending = false;
  {
    std::lock_guard lock(mu_);
    pending = !pending_.empty();
  }
  pollfd p{fd_, POLLIN, 0};
  const int ready = ::poll(&p, 1, pending ? 0 : static_cast<int>(timeout.count()));
  if (ready < 0 && errno != EINTR) return absl::InternalError(absl::StrCat("inotify poll: ", std::strerror(errno)));
  struct Event {
    int wd;
    uint32_t mask;
    std::string name;
  };
  std::vector<Event> events;
  if (ready > 0) {
    alignas(inotify_event) char buf[64 * 1024];
    for (int reads = 0; reads < kReadsPerWait; ++reads) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) break;
        return absl::InternalError(absl::StrCat("inotify read: ", std::strerror(errno)));
      }
      if (n == 0) break;
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        events.push_back({ev->wd, ev->mask, ev->len > 0 ? std::string(ev->name) : std::string()});
      }
    }
  }

  std::lock_guard lock(mu_);
  std::set<std::string> look;
  bool overflow = false;
  // Writes told by the watch of a file (its descriptor), or by its folder
  // for its name.
  std::map<std::string, std::set<int>> wrote;
  std::set<std::string> closed_written;
  for (const Event& ev : events) {
    if (ev.mask & IN_Q_OVERFLOW) {
      overflow = true;
      continue;
    }
    auto it = by_wd_.find(ev.wd);
    if (it == by_wd_.end()) continue;
    for (const std::string& path : it->second) {
      Watched& w = paths_.at(path);
      auto use = w.uses.find(ev.wd);
      if (use == w.uses.end()) continue;
      const std::set<std::string>& names = use->second;
      const bool itself = names.contains("");
      // Another entry of a folder on the way.
      if (!itself && !ev.name.empty() && !names.contains(ev.name)) continue;
      look.insert(path);
      if (itself && (ev.mask & kWrites)) wrote[path].insert(ev.wd);
      if (!ev.name.empty() && (ev.mask & IN_CLOSE_WRITE)) closed_written.insert(path);
    }
    if (ev.mask & IN_IGNORED) {
      // The system dropped the watch (what it watched is gone): each path
      // that used it is looked at, and watched again as it stands.
      for (const std::string& path : it->second) {
        Watched& w = paths_.at(path);
        w.uses.erase(ev.wd);
        if (w.file_wd == ev.wd) w.file_wd = -1;
        look.insert(path);
      }
      by_wd_.erase(it);
    }
  }
  // Events were lost: every path is looked at, and told if it changed.
  if (overflow) {
    for (const auto& [path, w] : paths_) look.insert(path);
  }
  look.insert(pending_.begin(), pending_.end());
  std::vector<std::string> out;
  for (const std::string& path : look) {
    Watched& w = paths_.at(path);
    bool changed = pending_.erase(path) > 0;
    const Seen now = LookLocked(path, w);
    // Written to where it stands now (not an inode that stood there once).
    const auto told = wrote.find(path);
    const bool written =
        now.exists && (closed_written.contains(path) ||
                       (told != wrote.end() && w.file_wd >= 0 && told->second.contains(w.file_wd)));
    changed = changed || written || !(now == w.last);
    w.last = now;
    if (changed) out.push_back(path);
  }
  return out;
}

std::vector<std::string> FileWatcher::Paths() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(paths_.size());
  for (const auto& [path, w] : paths_) out.push_back(path);
  return out;
}

}  // namespace kuv::controller::sedatastore
