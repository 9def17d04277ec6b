#include "utils/se_sshfs.h"

#include <arpa/inet.h>
#include <glog/logging.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "infra/paths.h"
#include "infra/run_tool.h"
#include "infra/secure_channel_controller.h"
#include "utils/texts.h"
#include "utils/log_safe.h"

namespace kuv::utils {
namespace {

// One SE's mount as this process shares it: the callers that hold it, and a
// lock that makes mounting and unmounting the SE one at a time.
struct SharedMount {
  std::mutex work;
  int holders = 0;  // guarded by Mounts::mu
};

class Mounts {
 public:
  static Mounts& Get() {
    static Mounts* mounts = new Mounts;
    return *mounts;
  }
  std::shared_ptr<SharedMount> Of(const std::string& dirname) {
    std::lock_guard l(mu);
    auto& m = by_dir_[dirname];
    if (m == nullptr) m = std::make_shared<SharedMount>();
    return m;
  }
  std::mutex mu;

 private:
  std::map<std::string, std::shared_ptr<SharedMount>> by_dir_;
};

// The process-wide secure-channel record, made on first use.
const infra::KuvControllerSecureChannel& SecureChannel() {
  static const infra::KuvControllerSecureChannel* channel =
      new infra::KuvControllerSecureChannel(infra::ControllerSecureChannel());
  return *channel;
}

std::string ErrorText(const absl::StatusOr<infra::ToolRun>& run) {
  if (!run.ok()) return std::string(run.status().message());
  return absl::StrFormat(texts::kExitStatus, run->exit_status);
}

bool Succeeded(const absl::StatusOr<infra::ToolRun>& run) { return run.ok() && run->exit_status == 0; }

// The mount point of one line of `mount`'s table ("<what> on <where> type
// <type> (<options>)"); empty when the line is not of that form.
std::string MountPointOf(std::string_view line) {
  const size_t on = line.find(" on ");
  const size_t type = line.rfind(" type ");
  if (on == std::string_view::npos || type == std::string_view::npos || type <= on + 4) return "";
  return std::string(line.substr(on + 4, type - on - 4));
}

bool IsIpLiteral(const std::string& text, bool* v6) {
  unsigned char buf[sizeof(struct in6_addr)];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) {
    *v6 = false;
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1) {
    *v6 = true;
    return true;
  }
  return false;
}

}  // namespace

