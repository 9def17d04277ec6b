// The VIP data of a virtual service's VsVip copied into a message.
#include "fixture.h"
#include "google/protobuf/util/message_differencer.h"
#include "utils/vs_vip_utils.h"

namespace kuv::capture_test {
namespace {

using google::protobuf::util::MessageDifferencer;

// The VIP id, address and DNS name differ from those the test below puts in its VsVip, so a value
// left over from the service can be told from a copied one. The service is only built in memory,
// not saved as a row.
VirtualService WithOwnVip(const std::string& vsvip_uuid) {
  VirtualService vs;
  vs.set_uuid("vs-own");
  vs.set_name("own");
  vs.set_tenant_uuid("admin");
  vs.set_vsvip_uuid(vsvip_uuid);
  Vip* v = vs.add_vip();
  v->set_vip_id("9");
  v->mutable_ip_address()->set_addr("192.0.2.9");
  v->mutable_ip_address()->set_type(V4);
  vs.add_dns_info()->set_fqdn("old.example.com");
  return vs;
}

TEST_F(CaptureTest, TheVsVipsAddressesNamesAndPlacementReplaceTheServices) {
  // The service starts with the opposite flag on each pass, so a merge that copied only true, or
  // left the flag alone, fails one of them.
  for (const bool placement : {true, false}) {
    SCOPED_TRACE(placement);
    VsVip vip;
    vip.set_uuid(Fresh("vsvip"));
    vip.set_name("vip");
    vip.set_tenant_uuid("admin");
    for (const char* addr : {"198.51.100.1", "198.51.100.2"}) {
      Vip* v = vip.add_vip();
      // The size already counts the VIP just added, so the ids are "0" and "1".
      v->set_vip_id(std::to_string(vip.vip_size() - 1));
      v->mutable_ip_address()->set_addr(addr);
      v->mutable_ip_address()->set_type(V4);
    }
    vip.add_dns_info()->set_fqdn("new.example.com");
    vip.set_east_west_placement(placement);
    SaveRow("VsVip", &vip);

    VirtualService vs = WithOwnVip(vip.uuid());
    vs.set_east_west_placement(!placement);
    utils::MergeVsVipProtobuf(&vs);
    ASSERT_EQ(vs.vip_size(), 2);
    EXPECT_EQ(vs.vip(0).ip_address().addr(), "198.51.100.1");
    EXPECT_EQ(vs.vip(1).ip_address().addr(), "198.51.100.2");
    ASSERT_EQ(vs.dns_info_size(), 1);
    EXPECT_EQ(vs.dns_info(0).fqdn(), "new.example.com");
    EXPECT_EQ(vs.east_west_placement(), placement);
    EXPECT_EQ(vs.name(), "own");  // nothing else changes
  }
}

TEST_F(CaptureTest, WithoutAReadableVsVipTheServiceStaysAsItIs) {
  utils::MergeVsVipProtobuf(nullptr);  // nothing to change

  const VirtualService no_ref = WithOwnVip("");
  VirtualService vs = no_ref;
  // One capture spans both cases, so the check for no error has to come before the dangling
  // reference logs its own.
  testing::LogCapture log;
  utils::MergeVsVipProtobuf(&vs);
  EXPECT_TRUE(MessageDifferencer::Equals(vs, no_ref));
  EXPECT_FALSE(log.Contains(google::GLOG_ERROR, "VsVip"));

  // No row is saved under this uuid, so the lookup fails and the whole message must stay equal to
  // its copy.
  const std::string missing = Fresh("vsvip");
  const VirtualService dangling = WithOwnVip(missing);
  vs = dangling;
  utils::MergeVsVipProtobuf(&vs);
  EXPECT_TRUE(MessageDifferencer::Equals(vs, dangling));
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "[ERROR] Unable to get VsVip [uuid: " + missing + "]: record not found"));
}

}  // namespace
}  // namespace kuv::capture_test
