// Requests made from the service's messages: the field mapping of attaches,
// detaches, syncs and deletes, and what a VIP update asks for.

#include "controller/cloudconnector/requests.h"

#include <gtest/gtest.h>

#include "controller/cloudconnector/cc_utils.h"
#include "tests/support/text_proto.h"

namespace kuv::cc_service_test {
namespace {

namespace cc = controller::cloudconnector;
using testing::Text;

// Writes each service as its port, a slash and the number of its protocol type, then a space, in
// the order given. One string comparison thus checks order, count and dropped repeats together;
// the end of a port range is not part of the text.
std::string Ports(const std::vector<::VsProtocol>& services) {
  std::string out;
  for (const auto& s : services) out += std::to_string(s.service_port()) + "/" + std::to_string(s.type()) + " ";
  return out;
}

// The message sets every field an attach carries except cc_id. Its four services hold one exact
// repeat, the third, and one that shares its port with the first but not its type, the fourth.
TEST(Requests, AttachCarriesItsFieldsAndEachServiceOnceInFirstPosition) {
  const auto req = Text<::cc_attach_ip_req>(R"(
      mac_addr: "0a:00:00:00:00:01" se_vm_uuid: "se-1" is_primary: true vs_uuid: "vs-1" cookie: "ck"
      se_group_uuid: "sg-1" tenant_uuid: "t-1"
      ip_pfx { ip_addr { addr: "10.0.0.5" type: V4 } mask: 32 }
      fip { addr: "52.0.0.1" type: V4 }
      services { service_port: 443 service_port_end: 443 type: PROTOCOL_TYPE_TCP_PROXY }
      services { service_port: 80 service_port_end: 80 type: PROTOCOL_TYPE_TCP_PROXY }
      services { service_port: 443 service_port_end: 443 type: PROTOCOL_TYPE_TCP_PROXY }
      services { service_port: 443 service_port_end: 443 type: PROTOCOL_TYPE_UDP_PROXY })");
  // The fields checked below belong to VipFipRequest, not to the base request. The cast gives null
  // both for a refused message and for a request of another kind, so the assertion covers both
  // before the first dereference.
  auto r = std::dynamic_pointer_cast<const cc::VipFipRequest>(cc::ConverttoRequest(req, ::CLOUD_AWS));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->GetType(), cc::kAttachIp);
  // The message names no cloud, so the request falls back to "cloud-0", which is also its object
  // id.
  EXPECT_EQ(r->GetCloudUUID(), "cloud-0");
  EXPECT_EQ(r->GetObjectID(), "cloud-0");
  EXPECT_EQ(r->GetCloudType(), ::CLOUD_AWS);
  EXPECT_EQ(r->SeID, "se-1");
  EXPECT_EQ(r->Vip, "10.0.0.5");
  EXPECT_EQ(r->Fip, "52.0.0.1");
  EXPECT_EQ(r->Cookie, "ck");
  EXPECT_EQ(r->Mac, "0a:00:00:00:00:01");
  EXPECT_TRUE(r->IsPrimary);
  EXPECT_EQ(r->SeGroupUUID, "sg-1");
  EXPECT_EQ(r->Vsuuid, "vs-1");
  // Port and type together decide what a repeat is: 443/0, 80/0, 443/0, 443/3 becomes 443/0, 80/0,
  // 443/3, with the second 443/0 dropped and the first keeping its place.
  EXPECT_EQ(Ports(r->Services), "443/0 80/0 443/3 ");
  EXPECT_FALSE(r->Delvip || r->Delfip || r->Releasefip || r->Kuvallocedfip);
}

TEST(Requests, ConversionTable) {
  struct Case {
    const char* name;
    // Held by its base class, so that one table can mix message types.
    std::unique_ptr<google::protobuf::Message> message;
    // When false, the conversion must return null and the columns after this one are not read.
    bool made;
    cc::RequestType type;
    std::string cloud;
    std::string vip;
    std::string se;
  };
  // Filled by push_back because a Case owns its message through a unique_ptr and cannot be copied
  // out of an initializer list.
  std::vector<Case> cases;
  cases.push_back({"detach with its cloud", std::make_unique<::cc_detach_ip_req>(Text<::cc_detach_ip_req>(
                       R"(cc_id: "c-7" se_vm_uuid: "se-2" ip_pfx { ip_addr { addr: "10.0.0.6" type: V4 } mask: 32 })")),
                   true, cc::kDetachIp, "c-7", "10.0.0.6", "se-2"});
  // A missing prefix does not refuse the attach: the request is made with an empty Vip.
  cases.push_back({"attach without ip_pfx", std::make_unique<::cc_attach_ip_req>(Text<::cc_attach_ip_req>(
                       R"(mac_addr: "m" se_vm_uuid: "se-3")")),
                   true, cc::kAttachIp, "cloud-0", "", "se-3"});
  cases.push_back({"sync", std::make_unique<::cc_sync_services_req>(Text<::cc_sync_services_req>(
                       R"(cc_id: "c-8" se_vm_uuid: "se-4" vs_uuids: "vs-9")")),
                   true, cc::kSyncServices, "c-8", "", "se-4"});
  // Without old there is no address to delete, so no request comes back, although the VS is named.
  cases.push_back({"delete without old", std::make_unique<::cc_delete_vip_req>(Text<::cc_delete_vip_req>(
                       R"(tenant_uuid: "t" vs_uuid: "vs-1")")),
                   false, cc::kDeleteVip, "", "", ""});
  cases.push_back({"delete with old", std::make_unique<::cc_delete_vip_req>(Text<::cc_delete_vip_req>(
                       R"(cc_id: "c-9" tenant_uuid: "t" vs_uuid: "vs-1" port_uuid: "p"
                          old { vip { addr: "10.1.1.1" type: V4 } })")),
                   true, cc::kDeleteVip, "c-9", "10.1.1.1", ""});
  cases.push_back({"another message", std::make_unique<::cc_req>(), false, cc::kAttachIp, "", "", ""});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = cc::ConverttoRequest(*c.message, ::CLOUD_AWS);
    // An assertion returns from the whole test, so a failing row also keeps the later rows from
    // running.
    ASSERT_EQ(r != nullptr, c.made);
    if (!c.made) continue;
    EXPECT_EQ(r->GetType(), c.type);
    EXPECT_EQ(r->GetCloudUUID(), c.cloud);
    EXPECT_EQ(r->GetObjectID(), c.cloud);
    // Syncs and deletes share the VipFipRequest type with attaches and detaches; GetType tells
    // them apart.
    auto v = std::dynamic_pointer_cast<const cc::VipFipRequest>(r);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->Vip, c.vip);
    EXPECT_EQ(v->SeID, c.se);
    EXPECT_EQ(v->Delvip, c.type == cc::kDeleteVip);
    // A delete asks for the release of the floating address even when old holds none, as in the
    // "c-9" row.
    EXPECT_EQ(v->Releasefip, c.type == cc::kDeleteVip);
  }
}

