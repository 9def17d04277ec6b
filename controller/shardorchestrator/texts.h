// Texts of the shard orchestrator (role shard_orchestrator).
#pragma once

namespace kuv::controller::shardorchestrator {

inline constexpr char kUpdatedActiveMembers[] = "Updated active members: %s";
// A sharder's write and push that got no thread of its own (uuid, why).
inline constexpr char kWriteInline[] = "no thread for the write of sharder %s, written in turn: %s";
inline constexpr char kWroteHash[] = "Wrote hash for sharder %s - %s";
inline constexpr char kSaveFailed[] = "Unable to place shard pb in datastore %s: %s";
inline constexpr char kWriteFailed[] =
    "Unable to write to output redis; there might be a bug with the output client";
inline constexpr char kPushFailed[] = "Unable to send shard %s to the SE resource manager: %s";
inline constexpr char kPushTimedOut[] = "Unable to send shard %s to the SE resource manager: no reply in time";
inline constexpr char kEmptyMembership[] =
    "Cluster membership read with no leader and no active members (its store lost its state); "
    "keeping the last members and records";
inline constexpr char kRecordMissing[] = "Shard record %s missing from the datastore; writing it again";
inline constexpr char kRecordDiffers[] =
    "Shard record %s in the datastore is not the current ring; writing it again";
inline constexpr char kRecordCheckFailed[] = "Unable to look up shard record %s: %s";
// Once, when another run of the worker's uuid took the lease over.
inline constexpr char kTakenOver[] =
    "Shard orchestrator: another run of this worker took its lease over; this run writes and pushes no further "
    "shard record and stops following the cluster";
// A record left to that run (uuid).
inline constexpr char kRecordLeft[] =
    "Shard record %s neither written nor pushed: another run of this worker took the lease over";
inline constexpr char kPushLeft[] = "Shard record %s not pushed: another run of this worker took the lease over";
// A record whose save or push waits while no lease store has answered
// lately that this run holds its lease (uuid): written and pushed once one
// does.
inline constexpr char kRecordWaits[] =
    "Shard record %s not written or pushed now: this run's lease is not confirmed; it is once the lease is";
inline constexpr char kOwedDone[] = "Shard records kept back while this run's lease was not confirmed are written now";

// The datastore table and message name of the records.
inline constexpr char kShardTable[] = "shard";
inline constexpr char kShardPbName[] = "Shard";

}  // namespace kuv::controller::shardorchestrator
