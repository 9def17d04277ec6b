#include "tests/support/servers.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/stat.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <mutex>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace kuv::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

constexpr int kPortTries = 4;  // a free port can be taken between choosing and binding

// Every child still running and every temp dir, with the process that made
// it, so that an exit() that skips destructors still kills the servers and
// removes their dirs. Leaked on purpose: it must outlive static destructors.
struct Registry {
  std::mutex mu;
  std::map<pid_t, pid_t> children;     // child -> the process that started it
  std::map<pid_t, pid_t> spawned;      // other children (KillAtExit) -> the process that spawned them
  std::map<std::string, pid_t> dirs;   // temp dir or file -> the process that made it
  std::map<std::string, int> dir_locks;  // MakeTempDir's dir -> the descriptor its lock is held on
};

Registry& Owned() {
  static Registry* registry = new Registry;
  return *registry;
}

bool IsPostgresDir(const std::string& dir);
void RemovePostgresSegment(const std::string& data_dir, std::chrono::milliseconds wait = {});
void RemoveTree(const std::string& path);

void CleanUpAtExit() {
  Registry& r = Owned();
  std::lock_guard lock(r.mu);
  // A forked copy of the test process (a death test) leaves alone what the
  // process that forked it started.
  for (auto it = r.children.begin(); it != r.children.end();) {
    if (it->second != ::getpid()) {
      ++it;
      continue;
    }
    ::kill(-it->first, SIGKILL);
    ::kill(it->first, SIGKILL);
    ::waitpid(it->first, nullptr, 0);
    it = r.children.erase(it);
  }
  for (auto it = r.spawned.begin(); it != r.spawned.end();) {
    if (it->second != ::getpid()) {
      ++it;
      continue;
    }
    // Only while it is still this process's unreaped child: a pid the test
    // reaped itself may belong to another process by now.
    if (::waitpid(it->first, nullptr, WNOHANG) == 0) {
      ::kill(it->first, SIGKILL);
      ::waitpid(it->first, nullptr, 0);
    }
    it = r.spawned.erase(it);
  }
  for (auto it = r.dirs.begin(); it != r.dirs.end();) {
    if (it->second != ::getpid()) {
      ++it;
      continue;
    }
    // A backend of a killed initdb is its grandchild, ended once its new
    // parent has reaped it: waited for a moment.
    if (IsPostgresDir(it->first)) RemovePostgresSegment(it->first + "/data", seconds(5));
    RemoveTree(it->first);
    if (auto lock = r.dir_locks.find(it->first); lock != r.dir_locks.end()) {
      ::close(lock->second);
      r.dir_locks.erase(lock);
    }
    it = r.dirs.erase(it);
  }
}

void HookExit() {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(CleanUpAtExit); });
}

void Register(pid_t pid) {
  HookExit();
  Registry& r = Owned();
  std::lock_guard lock(r.mu);
  r.children[pid] = ::getpid();
}

void Unregister(pid_t pid) {
  Registry& r = Owned();
  std::lock_guard lock(r.mu);
  r.children.erase(pid);
}

// True when `pid` is a child this very process started and has not reaped.
bool OwnChild(pid_t pid) {
  Registry& r = Owned();
  std::lock_guard lock(r.mu);
  auto it = r.children.find(pid);
  return it != r.children.end() && it->second == ::getpid();
}

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// The last `lines` lines of a file, for error messages.
std::string Tail(const std::string& path, size_t lines = 15) {
  std::ifstream in(path);
  if (!in) return "(no log)";
  std::deque<std::string> last;
  for (std::string line; std::getline(in, line);) {
    last.push_back(line);
    if (last.size() > lines) last.pop_front();
  }
  std::string out;
  for (const std::string& line : last) out += "\n    " + line;
  return out.empty() ? "(log is empty)" : out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool WriteFile(const std::string& path, const std::string& text, std::string* error) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    *error = "cannot write " + path;
    return false;
  }
  return true;
}

std::string TempRoot() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

// The servers' own (redis, pg, zk first, in this order), then those of other
// support classes, all made by MakeTempDir.
constexpr std::string_view kTempPrefixes[] = {"kuv-redis-", "kuv-pg-", "kuv-zk-", "kuv-refcache-", "kuv-https-",
                                              "kuv-stack-", "kuv-clock-", "kuv-bench-"};

// A postgres server holds a small System V segment all its life and removes it
// at a clean shutdown only. Killed servers leave theirs behind, and as the
// kernel caps the number of segments machine-wide, enough leaks make every
// later server fail at start ("could not create shared memory segment").

// Whether a segment owned or made by `uid` can be one of this user's
// servers': this user's own, and, as root, the postgres user's, whom root's
// servers run as.
bool OwnServersUid(uid_t uid) {
  if (uid == ::geteuid()) return true;
  if (::geteuid() != 0) return false;
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  return ::getpwnam_r("postgres", &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
         pw.pw_uid == uid;
}

// The text of file `name` in folder `dir`, at most `most` bytes, in `text`:
// only when `dir` is a folder (no link) of this user's or of a user whose
// servers this user runs (the postgres user, for root), and the file a
// regular file of the folder's owner. A server's data folder is its user's,
// who can put anything under a name there at any moment: a link to one of
// this user's files, a FIFO (whose open and read would wait for good). So
// the file is opened without following a link and without waiting, and is
// read only once its descriptor shows a regular file of that owner.
bool ReadOwnedFile(const std::string& dir, const std::string& name, std::string* text, size_t most = 1 << 16) {
  text->clear();
  const int folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) return false;
  struct stat at {};
  const int fd = ::fstat(folder, &at) == 0 && OwnServersUid(at.st_uid)
                     ? ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)
                     : -1;
  ::close(folder);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == at.st_uid;
  char buf[4096];
  while (ok) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    text->append(buf, static_cast<size_t>(n));
    ok = text->size() <= most;
  }
  ::close(fd);
  if (!ok) text->clear();
  return ok;
}

