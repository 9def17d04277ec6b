// A host out of threads, for a worker process a test starts.
//
// PidsCgroup: a pids cgroup of the test's own: a process started in it may
// hold `limit` tasks (its threads) at once, and a thread start past that
// fails as on a host out of threads. Made under the pids controller (cgroup
// v1 or v2); null when this host lets the test make none.
//
// ThreadCut: a worker started through it serves with every thread it asks
// for until Cut(), after which no thread of its can start: its cgroup's
// limit is lowered to the tasks it runs then, or, where no cgroup can be
// made, the thread-limit library (preloaded into it) refuses every start
// once a file of the test's exists. Uncut() lets threads start again.
// Header-only, for test binaries that depend on kuv_thread_limit.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/test_paths.h"

namespace kuv::testing {

class PidsCgroup {
 public:
  static std::unique_ptr<PidsCgroup> Make(const std::string& name) {
    for (const char* base : {"/sys/fs/cgroup/pids", "/sys/fs/cgroup"}) {
      const std::filesystem::path dir = std::filesystem::path(base) / name;
      std::error_code ec;
      if (!std::filesystem::create_directory(dir, ec)) continue;
      if (std::filesystem::exists(dir / "pids.max")) return std::unique_ptr<PidsCgroup>(new PidsCgroup(dir));
      std::filesystem::remove(dir, ec);
    }
    return nullptr;
  }
  ~PidsCgroup() {
    std::error_code ec;
    std::filesystem::remove(dir_, ec);  // empty once its processes are reaped
  }
  bool Limit(int n) const { return Write(dir_ / "pids.max", std::to_string(n)); }
  bool Unlimit() const { return Write(dir_ / "pids.max", "max"); }
  // The tasks its processes hold now; -1 when it cannot be read.
  long Current() const {
    std::ifstream in(dir_ / "pids.current");
    long n = -1;
    in >> n;
    return in ? n : -1;
  }
  const std::filesystem::path& dir() const { return dir_; }
  // Installs at `script` a program that enters this cgroup and runs
  // kuv-worker with its arguments there (exit status 97 when it cannot
  // enter).
  bool InstallEntry(const std::filesystem::path& script, std::string* error) const {
    return InstallScript(script,
                         "#!/bin/sh\necho $$ > \"" + (dir_ / "cgroup.procs").string() + "\" || exit 97\nexec \"" +
                             std::string(KUV_WORKER_BIN) + "\" \"$@\"\n",
                         error);
  }

 private:
  explicit PidsCgroup(std::filesystem::path dir) : dir_(std::move(dir)) {}
  static bool Write(const std::filesystem::path& file, const std::string& text) {
    FILE* f = std::fopen(file.c_str(), "w");
    if (f == nullptr) return false;
    const bool ok = std::fputs(text.c_str(), f) >= 0;
    return std::fclose(f) == 0 && ok;
  }
  std::filesystem::path dir_;
};

class ThreadCut {
 public:
  // `name` names the cgroup (unique to the test process); the script that
  // enters it, or the switch file, lives under `folder`. Null, with
  // *error, when neither can be set up.
  static std::unique_ptr<ThreadCut> Make(const std::filesystem::path& folder, const std::string& name,
                                         std::string* error) {
    std::unique_ptr<ThreadCut> cut(new ThreadCut());
    cut->cgroup_ = PidsCgroup::Make(name);
    if (cut->cgroup_ != nullptr) {
      cut->program_ = folder / (name + "-enter");
      if (!cut->cgroup_->InstallEntry(cut->program_, error)) return nullptr;
      return cut;
    }
    cut->program_ = KUV_WORKER_BIN;
    cut->switch_ = folder / (name + "-no-threads");
    std::error_code ec;
    std::filesystem::remove(cut->switch_, ec);
    cut->env_ = {std::string("LD_PRELOAD=") + paths::kThreadLimitLib, "KUV_THREADS_CUT_FILE=" + cut->switch_.string()};
    return cut;
  }

  // What to start the worker with: the program (a kuv-worker command line
  // follows) and the entries added to its environment.
  const std::filesystem::path& program() const { return program_; }
  const std::vector<std::string>& env() const { return env_; }

  // From now on the worker started through it can start no thread.
  bool Cut() const {
    if (cgroup_ != nullptr) {
      const long now = cgroup_->Current();
      return now > 0 && cgroup_->Limit(static_cast<int>(now));
    }
    std::ofstream(switch_) << "cut\n";
    return std::filesystem::exists(switch_);
  }
  bool Uncut() const {
    if (cgroup_ != nullptr) return cgroup_->Unlimit();
    std::error_code ec;
    std::filesystem::remove(switch_, ec);
    return !std::filesystem::exists(switch_);
  }

 private:
  ThreadCut() = default;
  std::unique_ptr<PidsCgroup> cgroup_;
  std::filesystem::path program_;
  std::filesystem::path switch_;
  std::vector<std::string> env_;
};

}  // namespace kuv::testing
