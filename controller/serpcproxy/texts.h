// Texts, keys and names of the SE RPC proxy (role se_rpc_proxy). Formats use
// "%+v", "%v", "%s" and "%d" placeholders, filled in order by Fmt().
#pragma once

namespace kuv::controller::serpcproxy {

// Ports and their override names (KUV_PORT_<name>).
inline constexpr char kPortName[] = "SE_PROXY";
inline constexpr int kPort = 5091;
inline constexpr char kDebugPortName[] = "SE_PROXY_DEBUG";
inline constexpr int kDebugPort = 5069;
inline constexpr char kListenAddress[] = "localhost:%v";

// Stream metadata.
inline constexpr char kMetaSeUuid[] = "seuuid";
inline constexpr char kMetaQueue[] = "queue";
inline constexpr char kMetaFirstConnect[] = "firstconnect";
inline constexpr char kFirstConnectTrue[] = "true";
inline constexpr char kSeToControllerQueue[] = "se-to-controller:%s";

// Start-up.
inline constexpr char kServiceEntered[] =
    "[ServiceInitialize] SE Proxy service entered. Listening for GRPC requests over TCP on: %+v";
inline constexpr char kListenFailed[] = "[ServiceInitialize] ERROR: Failed to listen: %v";
inline constexpr char kDebugListenFailed[] = "[ServiceInitialize] ERROR: Failed to listen on debugProxy: %v";
inline constexpr char kDebugListening[] = "Listening for debug GRPC requests over TCP on: %+v";

// Connect.
inline constexpr char kMissingMetadata[] =
    "[Connect] [seUuid: %+v] [queue: %+v] ERROR: Missing metadata, unable to determine queue. Exiting";
inline constexpr char kConfiguringSeToController[] = "[Connect] [seUuid: %+v] [queue: %+v] Configuring SE => Controller Stream";
inline constexpr char kConfiguringControllerToSe[] = "[Connect] [seUuid: %+v] [queue: %+v] Configuring Controller => SE Stream";
inline constexpr char kEnteringLoop[] = "[Connect] [seUuid: %+v] [queue: %+v] Entering bi-directional stream loop";
inline constexpr char kExitingStream[] = "[Stream Read Loop] [seUuid: %+v] [queue: %+v] Exiting stream with err: %+v";
// Refusals that keep one SE to its own identity and queues.
inline constexpr char kOtherSeMessage[] = "%+v ERROR: message names SE %+v, not the SE of this stream";
inline constexpr char kSeUuidMismatch[] = "[Connect] [seUuid: %+v] ERROR: stream metadata names another SE: %+v";
inline constexpr char kQueueNotAllowed[] = "[Connect] [seUuid: %+v] [queue: %+v] ERROR: queue does not belong to this SE";
inline constexpr char kRefusedOtherSe[] = "seuuid does not match the token";
inline constexpr char kRefusedQueue[] = "queue does not belong to this SE";
inline constexpr char kTooManyQueues[] = "%+v ERROR: the SE already has %v queues";
inline constexpr char kRefusedTooManyQueues[] = "too many queues for this SE";
inline constexpr char kQueueCreationFailed[] = "%+v ERROR: Queue creation failed on Redis Client %v: %+v";
inline constexpr char kRefusedQueueCreation[] = "queue cannot be created now";
inline constexpr char kNotAControllerQueue[] = "%+v ERROR: not a controller queue";

// Clean-up of deleted SEs.
inline constexpr char kServiceEngineTable[] = "api_serviceengine";
inline constexpr char kFoundSes[] = "[CleanupDeletedSes] Found the following SEs in DB: %+v";
inline constexpr char kCleanupSeToController[] = "[CleanupDeletedSes] Cleaning up SE=>Controller stream [seUuid: %+v] [queue: %+v]";
inline constexpr char kCleanupControllerToSe[] = "[CleanupDeletedSes] Cleaning up Controller=>SE stream [seUuid: %+v] [queue: %+v]";
inline constexpr char kCleanupQueryFailed[] = "[CleanupDeletedSes] ERROR: %+v";

// The message dump.
inline constexpr char kDumpTitle[] = "\nSeProxyMessage";
inline constexpr char kDumpFields[] = "\n\tqueue: %s\n\tse_uuid: %+s";

// Controller-to-SE relay.
inline constexpr char kRegisterFirstConnect[] = "%+v [firstConnect: %+v]";
inline constexpr char kFailedToKillBrpop[] = "%+v [firstConnect: %+v] ERROR: Failed to kill brpop";
inline constexpr char kListenerEntered[] =
    "[listenOnControllerToSeStream] [seUuid: %+v] [queue: %+v] listenOnControllerToSeStream Entered";
inline constexpr char kExpectedQueue[] = "%+v ERROR: Expected queue: %+v, but got queue: %+v";
inline constexpr char kTagError[] = "%+v ERROR: %+v";
inline constexpr char kSentOverStream[] = "[requestReceivedChannel] [seUuid: %+v] [queue: %+v] [taskUuid: %+v] Sent message over stream";
inline constexpr char kDropError[] = "[dropTaskReceivedChannel] [seUuid: %+v] [queue: %+v] [taskUuid: %+v] ERROR: %+v";
inline constexpr char kReplaying[] = "%+v Replaying %+v messages: [%+v]";
inline constexpr char kNotInValues[] = "%+v ERROR: Could not find message in ControllerToSeStreamData* values map";
inline constexpr char kTaskUuidMismatch[] = "%+v ERROR: taskUuid mismatch!";
inline constexpr char kReplayingRequest[] = "%+v\nReplaying Controller => SE RPC Request: %+v";
inline constexpr char kTagSent[] = "%+v Sent message over stream";
inline constexpr char kCouldNotLoadSsth[] = "%+v ERROR: Could not load SSTH from ControllerToSeStreamData";
inline constexpr char kNotFoundInKeys[] = "[deleteMessage] [taskUuid: %+v] [messageId: %+v] Could not find messageId in keys array";
inline constexpr char kKeyMismatch[] = "[deleteMessage] [taskUuid: %+v] [messageId: %+v] Mismatch between taskUuid and messageId!";
inline constexpr char kReceivedResponse[] = "%+v\nReceived Controller => SE RPC Response: %s";
inline constexpr char kUnableToLoadRecord[] = "%+v ERROR: Unable to load ControllerToSeStreamData";
inline constexpr char kReceivedDrop[] = "%+v\nReceived Controller=>SE Drop Task: %+v";
// Tasks whose callers stopped waiting before the SE could be sent them.
inline constexpr char kPassedOver[] = "%+v Passed over: its caller stopped waiting";
inline constexpr char kPassedOverCount[] = "%+v Passed over %+v tasks whose callers had stopped waiting";
// An SE's answer that redis did not take is pushed again while its caller
// waits: one line when the first push fails, one for the outcome.
inline constexpr char kAnswerPushFailed[] =
    "%+v ERROR: %+v; the answer is pushed again, backing off, while its caller waits";
inline constexpr char kAnswerPushedAgain[] = "%+v answer pushed after %+v failed tries";
inline constexpr char kAnswerLinesHeld[] = " (%+v lines like it held back before this one)";
inline constexpr char kAnsweredNotReplayed[] = "%+v answered, its answer on its way to the caller: not sent again";
inline constexpr char kAnswerPushGaveUp[] =
    "%+v ERROR: answer not pushed after %+v tries (%+v): its caller has stopped waiting";
inline constexpr char kStreamClosed[] = "stream is closed";
inline constexpr char kStreamBacklogFull[] = "stream send backlog is full";
inline constexpr char kStaleStream[] = "a newer stream of this SE and queue is registered";
inline constexpr char kStaleRegistration[] = "Not registering stream of SE %s on queue %s: it ended or a newer one is registered";

inline constexpr char kEnqueueResponseScript[] = "enqueue_response";
inline constexpr char kDropTaskScript[] = "drop_task";

// Queue binding.
inline constexpr char kTaskWasNil[] = "%+v ERROR: task was nil";
inline constexpr char kReceivedRequest[] = "%+v\nReceived Controller => SE RPC Request: %+v";
inline constexpr char kKillBrpop[] = "[killBrpop] [queue: %+v]";
inline constexpr char kFailedToKillBrpopBang[] = "%+v ERROR: Failed to kill brpop!";

// SE-to-controller relay.
inline constexpr char kNoSeToControllerRecord[] = "%+v ERROR: Could not find SEToControllerStreamData";
inline constexpr char kReceivedSeRequest[] = "%+v\nReceived SE => Controller RPC Request: %+v";
inline constexpr char kEnqueueFailed[] = "%+v ERROR: EnqueueTask failed with error: %+v";
// An enqueue the store did not take (no answer, or a state of the store
// that passes) is tried again: one line when the first try fails, one for
// the outcome.
inline constexpr char kEnqueueRetrying[] =
    "%+v ERROR: EnqueueTask failed on Redis Client %+v with error: %+v; tried again, backing off, while the request "
    "waits";
inline constexpr char kEnqueueStillRetrying[] =
    "%+v ERROR: EnqueueTask still not queued on Redis Client %+v after %+v failed tries, its last reply: %+v";
inline constexpr char kEnqueueQueuedAgain[] = "%+v queued after %+v failed tries";
inline constexpr char kEnqueueGaveUp[] =
    "%+v ERROR: EnqueueTask failed: not queued within the request's time-out (%+v failed tries), its last reply: %+v";
// Each relayed request is queued under a uuid of the proxy's making (an SE
// may give two requests one uuid); the lines name it beside the SE's.
inline constexpr char kQueuedAs[] = "%+v [queuedAs: %+v]";
// The store's time as the proxy reads it, for the end of a request's wait.
inline constexpr char kNoStoreTime[] = "TIME gave no time of the store";
// The reading of the store's time made again after a slow one, when it
// did not come (kEnqueueGaveUp's last reply, once the wait ends first).
inline constexpr char kTimeReadAgainNeverCame[] = "the time of the store, read again after a slow reading, never came: %+v";
inline constexpr char kTimeReadAgainGaveNone[] =
    "the time of the store, read again after a slow reading, came without a time: %+v";
// Said once per SE's stream record: the request's time-out, the longest
// wait of a relayed request, the wait it gets.
inline constexpr char kWaitCapped[] =
    "%+v WARNING: the request asks for a wait of %+v s, longer than a relayed request waits (%+v s): it waits %+v s "
    "(said once for this SE)";
// The last line of a plain stop.
inline constexpr char kStopUnqueued[] = "[stop] SE => Controller requests not queued within the grace: %+v%+v";
inline constexpr char kStopUnqueuedOfSe[] = " [seUuid: %+v] %+v";
inline constexpr char kEmptyResponse[] = "%+v ERROR: response data empty!";
inline constexpr char kWriteFailed[] = "%+v ERROR writing to stream: %+v";
inline constexpr char kSentSeResponse[] = "%+v\nSent SE => Controller RPC Response: %+v";

// Start-up: the gRPC library's offload threads could not be switched off.

// Debug service and trace settings.
inline constexpr char kDebugTable[] = "debugcontroller";
inline constexpr char kDebugObjectName[] = "se_rpc_proxy_debug";
inline constexpr char kCheckDebugModeError[] = "[checkDebugMode] ERROR: %+v";
inline constexpr char kDebugReadError[] = "ERROR: %+v";

// Context tag keys and function names.
inline constexpr char kFnRegisterControllerToSe[] = "registerControllerToSeStream";
inline constexpr char kFnUpdateStream[] = "UpdateStreamChannel";
inline constexpr char kFnClear[] = "clearInMemoryMessagesChannel";
inline constexpr char kFnRequestReceived[] = "requestReceivedChannel";
inline constexpr char kFnDropReceived[] = "dropTaskReceivedChannel";
inline constexpr char kFnReplay[] = "replayMessagesChannel";
inline constexpr char kFnResponseReceived[] = "responseReceivedChannel";
inline constexpr char kFnHandleResponse[] = "handleControllerToSeRPCResponse";
inline constexpr char kFnHandleDrop[] = "handleControllerToSeDropTask";
inline constexpr char kFnQueueConfig[] = "taskqueueQueueConfig";
inline constexpr char kFnHandleRequestFromQueue[] = "handleControllerToSeRPCRequest";
inline constexpr char kFnCleanupStream[] = "cleanupControllerToSeStream";
inline constexpr char kFnHandleRequestChannel[] = "handleRequestChannel";
inline constexpr char kFnHandleRequest[] = "handleRequest";
inline constexpr char kFnConnect[] = "Connect";

}  // namespace kuv::controller::serpcproxy