// Empties the folder open on `folder` through descriptors alone: each entry
// is unlinked by its name in that folder, and a folder below is opened
// without following a link and emptied the same way, so that whoever can
// write a folder below (the postgres user, the data folder's owner) leads
// nothing anywhere else by putting links or other folders in its place as
// it goes. Folders deeper than `depth` are left.
void EmptyFolder(int folder, int depth) {
  for (int pass = 0; pass < 8; ++pass) {
    const int listed = ::dup(folder);
    DIR* d = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (d == nullptr) {
      if (listed >= 0) ::close(listed);
      return;
    }
    ::rewinddir(d);  // the copy shares the folder's offset with the passes before
    bool removed = false, left = false;
    while (dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (::unlinkat(folder, e->d_name, 0) == 0) {
        removed = true;
        continue;
      }
      if (errno != EISDIR && errno != EPERM) {
        left = true;
        continue;
      }
      const int below = depth > 0 ? ::openat(folder, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
      if (below >= 0) {
        EmptyFolder(below, depth - 1);
        ::close(below);
      }
      if (::unlinkat(folder, e->d_name, AT_REMOVEDIR) == 0) {
        removed = true;
      } else {
        left = true;
      }
    }
    ::closedir(d);
    if (!left || !removed) return;
  }
}

// Removes `path` and everything below it, following no link on the way
// (EmptyFolder).
void RemoveTree(const std::string& path) {
  if (path.empty()) return;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlink(path.c_str());
    return;
  }
  const int folder = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) return;
  EmptyFolder(folder, 64);
  ::close(folder);
  ::rmdir(path.c_str());
}

// A server's System V segment begins with a header of its own: the magic
// word, the creator's pid, sizes, the handle of its control segment of
// posix shared memory, and the data folder's device and inode.
constexpr uint32_t kPostgresMagic = 679834894;
constexpr size_t kSegmentHeaderSize = 56;
constexpr size_t kControlHandleAt = 24;
// The control segment (/dev/shm/PostgreSQL.<handle>): its magic word, the
// count of items it holds and of those it has room for, then the items
// (40 bytes each, a segment's handle and its reference count first).
constexpr uint32_t kControlMagic = 0x9a503d32;
constexpr size_t kControlItemsAt = 16;
constexpr size_t kControlItemSize = 40;
constexpr size_t kControlMostItems = 1 << 16;

// The magic word and the control segment's handle of System V segment
// `id`, read through a read-only attach; false when it cannot be read.
bool ReadSegmentHeader(int id, size_t size, uint32_t* magic, uint32_t* control) {
  if (size < kSegmentHeaderSize) return false;
  void* at = ::shmat(id, nullptr, SHM_RDONLY);
  if (at == reinterpret_cast<void*>(-1)) return false;
  std::memcpy(magic, at, sizeof *magic);
  std::memcpy(control, static_cast<const char*>(at) + kControlHandleAt, sizeof *control);
  ::shmdt(at);
  return true;
}

// Removes the posix segment of `handle` when it is a regular file (no link)
// of `owner`'s in /dev/shm; its text, at most `most` bytes, in `text` when
// asked for (read through the descriptor that showed it so, without
// waiting).
void RemovePosixSegment(uint32_t handle, uid_t owner, std::string* text = nullptr, size_t most = 0) {
  const std::string path = "/dev/shm/PostgreSQL." + std::to_string(handle);
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  const bool own = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == owner;
  if (own && text != nullptr && static_cast<size_t>(st.st_size) <= most) {
    text->resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < text->size()) {
      const ssize_t n = ::pread(fd, text->data() + got, text->size() - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    text->resize(got);
  }
  ::close(fd);
  if (own) ::unlink(path.c_str());
}

// Removes the posix segments that a dead server (or a standalone backend,
// as initdb runs them) of System V segment `id` left, as PostgreSQL does
// when it starts again on the same folder: its control segment, and each
// live segment of its own that the control segment lists (an even handle;
// odd ones lie in the main segment). The data folders keep the servers'
// dynamic shared memory, but initdb's backends use the posix kind.
void RemovePosixSegmentsOf(uint32_t control, uid_t owner) {
  std::string text;
  RemovePosixSegment(control, owner, &text, kControlItemsAt + kControlItemSize * kControlMostItems);
  if (text.size() < kControlItemsAt) return;
  uint32_t head[3];
  std::memcpy(head, text.data(), sizeof head);
  const uint32_t items = head[1], room = head[2];
  if (head[0] != kControlMagic || items > room || kControlItemsAt + kControlItemSize * room > text.size()) return;
  for (uint32_t i = 0; i < items; ++i) {
    uint32_t item[2];  // handle, reference count
    std::memcpy(item, text.data() + kControlItemsAt + kControlItemSize * i, sizeof item);
    if (item[1] != 0 && (item[0] & 1) == 0) RemovePosixSegment(item[0], owner);
  }
}

// Removes System V segment `id` of a server that has ended, with the
// posix segments its header names.
void RemoveDeadSegment(int id, const shmid_ds& ds) {
  uint32_t magic = 0;
  uint32_t control = 0;
  if (ReadSegmentHeader(id, ds.shm_segsz, &magic, &control) && magic == kPostgresMagic) {
    RemovePosixSegmentsOf(control, ds.shm_perm.uid);
  }
  ::shmctl(id, IPC_RMID, nullptr);
}

// Removes the segment named in the postmaster.pid of `data_dir`, if it still
// exists under the key recorded there, is one of this user's servers' and
// was made by the process the file names (a server, or a standalone
// backend of initdb's, whose pid it gives negative), which no longer runs
// (waited for up to `wait`); with the posix segments its header names. A
// folder's file is only a claim: a segment of another user's or of another
// program (the interlock of a running server, another program's data)
// stays, as does one whose id came to another segment since.
void RemovePostgresSegment(const std::string& data_dir, milliseconds wait) {
  std::string text;
  if (!ReadOwnedFile(data_dir, "postmaster.pid", &text)) return;
  std::istringstream in(text);
  std::string line;
  long server = 0;
  for (int i = 0; i < 7 && std::getline(in, line); ++i) {
    if (i == 0) server = std::labs(std::atol(line.c_str()));
  }
  if (!in || server <= 0 || server > std::numeric_limits<pid_t>::max()) return;
  unsigned long key = 0;
  long id = -1;
  if (std::sscanf(line.c_str(), "%lu %ld", &key, &id) != 2 || id < 0 || id > INT32_MAX) return;
  shmid_ds ds{};
  if (::shmctl(static_cast<int>(id), IPC_STAT, &ds) != 0) return;
  if (static_cast<unsigned long>(static_cast<unsigned int>(ds.shm_perm.__key)) != (key & 0xffffffffUL)) {
    return;  // the id was reused
  }
  if (!OwnServersUid(ds.shm_perm.uid) || !OwnServersUid(ds.shm_perm.cuid)) return;
  if (ds.shm_cpid != static_cast<pid_t>(server)) return;
  // Dead once its process is gone, or once nothing has it attached (a live
  // server always has): its pid may be another process's by now.
  const auto dead = [&] {
    if (::kill(static_cast<pid_t>(server), 0) != 0 && errno == ESRCH) return true;
    return ::shmctl(static_cast<int>(id), IPC_STAT, &ds) == 0 && ds.shm_nattch == 0;
  };
  const auto end = Clock::now() + wait;
  while (!dead()) {
    if (Clock::now() >= end) return;
    std::this_thread::sleep_for(milliseconds(20));
  }
  RemoveDeadSegment(static_cast<int>(id), ds);
}

}  // namespace

