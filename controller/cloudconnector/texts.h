// Texts of the cloud connector's adapters to the rest of the controller:
// datastore tables and lock resources, log lines and errors. Callers and
// tests compare them byte for byte.
#pragma once

namespace kuv::controller::cloudconnector {

// Datastore tables read by the cloud connector.
inline constexpr char kSeTable[] = "serviceengine";
inline constexpr char kSeVmTable[] = "vimgrsevm";
inline constexpr char kSeGroupTable[] = "serviceenginegroup";
inline constexpr char kCloudTable[] = "cloud";
inline constexpr char kNetworkProfileTable[] = "networkprofile";
inline constexpr char kSysConfigTable[] = "systemconfiguration";
inline constexpr char kVirtualServiceTable[] = "virtualservice";
inline constexpr char kVrfContextTable[] = "vrfcontext";

// The lock resource of an SE VM's runtime object.
inline constexpr char kSeVmLockResource[] = "VIMgrSEVMRuntime";

// The tenant whose "global" VRF serves tenants without one of their own.
inline constexpr char kAdminTenant[] = "admin";
inline constexpr char kGlobalVrf[] = "global";

// Datastore reads and the SE VM power-state write.
inline constexpr char kDsFetchFailed[] = "Datastore fetch failed on %s: %s";
inline constexpr char kDeletingSeVm[] = "Deleting the SeVm object of %s";
inline constexpr char kSeVmPowerUpdated[] = "SE %s DS power state updated to %s";
inline constexpr char kSeVmUpdateFailed[] = "SE %s DS power state update to '%s' failed: %s";
inline constexpr char kVsListFailed[] = "virtual services could not be listed: %s";

}  // namespace kuv::controller::cloudconnector
