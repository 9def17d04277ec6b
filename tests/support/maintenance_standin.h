// A stand-in for the controller's cluster maintenance program: a script
// installed at a chosen path that records each run's arguments and exits as
// the test tells it through files beside it:
//  - every run appends one line "<argument count> <arguments joined by
//    blanks>" to "<dir>/maintenance.args";
//  - while "<dir>/maintenance.hold" exists, a run waits (a run that outlives
//    a cycle, ended by Release());
//  - it exits with the number in "<dir>/maintenance.exit" (0 without one).
// Not thread-safe; one test drives one stand-in.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace kuv::testing {

class MaintenanceStandin {
 public:
  // Installs the script at `path` (folders made as needed). Null with
  // *error set when it cannot.
  static std::unique_ptr<MaintenanceStandin> Install(const std::filesystem::path& path, std::string* error);

  const std::filesystem::path& path() const { return path_; }
  void SetExitStatus(int status);
  // Runs from now on wait until Release().
  void Hold();
  void Release();
  // One line per run so far.
  std::vector<std::string> Runs() const;

 private:
  explicit MaintenanceStandin(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path File(const char* name) const { return path_.parent_path() / name; }

  std::filesystem::path path_;
};

}  // namespace kuv::testing
