// The SE VM records a reconcile reads, of every cloud, against the real
// objects store: a record that does not parse names no cloud, so it is said
// once and passed over, and keeps no cloud's reconcile owed; a read that
// failed for now still does, and the reconcile says what it missed; an SE
// the reconcile programs whose own record does not parse leaves its group
// unprogrammed and the reconcile owed, its line naming the record.

#include <gmock/gmock.h>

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

}  // namespace
}  // namespace kuv::cc_aws_test
