// Texts, keys and script names of the task queue.
#pragma once

namespace kuv::infra {

// Keys and names.
inline constexpr char kQueueGroupList[] = "q_of_q:%s-%s";
inline constexpr char kKillList[] = "killqueue:%s";
// The list of notices of a node's exclusive queues in a queue group.
inline constexpr char kOwnQueueGroupList[] = "q_of_q:%s-%s:%s";
// Kept by a worker on every client where it created its queues.
inline constexpr char kQueuesMarker[] = "queues_of_node:%s";
inline constexpr char kQueueList[] = "q:%s";
// The uuids of the tasks on a queue's list, kept beside it by every writer
// of the list so that an enqueue finds a uuid queued already without a scan.
inline constexpr char kQueueUuidIndex[] = "quuids:%s";
inline constexpr char kResponseQueue[] = "rsp_kuv_worker:default-%s-%s";
inline constexpr char kTaskqueueService[] = "taskqueue";
inline constexpr char kScriptStoreService[] = "redis_5001";
inline constexpr char kDbSystemSender[] = "db_system";
inline constexpr char kVoidResponse[] = "VoidResponse";

inline constexpr char kCreateQueueScript[] = "create_queue_v2";
inline constexpr char kEnqueueTaskScript[] = "enqueue_task_v2";
// How the enqueue's error replies start when they refuse the request itself
// (its arguments): any other error reply is the store's state.
inline constexpr char kEnqueueRefused[] = "REFUSED";
// The refusal of a try that reached the store after the end its caller named.
inline constexpr char kEnqueuePastEnd[] = "REFUSED the request reached the store after its end";
inline constexpr char kDequeueTaskScript[] = "dequeue_task_v2";
inline constexpr char kEnqueueResponseScript[] = "enqueue_response";
inline constexpr char kDropTaskScript[] = "drop_task";
inline constexpr char kDeleteQueueScript[] = "delete_queue";
inline constexpr char kAnnounceWaitingScript[] = "announce_waiting";
inline constexpr char kBeginTaskScript[] = "begin_task";
inline constexpr char kHoldTaskScript[] = "hold_task";
inline constexpr char kTakeBackPendingScript[] = "take_back_pending";
inline constexpr char kRestoreTakenScript[] = "restore_taken";
inline constexpr char kPutBackTaskScript[] = "put_back_task";
inline constexpr char kTakeLeaseScript[] = "take_lease";
inline constexpr char kGiveLeaseScript[] = "give_lease";
inline constexpr char kTakeOverLapsedScript[] = "take_over_lapsed";
inline constexpr char kMarkStoppingScript[] = "mark_stopping";

// Creation.
inline constexpr char kNeverReceivedTaskqueueIps[] = "Never received taskqueue IPs";
inline constexpr char kNeverGotRedis5001[] = "Never got redis 5001 client";
inline constexpr char kTaskqueueNotUp[] = "taskqueue is not up";
inline constexpr char kLuaHashMissing[] = "[ERROR] [initTaskqueue] lua_script_hash does not exist in redis";
inline constexpr char kLuaHashUnmarshal[] = "[ERROR] [initTaskqueue] Could not unmarshal lua_script_hash";
inline constexpr char kCouldNotGetScript[] = "[ERROR] [initTaskqueue] Could not get script ";

// Queues and loops.
inline constexpr char kQueueCreationFailed[] = "[ERROR] Queue creation failed on Redis Client ";
inline constexpr char kQueueDeletionFailed[] = "[ERROR] Queue deletion failed on Redis Client ";
inline constexpr char kErrorWord[] = " Error ";
inline constexpr char kBrpopFailedServer[] = "[SERVER SIDE] [ERROR]: BRPOP failed on Redis Client ";
inline constexpr char kBrpopWorksAgain[] = "BRPOP on Redis Client %s works again after %d failed pops";
inline constexpr char kKillNoChannel[] = "Kill queue message sent, but could not find Channel!";
inline constexpr char kDequeueFailed[] = "[ERROR] DequeueTask failed on redis client: %s, queue: %s. Error: %s";
inline constexpr char kDecodeTaskFailed[] = "[ERROR] Failed to decode task from Redis Client ";
inline constexpr char kDeserializeFailed[] = "[ERROR] Failed to deserialize Task from Queue ";
inline constexpr char kDbNotificationFailed[] = "[ERROR] Failed to unmarshal DB notification from Queue ";
// After kDbNotificationFailed: the payload's length and its first bytes.
inline constexpr char kUndecodablePayload[] = " (%d bytes: %s)";
inline constexpr char kUnknownTaskType[] = "[ERROR] Received Unknown task type ";
inline constexpr char kFromQueue[] = " from Queue ";
inline constexpr char kNoKillChannel[] = "ERROR: could not find channel for queue: %s";
inline constexpr char kKillTimedOut[] = "ERROR: timed out waiting for BRPOP";
inline constexpr char kQueuesLost[] =
    "Redis Client %s lost the queues of this worker (restarted empty?): creating %d queues again";
inline constexpr char kQueuesRecreated[] = "Redis Client %s: queues of this worker created again";
inline constexpr char kQueuesRecreateFailed[] =
    "[ERROR] Redis Client %s: cannot create the queues of this worker again yet (next try in %d ms). Error: %s";
inline constexpr char kRestoreHookFailed[] =
    "[ERROR] Redis Client %s: cannot register the rest of this worker again yet (next try in %d ms). Error: %s";
inline constexpr char kAnnouncedAgain[] =
    "Redis Client %s: announced %d queues again whose notice was lost with a worker (taken from the list over %d "
    "ms ago, held by no live worker)";
inline constexpr char kAnnouncedMissing[] =
    "Redis Client %s: announced %d queues again whose tasks waited with no notice on the list";
// The mark a worker keeps on a notice it holds while it waits for room.
inline constexpr char kHeldNoticeMark[] = "qheld:%s@%s";
// What pops into a hand on a notice list took lately, per hand and run.
inline constexpr char kHandsIndex[] = "qhands:%s";
inline constexpr char kTookBackPending[] =
    "Redis Client %s: put back %d calls that a worker's pop took and that it had not begun %d ms later (the worker "
    "stopped?): any worker of the queue takes them";
// The sweep's script answered in another form than this build's: the
// scripts loaded in redis are another build's.
inline constexpr char kAnnounceWaitingOtherBuild[] =
    "announce_waiting answered %s, not the %d counts of this build's script: the scripts loaded are another "
    "build's (load this build's with platform/redis/load-scripts)";
inline constexpr char kAnnounceWaitingFailed[] =
    "[ERROR] Redis Client %s: cannot look for queues left without a notice. Error: %s";
inline constexpr char kRestoredTaken[] =
    "task queue: put back %d tasks that an earlier run of this worker held (%d calls it had begun not run again)";
inline constexpr char kRestoreTakenFailed[] =
    "[ERROR] Redis Client %s: cannot put back the tasks an earlier run of this worker held yet. Error: %s";
// After kDequeueFailed's error: the same dequeue is sent again.
inline constexpr char kDequeueAskedAgain[] =
    " (its reply may be lost: the batch it took is asked for again before the next dequeue)";
inline constexpr char kDropsOwed[] =
    "[ERROR] Redis Client %s: %d acknowledgements not accepted yet, tried again every second. Error: %s";
inline constexpr char kBeginFailed[] =
    "[ERROR] Redis Client %s: cannot mark call %s of queue %s begun yet: it stays taken, and is begun once the store "
    "answers. Error: %s";
inline constexpr char kBeginWaitsForLease[] =
    "task queue: call %s of queue %s waits to begin until this run's lease on Redis Client %s is confirmed (the store "
    "does not answer, or not in time)";
inline constexpr char kLateCallsDropped[] =
    "task queue: %d calls not run: their callers had stopped waiting before they could begin (each caller was told it "
    "timed out); dropped";
// The same for calls stamped before this run's first reading of their
// store's clock: this run never saw their callers wait, and told none.
inline constexpr char kLateQueuedBeforeStart[] =
    "task queue: %d calls queued before this run's start were not run: the store's clock says their callers' waits "
    "are over";
inline constexpr char kNotHeldAnyMore[] =
    "task queue: call %s of queue %s is no longer held by this worker from the take that delivered it (put back "
    "meanwhile, for a live worker or by a later run): not run here";
// The run lease.
inline constexpr char kLeaseWait[] =
    "task queue: run %s of worker %s holds its lease on Redis Client %s (%d ms left): this start takes the lease on "
    "no store until it has lapsed on every one, and waits up to %d ms for that";
inline constexpr char kLeaseWaitStopping[] =
    "task queue: run %s of worker %s is stopping (Redis Client %s): this start "
    "waits for it to end, up to %d ms";
inline constexpr char kLeaseInUse[] =
    "worker uuid %s is used by another process: its run %s has renewed its lease on Redis Client %s for %d ms; this "
    "start ends and takes nothing";
inline constexpr char kLeaseTakenUnrenewed[] =
    "task queue: run %s of worker %s has not renewed its lease on Redis Client %s for %d ms (the store would keep it "
    "%d ms more): this start takes it as lapsed";
inline constexpr char kLeaseLost[] =
    "[ERROR] task queue: run %s of worker %s was taken over on Redis Client %s by %s: this run takes no more tasks, "
    "finishes the calls it has begun and then ends";
// The same found by a fence outside the stores (the database's write
// fence): run, node, taker, the fence.
inline constexpr char kLeaseLostByFence[] =
    "[ERROR] task queue: run %s of worker %s was taken over by %s, as %s shows: this run takes no more tasks, "
    "finishes the calls it has begun and then ends";
// TakeCountAbove's refusals.
inline constexpr char kNoCountAbove[] = "no lease count above the one asked can be taken";
inline constexpr char kLeaseFoundLost[] = "this run's lease was taken over";
inline constexpr char kNoLeaseThere[] = "this run holds no lease on that store now";
// How kLeaseLost names the run that took the lease over.
inline constexpr char kNamedTaker[] = "run %s";
inline constexpr char kUnknownTaker[] =
    "another run (the count of its lease there is gone while the store kept running)";
inline constexpr char kLeaseRetaken[] =
    "task queue: the lease of worker %s on Redis Client %s had lapsed and no other run took it: taken again";
inline constexpr char kLeaseFailing[] =
    "[ERROR] task queue: cannot renew the lease of worker %s on Redis Client %s yet (tried again every %d ms). "
    "Error: %s";
inline constexpr char kLeaseHeldElsewhere[] =
    "[ERROR] Redis Client %s: run %s of worker %s holds its lease there: what an earlier run held is not put back "
    "yet, and this run takes nothing there";
// How the scripts begin the error they answer a run that another run's
// lease shuts out.
inline constexpr char kLeaseRefused[] = "LEASE ";
inline constexpr char kLeaseRenewerFailed[] = "[ERROR] task queue: cannot start the thread that renews the lease: %s";
// A list entry whose uuid is not the one inside its payload.
inline constexpr char kMismatchedUuid[] =
    "[ERROR] Dropping malformed task of queue %s: its entry names task %s, its payload task %s";
inline constexpr char kMalformedElement[] = " (queue %s, %d bytes)";
inline constexpr char kRequestDoesNotParse[] =
    "[ERROR] Dropping request that does not parse: queue %s, method %s, %d bytes. Error: %s";
inline constexpr char kPoolStats[] =
    "Redis cl: %s\nFreeConns: %d, Hits: %d, Misses: %d,StaleConns: %d, Timeouts: %d, TotalConns: %d";

// The plain stop. A reply whose data starts with the byte 0x07 (field
// number 0, which no message holds) is the error answer of a worker that
// stopped before the call finished: every caller's parse of it fails, and
// Invoke returns the text that follows.
inline constexpr char kStoppedReplyMarker = '\x07';
inline constexpr char kStoppedReplyText[] = "the worker stopped before the call finished";
inline constexpr char kStopServing[] = "task queue: stopping: no new tasks; %d tasks held";
inline constexpr char kStopSettled[] =
    "task queue: stopped: %d unfinished calls answered with an error, %d tasks put back on their queues (%d of them "
    "read and not begun, handed back at the stop), %d left in a store that did not answer%s (what of them was not "
    "begun a live worker of the role puts back once this run's lease there lapsed or was given up), %d one-way calls "
    "cut while running (begun here: not run again)%s%s";
// At the end of kStopSettled, when there are any: replies of calls that ran
// which no store had taken when the grace ended, each store and its count.
inline constexpr char kStopRepliesLost[] =
    "; %d replies of calls that ran not taken by their store when the grace ended (lost with this run): %s";
// After kStopSettled's count left, when there are any: each store and its
// count.
inline constexpr char kStopLeftByStore[] = ": %s";
// After kStopSettled's count of one-way calls cut, when there are any: each
// method and its count.
inline constexpr char kStopCutByMethod[] = ": %s";
inline constexpr char kStopDrained[] =
    "task queue: stopped: every task held was finished (%d read and not begun handed back at the stop)";
// The line handed back at once when the stop begins, before the grace is
// spent on what runs.
// A successor of the same uuid waits for this run to end before it takes
// anything: the line says so, for the callers of what was handed back when
// no worker of another uuid serves the role.
inline constexpr char kStopHandedBack[] =
    "task queue: stop: %d tasks read and not begun handed back to their queues, %d not yet (a store did not answer); "
    "a live worker of the role serves them now, a successor of this worker only once this run has ended (within "
    "%d s)";
// The line of queues where tasks begun here are held that go back unless
// their work ends: it waits for them, so that each queue keeps the order
// the run took its tasks in.
inline constexpr char kStopLineWaits[] =
    "task queue: stop: %d tasks read and not begun on %d queues go back once the tasks begun before them there end, "
    "or with them when the grace ends, in the order they were taken";
// A live worker put back what a run of another uuid left taken and not
// begun, and took that run's lease over there.
inline constexpr char kTookOverLapsed[] =
    "task queue: Redis Client %s: put back %d tasks that worker %s left taken and not begun (its lease there %s); its "
    "run there counts as taken over";
inline constexpr char kLeaseWasGiven[] = "was given up";
inline constexpr char kLeaseLapsedFor[] = "lapsed %d ms ago at least";
inline constexpr char kLeaseNotRenewedFor[] = "has not been renewed for %d ms, though the store still holds it";
inline constexpr char kTakeOverLapsedFailed[] =
    "[ERROR] Redis Client %s: cannot look for tasks that stopped workers left taken. Error: %s";
// How a run of another worker uuid was found gone, judged on every lease
// store its uuid uses (see foreign_runs.h), and what keeps it from being so.
inline constexpr char kForeignGaveUp[] = "gave its lease up (as %s shows)";
inline constexpr char kForeignTakenOver[] = "was taken over (as %s shows)";
inline constexpr char kForeignLapsed[] =
    "its lease stayed lapsed %d ms on every lease store while each answered (%s)";
inline constexpr char kNoForeignLeases[] = "no lease store is read for other workers' runs";
inline constexpr char kForeignNotLookedYet[] = "not looked at yet";
inline constexpr char kForeignNoThread[] = "no thread could be started to look at it: %s";
inline constexpr char kForeignStopping[] = "this run is stopping";
// What one lease store showed of another worker uuid's lease (its label,
// and the runs and count it named), joined by "; ".
inline constexpr char kViewNotAnswered[] = "%s did not answer: %s";
inline constexpr char kViewHeld[] = "%s holds it for run %s";
inline constexpr char kViewNoTrace[] = "%s shows no trace of it";
inline constexpr char kViewLapsed[] = "%s shows it lapsed, its count %s naming %s";
inline constexpr char kViewGiven[] = ", given up by run %s";
inline constexpr char kViewOver[] = ", taken over from run %s";
// A run's lease there, in kTookOverLapsed, once its run was found gone
// before this store's sweep came to it (how it went).
inline constexpr char kLeaseOfGoneRun[] = "is of a run found gone: %s";
inline constexpr char kRequeueFailed[] = "[ERROR] task queue: cannot put task %s back on queue %s (%s): %s";

// Calls.
inline constexpr char kInvokeSerializeFailed[] = "[ERROR] [Invoke] failed to serialize request. Error: ";
inline constexpr char kSerializeTaskFailed[] = "[ERROR] Failed to serialize task Data ";
inline constexpr char kEnqueueTaskFailed[] = "[ERROR] [queue: %s] [client: %s] EnqueueTask failed with error: %s";
inline constexpr char kWaitOnNotification[] = "WARNING: WaitForResponse should not be called on Notification";
inline constexpr char kBrpopFailedClient[] = "[CLIENT SIDE] [ERROR]: BRPOP failed. Error:";
inline constexpr char kReplyUnmarshalFailed[] = "[CLIENT SIDE] [ERROR]: Task protobuf unmarshal failed. Error:";

// Serving.
inline constexpr char kTaskWasNil[] = "[ERROR]: Task was nil";
inline constexpr char kNoListener[] = "[ERROR]: Could not find listener service for task ";
inline constexpr char kOnQueue[] = " on Queue ";
inline constexpr char kNilResponse[] = "[ERROR] nil response from method ";
inline constexpr char kSendResponseSerialize[] = "[ERROR] [sendResponse] failed to serialize response Error: ";
inline constexpr char kEnqueueResponseFailed[] = "[ERROR] EnqueueResponse failed on Redis Client ";
inline constexpr char kDropTaskFailed[] = "[ERROR] DropTask failed on Redis Client ";
// enqueue_response's refusal of a reply aimed at a queue that a worker
// serves: the one error of the push that names the reply itself.
inline constexpr char kServedCallbackRefused[] = "ERR callback queue is a served queue";
// Replies of calls that ran, which their store has not taken yet: said when
// the first is owed and every 10 s while any is.
inline constexpr char kRepliesOwed[] =
    "[ERROR] Redis Client %s: %d replies of calls that ran not taken yet, sent again until taken or their callers "
    "stop waiting. Error: %s";
inline constexpr char kRepliesTaken[] = "Redis Client %s: %d owed replies taken";
// After kNoThreadEnds, when a store's sender of owed replies cannot start
// (the store, the system's reason).
inline constexpr char kReplySenderThread[] = "the sender of owed replies of Redis Client %s: %s";
inline constexpr char kRepliesGivenUp[] =
    "Redis Client %s: %d owed replies given up: their callers had stopped waiting";

// A start that finds a run holding its lease on one store (run, worker,
// that store) without it on another (that store), lapsed or given up there
// with no stop marked, as for a frozen run: it waits as for a stop that run
// may have begun (how long, ms).
inline constexpr char kLeaseWaitLapsedElsewhere[] =
    "task queue: run %s of worker %s holds its lease on Redis Client %s but not on Redis Client %s, where it "
    "lapsed or was given up with no stop marked: this start takes the lease on no store while it is held on one, "
    "and waits up to %d ms for it to lapse there too";

}  // namespace kuv::infra
