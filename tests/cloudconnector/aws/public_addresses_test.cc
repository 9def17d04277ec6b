// The elastic IPs of VIPs, through the service, the real task queue and
// runner, against the local AWS stand-in: a delete owes its release from
// its first write (the disassociation) on; a delete keeps an address or a
// VIP another service still uses; a VIP whose services name different
// public addresses keeps the one it holds, said once.

#include <gmock/gmock.h>

#include <algorithm>
#include <thread>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_replace.h"
#include "cloud_connector_rpc.pb.h"
#include "tests/cloudconnector/aws/fixture.h"
#include "controller/cloudconnector/cloudtask/aws_tasks.h"
#include "controller/cloudconnector/owed_writes.h"
#include "tests/support/log_capture.h"

namespace kuv::cc_aws_test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr char kOwedReleases[] = "cloudconnector:owed-releases:cloud-aws";

class PublicAddressTest : public Stack {
 protected:
  void TearDown() override {
    (void)(*ds_)->common()->objects().Do({"DEL", kOwedReleases});
    auto keys = (*ds_)->GetAllKeys("virtualservice");
    if (keys.ok()) {
      for (const auto& k : *keys) (void)(*ds_)->Delete("virtualservice", k);
    }
    aws_->ClearFaults();
    for (const char* action : {"DisassociateAddress", "ReleaseAddress"}) aws_->SetDelay(action, 0ms);
  }
  // A service of the cloud holding VIP `vip` (10.0.1.100 is parked), naming
  // `fip` on it.
  static void SaveVs(const std::string& uuid, const std::string& fip, const std::string& on = "10.0.1.100") {
    std::string vip = "vip { vip_id: \"0\" ip_address { addr: \"" + on + "\" type: V4 }";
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
  // Waits until the runner reported each task of VIP `vip` of the types
  // (2: the elastic IP's release, 0: the VIP's delete) as ended.
  static bool TasksEnded(const testing::LogCapture& log, const std::string& vip, std::vector<int> types) {
    return testing::WaitFor(
        [&] {
          for (int type : types) {
            bool ended = false;
            for (const auto& l : log.Lines()) {
              ended |= l.text.find("runner task done:") != std::string::npos &&
                       l.text.find("object id:" + vip + " ") != std::string::npos &&
                       l.text.find("task type:" + std::to_string(type)) != std::string::npos;
            }
            if (!ended) return false;
          }
          return true;
        },
        30s);
  }
  // vs-h's update that takes elastic IP `fip` off VIP 10.0.1.100.
  static ::cc_update_vip_req TakeOff(const std::string& vs, const std::string& fip) {
    return Text<::cc_update_vip_req>("cc_id: \"cloud-aws\" tenant_uuid: \"admin\" vs_uuid: \"" + vs +
                                     "\" free_old: true old { vip { addr: \"10.0.1.100\" type: V4 } fip { addr: \"" +
                                     fip + "\" type: V4 } kuv_alloced_fip: true } new { vip { addr: \"10.0.1.100\" "
                                     "type: V4 } }");
  }
  // The version of the service's object in the objects store now.
  static int64_t Version(const std::string& vs) {
    auto v = (*ds_)->GetVer("virtualservice", vs);
    EXPECT_TRUE(v.ok()) << v.status();
    return v.ok() ? *v : -1;
  }
  // The owe's mark of the act on elastic IP eipalloc-h, as a run that
  // stopped before any of its writes left it.
  static AwsStandin::Tags MarkedFor(const std::string& act) {
    AwsStandin::Tags tags = Tags(kMine);
    tags["KUVRELEASE_OWED"] = "1000 cloud-aws";  // long past any hold
    tags["KUVRELEASE_OWED_ASSOCIATION"] = "eipassoc-h";
    tags["KUVRELEASE_OWED_VIP"] = act;
    return tags;
  }
  static std::string MarkOf(const std::string& allocation) {
    const auto a = aws_->AddressOf(allocation);
    return a.has_value() && a->tags.count("KUVRELEASE_OWED_VIP") ? a->tags.at("KUVRELEASE_OWED_VIP") : "";
  }
  static int Count(const testing::LogCapture& log, const std::string& text) {
    int n = 0;
    for (const auto& l : log.Lines()) n += l.text.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  static constexpr char kMine[] = "mine";  // tags of the connector's own address
  static AwsStandin::Tags Tags(const std::string& kind) {
    if (kind == kMine) return {{"Name", "KuvVipFip"}, {"KUVCLOUD_UUID", kCloud}};
    return {};
  }
};

// An act on VIP 10.0.1.100 that names its elastic IP 54.0.4.1 (a delete of
// vs-pa-x, or an update of vs-pa-x that takes the address off), beside other
// services: the address stays allocated only where another service names
// it, and associated only where a holder of the VIP names it; the VIP stays
// where another service holds it, and with it an address the act did not
// name. The objects store shows the act done (vs-pa-x deleted, or saved
// naming no address). EC2's calls are counted per resource: nothing is
// taken off or released twice, and nothing of the others'.
TEST_F(PublicAddressTest, AnActOnASharedVipKeepsOnlyWhatAnotherServiceNames) {
  struct Other {
    const char* uuid;
    const char* vip;
    const char* fip;
  };
  enum class Act { kDelete, kUpdateFreeingTheOld, kUpdateKeepingTheOld };
  struct Case {
    const char* name;
    Act act;
    bool names_address;  // the act names 54.0.4.1 (a delete may name none)
    const char* tags;    // of 54.0.4.1: the connector's own, or a user's
    std::vector<Other> others;
    bool released, associated, vip_stays;
    const char* line;  // a WARNING or INFO line that says why
  };
  const Case cases[] = {
      {"delete; the VIP's other holder names no address", Act::kDelete, true, kMine,
       {{"vs-pa-y", "10.0.1.100", ""}}, true, false, true,
       "elastic IP 54.0.4.1 of VIP 10.0.1.100 named by no other virtual service: taken off it at the delete of "
       "virtual service vs-pa-x; the VIP stays, held by vs-pa-y"},
      {"delete; the VIP's other holder names a user's address", Act::kDelete, true, kMine,
       {{"vs-pa-y", "10.0.1.100", "54.0.4.9"}}, true, false, true, "the VIP stays, held by vs-pa-y"},
      {"delete; the VIP's other holder names it too", Act::kDelete, true, kMine,
       {{"vs-pa-y", "10.0.1.100", "54.0.4.1"}}, false, true, true,
       "elastic IP 54.0.4.1 of VIP 10.0.1.100 kept at the delete of virtual service vs-pa-x: still named by vs-pa-y; "
       "the VIP held by vs-pa-y"},
      {"delete; a service on another VIP names it", Act::kDelete, true, kMine,
       {{"vs-pa-y", "10.0.1.100", ""}, {"vs-pa-z", "10.0.1.101", "54.0.4.1"}}, false, false, true,
       "elastic IP 54.0.4.1 taken off VIP 10.0.1.100 at the delete of virtual service vs-pa-x and kept allocated: "
       "named by vs-pa-z, by none of the VIP's holders"},
      {"delete of the sole holder; a service on another VIP names it", Act::kDelete, true, kMine,
       {{"vs-pa-z", "10.0.1.101", "54.0.4.1"}}, false, false, false, "named by vs-pa-z, by none of the VIP's holders"},
      {"update freeing the old address; the VIP's other holder names none", Act::kUpdateFreeingTheOld, true, kMine,
       {{"vs-pa-y", "10.0.1.100", ""}}, true, false, true,
       "taken off it at the update of virtual service vs-pa-x; the VIP stays, held by vs-pa-y"},
      {"update keeping the old address; the VIP's other holder names none", Act::kUpdateKeepingTheOld, true, kMine,
       {{"vs-pa-y", "10.0.1.100", ""}}, false, false, true,
       "taken off it at the update of virtual service vs-pa-x; the VIP stays, held by vs-pa-y"},
      {"delete naming no address; a user's hand association for the VIP's other holder", Act::kDelete, false, "",
       {{"vs-pa-y", "10.0.1.100", ""}}, false, true, true,
       "elastic IP 54.0.4.1 on VIP 10.0.1.100, not named by the delete of virtual service vs-pa-x, stays with the "
       "VIP, held by vs-pa-y"},
      {"delete naming no address, of the sole holder", Act::kDelete, false, "", {}, false, false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    aws_->WithState(Baseline);
    aws_->ClearRequests();
    aws_->WithState([&](AwsStandin::State& s) {
      s.addresses.push_back({"eipalloc-x", "54.0.4.1", "eipassoc-x", "eni-park", "10.0.1.100", Tags(c.tags)});
      s.addresses.push_back({"eipalloc-user", "54.0.4.9", "", "", "", {}});
    });
    if (c.act != Act::kDelete) ASSERT_NO_FATAL_FAILURE(SaveVs("vs-pa-x", ""));
    for (const Other& o : c.others) ASSERT_NO_FATAL_FAILURE(SaveVs(o.uuid, o.fip, o.vip));
    testing::LogCapture log;
    const size_t agent_log_at = AgentLogText(kCloudName).size();  // the cloud's log lives across tests
    const std::string old = std::string("vip { addr: \"10.0.1.100\" type: V4 }") +
                            (c.names_address ? " fip { addr: \"54.0.4.1\" type: V4 }" : "") +
                            " kuv_alloced_fip: " + (std::string(c.tags) == kMine ? "true" : "false");
    if (c.act == Act::kDelete) {
      ASSERT_EQ(Call<::cc_rsp>("cc_delete_vip", Text<::cc_delete_vip_req>(
                                                    "cc_id: \"cloud-aws\" tenant_uuid: \"admin\" vs_uuid: "
                                                    "\"vs-pa-x\" old { " + old + " }"))
                    .ret_status(),
                ::SYSERR_SUCCESS);
      ASSERT_TRUE(TasksEnded(log, "10.0.1.100", {2, 0}));
    } else {
      const std::string free_old = c.act == Act::kUpdateFreeingTheOld ? "true" : "false";
      const auto r = Call<::cc_update_vip_rsp>(
          "cc_update_vip", Text<::cc_update_vip_req>("cc_id: \"cloud-aws\" tenant_uuid: \"admin\" vs_uuid: "
                                                     "\"vs-pa-x\" free_old: " + free_old + " old { " + old +
                                                     " } new { vip { addr: \"10.0.1.100\" type: V4 } }"));
      ASSERT_EQ(r.ret_status(), ::SYSERR_SUCCESS) << r.ShortDebugString();
      ASSERT_TRUE(TasksEnded(log, "10.0.1.100", {2}));
    }
    const auto x = aws_->AddressOf("eipalloc-x");
    EXPECT_EQ(!x.has_value(), c.released);
    if (x.has_value()) {
      EXPECT_EQ(x->association_id.empty(), !c.associated);
      EXPECT_EQ(x->tags.count("KUVRELEASE_OWED"), 0u) << "kept, but its release still owed";
    }
    EXPECT_EQ(aws_->CallsNaming("ReleaseAddress", "AllocationId", "eipalloc-x"), c.released ? 1 : 0);
    EXPECT_EQ(aws_->CallsNaming("DisassociateAddress", "AssociationId", "eipassoc-x"), c.associated ? 0 : 1);
    const bool parked = !Secondaries("eni-park").empty();
    EXPECT_EQ(parked, c.vip_stays);
    EXPECT_EQ(aws_->CallsNaming("UnassignPrivateIpAddresses", "NetworkInterfaceId", "eni-park"), c.vip_stays ? 0 : 1);
    // The other services' own addresses are never touched.
    const auto user = aws_->AddressOf("eipalloc-user");
    ASSERT_TRUE(user.has_value());
    EXPECT_TRUE(user->association_id.empty());
    EXPECT_EQ(aws_->CallsNaming("ReleaseAddress", "AllocationId", "eipalloc-user"), 0);
    EXPECT_EQ(aws_->CallsNaming("CreateTags", "ResourceId.1", "eipalloc-user"), 0);
    const std::string said = AgentLogText(kCloudName).substr(agent_log_at);
    EXPECT_THAT(said, HasSubstr(c.line));
    // Never the line of an address kept while named by none.
    EXPECT_THAT(said, Not(HasSubstr("still named by none")));
    auto keys = (*ds_)->GetAllKeys("virtualservice");
    if (keys.ok()) {
      for (const auto& k : *keys) (void)(*ds_)->Delete("virtualservice", k);
    }
  }
}

// The delete's disassociation or its release fails: its reply lost after
// EC2 made it (the transport sends the call again on a fresh connection,
// which EC2 answers "not found"), or EC2 throttling it past the client's
// retries. The release is owed from before the act's first write (marked
// with the association it removes) and made: the address is released, not
// left allocated and unmarked, and the VIP is removed from the parking
// interface once, not left there.
TEST_F(PublicAddressTest, AReleaseWhoseDisassociationFailsIsOwedAndMade) {
  struct Case {
    const char* name;
    std::function<void()> fault;
  };
  const Case cases[] = {
      {"the disassociation's reply lost", [] { aws_->LoseReplyNext("DisassociateAddress", 1); }},
      {"the disassociation throttled past the retries",
       [] { aws_->FailNext("DisassociateAddress", 9, "RequestLimitExceeded", 503); }},
      {"the release's reply lost", [] { aws_->LoseReplyNext("ReleaseAddress", 1); }},
      {"the release throttled past the retries",
       [] { aws_->FailNext("ReleaseAddress", 9, "RequestLimitExceeded", 503); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    aws_->WithState(Baseline);
    aws_->ClearRequests();
    aws_->WithState([](AwsStandin::State& s) {
      s.addresses.push_back({"eipalloc-d", "54.0.3.1", "eipassoc-d", "eni-park", "10.0.1.100", {}});
    });
    c.fault();
    testing::LogCapture log;
    ASSERT_EQ(Call<::cc_rsp>("cc_delete_vip", Delete("vs-pa-0", "54.0.3.1")).ret_status(), ::SYSERR_SUCCESS);
    // The owed writes of the process are made one at a time: a generous
    // bound.
    EXPECT_TRUE(testing::WaitFor([] { return !aws_->AddressOf("eipalloc-d").has_value(); }, 90s))
        << "the address stayed allocated";
    // The VIP's own removal ends the act (it does not wait for what is owed).
    EXPECT_TRUE(testing::WaitFor([] { return Secondaries("eni-park").empty(); }, 90s))
        << "the VIP stayed on the parking interface";
    EXPECT_EQ(aws_->CallsNaming("UnassignPrivateIpAddresses", "NetworkInterfaceId", "eni-park"), 1);
    // What EC2 answers a call sent again is "not found": no failure.
    EXPECT_FALSE(log.Contains(google::ERROR, ".NotFound"));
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
  EXPECT_FALSE(aws_->AddressOf("eipalloc-own").has_value());
  const auto since = aws_->AddressOf("eipalloc-since");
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
    // The store shows the delete done; what counts is the others.
    (void)(*ds_)->Delete("virtualservice", "vs-pa-0");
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
      const auto a = aws_->AddressOf("eipalloc-s");
      ASSERT_TRUE(a.has_value());
      EXPECT_EQ(a->association_id, "eipassoc-s");
      EXPECT_THAT(Secondaries("eni-park"), Contains("10.0.1.100"));
      EXPECT_THAT(aws_->Requests("ReleaseAddress"), IsEmpty());
      EXPECT_THAT(aws_->Requests("DisassociateAddress"), IsEmpty());
      EXPECT_THAT(aws_->Requests("UnassignPrivateIpAddresses"), IsEmpty());
    } else {
      EXPECT_TRUE(testing::WaitFor([] { return !aws_->Requests("UnassignPrivateIpAddresses").empty(); }, 30s));
      EXPECT_FALSE(aws_->AddressOf("eipalloc-s").has_value());
      EXPECT_THAT(Secondaries("eni-park"), IsEmpty());
    }
  }
}

// The services cannot be read at the delete (one of them is unreadable,
// or the objects store is back empty: it lost the cloud's own object):
// nothing is known free, so the address and the VIP stay, and the release
// is owed (marked with the association it is to remove and the act, which
// removes the VIP); once the services read again, the owe takes the
// address off, removes the VIP from the parking interface and releases
// the address.
TEST_F(PublicAddressTest, ADeleteThatCannotReadTheServicesKeepsAndOwes) {
  auto& objects = (*ds_)->common()->objects();
  struct Case {
    const char* name;
    std::function<void()> lose, mend;
  };
  const Case cases[] = {
      {"a service unreadable",
       [&] {
         ASSERT_TRUE(objects
                         .Do({"HSET", "dsobj:virtualservice:vs-pa-bad", "config", std::string("\xff\xff\xff", 3),
                              "ver", "1"})
                         .ok());
         ASSERT_TRUE(objects.Do({"SADD", "dsidx:virtualservice", "vs-pa-bad"}).ok());
       },
       [&] {
         (void)objects.Do({"DEL", "dsobj:virtualservice:vs-pa-bad"});
         (void)objects.Do({"SREM", "dsidx:virtualservice", "vs-pa-bad"});
       }},
      {"the store without the cloud's object", [] { ASSERT_TRUE((*ds_)->Delete("cloud", kCloud).ok()); },
       [] {
         const ::Cloud cloud = AwsCloud(kCloud, kCloudName);
         (void)(*ds_)->Save("cloud", kCloud, &cloud, nullptr);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    aws_->WithState(Baseline);
    aws_->ClearRequests();
    aws_->WithState([](AwsStandin::State& s) {
      s.addresses.push_back({"eipalloc-u", "54.0.3.7", "eipassoc-u", "eni-park", "10.0.1.100", {}});
    });
    ASSERT_NO_FATAL_FAILURE(c.lose());
    absl::Cleanup mend = c.mend;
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
    // The owe's mark is written right after the lines.
    const auto tag = [](const std::string& key) {
      const auto kept = aws_->AddressOf("eipalloc-u");
      return kept.has_value() && kept->tags.count(key) ? kept->tags.at(key) : std::string();
    };
    EXPECT_TRUE(testing::WaitFor([&] { return !tag("KUVRELEASE_OWED_VIP").empty(); }, 30s));
    const auto kept = aws_->AddressOf("eipalloc-u");
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->association_id, "eipassoc-u");
    EXPECT_EQ(tag("KUVRELEASE_OWED_ASSOCIATION"), "eipassoc-u");
    EXPECT_EQ(tag("KUVRELEASE_OWED_VIP"), "10.0.1.100 delete release delete@0 vs-pa-0");
    std::move(mend).Invoke();
    EXPECT_TRUE(testing::WaitFor([] { return !aws_->AddressOf("eipalloc-u").has_value(); }, 60s))
        << "the owed release was not made once the services read";
    EXPECT_THAT(Secondaries("eni-park"), IsEmpty()) << "the VIP's removal was not owed with the release";
    EXPECT_EQ(aws_->CallsNaming("UnassignPrivateIpAddresses", "NetworkInterfaceId", "eni-park"), 1);
  }
}

// A service is saved naming the address while the release's act makes
// its writes (its disassociation answered after 3 s): the release, whichever
// path makes it, asks the services right before it is made, and the
// address stays allocated with a line naming that service; the VIP goes as
// the act asked. The direct path (a delete's own task), the owed one (the
// delete's disassociation failing for now at EC2, its release
// owed and tried again) and a later run's take-up (an owe marked by a run
// that ended before its disassociation, taken up by two reconciles).
TEST_F(PublicAddressTest, EveryReleaseAsksTheServicesRightBeforeItIsMade) {
  enum class Path { kDirect, kOwed, kTakeUp };
  struct Case {
    const char* name;
    Path path;
    const char* line;
  };
  const Case cases[] = {
      {"the delete's own release", Path::kDirect,
       "elastic IP 54.0.4.3 of VIP 10.0.1.100 not released at the delete of virtual service vs-pa-h: named by "
       "vs-pa-43 when its release was to be made; it stays allocated"},
      {"the owed release", Path::kOwed,
       "owed EC2 change dropped: release of elastic IP 54.0.4.3 (eipalloc-h) of cloud cloud-aws: virtual service "
       "vs-pa-43 names it: its owe dropped and its mark removed"},
      {"a later run's take-up", Path::kTakeUp,
       "reconcile of cloud cloud-aws: owed release of elastic IP 54.0.4.3 (eipalloc-h) dropped and its mark "
       "removed: virtual service vs-pa-43 names it"},
  };
  const std::string old_mark = "1000 cloud-aws";  // long past any hold
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    aws_->WithState(Baseline);
    aws_->ClearRequests();
    AwsStandin::Tags tags = Tags(kMine);
    if (c.path == Path::kTakeUp) {
      tags["KUVRELEASE_OWED"] = old_mark;
      tags["KUVRELEASE_OWED_ASSOCIATION"] = "eipassoc-h";
      tags["KUVRELEASE_OWED_VIP"] = "10.0.1.100 delete release vs-pa-h";
    }
    aws_->WithState([&](AwsStandin::State& s) {
      s.addresses.push_back({"eipalloc-h", "54.0.4.3", "eipassoc-h", "eni-park", "10.0.1.100", tags});
    });
    // A service of the cloud, so that the take-up's view proves enough.
    ASSERT_NO_FATAL_FAILURE(SaveVs("vs-pa-keep", "", "10.0.1.121"));
    testing::LogCapture log;
    int before = aws_->arrivals_of("DisassociateAddress");
    aws_->SetDelay("DisassociateAddress", 3s);
    if (c.path == Path::kOwed) {
      // The delete's own try fails for now (EC2 unavailable, not retried by
      // the client): its release is owed, and the owed try's disassociation
      // is the one under way.
      aws_->FailNext("DisassociateAddress", 1, "Unavailable", 400);
      ++before;
    }
    if (c.path == Path::kTakeUp) {
      ASSERT_NO_FATAL_FAILURE(ReconcileNow());  // finds it, as the next must too
    } else {
      ASSERT_EQ(Call<::cc_rsp>("cc_delete_vip",
                               Text<::cc_delete_vip_req>(
                                   "cc_id: \"cloud-aws\" tenant_uuid: \"admin\" vs_uuid: \"vs-pa-h\" old { vip { "
                                   "addr: \"10.0.1.100\" type: V4 } fip { addr: \"54.0.4.3\" type: V4 } "
                                   "kuv_alloced_fip: true }"))
                    .ret_status(),
                ::SYSERR_SUCCESS);
    }
    std::jthread second_reconcile;
    if (c.path == Path::kTakeUp) second_reconcile = std::jthread([] { ReconcileNow(); });
    // Saved while the (slow) disassociation is under way.
    ASSERT_TRUE(testing::WaitFor([&] { return aws_->arrivals_of("DisassociateAddress") > before; }, 30s));
    ASSERT_NO_FATAL_FAILURE(SaveVs("vs-pa-43", "54.0.4.3", "10.0.1.143"));
    EXPECT_TRUE(testing::WaitFor([&] { return log.Contains(google::WARNING, c.line); }, 30s)) << c.line;
    second_reconcile = {};
    aws_->SetDelay("DisassociateAddress", 0ms);
    const auto h = aws_->AddressOf("eipalloc-h");
    ASSERT_TRUE(h.has_value()) << "released after vs-pa-43 named it";
    EXPECT_TRUE(h->association_id.empty());
    EXPECT_EQ(h->tags.count("KUVRELEASE_OWED"), 0u);
    EXPECT_EQ(aws_->CallsNaming("ReleaseAddress", "AllocationId", "eipalloc-h"), 0);
    // The act's VIP goes whatever becomes of the address.
    EXPECT_TRUE(testing::WaitFor([] { return Secondaries("eni-park").empty(); }, 30s));
    (void)(*ds_)->Delete("virtualservice", "vs-pa-43");
    (void)(*ds_)->Delete("virtualservice", "vs-pa-keep");
  }
}

// A run ended owing acts on VIPs, marked on their addresses with the act
// (none made yet: each address still carries the association the act was
// to take off). A later run's reconciles take each up as the act would
// have been made: the address released unless another service names it,
// kept associated only where a holder of its VIP names it, and the VIP
// removed from the parking interface where the act removes it and no other
// service holds it; an act that does not release leaves its address
// allocated. Each owe's mark goes.
TEST_F(PublicAddressTest, ALaterRunTakesUpAnOwedActAsTheActWouldHaveMadeIt) {
  struct Case {
    const char* name;
    const char* vip;
    const char* act;  // the mark's act
    std::vector<std::pair<const char*, const char*>> others;  // services holding the VIP: uuid, address named
    const char* elsewhere;                                      // a service on another VIP naming the address
    bool released, associated, vip_stays;
  };
  const Case cases[] = {
      {"a delete, the VIP held by none", "10.0.1.102", "delete release vs-pa-a", {}, "", true, false, false},
      {"a delete, the VIP held by another naming none", "10.0.1.103", "delete release vs-pa-b",
       {{"vs-pa-b2", ""}}, "", true, false, true},
      {"an update, a holder naming it", "10.0.1.104", "update release vs-pa-c", {{"vs-pa-c2", "54.0.5.104"}}, "",
       false, true, true},
      {"an update that does not release", "10.0.1.105", "update keep vs-pa-d", {}, "", false, false, true},
      {"a delete, a service on another VIP naming it", "10.0.1.106", "delete release vs-pa-e", {},
       "vs-pa-e2", false, false, false},
  };
  // Each VIP's address is 54.0.5.<the VIP's last number>.
  auto Octet = [](const std::string& vip) { return vip.substr(vip.rfind('.') + 1); };
  aws_->WithState([&](AwsStandin::State& s) {
    for (auto& e : s.enis) {
      if (e.id != "eni-park") continue;
      for (const Case& c : cases) e.secondary_ips.push_back(c.vip);
    }
    for (const Case& c : cases) {
      const std::string n = Octet(c.vip);
      AwsStandin::Tags tags = Tags(kMine);
      tags["KUVRELEASE_OWED"] = "1000 cloud-aws";
      tags["KUVRELEASE_OWED_ASSOCIATION"] = "eipassoc-" + n;
      tags["KUVRELEASE_OWED_VIP"] = std::string(c.vip) + " " + c.act;
      s.addresses.push_back({"eipalloc-" + n, "54.0.5." + n, "eipassoc-" + n, "eni-park", c.vip, tags});
    }
  });
  for (const Case& c : cases) {
    const std::string fip = "54.0.5." + Octet(c.vip);
    for (const auto& [uuid, named] : c.others) ASSERT_NO_FATAL_FAILURE(SaveVs(uuid, named, c.vip));
    if (*c.elsewhere != '\0') ASSERT_NO_FATAL_FAILURE(SaveVs(c.elsewhere, fip, "10.0.1.200"));
  }
  ASSERT_NO_FATAL_FAILURE(SaveVs("vs-pa-keep", "", "10.0.1.121"));
  // Taken up once two reconciles in a row find the same.
  ASSERT_NO_FATAL_FAILURE(ReconcileNow());
  ASSERT_NO_FATAL_FAILURE(ReconcileNow());
  const std::vector<std::string> parked = Secondaries("eni-park");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string n = Octet(c.vip);
    const auto a = aws_->AddressOf("eipalloc-" + n);
    EXPECT_EQ(!a.has_value(), c.released);
    if (a.has_value()) {
      EXPECT_EQ(a->association_id.empty(), !c.associated);
      EXPECT_EQ(a->tags.count("KUVRELEASE_OWED") + a->tags.count("KUVRELEASE_OWED_VIP"), 0u);
    }
    EXPECT_EQ(aws_->CallsNaming("DisassociateAddress", "AssociationId", "eipassoc-" + n), c.associated ? 0 : 1);
    EXPECT_EQ(aws_->CallsNaming("ReleaseAddress", "AllocationId", "eipalloc-" + n), c.released ? 1 : 0);
    EXPECT_EQ(std::count(parked.begin(), parked.end(), c.vip), c.vip_stays ? 1 : 0);
  }
}

// vs-h's update takes its elastic IP 54.0.6.1 off VIP 10.0.1.100 (the store
// shows the update saved), and vs-h is saved naming the address again after
// the act: while the act's disassociation is on its way (its own release),
// while the owed try's is (the act's first disassociation failed for now),
// before the services could be read again (unreadable at the act), or
// before a later run's reconciles take the owe up (its mark carrying the
// act's version, or no version, as marks made before acts carried it do).
// The address stays allocated, its owe dropped with one line naming vs-h;
// associated where no disassociation was made yet.
TEST_F(PublicAddressTest, AnUpdateKeepsTheAddressItsServiceNamesAgainAfterTheAct) {
  enum class Path { kAct, kOwed, kUnreadable, kTakeUp, kTakeUpOfNoVersion };
  struct Case {
    const char* name;
    Path path;
    const char* line;  // {now}: vs-h's version then, {act}: at the act
    bool associated;
  };
  const Case cases[] = {
      {"the act's own release", Path::kAct,
       "elastic IP 54.0.6.1 of VIP 10.0.1.100 not released at the update of virtual service vs-h: named by vs-h "
       "when its release was to be made; it stays allocated",
       false},
      {"the owed release", Path::kOwed,
       "owed EC2 change dropped: release of elastic IP 54.0.6.1 (eipalloc-h) of cloud cloud-aws: virtual service "
       "vs-h names it again, saved at version {now} after the act (version {act}): its owe dropped and its mark removed",
       false},
      {"the services unreadable at the act", Path::kUnreadable,
       "owed EC2 change dropped: release of elastic IP 54.0.6.1 (eipalloc-h) of cloud cloud-aws: virtual service "
       "vs-h names it on its VIP 10.0.1.100: its owe dropped and its mark removed",
       true},
      {"a later run's take-up", Path::kTakeUp,
       "reconcile of cloud cloud-aws: owed release of elastic IP 54.0.6.1 (eipalloc-h) dropped and its mark "
       "removed: virtual service vs-h names it on its VIP 10.0.1.100",
       true},
      {"a later run's take-up of a mark of no version", Path::kTakeUpOfNoVersion,
       "reconcile of cloud cloud-aws: owed release of elastic IP 54.0.6.1 (eipalloc-h) dropped and its mark "
       "removed: virtual service vs-h names it on its VIP 10.0.1.100",
       true},
  };
  auto& objects = (*ds_)->common()->objects();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    aws_->WithState(Baseline);
    aws_->ClearRequests();
    // A service of the cloud, so that a reconcile's view proves enough.
    ASSERT_NO_FATAL_FAILURE(SaveVs("vs-pa-keep", "", "10.0.1.121"));
    ASSERT_NO_FATAL_FAILURE(SaveVs("vs-h", ""));  // the update, saved
    const int64_t at_act = Version("vs-h");
    const bool take_up = c.path == Path::kTakeUp || c.path == Path::kTakeUpOfNoVersion;
    const std::string act = c.path == Path::kTakeUp ? absl::StrCat("10.0.1.100 update release update@", at_act, " vs-h")
                                                    : "10.0.1.100 update release vs-h";
    aws_->WithState([&](AwsStandin::State& s) {
      s.addresses.push_back({"eipalloc-h", "54.0.6.1", "eipassoc-h", "eni-park", "10.0.1.100",
                             take_up ? MarkedFor(act) : Tags(kMine)});
    });
    testing::LogCapture log;
    absl::Cleanup mend = [&] {
      testing::RemovePlanted(objects, "virtualservice", "vs-pa-bad");
      aws_->ReleaseHeldCall();
    };
    if (take_up) {
      ASSERT_NO_FATAL_FAILURE(SaveVs("vs-h", "54.0.6.1"));
      ASSERT_NO_FATAL_FAILURE(ReconcileNow());
      ASSERT_NO_FATAL_FAILURE(ReconcileNow());
    } else {
      if (c.path == Path::kUnreadable) {
        ASSERT_NO_FATAL_FAILURE(testing::PlantUnparsed(objects, "virtualservice", "vs-pa-bad"));
      } else {
        // The act's own disassociation, or (its first failing for now) the
        // owed try's, is held on its way.
        if (c.path == Path::kOwed) aws_->FailNext("DisassociateAddress", 1, "Unavailable", 400);
        aws_->HoldNthNaming("DisassociateAddress", "AssociationId", "eipassoc-h", c.path == Path::kOwed ? 2 : 1);
      }
      const auto r = Call<::cc_update_vip_rsp>("cc_update_vip", TakeOff("vs-h", "54.0.6.1"));
      ASSERT_EQ(r.ret_status(), ::SYSERR_SUCCESS) << r.ShortDebugString();
      if (c.path == Path::kUnreadable) {
        ASSERT_TRUE(testing::WaitFor([] { return !MarkOf("eipalloc-h").empty(); }, 30s));
        EXPECT_EQ(MarkOf("eipalloc-h"), absl::StrCat("10.0.1.100 update release update@", at_act, " vs-h"));
        ASSERT_NO_FATAL_FAILURE(SaveVs("vs-h", "54.0.6.1"));
        std::move(mend).Invoke();
      } else {
        ASSERT_TRUE(testing::WaitFor([] { return aws_->held_calls() == 1; }, 30s)) << "no disassociation held";
        ASSERT_NO_FATAL_FAILURE(SaveVs("vs-h", "54.0.6.1"));
        aws_->ReleaseHeldCall();
      }
    }
    const std::string expected = absl::StrReplaceAll(
        c.line, {{"{now}", absl::StrCat(Version("vs-h"))}, {"{act}", absl::StrCat(at_act)}});
    EXPECT_TRUE(testing::WaitFor([&] { return log.Contains(google::WARNING, expected); }, 90s)) << expected;
    EXPECT_TRUE(testing::WaitFor([] { return cc::GetOwedEc2Writes().Owed() == 0; }, 30s));
    const auto h = aws_->AddressOf("eipalloc-h");
    ASSERT_TRUE(h.has_value()) << "released after vs-h named it again";
    EXPECT_EQ(!h->association_id.empty(), c.associated);
    EXPECT_EQ(h->tags.count("KUVRELEASE_OWED"), 0u) << "kept, but its release still owed";
    EXPECT_EQ(aws_->CallsNaming("ReleaseAddress", "AllocationId", "eipalloc-h"), 0);
    EXPECT_EQ(Count(log, "54.0.6.1 (eipalloc-h) dropped") +
                  Count(log, "owed EC2 change dropped: release of elastic IP 54.0.6.1") +
                  Count(log, "not released at the update of virtual service vs-h"),
              1)
        << "said once";
    // The update keeps its VIP.
    EXPECT_THAT(Secondaries("eni-park"), Contains("10.0.1.100"));
  }
}

// vs-h's update takes its elastic IP 54.0.6.1 off VIP 10.0.1.100 while the
// objects store still shows vs-h naming it (the update not saved yet: the
// store behind the act). The act makes none of its writes: its release is
// owed, marked with the act's version, and looked at again, neither made
// nor dropped (said once at WARNING), by the run that owes it and by a
// later run's reconciles (a run that stopped). Once the store shows the
// update saved (naming no address), the address is taken off and
// released; saved naming it again after the act, it stays, its owe dropped.
TEST_F(PublicAddressTest, AnUpdateTheStoreLagsIsHeldUntilItsSaveIsSeen) {
  struct Case {
    const char* name;
    bool take_up;     // a later run's reconciles (else the run that owes it)
    bool given_back;  // saved naming the address again (else naming none)
  };
  const Case cases[] = {
      {"the run that owes it, the update saved", false, false},
      {"the run that owes it, the address given back", false, true},
      {"a later run, the update saved", true, false},
      {"a later run, the address given back", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    aws_->WithState(Baseline);
    aws_->ClearRequests();
    ASSERT_NO_FATAL_FAILURE(SaveVs("vs-pa-keep", "", "10.0.1.121"));
    ASSERT_NO_FATAL_FAILURE(SaveVs("vs-h", "54.0.6.1"));  // as before the update
    const int64_t at_act = Version("vs-h");
    const std::string act = absl::StrCat("10.0.1.100 update release update@", at_act, " vs-h");
    aws_->WithState([&](AwsStandin::State& s) {
      s.addresses.push_back(
          {"eipalloc-h", "54.0.6.1", "eipassoc-h", "eni-park", "10.0.1.100", c.take_up ? MarkedFor(act) : Tags(kMine)});
    });
    testing::LogCapture log;
    const std::string held = "owed release of elastic IP 54.0.6.1 (eipalloc-h) of cloud cloud-aws held for ";
    if (c.take_up) {
      for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(ReconcileNow());
    } else {
      const auto r = Call<::cc_update_vip_rsp>("cc_update_vip", TakeOff("vs-h", "54.0.6.1"));
      ASSERT_EQ(r.ret_status(), ::SYSERR_SUCCESS) << r.ShortDebugString();
      const std::string kept = absl::StrFormat(
          "elastic IP 54.0.6.1 of VIP 10.0.1.100 kept at the update of virtual service vs-h: the objects store "
          "shows the service still using what the act takes off at version %d, not saved after the act (version "
          "%d); the act's rest is owed and looked at again",
          at_act, at_act);
      ASSERT_TRUE(testing::WaitFor([&] { return log.Contains(google::INFO, kept); }, 30s)) << kept;
      EXPECT_TRUE(testing::WaitFor([&] { return MarkOf("eipalloc-h") == act; }, 30s)) << MarkOf("eipalloc-h");
      // Looked at again a few times.
      ASSERT_TRUE(testing::WaitFor([] { return cc::GetHeldOwes().Looks(kCloud, "eipalloc-h") >= 4; }, 60s));
    }
    EXPECT_TRUE(testing::WaitFor([&] { return log.Contains(google::WARNING, held); }, 30s));
    EXPECT_EQ(Count(log, held), 1) << "said at every look";
    EXPECT_EQ(MarkOf("eipalloc-h"), act) << "the owe dropped";
    auto h = aws_->AddressOf("eipalloc-h");
    ASSERT_TRUE(h.has_value()) << "released while the store still showed vs-h naming it";
    EXPECT_EQ(h->association_id, "eipassoc-h");
    EXPECT_THAT(aws_->Requests("DisassociateAddress"), IsEmpty());
    // The store shows what became of the update.
    ASSERT_NO_FATAL_FAILURE(SaveVs("vs-h", c.given_back ? "54.0.6.1" : ""));
    if (c.take_up) {
      ASSERT_NO_FATAL_FAILURE(ReconcileNow());
      ASSERT_NO_FATAL_FAILURE(ReconcileNow());
    }
    if (c.given_back) {
      EXPECT_TRUE(testing::WaitFor([] { return MarkOf("eipalloc-h").empty(); }, 90s)) << "the owe not dropped";
      h = aws_->AddressOf("eipalloc-h");
      ASSERT_TRUE(h.has_value());
      EXPECT_EQ(h->association_id, "eipassoc-h");
      EXPECT_EQ(aws_->CallsNaming("ReleaseAddress", "AllocationId", "eipalloc-h"), 0);
    } else {
      EXPECT_TRUE(testing::WaitFor([] { return !aws_->AddressOf("eipalloc-h").has_value(); }, 90s))
          << "kept once the update was saved";
      EXPECT_EQ(aws_->CallsNaming("DisassociateAddress", "AssociationId", "eipassoc-h"), 1);
      EXPECT_EQ(aws_->CallsNaming("ReleaseAddress", "AllocationId", "eipalloc-h"), 1);
    }
    EXPECT_TRUE(testing::WaitFor([] { return cc::GetOwedEc2Writes().Owed() == 0; }, 30s));
    EXPECT_THAT(Secondaries("eni-park"), Contains("10.0.1.100"));
  }
}

// vs-d's delete, or a later run's take-up of a delete's owe, while the
// objects store still holds vs-d (its delete not seen there yet, or an owe
// written by hand naming a live service as deleted): the address stays
// associated and the VIP on the parking interface, the release owed (marked
// with the act) and looked at again, neither made nor dropped. Once the
// store holds vs-d no more, the address is released and the VIP removed.
TEST_F(PublicAddressTest, ADeleteTheStoreDoesNotShowYetKeepsAddressAndVipUntilItDoes) {
  for (const bool take_up : {false, true}) {
    SCOPED_TRACE(take_up ? "a later run's take-up" : "the delete's act");
    aws_->WithState(Baseline);
    aws_->ClearRequests();
    ASSERT_NO_FATAL_FAILURE(SaveVs("vs-pa-keep", "", "10.0.1.121"));
    ASSERT_NO_FATAL_FAILURE(SaveVs("vs-d", "54.0.6.1"));
    const int64_t at_act = Version("vs-d");
    const std::string act = absl::StrCat("10.0.1.100 delete release delete@", at_act, " vs-d");
    aws_->WithState([&](AwsStandin::State& s) {
      s.addresses.push_back(
          {"eipalloc-h", "54.0.6.1", "eipassoc-h", "eni-park", "10.0.1.100", take_up ? MarkedFor(act) : Tags(kMine)});
    });
    testing::LogCapture log;
    if (take_up) {
      for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(ReconcileNow());
    } else {
      ASSERT_EQ(Call<::cc_rsp>("cc_delete_vip", Delete("vs-d", "54.0.6.1")).ret_status(), ::SYSERR_SUCCESS);
      ASSERT_TRUE(TasksEnded(log, "10.0.1.100", {2, 0}));
      EXPECT_TRUE(log.Contains(
          google::INFO, absl::StrFormat("elastic IP 54.0.6.1 of VIP 10.0.1.100 kept at the delete of virtual service "
                                        "vs-d: the objects store still holds the service (version %d); the act's "
                                        "rest is owed and looked at again until the store shows it deleted",
                                        at_act)));
      EXPECT_TRUE(testing::WaitFor([&] { return MarkOf("eipalloc-h") == act; }, 30s)) << MarkOf("eipalloc-h");
    }
    EXPECT_TRUE(testing::WaitFor(
        [&] {
          return log.Contains(google::WARNING,
                              "owed release of elastic IP 54.0.6.1 (eipalloc-h) of cloud cloud-aws held for ");
        },
        30s));
    const auto h = aws_->AddressOf("eipalloc-h");
    ASSERT_TRUE(h.has_value()) << "released while the store still held vs-d";
    EXPECT_EQ(h->association_id, "eipassoc-h");
    EXPECT_EQ(MarkOf("eipalloc-h"), act);
    EXPECT_THAT(Secondaries("eni-park"), Contains("10.0.1.100"));
    EXPECT_THAT(aws_->Requests("UnassignPrivateIpAddresses"), IsEmpty());
    EXPECT_THAT(aws_->Requests("DisassociateAddress"), IsEmpty());
    // The store shows the delete done.
    ASSERT_TRUE((*ds_)->Delete("virtualservice", "vs-d").ok());
    if (take_up) {
      ASSERT_NO_FATAL_FAILURE(ReconcileNow());
      ASSERT_NO_FATAL_FAILURE(ReconcileNow());
    }
    EXPECT_TRUE(testing::WaitFor([] { return !aws_->AddressOf("eipalloc-h").has_value(); }, 90s));
    EXPECT_TRUE(testing::WaitFor([] { return Secondaries("eni-park").empty(); }, 90s));
    EXPECT_EQ(aws_->CallsNaming("ReleaseAddress", "AllocationId", "eipalloc-h"), 1);
    EXPECT_EQ(aws_->CallsNaming("UnassignPrivateIpAddresses", "NetworkInterfaceId", "eni-park"), 1);
    EXPECT_TRUE(testing::WaitFor([] { return cc::GetOwedEc2Writes().Owed() == 0; }, 30s));
  }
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
      EXPECT_EQ(aws_->AddressOf("eipalloc-6")->private_ip, "10.0.1.100");
      EXPECT_EQ(said, 1);
    } else {
      // Both name 54.0.3.5, which the VIP does not hold yet: associated
      // once, then kept.
      EXPECT_EQ(aws_->Requests("AssociateAddress").size(), 1u);
      EXPECT_EQ(aws_->AddressOf("eipalloc-5")->private_ip, "10.0.1.100");
      EXPECT_EQ(said, 0);
      EXPECT_FALSE(log.Contains(google::WARNING, "name different public addresses"));
    }
  }
}

}  // namespace
}  // namespace kuv::cc_aws_test
