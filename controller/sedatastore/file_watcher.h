// FileWatcher: the files that stored objects name, watched by their path
// through inotify, whatever comes to stand at it.
//
// For each path, every folder on its way (from "/" down to the file's own
// folder) is watched for the entry of the next name on the way (created,
// moved to, deleted, moved away; in the file's own folder also closed
// after writing) and for the folder itself going; the file standing at the
// path is watched for writes in place. A look at a path (when it is added,
// and whenever an event may concern it) watches again whatever stands on
// its way now, from the nearest folder that stands: a folder or file
// replaced, removed or made later is watched as it comes. A path is reported when what stands at it
// differs from what stood there at the last look (its inode, size and
// change time; gone, or back), or when what stands there was written to.
// A queue overflow looks at every path again.
//
// Thread-safe: Add and Wait may be called from different threads. A look
// holds the watcher's lock across its stat and inotify calls, which work
// on local paths.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <ctime>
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

  // Watches path from now on, from what stands on its way now (a missing
  // file or folder is watched for its coming). InvalidArgument for a path
  // that is empty, too long or holds a NUL. Adding a path watched already
  // has no effect, unless the system refused one of its watches (its watch
  // limit): then its watches are set again, and a change seen meanwhile is
  // reported by the next Wait. ResourceExhausted while such a watch is
  // refused (the path stays, and is watched as far as the limit allows).
  absl::Status Add(const std::string& path);
  std::vector<std::string> Paths() const;
  int fd() const { return fd_; }

  // Waits up to timeout for events; the paths (as they were added) that
  // changed, each once, in the order of the paths.
  absl::StatusOr<std::vector<std::string>> Wait(std::chrono::milliseconds timeout);

 private:
  // What stood at a path at a look.
  struct Seen {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec ctime{};
    bool operator==(const Seen& o) const;
  };
  struct Watched {
    std::vector<std::string> names;  // of the absolute path, "/" first
    Seen last;
    // Each watch this path uses, with the names under it that concern the
    // path ("" for the watch of the file itself).
    std::map<int, std::set<std::string>> uses;
    int file_wd = -1;  // the file's own watch at the last look (-1: none)
    bool refused = false;  // a watch was refused by the system's limit
  };

  explicit FileWatcher(int fd) : fd_(fd) {}
  // Looks at path: watches what stands on its way now, drops the watches it
  // no longer uses, and returns what stands at it.
  Seen LookLocked(const std::string& path, Watched& w) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void UseLocked(const std::string& path, Watched& w, std::map<int, std::set<std::string>> uses)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const int fd_;
  mutable std::mutex mu_;
  std::map<std::string, Watched> paths_ ABSL_GUARDED_BY(mu_);
  // Each watch descriptor with the paths that use it.
  std::map<int, std::set<std::string>> by_wd_ ABSL_GUARDED_BY(mu_);
  // Paths whose change a look outside Wait saw, for the next Wait.
  std::set<std::string> pending_ ABSL_GUARDED_BY(mu_);
};

}  // namespace kuv::controller::sedatastore
