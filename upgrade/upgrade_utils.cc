#include "upgrade/upgrade_utils.h"

#include <glog/logging.h>

#include <filesystem>
#include <system_error>

#include "infra/paths.h"
#include "upgrade/texts.h"

namespace kuv::upgrade {
namespace {

namespace fs = std::filesystem;

// Whether the path can be examined: (false, no error) only when it does not
// exist; any other failure counts as existing, with the error.
bool PathExists(const std::string& path, std::error_code& err) {
  err.clear();
  const fs::file_status st = fs::status(path, err);
  if (!err) return st.type() != fs::file_type::not_found;
  if (err == std::errc::no_such_file_or_directory || err == std::errc::not_a_directory) {
    err.clear();
    return false;
  }
  return true;
}

// A marker counts only as a regular file, after following links.
bool PathIsFile(const std::string& path) {
  std::error_code err;
  if (!PathExists(path, err)) return false;
  const fs::file_status st = fs::status(path, err);
  if (err) {
    LOG(INFO) << kPathCheckError << err.message();
    return false;
  }
  return st.type() == fs::file_type::regular;
}

}  // namespace

bool IsDockerMode() {
  std::error_code err;
  const bool exists = PathExists(infra::SystemPath(kDockerEnvPath), err);
  if (err) LOG(INFO) << kDockerCheckError << err.message();
  return exists;
}

bool UpgradeAlreadyRebooted() {
  return PathIsFile(infra::SystemPath(IsDockerMode() ? kContainerRebootMarker : kHostRebootMarker));
}

bool SeUpgradeInProgress() { return PathIsFile(infra::SystemPath(kSeUpgradeMarker)); }

bool UpgradeInProgress(UpgradeStateSource& cluster_state) {
  if (UpgradeAlreadyRebooted() || SeUpgradeInProgress()) return true;
  const int state = cluster_state.GetUpgradeState();
  return state == kUpgradeStarted || state == kUpgradeWaiting || state == kUpgradeInProgress;
}

}  // namespace kuv::upgrade
