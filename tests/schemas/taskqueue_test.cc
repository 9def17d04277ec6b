// The task-queue envelope: its defaults, what makes an envelope sendable, how
// unknown task types arrive, and the wire form peers rely on.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/unknown_field_set.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "infra/logging.h"
#include "schema_test_support.h"
#include "taskqueue.pb.h"
#include "tests/support/log_capture.h"

namespace {

using namespace kuv::testing::schema;

// An envelope whose own required fields are all set.
TaskBase Envelope(TaskType type) {
  TaskBase t;
  t.set_uuid("t");
  t.set_sender_node_uuid("w");
  t.set_type(type);
  return t;
}

TEST(TaskEnvelope, TimeoutReadsTenWhenAbsentAndKeepsAnExplicitZero) {
  TaskRequestBase absent;
  ASSERT_TRUE(absent.ParseFromString(Bytes({0x08, 0x00, 0x12, 0x01, 'P'})));
  EXPECT_FALSE(absent.has_timeout());
  EXPECT_EQ(absent.timeout(), 10u);

  TaskRequestBase zero;
  ASSERT_TRUE(zero.ParseFromString(Bytes({0x08, 0x00, 0x12, 0x01, 'P', 0x30, 0x00})));
  EXPECT_TRUE(zero.has_timeout());
  EXPECT_EQ(zero.timeout(), 0u);
  EXPECT_EQ(zero.SerializeAsString(), Bytes({0x08, 0x00, 0x12, 0x01, 'P', 0x30, 0x00}));

  zero.clear_timeout();
  EXPECT_EQ(zero.timeout(), 10u);
  zero.Clear();
  EXPECT_EQ(zero.timeout(), 10u);

  // The default is not written: a request the worker sends leaves it unset.
  TaskRequestBase fresh;
  fresh.set_method(0);
  fresh.set_method_name("P");
  EXPECT_EQ(fresh.SerializeAsString(), Bytes({0x08, 0x00, 0x12, 0x01, 'P'}));
}

TEST(TaskEnvelope, UnsetFieldsReadTheirDefaults) {
  const TaskBase t;
  EXPECT_EQ(t.type(), TASK_TYPE_REQUEST);
  EXPECT_FALSE(t.has_type());
  EXPECT_EQ(t.flags(), 0u);
  EXPECT_EQ(t.request().timeout(), 10u);
  EXPECT_FALSE(t.has_request());
  EXPECT_EQ(TaskDbNotificationBase().ver(), 0);
  EXPECT_EQ(t.SerializePartialAsString(), "");
}

TEST(TaskEnvelope, InitializationCoversThePartsThatArePresent) {
  // Each case: the envelope, whether it may be sent, and the path that is missing.
  struct Case {
    const char* what;
    TaskBase task;
    bool initialized;
    const char* missing;
  };
  auto with_request = [](bool method_name) {
    TaskBase t = Envelope(TASK_TYPE_REQUEST);
    t.mutable_request()->set_method(0);
    if (method_name) t.mutable_request()->set_method_name("Ping");
    return t;
  };
  TaskBase response_without_part = Envelope(TASK_TYPE_RESPONSE);
  TaskBase incomplete_response = Envelope(TASK_TYPE_RESPONSE);
  incomplete_response.mutable_response()->set_request_uuid("r");
  incomplete_response.mutable_response()->set_method(0);
  TaskBase db = Envelope(TASK_TYPE_DB_NOTIFICATION);
  db.mutable_db_notification()->set_method(1);
  db.mutable_db_notification()->set_uuid("pool-1");  // method_name unset, as the datastore sends it
  TaskBase no_sender = Envelope(TASK_TYPE_REQUEST);
  no_sender.clear_sender_node_uuid();
  TaskBase no_type = Envelope(TASK_TYPE_REQUEST);
  no_type.clear_type();

  const Case cases[] = {
      {"request with method_name", with_request(true), true, ""},
      {"request without method_name", with_request(false), false, "request.method_name"},
      {"response type without a response part", response_without_part, true, ""},
      {"response part without method_name", incomplete_response, false, "response.method_name"},
      {"db notification without method_name", db, false, "db_notification.method_name"},
      {"no sender_node_uuid", no_sender, false, "sender_node_uuid"},
      {"no type", no_type, false, "type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.task.IsInitialized(), c.initialized);
    if (!c.initialized) {
      EXPECT_THAT(c.task.InitializationErrorString(), ::testing::HasSubstr(c.missing));
      // The checking parse refuses what the partial serialize writes.
      TaskBase parsed;
      EXPECT_FALSE(parsed.ParseFromString(c.task.SerializePartialAsString()));
    }
  }

  TaskResponseBase rsp;
  rsp.set_request_uuid("r");
  rsp.set_method(0);
  EXPECT_FALSE(rsp.IsInitialized());
  rsp.set_method_name("Ping");
  EXPECT_TRUE(rsp.IsInitialized());
}

TEST(TaskEnvelope, UnknownTaskTypesStayUnknownFieldThree) {
  kuv::infra::RouteProtobufLog();
  kuv::testing::LogCapture capture;  // the checking parse reports the missing type
  for (int wire_type : {0, 5}) {
    SCOPED_TRACE(wire_type);
    const std::string wire = Bytes({0x0A, 0x01, 't', 0x12, 0x01, 'w', 0x18, wire_type});
    TaskBase t;
    ASSERT_TRUE(t.ParsePartialFromString(wire));
    EXPECT_FALSE(t.has_type());
    EXPECT_EQ(t.type(), TASK_TYPE_REQUEST);
    EXPECT_FALSE(t.IsInitialized());
    const UnknownFieldSet& unknown = t.GetReflection()->GetUnknownFields(t);
    ASSERT_EQ(unknown.field_count(), 1);
    EXPECT_EQ(unknown.field(0).number(), 3);
    EXPECT_EQ(unknown.field(0).type(), google::protobuf::UnknownField::TYPE_VARINT);
    EXPECT_EQ(unknown.field(0).varint(), static_cast<uint64_t>(wire_type));
    EXPECT_EQ(t.SerializePartialAsString(), wire);
    EXPECT_FALSE(TaskBase().ParseFromString(wire));
  }
  for (int n : {1, 2, 3, 4}) EXPECT_TRUE(TaskType_IsValid(n)) << n;
  for (int n : {0, 5, -1}) EXPECT_FALSE(TaskType_IsValid(n)) << n;
  EXPECT_TRUE(TaskFlag_IsValid(1));
  EXPECT_TRUE(TaskFlag_IsValid(2));
  EXPECT_FALSE(TaskFlag_IsValid(3));
  EXPECT_FALSE(TaskFlag_IsValid(4));
}

TEST(TaskEnvelope, WireFormOfARequestAndAReply) {
  TaskBase req = Envelope(TASK_TYPE_REQUEST);
  req.mutable_request()->set_method(0);
  req.mutable_request()->set_method_name("Ping");
  req.mutable_request()->set_callback_queue("q");
  req.mutable_request()->set_transaction_uuid("x");
  EXPECT_EQ(req.SerializeAsString(),
            Bytes({0x0A, 0x01, 't', 0x12, 0x01, 'w', 0x18, 0x01,
                   0x22, 0x0E, 0x08, 0x00, 0x12, 0x04, 'P', 'i', 'n', 'g',
                   0x22, 0x01, 'q', 0x2A, 0x01, 'x'}));

  TaskBase rsp = Envelope(TASK_TYPE_RESPONSE);
  rsp.mutable_response()->set_request_uuid("t");
  rsp.mutable_response()->set_method(0);
  rsp.mutable_response()->set_method_name("P");
  rsp.mutable_response()->set_response_data(Bytes({0x08, 0x00}));
  rsp.set_flags(TASK_FLAGS_FAST);
  EXPECT_EQ(rsp.SerializeAsString(),
            Bytes({0x0A, 0x01, 't', 0x12, 0x01, 'w', 0x18, 0x02,
                   0x2A, 0x0C, 0x0A, 0x01, 't', 0x10, 0x00, 0x1A, 0x01, 'P', 0x22, 0x02, 0x08, 0x00,
                   0x38, 0x02}));

  TaskBase db = Envelope(TASK_TYPE_DB_NOTIFICATION);
  db.mutable_db_notification()->set_method(2);
  db.mutable_db_notification()->set_method_name("");
  db.mutable_db_notification()->set_pb_name("P");
  db.mutable_db_notification()->set_pb_runtime_name("R");
  db.mutable_db_notification()->set_uuid("u");
  db.mutable_db_notification()->set_ver(3);
  EXPECT_EQ(db.SerializeAsString(),
            Bytes({0x0A, 0x01, 't', 0x12, 0x01, 'w', 0x18, 0x04,
                   0x32, 0x0F, 0x08, 0x02, 0x12, 0x00, 0x1A, 0x01, 'P', 0x22, 0x01, 'R',
                   0x2A, 0x01, 'u', 0x30, 0x03}));
}

TEST(TaskEnvelope, ARelayKeepsFlagsAndPartsItDoesNotRead) {
  TaskBase in = Envelope(TASK_TYPE_NOTIFICATION);
  in.set_flags(std::numeric_limits<uint64_t>::max());
  in.mutable_request()->set_method(0);
  in.mutable_request()->set_method_name("OneWay");
  in.mutable_request()->set_request_data(Bytes({0xFF, 0xFE, 0x00}));
  in.mutable_request()->set_timeout(0);
  in.mutable_response()->set_request_uuid("carried");  // not read on a service queue

  TaskBase relayed;
  ASSERT_TRUE(relayed.ParsePartialFromString(in.SerializePartialAsString()));
  relayed.set_sender_node_uuid("relay");
  relayed.mutable_request()->set_callback_queue("relay-q");
  relayed.mutable_request()->set_transaction_uuid("relay-x");

  EXPECT_EQ(relayed.type(), TASK_TYPE_NOTIFICATION);
  EXPECT_EQ(relayed.flags(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(relayed.request().request_data(), Bytes({0xFF, 0xFE, 0x00}));
  EXPECT_TRUE(relayed.request().has_timeout());
  EXPECT_EQ(relayed.request().timeout(), 0u);
  EXPECT_EQ(relayed.response().request_uuid(), "carried");
}

TEST(TaskEnvelope, BytesFieldsAreNotCheckedAsText) {
  kuv::infra::RouteProtobufLog();
  kuv::testing::LogCapture capture;
  // request_data with invalid UTF-8 parses silently; method_name does not.
  TaskRequestBase data;
  ASSERT_TRUE(data.ParseFromString(Bytes({0x08, 0x00, 0x12, 0x01, 'P', 0x1A, 0x02, 0xFF, 0xFE})));
  EXPECT_EQ(data.request_data(), Bytes({0xFF, 0xFE}));
  EXPECT_FALSE(capture.Contains(google::GLOG_ERROR, "TaskRequestBase"));

  TaskRequestBase name;
  ASSERT_TRUE(name.ParseFromString(Bytes({0x08, 0x00, 0x12, 0x02, 0xFF, 0xFE})));
  EXPECT_TRUE(capture.Contains(google::GLOG_ERROR, "TaskRequestBase.method_name"));
}

TEST(TaskEnvelope, SchemaShape) {
  const auto* file = DescriptorPool::generated_pool()->FindFileByName("taskqueue.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->dependency_count(), 0);
  EXPECT_EQ(file->package(), "");
  EXPECT_EQ(file->service_count(), 0);
  ASSERT_EQ(file->message_type_count(), 4);
  EXPECT_EQ(file->message_type(0)->name(), "TaskRequestBase");
  EXPECT_EQ(file->message_type(1)->name(), "TaskResponseBase");
  EXPECT_EQ(file->message_type(2)->name(), "TaskDbNotificationBase");
  EXPECT_EQ(file->message_type(3)->name(), "TaskBase");
  ASSERT_EQ(file->enum_type_count(), 2);
  EXPECT_EQ(file->enum_type(0)->name(), "TaskType");
  EXPECT_EQ(file->enum_type(1)->name(), "TaskFlag");
  // Request, response and notification are separate fields, not a oneof.
  EXPECT_EQ(TaskBase::descriptor()->oneof_decl_count(), 0);
  EXPECT_EQ(TaskBase::descriptor()->FindFieldByName("flags")->type(),
            google::protobuf::FieldDescriptor::TYPE_UINT64);
  EXPECT_EQ(TaskRequestBase::descriptor()->FindFieldByName("timeout")->type(),
            google::protobuf::FieldDescriptor::TYPE_UINT32);
  EXPECT_EQ(TaskRequestBase::descriptor()->FindFieldByName("request_data")->type(),
            google::protobuf::FieldDescriptor::TYPE_BYTES);
  // No element carries a custom option: every options message is empty.
  for (int i = 0; i < file->message_type_count(); ++i) {
    const auto* m = file->message_type(i);
    EXPECT_EQ(m->options().ByteSizeLong(), 0u) << m->name();
    for (int f = 0; f < m->field_count(); ++f) {
      EXPECT_EQ(m->field(f)->options().ByteSizeLong(), 0u) << m->field(f)->full_name();
    }
  }
}

}  // namespace