// A living server always keeps its own segment attached, so one that nobody
// has attached belongs to a server that was killed (by a crash of the test
// that started it, or in an earlier run), or to a backend of a killed
// initdb: it goes with the posix segments its header names.
void RemoveLeakedPostgresSegments() {
  shm_info info{};
  const int highest = ::shmctl(0, SHM_INFO, reinterpret_cast<shmid_ds*>(&info));
  for (int index = 0; index <= highest; ++index) {
    shmid_ds ds{};
    const int id = ::shmctl(index, SHM_STAT, &ds);
    if (id < 0 || ds.shm_nattch != 0 || ds.shm_segsz < sizeof(uint32_t)) continue;
    if (!OwnServersUid(ds.shm_perm.uid) || !OwnServersUid(ds.shm_perm.cuid)) continue;  // another user's
    void* at = ::shmat(id, nullptr, SHM_RDONLY);
    if (at == reinterpret_cast<void*>(-1)) continue;
    uint32_t magic = 0;
    std::memcpy(&magic, at, sizeof magic);
    ::shmdt(at);
    if (magic == kPostgresMagic) RemoveDeadSegment(id, ds);
  }
}

namespace {

// Whether `dir` is a folder in which this user's files stay this user's: a
// folder (not a link) of this user's or root's, whose other writers can
// remove or rename only their own files (the sticky bit), below folders
// that are all so too: whoever can write a folder above it can put a
// folder of their own in its place. As the scripts' shared_folder checks
// (platform/files.bash).
bool TrustedSharedFolder(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  char* real = ::realpath(dir.c_str(), nullptr);
  if (real == nullptr) return false;
  const fs::path physical(real);
  std::free(real);
  fs::path at = "/";
  auto trusted = [](const fs::path& folder) {
    struct stat f {};
    if (::lstat(folder.c_str(), &f) != 0 || !S_ISDIR(f.st_mode)) return false;
    if (f.st_uid != ::geteuid() && f.st_uid != 0) return false;
    return (f.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (f.st_mode & S_ISVTX) != 0;
  };
  if (!trusted(at)) return false;
  for (const fs::path& part : physical.relative_path()) {
    at /= part;
    if (!trusted(at)) return false;
  }
  return true;
}

// Opens `path`, made when missing, for a flock, in a folder that other
// users write too (the temporary folder, the port reservations): only as a
// regular file reached by no link, that this user or root made, in a
// folder this user can trust (TrustedSharedFolder). Another user may have
// made it first as a link to one of this user's files, as a FIFO (whose
// open never returns), or as a file of theirs, whose lock they can hold for
// as long as they like (and which they can swap for either). `mode` is a
// new file's. -1 otherwise, with `refused` set when the name stands for
// something this user must leave alone (else it could not be opened at
// all).
int OpenSharedLockFile(const std::string& path, bool* refused = nullptr, mode_t mode = 0666) {
  if (refused != nullptr) *refused = false;
  if (!TrustedSharedFolder(fs::path(path).parent_path().string())) {
    if (refused != nullptr) *refused = true;
    return -1;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  struct stat st {};
  const bool own = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                   (st.st_uid == ::geteuid() || st.st_uid == 0);
  if (refused != nullptr) *refused = fd >= 0 ? !own : errno == ELOOP;
  if (fd >= 0 && !own) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool IsPostgresDir(const std::string& dir) {
  return fs::path(dir).filename().string().rfind(kTempPrefixes[1], 0) == 0;
}

// The temp folders of MakeTempDir's form: each holds its maker's pid in its
// name, and its maker holds a lock on the folder itself for as long as it
// lives. The lock shows what a pid cannot: a process in another pid
// namespace sharing the temp root (a container, a run under `unshare -p`)
// sees another pid, or none, under the same number.

// A turn on the temp root's lock file: a maker holds it shared from its
// mkdtemp until its folder is locked, the sweep exclusive while it looks, so
// the sweep never meets a folder whose maker has not locked it yet. The
// file is this user's own (one per user, which only its owner and root
// can open): a lock that another user could open, they could hold for as
// long as they like, and every test process of this user that makes a
// folder would wait for it. -1 when the file cannot be had (another user
// made it first, say: the sweep and the makers then go on without it).
//
// The file is made here with O_EXCL, so that a file of this name that this
// process did not make is never changed: one found is used only when it is
// a regular file of this user's with this one name (another user's hard
// link to a file of this user's, /etc/passwd for root, has two) and open to
// no one else; any other is refused.
int TakeTempDirsTurn(int how) {
  const std::string path = TempRoot() + "/kuv-test-dirs-" + std::to_string(::geteuid()) + ".lock";
  if (!TrustedSharedFolder(TempRoot())) return -1;
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) {
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
                    st.st_nlink != 1 || (st.st_mode & 077) != 0)) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd < 0) return -1;
  while (::flock(fd, how) != 0) {
    if (errno != EINTR) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

void EndTempDirsTurn(int fd) {
  if (fd >= 0) ::close(fd);
}

// Removes the temp dirs of test processes that are gone: a crash, a SIGKILL
// or a death test's std::_Exit leaves them behind. A dir is removed once its
// maker is shown gone: nothing holds its lock (every maker holds one on its
// folder for as long as it lives).
//
// Only this user's folders, in a temp root this user can trust: another
// user's folder of this form is theirs to remove, and the segment its files
// name may be anyone's.
void SweepDeadProcessesDirs() {
  if (!TrustedSharedFolder(TempRoot())) return;
  const int turn = TakeTempDirsTurn(LOCK_EX);
  // Removed once the turn is given back, so that makers wait only for the
  // look: a folder whose maker is gone never comes back to life.
  std::vector<fs::path> gone;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(TempRoot(), ec)) {
    const std::string name = entry.path().filename().string();
    for (std::string_view prefix : kTempPrefixes) {
      // Exactly the form MakeTempDir makes: <prefix><pid>-XXXXXX.
      if (name.rfind(prefix, 0) != 0) continue;
      const size_t dash = name.find('-', prefix.size());
      if (dash == std::string::npos || name.size() != dash + 7) continue;
      const std::string_view random = std::string_view(name).substr(dash + 1);
      if (!std::all_of(random.begin(), random.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); })) {
        continue;
      }
      const std::string digits = name.substr(prefix.size(), dash - prefix.size());
      if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = static_cast<pid_t>(std::atol(digits.c_str()));
      if (pid <= 0 || pid == ::getpid()) continue;
      struct stat named {};
      if (::lstat(entry.path().c_str(), &named) != 0 || !S_ISDIR(named.st_mode) || named.st_uid != ::geteuid()) {
        continue;
      }
      const int lock = ::open(entry.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (lock < 0) continue;
      struct stat opened {};
      if (::fstat(lock, &opened) != 0 || opened.st_dev != named.st_dev || opened.st_ino != named.st_ino ||
          opened.st_uid != ::geteuid()) {
        ::close(lock);
        continue;
      }
      const bool unlocked = ::flock(lock, LOCK_EX | LOCK_NB) == 0;
      ::close(lock);
      // Its lock alone tells: the pid in its name comes to other processes
      // once its maker has ended. Only without the turn (which makers hold
      // from their mkdtemp until their folder is locked) may a folder be
      // unlocked while its maker lives, and then a process of its pid keeps
      // it.
      const bool no_such_pid = ::kill(pid, 0) != 0 && errno == ESRCH;
      if (unlocked && (turn >= 0 || no_such_pid)) gone.push_back(entry.path());
    }
  }
  EndTempDirsTurn(turn);
  for (const fs::path& path : gone) {
    if (IsPostgresDir(path.string())) RemovePostgresSegment(path.string() + "/data");
    RemoveTree(path.string());
  }
}

// A fresh dir "<TMPDIR>/<prefix><pid>-XXXXXX", removed by RemoveDir or at
// exit, and locked by this process until then.
std::string MakeTempDir(std::string_view prefix, std::string* error) {
  static std::once_flag sweep;
  std::call_once(sweep, SweepDeadProcessesDirs);
  std::string templ = TempRoot() + "/" + std::string(prefix) + std::to_string(::getpid()) + "-XXXXXX";
  const int turn = TakeTempDirsTurn(LOCK_SH);
  if (::mkdtemp(templ.data()) == nullptr) {
    *error = Errno("cannot make temp dir " + templ);
    EndTempDirsTurn(turn);
    return "";
  }
  // Shared: a forked copy of this process (a death test) holds it too while
  // it lives. A folder whose lock is not had is none of this process's: the
  // sweep of another would take it.
  const int lock = ::open(templ.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (lock < 0 || ::flock(lock, LOCK_SH) != 0) {
    *error = Errno("cannot lock temp dir " + templ);
    if (lock >= 0) ::close(lock);
    ::rmdir(templ.c_str());
    EndTempDirsTurn(turn);
    return "";
  }
  EndTempDirsTurn(turn);
  HookExit();
  Registry& r = Owned();
  std::lock_guard guard(r.mu);
  r.dirs[templ] = ::getpid();
  r.dir_locks[templ] = lock;
  return templ;
}

// Removes a dir MakeTempDir made in this very process (never one of the
// process a death test was forked from).
void RemoveDir(const std::string& dir) {
  if (dir.empty()) return;
  Registry& r = Owned();
  {
    std::lock_guard lock(r.mu);
    auto it = r.dirs.find(dir);
    if (it == r.dirs.end() || it->second != ::getpid()) return;
    r.dirs.erase(it);
  }
  RemoveTree(dir);
  int lock = -1;
  {
    std::lock_guard guard(r.mu);
    if (auto it = r.dir_locks.find(dir); it != r.dir_locks.end()) {
      lock = it->second;
      r.dir_locks.erase(it);
    }
  }
  if (lock >= 0) ::close(lock);
}

}  // namespace

std::string MakeTestDir(std::string_view prefix, std::string* error) { return MakeTempDir(prefix, error); }

void CleanUpTestProcess() { CleanUpAtExit(); }

void SweepDeadTestDirs() { SweepDeadProcessesDirs(); }

void RemoveAtExit(const std::filesystem::path& path) {
  if (path.empty()) return;
  HookExit();
  Registry& r = Owned();
  std::lock_guard lock(r.mu);
  r.dirs.emplace(path.string(), ::getpid());
}

void RemoveTestDir(const std::filesystem::path& path) { RemoveDir(path.string()); }

void KillAtExit(pid_t pid) {
  if (pid <= 0) return;
  HookExit();
  Registry& r = Owned();
  std::lock_guard lock(r.mu);
  r.spawned[pid] = ::getpid();
}

void ForgetAtExit(pid_t pid) {
  Registry& r = Owned();
  std::lock_guard lock(r.mu);
  r.spawned.erase(pid);
}

namespace {

struct PostgresUser {
  uid_t uid;
  gid_t gid;
};

bool LookUpPostgresUser(PostgresUser* user, std::string* error) {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwnam_r("postgres", &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    *error = "no user `postgres` (PostgreSQL refuses to run as root; install the postgresql package)";
    return false;
  }
  *user = {pw.pw_uid, pw.pw_gid};
  return true;
}

int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool Contains(const std::string& path, const std::string& text) {
  return ReadFile(path).find(text) != std::string::npos;
}

// "a b" -> 'a b' for libpq's keyword/value form.
std::string ConnValue(const std::string& v) {
  bool plain = !v.empty();
  for (char c : v) plain = plain && c != ' ' && c != '\'' && c != '\\';
  if (plain) return v;
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string QuoteIdent(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Pauses until the child exits or `d` passes; the pause between readiness
// probes, cut short when the server dies.
void PauseUnlessExit(int pidfd, milliseconds d) {
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(d.count()));
  } else {
    std::this_thread::sleep_for(d);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// ServerProcess

ServerProcess::~ServerProcess() { Kill(); }

bool ServerProcess::Spawn(const Spec& spec, std::string* error) {
  if (pid_ > 0) {
    *error = spec.program + ": already running";
    return false;
  }
  // Everything the child needs is prepared here: between fork and exec a
  // multi-threaded process may only make async-signal-safe calls.
  std::vector<std::string> args_store;
  args_store.push_back(spec.program);
  args_store.insert(args_store.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (std::string& a : args_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store;
  for (char** e = environ; *e != nullptr; ++e) env_store.emplace_back(*e);
  env_store.insert(env_store.end(), spec.env.begin(), spec.env.end());
  std::vector<char*> envp;
  for (std::string& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  const bool drop = spec.as_postgres_user && ::geteuid() == 0;
  PostgresUser user{};
  if (drop && !LookUpPostgresUser(&user, error)) return false;

  const int log_fd = ::open(spec.log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log_fd < 0) {
    *error = Errno("cannot open log " + spec.log_file);
    return false;
  }
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t parent = ::getpid();
  const char* work_dir = spec.work_dir.empty() ? "/" : spec.work_dir.c_str();

  const pid_t pid = ::fork();
  if (pid < 0) {
    *error = Errno("fork for " + spec.program);
    ::close(log_fd);
    ::close(null_fd);
    return false;
  }
  if (pid == 0) {
    ::setpgid(0, 0);  // its own group: Kill() reaches the server's own children
    // Credentials first: changing them clears the parent-death signal.
    if (drop && (::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0)) {
      static const char msg[] = "cannot switch to user postgres\n";
      [[maybe_unused]] auto n = ::write(log_fd, msg, sizeof msg - 1);
      ::_exit(126);
    }
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(0);  // the test process died before the line above
    ::dup2(null_fd, 0);
    ::dup2(log_fd, 1);
    ::dup2(log_fd, 2);
    ::close_range(3, ~0U, 0);  // no test socket or pipe leaks into the server
    sigset_t all;
    ::sigemptyset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD}) ::signal(s, SIG_DFL);
    if (::chdir(work_dir) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    static const char msg[] = "exec failed\n";
    [[maybe_unused]] auto n = ::write(2, msg, sizeof msg - 1);
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // also from here, so Kill() never races the child's own call
  ::close(log_fd);
  ::close(null_fd);
  pid_ = pid;
  status_ = -1;
  pidfd_ = PidfdOpen(pid);
  Register(pid);
  return true;
}

bool ServerProcess::Exited() {
  if (pid_ <= 0) return true;
  if (!OwnChild(pid_)) return true;  // reaped at exit, or another process's child
  siginfo_t info{};
  // WNOWAIT: a dead but unreaped leader keeps its pid and group id, so the
  // group can still be killed safely before Reap().
  return ::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
}

void ServerProcess::Reap() {
  if (pid_ <= 0) return;
  if (OwnChild(pid_)) {
    ::kill(-pid_, SIGKILL);  // stragglers the server left in its group
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = status;
    Unregister(pid_);
  }
  if (pidfd_ >= 0) ::close(pidfd_);
  pidfd_ = -1;
  pid_ = -1;
}

bool ServerProcess::Alive() {
  if (pid_ <= 0) return false;
  if (!Exited()) return true;
  Reap();
  return false;
}

int ServerProcess::WaitExit(milliseconds limit) {
  if (pid_ <= 0) return status_;
  const auto end = Clock::now() + limit;
  while (!Exited()) {
    const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now());
    if (left <= milliseconds(0)) return -1;
    PauseUnlessExit(pidfd_, std::min(left, milliseconds(50)));
  }
  Reap();
  return status_;
}

void ServerProcess::Pause(milliseconds d) { PauseUnlessExit(pidfd_, d); }

bool ServerProcess::Stop(int signal, milliseconds grace) {
  if (pid_ <= 0) return true;
  if (!OwnChild(pid_)) {
    Reap();
    return true;
  }
  ::kill(pid_, signal);
  if (WaitExit(grace) != -1) return true;
  Kill();
  return false;
}

void ServerProcess::Kill() {
  if (pid_ <= 0) return;
  if (OwnChild(pid_)) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
  }
  Reap();
}

// ---------------------------------------------------------------------------
// Helpers

namespace {

// Binds host:port (0: the kernel's choice) and returns the port bound, 0 when
// it was taken.
int TryBind(const sockaddr_in& where) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr = where;
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// Whether `port` is free on [::1] too (also when this host has no IPv6
// loopback): the workers' gRPC servers listen on both loopback addresses.
bool FreeOnIpv6Loopback(int port) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  addr.sin6_port = htons(static_cast<uint16_t>(port));
  const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 || errno != EADDRINUSE;
  ::close(fd);
  return free;
}

// The first port the kernel hands out as a connection's local port.
int EphemeralFloor() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int lo = 0;
  int hi = 0;
  if (!(in >> lo >> hi)) return 32768;
  return lo;
}

constexpr char kPortReservations[] = "/tmp/kuv-test-ports";

// Reserves `port` for this process until it ends: a lock on a file named
// after the port, which the kernel lets go when the process dies. Tests run
// as many processes at once, each choosing its ports at random: without the
// reservation two of them could choose one port between a check and a bind
// (a server is often bound well after its port was chosen), and a process
// could be handed a port it chose before.
bool ReservePort(int port) {
  static std::mutex mu;
  static std::set<int>* held = new std::set<int>;  // for the life of the process
  std::lock_guard<std::mutex> lock(mu);
  if (held->contains(port)) return false;
  // Shared by every user of the machine, as the scripts' reservations are
  // (platform/files.bash); one that this user cannot trust reserves
  // nothing, and the draw still works, as it does without the folder.
  static const bool trusted = [] {
    const std::string d = kPortReservations;
    if (::mkdir(d.c_str(), 0777) == 0) ::chmod(d.c_str(), 01777);
    return TrustedSharedFolder(d);
  }();
  if (!trusted) return true;
  const std::string file = std::string(kPortReservations) + "/" + std::to_string(port);
  bool refused = false;
  const int fd = OpenSharedLockFile(file, &refused);
  // A port whose file is no regular file of this user's or root's (a link,
  // a FIFO, another user's file) is left alone; one whose file cannot be
  // opened is drawn without a lock, as before.
  if (fd < 0) return !refused;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  held->insert(port);  // the descriptor stays open, and with it the lock
  return true;
}

}  // namespace

// Ports are drawn below the kernel's ephemeral range: there, a server's port
// can be taken between choosing and binding only by another test choosing the
// same one, never by the local end of one of the many connections the tests
// open (the usual cause of "Address already in use" on a busy machine). The
// choice is reserved across the tests' processes (ReservePort).
int FreeLoopbackPort(const std::string& host) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return 0;
  static const int floor = EphemeralFloor();
  constexpr int kLowest = 10000;
  if (floor - kLowest >= 2000) {
    static std::mutex mu;
    static std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    std::uniform_int_distribution<int> in_range(kLowest, floor - 1);
    for (int i = 0; i < 64; ++i) {
      int candidate = 0;
      {
        std::lock_guard<std::mutex> lock(mu);
        candidate = in_range(pick);
      }
      addr.sin_port = htons(static_cast<uint16_t>(candidate));
      if (TryBind(addr) == candidate && FreeOnIpv6Loopback(candidate) && ReservePort(candidate)) return candidate;
    }
  }
  addr.sin_port = 0;
  return TryBind(addr);
}

std::string Exchange(const std::string& host, int port, const std::string& request, milliseconds timeout,
                     int lines) {
  const auto end = Clock::now() + timeout;
  auto left_ms = [&] {
    return static_cast<int>(
        std::max<long long>(0, std::chrono::duration_cast<milliseconds>(end - Clock::now()).count()));
  };
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return "";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  std::string reply;
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) == 1 &&
      (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 || errno == EINPROGRESS)) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (::poll(&p, 1, left_ms()) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
      size_t sent = 0;
      while (sent < request.size()) {
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
          sent += static_cast<size_t>(n);
          continue;
        }
        if (n < 0 && errno == EAGAIN) {
          p = {fd, POLLOUT, 0};
          if (::poll(&p, 1, left_ms()) == 1) continue;
        }
        break;
      }
      char buf[4096];
      while (sent == request.size() && std::count(reply.begin(), reply.end(), '\n') < lines) {
        p = {fd, POLLIN, 0};
        if (::poll(&p, 1, left_ms()) != 1) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        reply.append(buf, static_cast<size_t>(n));
      }
    }
  }
  ::close(fd);
  return reply;
}

