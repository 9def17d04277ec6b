// Read-only mounts of a service engine's root file system on the controller,
// over SSH (sshfs) to the SE's secure-channel address.
//
// A mount directory is "/mnt/serviceengine/" + prefix + uuid under the root
// prefix. Mounts of one SE are shared by every caller in the process: each
// successful Mount takes a hold on the SE's mount, Release gives it back and
// leaves the file system mounted for later callers, and Umount gives it back
// and unmounts only when no other caller holds it, so a merge never pulls a
// mount away from a reader. Mounting and unmounting one SE are serialised;
// different SEs proceed in parallel. Thread-safe; one ServiceEngineSSHFS
// value belongs to one caller.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace kuv::utils {

inline constexpr char kSeMountRoot[] = "/mnt/serviceengine/";
inline constexpr char kSeUser[] = "kuvseuser";
inline constexpr char kSeIdentityFile[] = "/etc/ssh/id_se";
inline constexpr int kSeSshPort = 5097;
// Every workaround sshfs 3 offers. Its older releases took "all" for these;
// sshfs 3 refuses "all" and mounts nothing.
inline constexpr char kSshfsAllWorkarounds[] = "rename:renamexdev:truncate:buflimit:fstat:createmode";

// The tools, by absolute path under the root prefix.
inline constexpr char kMountTool[] = "/usr/bin/mount";
inline constexpr char kFusermountTool[] = "/usr/bin/fusermount";
inline constexpr char kSshfsTool[] = "/usr/bin/sshfs";
// How long each tool may run before it is killed with its process group.
inline constexpr std::chrono::seconds kMountToolLimit{30};
inline constexpr std::chrono::seconds kSshfsLimit{60};

// Whether text may name a service engine or virtual service in a path, a
// glob or a tool argument: 1 to 128 letters, digits, "-" and "_" (so never
// "/", "." or a glob character).
bool IsSafeObjectId(std::string_view text);

// True unless the path is known not to exist: any failure of the status
// query other than "no such file" (a dropped mount answers with an I/O
// error) counts as existing.
bool PathExists(const std::string& path);

// The sshfs arguments that mount the SE at `local_ip` on `dirname`, in the
// order sshfs is given them.
std::vector<std::string> SshfsArgs(std::string_view local_ip, std::string_view dirname);

class ServiceEngineSSHFS {
 public:
  ServiceEngineSSHFS() = default;
  ~ServiceEngineSSHFS();  // gives back a hold still taken (Release)
  ServiceEngineSSHFS(const ServiceEngineSSHFS&) = delete;
  ServiceEngineSSHFS& operator=(const ServiceEngineSSHFS&) = delete;

  // Sets uuid and dirname.
  void InitServiceEngineSSHFS(std::string_view se_uuid);

  // Mounts the SE read-only (or finds it mounted) and takes a hold on the
  // mount. The mount directory; an error when the uuid or the SE's address
  // is not of its form (nothing is started then), the directory cannot be
  // made, or mount/sshfs fail.
  absl::StatusOr<std::string> Mount();
  // Gives the hold back and, when no other caller holds the SE's mount,
  // unmounts it (fusermount -u) and removes the directory. The fusermount
  // error, or none (also when others still hold the mount).
  absl::Status Umount();
  // Gives the hold back and leaves the file system mounted.
  void Release();

  const std::string& uuid() const { return uuid_; }
  const std::string& prefix() const { return prefix_; }
  const std::string& dirname() const { return dirname_; }
  bool held() const { return held_; }

 private:
  std::string uuid_;
  std::string prefix_;  // empty in every use
  std::string dirname_;
  bool held_ = false;
};

}  // namespace kuv::utils
