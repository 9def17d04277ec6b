/*
 * Turns the service's RPC messages into requests for a cloud's scheduler, and reports what became
 * of a reconcile or an allocation. ConverttoRequest picks the request by the message's type, while
 * GetUpdateVipRequest compares the old and new sides of an update and chooses an allocation, a
 * delete or nothing. Both build deletes through DeleteRequestFromVipInfo and then adjust the
 * result. ReconcileTicket gathers its state through Began and Defer and reports it from its
 * destructor, so letting go of the ticket is what delivers the outcome.
 */
#include "controller/cloudconnector/requests.h"

#include <google/protobuf/message.h>

#include <algorithm>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "controller/cloudconnector/cc_utils.h"
#include "controller/cloudconnector/ec2_fence.h"
#include "controller/cloudconnector/texts.h"
#include "utils/log_safe.h"

namespace kuv::controller::cloudconnector {

namespace {

std::string CloudIdOf(const std::string& cc_id) { return cc_id.empty() ? kDefaultCloudId : cc_id; }

template <class Repeated>
std::vector<::VsProtocol> Unique(const Repeated& services) {
  return GetUniqueServices(std::vector<::VsProtocol>(services.begin(), services.end()));
}

std::string ServicesText(const std::vector<::VsProtocol>& services) {
  return absl::StrJoin(services, " ", [](std::string* out, const ::VsProtocol& s) {
    absl::StrAppend(out, "{", s.ShortDebugString(), "}");
  });
}

const char* Bool(bool b) { return b ? "true" : "false"; }

}  // namespace

// The two-argument callback is wrapped to fit Done, and the reasons are dropped. The wrapper is
// never empty itself, so an empty callback has to be caught inside it.
ReconcileTicket::ReconcileTicket(std::function<void(bool ran, bool writes_deferred)> done)
    : done_([done = std::move(done)](bool ran, bool writes_deferred, const std::string&) {
        if (done) done(ran, writes_deferred);
      }) {}

ReconcileTicket::ReconcileTicket(Done done) : done_(std::move(done)) {}

// Without Began, both ran and writes_deferred are false. Otherwise the count taken at Began is
// compared with the count now: 7 then and 8 now gives writes_deferred true and ran false, even if
// Defer was never called. The callback runs on the thread that destroys the ticket.
ReconcileTicket::~ReconcileTicket() {
  const bool writes_deferred = began_.load() && Ec2WritesDeferred() != refused_at_begin_.load();
  const bool ran = began_.load() && !deferred_.load() && !writes_deferred;
  if (done_) done_(ran, writes_deferred, ran ? std::string() : Missing());
}

// The count is stored before began_ is set, so whoever sees began_ true has the count to compare
// with.
void ReconcileTicket::Began() {
  refused_at_begin_.store(Ec2WritesDeferred());
  began_.store(true);
}

void ReconcileTicket::Defer(const std::string& why) {
  deferred_.store(true);
  // A few reasons say what was missing; a cloud with thousands of them
  // counts the rest.
  constexpr size_t kKept = 5;
  std::lock_guard lock(mu_);
  if (std::find(missing_.begin(), missing_.end(), why) != missing_.end()) return;
  // With seven different reasons the first five are kept and more_ ends at 2, which Missing
  // appends as a count.
  if (missing_.size() < kKept) {
    missing_.push_back(why);
  } else {
    ++more_;
  }
}

std::string ReconcileTicket::Missing() const {
  std::lock_guard lock(mu_);
  std::string out = absl::StrJoin(missing_, "; ");
  if (more_ > 0) absl::StrAppend(&out, absl::StrFormat(kMissingMore, more_));
  return out;
}

std::shared_ptr<ReconcileTicket> TicketOf(const Request& request) {
  const auto* r = dynamic_cast<const ReconcileRequest*>(&request);
  return r != nullptr ? r->ticket : nullptr;
}

void RequestBase::Init(std::string cloud_uuid, std::string object_id, RequestType type, ::CloudType cloud_type) {
  cloudUUID = std::move(cloud_uuid);
  objectID = std::move(object_id);
  reqType = type;
  cloudType = cloud_type;
}

std::string RequestBase::String() const {
  return absl::StrCat("{cloudUUID:", utils::LogSafe(cloudUUID), " cloudType:", static_cast<int>(cloudType),
                      " reqType:", static_cast<int>(reqType), " objectID:", utils::LogSafe(objectID), "}");
}

std::string VipFipRequest::String() const {
  using utils::LogSafe;
  return absl::StrCat("{RequestBase:", RequestBase::String(), " SeID:", LogSafe(SeID), " Nic:", LogSafe(Nic),
                      " Vip:", LogSafe(Vip), " Fip:", LogSafe(Fip), " Cookie:", LogSafe(Cookie), " Mac:", LogSafe(Mac),
                      " IsPrimary:", Bool(IsPrimary), " SeGroupUUID:", LogSafe(SeGroupUUID), " Services:[",
                      ServicesText(Services), "]", " Kuvallocedfip:", Bool(Kuvallocedfip), " Vsuuid:", LogSafe(Vsuuid),
                      " Delfip:", Bool(Delfip), " Delvip:", Bool(Delvip), " Releasefip:", Bool(Releasefip),
                      " OfUpdate:", Bool(OfUpdate), "}");
}

std::string UpdateVipRequest::String() const {
  return absl::StrCat("{RequestBase:", RequestBase::String(), " Vsuuid:", utils::LogSafe(Vsuuid),
                      " IsAllocateVip:", Bool(IsAllocateVip), " IsAllocateFip:", Bool(IsAllocateFip), " Req:{",
                      Req ? Req->ShortDebugString() : "", "}}");
}

std::shared_ptr<UpdateVipReplySlot> MakeUpdateVipReplySlot() { return std::make_shared<UpdateVipReplySlot>(1); }

// The deadline is the present moment, so a full slot fails the put at once. The slot is closed
// whether or not the put succeeded.
bool PutUpdateVipReply(UpdateVipReplySlot& slot, ::cc_update_vip_rsp reply) {
  const bool put = slot.PushUntil(reply, UpdateVipReplySlot::Clock::now()) == utils::ChannelStatus::kOk;
  slot.Close();
  return put;
}

// Sets all three delete flags; a caller that wants less clears them afterwards. Vsuuid stays empty
// until the caller fills it in.
std::shared_ptr<VipFipRequest> DeleteRequestFromVipInfo(const std::string& cc_id, const ::cc_vip_info& info,
                                                        ::CloudType cloud_type) {
  auto r = std::make_shared<VipFipRequest>();
  r->Init(CloudIdOf(cc_id), CloudIdOf(cc_id), kDeleteVip, cloud_type);
  r->Vip = info.vip().addr();
  r->Fip = info.fip().addr();
  r->Kuvallocedfip = info.kuv_alloced_fip();
  r->Delvip = r->Delfip = r->Releasefip = true;
  return r;
}

RequestPtr ConverttoRequest(const google::protobuf::Message& message, ::CloudType cloud_type) {
  if (const auto* m = dynamic_cast<const ::cc_attach_ip_req*>(&message)) {
    auto r = std::make_shared<VipFipRequest>();
    r->Init(CloudIdOf(m->cc_id()), CloudIdOf(m->cc_id()), kAttachIp, cloud_type);
    r->SeID = m->se_vm_uuid();
    r->Vip = m->ip_pfx().ip_addr().addr();
    r->Fip = m->fip().addr();
    r->Cookie = m->cookie();
    r->Mac = m->mac_addr();
    r->IsPrimary = m->is_primary();
    r->SeGroupUUID = m->se_group_uuid();
    r->Services = Unique(m->services());
    r->Vsuuid = m->vs_uuid();
    return r;
  }
  if (const auto* m = dynamic_cast<const ::cc_detach_ip_req*>(&message)) {
    auto r = std::make_shared<VipFipRequest>();
    r->Init(CloudIdOf(m->cc_id()), CloudIdOf(m->cc_id()), kDetachIp, cloud_type);
    r->SeID = m->se_vm_uuid();
    r->Vip = m->ip_pfx().ip_addr().addr();
    r->Fip = m->fip().addr();
    r->Cookie = m->cookie();
    r->Mac = m->mac_addr();
    r->SeGroupUUID = m->se_group_uuid();
    r->Services = Unique(m->services());
    r->Vsuuid = m->vs_uuid();
    return r;
  }
  if (const auto* m = dynamic_cast<const ::cc_sync_services_req*>(&message)) {
    auto r = std::make_shared<VipFipRequest>();
    r->Init(CloudIdOf(m->cc_id()), CloudIdOf(m->cc_id()), kSyncServices, cloud_type);
    r->SeID = m->se_vm_uuid();
    r->SeGroupUUID = m->se_group_uuid();
    r->Services = Unique(m->services());
    return r;
  }
  if (const auto* m = dynamic_cast<const ::cc_delete_vip_req*>(&message)) {
    if (!m->has_old()) return nullptr;
    auto r = DeleteRequestFromVipInfo(m->cc_id(), m->old(), cloud_type);
    r->Vsuuid = m->vs_uuid();
    return r;
  }
  return nullptr;
}

UpdateVipDecision GetUpdateVipRequest(std::shared_ptr<const ::cc_update_vip_req> req, ::CloudType cloud_type,
                                      std::shared_ptr<UpdateVipReplySlot> reply) {
  const bool has_old = req->has_old();
  const bool has_new = req->has_new_();
  // Protobuf returns a default instance for an unset message field, so o and n can be read even
  // when a side is missing.
  const ::cc_vip_info& o = req->old();
  const ::cc_vip_info& n = req->new_();
  const bool free_old = req->free_old();

  const bool alloc_vip = has_new && !n.has_vip() && n.alloc_vip();
  const bool alloc_fip = has_new && !n.has_fip() && n.alloc_fip();
  // The old VIP goes only when both sides name an address and these differ: A to B deletes A, A to
  // no address keeps it.
  const bool del_vip = has_new && has_old && free_old && o.vip().has_addr() && n.vip().has_addr() &&
                       o.vip().addr() != n.vip().addr();
  // Unlike the VIP, an old elastic IP also goes when the new side has none: A to B and A to
  // nothing both delete A.
  const bool del_fip = has_new && has_old && free_old && o.fip().has_addr() &&
                       (!n.has_fip() || (n.fip().has_addr() && n.fip().addr() != o.fip().addr()));

  UpdateVipDecision out;
  // An allocation takes precedence: del_vip or del_fip may be true as well, but only the
  // allocation request is returned. The old addresses can still be read from the message kept in
  // Req.
  if (alloc_vip || alloc_fip) {
    auto r = std::make_shared<UpdateVipRequest>();
    r->Init(CloudIdOf(req->cc_id()), n.vip_subnet(), kUpdateVip, cloud_type);
    r->Vsuuid = req->vs_uuid();
    r->IsAllocateVip = alloc_vip;
    r->IsAllocateFip = alloc_fip;
    r->Resp = std::move(reply);
    // Moved last, because o, n and the ids above are read through req.
    r->Req = std::move(req);
    out.request = std::move(r);
    out.answer_now = false;
    return out;
  }
  // No allocation will fill the slot, so it is closed for a reader not to wait on it.
  if (reply) reply->Close();
  if (del_vip || del_fip) {
    auto r = DeleteRequestFromVipInfo(req->cc_id(), o, cloud_type);
    r->Vsuuid = req->vs_uuid();
    r->OfUpdate = true;
    // Narrowed to what changed, while Releasefip stays true from the helper: a changed elastic IP
    // alone gives Delvip false and Delfip true.
    r->Delvip = del_vip;
    r->Delfip = del_fip;
    out.request = std::move(r);
  } else if (o.fip().has_addr() && !(has_new && n.has_fip())) {
    // Reached when the update no longer has the old elastic IP but does not free it: free_old is
    // false, or there is no new side. Releasefip is cleared, so the request asks for no release.
    auto r = DeleteRequestFromVipInfo(req->cc_id(), o, cloud_type);
    r->Vsuuid = req->vs_uuid();
    r->OfUpdate = true;
    r->Delvip = false;
    r->Delfip = true;
    r->Releasefip = false;
    out.request = std::move(r);
  }
  return out;
}

}  // namespace kuv::controller::cloudconnector
