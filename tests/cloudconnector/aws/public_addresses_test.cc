// The elastic IPs of VIPs, through the service, the real task queue and
// runner, against the local AWS stand-in: a delete owes its release from
// its first write (the disassociation) on; a delete keeps an address or a
// VIP another service still uses; a VIP whose services name different
// public addresses keeps the one it holds, said once.

#include <gmock/gmock.h>

#include "absl/cleanup/cleanup.h"
#include "cloud_connector_rpc.pb.h"
#include "tests/cloudconnector/aws/fixture.h"
#include "tests/support/log_capture.h"

namespace kuv::cc_aws_test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr char kOwedReleases[] = "cloudconnector:owed-releases:cloud-aws";

class PublicAddressTest : public Stack {
 protected:
  void TearDown() override {
    (void)(*ds_)->common()->objects().Do({"DEL", kOwedReleases});
    for (const char* vs : {"vs-pa-0", "vs-pa-0b", "vs-pa-0c", "vs-pa-keep"}) (void)(*ds_)->Delete("virtualservice", vs);
  }
  // A service of the cloud holding VIP 10.0.1.100 (parked), naming `fip`.
  static void SaveVs(const std::string& uuid, const std::string& fip) {
    std::string vip = "vip { vip_id: \"0\" ip_address { addr: \"10.0.1.100\" type: V4 }";
    if (!fip.empty()) vip += " floating_ip { addr: \"" + fip + "\" type: V4 }";
    auto vs = Text<::VirtualService>("uuid: \"" + uuid + "\" name: \"" + uuid +
                                     "\" tenant_uuid: \"admin\" cloud_uuid: \"cloud-aws\" services { port: 80 } " +
                                     vip + " }");
    ASSERT_TRUE((*ds_)->Save("virtualservice", uuid, &vs, nullptr).ok());
  }
  static ::cc_delete_vip_req Delete(const std::string& vs, const std::string& fip) {
    return Text<::cc_delete_vip_req>("cc_id: \"cloud-aws\" tenant_uuid: \"admin\" vs_uuid: \"" + vs +
                                     "\" old { vip { addr: \"10.0.1.100\" type: V4 } fip { addr: \"" + fip +
                                     "\" type: V4 } kuv_alloced_fip: true }");
  }
  static std::optional<AwsStandin::Address> Address(const std::string& allocation) {
    for (const auto& a : aws_->Snapshot().addresses) {
      if (a.allocation_id == allocation) return a;
    }
    return std::nullopt;
  }
};

