// The SE VM records a reconcile reads, of every cloud, against the real
// objects store: a record that does not parse names no cloud, so it is said
// once and passed over, and keeps no cloud's reconcile owed; a read that
// failed for now still does, and the reconcile says what it missed; an SE
// the reconcile programs whose own record does not parse leaves its group
// unprogrammed and the reconcile owed, its line naming the record. A
// virtual service record that does not parse holds no reconcile back
// either, but the view lacks what it may name: nothing is swept, released,
// moved or closed for not being in it until it is saved again.

#include <gmock/gmock.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "controller/cloudconnector/cloudtask/aws_tasks.h"
#include "controller/cloudconnector/requests.h"
#include "controller/cloudconnector/taskgenerator/aws_task_generator.h"
#include "controller/cloudconnector/vip_ledger.h"
#include "tests/cloudconnector/aws/fixture.h"
#include "tests/support/log_capture.h"

namespace kuv::cc_aws_test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

class VmRecordsTest : public Stack {
 protected:
  void TearDown() override {
    for (const char* key : {"sevm-bad", "sevm-odd"}) testing::RemovePlanted((*ds_)->common()->objects(), "vimgrsevm", key);
    (void)(*ds_)->Delete("virtualservice", "vs-vm");
    SaveObjects();
  }

  // A VM record whose runtime is bytes that do not parse.
  static void Garble(const std::string& key) {
    ASSERT_NO_FATAL_FAILURE(testing::PlantUnparsed((*ds_)->common()->objects(), "vimgrsevm", key, "runtime"));
  }

  struct Run {
    bool ran = false;
    std::string missing;
    cc::TaskList tasks;
  };
  // One reconcile's generation of the cloud, with what its ticket learnt.
  static Run Reconcile(cc::VipLedger& ledger) {
    Run out;
    std::optional<bool> ran;
    auto ticket = std::make_shared<cc::ReconcileTicket>(
        cc::ReconcileTicket::Done([&](bool whole, bool, const std::string& missing) {
          ran = whole;
          out.missing = missing;
        }));
    auto agent = std::dynamic_pointer_cast<cc::AwsAgent>(cc::GetCloudAgent(kCloud));
    cc::AWSTaskGenerator generator(kCloud, agent, agent->GetRpcClient(), &ledger);
    {
      std::vector<cc::RequestPtr> batch = {std::make_shared<cc::ReconcileRequest>(kCloud, ::CLOUD_AWS, ticket)};
      ticket.reset();
      out.tasks = generator.GenerateTasks(batch);
    }
    EXPECT_TRUE(ran.has_value()) << "the ticket was not told";
    out.ran = ran.value_or(false);
    return out;
  }

  static bool ProgramsSe(const cc::TaskList& tasks, const std::string& se) {
    for (const auto& t : tasks) {
      if (std::dynamic_pointer_cast<cc::SgTask>(t) != nullptr && t->GetObjectID() == se) return true;
    }
    return false;
  }

  static int Count(const testing::LogCapture& log, const std::string& text) {
    int n = 0;
    for (const auto& l : log.Lines()) n += l.text.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
};

// A VM record that does not parse (whose cloud cannot be told) is said once
// at WARNING, naming its key and why, and passed over: every reconcile runs
// whole, and the SEs of the cloud's readable records are programmed. A
// record whose read fails for now (its key holds no object the store's
// scripts read) keeps the reconcile owed, which names it among what it
// missed.
TEST_F(VmRecordsTest, ARecordThatDoesNotParseHoldsNoReconcileBack) {
  cc::VipLedger ledger;
  testing::LogCapture log;
  ASSERT_NO_FATAL_FAILURE(Garble("sevm-bad"));
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const Run run = Reconcile(ledger);
    EXPECT_TRUE(run.ran) << run.missing;
    EXPECT_THAT(run.missing, IsEmpty());
  }
  EXPECT_EQ(Count(log, "VM record sevm-bad does not parse (cannot parse VIMgrSEVMRuntime"), 1);
  EXPECT_TRUE(log.Contains(google::WARNING, "VM record sevm-bad does not parse (cannot parse VIMgrSEVMRuntime"));
  // No line at each read.
  EXPECT_EQ(Count(log, "Datastore fetch failed on sevm-bad"), 0);

