// Requests: the units of work the cloud connector's service hands to a
// cloud's task scheduler (attach, detach and delete of VIP addresses, service
// syncs, VIP updates that need an allocation, reconciles), and their
// conversion from the service's RPC messages.
//
// Thread-safe: a request is immutable once converted and may be read from
// the scheduler's loop and the runner's workers at once. The reply slot of
// an UpdateVipRequest is the only shared mutable part (one writer, the
// allocation task; one reader, the waiting handler).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "cloud_connector_rpc.pb.h"
#include "common.pb.h"
#include "utils/channel.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace kuv::controller::cloudconnector {

enum RequestType : int {
  kAttachIp = 0,
  kDetachIp = 1,
  kDeleteVip = 2,
  kSyncServices = 3,
  kUpdateVip = 4,
  kReconcile = 5,
};

// The cloud id of a request message without one.
inline constexpr char kDefaultCloudId[] = "cloud-0";

class Request {
 public:
  virtual ~Request() = default;
  virtual ::CloudType GetCloudType() const = 0;
  virtual const std::string& GetCloudUUID() const = 0;
  virtual const std::string& GetObjectID() const = 0;
  virtual RequestType GetType() const = 0;
  // The request with its field names, for the log.
  virtual std::string String() const = 0;
};

using RequestPtr = std::shared_ptr<const Request>;

class RequestBase : public Request {
 public:
  void Init(std::string cloud_uuid, std::string object_id, RequestType type, ::CloudType cloud_type);

  ::CloudType GetCloudType() const override { return cloudType; }
  const std::string& GetCloudUUID() const override { return cloudUUID; }
  const std::string& GetObjectID() const override { return objectID; }
  RequestType GetType() const override { return reqType; }
  std::string String() const override;

  std::string cloudUUID;
  ::CloudType cloudType = ::CLOUD_NONE;
  RequestType reqType = kAttachIp;
  std::string objectID;
};

// What a reconcile that is owed learns of its run: told once, when the
// last hold on it goes (its batch ended, or it was dropped unrun), whether
// it ran whole: taken up by its generator, every read it needed answered,
// and no EC2 write of the process refused meanwhile for want of the lease
// (which may have been one of its own), and whether such a refusal came
// while it ran; and, when it did not run whole, what it missed (the
// reasons Defer was given, for a line). Thread-safe.
class ReconcileTicket {
 public:
  using Done = std::function<void(bool ran, bool writes_deferred, const std::string& missing)>;
  explicit ReconcileTicket(std::function<void(bool ran, bool writes_deferred)> done);
  explicit ReconcileTicket(Done done);
  ~ReconcileTicket();
  ReconcileTicket(const ReconcileTicket&) = delete;
  ReconcileTicket& operator=(const ReconcileTicket&) = delete;
  // The generator took it up.
  void Began();
  // A read or a change it needed was not made (`why`, for the line):
  // what it would have done is not known.
  void Defer(const std::string& why);
  // What it missed so far: the first reasons given, each once.
  std::string Missing() const;

 private:
  Done done_;
  std::atomic<bool> began_{false};
  std::atomic<bool> deferred_{false};
  std::atomic<uint64_t> refused_at_begin_{0};
  mutable std::mutex mu_;
  std::vector<std::string> missing_ ABSL_GUARDED_BY(mu_);
  int more_ ABSL_GUARDED_BY(mu_) = 0;  // reasons beyond those kept
};

// A reconcile of one cloud: cloud uuid and object id are both the cloud id.
class ReconcileRequest : public RequestBase {
 public:
  ReconcileRequest(const std::string& cloud_id, ::CloudType cloud_type,
                   std::shared_ptr<ReconcileTicket> ticket = nullptr)
      : ticket(std::move(ticket)) {
    Init(cloud_id, cloud_id, kReconcile, cloud_type);
  }
  // Held by the scheduler until the reconcile's batch ended.
  std::shared_ptr<ReconcileTicket> ticket;
};
// The ticket of a reconcile request (none for other requests).
std::shared_ptr<ReconcileTicket> TicketOf(const Request& request);

class VipFipRequest : public RequestBase {
 public:
  std::string String() const override;

  std::string SeID;
  std::string Nic;
  std::string Vip;
  std::string Fip;
  std::string Cookie;
  std::string Mac;
  bool IsPrimary = false;
  std::string SeGroupUUID;
  std::vector<::VsProtocol> Services;
  bool Kuvallocedfip = false;
  std::string Vsuuid;
  bool Delfip = false;
  bool Delvip = false;
  bool Releasefip = false;
  // A delete made of an update of the service (its VIP or elastic IP
  // changed): the service lives on, unlike a delete's.
  bool OfUpdate = false;
};

// Where the allocation task leaves the one reply of an update-VIP handler.
// A slot of one: the task's put never waits, so a handler that gave up
// cannot hold a runner worker; the task closes it after its put.
using UpdateVipReplySlot = utils::Channel<::cc_update_vip_rsp>;
std::shared_ptr<UpdateVipReplySlot> MakeUpdateVipReplySlot();
// The allocation's one reply: put without waiting, then the slot closed.
// False when the slot had no room (or was closed).
bool PutUpdateVipReply(UpdateVipReplySlot& slot, ::cc_update_vip_rsp reply);

class UpdateVipRequest : public RequestBase {
 public:
  std::string String() const override;

  std::string Vsuuid;
  bool IsAllocateVip = false;
  bool IsAllocateFip = false;
  std::shared_ptr<UpdateVipReplySlot> Resp;
  std::shared_ptr<const ::cc_update_vip_req> Req;
};

// The request of an attach, detach, delete-VIP or sync-services message;
// none for a delete without `old` and for any other message.
RequestPtr ConverttoRequest(const google::protobuf::Message& message, ::CloudType cloud_type);

// The delete request made from a VIP's information (kind 2, deleting and
// releasing all).
std::shared_ptr<VipFipRequest> DeleteRequestFromVipInfo(const std::string& cc_id, const ::cc_vip_info& info,
                                                        ::CloudType cloud_type);

struct UpdateVipDecision {
  RequestPtr request;     // none when nothing is to be done in the cloud
  bool answer_now = true;  // false: the caller waits on the reply slot
};

// What an update-VIP message asks: an allocation (the caller waits for its
// reply), a delete or disassociation of the old addresses, or nothing. The
// slot is closed unless an allocation is requested.
UpdateVipDecision GetUpdateVipRequest(std::shared_ptr<const ::cc_update_vip_req> req, ::CloudType cloud_type,
                                      std::shared_ptr<UpdateVipReplySlot> reply);

}  // namespace kuv::controller::cloudconnector
