// Stand-ins for the tools that mount service engines' file systems: `sshfs`,
// `mount` and `fusermount`, installed as scripts at their system paths under
// a test root ("<root>/usr/bin/..."), where the worker runs them through the
// root prefix. They keep their state in "<root>/se-standin":
//  - every run appends "<arguments joined by blanks>" to "<tool>.runs";
//  - `sshfs ... kuvseuser@<ip>:/ <dir> ...` serves the fixture of the SE
//    reached at <ip> ("se/<ip>", made by SeRoot) at <dir>: it links
//    "<dir>/var" to the fixture's "var" and adds "<target> on <dir> type
//    fuse.sshfs (ro,...)" to the mount table; with no fixture for <ip> it
//    fails as an unreachable host does (exit 1), and it fails while
//    "sshfs.fail" exists;
//  - `mount` without arguments prints the table ("mtab");
//  - `fusermount -u <dir>` drops the table's entry whose mount point is
//    exactly <dir> and the link, and exits 1 when there was none (as the
//    real tool does for a directory that is not mounted).
// Not thread-safe as an object; the scripts serialise their table edits, so
// the worker may run them from several threads.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace kuv::testing {

class SeMountStandin {
 public:
  // Installs the three tools under root. Null with *error set when it
  // cannot.
  static std::unique_ptr<SeMountStandin> Install(const std::filesystem::path& root, std::string* error);

  // The file system the SE at local_ip shows through its mount (made).
  std::filesystem::path SeRoot(const std::string& local_ip) const;
  // Its directory of captures and progress records (made).
  std::filesystem::path SePcapDir(const std::string& local_ip) const;

  // One line per run of "sshfs", "mount" or "fusermount" so far.
  std::vector<std::string> Runs(const std::string& tool) const;
  // The mount points the table lists now.
  std::vector<std::string> MountPoints() const;
  // Adds a line to the table, as if something were mounted at `point`.
  void AddTableEntry(const std::string& what, const std::string& point);
  // sshfs fails (exit 1) while set.
  void FailSshfs(bool fail);
  // Forgets the runs and empties the table.
  void Reset();

 private:
  explicit SeMountStandin(std::filesystem::path state) : state_(std::move(state)) {}
  std::filesystem::path state_;
};

// A capture file of `packets` small Ethernet frames (pcap format, link type
// Ethernet, one second apart starting at `first_second`).
std::string PcapFile(int packets, uint32_t first_second = 1700000000);

}  // namespace kuv::testing
