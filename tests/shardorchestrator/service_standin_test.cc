// The recording stand-in over the real task queue: what it records, and how
// its script answers.

#include <gtest/gtest.h>

#include <fstream>

#include "tests/shardorchestrator/fixture.h"

namespace {

using Answer = kuv::testing::RecordingServices::Answer;

class Standin : public kuv::shard_test::Stack {
 protected:
  // The uuid goes in twice, plain and with a prefix: "b" gives a shard uuid of "s-b", so a test
  // can tell the outer field from the nested message.
  static RPCRequest Request(const std::string& uuid) {
    RPCRequest r;
    r.set_uuid(uuid);
    r.set_obj_type(SHARD);
    r.mutable_resource()->mutable_shard()->set_uuid("s-" + uuid);
    return r;
  }
};

TEST_F(Standin, RecordsEachRequestAsAJsonLineOfItsService) {
  RPCResponse rsp;
  ASSERT_TRUE(tq_->Invoke({}, "/SeResMgrService/Update", Request("a"), &rsp).ok());
  ASSERT_TRUE(tq_->Invoke({}, "/NetworkSecurityPolicyService/Update", Request("b"), &rsp).ok());

  const auto records = standin_->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].service, "SeResMgrService");
  EXPECT_EQ(records[1].service, "NetworkSecurityPolicyService");
  EXPECT_EQ(records[0].method, "Update");
  // Only the order of the sequence numbers is checked, not where they start.
  EXPECT_LT(records[0].seq, records[1].seq);
  RPCRequest got;
  ASSERT_TRUE(records[1].As(&got));
  EXPECT_EQ(got.uuid(), "b");
  EXPECT_EQ(got.resource().shard().uuid(), "s-b");
  EXPECT_EQ(standin_->Records("SeResMgrService", "Update").size(), 1u);

  const std::string line = records[0].line;
  // rfind with position 0 can match only at the start of the line, so this is a prefix test that
  // also fixes the order of the JSON keys.
  EXPECT_EQ(line.rfind("{\"seq\":" + std::to_string(records[0].seq) +
                           ",\"service\":\"SeResMgrService\",\"method\":\"Update\",\"request\":{",
                       0),
            0u)
      << line;
  EXPECT_NE(line.find("\"uuid\":\"a\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"obj_type\":\"SHARD\""), std::string::npos) << line;
  // A line break inside a record would split it in two for the getline loop below.
  EXPECT_EQ(line.find('\n'), std::string::npos);

  // The same lines, in order, at the end of the log file.
  std::ifstream in(log_path());
  std::vector<std::string> file;
  for (std::string l; std::getline(in, l);) file.push_back(l);
  ASSERT_GE(file.size(), 2u);
  // Counted from the end, so lines already in the file do not matter.
  EXPECT_EQ(file[file.size() - 2], records[0].line);
  EXPECT_EQ(file.back(), records[1].line);
}

TEST_F(Standin, AnswersFromTheScriptInOrderThenTheDefault) {
  // Scripted replies are used up one per call: 7, then 9, then the default 0.
  standin_->Script("SeResMgrService", "Update", Answer::Reply("rpc_status: 7"));
  standin_->Script("SeResMgrService", "Update", Answer::Reply("rpc_status: 9"));
  // Another service's script is its own.
  standin_->Script("NetworkSecurityPolicyService", "Update", Answer::Reply("rpc_status: 3"));
  RPCResponse rsp;
  ASSERT_TRUE(tq_->Invoke({}, "/SeResMgrService/Update", Request("a"), &rsp).ok());
  EXPECT_EQ(rsp.rpc_status(), 7u);
  ASSERT_TRUE(tq_->Invoke({}, "/SeResMgrService/Update", Request("a"), &rsp).ok());
  EXPECT_EQ(rsp.rpc_status(), 9u);
  // The default: required fields at their defaults.
  rsp.Clear();
  ASSERT_TRUE(tq_->Invoke({}, "/SeResMgrService/Update", Request("a"), &rsp).ok());
  // rsp was emptied before the call, so the field's presence comes from this reply and not from
  // the earlier 9.
  EXPECT_TRUE(rsp.has_rpc_status());
  EXPECT_EQ(rsp.rpc_status(), 0u);
  // The 3 is still waiting after three calls to the other service.
  ASSERT_TRUE(tq_->Invoke({}, "/NetworkSecurityPolicyService/Update", Request("b"), &rsp).ok());
  EXPECT_EQ(rsp.rpc_status(), 3u);
}

TEST_F(Standin, UnknownServiceIsRefused) {
  // A separate instance leaves the shared standin_ as it was.
  kuv::testing::RecordingServices other;
  EXPECT_EQ(other.Serve("NoSuchService", {"nowhere"}).code(), absl::StatusCode::kNotFound);
}

}  // namespace