bool IsSafeObjectId(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  for (char c : text) {
    if (!absl::ascii_isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  }
  return true;
}

bool PathExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

std::vector<std::string> SshfsArgs(std::string_view local_ip, std::string_view dirname) {
  std::string host(local_ip);
  // sshfs splits user@host:path at the first colon outside brackets.
  if (host.find(':') != std::string::npos) host = absl::StrCat("[", host, "]");
  return {"-o",
          "allow_other",
          "-o",
          "ro",
          "-o",
          "reconnect",
          "-C",
          "-o",
          absl::StrCat("workaround=", kSshfsAllWorkarounds),
          "-o",
          absl::StrCat("IdentityFile=", infra::SystemPath(kSeIdentityFile)),
          absl::StrCat(kSeUser, "@", host, ":/"),
          std::string(dirname),
          "-p",
          std::to_string(kSeSshPort)};
}

ServiceEngineSSHFS::~ServiceEngineSSHFS() { Release(); }

void ServiceEngineSSHFS::InitServiceEngineSSHFS(std::string_view se_uuid) {
  uuid_ = std::string(se_uuid);
  dirname_ = infra::SystemPath(absl::StrCat(kSeMountRoot, prefix_, uuid_));
}

absl::StatusOr<std::string> ServiceEngineSSHFS::Mount() {
  // The uuid becomes a directory and an argument of every tool below.
  if (!IsSafeObjectId(uuid_) || !(prefix_.empty() || IsSafeObjectId(prefix_))) {
    LOG(ERROR) << absl::StrFormat(texts::kSeBadUuid, LogSafe(uuid_));
    return absl::InvalidArgumentError(absl::StrFormat(texts::kSeBadUuid, LogSafe(uuid_)));
  }
  if (held_) return dirname_;
  LOG(INFO) << absl::StrFormat(texts::kSeMountCalled, uuid_, prefix_, dirname_);

  // The address goes into sshfs's login target; without a usable one there
  // is nothing to mount, so nothing is run.
  const std::string local_ip = SecureChannel().GetSeLocalIp(uuid_);
  bool v6 = false;
  if (!IsIpLiteral(local_ip, &v6)) {
    const std::string error = absl::StrFormat(texts::kSeBadAddress, uuid_, LogSafe(local_ip));
    LOG(ERROR) << error;
    return absl::FailedPreconditionError(error);
  }

  Mounts& mounts = Mounts::Get();
  std::shared_ptr<SharedMount> shared = mounts.Of(dirname_);
  std::lock_guard work(shared->work);

  LOG(INFO) << absl::StrFormat(texts::kSeMkdir, dirname_);
  absl::Status made;
  if (::mkdir(dirname_.c_str(), 0700) != 0) {
    made = absl::ErrnoToStatus(errno, absl::StrCat("mkdir ", dirname_));
  }
  if (!PathExists(dirname_)) {
    LOG(ERROR) << absl::StrFormat(texts::kSeMkdirFailed, dirname_);
    return made.ok() ? absl::InternalError(absl::StrFormat(texts::kSeMkdirFailed, dirname_)) : made;
  }

  const std::string mount_tool = infra::SystemPath(kMountTool);
  LOG(INFO) << absl::StrFormat(texts::kRunningCommand, "mount");
  auto table = infra::RunTool(mount_tool, {}, kMountToolLimit);
  if (!Succeeded(table)) {
    const std::string error = ErrorText(table);
    LOG(ERROR) << absl::StrFormat(texts::kCommandFailed, "mount", error);
    return absl::UnavailableError(absl::StrCat("mount: ", error));
  }
  LOG(INFO) << absl::StrFormat(texts::kCommandOutput, "mount", table->output);
  // Only an entry whose mount point is this directory counts: a text search
  // would take "/mnt/serviceengine/se-10" for "se-1".
  std::vector<std::string> found;
  for (const std::string& line : std::vector<std::string>(absl::StrSplit(table->output, '\n', absl::SkipEmpty()))) {
    if (MountPointOf(line) == dirname_) found.emplace_back(line);
  }
  LOG(INFO) << absl::StrFormat(texts::kGrepOutput, absl::StrJoin(found, "\n"));
  if (!found.empty() && PathExists(dirname_)) {
    std::lock_guard l(mounts.mu);
    ++shared->holders;
    held_ = true;
    return dirname_;
  }

  // A mount that dropped out of the table may still hold the directory.
  const std::string fusermount = infra::SystemPath(kFusermountTool);
  LOG(INFO) << absl::StrFormat(texts::kRunningCommandArgs, "fusermount", absl::StrCat("-u ", dirname_));
  (void)infra::RunTool(fusermount, {"-u", dirname_}, kMountToolLimit);

  const std::vector<std::string> args = SshfsArgs(local_ip, dirname_);
  const std::string arg_text = absl::StrJoin(args, " ");
  LOG(INFO) << absl::StrFormat(texts::kRunningCommandArgs, "sshfs", arg_text);
  auto run = infra::RunTool(infra::SystemPath(kSshfsTool), args, kSshfsLimit);
  if (!Succeeded(run)) {
    const std::string error = ErrorText(run);
    LOG(ERROR) << absl::StrFormat(texts::kCommandArgsFailed, "sshfs", arg_text, error);
    return absl::UnavailableError(absl::StrCat("sshfs: ", error));
  }
  std::lock_guard l(mounts.mu);
  ++shared->holders;
  held_ = true;
  return dirname_;
}

void ServiceEngineSSHFS::Release() {
  if (!held_) return;
  Mounts& mounts = Mounts::Get();
  std::shared_ptr<SharedMount> shared = mounts.Of(dirname_);
  std::lock_guard l(mounts.mu);
  --shared->holders;
  held_ = false;
}

absl::Status ServiceEngineSSHFS::Umount() {
  if (!IsSafeObjectId(uuid_) || !(prefix_.empty() || IsSafeObjectId(prefix_))) {
    return absl::InvalidArgumentError(absl::StrFormat(texts::kSeBadUuid, LogSafe(uuid_)));
  }
  Mounts& mounts = Mounts::Get();
  std::shared_ptr<SharedMount> shared = mounts.Of(dirname_);
  std::lock_guard work(shared->work);
  {
    std::lock_guard l(mounts.mu);
    if (held_) {
      --shared->holders;
      held_ = false;
    }
    if (shared->holders > 0) {
      // Another caller reads through it: it is unmounted by the last user.
      LOG(INFO) << absl::StrFormat(texts::kSeMountInUse, dirname_, shared->holders);
      return absl::OkStatus();
    }
  }
  LOG(INFO) << absl::StrFormat(texts::kRunningCommandArgs, "fusermount", absl::StrCat("-u ", dirname_));
  auto run = infra::RunTool(infra::SystemPath(kFusermountTool), {"-u", dirname_}, kMountToolLimit);
  absl::Status result;
  if (!Succeeded(run)) {
    const std::string error = ErrorText(run);
    LOG(ERROR) << absl::StrFormat(texts::kCommandArgsFailed, "fusermount", absl::StrCat("-u ", dirname_), error);
    result = absl::UnavailableError(absl::StrCat("fusermount: ", error));
  }
  // rmdir only: an empty directory goes, and nothing is ever deleted through
  // a mount that is still there.
  std::error_code ec;
  std::filesystem::remove(dirname_, ec);
  return result;
}

}  // namespace kuv::utils