// ---------------------------------------------------------------------------
// RedisServer

std::unique_ptr<RedisServer> RedisServer::Start(const Options& options, std::string* error) {
  std::unique_ptr<RedisServer> server(new RedisServer);
  server->options_ = options;
  server->dir_ = MakeTempDir(kTempPrefixes[0], error);
  if (server->dir_.empty()) return nullptr;
  server->log_file_ = server->dir_ + "/redis.log";
  for (int attempt = 1;; ++attempt) {
    server->port_ = options.port != 0 ? options.port : FreeLoopbackPort(options.bind);
    if (server->Launch(error)) {
      error->clear();  // an earlier attempt's port clash is not this server's error
      return server;
    }
    const bool port_taken = Contains(server->log_file_, "Address already in use");
    if (options.port != 0 || !port_taken || attempt == kPortTries) return nullptr;
  }
}

RedisServer::~RedisServer() {
  Stop();
  RemoveDir(dir_);
}

bool RedisServer::Launch(std::string* error) {
  const std::string conf = dir_ + "/redis.conf";
  std::string text = "port " + std::to_string(port_) + "\nbind " + options_.bind + "\ndir " + dir_ +
                     "\ndaemonize no\nsave \"\"\nappendonly no\nprotected-mode no\nlogfile \"\"\n"
                     "tcp-backlog 128\n";
  for (const std::string& line : options_.config) text += line + "\n";
  if (!WriteFile(conf, text, error)) return false;

  const std::string what = "redis-server on " + address() + " (log " + log_file_ + ")";
  if (!process_.Spawn({"/usr/bin/redis-server", {conf}, log_file_, dir_, false, options_.env}, error)) {
    *error = what + ": " + *error;
    return false;
  }
  const auto end = Clock::now() + seconds(15);
  while (Clock::now() < end) {
    if (Ping()) {
      running_ = true;
      return true;
    }
    if (!process_.Alive()) {
      *error = what + ": exited at start:" + Tail(log_file_);
      return false;
    }
    process_.Pause(milliseconds(10));
  }
  process_.Kill();
  *error = what + ": no PONG within 15 s:" + Tail(log_file_);
  return false;
}

