// Texts that kuv-worker's start-up writes.
#pragma once

namespace kuv::controller {

// Holds the wording of the worker's start-up, role and ending lines, plus the exit status of a run
// that lost its lease. Texts with %s or %d are format strings, so changing the number, order or
// type of these places means changing the callers too. Those ending in a colon and a space, or
// just a colon, have no place for a value: it has to be appended.
inline constexpr char kNeedsWorkerUuid[] = "Controller process needs a non-empty worker UUID";
inline constexpr char kNeedsWorkerType[] = "Controller process needs a valid worker type";
inline constexpr char kStarting[] = "Starting controller process worker uuid:";
inline constexpr char kProcessors[] = "Processors usable by this process: ";
inline constexpr char kEnteringMainLoop[] = "Entering Main Event Loop...";
// The two literals join into one string; its single %s takes the list of roles.
inline constexpr char kUsage[] =
    "usage: kuv-worker --worker_uuid=UUID --worker_type=ROLE [flags]\n"
    "roles: %s";
// The rejected value comes first, then the accepted roles.
inline constexpr char kBadWorkerType[] = "Controller process needs a valid worker type: \"%s\" is not one of: %s";
inline constexpr char kNoWorkerType[] = "Controller process needs a valid worker type: --worker_type is missing; roles: %s";
// The port is a %s, so input that is not a number can be shown as it was typed.
inline constexpr char kBadProfilingPort[] = "--profiling_port=%s is not a port (1-65535; 0: none; -1: the role's own)";
inline constexpr char kBadStopGrace[] = "--stop_grace_secs=%s is not a number of seconds (0 or more)";
// The node file's path and kRootEmpty or "".
inline constexpr char kNoNodeFile[] =
    "the node file %s is missing%s: no node of the cluster is known, so the local host's stores are tried";
// Starts with a space because it follows "missing" directly, giving "is missing (KUV_ROOT is
// empty): no node". With "" the colon comes right after "missing".
inline constexpr char kRootEmpty[] = " (KUV_ROOT is empty)";
inline constexpr char kWaitingForDatabase[] = "waiting for PostgreSQL at %s: %s";
// The port is a %d here, so it takes an integer, unlike the rejected port above.
inline constexpr char kServing[] = "serving %s on localhost:%d";
inline constexpr char kServingQueue[] = "serving %s on the queue %s";
inline constexpr char kTerminated[] = "ending: an exception was not caught: ";
inline constexpr char kExiting[] = "exiting";
// The last line of a run whose lease another run took over (uuid, taker,
// store), and its exit status.
inline constexpr char kTakenOverEnds[] =
    "worker %s ends (status %d): its lease was taken over by %s on Redis Client %s, and the calls this run had "
    "begun are done";
// The same when a fence outside the lease stores showed it (the fence).
inline constexpr char kTakenOverByFenceEnds[] =
    "worker %s ends (status %d): its lease was taken over by %s, as %s shows, and the calls this run had begun are "
    "done";
// Worded to fit after "taken over by" in both ending lines.
inline constexpr char kTakenOverBy[] = "run %s";
// Stands in the same place when the taker's id is not known; it has no %s to fill.
inline constexpr char kTakenOverByUnknown[] = "another run";
// The value for the %d in both ending lines; nonzero, so whatever started the worker can tell this
// ending from a normal exit.
inline constexpr int kTakenOverExitStatus = 3;

// The role lines, written when a role starts.
inline constexpr char kStartSeRpcProxy[] = "Starting worker as a SE RPC Proxy worker";
inline constexpr char kStartSeDatastore[] = "Starting worker as a SE Datastore worker";
inline constexpr char kStartJobManager[] = "Starting worker as a Job Manager worker";
inline constexpr char kStartRunNotifications[] = "Starting worker as a Run Notifications worker";
inline constexpr char kStartCloudConnector[] = "Starting worker as Cloud Connector worker";
inline constexpr char kStartSeControllerIntf[] = "Starting worker as a SE controller interface worker";
inline constexpr char kStartShardOrchestrator[] = "Starting worker as a shard orchestrator worker";
inline constexpr char kStartGrpcAuthServer[] = "Starting worker as a gRPC authentication server worker";
inline constexpr char kStartTest[] = "Starting worker as a Test worker";
// For the role that sends calls and measures them, while the test role above serves them.
inline constexpr char kStartClient[] = "Running in client perf-testing mode";

}  // namespace kuv::controller
