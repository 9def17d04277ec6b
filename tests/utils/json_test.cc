/*
 * Pins how protobuf messages become JSON and come back. FullTask builds a message with its
 * required fields set, which the tests write out, round-trip or damage by clearing a field.
 * Missing required fields matter in both directions: MarshalJson ends the process, whereas
 * TryMarshalJson and UnmarshalJson return an error status.
 */
#include "utils/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shard.pb.h"
#include "taskqueue.pb.h"

namespace {

using kuv::utils::MarshalJson;
using kuv::utils::TryMarshalJson;
using kuv::utils::UnmarshalJson;
using ::testing::HasSubstr;

::TaskBase FullTask() {
  ::TaskBase t;
  t.set_uuid("task-1");
  t.set_sender_node_uuid("node-1");
  t.set_type(::TASK_TYPE_REQUEST);
  ::TaskRequestBase* r = t.mutable_request();
  r->set_method(3);
  r->set_method_name("Ping");
  // Not valid UTF-8, so it shows that bytes travel as base64: 01 02 ff becomes "AQL/".
  r->set_request_data(std::string("\x01\x02\xff", 3));
  r->set_timeout(10);  // equal to the default, but set
  // 2^40 is 1099511627776, too large for 32 bits; the JSON carries it as quoted text.
  t.set_flags(1ull << 40);
  return t;
}

TEST(MarshalJson, WritesTheSchemaNamesOfSetFieldsOnly) {
  struct Row {
    const char* name;
    // A callable rather than a finished string, so the conversion runs inside the loop under its
    // row's trace.
    std::function<std::string()> marshal;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"empty message without required fields", [] { return MarshalJson(::Shard()); }, "{}"},
      {"nested, enum by name, bytes, 64-bit as text, default written when set",
       [] { return MarshalJson(FullTask()); },
       R"({"uuid":"task-1","sender_node_uuid":"node-1","type":"TASK_TYPE_REQUEST",)"
       R"("request":{"method":3,"method_name":"Ping","request_data":"AQL/","timeout":10},"flags":"1099511627776"})"},
      {"repeated messages",
       [] {
         ::Shard s;
         s.set_uuid("se_group");
         // Two separate elements with one field set in each, so each JSON object must leave out
         // the field its element lacks.
         s.add_hashes()->set_hash("AA==");
         s.add_hashes()->set_resource_id("r@n");
         return MarshalJson(s);
       },
       R"({"uuid":"se_group","hashes":[{"hash":"AA=="},{"resource_id":"r@n"}]})"},
      {"empty text is a set field",
       [] {
         ::Shard s;
         // Setting a text marks the field present even when it is empty, so it is written, unlike
         // a field never touched.
         s.set_uuid("");
         return MarshalJson(s);
       },
       R"({"uuid":""})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.marshal(), row.want);
  }
}

// EXPECT_EXIT runs each call in a child process, so the exit with code 255 does not end the test
// run. All missing fields are listed in one message.
TEST(MarshalJson, MissingRequiredFieldEndsTheProcess) {
  ::TaskBase nested = FullTask();
  // The outer message stays complete, so the error has to come from the nested one and name it by
  // its path, request.method.
  nested.mutable_request()->clear_method();
  EXPECT_EXIT(MarshalJson(::TaskBase()), ::testing::ExitedWithCode(255),
              "cannot convert TaskBase to JSON: missing required fields: uuid, sender_node_uuid, type");
  EXPECT_EXIT(MarshalJson(nested), ::testing::ExitedWithCode(255), "missing required fields: request.method");
  // The same broken message through the returning variant: the caller gets the path in a status
  // and goes on.
  auto refused = TryMarshalJson(nested);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(std::string(refused.status().message()), HasSubstr("request.method"));
}

TEST(UnmarshalJson, ParsesAndRoundTrips) {
  ::TaskBase back;
  ASSERT_TRUE(UnmarshalJson(MarshalJson(FullTask()), &back).ok());
  // Comparing serialized bytes also catches lost presence: timeout equals its default, yet it is
  // on the wire only if it is still set.
  EXPECT_EQ(back.SerializeAsString(), FullTask().SerializeAsString());

  ::TaskBase t;
  t.set_flags(7);  // replaced, not merged
  // Members the schema lacks are skipped at both levels, no_such_member outside and extra inside
  // response, whatever value they hold.
  const absl::Status s = UnmarshalJson(
      R"({"uuid":"u","sender_node_uuid":"n","type":"TASK_TYPE_RESPONSE","no_such_member":{"a":[1,2]},)"
      R"("response":{"request_uuid":"r","method":1,"method_name":"m","extra":true}})",
      &t);
  ASSERT_TRUE(s.ok()) << s;
  EXPECT_EQ(t.type(), ::TASK_TYPE_RESPONSE);
  EXPECT_EQ(t.response().request_uuid(), "r");
  // The text has no flags, so the 7 set earlier must be gone.
  EXPECT_FALSE(t.has_flags());

  // A message copied into another type field by field, by name.
  ::Shard shard;
  shard.set_uuid("u");
  shard.add_hashes()->set_hash("h");
  ::TaskRequestBase unrelated;
  EXPECT_FALSE(UnmarshalJson(MarshalJson(shard), &unrelated).ok());  // its required fields stay unset
  ::ResourceHash copy;
  ASSERT_TRUE(UnmarshalJson(R"({"hash":"h","resource_id":"r","uuid":"ignored"})", &copy).ok());
  EXPECT_EQ(copy.resource_id(), "r");
}

// Every refusal comes back as a status, whether the text fails to parse, a value does not fit its
// field, or a required field is left unset.
TEST(UnmarshalJson, RefusesWhatItCannotUse) {
  struct Row {
    const char* name;
    const char* text;
    const char* error;  // part of the error text
  };
  const std::vector<Row> rows = {
      {"required fields unset", "{}", "uuid"},
      {"nested required field unset",
       R"({"uuid":"u","sender_node_uuid":"n","type":"TASK_TYPE_REQUEST","request":{"method":1}})", "method_name"},
      {"not JSON", "uuid=u", ""},
      {"wrong type of value", R"({"uuid":"u","sender_node_uuid":"n","type":"TASK_TYPE_REQUEST","flags":"many"})", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ::TaskBase t;
    const absl::Status s = UnmarshalJson(row.text, &t);
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(std::string(s.message()), HasSubstr(row.error));
  }
}

}  // namespace
