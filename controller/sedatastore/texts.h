// Texts of the SE datastore: log lines and errors, as operators and peers
// read them.
#pragma once

namespace kuv::controller::sedatastore {

inline constexpr char kStillSettingUp[] = "still setting up se datastore";
inline constexpr char kAlreadySetup[] = "already setup";
inline constexpr char kListenFailed[] = "failed to listen: %v";
inline constexpr char kOpenConnections[] = "open connections: ";
inline constexpr char kErrorAllKeys[] = "Error getting all keys for %+v: %+v";
inline constexpr char kCouldntGet[] = "Couldn't get %+v %+v: %+v";
inline constexpr char kSetupComplete[] = "SE Datastore setup complete in %.3fs";

inline constexpr char kErrorGettingDiffs[] = "Error getting diffs from DB: %+v";
inline constexpr char kFoundNewDiffs[] = "Found %v new diffs...";
inline constexpr char kUnableToApply[] = "Unable to apply diff: %+v - %+v";
inline constexpr char kSkippedDiff[] = "diff #%v of %v %v passed over for good (%v so far)";
inline constexpr char kNoConstructor[] = "unable to find constructor for ";
inline constexpr char kApplyingDiff[] = "Applying diff #%+v to %+v";
inline constexpr char kDiffLine[] = "Diff: %+v";
inline constexpr char kPbAfter[] = "PB (after): %+v";
inline constexpr char kTracedTo[] = "Traced to uuids: %+v";

inline constexpr char kMadeSe[] = "Made se: %+v";
inline constexpr char kSeMalformed[] = "se PB malformed %+v";
inline constexpr char kBadPbInDb[] = "Bad pb in DB for %+v: %+v";
inline constexpr char kUpdatingCloud[] = "Updating se %+v cloud uuid: %+v => %+v";
inline constexpr char kClusterUuidError[] = "error getting cluster uuid: ";
inline constexpr char kWrongClusterKeys[] = "error getting cluster uuid: found wrong number of cluster keys in ";
inline constexpr char kQueueTooFull[] = "closing client because queue is too full";

inline constexpr char kDefaultCloud[] = "Default-Cloud";

}  // namespace kuv::controller::sedatastore