// The rows cover three outcomes: an allocation whose handler waits for the reply, a delete that is
// queued while the handler answers at once, and an immediate answer with no request at all.
TEST(Requests, UpdateVipTable) {
  struct Case {
    const char* name;
    const char* text;
    bool made;
    bool answer_now;
    cc::RequestType type;
    // An allocation is keyed by its VIP subnet, empty if the message gives none, even where cc_id
    // is set; a delete is keyed by its cloud.
    std::string object;  // object id
    std::string vip;     // of a delete
    // Read only for deletes, as the two allocation flags below are read only for kUpdateVip.
    bool delvip, delfip, releasefip;
    bool alloc_vip, alloc_fip;
  };
  const Case cases[] = {
      {"allocation of a VIP waits, keyed by the VIP subnet",
       R"(new { alloc_vip: true vip_subnet: "subnet-1" })", true, false, cc::kUpdateVip, "subnet-1", "", false,
       false, false, true, false},
      {"allocation of a floating address only",
       R"(cc_id: "c-1" new { vip { addr: "10.1.1.2" } alloc_fip: true vip_subnet: "s" })", true, false,
       cc::kUpdateVip, "s", "", false, false, false, false, true},
      {"allocation wins over the deletes of old",
       R"(old { vip { addr: "10.1.1.1" } fip { addr: "52.0.0.1" } } new { alloc_vip: true })", true, false,
       cc::kUpdateVip, "", "", false, false, false, true, false},
      {"new VIP with free_old absent deletes the old VIP",
       R"(old { vip { addr: "10.1.1.1" } } new { vip { addr: "10.1.1.2" } })", true, true, cc::kDeleteVip,
       "cloud-0", "10.1.1.1", true, false, true, false, false},
      {"free_old false keeps the old VIP",
       R"(free_old: false old { vip { addr: "10.1.1.1" } } new { vip { addr: "10.1.1.2" } })", false, true,
       cc::kDeleteVip, "", "", false, false, false, false, false},
      {"free_old false disassociates an old floating address without releasing it",
       R"(free_old: false old { vip { addr: "10.1.1.1" } fip { addr: "52.0.0.1" } } new { vip { addr: "10.1.1.2" } })",
       true, true, cc::kDeleteVip, "cloud-0", "10.1.1.1", false, true, false, false, false},
      {"a changed floating address is deleted and released",
       R"(old { vip { addr: "10.1.1.1" } fip { addr: "52.0.0.1" } }
          new { vip { addr: "10.1.1.1" } fip { addr: "52.0.0.2" } })",
       true, true, cc::kDeleteVip, "cloud-0", "10.1.1.1", false, true, true, false, false},
      {"a floating address of new without address means no delete",
       R"(old { vip { addr: "10.1.1.1" } fip { addr: "52.0.0.1" } } new { vip { addr: "10.1.1.1" } fip { } })",
       false, true, cc::kDeleteVip, "", "", false, false, false, false, false},
      {"no new: the old floating address is disassociated",
       R"(old { vip { addr: "10.1.1.1" } fip { addr: "52.0.0.1" } })", true, true, cc::kDeleteVip, "cloud-0",
       "10.1.1.1", false, true, false, false, false},
      {"equal addresses, no floating ones: nothing",
       R"(old { vip { addr: "10.1.1.1" } } new { vip { addr: "10.1.1.1" } })", false, true, cc::kDeleteVip, "", "",
       false, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The common prefix gives each row its tenant and VS. The message is shared because an
    // allocation request keeps a pointer to it.
    auto req = std::make_shared<::cc_update_vip_req>(
        Text<::cc_update_vip_req>(std::string(R"(tenant_uuid: "t" vs_uuid: "vs-1" )") + c.text));
    // Each row needs its own slot, since an immediate answer leaves it closed.
    auto slot = cc::MakeUpdateVipReplySlot();
    cc::UpdateVipDecision d = cc::GetUpdateVipRequest(req, ::CLOUD_AWS, slot);
    EXPECT_EQ(d.answer_now, c.answer_now);
    // Only a waiting handler keeps its slot open.
    EXPECT_EQ(slot->closed(), c.answer_now);
    ASSERT_EQ(d.request != nullptr, c.made);
    if (!c.made) continue;
    EXPECT_EQ(d.request->GetType(), c.type);
    EXPECT_EQ(d.request->GetObjectID(), c.object);
    if (c.type == cc::kUpdateVip) {
      auto u = std::dynamic_pointer_cast<const cc::UpdateVipRequest>(d.request);
      ASSERT_NE(u, nullptr);
      EXPECT_EQ(u->IsAllocateVip, c.alloc_vip);
      EXPECT_EQ(u->IsAllocateFip, c.alloc_fip);
      EXPECT_EQ(u->Vsuuid, "vs-1");
      // Both checks compare pointers: the request must hold this very slot and message, not
      // copies, for its reply to reach the waiting handler.
      EXPECT_EQ(u->Resp, slot);
      EXPECT_EQ(u->Req, req);
      continue;
    }
    auto v = std::dynamic_pointer_cast<const cc::VipFipRequest>(d.request);
    ASSERT_NE(v, nullptr);
    // The old VIP is named even when it stays and only its floating address goes, so Delvip
    // decides whether it is deleted.
    EXPECT_EQ(v->Vip, c.vip);
    EXPECT_EQ(v->Delvip, c.delvip);
    EXPECT_EQ(v->Delfip, c.delfip);
    EXPECT_EQ(v->Releasefip, c.releasefip);
  }
}

TEST(Requests, TheReplySlotNeverHoldsItsWriter) {
  auto slot = cc::MakeUpdateVipReplySlot();
  ::cc_update_vip_rsp reply;
  reply.set_ret_status(::SYSERR_SUCCESS);
  // Nobody reads: the put returns at once and closes the slot.
  EXPECT_TRUE(cc::PutUpdateVipReply(*slot, reply));
  EXPECT_TRUE(slot->closed());
  // A second writer finds it closed and does not wait either.
  EXPECT_FALSE(cc::PutUpdateVipReply(*slot, reply));
  // Closing does not discard the reply already put. The deadline is the present moment, so the
  // read cannot hang if the slot turns out empty.
  std::optional<::cc_update_vip_rsp> got;
  EXPECT_EQ(slot->PopUntil(got, cc::UpdateVipReplySlot::Clock::now()), utils::ChannelStatus::kOk);
}

}  // namespace
}  // namespace kuv::cc_service_test
