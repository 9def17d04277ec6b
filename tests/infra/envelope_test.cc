// The redis envelope: message bytes followed by the type description.

#include "infra/envelope.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "common.pb.h"
#include "infra/logging.h"
#include "job_db.pb.h"
#include "se_proxy_rpc.pb.h"
#include "taskqueue.pb.h"
#include "test.pb.h"
#include "tests/support/log_capture.h"

namespace {

using kuv::infra::GenericProtobufGetMethodValAsString;
using kuv::infra::GenericProtobufGetTenantUuid;
using kuv::infra::GetProtobufName;
using kuv::infra::ProtobufParse;
using kuv::infra::ProtobufSerialize;

// Builds the expected trailer by hand, so that the tests do not lean on the code they check. It
// holds two entries, file name and then type name, each made of a three-byte tag, one length byte
// and the text. A single length byte is enough only for names under 128 characters.
std::string Description(const std::string& file, const std::string& type) {
  std::string d = "\x82\xA6\x1D";
  d.push_back(static_cast<char>(file.size()));
  d += file;
  d += "\x8A\xA6\x1D";
  d.push_back(static_cast<char>(type.size()));
  d += type;
  return d;
}

TEST(Envelope, VoidResponseIsExactly32BytesAndNeverWrappedTwice) {
  VoidResponse empty;
  auto bytes = ProtobufSerialize(&empty);
  ASSERT_TRUE(bytes.ok()) << bytes.status();
  EXPECT_EQ(*bytes, Description("common.proto", "VoidResponse"));
  // Both names have 12 characters, so the size is 2 * (3 + 1 + 12) = 32; the empty message adds no
  // bytes of its own.
  EXPECT_EQ(bytes->size(), 32u);

  VoidResponse parsed;
  ASSERT_TRUE(ProtobufParse(*bytes, &parsed).ok());
  EXPECT_FALSE(parsed.unknown_fields().empty());  // the description rides along
  // The parsed message already carries the description among its unknown fields and writes it out
  // with them. Appending another would double the result to 64 bytes, and it would grow with each
  // further round trip.
  auto again = ProtobufSerialize(&parsed);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *bytes);
}

TEST(Envelope, MessageBytesComeFirstAndParseBack) {
  TaskBase task;
  task.set_uuid("t-1");
  task.set_sender_node_uuid("n-1");
  task.set_type(TASK_TYPE_RESPONSE);
  auto bytes = ProtobufSerialize(&task);
  ASSERT_TRUE(bytes.ok()) << bytes.status();
  EXPECT_EQ(*bytes, task.SerializeAsString() + Description("taskqueue.proto", "TaskBase"));

  TaskBase back;
  back.set_uuid("stale");  // parsing clears the target first
  ASSERT_TRUE(ProtobufParse(*bytes, &back).ok());
  EXPECT_EQ(back.uuid(), "t-1");
  EXPECT_EQ(back.type(), TASK_TYPE_RESPONSE);
}

TEST(Envelope, TypeWithoutSchemaFileEntryGetsAnEmptyFileName) {
  SeProxyMessage msg;  // gRPC schemas have no type-to-file entries
  msg.set_message_type(static_cast<SeProxyMessageType>(SeProxyMessageType_MIN));
  msg.set_se_uuid("se-1");
  msg.set_queue_name("q");
  auto bytes = ProtobufSerialize(&msg);
  ASSERT_TRUE(bytes.ok()) << bytes.status();
  // The file entry is still written, with length 0, so the type entry keeps its place as the
  // second of the two.
  EXPECT_THAT(*bytes, ::testing::EndsWith(Description("", "SeProxyMessage")));
}

TEST(Envelope, FailuresAreReportedNotWritten) {
  kuv::testing::LogCapture log;
  EXPECT_EQ(ProtobufSerialize(nullptr).status().message(), "protobuf object is nil");
  EXPECT_EQ(ProtobufParse("x", nullptr).message(), "protobuf object is nil");

  TaskBase missing_required;  // uuid, sender and type unset
  auto bytes = ProtobufSerialize(&missing_required);
  EXPECT_FALSE(bytes.ok());
  EXPECT_THAT(std::string(bytes.status().message()), ::testing::HasSubstr("uuid"));
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "protobuf marshaling error: "));

  TaskBase parsed;
  EXPECT_FALSE(ProtobufParse("\x0A\x05", &parsed).ok());  // truncated
  // Well-formed bytes can fail too: this envelope holds nothing but a description, so the required
  // fields of TaskBase stay unset.
  EXPECT_FALSE(ProtobufParse(Description("common.proto", "VoidResponse"), &parsed).ok());
}

// The helpers answer a miss with an empty text, not an error: a null message, a missing field, an
// unset one and one that is not a string all look alike to the caller.
TEST(Envelope, ReflectiveHelpers) {
  EXPECT_EQ(GetProtobufName(nullptr), "");
  TaskBase task;
  EXPECT_EQ(GetProtobufName(&task), "TaskBase");

  JobEntry job;
  EXPECT_EQ(GenericProtobufGetTenantUuid(&job), "");
  job.set_tenant_uuid("admin");
  EXPECT_EQ(GenericProtobufGetTenantUuid(&job), "admin");
  BaseObjectRuntime base;  // unset: the field's default
  EXPECT_EQ(GenericProtobufGetTenantUuid(&base), "");
  EXPECT_EQ(GenericProtobufGetTenantUuid(&task), "");  // no such field
  EXPECT_EQ(GenericProtobufGetTenantUuid(nullptr), "");
  task.set_uuid("u");
  // A getter name stands for a field: GetUuid reads uuid, which was set just above.
  EXPECT_EQ(GenericProtobufGetMethodValAsString(&task, "GetUuid"), "u");
  EXPECT_EQ(GenericProtobufGetMethodValAsString(&task, "GetSenderNodeUuid"), "");
  EXPECT_EQ(GenericProtobufGetMethodValAsString(&task, "GetType"), "");  // not a string
  EXPECT_EQ(GenericProtobufGetMethodValAsString(&task, "uuid"), "");     // not a getter name
}

}  // namespace
