// Texts of the SE controller interface (role se_controller_intf).
#pragma once

namespace kuv::controller::secontrollerintf {

inline constexpr char kInitializing[] = "Initializing se controller interface server";
inline constexpr char kListenFailed[] = "failed to listen: %v";
inline constexpr char kShellCommandError[] = "error executing shell command";
inline constexpr char kVersionDataError[] = "error getting VERSION data";
inline constexpr char kSePubFileError[] = "error opening se pub file";

inline constexpr char kVersionFile[] = "/bootstrap/VERSION";
inline constexpr char kSePubKeyFile[] = "/etc/ssh/id_se.pub";
inline constexpr char kGetAuthTool[] = "/opt/kuv/bin/get_auth";
inline constexpr char kAdminPasswdArg[] = "--admin-passwd";
inline constexpr char kHostRolledBackMarker[] = "/host/upgrade_rolledback.done";
inline constexpr char kVolRolledBackMarker[] = "/vol/upgrade_rolledback.done";
// The port override (infra/endpoints.h) of the listener, and its default.
inline constexpr char kPortName[] = "SE_CONTROLLER_INTF";
inline constexpr int kPort = 5068;

}  // namespace kuv::controller::secontrollerintf
