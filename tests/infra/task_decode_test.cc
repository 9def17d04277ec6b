// The decoding of a popped task list element (header and payload) that the
// receive loops of the task queue and the SE proxy share. Both are outside
// input: rows include inputs the fuzz targets found.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "infra/taskqueue.h"
#include "taskqueue.pb.h"
#include "tests/support/log_capture.h"

namespace {

using kuv::infra::DecodeTask;
using kuv::infra::DecodeTaskHeader;

// json and kind are checked apart: {} parses, so json is true while kind is -1 for no usable type,
// but {type:1} does not parse and makes json false too.
TEST(TaskHeader, KindIsAWholeNumberInRangeOrNone) {
  const struct {
    const char* name;
    std::string header;
    bool json;
    int kind;
    // The type's number as text, kept even when kind is -1 because it lies outside int32:
    // 2147483648 has kind -1 and text "2147483648". Anything but a number gives "<nil>".
    const char* type_text;
    // 0 stands for no usable time. It is the default, so the rows that leave it out also check
    // that no time is made up.
    int64_t sent_ms = 0;
  } cases[] = {
      {"the enqueue script's header", R"({"type":1})", true, 1, "1"},
      {"the enqueue script's header with its time", R"({"type":1,"sent_ms":1734631234567})", true, 1, "1",
       1734631234567},
      {"a time written another way", R"({ "sent_ms" : 5, "type" : 1 })", true, 1, "1", 5},
      {"a time that is no whole positive number", R"({"type":1,"sent_ms":-5})", true, 1, "1", 0},
      {"a fraction for a time", R"({"type":1,"sent_ms":1.5})", true, 1, "1", 0},
      {"a text for a time", R"({"type":1,"sent_ms":"5"})", true, 1, "1", 0},
      {"digits that are not all a number", R"({"type":1,"sent_ms":5x})", false, -1, "<nil>", 0},
      {"spaced", R"({ "type" : 0 })", true, 0, "0"},
      {"notification", R"({"type":2})", true, 2, "2"},
      {"fraction cut", R"({"type":1.9})", true, 1, "1.9"},
      {"negative fraction cut towards zero", R"({"type":-0.5})", true, 0, "-0.5"},
      {"largest int32", R"({"type":2147483647})", true, 2147483647, "2147483647"},
      {"smallest int32", R"({"type":-2147483648})", true, -2147483648, "-2147483648"},
      // Found by the fuzz target db_notification: an undefined conversion.
      {"far beyond int32", R"({"type":11111111111111111111111111111112})", true, -1,
       "1.1111111111111112e+31"},
      {"just beyond int32", R"({"type":2147483648})", true, -1, "2147483648"},
      {"beyond int64", R"({"type":-1e300})", true, -1, "-1e+300"},
      {"text type", R"({"type":"1"})", true, -1, "<nil>"},
      {"no type", R"({})", true, -1, "<nil>"},
      {"a list", "[1]", true, -1, "<nil>"},
      {"not JSON", "{type:1}", false, -1, "<nil>"},
      {"Latin-1 bytes read as their code points", "{\"type\":1,\"n\":\"\xe9\"}", true, 1, "1"},
  };
  // The trace puts the row's name into a failure's message, and EXPECT lets the remaining fields
  // and rows still be checked.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const kuv::infra::TaskHeader h = DecodeTaskHeader(c.header);
    EXPECT_EQ(h.json, c.json);
    EXPECT_EQ(h.kind, c.kind);
    EXPECT_EQ(h.type_text, c.type_text);
    EXPECT_EQ(h.sent_ms, c.sent_ms);
  }
}

