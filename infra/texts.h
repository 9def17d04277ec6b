// Texts that the worker runtime's shared pieces write.
#pragma once

namespace kuv::infra {

// A store reached: its kind ("cluster state redis", "ZooKeeper", ...) and
// address.
inline constexpr char kStoreReached[] = "reached %s at %s";

// Address overrides that cannot be used (the variable and its value).
inline constexpr char kBadPortOverride[] = "%s=\"%s\" is not a port (1-65535)";
inline constexpr char kBadEndpointOverride[] =
    "%s=\"%s\" is not host:port (a host of letters, digits, dots and dashes or a bracketed IPv6 address; a port "
    "1-65535)";
// An override whose name the worker does not read (the variable and the
// nearest name it does read).
inline constexpr char kUnknownOverride[] = "%s is not an address override kuv-worker knows; the nearest is %s";
// ... named after a server of the local stack (the variable, the server's
// name there, the override of that server).
inline constexpr char kUnknownOverrideOfServer[] =
    "%s is not an address override kuv-worker knows; the local stack's %s is %s";
// ... named after the task-queue shards, which have none.
inline constexpr char kUnknownOverrideOfShards[] =
    "%s is not an address override kuv-worker knows; the task-queue shards' ports come from the cluster state "
    "(KUV_PORT_CLUSTER_STATE_REDIS)";
// ... with no known name near it (the variable).
inline constexpr char kUnknownOverrideNoneNear[] =
    "%s is not an address override kuv-worker knows, nor near one; the stores' are KUV_PORT_CLUSTER_STATE_REDIS, "
    "KUV_PORT_SCRIPT_STORE, KUV_PORT_DATASTORE_OBJECTS, KUV_PORT_DATASTORE_LOCKS, KUV_PORT_DB_CACHE, KUV_PORT_DB and "
    "KUV_PORT_ZOOKEEPER (the README's Configuration names the others)";

// A role's listeners that another process still holds (the addresses, how
// long it has waited, how often it tries).
inline constexpr char kListenWaiting[] =
    "still cannot listen on %s after %d s: the port is in use; trying again every %d ms";

// The plain stop of a process (SIGTERM, SIGINT).
inline constexpr char kStopping[] = "stopping (signal %d)";
inline constexpr char kStoppingAtOnce[] = "stopping at once (signal %d)";
inline constexpr char kStopSignalRepeated[] = "signal %d again within a second of the first: the same stop";
inline constexpr char kStopped[] = "stopped";
inline constexpr char kStopHookOverran[] = "stop: %s did not end within the grace";
inline constexpr char kStopLastOverran[] =
    "stop: the last steps (giving the lease up) did not end in time: a store does not answer; the lease lapses by "
    "itself";
// The last line of a process that ends because a thread it needs could not
// start (the system out of threads or memory), followed by the system's
// reason: an expected failure, ended with one line and a status.
inline constexpr char kNoThreadEnds[] =
    "ending: cannot start a thread this worker needs (the system is out of threads or memory): ";

inline constexpr char kProtobufObjectIsNil[] = "protobuf object is nil";
inline constexpr char kProtobufMarshalingError[] = "protobuf marshaling error: ";

// Redis clients. The nil-reply error is compared by callers, byte for byte.
inline constexpr char kRedisNil[] = "redis: nil";
inline constexpr char kRedisPoolTimeout[] = "redis %s: connection pool timeout: no free connection of %d within %d ms";
inline constexpr char kRedisScriptNotLoaded[] = "redis script %s is not loaded";

// Server-side scripts: the index key, the source key prefix and the
// datastore loader's lines.
inline constexpr char kLuaScriptHashKey[] = "lua_script_hash";
inline constexpr char kScriptKeyPrefix[] = "script:";
inline constexpr char kLuaScriptHashMissing[] = "lua_script_hash does not exist in redis";
inline constexpr char kLuaScriptHashUnmarshal[] = "Could not unmarshal lua_script_hash";
inline constexpr char kLuaScriptGetRetry[] = "Could not get lua script %s error %s retrying...";

// Cluster state: files, keys and the reader's lines.
inline constexpr char kZkServersFile[] = "/var/lib/kuv/etc/zk_servers.txt";
inline constexpr char kClusterConfFile[] = "/var/lib/kuv/etc/cluster.conf";
inline constexpr char kVersionFile[] = "/bootstrap/VERSION";
inline constexpr char kClusterLeaderKey[] = "CLUSTER_LEADER";
inline constexpr char kServiceCommandKey[] = "service_command";
inline constexpr char kServiceStatusKey[] = "service_status";
inline constexpr char kUpgradeJournalKey[] = "upgrade_journal";
inline constexpr char kUpgradeJournalState[] = "state";
inline constexpr char kLocalhost[] = "localhost";
inline constexpr char kStatusUp[] = "up";
inline constexpr char kStatusDown[] = "down";
inline constexpr char kRoleMaster[] = "master";
inline constexpr char kRoleSlave[] = "slave";
inline constexpr char kNodeIdVip[] = "vip";
inline constexpr char kNilValue[] = "<nil>";
inline constexpr char kUnableToGetRedisClient[] = "Unable to get redis client at %s:%d - %s";
inline constexpr char kNoClusterLeader[] = "could not find Cluster leader";
inline constexpr char kNoControllerVersion[] = "unable to retrieve controller version! things might break";
inline constexpr char kControllerVersion[] = "%s(%s) %s";
// Names under this domain are host names already; others are looked up in
// the node file.
inline constexpr char kClusterLocalSuffix[] = ".kuvnet.internal";

// Cluster watcher.
inline constexpr char kClusterInfoKey[] = "CLUSTER_INFO_KEY";
inline constexpr char kMembersLeader[] = "CLUSTER_MEMBERS_LEADER";
inline constexpr char kMembersConfigured[] = "CLUSTER_MEMBERS_CONFIGURED";
inline constexpr char kMembersActive[] = "CLUSTER_MEMBERS_ACTIVE";
inline constexpr char kClusterInfoPattern[] = "__keyspace@0__:CLUSTER_INFO_KEY";
inline constexpr char kCreatingClient[] = "Creating client for server %s";
inline constexpr char kUnableToConnectServer[] = "Unable to connect to server %s: %s";
inline constexpr char kLookingForActiveServer[] = "Looking for active server...";
inline constexpr char kNoLeaderInfo[] = "Unable to find leader info on %s: %s";
inline constexpr char kActiveServerNotMember[] = "Active server %s not in active members %s";
inline constexpr char kWatching[] = "Watching %s";
inline constexpr char kExitingWatch[] = "Exiting watch due to redis error: %s";
inline constexpr char kMessageReceived[] = "Message received: %s";
inline constexpr char kUnableToProcessActiveInfo[] = "Unable to process active info: %s";

// Service watcher.
inline constexpr char kServicePattern[] = "__keyspace@0__:service_*";
inline constexpr char kLocalCmdqChannel[] = "local_cmdq";
inline constexpr char kFinishedSync[] = "finished sync, changed %s, deferred change %s";
inline constexpr char kAddedNode[] = "Added node %s";
inline constexpr char kRemovedNode[] = "Removed node %s";
inline constexpr char kCannotWatchNode[] = "Cannot watch node %s (tried again later): %s";
inline constexpr char kUnableToObtainServiceCommand[] = "Unable to obtain service command from redis on %s: %s";
inline constexpr char kMalformedServiceCommand[] =
    "Service command of %s on %s is not a command (JSON with a list of processes): %s";
inline constexpr char kErrorSubscribingCmdq[] = "Error subscribing to CMDQ ";
inline constexpr char kErrorReceivingPubsub[] = "Error receiving Pubsub Message for node %s: %s";
inline constexpr char kNodeChanged[] = "Node %s changed";

}  // namespace kuv::infra
