// Texts of the SE datastore: log lines and errors, as operators and peers
// read them.
#pragma once

#include <cstdint>

namespace kuv::controller::sedatastore {

inline constexpr char kStillSettingUp[] = "still setting up se datastore";
inline constexpr char kAlreadySetup[] = "already setup";
inline constexpr char kListenFailed[] = "failed to listen: %v";
inline constexpr char kOpenConnections[] = "open connections: ";
inline constexpr char kErrorAllKeys[] = "Error getting all keys for %+v: %+v";
inline constexpr char kCouldntGet[] = "Couldn't get %+v %+v: %+v";
inline constexpr char kSetupComplete[] = "SE Datastore setup complete in %.3fs";

inline constexpr char kErrorGettingDiffs[] = "Error getting diffs from DB: %+v";
inline constexpr char kDiffsReadAgain[] = "diffs read from DB again after %+v failed reads";
inline constexpr char kFoundNewDiffs[] = "Found %v new diffs...";
inline constexpr char kUnableToApply[] = "Unable to apply diff: %+v - %+v";
inline constexpr char kSkippedDiff[] = "diff #%v of %v %v passed over for good (%v so far)";
inline constexpr char kNoConstructor[] = "unable to find constructor for ";
inline constexpr char kApplyingDiff[] = "Applying diff #%+v to %+v";
inline constexpr char kDiffLine[] = "Diff: %+v";
inline constexpr char kPbAfter[] = "PB (after): %+v";
inline constexpr char kTracedTo[] = "Traced to uuids: %+v";
inline constexpr char kVersionGap[] =
    "no diffs in the %v versions after %v: reading on from version %v";
inline constexpr char kDiffTableRestarted[] =
    "diff table's newest version %v is below the current version %v: the table was emptied; loading again";
inline constexpr char kDiffTableRefilled[] =
    "diff table's row at the current version %v is not the one applied (%v): the table was emptied and filled "
    "again; loading again";
inline constexpr char kReloadFailed[] = "loading again failed: %v; next try in %v";
// Why a reload that found an emptied datastore is not installed.
inline constexpr char kLoadFoundNoObjects[] =
    "the datastore holds no objects while the store holds %v; kept until the datastore is refilled";
// What SE calls that read the diff table hear while the store waits for
// its load after the table restarted.
inline constexpr char kLoadingAgain[] = "the diff table restarted and the store is loading again; try again later";
inline constexpr char kFollowsAgain[] =
    "diff table holds the rows applied up to version %v again: not loading again";
// A reload whose load lacks objects the store holds: installed, the
// objects it lacks kept until a later load lacks them too.
inline constexpr char kHeldBack[] =
    "loading again found %v objects while the store holds %v: the %v it lacks are kept until a load %v later "
    "lacks them too";
// Diffs that name an object held back after a reload, and the reads of
// the objects such diffs updated.
inline constexpr char kCreateOfHeldBack[] =
    "diff #%v creates %v %v, held back since a reload: its content replaces the kept one";
inline constexpr char kUpdateOfHeldBack[] =
    "diff #%v updates %v %v, held back since a reload: not applied to the kept copy; the object is read from the "
    "datastore";
inline constexpr char kHeldByRead[] = "diff #%v of %v %v is in the content read from the datastore: passed over";
inline constexpr char kReread[] =
    "read %v updated held-back objects from the datastore (%v of them not there: held back again)";
inline constexpr char kRereadFailed[] =
    "reading updated held-back objects from the datastore failed: %v; trying again in %v (said once until a read "
    "succeeds)";
inline constexpr char kRereadAgain[] = "reading updated held-back objects from the datastore succeeded again";
// The objects a reload's load lacks whose delete the diff table records.
inline constexpr char kRemovedByRows[] = "the %v objects the load lacks whose delete the diff table records are removed";
inline constexpr char kReloadDropped[] =
    "the reload dropped %v objects; loading again every %v for %v to take back those that come back";
inline constexpr char kKeptBack[] =
    "kept %v held-back objects that the datastore holds again (%v changed, their se told)";
inline constexpr char kTookBack[] = "took back %v dropped objects that came back to the datastore (%v still missing)";
inline constexpr char kTakeBackFailed[] =
    "loading again to look for held-back or dropped objects failed: %v; trying again (said once until a load "
    "succeeds)";
inline constexpr char kTakeBackAgain[] = "loading again to look for held-back or dropped objects succeeded again";
inline constexpr char kTakeBackOver[] = "stopped looking for %v dropped objects that did not come back";
inline constexpr char kReloaded[] = "loaded again at version %v with %v objects";
inline constexpr char kVersionsRestarted[] = "versions restarted: diff table emptied at version %v, now at %v; sync again";
inline constexpr char kSeVersionAhead[] = "versions restarted: se at %v, controller at %v; sync again";
// An SE whose version the store cannot vouch for: not synced since a reload
// (Subscribe and Get), or, before any reload, below the version the process
// began to follow the diff table from (Subscribe).
inline constexpr char kNotSyncedSinceReload[] =
    "versions restarted: se not synced since the store was loaded again at version %v; sync again";
inline constexpr char kBeforeWatched[] =
    "se at version %v, below version %v from which this process follows the diff table; sync again";
inline constexpr char kAboveWatched[] =
    "se at version %v, above version %v from which this process follows the diff table, and not synced with it: "
    "its version is of another sequence of the table; sync again";
// An SE at the version this process loaded at, which no record shows was
// served that version's row of the table as it stands (Subscribe).
inline constexpr char kNotServedThere[] =
    "se at version %v, and no record shows it was served the diff table's row at that version: its version may be "
    "of another sequence of the table; sync again";
// A read of the set-up waits for a lock on a table it reads that another
// transaction holds, or asked for before it: the read's first table, what
// holds or asked for the lock (kLockHeldBy, kLockAskedFirst, joined by
// "; "), the wait so far.
inline constexpr char kSetupReadLocked[] =
    "SE datastore set-up: the read of table %s waits for a lock %s, for %.1f s so far; tried again until it is "
    "let go";
inline constexpr char kSetupReadLockedEnded[] = "SE datastore set-up: the read of table %s went on after %.1f s";
// One process that holds or asks for a lock: its server process, role,
// application, the lock's modes on the table and how long its transaction
// has been open (never its statement, which may carry a secret).
inline constexpr char kLockHolder[] = "process %s (role %s, application \"%s\", %s on %s, its transaction open %s s)";
// A lock that conflicts with the read, granted; and one asked for before
// the read and not granted yet (a queue the read waits behind, as a
// migration's ALTER TABLE waits behind a long reader), with the processes
// it waits for.
inline constexpr char kLockHeldBy[] = "held by %s";
inline constexpr char kLockAskedFirst[] = "asked for first by %s, which waits for %s";
// A process a queued lock waits for that the server no longer shows (0: a
// prepared transaction).
inline constexpr char kLockWaitsForUnseen[] = "process %s (not seen)";
inline constexpr char kLockHolderGone[] = "held by a transaction no longer seen";
// The records of what each SE was served last (the table kuv_se_served).
inline constexpr char kServedUnread[] =
    "what SEs were served could not be read (%v): every SE syncs before it is taken on (the table kuv_se_served "
    "comes with platform/postgres/tables.sql)";
inline constexpr char kServedUnwritten[] =
    "what %v SEs were served could not be recorded (%v): kept and tried again; an SE whose record lags syncs when "
    "the datastore next starts";
inline constexpr char kServedUnwrittenAtStop[] =
    "what SEs were served could not be recorded at the stop (%v): those whose record lags sync when the datastore "
    "next starts";
inline constexpr char kStreamsOpenAtStop[] =
    "streams still open %v after they were cancelled at the stop: what they sent since is not recorded, and "
    "their SEs may sync when the datastore next starts";
inline constexpr char kServedWrittenAgain[] = "what SEs were served is recorded again after %v failed writes";
inline constexpr char kFfPassedOver[] = "diff #%v of %v %v applies to no object: passed over (%v so far)";

inline constexpr char kMadeSe[] = "Made se: %+v";
inline constexpr char kSeMalformed[] = "se PB malformed %+v";
inline constexpr char kBadPbInDb[] = "Bad pb in DB for %+v: %+v";
inline constexpr char kUpdatingCloud[] = "Updating se %+v cloud uuid: %+v => %+v";
inline constexpr char kClusterUuidError[] = "error getting cluster uuid: ";
inline constexpr char kWrongClusterKeys[] = "error getting cluster uuid: found wrong number of cluster keys in ";
inline constexpr char kQueueTooFull[] = "closing client because queue is too full";

// Subscribe, Sync and the version check.
inline constexpr char kVersionMismatch[] = "version mismatch (controller: %v, se: %v)";
inline constexpr char kSeVersionKey[] = "seversion";
inline constexpr char kSubscribeNew[] = "SUBSCRIBE NEW: se %+v at version %+v";
inline constexpr char kSubscribeEndError[] = "SUBSCRIBE END ERROR for %+v: %+v";
inline constexpr char kSubscribeAckError[] = "SUBSCRIBE ACK ERROR for %+v: %+v";
inline constexpr char kSubscribeFf[] = "SUBSCRIBE FF %+v - %+v @ %+v";
inline constexpr char kSubscribeFfError[] = "SUBSCRIBE FF ERROR %+v - %+v @ %+v: %+v";
inline constexpr char kSubscribeLive[] = "SUBSCRIBE LIVE %+v - %+v @ %+v";
inline constexpr char kSubscribeLiveError[] = "SUBSCRIBE LIVE ERROR %+v - %+v @ %+v: %+v";
inline constexpr char kSubscribeChanError[] = "SUBSCRIBE CHAN ERROR: %+v";
// What a failed receive was, and why.
inline constexpr char kSubscribeReceiveError[] = "SUBSCRIBE RECEIVE ERROR for %+v: %+v: %+v";
inline constexpr char kFirstMessage[] = "first message";
inline constexpr char kAcknowledgement[] = "acknowledgement";
inline constexpr char kNotOpenYet[] = "a message came before the stream was open";
inline constexpr char kMessageTooLarge[] = "Received message larger than max (%v vs. %v)";
inline constexpr char kUndecodable[] = "undecodable SeDatastoreSeVersion of %v bytes";
// A stream ended while the SE took nothing of its last write.
// Subscribe streams refused: too many of one SE, or no first message in time.
inline constexpr char kTooManySubscriptions[] = "too many subscriptions of this se (%v); try again later";
inline constexpr char kNoFirstMessage[] = "no first message within %v";
inline constexpr char kSubscriptionsRefused[] =
    "refused %v subscriptions, too many of one se or without a first message in time (last of se %v)";
inline constexpr char kSubscribeCancelBlocked[] = "SUBSCRIBE CANCEL for %+v: write still blocked %v ms after the end";
inline constexpr char kTooOutOfDate[] = "too out of date: se at %v, controller min version at %v";
inline constexpr char kBadVersion[] = "bad version %+v: controller max version at %v";
inline constexpr char kSyncError[] = "Error handling sync from %+v: %+v";
inline constexpr char kSyncOk[] = "Successfully handled sync from %+v";
// How a stream's own ends read: the SE closed its sending side, the call
// was cancelled, a send failed.
inline constexpr char kEndOfStream[] = "EOF";
inline constexpr char kContextCanceled[] = "context canceled";
inline constexpr char kSendFailed[] = "transport is closing";

// Get and Sync calls refused or dropped before they ran.
inline constexpr char kSeCallsFull[] = "too many calls of this se waiting (%v); try again later";
inline constexpr char kCallsFull[] = "too many calls waiting (%v); try again later";
inline constexpr char kCallerDeadlinePassed[] = "deadline passed before the call ran";
inline constexpr char kCallerCancelled[] = "call cancelled before it ran";
inline constexpr char kSeCallBytesFull[] = "calls of this se waiting hold too many bytes (%v); try again later";
inline constexpr char kCallBytesFull[] = "calls waiting hold too many bytes (%v); try again later";
inline constexpr char kNoRequest[] = "no request message";
inline constexpr char kUndecodableRequest[] = "undecodable %v of %v bytes";
inline constexpr char kServerStopping[] = "server stopping";
inline constexpr char kRequestNotRead[] = "request not received within %v";
inline constexpr char kCallsRefused[] =
    "refused %v calls, too many waiting, too large or too slow to arrive (last of se %v)";
inline constexpr char kCallsDropped[] = "dropped %v calls whose callers had gone before they ran (last of se %v)";

// Get.
inline constexpr char kHandledGet[] = "Handled GET from %+v for %+v @ %v";
inline constexpr char kGetError[] = "Error handling GET from %+v for %+v @ %v: %+v";
inline constexpr char kGetTooLong[] = "GET TOOK TOO LONG: %+v";
inline constexpr char kVsNotPlaced[] = "requested vs that isn't placed on this se";
inline constexpr char kUnableToFind[] = "unable to find %v at version %v";
inline constexpr char kBadModelForGet[] = "bad model for get: %v";
inline constexpr char kVersionTooOld[] = "requested version is too old";
inline constexpr char kNoSeProtobuf[] = "unable to find se protobuf for %+v: %+v";
inline constexpr char kNotPermissioned[] = "SE not permissioned: %+v <> %+v";
inline constexpr char kNoPermission[] = "se does not have permission to see this object";
inline constexpr char kAdminTenant[] = "admin";

// The loops.
inline constexpr char kNoNeedToCleanup[] = "no need to cleanup: %v - %v <= %v";
inline constexpr char kCleaningUp[] = "cleaning up diff queue: %v - %v > %v";
inline constexpr char kUnableToCleanup[] = "unable to cleanup diffs: %v";
// A failed clean-up whose rows below the new minimum a read does not show
// to be there (the delete may have committed): the minimum stays raised.
inline constexpr char kCleanupKeptRaised[] =
    "the oldest kept version stays at %v after the failed cleanup: the rows below are not shown to be there (%v)";
inline constexpr char kLowestRowAt[] = "lowest row at %v";
inline constexpr char kNoRowLeft[] = "no row left";
inline constexpr int64_t kKeptVersions = 1000000;
inline constexpr char kDiagnosticsHead[] = "==== SE DS DIAGNOSTICS ====\nVERSION: %+v\nSTORE: %+v\nGRAPH: %+v\nSES: %+v\n";
inline constexpr char kDiagnosticsSe[] = "-- SE: %+v (q: %3d) @ %+v\n";
inline constexpr char kBoringSes[] = "BORING SEs: ";
inline constexpr char kSkippedDiffs[] = "\nSKIPPED DIFFS: ";

// The debug status.
inline constexpr char kDebugRsp[] = "RSP: %+v";
inline constexpr char kStatusError[] = "rpc error: code = %s desc = %s";
inline constexpr char kTooManyDiffRows[] = "diff queue status holds more than %v rows; narrow the version window";
inline constexpr int kMaxDiffStatusRows = 10000;

inline constexpr char kDefaultCloud[] = "Default-Cloud";

}  // namespace kuv::controller::sedatastore