void RedisServer::Stop() {
  if (!running_) return;
  running_ = false;
  // Nothing is persisted, so there is nothing to shut down cleanly; SIGTERM
  // would wait for the server's next cron tick (up to 100 ms).
  process_.Kill();
}

bool RedisServer::Restart(std::string* error) {
  Stop();
  return Launch(error);
}

bool RedisServer::Ping() const {
  // Asks for the server's dir, not just PONG: while a new server is still
  // failing to bind, another one may answer on the same port.
  const std::string reply = Exchange(options_.bind, port_, "CONFIG GET dir\r\n", milliseconds(500), 5);
  return reply.find("\r\n" + dir_ + "\r\n") != std::string::npos;
}

std::string RedisServer::address() const { return options_.bind + ":" + std::to_string(port_); }


// ---------------------------------------------------------------------------
// PostgresServer

namespace {

// The newest server installed by the postgresql package.
std::string PostgresBinDir() {
  std::string best;
  int best_version = -1;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    const std::string name = entry.path().filename().string();
    const int version = std::atoi(name.c_str());
    if (version > best_version && fs::exists(entry.path() / "bin" / "postgres")) {
      best_version = version;
      best = (entry.path() / "bin").string();
    }
  }
  return best;
}

// The status line of postmaster.pid says "ready" once the server accepts
// connections (what pg_ctl -w waits for). The file is the server's user's,
// in its data folder (ReadOwnedFile).
bool PostmasterReady(const std::string& data_dir) {
  std::string text;
  if (!ReadOwnedFile(data_dir, "postmaster.pid", &text)) return false;
  std::istringstream in(text);
  std::string line;
  for (int i = 0; i < 8 && std::getline(in, line); ++i) {
    if (i == 7) return line.rfind("ready", 0) == 0;
  }
  return false;
}

