// One elastic IP that services of two VIPs name, through the service, the
// real task queue and runner, against the local AWS stand-in: the VIP that
// holds it keeps it through every reconcile (the other VIP is not given
// it), and the conflict is said once at warning level, naming the services
// of both VIPs; an address held by a VIP that no service names it for is
// still moved to the VIP whose service names it.

#include <gmock/gmock.h>

#include "absl/cleanup/cleanup.h"
#include "tests/cloudconnector/aws/fixture.h"
#include "tests/support/log_capture.h"

namespace kuv::cc_aws_test {
namespace {

class SharedAddressTest : public Stack {
 protected:
  void TearDown() override {
    for (const char* vs : {"vs-sa-a", "vs-sa-b"}) (void)(*ds_)->Delete("virtualservice", vs);
  }
  // A service of the cloud holding `vip` (parked), naming `fip` ("" none).
  static void SaveVs(const std::string& uuid, const std::string& vip, const std::string& fip) {
    std::string v = "vip { vip_id: \"0\" ip_address { addr: \"" + vip + "\" type: V4 }";
    if (!fip.empty()) v += " floating_ip { addr: \"" + fip + "\" type: V4 }";
    auto vs = Text<::VirtualService>("uuid: \"" + uuid + "\" name: \"" + uuid +
                                     "\" tenant_uuid: \"admin\" cloud_uuid: \"cloud-aws\" services { port: 80 } " + v +
                                     " }");
    ASSERT_TRUE((*ds_)->Save("virtualservice", uuid, &vs, nullptr).ok());
  }
  static std::string PrivateIpOf(const std::string& allocation) {
    for (const auto& a : aws_->Snapshot().addresses) {
      if (a.allocation_id == allocation) return a.private_ip;
    }
    return "";
  }
};

// vs-sa-a holds 10.0.1.100 and vs-sa-b 10.0.1.101, both parked; vs-sa-a
// names 54.0.4.1, and vs-sa-b names it too, or names nothing.
TEST_F(SharedAddressTest, AnAddressNamedOnTwoVipsStaysWithTheOneThatHoldsIt) {
  struct Case {
    const char* name;
    const char* held_by;     // where the address starts ("" nowhere)
    const char* b_names;     // what vs-sa-b names
    const char* ends_on;     // where it is after the reconciles
    size_t associations;     // AssociateAddress calls in all
    const char* said;        // the warning, once ("" none)
  };
  const Case cases[] = {
      {"held by neither", "", "54.0.4.1", "10.0.1.100", 1,
       "reconcile of cloud cloud-aws: elastic IP 54.0.4.1, named by vs-sa-b for VIP 10.0.1.101, stays with VIP "
       "10.0.1.100, whose vs-sa-a names it too"},
      {"held by the other VIP", "10.0.1.101", "54.0.4.1", "10.0.1.101", 0,
       "reconcile of cloud cloud-aws: elastic IP 54.0.4.1, named by vs-sa-a for VIP 10.0.1.100, stays with VIP "
       "10.0.1.101, whose vs-sa-b names it too"},
      {"held by a VIP whose service does not name it", "10.0.1.101", "", "10.0.1.100", 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    aws_->WithState(Baseline);
    aws_->ClearRequests();
    aws_->WithState([&](AwsStandin::State& s) {
      s.one_address_per_private_ip = true;
      for (auto& e : s.enis) {
        if (e.id == "eni-park") e.secondary_ips.push_back("10.0.1.101");
      }
      const std::string at = c.held_by;
      s.addresses.push_back({"eipalloc-sa", "54.0.4.1", at.empty() ? "" : "eipassoc-sa", at.empty() ? "" : "eni-park",
                             at, {}});
    });
    cc::GetVipLedger().ForgetCloud(kCloud);
    ASSERT_NO_FATAL_FAILURE(SaveVs("vs-sa-a", "10.0.1.100", "54.0.4.1"));
    ASSERT_NO_FATAL_FAILURE(SaveVs("vs-sa-b", "10.0.1.101", c.b_names));
    testing::LogCapture log;
    for (int i = 0; i < 4; ++i) ASSERT_NO_FATAL_FAILURE(ReconcileNow());
    EXPECT_EQ(PrivateIpOf("eipalloc-sa"), c.ends_on);
    EXPECT_EQ(aws_->Requests("AssociateAddress").size(), c.associations);
    int said = 0;
    for (const auto& l : log.Lines()) said += l.text.find("stays with VIP") != std::string::npos ? 1 : 0;
    if (std::string(c.said).empty()) {
      EXPECT_EQ(said, 0);
    } else {
      EXPECT_EQ(said, 1);
      EXPECT_TRUE(log.Contains(google::WARNING, c.said));
    }
  }
}

}  // namespace
}  // namespace kuv::cc_aws_test