  auto& objects = (*ds_)->common()->objects();
  ASSERT_TRUE(objects.Do({"SET", "dsobj:vimgrsevm:sevm-odd", "not a hash"}).ok());
  ASSERT_TRUE(objects.Do({"SADD", "dsidx:vimgrsevm", "sevm-odd"}).ok());
  const Run run = Reconcile(ledger);
  EXPECT_FALSE(run.ran);
  EXPECT_THAT(run.missing, HasSubstr("VM record sevm-odd ("));
  EXPECT_THAT(run.missing, ::testing::Not(HasSubstr("sevm-bad")));
}

// vs-vm's VIP is served by SE se-i-se1, whose VM record does not parse: the
// reconcile makes no program of its group (whose access and group it cannot
// tell) and stays owed, naming the record among what it missed; the line
// that names the record is said once for the cloud.
TEST_F(VmRecordsTest, AnSeWhoseRecordDoesNotParseLeavesItsGroupAndTheReconcileOwed) {
  auto vs = Text<::VirtualService>(
      "uuid: \"vs-vm\" name: \"vs-vm\" tenant_uuid: \"admin\" cloud_uuid: \"cloud-aws\" services { port: 80 } "
      "vip { vip_id: \"0\" ip_address { addr: \"10.0.1.100\" type: V4 } }");
  auto rt = Text<::VirtualServiceRuntime>(std::string("uuid: \"vs-vm\" vip_runtime { vip_id: \"0\" se_list { se_uuid: "
                                                      "\"se-i-se1\" vip_intf_mac: \"") +
                                          kSeMac + "\" } }");
  ASSERT_TRUE((*ds_)->Save("virtualservice", "vs-vm", &vs, &rt).ok());
  cc::VipLedger ledger;
  // Readable, the SE's group is programmed.
  ASSERT_TRUE(ProgramsSe(Reconcile(ledger).tasks, "se-i-se1"));
  ASSERT_NO_FATAL_FAILURE(Garble("sevm-i-se1"));
  testing::LogCapture log;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const Run run = Reconcile(ledger);
    EXPECT_FALSE(run.ran);
    EXPECT_THAT(run.missing, HasSubstr("the VM record of SE se-i-se1, whose group it programs (cannot parse"));
    EXPECT_FALSE(ProgramsSe(run.tasks, "se-i-se1"));
  }
  EXPECT_EQ(Count(log, "reconcile of cloud cloud-aws: the security group of SE se-i-se1 is left unprogrammed: its VM "
                       "record sevm-i-se1 does not parse (cannot parse VIMgrSEVMRuntime"),
            1);
  EXPECT_TRUE(log.Contains(google::ERROR, "the security group of SE se-i-se1 is left unprogrammed"));
}


class VsRecordsTest : public Stack {
 protected:
  void TearDown() override {
    testing::RemovePlanted((*ds_)->common()->objects(), "virtualservice", "vs-bad");
    for (const char* vs : {"vs-live", "vs-left"}) (void)(*ds_)->Delete("virtualservice", vs);
    aws_->WithState(Baseline);
    SaveObjects();
  }

  static void SaveVs(const std::string& uuid, const std::string& vip, int port) { SaveVsOnSe1(uuid, vip, {port}); }

  struct Ran {
    bool whole = false;
    std::string missing;
  };
  // Queues a reconcile of the ready cloud through the service, and what
  // its ticket learnt once it ended (tasks run).
  static Ran ReconcileThrough() {
    struct Wait {
      std::mutex mu;
      std::condition_variable cv;
      std::optional<Ran> ran;
    };
    auto w = std::make_shared<Wait>();
    service_->QueueReconcile(std::dynamic_pointer_cast<cc::AwsAgent>(cc::GetCloudAgent(kCloud)),
                             std::make_shared<cc::ReconcileTicket>(
                                 cc::ReconcileTicket::Done([w](bool whole, bool, const std::string& missing) {
                                   std::lock_guard lock(w->mu);
                                   w->ran = Ran{whole, missing};
                                   w->cv.notify_all();
                                 })));
    std::unique_lock lock(w->mu);
    EXPECT_TRUE(w->cv.wait_for(lock, 30s, [&] { return w->ran.has_value(); })) << "the reconcile did not end";
    return w->ran.value_or(Ran{});
  }

  static bool Open(int port) {
    const auto rules = Rules("sg-se1");
    return std::find(rules.begin(), rules.end(), AwsStandin::Rule{"tcp", port, port, "0.0.0.0/0"}) != rules.end();
  }
  static bool OnSe(const std::string& addr) {
    const auto ips = Secondaries("eni-se1");
    return std::find(ips.begin(), ips.end(), addr) != ips.end();
  }
};