// The server's authentication rules, in the test's temp folder beside the
// data (the server reads them from there: hba_file): the data folder is the
// postgres user's as root, who can put a link to any file under a name
// there, which a write and a chown by root would follow. Made anew
// (O_EXCL), never through a link, and readable by the server's group alone.
bool WriteHbaFile(const std::string& path, const std::string& text, std::string* error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) {
    *error = Errno("cannot make " + path);
    return false;
  }
  bool ok = true;
  if (::geteuid() == 0) {
    PostgresUser user{};
    ok = LookUpPostgresUser(&user, error);
    if (ok && ::fchown(fd, -1, user.gid) != 0) {
      *error = Errno("chgrp postgres " + path);
      ok = false;
    }
  }
  for (size_t done = 0; ok && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = Errno("cannot write " + path);
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return ok;
}

bool Chown(const std::string& path, std::string* error) {
  if (::geteuid() != 0) return true;
  PostgresUser user{};
  if (!LookUpPostgresUser(&user, error)) return false;
  if (::chown(path.c_str(), user.uid, user.gid) != 0) {
    *error = Errno("chown " + path);
    return false;
  }
  return true;
}

// The server's data folder in the test's temp folder. As root only the data
// folder is the postgres user's: the temp folder stays this user's, so that
// the sweep of a later test process, which takes only this user's folders,
// removes it once its maker is gone, and postgres is let through it by its
// group alone (mode 0710), as the local stack's folder lets it.
bool MakeDataDir(const std::string& dir, const std::string& data, std::string* error) {
  if (::mkdir(data.c_str(), 0700) != 0) {
    *error = Errno("mkdir " + data);
    return false;
  }
  if (::geteuid() != 0) return true;
  PostgresUser user{};
  if (!LookUpPostgresUser(&user, error)) return false;
  if (::chown(dir.c_str(), ::geteuid(), user.gid) != 0 || ::chmod(dir.c_str(), 0710) != 0) {
    *error = Errno("opening " + dir + " to group postgres");
    return false;
  }
  return Chown(data, error);
}

}  // namespace

