// Paths and texts of the upgrade checks.
#pragma once

namespace kuv::upgrade {

inline constexpr char kDockerEnvPath[] = "/.DOCKERENV";
inline constexpr char kHostRebootMarker[] = "/host/upgrade_rebooted.done";
inline constexpr char kContainerRebootMarker[] = "/vol/upgrade_rebooted.done";
inline constexpr char kSeUpgradeMarker[] = "/var/lib/kuv/etc/se_upgrade_in_progress";

inline constexpr char kDockerCheckError[] = "ERROR: ";
inline constexpr char kPathCheckError[] = "ERROR1: ";

}  // namespace kuv::upgrade