// vs-live serves 10.0.1.100 on se-i-se1 (tcp/80); vs-left served 10.0.1.77
// there (tcp/7070) and is deleted, its delete announced; an elastic IP of
// the cloud is marked owed for release by a delete of a run gone. Then a
// virtual service record that does not parse appears, whose services and
// addresses cannot be told. Reconciles run whole (every cloud's would, the
// record naming none of its own), the record said once at WARNING with its
// key and why; but the view lacks what it may name: 10.0.1.77 stays on the
// SE, 7070 stays open, the owed address is neither released nor dropped.
// Once the record is gone, the same reconciles remove, close and release.
TEST_F(VsRecordsTest, AServiceRecordThatDoesNotParseHoldsNoReconcileBackAndLetsNothingGoThatItMayName) {
  aws_->WithState([](AwsStandin::State& s) {
    for (auto& e : s.enis) {
      if (e.id != "eni-se1") continue;
      e.secondary_ips = {"10.0.1.100", "10.0.1.77"};
      e.tags = {{"Name", "Kuv-Data"}, {"KUVCLOUD_UUID", kCloud}};  // one the sweep judges
    }
  });
  cc::GetVipLedger().ForgetCloud(kCloud);
  ASSERT_NO_FATAL_FAILURE(SaveVs("vs-live", "10.0.1.100", 80));
  ASSERT_NO_FATAL_FAILURE(SaveVs("vs-left", "10.0.1.77", 7070));
  ASSERT_TRUE(ReconcileThrough().whole);
  ASSERT_TRUE(Open(80) && Open(7070));
  ASSERT_TRUE((*ds_)->Delete("virtualservice", "vs-left").ok());
  ASSERT_TRUE((*ds_)->DbNotify("VirtualService", "", "vs-left", true, false, false).ok());
  ASSERT_TRUE(testing::WaitFor([] { return cc::GetVipLedger().Deleted("vs-left"); }, 10s));
  aws_->WithState([](AwsStandin::State& s) {
    for (auto& e : s.enis) {
      if (e.id == "eni-park") e.secondary_ips.push_back("10.0.1.102");
    }
    s.addresses.push_back({"eipalloc-o", "54.0.7.1", "eipassoc-o", "eni-park", "10.0.1.102",
                           {{"Name", "KuvVipFip"},
                            {"KUVCLOUD_UUID", kCloud},
                            {"KUVRELEASE_OWED", "1000 cloud-aws"},
                            {"KUVRELEASE_OWED_ASSOCIATION", "eipassoc-o"},
                            {"KUVRELEASE_OWED_VIP", "10.0.1.102 delete release vs-owed"}}});
  });
  aws_->ClearRequests();

  ASSERT_NO_FATAL_FAILURE(testing::PlantUnparsed((*ds_)->common()->objects(), "virtualservice", "vs-bad"));
  testing::LogCapture log;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const Ran ran = ReconcileThrough();
    EXPECT_TRUE(ran.whole) << ran.missing;
    EXPECT_TRUE(OnSe("10.0.1.77")) << "swept by a view that lacks a service";
    EXPECT_TRUE(Open(7070)) << "closed by a view that lacks a service";
    EXPECT_TRUE(Open(80));
    EXPECT_TRUE(aws_->AddressOf("eipalloc-o").has_value()) << "released by a view that lacks a service";
  }
  int said = 0;
  for (const auto& l : log.Lines()) {
    said += l.text.find("virtual service record vs-bad does not parse (cannot parse") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(said, 1);
  EXPECT_TRUE(log.Contains(google::WARNING, "virtual service record vs-bad does not parse"));
  EXPECT_EQ(aws_->Requests("ReleaseAddress").size(), 0u);
  EXPECT_EQ(aws_->Requests("RevokeSecurityGroupIngress").size(), 0u);
  EXPECT_EQ(aws_->Requests("UnassignPrivateIpAddresses").size(), 0u);
  const auto owed = aws_->AddressOf("eipalloc-o");
  ASSERT_TRUE(owed.has_value());
  EXPECT_EQ(owed->tags.count("KUVRELEASE_OWED"), 1u) << "the owe was dropped";

  // Saved again (here: gone), the record holds nothing.
  testing::RemovePlanted((*ds_)->common()->objects(), "virtualservice", "vs-bad");
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(ReconcileThrough().whole);
  EXPECT_FALSE(OnSe("10.0.1.77"));
  EXPECT_TRUE(testing::WaitFor([] { return !Open(7070); }, 30s));
  EXPECT_TRUE(Open(80));
  EXPECT_FALSE(aws_->AddressOf("eipalloc-o").has_value());
}

}  // namespace
}  // namespace kuv::cc_aws_test