std::unique_ptr<PostgresServer> PostgresServer::Start(const Options& options, std::string* error) {
  static std::once_flag sweep;
  std::call_once(sweep, RemoveLeakedPostgresSegments);
  std::unique_ptr<PostgresServer> server(new PostgresServer);
  PostgresServer& s = *server;
  s.options_ = options;
  s.bin_dir_ = PostgresBinDir();
  if (s.bin_dir_.empty()) {
    *error = "postgres: no server under /usr/lib/postgresql/*/bin (install the postgresql package)";
    return nullptr;
  }
  s.dir_ = MakeTempDir(kTempPrefixes[1], error);
  if (s.dir_.empty()) return nullptr;
  s.log_file_ = s.dir_ + "/postgres.log";
  const std::string data = s.dir_ + "/data";
  if (!MakeDataDir(s.dir_, data, error)) return nullptr;

  // initdb as the server's user; --no-sync: a test cluster need not survive a
  // power cut, and it saves most of initdb's time.
  const std::string initdb_log = s.dir_ + "/initdb.log";
  ServerProcess initdb;
  if (!initdb.Spawn({s.bin_dir_ + "/initdb",
                     {"-D", data, "-U", "postgres", "-A", "trust", "-E", "UTF8", "--locale=C", "--no-sync",
                      "--no-instructions"},
                     initdb_log, s.dir_, true},
                    error)) {
    *error = "initdb (log " + initdb_log + "): " + *error;
    return nullptr;
  }
  const int status = initdb.WaitExit(seconds(120));
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    initdb.Kill();
    // A backend it ran, killed with it, leaves its shared memory (the
    // posix kind, in /dev/shm): it goes before the folder that names it.
    RemovePostgresSegment(data, seconds(5));
    *error = "initdb in " + data + " failed (log " + initdb_log + "):" + Tail(initdb_log);
    return nullptr;
  }
  // Loopback TCP only, no password: the test's own throwaway cluster.
  if (!WriteHbaFile(s.dir_ + "/pg_hba.conf", "host all all 127.0.0.1/32 trust\n", error)) return nullptr;

  for (int attempt = 1;; ++attempt) {
    s.port_ = options.port != 0 ? options.port : FreeLoopbackPort(s.host_);
    bool exited = false;
    if (s.Launch(error, &exited)) {
      error->clear();  // an earlier attempt's port clash is not this server's error
      break;
    }
    const bool port_taken = Contains(s.log_file_, "Address already in use");
    if (!exited || options.port != 0 || !port_taken || attempt == kPortTries) return nullptr;
  }

  std::string sql_error;
  if (options.user != "postgres") {
    const std::string role = "CREATE ROLE " + QuoteIdent(options.user) + " LOGIN" +
                             (options.superuser ? " SUPERUSER" : "");
    if (!s.RunSql(role, &sql_error, "postgres", "postgres")) {
      *error = "postgres on port " + std::to_string(s.port_) + ": " + sql_error;
      return nullptr;
    }
  }
  if (options.database != "postgres") {
    const std::string db = "CREATE DATABASE " + QuoteIdent(options.database) + " OWNER " + QuoteIdent(options.user);
    if (!s.RunSql(db, &sql_error, "postgres", "postgres")) {
      *error = "postgres on port " + std::to_string(s.port_) + ": " + sql_error;
      return nullptr;
    }
  }
  return server;
}

bool PostgresServer::Launch(std::string* error, bool* exited) {
  const std::string data = dir_ + "/data";
  const std::string what = "postgres on " + host_ + ":" + std::to_string(port_) + " (log " + log_file_ + ")";
  // No unix socket (its path would live outside the temp dir); fsync and
  // friends off for speed; dynamic shared memory in the data dir, so a
  // killed server leaves nothing in /dev/shm.
  std::vector<std::string> args = {"-D", data, "-p", std::to_string(port_), "-c", "listen_addresses=" + host_, "-c",
                                   "unix_socket_directories=", "-c", "fsync=off", "-c", "synchronous_commit=off",
                                   "-c", "full_page_writes=off", "-c", "dynamic_shared_memory_type=mmap", "-c",
                                   "shared_buffers=32MB", "-c", "max_connections=100", "-c",
                                   "hba_file=" + dir_ + "/pg_hba.conf"};
  for (const std::string& setting : options_.settings) {
    args.push_back("-c");
    args.push_back(setting);
  }
  if (!process_.Spawn({bin_dir_ + "/postgres", args, log_file_, dir_, true},
                      error)) {
    *error = what + ": " + *error;
    return false;
  }
  const auto end = Clock::now() + seconds(60);
  bool ready = false;
  while (!ready && Clock::now() < end && process_.Alive()) {
    ready = PostmasterReady(data);
    if (!ready) process_.Pause(milliseconds(10));
  }
  if (ready) {
    running_ = true;
    return true;
  }
  if (process_.Alive()) {
    process_.Kill();
    RemovePostgresSegment(data);
    *error = what + ": not ready within 60 s:" + Tail(log_file_);
    return false;
  }
  if (exited != nullptr) *exited = true;
  *error = what + ": exited at start:" + Tail(log_file_);
  return false;
}

bool PostgresServer::Restart(std::string* error) {
  Stop();
  return Launch(error, nullptr);
}

PostgresServer::~PostgresServer() {
  Stop();
  RemoveDir(dir_);
}

void PostgresServer::Stop() {
  if (!running_) return;
  running_ = false;
  // Fast shutdown: ends open sessions instead of waiting for them. A server
  // that had to be killed leaves its segment, removed here.
  if (!process_.Stop(SIGINT, seconds(20))) RemovePostgresSegment(dir_ + "/data");
}

std::string PostgresServer::ConnectionParams() const { return ConnectionParams(options_.database, options_.user); }

std::string PostgresServer::ConnectionParams(const std::string& database, const std::string& user) const {
  return "host=" + host_ + " port=" + std::to_string(port_) + " dbname=" + ConnValue(database) +
         " user=" + ConnValue(user);
}