// The delete's disassociation fails: its reply lost after EC2 made it, or
// EC2 throttling it past the client's retries. The release is owed from
// before that first write (marked with the association it removes) and
// made: the address is released, not left allocated and unmarked.
TEST_F(PublicAddressTest, AReleaseWhoseDisassociationFailsIsOwedAndMade) {
  struct Case {
    const char* name;
    std::function<void()> fault;
  };
  const Case cases[] = {
      {"the reply lost", [] { aws_->LoseReplyNext("DisassociateAddress", 1); }},
      {"throttled past the retries", [] { aws_->FailNext("DisassociateAddress", 9, "RequestLimitExceeded", 503); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    aws_->WithState(Baseline);
    aws_->ClearRequests();
    aws_->WithState([](AwsStandin::State& s) {
      s.addresses.push_back({"eipalloc-d", "54.0.3.1", "eipassoc-d", "eni-park", "10.0.1.100", {}});
    });
    c.fault();
    ASSERT_EQ(Call<::cc_rsp>("cc_delete_vip", Delete("vs-pa-0", "54.0.3.1")).ret_status(), ::SYSERR_SUCCESS);
    EXPECT_TRUE(testing::WaitFor([] { return !Address("eipalloc-d").has_value(); }, 30s))
        << "the address stayed allocated";
    // The VIP's own removal ends the act (it does not wait for what is owed).
    EXPECT_TRUE(testing::WaitFor([] { return !aws_->Requests("UnassignPrivateIpAddresses").empty(); }, 30s));
    // Marked, with the association, before the first write.
    const auto tags = aws_->Requests("CreateTags");
    ASSERT_FALSE(tags.empty());
    bool with_association = false;
    for (int n = 1; n <= 2; ++n) {
      with_association |= tags[0].Param("Tag." + std::to_string(n) + ".Key") == "KUVRELEASE_OWED_ASSOCIATION" &&
                          tags[0].Param("Tag." + std::to_string(n) + ".Value") == "eipassoc-d";
    }
    EXPECT_TRUE(with_association);
    std::vector<std::string> order;
    for (const auto& r : aws_->Requests()) {
      if (r.face != "ec2" || (r.action != "CreateTags" && r.action != "DisassociateAddress")) continue;
      if (order.empty() || order.back() != r.action) order.push_back(r.action);
    }
    ASSERT_GE(order.size(), 2u);
    EXPECT_EQ(order[0], "CreateTags");
    EXPECT_EQ(order[1], "DisassociateAddress");
    aws_->ClearFaults();
  }
}

// An owe recorded by a run that ended before its disassociation: the
// address still carries the association the owe names, which a later
// reconcile takes off before the release; an address associated otherwise
// since is kept, its owe dropped with a line.
TEST_F(PublicAddressTest, AReconcileMakesAnOwedDisassociationOnlyOfTheAssociationItNames) {
  const std::string old = "1000 cloud-aws";  // long past any hold
  aws_->WithState([&](AwsStandin::State& s) {
    s.enis[2].secondary_ips.push_back("10.0.1.130");
    s.addresses.push_back({"eipalloc-own", "54.0.3.2", "eipassoc-own", "eni-park", "10.0.1.130",
                           {{"KUVRELEASE_OWED", old}, {"KUVRELEASE_OWED_ASSOCIATION", "eipassoc-own"}}});
    s.addresses.push_back({"eipalloc-since", "54.0.3.3", "eipassoc-new", "eni-se1", "10.0.1.5",
                           {{"KUVRELEASE_OWED", old}, {"KUVRELEASE_OWED_ASSOCIATION", "eipassoc-gone"}}});
  });
  // The store holds a service of the cloud (not these addresses): its
  // view proves enough.
  auto vs = Text<::VirtualService>("uuid: \"vs-pa-keep\" name: \"vs-pa-keep\" tenant_uuid: \"admin\" cloud_uuid: "
                                   "\"cloud-aws\" vip { vip_id: \"0\" ip_address { addr: \"10.0.1.130\" type: V4 } }");
  ASSERT_TRUE((*ds_)->Save("virtualservice", "vs-pa-keep", &vs, nullptr).ok());
  testing::LogCapture log;
  // Taken up once two reconciles in a row find the same.
  ASSERT_NO_FATAL_FAILURE(ReconcileNow());
  ASSERT_NO_FATAL_FAILURE(ReconcileNow());
  EXPECT_FALSE(Address("eipalloc-own").has_value());
  const auto since = Address("eipalloc-since");
  ASSERT_TRUE(since.has_value());
  EXPECT_EQ(since->association_id, "eipassoc-new");
  EXPECT_TRUE(log.Contains(google::WARNING,
                           "reconcile of cloud cloud-aws: owed release of elastic IP 54.0.3.3 (eipalloc-since) dropped "
                           "and its mark removed: it is associated with 10.0.1.5"));
  for (const auto& r : aws_->Requests("DisassociateAddress")) EXPECT_EQ(r.Param("AssociationId"), "eipassoc-own");
}

// Two services hold the VIP and name its address; the delete of one keeps
// the address and the VIP for the other (a line names it); the sole
// holder's delete releases the address and removes the VIP.
TEST_F(PublicAddressTest, ADeleteKeepsWhatAnotherServiceStillUses) {
  struct Case {
    const char* name;
    bool shared;
  };
  for (const Case& c : {Case{"another service holds and names them", true}, Case{"the sole holder", false}}) {
    SCOPED_TRACE(c.name);
    aws_->WithState(Baseline);
    aws_->ClearRequests();
    aws_->WithState([](AwsStandin::State& s) {
      s.addresses.push_back({"eipalloc-s", "54.0.3.4", "eipassoc-s", "eni-park", "10.0.1.100", {}});
    });
    // The deleted service may still read; what counts is the others.
    ASSERT_NO_FATAL_FAILURE(SaveVs("vs-pa-0", "54.0.3.4"));
    if (c.shared) {
      ASSERT_NO_FATAL_FAILURE(SaveVs("vs-pa-0c", "54.0.3.4"));
    } else {
      (void)(*ds_)->Delete("virtualservice", "vs-pa-0c");
    }
    testing::LogCapture log;
    ASSERT_EQ(Call<::cc_rsp>("cc_delete_vip", Delete("vs-pa-0", "54.0.3.4")).ret_status(), ::SYSERR_SUCCESS);
    if (c.shared) {
      EXPECT_TRUE(testing::WaitFor(
          [&] {
            return log.Contains(google::WARNING,
                                "elastic IP 54.0.3.4 of VIP 10.0.1.100 kept at the delete of virtual service vs-pa-0: "
                                "still named by vs-pa-0c; the VIP held by vs-pa-0c");
          },
          30s));
      EXPECT_TRUE(testing::WaitFor(
          [&] { return AgentLogText(kCloudName).find("VIP 10.0.1.100 stays") != std::string::npos; }, 30s));
      const auto a = Address("eipalloc-s");
      ASSERT_TRUE(a.has_value());
      EXPECT_EQ(a->association_id, "eipassoc-s");
      EXPECT_THAT(Secondaries("eni-park"), Contains("10.0.1.100"));
      EXPECT_THAT(aws_->Requests("ReleaseAddress"), IsEmpty());
      EXPECT_THAT(aws_->Requests("DisassociateAddress"), IsEmpty());
      EXPECT_THAT(aws_->Requests("UnassignPrivateIpAddresses"), IsEmpty());
    } else {
      EXPECT_TRUE(testing::WaitFor([] { return !aws_->Requests("UnassignPrivateIpAddresses").empty(); }, 30s));
      EXPECT_FALSE(Address("eipalloc-s").has_value());
      EXPECT_THAT(Secondaries("eni-park"), IsEmpty());
    }
  }
}

// The services cannot be read at the delete (one of them is unreadable):
// nothing is known free, so the address and the VIP stay, and the release
// is owed (marked with the association it is to remove); once the services
// read again, the owe takes the address off and releases it.
TEST_F(PublicAddressTest, ADeleteThatCannotReadTheServicesKeepsAndOwes) {
  aws_->WithState([](AwsStandin::State& s) {
    s.addresses.push_back({"eipalloc-u", "54.0.3.7", "eipassoc-u", "eni-park", "10.0.1.100", {}});
  });
  auto& objects = (*ds_)->common()->objects();
  ASSERT_TRUE(objects.Do({"HSET", "dsobj:virtualservice:vs-pa-bad", "config", std::string("\xff\xff\xff", 3), "ver", "1"})
                  .ok());
  ASSERT_TRUE(objects.Do({"SADD", "dsidx:virtualservice", "vs-pa-bad"}).ok());
  absl::Cleanup mend = [&] {
    (void)objects.Do({"DEL", "dsobj:virtualservice:vs-pa-bad"});
    (void)objects.Do({"SREM", "dsidx:virtualservice", "vs-pa-bad"});
  };
  testing::LogCapture log;
  ASSERT_EQ(Call<::cc_rsp>("cc_delete_vip", Delete("vs-pa-0", "54.0.3.7")).ret_status(), ::SYSERR_SUCCESS);
  EXPECT_TRUE(testing::WaitFor(
      [&] {
        return log.Contains(google::ERROR, "elastic IP 54.0.3.7 of VIP 10.0.1.100 kept, and the VIP: the virtual "
                                           "services that may still use them could not be read");
      },
      30s));
  EXPECT_TRUE(testing::WaitFor(
      [&] { return AgentLogText(kCloudName).find("VIP 10.0.1.100 stays") != std::string::npos; }, 30s));
  EXPECT_THAT(Secondaries("eni-park"), Contains("10.0.1.100"));
  const auto kept = Address("eipalloc-u");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->association_id, "eipassoc-u");
  EXPECT_EQ(kept->tags.count("KUVRELEASE_OWED_ASSOCIATION"), 1u);
  EXPECT_EQ(kept->tags.count("KUVRELEASE_OWED_ASSOCIATION") ? kept->tags.at("KUVRELEASE_OWED_ASSOCIATION") : "",
            "eipassoc-u");
  std::move(mend).Invoke();
  EXPECT_TRUE(testing::WaitFor([] { return !Address("eipalloc-u").has_value(); }, 60s))
      << "the owed release was not made once the services read";
}

// Two services hold the VIP and name different public addresses; EC2
// carries one a private address. The one the VIP holds stays through
// every reconcile (no association made), and the disagreement is said
// once; two holders naming the same address get it associated once, no
// line.
TEST_F(PublicAddressTest, AVipKeepsOnePublicAddressAndADisagreementIsSaidOnce) {
  struct Case {
    const char* name;
    const char* second;  // what vs-pa-0b names
  };
  for (const Case& c : {Case{"different addresses", "54.0.3.6"}, Case{"the same address", "54.0.3.5"}}) {
    SCOPED_TRACE(c.name);
    aws_->WithState(Baseline);
    aws_->ClearRequests();
    aws_->WithState([&](AwsStandin::State& s) {
      s.one_address_per_private_ip = true;
      s.addresses.push_back({"eipalloc-5", "54.0.3.5", "", "", "", {}});
      s.addresses.push_back({"eipalloc-6", "54.0.3.6", "eipassoc-6", "eni-park", "10.0.1.100", {}});
    });
    ASSERT_NO_FATAL_FAILURE(SaveVs("vs-pa-0", "54.0.3.5"));
    ASSERT_NO_FATAL_FAILURE(SaveVs("vs-pa-0b", c.second));
    testing::LogCapture log;
    for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(ReconcileNow());
    const std::string line =
        "the virtual services holding VIP 10.0.1.100 name different public addresses (vs-pa-0 54.0.3.5, vs-pa-0b "
        "54.0.3.6); it keeps 54.0.3.6";
    int said = 0;
    for (const auto& l : log.Lines()) said += l.text.find(line) != std::string::npos ? 1 : 0;
    if (std::string(c.second) == "54.0.3.6") {
      EXPECT_THAT(aws_->Requests("AssociateAddress"), IsEmpty());
      EXPECT_EQ(Address("eipalloc-6")->private_ip, "10.0.1.100");
      EXPECT_EQ(said, 1);
    } else {
      // Both name 54.0.3.5, which the VIP does not hold yet: associated
      // once, then kept.
      EXPECT_EQ(aws_->Requests("AssociateAddress").size(), 1u);
      EXPECT_EQ(Address("eipalloc-5")->private_ip, "10.0.1.100");
      EXPECT_EQ(said, 0);
      EXPECT_FALSE(log.Contains(google::WARNING, "name different public addresses"));
    }
  }
}

}  // namespace
}  // namespace kuv::cc_aws_test
