// Texts of the datastore client, datastore transactions and the
// notification infrastructure: errors, log lines, keys and queue names.
// Callers and tests compare them byte for byte.
#pragma once

namespace kuv::infra {

// Datastore: scripts.
inline constexpr char kDbGetVer[] = "db_get_ver";
inline constexpr char kDbGetV2[] = "db_get_v2";
inline constexpr char kDbGetKeys[] = "db_get_keys";
inline constexpr char kDbSave[] = "db_save";
inline constexpr char kDbSaveLock[] = "db_save_lock";
inline constexpr char kDbDel[] = "db_del";
inline constexpr char kDbDelLock[] = "db_del_lock";
inline constexpr char kDbSetWatch[] = "db_set_watch";
inline constexpr char kDbClearWatch[] = "db_clear_watch";
inline constexpr char kDbNotify[] = "db_notify";
inline constexpr char kDbClearNotifPending[] = "db_clear_notif_pending";
inline constexpr char kDbAcquireLocks[] = "db_acquire_locks";
inline constexpr char kDbReleaseLocks[] = "db_release_locks";
inline constexpr char kEnqueueTaskV2[] = "enqueue_task_v2";

// Datastore: the cluster service and the fixed keys of the calls.
inline constexpr char kDatastoreObjectsService[] = "datastore_objects";
inline constexpr char kDbNotifyCreate[] = "create";
inline constexpr char kDbNotifyDel[] = "del";
inline constexpr char kDbNotifyUpdate[] = "update";
inline constexpr char kDbNotifySpecial[] = "special";
inline constexpr char kDbNotifyNormal[] = "normal";
inline constexpr char kDbNotifyFunctionPrefix[] = "f_";
inline constexpr char kLockDirectionDown[] = "down";
inline constexpr char kLockModeWrite[] = "w";

// Datastore: errors and log lines.
inline constexpr char kGetNotFound[] = "GET operation [%s:%s] failed. Object not found";
inline constexpr char kGetVerError[] = "Error retrieving version from datastore: ";
inline constexpr char kGetAllKeysError[] = "[ERROR] [GetAllKeys] ";
inline constexpr char kBothNil[] = "both config and runtime are nil";
inline constexpr char kSaveError[] = "[ERROR] [Save] ";
inline constexpr char kSaveLockError[] = "[ERROR] [SaveLock] ";
inline constexpr char kDeleteError[] = "[ERROR] [Delete] ";
inline constexpr char kDeleteLockError[] = "[ERROR] [DeleteLock] ";
inline constexpr char kSetWatchError[] = "[ERROR] [SetWatch] ";
// A script call that failed, naming the script and the store: "script %s
// on %s: %s".
inline constexpr char kScriptFailedOn[] = "script %s on %s: %s";
inline constexpr char kClearWatchError[] = "[ERROR] [ClearWatch] ";
inline constexpr char kWatchesSetAgain[] = "notification watches of this worker set again (%d tables)";
inline constexpr char kDbNotifyError[] = "[ERROR] [DbNotify] ";
inline constexpr char kClearNotifyPendingError[] = "[ERROR] [ClearNotifyPending] ";
inline constexpr char kAcquireLocksCallError[] = "[ERROR] [AcquireLocks] calling db_acquire_locks script";
inline constexpr char kAcquireLocksJsonError[] = "[ERROR] [AcquireLocks] unmarshaling json data: ";
inline constexpr char kLocksUnavailable[] = "Locks are unavailable at this time";
inline constexpr char kReleaseLocksError[] = "[ERROR] [ReleaseLocks] ";
// Replies of a shape the calls do not expect.
inline constexpr char kStoredTypeMismatch[] = "object %s:%s holds a %s where a %s belongs";
inline constexpr char kBadReply[] = "unexpected reply of %s: %s";
inline constexpr char kPipelineFailed[] = "datastore pipeline to %s failed: %s";

// Datastore transactions.
inline constexpr char kLockFailed[] = "[ERROR]: Unable to acquire lock for resource: %s";
inline constexpr char kTransactionError[] = "[ERROR]: %s";
inline constexpr char kPairError[] = "ERROR: %s";
inline constexpr char kBaseObjectTable[] = "baseobject";
inline constexpr char kBaseObjectRuntimeName[] = "BaseObjectRuntime";
inline constexpr char kDbNotificationOption[] = "db_notification";
inline constexpr char kBaseObjDbNotificationOption[] = "base_obj_db_notification";

// Notification infrastructure.
inline constexpr char kNotificationQueue[] = "notify-kuv-worker:%s-%s";
// The uuid of a delivery mark: "delivery-mark-<run>-<number>".
inline constexpr char kDeliveryMarkPrefix[] = "delivery-mark-";
inline constexpr char kDeliveryMarkFailed[] = "a mark of the delivery of queue %s was not queued: %s";
inline constexpr char kNotifyCreate[] = "CREATE";
inline constexpr char kNotifyUpdate[] = "UPDATE";
inline constexpr char kNotifyDelete[] = "DELETE";
inline constexpr char kBadTable[] = "received bad table ";
inline constexpr char kBothPbNilError[] = "[ERROR] Both pb and pb_runtime are nil. Returning.";
inline constexpr char kIgnoringNotification[] =
    "Ignoring create/update notification for object %s uuid %s version %d handled version %d";
inline constexpr char kPbAndRuntimeNil[] = "pb and pb runtime are nil";
inline constexpr char kNotificationReadAgain[] =
    "notification of %s %s not read, the datastore does not answer: reading again in %d ms";
inline constexpr char kNotificationReadFailed[] = "notification of %s %s not read (%s): reading again in %d ms";
// A delete whose object the datastore holds (made again under its uuid):
// handed over as the object it holds, or not at all.
inline constexpr char kDeleteHandedAsStored[] =
    "delete of %s %s handed over as the object the datastore holds (version %d): it was made again under its uuid";
inline constexpr char kDeleteOfStoredObject[] =
    "delete of %s %s not handed over: the datastore holds the object (version %d) without the parts the delete names";

// Secure-channel mappings.
inline constexpr char kSecureChannelMappingTable[] = "securechannelmapping";

}  // namespace kuv::infra