bool PostgresServer::RunSql(const std::string& sql, std::string* error, const std::string& database,
                            const std::string& user) const {
  static std::atomic<int> serial{0};
  const std::string db = database.empty() ? options_.database : database;
  const std::string who = user.empty() ? options_.user : user;
  const std::string log = dir_ + "/psql-" + std::to_string(::getpid()) + "-" + std::to_string(++serial) + ".log";
  ServerProcess psql;
  if (!psql.Spawn({bin_dir_ + "/psql",
                   {"-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", host_, "-p", std::to_string(port_), "-U", who, "-d",
                    db, "-c", sql},
                   log, dir_, false},
                  error)) {
    return false;
  }
  const int status = psql.WaitExit(seconds(60));
  const std::string output = ReadFile(log);
  std::error_code ec;
  fs::remove(log, ec);
  if (status == -1) {
    psql.Kill();
    *error = "psql still running after 60 s: " + sql;
    return false;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *error = "psql failed on \"" + sql + "\": " + output;
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// ZooKeeperServer

namespace {

constexpr char kZooKeeperJar[] = "/usr/share/java/zookeeper.jar";  // its manifest lists the other jars
constexpr char kSlf4jSimpleJar[] = "/usr/share/java/slf4j-simple.jar";  // log lines to the log file

std::string JavaBinary() {
  if (const char* home = std::getenv("JAVA_HOME"); home != nullptr && *home != '\0') {
    const std::string java = std::string(home) + "/bin/java";
    if (::access(java.c_str(), X_OK) == 0) return java;
  }
  std::error_code ec;
  const fs::path java = fs::canonical("/usr/bin/java", ec);
  return ec ? "" : java.string();
}

}  // namespace

std::unique_ptr<ZooKeeperServer> ZooKeeperServer::Start(const Options& options, std::string* error) {
  std::unique_ptr<ZooKeeperServer> server(new ZooKeeperServer);
  ZooKeeperServer& s = *server;
  s.options_ = options;
  const std::string java = JavaBinary();
  if (java.empty() || ::access(kZooKeeperJar, R_OK) != 0) {
    *error = std::string("zookeeper: no java or no ") + kZooKeeperJar + " (install the zookeeper package)";
    return nullptr;
  }
  s.dir_ = MakeTempDir(kTempPrefixes[2], error);
  if (s.dir_.empty()) return nullptr;
  s.log_file_ = s.dir_ + "/zookeeper.log";
  std::string classpath = kZooKeeperJar;
  if (::access(kSlf4jSimpleJar, R_OK) == 0) classpath += std::string(":") + kSlf4jSimpleJar;

  for (int attempt = 1;; ++attempt) {
    s.port_ = options.port != 0 ? options.port : FreeLoopbackPort(s.host_);
    const std::string what = "zookeeper on " + s.address() + " (log " + s.log_file_ + ")";
    const std::string conf = s.dir_ + "/zoo.cfg";
    if (!WriteFile(conf,
                   "tickTime=2000\ndataDir=" + s.dir_ + "/data\nclientPort=" + std::to_string(s.port_) +
                       "\nclientPortAddress=" + s.host_ +
                       "\nadmin.enableServer=false\n4lw.commands.whitelist=srvr,ruok,conf\n",
                   error)) {
      return nullptr;
    }
    // A small heap and the quick JIT tier: a test server starts sooner and
    // many fit side by side. No perf data file: it would outlive a SIGKILL.
    if (!s.process_.Spawn({java,
                           {"-Xmx256m", "-XX:+UseSerialGC", "-XX:TieredStopAtLevel=1", "-XX:-UsePerfData",
                            "-Djava.net.preferIPv4Stack=true", "-Dzookeeper.jmx.log4j.disable=true", "-cp",
                            classpath, "org.apache.zookeeper.server.ZooKeeperServerMain", conf},
                           s.log_file_, s.dir_, false},
                          error)) {
      *error = what + ": " + *error;
      return nullptr;
    }
    const auto end = Clock::now() + seconds(60);
    bool ready = false;
    while (!ready && Clock::now() < end && s.process_.Alive()) {
      ready = s.Serving();
      if (!ready) s.process_.Pause(milliseconds(20));
    }
    if (ready) {
      error->clear();  // an earlier attempt's port clash is not this server's error
      break;
    }
    if (s.process_.Alive()) {
      s.process_.Kill();
      *error = what + ": not serving within 60 s:" + Tail(s.log_file_);
      return nullptr;
    }
    const bool port_taken = Contains(s.log_file_, "Address already in use");
    *error = what + ": exited at start:" + Tail(s.log_file_);
    if (options.port != 0 || !port_taken || attempt == kPortTries) return nullptr;
  }
  s.running_ = true;
  return server;
}

ZooKeeperServer::~ZooKeeperServer() {
  Stop();
  RemoveDir(dir_);
}

void ZooKeeperServer::Stop() {
  if (!running_) return;
  running_ = false;
  process_.Stop(SIGTERM, seconds(10));
}

bool ZooKeeperServer::Serving() const {
  // "conf" names the data dir, so the answer is this server's own; "srvr"
  // says whether it serves requests yet.
  const std::string conf = Exchange(host_, port_, "conf", seconds(2), 1 << 20);
  if (conf.find("dataDir=" + dir_ + "/data") == std::string::npos) return false;
  return Exchange(host_, port_, "srvr", seconds(2), 1 << 20).rfind("Zookeeper version:", 0) == 0;
}

std::string ZooKeeperServer::address() const { return host_ + ":" + std::to_string(port_); }

bool ZooKeeperServer::CreateZnode(const std::string& path, const std::string& data, std::string* error) const {
  static std::atomic<int> serial{0};
  const std::string log = dir_ + "/cli-" + std::to_string(::getpid()) + "-" + std::to_string(++serial) + ".log";
  std::string classpath = kZooKeeperJar;
  if (::access(kSlf4jSimpleJar, R_OK) == 0) classpath += std::string(":") + kSlf4jSimpleJar;
  ServerProcess cli;
  if (!cli.Spawn({JavaBinary(),
                  {"-Xmx64m", "-XX:+UseSerialGC", "-XX:TieredStopAtLevel=1", "-XX:-UsePerfData",
                   "-Djava.net.preferIPv4Stack=true", "-cp", classpath, "org.apache.zookeeper.ZooKeeperMain",
                   "-server", address(), "create", path, data},
                  log, dir_, false},
                 error)) {
    return false;
  }
  const int status = cli.WaitExit(seconds(60));
  const std::string output = ReadFile(log);
  std::error_code ec;
  fs::remove(log, ec);
  if (status == -1) {
    cli.Kill();
    *error = "zookeeper cli: create " + path + " still running after 60 s";
    return false;
  }
  // The shell reports a failed command on its output, not always in its
  // exit status.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || output.find("Created " + path) == std::string::npos) {
    *error = "zookeeper cli: create " + path + " failed: " + output;
    return false;
  }
  return true;
}

}  // namespace kuv::testing