// A task's age comes from two readings of the store's one clock: when the
// enqueue queued it and when the dequeue took it.
TEST(TaskAge, IsTheStoresTimeAtTheDequeueLessTheHeadersTime) {
  using kuv::infra::RedisReply;
  // These three helpers build replies by hand, so the age can be tested without a redis server and
  // with chosen clock readings.
  const auto text = [](std::string s) {
    RedisReply r;
    r.kind = RedisReply::Kind::kString;
    r.str = std::move(s);
    return r;
  };
  const auto number = [](long long n) {
    RedisReply r;
    r.kind = RedisReply::Kind::kInteger;
    r.integer = n;
    return r;
  };
  // The parts stand in the order of the dequeue's reply: the header first and the store's time
  // fourth. The time must be an integer reply; the same digits as a string do not count.
  const auto entry = [](std::vector<RedisReply> parts) {
    RedisReply r;
    r.kind = RedisReply::Kind::kArray;
    r.elements = std::move(parts);
    return r;
  };
  const std::string header = R"({"type":1,"sent_ms":1734631234567})";
  const struct {
    const char* name;
    RedisReply entry;
    // nullopt means the age is unknown because one of the two times is missing or unusable, which
    // differs from 0, a task taken with no measurable wait.
    std::optional<int64_t> age_ms;
  } cases[] = {
      {"as the dequeue gives it", entry({text(header), text("p"), text("u"), number(1734631239567)}), 5000},
      {"taken the moment it was queued", entry({text(header), text("p"), text("u"), number(1734631234567)}), 0},
      {"a store whose clock stepped back", entry({text(header), text("p"), text("u"), number(1734631230000)}), 0},
      {"no time beside it", entry({text(header), text("p"), text("u")}), std::nullopt},
      {"a time of another kind", entry({text(header), text("p"), text("u"), text("1734631239567")}), std::nullopt},
      {"a time that is no time", entry({text(header), text("p"), text("u"), number(0)}), std::nullopt},
      {"a header without its time", entry({text(R"({"type":1})"), text("p"), text("u"), number(1734631239567)}),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In the first row 1734631239567 - 1734631234567 gives 5000 ms. With the clock stepped back
    // the difference is -4567, and the age is held at 0 instead of going negative.
    const auto age = kuv::infra::QueuedFor(DecodeTaskHeader(c.entry.elements[0].str).sent_ms,
                                           kuv::infra::StoreTimeOf(c.entry));
    // This has to be an ASSERT: the next line reads *c.age_ms, which is undefined when the row
    // holds nullopt.
    ASSERT_EQ(age.has_value(), c.age_ms.has_value());
    if (age.has_value()) EXPECT_EQ(age->count(), *c.age_ms);
  }
}

// A missing method reads as 0, but one that is present must be a number within int32, or the whole
// payload is refused. Cutting 4294967296 (2^32) to 32 bits would give 0, passing it off as a valid
// method.
TEST(TaskDecode, DatabaseNotificationPayloads) {
  const struct {
    const char* name;
    std::string payload;
    bool decoded;
    int method;
  } cases[] = {
      {"as the notify script writes it",
       R"({"key":"pool-1","method":1,"pb_name":"Pool","pb_runtime_name":"","uuid":"n-1"})", true, 1},
      {"no method", R"({"key":"pool-1","pb_name":"Pool"})", true, 0},
      {"text method", R"({"method":"1"})", false, 0},
      // Found by the fuzz target task_envelope: an undefined conversion.
      {"method far beyond int32",
       R"({"key":"pool-1","method":-9223372036854775809,"pb_name":"PoOneWayb_runtime"})", false, 0},
      {"method beyond int32", R"({"method":4294967296})", false, 0},
      {"text member of another kind", R"({"pb_name":7})", false, 0},
      {"not an object", "[1,2]", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<TaskBase> task = DecodeTask(R"({"type":2})", c.payload, "notify-q", "test");
    // A refused payload shows as a null task. Stopping here on a mismatch keeps the lines below
    // from using a null pointer.
    ASSERT_EQ(task != nullptr, c.decoded);
    if (!c.decoded) continue;
    EXPECT_EQ(task->type(), TASK_TYPE_DB_NOTIFICATION);
    EXPECT_EQ(task->db_notification().method(), c.method);
  }
}

// The key must come out with the bytes it went in with. A strict JSON reader would refuse such a
// payload, and one that puts replacement characters in would name another key.
TEST(TaskDecode, DbNotificationKeysThatAreNotUtf8KeepTheirBytes) {
  // The notify script encodes the key byte for byte: its JSON is not UTF-8.
  const std::string key = std::string("cloudproperties-\xff\xfe\xc0\xaf", 20);
  struct Case {
    const char* name;
    std::string payload;
    std::string key;
    std::string pb_name;
  } cases[] = {
      {"raw bytes", R"({"key":")" + key + R"(","method":0,"pb_name":"CloudProperties","uuid":"n-1"})", key,
       "CloudProperties"},
      {"raw bytes beside an escape the script writes",
       "{\"key\":\"a\\u0001\xff\",\"pb_name\":\"P\\/q\",\"uuid\":\"n-2\"}", std::string("a\x01\xff"), "P/q"},
      {"valid UTF-8 stays as it is", "{\"key\":\"caf\\u00e9-\xc3\xa9\",\"pb_name\":\"Pool\"}", "caf\xc3\xa9-\xc3\xa9", "Pool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<TaskBase> task = DecodeTask(R"({"type":2})", c.payload, "notify-q", "test");
    ASSERT_NE(task, nullptr);
    // The notification's uuid is filled from the payload's "key" member; the payload's own "uuid",
    // such as n-1, is not what is expected here.
    EXPECT_EQ(task->db_notification().uuid(), c.key);
    EXPECT_EQ(task->db_notification().pb_name(), c.pb_name);
  }
}

TEST(TaskDecode, AnUndecodablePayloadIsLoggedEscapedAndCutWithItsQueue) {
  // The capture has to exist before the decode, or the line it logs would be missed.
  kuv::testing::LogCapture log;
  // The text before the k's is 11 bytes long, which with the 5000 makes the 5011 the log line must
  // report: the full size, though only the start of the payload is shown.
  const std::string payload = "{\"key\":\"x\xff\n" + std::string(5000, 'k');  // cut short, no end
  EXPECT_EQ(DecodeTask(R"({"type":2})", payload, "notify-q\n1", "test"), nullptr);
  bool found = false;
  for (const auto& line : log.Lines()) {
    if (line.text.find("Failed to unmarshal DB notification from Queue notify-q\\n1") == std::string::npos) continue;
    found = true;
    // In this raw string the backslashes are literal: the log must hold \" for a quote, \xff for
    // the raw byte and \n for the newline.
    EXPECT_NE(line.text.find(R"(5011 bytes: {\"key\":\"x\xff\nkkk)"), std::string::npos) << line.text;
    EXPECT_LT(line.text.size(), 1000u) << "the payload is not cut";
    // Both the queue's name and the payload hold a newline. Unescaped, either would split the
    // record and let outside input write what looks like a log line of its own.
    EXPECT_EQ(line.text.find('\n'), std::string::npos);
  }
  EXPECT_TRUE(found);
}

// The same well-formed payload goes with different headers, so where kind 3 or 4294967297 is
// refused, the header alone is the cause.
TEST(TaskDecode, TaskBaseOnlyForKindsZeroAndOne) {
  TaskBase t;
  t.set_uuid("t-1");
  t.set_sender_node_uuid("node-1");
  t.set_type(TASK_TYPE_REQUEST);
  t.mutable_request()->set_method(4);
  t.mutable_request()->set_method_name("Ping");
  const std::string payload = t.SerializeAsString();
  for (const char* header : {R"({"type":0})", R"({"type":1})"}) {
    std::unique_ptr<TaskBase> task = DecodeTask(header, payload, "test_rpc", "test");
    ASSERT_NE(task, nullptr) << header;
    EXPECT_EQ(task->uuid(), "t-1");
  }
  EXPECT_EQ(DecodeTask(R"({"type":3})", payload, "test_rpc", "test"), nullptr);
  // 4294967297 is 2^32 + 1, so cutting it to 32 bits would turn it into kind 1 and decode the
  // task.
  EXPECT_EQ(DecodeTask(R"({"type":4294967297})", payload, "test_rpc", "test"), nullptr);  // not kind 1
  // In the protobuf wire format 0xff has its continuation bit set, so the first tag never ends.
  EXPECT_EQ(DecodeTask(R"({"type":1})", "\xff", "test_rpc", "test"), nullptr);
  // Without its last byte the message's last field is incomplete, so the parse fails instead of
  // giving a task with part of its fields.
  EXPECT_EQ(DecodeTask(R"({"type":1})", payload.substr(0, payload.size() - 1), "test_rpc", "test"), nullptr);
}

}  // namespace
