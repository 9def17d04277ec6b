// Texts of the runtime notification writer (role runnotifications).
#pragma once

namespace kuv::controller::runnotifications {

// Queue groups and the queue parts of their notification queues.
inline constexpr char kVimgrGroup[] = "runnotifications-vimgr";
inline constexpr char kGroup[] = "runnotifications";

inline constexpr char kHandling[] = "%s %s - %s";
inline constexpr char kNotBegunLeaseLost[] = "not handling %s %s - %s: another run of this worker took it over";
inline constexpr char kUnregisteredTable[] = "got a notification for an unregistered table %s\n";
inline constexpr char kUnrecognizedType[] = "got a notification of an unrecognized type %s\n";
inline constexpr char kWrongMessage[] = "notification %s %s - %s carries a %s where a %s belongs; not written";
inline constexpr char kHandlerFailed[] = "notification %s %s - %s: handler failed: %s";
inline constexpr char kSameModel[] = "same model, no need to execute pb2model";
inline constexpr char kCallingFNil[] = "calling f(nil)";
inline constexpr char kCallingFObj[] = "calling f(obj)";
inline constexpr char kNoDatabase[] = "no database handle";
inline constexpr char kUuidMismatch[] = "notification %s %s - %s carries the object %s; not written";
inline constexpr char kNoStoredObject[] = "runtime of %s %s: no stored object to write it into";
inline constexpr char kReadFailed[] = "notification %s %s - %s: unable to read the stored object: %s";
// A step the database refused for good (a constraint, a reference gone);
// the second %s says which step and the refusal.
inline constexpr char kGivenUpRefused[] = "notification %s %s - %s given up: %s";
// A step refused for a reason that passes (a cancelled statement, a
// deadlock, a serialization failure, a database read-only for the moment):
// the notification is tried again until it is written. Each is named
// verbosely; the refusals are told of together as the waits below are.
inline constexpr char kKeptAfterRefusal[] =
    "notification %s %s - %s kept: the database refused it for now (%s); tried again after a pause, holding no "
    "worker meanwhile";
inline constexpr char kRefusedWait[] =
    "the database refused %d notifications for now (%s), for %.1f s so far; each is tried again after a pause, "
    "holding no worker meanwhile, until it is written";
inline constexpr char kRefusedOver[] =
    "no notification waits for a refusal of the database any more, after %.1f s";
// A condition of this host that passes (the cipher's key file away for a
// moment, a full file table), told of as the refusals above.
inline constexpr char kHostWait[] =
    "%d notifications cannot be written for now (%s), for %.1f s so far; each is tried again after a pause, "
    "holding no worker meanwhile, until it is written";
inline constexpr char kHostOver[] = "no notification waits for a condition of this host any more, after %.1f s";
// A change that names another object's row not stored yet (a reference, a
// foreign key): that object may be on its way, so the change waits for it,
// told of together as the waits below are, naming the objects missing.
inline constexpr char kMissingWait[] =
    "%d notifications wait for objects they name that are not stored yet (%s), for %.1f s so far; each is tried "
    "again after a pause, holding no worker meanwhile, until it is written";
inline constexpr char kMissingMore[] = " and %d more";
inline constexpr char kMissingOver[] =
    "no notification waits for an object it names any more, after %.1f s";
// A change whose unique value another stored object holds, while that
// object's own change waits in this writer (and may free the value): it
// waits for that change, told as the waits above, naming both objects.
inline constexpr char kHolderWait[] =
    "%d notifications wait for the changes of the objects that hold their unique values (%s), for %.1f s so far; "
    "each is tried again after a pause, holding no worker meanwhile";
inline constexpr char kHolderOver[] =
    "no notification waits for the holder of its unique value any more, after %.1f s";
// A change whose unique value the row of an object with no change in this
// writer holds, before the delivery has read every notification queued when
// it met it (that object's may be among them): told only once it lasts.
inline constexpr char kDeliveryWait[] =
    "%d notifications whose unique values rows of objects with no change here hold wait until the delivery has "
    "read the notifications queued when they met them (%s), for %.1f s so far; each is tried again once it has, "
    "holding no worker meanwhile";
inline constexpr char kDeliveryOver[] =
    "no notification waits for the delivery of what was queued before it any more, after %.1f s";
// "TYPE table - uuid waits for the change of uuid"
inline constexpr char kHolderNamed[] = "%s %s - %s for the change of %s";
// A change given up because the changes it waits for, through the holders
// of their unique values, wait for it in turn: the refusal, and the waits,
// each kHolderWaitStep.
inline constexpr char kHolderCycle[] = "%s; the changes wait on one another for their unique values: %s";
inline constexpr char kHolderWaitStep[] = "%s for the change of %s";
// A cycle of changes waiting on one another, which the user's order wrote
// one after another, is written in one transaction: each row moved first
// to a value of its own uuid that no row holds, then to its wanted value.
inline constexpr char kCycleWritten[] =
    "the changes of %d objects that wait on one another for their unique values are written together in one "
    "transaction: %s";
// ... a value a row passes through there refused by the table (a check, a
// length of its own): no refusal of the changes' content, which are kept,
// told with the faults of this writer, until a later change of one of them
// breaks the cycle.
inline constexpr char kCyclePassingRefused[] =
    "the changes wait on one another for their unique values (%s), and the table refuses the value a row passes "
    "through in the transaction that writes them together: %s";
// ... a change of the cycle whose handler does more than write its row.
inline constexpr char kCycleNotWritable[] =
    "the changes wait on one another for their unique values (%s), and the change of %s %s does more than write "
    "its row, so it is not written together with the others";
// A step of an object's earlier state whose own content is refused (its
// value taken meanwhile): not written, and not given up, since the
// object's newest change follows at once.
inline constexpr char kStepLetGo[] =
    "notification %s %s - %s: an earlier state of the object is not written (%s); its newest change follows";
// A refusal by the holder of a key whose text parts into its values in
// more ways than are looked up: the change's own refusal.
inline constexpr char kHolderNotLookedFor[] =
    "the key's text parts into its values in more ways than are looked up, so its holder is not looked for: %s";
// A change that keeps meeting a unique value that no other object's row is
// found holding (a fault of the writer's look-up): kept, told at error
// level with the faults of the writer, naming the index.
inline constexpr char kHolderNotFound[] =
    "its unique value in index %s is refused, and no row of another object is found holding it";
// A fault of this writer's own (an internal error, a stored row that does
// not decode): the change is kept, told at error level, so that a release
// that mends it writes the change.
inline constexpr char kFaultWait[] =
    "%d notifications cannot be written for a fault of this writer (%s), for %.1f s so far; each is kept and tried "
    "again after a pause, holding no worker meanwhile";
inline constexpr char kFaultOver[] = "no notification waits for a fault of this writer any more, after %.1f s";
// Notifications held while the database cannot be reached, or has no
// connection free in time, are told of together: a line when the wait
// begins, one a period while it lasts, one when it ends, however many wait.
inline constexpr char kDatabaseWait[] =
    "the database could not be reached (%s): %d notifications wait until it answers (%d held in all), for %.1f s "
    "so far; next try in %.1f s";
inline constexpr char kDatabaseBack[] =
    "the database answers again after %.1f s: the %d notifications that waited for it run again";
inline constexpr char kConnectionWait[] =
    "no database connection came free in time (%s): %d notifications wait for one, for %.1f s so far; each tries "
    "again at once, waiting in the pool";
inline constexpr char kConnectionsBack[] =
    "database connections came free again after %.1f s: no notification waits for one now";
// Notifications whose rows other transactions hold wait for them, never
// given up for it, told of together as above.
inline constexpr char kRowsWait[] =
    "rows that other transactions hold keep %d notifications waiting (%s), for %.1f s so far; each tries again "
    "after a pause, holding no worker meanwhile";
inline constexpr char kRowsFree[] =
    "no notification waits for rows that other transactions hold any more, after %.1f s";
// The fence of a run's writes.
inline constexpr char kNotWrittenTakenOver[] = "%s %s - %s not written: another run of this worker took it over";
inline constexpr char kNotTriedAgain[] = "%s %s - %s not tried again: another run of this worker took it over";
// Writes wait while no lease store has answered lately that this run still
// holds its lease: told once when the wait begins, once a period while it
// lasts and once when it ends, however many notifications wait.
inline constexpr char kLeaseWait[] =
    "%d notifications wait until this run's lease is confirmed (%s): nothing is written meanwhile, for %.1f s so far";
inline constexpr char kLeaseConfirmed[] =
    "this run's lease is confirmed again after %.1f s: the notifications that waited for it are written";
inline constexpr char kLeaseNotKnown[] = "no lease store has answered lately that this run holds its lease";
inline constexpr char kNotWrittenLeaseNotKnown[] = "%s %s - %s not written now: %s";
// The write fence in the database.
inline constexpr char kLeaseCountNotKnown[] = "this run's lease count on the script store is not known";
inline constexpr char kLeaseCountChanged[] = "this run's lease count changed since it raised its write fence";
// How the run taken over names the fence that showed it.
inline constexpr char kFenceWhere[] = "the write fence in the database";
inline constexpr char kFenceNoRun[] = "a run that did not name itself";
inline constexpr char kFenceNamesNewer[] =
    "the write fence names lease count %d (raised by %s), not this run's %d: another run of this worker took it "
    "over";
inline constexpr char kFenceRowUnread[] = "the write fence's raise answered no count";
// The fence cannot name this run until someone sets it right: told as the
// reason of the writer's wait (kFenceWait).
inline constexpr char kFenceCannotBeRaised[] =
    "the write fence of worker %s cannot be raised: %s (SQLSTATE %s)%s; apply platform/postgres/tables.sql to the "
    "database (as the role that owns the worker's tables, or as a superuser)";
// What stands for the rest of a long text of the server's (its length).
inline constexpr char kFenceTextCut[] = "...(%d bytes)";
inline constexpr char kFenceOwner[] = "; the table kuv_worker_fence belongs to %s, and this worker logs in as %s";
inline constexpr char kFenceAboveAny[] =
    "the write fence of worker %s names lease count %d (raised by %s), above any count this run (count %d) can "
    "take: set its row in kuv_worker_fence right (delete it)";
inline constexpr char kCountNotTaken[] =
    "the write fence names lease count %d, above this run's, and no higher count could be taken yet: %s";
// The fence's lock held by another transaction (a raise or a commit on its
// way, or a frozen run's raise until the server ends it): told as the
// reason of the wait for held rows.
inline constexpr char kFenceHeld[] =
    "the write fence of worker %s is held by another transaction (a raise or a write on its way): %s";
inline constexpr char kFenceStillMoving[] = "the write fence moved on while this run raised it";
inline constexpr char kFencePassed[] =
    "the write fence of worker %s named lease count %d (raised by %s), above this run's %d, and the fence has not "
    "named this run yet or this run raised it itself (a database or lease store gone back in time): this run takes "
    "count %d and raises the fence to it";
inline constexpr char kFenceLookAgain[] =
    "a write of worker %s was refused by its write fence, raised to this run's count %d before: %s; the fence is "
    "looked at again while this run holds its lease";
// Writes wait while the fence cannot name this run: told as the other
// waits are, at error level.
inline constexpr char kFenceWait[] =
    "%d notifications wait until this run's write fence in the database names it (%s): nothing is written "
    "meanwhile, for %.1f s so far";
inline constexpr char kFenceNamesRun[] =
    "this run's write fence in the database names it again after %.1f s: the notifications that waited for it are "
    "written";
inline constexpr char kWriterStops[] = "the writer stops: left unacknowledged for the next run";
inline constexpr char kGaveUp[] =
    "%d notifications not written (%s) after at most %d runs: %s";
// Every notification given up is named: the first few with the line
// above, the others on lines of their own, a few at a time.
inline constexpr char kGaveUpContinued[] = "given up with them (%d to %d of %d): %s";

// Waits of the writer's pools that hold up work.
inline constexpr char kTurnHeld[] =
    "%s: table %s has held its turn for %.1f s while %d notifications of %d other tables wait for theirs";
inline constexpr char kRunningLong[] =
    "%s: %d notifications have run for over %.1f s, the longest %s for %.1f s; %d wait in the pool";
inline constexpr char kRoomWait[] =
    "%s: %s has waited %.1f s for room (%s); no later notification is taken meanwhile";
inline constexpr char kLineFull[] = "its object has the most notifications waiting that one object may have";
inline constexpr char kPoolFull[] = "the pool holds the most notifications it may hold";

// Network, vCenter and service engine handlers.
inline constexpr char kNetworkTable[] = "network";
inline constexpr char kDefaultCloud[] = "Default-Cloud";
inline constexpr char kAlreadyExists[] = "already exists: %d";
inline constexpr char kNetworkReadFailed[] = "unable to read network %s: %s";
inline constexpr char kCloudReadFailed[] = "unable to read cloud %s: %s";
inline constexpr char kDiscoveryCompleteFailed[] = "discovery-complete call for vCenter %s failed: %s";

// Pool server association.
inline constexpr char kPoolUnchanged[] = "pool hasn't changed";
inline constexpr char kNotVcenterCloud[] = "pool doesn't belong to vcenter cloud";
inline constexpr char kPoolNoVrf[] = "pool has no vrf";
inline constexpr char kNetworksFailed[] = "unable to get networks: ";
inline constexpr char kPoolNoServers[] = "Pool has no servers...";
inline constexpr char kPoolNoNetworks[] = "Pool has no matching networks...";
inline constexpr char kNoServersUpdated[] = "Did not update any pool servers";
inline constexpr char kUpdatedPoolServers[] = "Updated pool servers";
inline constexpr char kIgnoreDc[] = "<ignore>";
inline constexpr char kInterestFailed[] = "VIAddInterestedVMs failed: %s";
inline constexpr char kNoVmToRelease[] = "no stored VM %s: no pool searched";

}  // namespace kuv::controller::runnotifications
