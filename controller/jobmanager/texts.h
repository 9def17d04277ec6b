// Texts of the job manager (role jobmanager) and its handlers.
#pragma once

namespace kuv::controller::jobmanager {

// Poll loop and selection.
inline constexpr char kStarting[] = "Starting Job Manager";
// Our line once the first cycle that read the job table has run (the role's
// ready line).
inline constexpr char kReady[] = "Job Manager ready: its first cycle has run; it polls the job table every %d s";
// Our line for each cycle before that one that could not read the job table.
inline constexpr char kWaitingForJobTable[] =
    "Job Manager waits for PostgreSQL: its cycle could not read the job table; it tries again every %d s";
inline constexpr char kCycle[] = "Current time: [%s]. Picked up %d jobs to run";
// Once while the table of the jobs' claims is missing, and once it is
// there again.
inline constexpr char kClaimsTableMissing[] =
    "[ERROR] Job Manager runs no job: the table kuv_job_claim of its jobs' claims is missing from the database; "
    "apply platform/postgres/tables.sql to the database (as the role that owns the worker's tables, or as a "
    "superuser); the due entries stay due until then";
inline constexpr char kClaimsTableThere[] = "Job Manager: the table kuv_job_claim is there: its jobs run";
// Once, when another run of the worker's uuid took the lease over.
inline constexpr char kTakenOver[] =
    "Job Manager: another run of this worker took its lease over; this run starts no further job and writes no job "
    "entry (jobs already running finish)";
// A queued job left to the run that took the lease over (uuid, obj_key).
inline constexpr char kJobLeft[] =
    "[JobEntry: %s] [Obj Uuid: %s]: not run: another run of this worker took the lease over";
// The failure of a write to a job entry once the lease was taken over, and
// its line (uuid, obj_key, that text).
inline constexpr char kTakenOverWrite[] = "not written: another run of this worker took the lease over";
inline constexpr char kEntryLeft[] = "[JobEntry: %s] [Obj: %s]: %s";
// While no lease store has answered lately that this run holds its lease,
// the run starts no cycle and no job and writes no entry: the entries stay
// due. Told when the wait begins and when it ends.
inline constexpr char kLeaseNotKnown[] =
    "Job Manager: no lease store has answered lately that this run holds its lease; it starts no cycle or job and "
    "writes no job entry until one does (the due entries stay due)";
inline constexpr char kLeaseConfirmed[] = "Job Manager: this run's lease is confirmed again after %.1f s";
inline constexpr char kNotKnownWrite[] = "not written: this run's lease is not confirmed";
inline constexpr char kJobLeftDue[] = "[JobEntry: %s] [Obj Uuid: %s]: not run now: this run's lease is not confirmed";
inline constexpr char kDeleteLeft[] = "[JobEntry: %s]: %s";
// A job's write of its entry (its re-arm or its delete) that the database
// did not store yet for a reason that passes (uuid, obj_key, which write,
// the failure): kept and tried again alone at each cycle, so that the job
// that ran is not run again; and how that ends.
// Kept in the run's claim too (so that no later run of the worker runs the
// job again), or by this run only (its claim could not be marked: why).
inline constexpr char kWriteKeptInClaim[] =
    "[JobEntry: %s] [Obj: %s]: its %s was not stored (%s): it is kept and tried again alone at the next cycles; the "
    "job does not run again meanwhile, nor in a later run of this worker (its claim holds the write)";
inline constexpr char kWriteKeptHereOnly[] =
    "[JobEntry: %s] [Obj: %s]: its %s was not stored (%s): it is kept and tried again alone at the next cycles; the "
    "job does not run again meanwhile, but only this run holds the write (its claim could not be marked: %s), so a "
    "later run of this worker would run the job again";
// Or, when the database did not take the mark, in the lease store, where
// any later run looks before it runs the job again (the mark's failure).
inline constexpr char kWriteKeptInLeaseStore[] =
    "[JobEntry: %s] [Obj: %s]: its %s was not stored (%s): it is kept and tried again alone at the next cycles; the "
    "job does not run again meanwhile, nor in a later run (its claim could not be marked: %s; the lease store holds "
    "the write)";
// The lease store's records of kept writes (job_claims.h): a hash by entry
// uuid.
inline constexpr char kOwedKey[] = "jobmanager:owed";
inline constexpr char kNoOwedStore[] = "no lease store records kept writes";
inline constexpr char kOwedNotRecorded[] = "the lease store did not record it: %s";
inline constexpr char kOwedNotRead[] = "the lease store's record of the entry's kept write was not read: %s";
inline constexpr char kOwedRemoved[] =
    "removed %d records of kept writes from the lease store that no claim can honour any more";
inline constexpr char kOwedUnreadable[] =
    "[JobEntry: %s]: the lease store's record of its kept write does not read; its claim is taken as one left "
    "running";
// A job's write refused for good (uuid, obj_key, which write, why a second
// run is harmless or not): the claim is freed and the job runs again.
inline constexpr char kWriteRefusedRunsAgain[] =
    "[JobEntry: %s] [Obj: %s]: its %s was refused for good: its job runs again at the next cycle (%s)";
inline constexpr char kSecondRunHarmless[] = "a second run of %s is harmless";
inline constexpr char kSecondRunRepeats[] = "a second run of %s may repeat its effects";
// A taken-over run's refused write (uuid, obj_key, the refusal, which
// write): whether its claim tells the successor that the job ran.
inline constexpr char kEntryLeftNoted[] =
    "[JobEntry: %s] [Obj: %s]: %s; its claim tells the run that took over that the job ran, so that run writes the "
    "%s instead of running the job";
// Or, when the claim could not be marked (the mark's failure), the lease
// store's record tells it; only when neither was written (the mark's
// failure and the record's, or that the claim is no longer this run's)
// does the job run again.
inline constexpr char kEntryLeftInLeaseStore[] =
    "[JobEntry: %s] [Obj: %s]: %s; its claim could not be marked (%s): the lease store tells the run that took "
    "over that the job ran, so that run writes the %s instead of running the job";
inline constexpr char kEntryLeftRunsAgain[] =
    "[JobEntry: %s] [Obj: %s]: %s; the run that took over runs the job again (%s)";
// The claim of a job's run (see job_claims.h).
inline constexpr char kClaimKeptChanging[] = "its claim kept changing under this run";
inline constexpr char kClaimNotThisRuns[] = "the job's claim is no longer this run's";
inline constexpr char kClaimNotMarked[] = "its claim could not be marked: ";
inline constexpr char kClaimNoteOneLine[] = "a claim's note is one line";
inline constexpr char kClaimNotTaken[] =
    "[JobEntry: %s] [Obj Uuid: %s]: not run now: its run could not be claimed (%s); the entry stays due";
// A claim of a run of another worker uuid (uuid, obj_key, the run, its
// worker uuid, what the lease stores showed, when the claim is taken
// whatever that run's lease shows): that run holds its lease on a store.
inline constexpr char kClaimLeftToOther[] =
    "[JobEntry: %s] [Obj Uuid: %s]: not run: run %s of worker %s claimed it and is at work on it (%s): the claim is "
    "left to it, and taken at %s unless that run ends it first";
// No store holds it: looked at until it has stayed so a whole lease (the
// lease's length in ms) on every store while each answers.
inline constexpr char kClaimOtherWatched[] =
    "[JobEntry: %s] [Obj Uuid: %s]: not run yet: run %s of worker %s claimed it, and no lease store holds its lease "
    "now (%s): the claim is taken once its lease has stayed so on every store for %d ms while each answers, and at "
    "%s whatever its lease shows";
// A claim of a run of another worker uuid that is gone (uuid, obj_key, the
// run, its worker uuid, how it went): its lease is taken over and the job
// runs here.
inline constexpr char kClaimOtherGone[] =
    "[JobEntry: %s] [Obj Uuid: %s]: run %s of worker %s claimed it and %s: its lease is taken over here and the job "
    "runs";
// The same while that run's lease cannot be read (uuid, obj_key, worker
// uuid, why, when the claim is taken whatever that run does).
inline constexpr char kClaimOtherNotKnown[] =
    "[JobEntry: %s] [Obj Uuid: %s]: not run: a run of worker %s claimed it, and its lease cannot be read (%s): that "
    "run may be gone; the entry is taken at %s unless that run ends its claim first";
inline constexpr char kClaimEntryMoved[] =
    "[JobEntry: %s] [Obj Uuid: %s]: not run on this cycle's read: the entry is no longer due as read (its job ran "
    "meanwhile, or it was rescheduled or deleted); the next cycle reads it again";
inline constexpr char kClaimRetaken[] =
    "[JobEntry: %s] [Obj Uuid: %s]: an earlier run of this worker (%s) began this job and did not end it (killed, or "
    "taken over): the job runs again";
// A due entry whose job ran already for this due time (uuid, obj_key, the
// worker of the run that marked it, which write).
inline constexpr char kOutcomeOwed[] =
    "[JobEntry: %s] [Obj: %s]: its job ran already for this due time (a run of worker %s marked it done): its %s is "
    "written instead of running the job again";
inline constexpr char kOrphanClaims[] = "removed %d claims of job entries that are gone";
inline constexpr char kOrphanClaimsError[] = "[ERROR] the claims of job entries that are gone were not removed: %s";
// The plain stop: the jobs that ran when it began and how they ended; the
// re-arms kept from earlier cycles that are still not stored.
inline constexpr char kStopJobs[] =
    "Job Manager stops: %d jobs were running; %d of them ended within the grace (re-arms stored: %d; kept in their "
    "claims for the next run: %d; kept in the lease store for the next run: %d; kept by this run only, whose jobs "
    "the next run runs again: %d; nothing written, due again: %d); %d still ran at the end of the grace (the next "
    "run runs them again)";
// The stop's tries of the kept writes begin (how many), and what the grace
// could not store.
inline constexpr char kStopStoresKept[] =
    "Job Manager stops: storing %d kept re-arms within the grace, tried again while the database does not take them";
inline constexpr char kStopKept[] =
    "Job Manager stops with %d kept re-arms not stored yet: %d in their claims and %d in the lease store, which the "
    "next run writes instead of running their jobs; %d held by this run only, whose jobs the next run runs again";
inline constexpr char kKeptStored[] = "[JobEntry: %s] [Obj: %s]: its kept %s is stored";
// A job's write that found every subjob it changed rewritten or removed by
// another writer since its job read the entry (uuid, obj_key, which write).
inline constexpr char kWriteSuperseded[] =
    "[JobEntry: %s] [Obj: %s]: its %s is not written: another writer changed the subjobs it ran since its job read "
    "the entry";
inline constexpr char kEntryNotDecoded[] = "the job entry's row does not decode";
inline constexpr char kKeptSuperseded[] =
    "[JobEntry: %s] [Obj: %s]: its kept %s is dropped: another writer changed the entry since its job read it";
// A user's activity record not saved by the locked-accounts job (its
// uuid, the failure).
inline constexpr char kUserActivityError[] = "UserActivity %s: %s";
inline constexpr char kRearm[] = "re-arm";
inline constexpr char kDeletion[] = "delete";
inline constexpr char kNoSubjobs[] = "ERROR: Job did not have any subjobs";
inline constexpr char kPropsError[] = "[ERROR] Could not get ControllerProperties: %s";
inline constexpr char kFieldDisabled[] = "ControllerProperties field disabled, so not running job: %s";
inline constexpr char kDetectedChange[] = "Detected ControllerProperties change for job: %s";
inline constexpr char kUpgradeRemoving[] = "Upgrade in progress. Removing the following jobs";
inline constexpr char kQueryingExcept[] = "Querying for all jobs except the following job types: [%s]";
inline constexpr char kQueryError[] = "[ERROR] %s";
inline constexpr char kForcing[] = "Forcing the following job types because ControllerProperties changed: %s";
inline constexpr char kForcedQuery[] = "Query: %s";
inline constexpr char kForcedRows[] =
    "Picked up the following job types to force because ControllerProperties changed: %s";
inline constexpr char kNoDb[] = "[ERROR] %s";
inline constexpr char kNoDbText[] = "database handle not available";
// The row's uuid, its id and the database's error.
inline constexpr char kUnreadableRow[] =
    "[ERROR] [JobEntry: %s]: the selection cannot read the job row with id %d: %s; the row is passed over";
// The first of the rows whose JSON text holds an escape the selection may
// not read that were not tried in this cycle.
inline constexpr char kSuspectRowsPassedOver[] =
    "[ERROR] the job rows from id %d on whose JSON text the selection may not read are passed over in this cycle: "
    "too many rows cannot be read";
inline constexpr char kRowsPassedOver[] =
    "[ERROR] the job rows not searched yet, from id %d on, are passed over in this cycle: too many rows cannot be "
    "read";
// The row's uuid, the message's obj_key and the uuid the message names.
inline constexpr char kRowOfOtherEntry[] =
    "[ERROR] [JobEntry: %s] [Obj: %s]: the row's message names the entry %s; the row is left alone";

// Dispatch and pools.
inline constexpr char kNoPool[] = "[ERROR] - could not get worker pool";
inline constexpr char kNoPoolAfterTries[] = "[ERROR] - Could not get worker pool";
inline constexpr char kAllocatingPools[] = "Worker pools not allocated - allocating worker pools.";
// One line: the pools follow the head, each after a space.
inline constexpr char kAllocatedPools[] = "Allocated the following worker pools [Job Type]";
inline constexpr char kPoolLine[] = " [%s] - %d";
inline constexpr char kMultipleSubjobs[] = "multiple subjobs";
inline constexpr char kAlreadyRunning[] =
    "Not executing Job because it is currently running: [JobType: %s] [JobEntry: %s] [Obj Uuid: %s]";
inline constexpr char kExecuting[] = "Executing Job: [JobType: %s] [JobEntry: %s] [Obj Uuid: %s]";
// The job types of a pool whose queue stayed full, and the entries left due.
inline constexpr char kPoolFull[] = "The worker pool of [%s] is full: %d jobs left for the next cycle";
inline constexpr char kPanic[] = "[ERROR] Panic received while executing Job: [JobEntry: %s] [Obj Uuid: %s]: %s %s";

// The error line of one entry: uuid, obj_key, error text.
inline constexpr char kEntryError[] = "[ERROR] [JobEntry: %s] [Obj: %s]: %s";

// REST client and maintenance jobs.
inline constexpr char kClientError[] = "Error creating KuvClient: %s";
inline constexpr char kClientNil[] = "Kuv SDK client nil. Exiting job";
inline constexpr char kResponse[] = "response: %s";
inline constexpr char kCommandError[] = "ERROR running command [%s %s]. Error message: %s";
inline constexpr char kCommandOk[] = "Successfuly ran command [%s %s]";
inline constexpr char kPermissionReadError[] = "[ERROR]: %s";
inline constexpr char kProfileReadError[] = "ERROR: %s";
inline constexpr char kDateError[] = "ERROR: Reading date from string: %s. Error: %s";
inline constexpr char kUnlocked[] = "Unlocked user account for userActivityPb: %s";

// Certificate expiry job. "[SSLJob: %s]" carries the entry's obj_key.
inline constexpr char kSslDays[] = "[SSLJob: %s]: startDay: %d, renewDay: %d, endDay: %d, notAfter: %s";
inline constexpr char kSslComputed[] = "[SSLJob: %s]: daysLeft: %d, expiryStatus: %s, shouldDeleteJob: %s, renew: %s";
inline constexpr char kSslRenewing[] = "[SSLJob: %s]: Renewing SSL Certificate";
inline constexpr char kSslRenewOk[] = "[SSLJob: %s]: Renew Succeeded";
inline constexpr char kSslRenewFailed[] = "[SSLJob: %s]: Renew Failed";
inline constexpr char kSslJobExpire[] = "[SSLJob: %s]: job expire: %s";
inline constexpr char kSslDaysLeft[] = "daysLeft: %d, startDay: %d";
inline constexpr char kSslUpdatingExpiry[] = "[SSLJob: %s]: Updating Job Expiry and exiting";
inline constexpr char kSslUpdatingPb[] = "[SSLJob: %s]: Updating SSL Pb";
inline constexpr char kSslDeleting[] = "[SSLJob: %s]: Deleting job";
inline constexpr char kSslClientNil[] = "[ERROR] [SSLJob: %s] Kuv SDK client nil. Cannot renew certificate";
inline constexpr char kSslClientNilError[] = "KuvClient was nil, could not renew certificate";
inline constexpr char kSslRenewError[] = "Error when renewing cert. Error message: %s";
inline constexpr char kSslEventExpire[] = "[SSLJob: %s %s]: Raising SSL Event for expired cert";
inline constexpr char kSslEventRenewOk[] = "[SSLJob: %s %s]: Raising SSL Event for cert renew succeeded";
inline constexpr char kSslEventRenewFailed[] = "[SSLJob: %s %s]: Raising SSL Event for cert renew failed";
inline constexpr char kSslRaising[] = "Raising SSL Event: %s %s";
inline constexpr char kSslNoProps[] = "ControllerProperties not available: cannot run the certificate expiry job";
inline constexpr char kSslFewDays[] =
    "ssl_certificate_expiry_warning_days holds %d entries, the certificate expiry job needs at least 2";
inline constexpr char kSslBadMetadata[] = "certificate expiry time in the job's metadata does not parse: %s";
inline constexpr char kBadUuid[] = "uuid %s is not of the uuid form";

// DNS refresh jobs.
inline constexpr char kGslbFollower[] = "GslbService Job not executed on follower";
inline constexpr char kParents[] = "DBCache GetParents returned: %s";

// PKI profile CRL refresh job.
inline constexpr char kPkiFederated[] = "Federated PKIProfile %s not processed on Follower";
inline constexpr char kPkiCalling[] = "Calling command";
// The interpreter, the tool and the CRL argument, shown as its length.
inline constexpr char kPkiRunning[] = "Running command: [%s %s %s]";
inline constexpr char kPkiCrlArgument[] = "<%d bytes>";
inline constexpr char kPkiRunError[] = "[ERROR] [JobEntry UUID %s]: running command [%s %s %s]. Error message: %s";
inline constexpr char kPkiExitStatus[] = "exit status %d";
inline constexpr char kPkiZeroByte[] = "the CRL's encoding holds a 0x00 byte, which no argument can carry";
inline constexpr char kPkiBadReply[] = "the tool's output is not a CRL: %s";
inline constexpr char kPkiOtherUrl[] = "the tool's output is not a CRL of the server URL asked for";

// Fixed paths, names and endpoints.
inline constexpr char kMaintenanceProgram[] = "/opt/kuv/python/bin/cluster_mgr/maintenance.py";
inline constexpr char kMaintenanceArgs[] = "--vip --configure";
inline constexpr char kSystemUser[] = "kuvsystemuser";
inline constexpr char kRestHost[] = "localhost";
inline constexpr char kRestEndpoint[] = "REST_API";  // KUV_PORT_REST_API
inline constexpr int kRestPort = 443;
inline constexpr char kTokenEndpoint[] = "SYSTEM_USER_TOKEN";  // KUV_PORT_SYSTEM_USER_TOKEN
inline constexpr int kTokenPort = 8443;
inline constexpr char kTrustBundle[] = "/etc/ssl/certs/ca-certificates.crt";
inline constexpr char kPermissionUserTable[] = "permission_user";
// The controller's CRL tool and the interpreter it runs with.
inline constexpr char kCrlInterpreter[] = "/usr/bin/python3";
inline constexpr char kCrlTool[] = "/opt/kuv/python/bin/utils/crl_refresh.py";

// Persistence key rotation job.
inline constexpr char kUpgradeExiting[] = "Upgrade in progress. Exiting";
inline constexpr char kPersistenceDisabled[] = "persistenceKeyRotatePeriod disabled. Exiting";
inline constexpr char kPersistenceFederated[] =
    "[INFO] [JobEntry UUID %s]: Federated AppProfile %s not processed on Follower";
inline constexpr char kPersistenceRotating[] = "[JobEntry: %s] [Obj: %s]: Rotating App Persistence Keys";
inline constexpr char kPersistenceEmptyKeys[] = "[WARNING]: generateAndRotateKeys called with empty keys, exiting";
// The note a rotation leaves on its job's claim with the new key's name, and
// the line of a run that finds it (uuid, obj_key, the key's name).
inline constexpr char kPersistenceRotatedNote[] = "rotated-key:";
inline constexpr char kPersistenceRotatedAlready[] =
    "[JobEntry: %s] [Obj: %s]: its keys were rotated already for this due time (key %s): rotating nothing";

// Virtual service jobs.
inline constexpr char kVsRotateDisabled[] = "vsRotateKeys disabled. Exiting";
inline constexpr char kVsCallingRotate[] = "VirtualService[%s %s]: Calling RotateKeys RPC";
inline constexpr char kVsRotateDone[] = "VirtualService[%s %s]: RotateKeys RPC Completed";
inline constexpr char kVsMergingVip[] = "Merging VsVip and Calling VirtualService Update RPC";
inline constexpr char kVsNextRun[] = "[Job: %s] [Obj: %s] [Next Run: %s]";
// The note a rotation leaves on its job's claim before RotateKeys goes
// out, and the line of a run that finds it (uuid, obj_key).
inline constexpr char kVsRotateNote[] = "rotate-keys";
inline constexpr char kVsRotatedAlready[] =
    "[JobEntry: %s] [Obj: %s]: RotateKeys went out already for this due time: it is not sent again";
inline constexpr char kVsNotRead[] = "VirtualService %s was not read, so no Update was sent";
inline constexpr char kVsNotDecoded[] = "the VirtualService row does not decode";
inline constexpr char kDebugVsNotDecoded[] = "the DebugVirtualService row does not decode";
inline constexpr char kUdfNotNumber[] = "client log filter index %s is not an unsigned decimal number";
inline constexpr char kUdfTooLarge[] = "client log filter index %s does not fit in 64 bits";

}  // namespace kuv::controller::jobmanager
