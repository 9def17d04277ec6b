// Texts of the cloud connector: datastore tables and lock resources of its
// adapters, and the log lines, reply texts and errors of its service,
// agents, schedulers, runner, tasks and adapters. Callers and tests compare
// them byte for byte.
#pragma once

namespace kuv::controller::cloudconnector {

// The role's name in replies about itself.
inline constexpr char kServicePid[] = "cloudconnectorgo";
inline constexpr char kServiceName[] = "CloudConnectorGoService";

// Service.
inline constexpr char kReceivedRpc[] = "Received RPC : %s";
// An EC2 change refused by the lease's fence.
inline constexpr char kEc2WriteLeaseNotKnown[] =
    "EC2 change not sent: no lease store has answered lately that this run holds its lease";
inline constexpr char kEc2WriteTakenOver[] = "EC2 change not sent: another run of this worker took its lease over";
inline constexpr char kInitializedCloud[] = "Initialized %s cloud";
// Reconciles owed (the start's, a pass's that could not queue them) and
// kept until one ran whole.
inline constexpr char kReconcilesOwedWait[] =
    "%d reconciles owed wait until this run's lease is confirmed: none is queued meanwhile";
inline constexpr char kReconcilesOwedQueued[] = "this run's lease is confirmed: %d reconciles owed are queued";
inline constexpr char kReconcilesOwedTakenOver[] =
    "%d reconciles owed are left to the run that took this worker's lease over";
inline constexpr char kReconcilesOwedUpgrade[] = "%d reconciles owed wait for the upgrade in progress to end";
// (cloud, what was not read or not made, the wait)
inline constexpr char kReconcileNotWhole[] =
    "reconcile of cloud %s did not run whole (not read or not made: %s): it stays owed and is queued again in %d ms";
// The reasons beyond those a ticket names (how many).
inline constexpr char kMissingMore[] = "; and %d more";
// What a reconcile missed, for that line.
inline constexpr char kMissedView[] = "the cloud's virtual services (%s)";
inline constexpr char kMissedVmRecords[] = "the VM records (%s)";
inline constexpr char kMissedVmRecord[] = "VM record %s (%s)";
inline constexpr char kMissedInterfaces[] = "the cloud's data interfaces (%s)";
inline constexpr char kMissedOwedGroups[] = "the security-group programs owed (%s)";
inline constexpr char kMissedLeftBehind[] =
    "the take-up of what acts left behind (owed elastic-IP releases, extra parking interfaces)";
inline constexpr char kMissedRepair[] = "the public address of VIP %s (%s)";
inline constexpr char kMissedNotRun[] = "the reconcile itself, dropped before it ran";
inline constexpr char kMissedTasksRefused[] = "its tasks, which the task runner could not take";
inline constexpr char kMissedSeRecord[] = "the VM record of SE %s, whose group it programs (%s)";
// A VM record that does not parse, named once (its key, why).
inline constexpr char kVmRecordUnparsed[] =
    "VM record %s does not parse (%s): passed over by the reconciles of every cloud until it is saved again";
// An SE a reconcile programs whose VM record does not parse (cloud, SE,
// record, why).
inline constexpr char kSeRecordUnparsed[] =
    "reconcile of cloud %s: the security group of SE %s is left unprogrammed: its VM record %s does not parse (%s)";
inline constexpr char kReconcileNotWholeLease[] =
    "reconcile of cloud %s did not run whole (an EC2 change it needed was refused while this run's lease was not "
    "known): it stays owed and is queued again once the lease is confirmed";
// (count, the longest wait left in ms)
inline constexpr char kReconcilesOwedSooner[] =
    "this run's lease is confirmed again: %d reconciles owed that back off are queued within %d ms";
inline constexpr char kReconcileKeeperThread[] = "kuv-cc-owed";
inline constexpr char kInitializedClouds[] = "Initialized %d clouds";
inline constexpr char kCloudFetchFailed[] = "Datastore fetch failed on %s";
inline constexpr char kCloudListFailed[] = "cannot list the clouds in the datastore: %s";
inline constexpr char kCloudsNotListed[] = "the clouds are not listed yet: trying again in %d ms";
inline constexpr char kCloudsLeft[] = "%d clouds not read yet: trying again in %d ms";
inline constexpr char kNotificationLine[] = "%s %s - %s";
inline constexpr char kUnregisteredTable[] = "got a notification for an unregistered table %s\n";
// A queued cloud notification that a later one of the same cloud makes
// moot (type, uuid).
inline constexpr char kNotificationSuperseded[] = "%s cloud - %s skipped: a later notification of the cloud supersedes it";
// A cloud notification whose agent was being made when a later one of the
// cloud superseded it (type, uuid).
inline constexpr char kCloudUpdateStopped[] =
    "%s cloud - %s stopped: a later notification of the cloud supersedes it, its agent is dropped";
// An initialisation cut short so that another cloud's notification finds a
// thread (the cloud, how long it had run, the threads).
inline constexpr char kInitGivesWay[] =
    "cloud %s: its initialisation gives way after %d ms to other clouds' work, all %d threads of the cloud "
    "notifications being taken: it is made again once a thread is free";
// The type, in the lines about a cloud's handling, of a cloud that the
// start (or its retry) read from the datastore.
inline constexpr char kStoredCloud[] = "stored";
// No thread could be started for a cloud's notifications (its uuid).
inline constexpr char kCloudLineHere[] = "no thread for the notifications of cloud %s: handled on the delivery thread";
inline constexpr char kUnrecognizedType[] = "got a notification of an unrecognized type %s\n";
inline constexpr char kGotUpdateVipResponse[] = "Got the response for update vip ";
inline constexpr char kUpdateVipTimedOut[] = "UpdateVip timed out for request %s";
inline constexpr char kCallerGone[] = "%s for cloud %s not carried out: its caller stopped waiting %d ms before it began";
inline constexpr char kReconcileLoopName[] = "reconcile loop";
inline constexpr char kReconcileQueued[] = "Reconcile Queued on cloud %s";
inline constexpr char kRequestNotQueued[] = "request not queued on cloud %s";
inline constexpr char kTooManyWaiting[] = "request not queued on cloud %s: %d requests already wait there";
inline constexpr char kNoScheduler[] = "no scheduler for cloud %s";
inline constexpr char kVipNotInReq[] = "Vip not found in req";
inline constexpr char kSubnetNotFound[] = "Subnet not found for Vip %s in Vpc %s";
inline constexpr char kAgentNotFound[] = "Agent not found for cloud ";
inline constexpr char kAgentNotBuilt[] = "no agent of cloud type %d is built; cloud %s left without one";

// Any background loop: a step that threw.
inline constexpr char kLoopStepFailed[] = "%s: a step failed and the loop goes on: %s";

// Agents.
inline constexpr char kDiscoveryLoopName[] = "discovery loop";
// A refresh cut short so that another cloud's refresh finds a thread (the
// cloud, how long it had run, the threads).
inline constexpr char kRefreshGivesWay[] =
    "cloud %s: its refresh gives way after %d ms to other clouds' refreshes, all %d threads of the refreshes being "
    "taken: it runs again once a thread is free";
inline constexpr char kProxyDeleted[] = "Proxy configuration deleted, old %s";
inline constexpr char kProxyChanged[] = "Proxy configuration changed, old %s, new %s";

// Scheduler.
// The timer that ends lone requests' waits for company could not start.
inline constexpr char kGatherTimerNotStarted[] = "no thread for the schedulers' timer (%s): lone requests go at once";
// No thread could be started for a scheduler's turn (cloud uuid).
inline constexpr char kSchedulerHere[] = "no thread for the scheduler of cloud %s: its work runs on the caller's thread";
// The runner's workers (how many run, why no other started).
inline constexpr char kRunnerWorkerNotStarted[] = "task runner: no worker started (%d running), tried again: %s";
inline constexpr char kDiscoveryNotStarted[] = "discovery loop not started, tried again with the next cloud: %s";
inline constexpr char kLoopNotStarted[] = "%s loop not started: %s";
inline constexpr char kStartingScheduler[] = "Starting scheduler for cloud: %s";
inline constexpr char kSchedulerLoopName[] = "scheduler of cloud %s";
inline constexpr char kDrained[] = "cloud connector: stopped: every accepted request finished";
inline constexpr char kNotDrained[] =
    "cloud connector: stopping with work unfinished: %d calls held, requests or tasks of clouds [%s]";
inline constexpr char kStoppingScheduler[] = "Stopping scheduler for cloud : %s";
inline constexpr char kReceivedRequest[] = "Received request %s";
inline constexpr char kTaskDoneLine[] = "task done : %s";
inline constexpr char kPendingRequests[] = "Pending requests for %s";
inline constexpr char kGeneratingTasks[] = "Generating tasks for requests %s";
inline constexpr char kCloudNotInitialized[] = "Cloud not initialized for requests %s";
inline constexpr char kTasksNotGenerated[] = "Tasks are not generated for request list %s";
inline constexpr char kTaskNotScheduled[] = "Task %s not found in scheduled tasks";
inline constexpr char kRunnerRefusedBatch[] = "task runner refused the batch of %s; its tasks fail";
inline constexpr char kRunnerQueueFull[] = "task runner queue full";
inline constexpr char kSchedulerStateStart[] = "Scheduler state start ========================================";
inline constexpr char kSchedulerStateEnd[] = "Scheduler state end ========================================";
inline constexpr char kSchedulerPending[] = "Pending request for Object ID %s, req %s";
inline constexpr char kSchedulerState[] = "Scheduler state %s";
inline constexpr char kSchedulerScheduled[] = "Scheduled task for Object ID %s task %s";

// Runner.
inline constexpr char kReceivedTask[] = "Received task: %s";
inline constexpr char kRunnerTaskDone[] = "runner task done: task id:%s object id:%s req objid:%s status:%d task type:%d";
inline constexpr char kSchedulerNotFound[] = "scheduler for cloud %s not found";
inline constexpr char kTaskNotifySchedulerFailed[] = "task %s failed to notify scheduler";
inline constexpr char kRunnerStateStart[] = "Runner state start ========================================";
inline constexpr char kRunnerTask[] = "Runner Task %s";
inline constexpr char kRunnerState[] = "Runner state %s";
inline constexpr char kTaskThrew[] = "task failed: its code threw";
inline constexpr char kRunnerStateEnd[] = "Runner state end ========================================";

// Tasks.
inline constexpr char kNotifyTaskExecute[] = "Notify task execute invoked";
// The status of an accepted request whose work the stop cut short.
inline constexpr char kStopBeforeWork[] = "not carried out: the cloud connector stopped before its work began";
inline constexpr char kStopCutWork[] = "not carried out whole: the cloud connector stopped while its work ran";
// (how many)
inline constexpr char kStopReported[] =
    "cloud connector: the stop cut accepted work short: the status of %d requests sent";
inline constexpr char kNotifyAttach[] = "Notifying to Resmgr for attach cookie: %s";
inline constexpr char kNotifyDetach[] = "Notifying to Resmgr for detach cookie: %s";
inline constexpr char kCloudReadsBusy[] = "%s not answered: %d answers already wait on the cloud";
inline constexpr char kAllCloudReadsBusy[] = "%s not answered: %d answers already wait on the clouds";
inline constexpr char kCloudReadsStopped[] = "%s not answered: the service is stopping";
// (method, how many)
inline constexpr char kCloudLineFull[] = "%s not answered: %d calls already wait for a place on the cloud";
inline constexpr char kAllLinesFull[] = "%s not answered: %d calls already wait for a place on the clouds";
// (cloud, calls waiting for a place on any cloud, answers of the cloud waiting on it)
inline constexpr char kCallsWaitForPlaces[] =
    "cloud %s: calls wait for a place: %d calls wait, %d answers wait on the cloud";
inline constexpr char kCloudReadRefused[] = "cloud %s: %s";
// Calls for a cloud whose initialisation is queued or under way wait for
// it (the cloud, how many wait).
inline constexpr char kCallsWaitForInit[] = "cloud %s: %d calls wait for its initialisation to end";
// A waiting call whose time ran out first (method, cloud).
inline constexpr char kCallInitTimedOut[] =
    "%s not carried out: the initialisation of cloud %s had not ended when the call's time ran out";
// A call that found no room to wait (method, the bound).
inline constexpr char kCallsWaitingForInitFull[] =
    "%s not carried out: %d calls wait for the initialisation of this cloud already";
inline constexpr char kAllCallsWaitingForInitFull[] =
    "%s not carried out: %d calls wait for clouds' initialisations already";
// Calls still waiting when the service stops (method).
inline constexpr char kCallInitStopped[] =
    "%s not carried out: the cloud connector stops before the cloud's initialisation ended";
inline constexpr char kParkedThread[] = "kuv-cc-parked";
// EC2 writes owed by an act refused halfway (what, cloud).
inline constexpr char kOwedWriteKept[] =
    "EC2 change owed: %s of cloud %s, made once this run's lease is confirmed";
inline constexpr char kOwedWriteMade[] = "owed EC2 change made: %s of cloud %s";
inline constexpr char kOwedWriteAgain[] = "owed EC2 change not made yet: %s of cloud %s: %s; tried again in %d ms";
// (what, cloud, where it is recorded)
inline constexpr char kOwedWriteLeft[] =
    "owed EC2 change left to the run that took this worker's lease over: %s of cloud %s (%s)";
inline constexpr char kOwedRecorded[] = "recorded on the resource or in the objects store for the next run";
inline constexpr char kOwedRecordedNowhere[] = "recorded nowhere: its resource could not be marked nor the owe kept";
inline constexpr char kOwedWriteDropped[] = "owed EC2 change dropped: %s of cloud %s: %s";
// (count, count recorded, count recorded nowhere, each of those named)
inline constexpr char kOwedWritesLeftAtStop[] =
    "%d owed EC2 changes not made at the stop: %d recorded on their resources or in the objects store for the next "
    "run, %d recorded nowhere%s";
// One recorded nowhere (what, cloud); those beyond the named ones (count).
inline constexpr char kOwedWriteNamed[] = "%s of cloud %s";
inline constexpr char kOwedWritesMore[] = "; and %d more";
// An owe recorded nowhere when it became owed, recorded since (what, cloud).
inline constexpr char kOwedWriteRecordedLate[] =
    "owed EC2 change %s of cloud %s: recorded for the next run now, on its resource or in the objects store";
inline constexpr char kOwedWritesThread[] = "kuv-cc-owedec2";
inline constexpr char kNotifyResMgrFailed[] = "Failed to notify ResMgr for cookie:%s, error : %s";
inline constexpr char kStatusRetrying[] = "status for cookie:%s not sent, sent again shortly: %s";
inline constexpr char kStatusGivenUp[] = "status for cookie:%s not sent within the retry window, given up";
inline constexpr char kStatusRetryFull[] = "%d statuses already wait for a retry";

// Datastore tables read by the cloud connector.
inline constexpr char kSeTable[] = "serviceengine";
inline constexpr char kSeVmTable[] = "vimgrsevm";
inline constexpr char kSeGroupTable[] = "serviceenginegroup";
inline constexpr char kCloudTable[] = "cloud";
inline constexpr char kNetworkProfileTable[] = "networkprofile";
inline constexpr char kSysConfigTable[] = "systemconfiguration";
inline constexpr char kVirtualServiceTable[] = "virtualservice";
inline constexpr char kVrfContextTable[] = "vrfcontext";
// The objects store's hash of a cloud's owed elastic-IP releases that could
// not be marked on the address (the cloud's uuid follows).
inline constexpr char kOwedReleasesKeyPrefix[] = "cloudconnector:owed-releases:";
// Likewise, the SEs whose security groups owe a program.
inline constexpr char kOwedGroupsKeyPrefix[] = "cloudconnector:owed-groups:";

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
inline constexpr char kVsUnreadable[] = "virtual service %s could not be read: %s";
// (cloud)
inline constexpr char kAddressUseNoCloud[] =
    "the objects store holds no object of cloud %s: the virtual services that may use its addresses are not known";

// The names of the role's threads (at most 15 characters): the cloud
// notifications' pool, the schedulers' pool, the task runner's workers,
// the discovery's refreshes and its loop, and the answers that wait on the
// clouds.
inline constexpr char kCloudWorkThread[] = "kuv-cc-clouds";
inline constexpr char kSchedulerThread[] = "kuv-cc-sched";
inline constexpr char kRunnerThread[] = "kuv-cc-runner";
inline constexpr char kRefreshThread[] = "kuv-cc-refresh";
inline constexpr char kDiscoveryThread[] = "kuv-cc-discover";
inline constexpr char kAnswerThread[] = "kuv-cc-answers";

}  // namespace kuv::controller::cloudconnector
