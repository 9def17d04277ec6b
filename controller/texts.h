// Texts that kuv-worker's start-up writes.
#pragma once

namespace kuv::controller {

inline constexpr char kNeedsWorkerUuid[] = "Controller process needs a non-empty worker UUID";
inline constexpr char kNeedsWorkerType[] = "Controller process needs a valid worker type";
inline constexpr char kStarting[] = "Starting controller process worker uuid:";

}  // namespace kuv::controller
