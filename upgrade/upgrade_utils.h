// Whether a controller or SE upgrade is under way, so that background work
// that would disturb it (periodic jobs, cloud actions) is held back.
#pragma once

#include <string>

namespace kuv::upgrade {

// The upgrade state the cluster records in its upgrade journal, as a number
// of the UpgradeState enum (20, completed, when none is recorded).
class UpgradeStateSource {
 public:
  virtual ~UpgradeStateSource() = default;
  virtual int GetUpgradeState() = 0;
};

inline constexpr int kUpgradeStarted = 1;
inline constexpr int kUpgradeWaiting = 2;
inline constexpr int kUpgradeInProgress = 3;

// The reboot marker is a regular file, else the SE upgrade marker is, else
// the journal state is started, waiting or in progress; the journal is read
// only when neither marker exists.
bool UpgradeInProgress(UpgradeStateSource& cluster_state);

// Whether the reboot marker of the current mode (container or host) is a
// regular file.
bool UpgradeAlreadyRebooted();

// Whether the SE upgrade marker is a regular file.
bool SeUpgradeInProgress();

// Whether the controller runs in a container ("/.DOCKERENV" exists).
bool IsDockerMode();

}  // namespace kuv::upgrade
