// Texts of the RPC service registry.
#pragma once

namespace kuv::rpc {

inline constexpr char kHandlerNotFoundLog[] = "[ERROR] Handler not found for Method ";
inline constexpr char kHandlerNotFound[] = "Handler not found for Method %s in Service %s";
inline constexpr char kFailedInvokingLog[] = "[ERROR] Failed invoking Method ";
inline constexpr char kInService[] = " in Service ";
inline constexpr char kNoRpcClient[] = "no RPC client is registered";

}  // namespace kuv::rpc
