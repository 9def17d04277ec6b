// Worker records: transactions, shard maps, the script index, and the test
// service of the task-queue bus with its generic-service contract.

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/service.h>
#include <google/protobuf/stubs/callback.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "infra/logging.h"
#include "lua_scripts.pb.h"
#include "options.pb.h"
#include "schema_test_support.h"
#include "service_doubles.h"
#include "shard.pb.h"
#include "test_rpc_proxy.pb.h"
#include "tests/support/log_capture.h"
#include "transaction.pb.h"

namespace {

using namespace kuv::testing::schema;

using google::protobuf::Closure;
using google::protobuf::RpcController;

// ---- transaction.proto ------------------------------------------------------------

TEST(TransactionRecords, FileLayoutAndDeclaredDefaults) {
  const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName("transaction.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->dependency_count(), 0);
  EXPECT_EQ(file->enum_type_count(), 0);
  EXPECT_EQ(file->service_count(), 0);
  // Must hold before the indexed reads below. The order of the messages is pinned along with their
  // names.
  ASSERT_EQ(file->message_type_count(), 4);
  EXPECT_EQ(file->message_type(0)->name(), "TransactionCachedObj");
  EXPECT_EQ(file->message_type(1)->name(), "TransactionRuntime");
  EXPECT_EQ(file->message_type(2)->name(), "ChildInfo");
  EXPECT_EQ(file->message_type(3)->name(), "TransactionStats");

  // TransactionStats declares 0 on every number (3 to 35) and nothing on its
  // strings or child_info; the other messages declare no default at all.
  const auto* stats = TransactionStats::descriptor();
  // The count agrees with the numbering: 1 to 35 less the nine gaps checked below leaves 26.
  ASSERT_EQ(stats->field_count(), 26);
  for (int i = 0; i < stats->field_count(); ++i) {
    const FieldDescriptor* f = stats->field(i);
    // Bytes fields share the string C++ type, so this test separates numbers from text, bytes and
    // messages.
    const bool numeric = f->cpp_type() != FieldDescriptor::CPPTYPE_STRING &&
                         f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE;
    // has_default_value reports an explicit default in the schema. A number without one would
    // still read as 0, so reading the value could not tell the two apart.
    EXPECT_EQ(f->has_default_value(), numeric) << f->name();
  }
  for (const auto* d : {TransactionCachedObj::descriptor(), TransactionRuntime::descriptor(),
                        ChildInfo::descriptor()}) {
    for (int i = 0; i < d->field_count(); ++i) {
      EXPECT_FALSE(d->field(i)->has_default_value()) << d->field(i)->full_name();
    }
  }
  // Numbers 8, 13, 14, 18, 19, 23, 24, 28, 29 are gaps, not reserved.
  for (int n : {8, 13, 14, 18, 19, 23, 24, 28, 29}) {
    EXPECT_EQ(stats->FindFieldByNumber(n), nullptr) << n;
  }
  // A reserved number would also give null in the loop above; only the range count shows that none
  // is reserved.
  EXPECT_EQ(stats->reserved_range_count(), 0);
}

TEST(TransactionRecords, StatsEncoding) {
  TransactionStats stats;
  EXPECT_EQ(stats.num_txns(), 0);
  EXPECT_EQ(stats.worker_uuid(), "");
  // The required task_type is unset. Reading a default, as the lines above do, does not make a
  // field present.
  EXPECT_FALSE(stats.IsInitialized());
  // The partial form skips the required-field check, and since defaults do not count as present,
  // nothing is written.
  EXPECT_EQ(stats.SerializePartialAsString(), "");

  // The setters run out of number order on purpose, so the bytes below show that the order of
  // output comes from the field numbers and not from the calls.
  stats.set_num_txns_abort_retry(3);
  stats.add_child_info()->set_task_type("c");
  stats.mutable_child_info(0)->set_num_tasks(2);
  stats.set_avg_num_child_tasks(1.5f);
  stats.set_num_txns(1);
  stats.set_task_type("t");
  ASSERT_TRUE(stats.IsInitialized());
  // Number order: child_info (12) after 10 and before 35; float means are fixed32.
  EXPECT_EQ(stats.SerializeAsString(),
            Bytes({0x12, 0x01, 't', 0x18, 0x01, 0x55, 0x00, 0x00, 0xC0, 0x3F, 0x62, 0x05, 0x0A, 0x01,
                   'c', 0x28, 0x02, 0x98, 0x02, 0x03}));

  // Wide and narrow counters, double and float means.
  struct Width {
    const char* field;
    FieldDescriptor::Type type;
  };
  // The bytes above cannot show every type: a small int32 and a small int64 encode to the same
  // varint. The descriptor is asked instead.
  const Width widths[] = {
      {"num_txns", FieldDescriptor::TYPE_INT64},
      {"num_txns_commit", FieldDescriptor::TYPE_INT32},
      {"num_txns_abort", FieldDescriptor::TYPE_INT32},
      {"avg_time", FieldDescriptor::TYPE_DOUBLE},
      {"avg_child_task_time", FieldDescriptor::TYPE_DOUBLE},
      {"avg_num_objs_tracked", FieldDescriptor::TYPE_FLOAT},
      {"avg_num_objs_deleted", FieldDescriptor::TYPE_FLOAT},
      {"max_time_timestamp", FieldDescriptor::TYPE_STRING},
  };
  for (const auto& w : widths) {
    const auto* f = TransactionStats::descriptor()->FindFieldByName(w.field);
    ASSERT_NE(f, nullptr) << w.field;
    EXPECT_EQ(f->type(), w.type) << w.field;
  }
  EXPECT_EQ(ChildInfo::descriptor()->FindFieldByName("num_tasks")->type(), FieldDescriptor::TYPE_INT64);
  EXPECT_EQ(ChildInfo::descriptor()->FindFieldByName("avg_time")->type(), FieldDescriptor::TYPE_DOUBLE);
}

TEST(TransactionRecords, UnknownDataIsKeptAndWrittenLast) {
  // Field 8 is not declared: kept, and written back after field 35.
  TransactionStats stats;
  // 0x40 is field 8 as a varint. It arrives first in the input but leaves last, after the declared
  // fields.
  ASSERT_TRUE(stats.ParseFromString(Bytes({0x40, 0x07, 0x12, 0x01, 't', 0x98, 0x02, 0x03})));
  EXPECT_EQ(stats.SerializeAsString(), Bytes({0x12, 0x01, 't', 0x98, 0x02, 0x03, 0x40, 0x07}));

  // task_type as a varint: the field stays absent, the entry is unknown.
  TransactionStats wrong;
  // 0x10 is field 2 with wire type 0, while a string needs type 2. The mismatch is not a parse
  // error; the entry is put aside as unknown.
  ASSERT_TRUE(wrong.ParsePartialFromString(Bytes({0x10, 0x05})));
  EXPECT_FALSE(wrong.has_task_type());
  EXPECT_EQ(wrong.GetReflection()->GetUnknownFields(wrong).field_count(), 1);
  // The same bytes fail the checking parse because the required task_type is still missing.
  EXPECT_FALSE(TransactionStats().ParseFromString(Bytes({0x10, 0x05})));
}

TEST(TransactionRecords, RequiredFields) {
  TransactionRuntime rt;
  rt.set_uuid("txn-1");
  // An unset flags reads as 0, just like one set to 0. Only presence differs, and that is what the
  // required check looks at.
  EXPECT_EQ(rt.flags(), 0);
  EXPECT_FALSE(rt.IsInitialized());  // flags never set
  // Setting the default value still marks the field as present.
  rt.set_flags(0);
  EXPECT_TRUE(rt.IsInitialized());
  TransactionCachedObj* obj = rt.add_objects();
  obj->set_table_name("pool");
  // The check descends into submessages, so one incomplete element makes the whole transaction
  // incomplete.
  EXPECT_FALSE(rt.IsInitialized());
  // The error text gives the path to each missing field, with a zero-based index for repeated
  // ones.
  EXPECT_THAT(rt.InitializationErrorString(), ::testing::HasSubstr("objects[0].uuid"));
  obj->set_uuid("pool-1");
  EXPECT_TRUE(rt.IsInitialized());

  // Every child_task_uuid before the first objects element.
  TransactionRuntime ordered;
  ordered.set_flags(1);
  ordered.set_uuid("u");
  // The object is added before the child ids, yet its field 5 (tag 0x2A) is written after both
  // entries of field 4 (tag 0x22). Each repeated element carries its own tag.
  ordered.add_objects()->set_table_name("t");
  ordered.mutable_objects(0)->set_uuid("o");
  ordered.add_child_task_uuid("c1");
  ordered.add_child_task_uuid("c2");
  EXPECT_EQ(ordered.SerializeAsString(),
            Bytes({0x08, 0x01, 0x12, 0x01, 'u', 0x22, 0x02, 'c', '1', 0x22, 0x02, 'c', '2', 0x2A,
                   0x06, 0x0A, 0x01, 't', 0x12, 0x01, 'o'}));

  TransactionStats stats;
  stats.set_task_type("t");
  // An empty child_info element is enough to block the parent, since ChildInfo has a required
  // task_type of its own.
  stats.add_child_info();
  EXPECT_FALSE(stats.IsInitialized());
  stats.mutable_child_info(0)->set_task_type("c");
  EXPECT_TRUE(stats.IsInitialized());
}

TEST(TransactionRecords, Utf8IsCheckedOnTextButNotOnBytes) {
  // For a proto2 string, invalid UTF-8 is reported in the log and does not fail the parse. The
  // routing has to be in place before the parse so that the capture can see the report.
  kuv::infra::RouteProtobufLog();
  // Neither byte can occur anywhere in valid UTF-8.
  const std::string bad = Bytes({0xFF, 0xFE});
  {
    kuv::testing::LogCapture capture;
    TransactionCachedObj obj;
    ASSERT_TRUE(obj.ParseFromString(Bytes({0x0A, 0x01, 't', 0x12, 0x02, 0xFF, 0xFE})));
    EXPECT_EQ(obj.uuid(), bad);
    EXPECT_TRUE(capture.Contains(google::GLOG_ERROR, "TransactionCachedObj.uuid"));
    // The bytes are passed through as received, not replaced or dropped.
    EXPECT_EQ(obj.SerializeAsString(), Bytes({0x0A, 0x01, 't', 0x12, 0x02, 0xFF, 0xFE}));
  }
  {
    // A separate capture, because this block checks that nothing was logged and the report from
    // the block above names the same message type.
    kuv::testing::LogCapture capture;
    TransactionCachedObj obj;
    // Here the uuid is valid text and the bad pair sits in field 3 (tag 0x1A), a bytes field,
    // which has no encoding to check.
    ASSERT_TRUE(obj.ParseFromString(Bytes({0x0A, 0x01, 't', 0x12, 0x01, 'u', 0x1A, 0x02, 0xFF, 0xFE})));
    EXPECT_EQ(obj.obj(), bad);
    EXPECT_FALSE(capture.Contains(google::GLOG_INFO, "TransactionCachedObj"));
  }
}

TEST(TransactionRecords, MergeAppendsChildInfo) {
  TransactionStats dst;
  dst.set_task_type("d");
  dst.set_num_txns(9);
  for (const char* t : {"a", "b", "c"}) dst.add_child_info()->set_task_type(t);
  TransactionStats src;
  src.set_task_type("s");
  for (const char* t : {"a", "x"}) src.add_child_info()->set_task_type(t);
  // A merge overwrites a scalar only if the source has it set: task_type becomes "s", while
  // num_txns keeps 9. Repeated elements are appended without matching on task_type, so 3 and 2
  // make 5 and "a" appears twice.
  dst.MergeFrom(src);
  ASSERT_EQ(dst.child_info_size(), 5);
  std::vector<std::string> types;
  for (const auto& c : dst.child_info()) types.push_back(c.task_type());
  EXPECT_THAT(types, ::testing::ElementsAre("a", "b", "c", "a", "x"));
  EXPECT_EQ(dst.num_txns(), 9);
  EXPECT_EQ(dst.task_type(), "s");
}

// ---- shard.proto -------------------------------------------------------------------

TEST(ShardRecords, FileLayoutAndOptions) {
  const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName("shard.proto");
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(file->dependency_count(), 1);
  EXPECT_EQ(file->dependency(0)->name(), "options.proto");
  ASSERT_EQ(file->message_type_count(), 3);
  EXPECT_EQ(file->message_type(0)->name(), "ResourceHash");
  EXPECT_EQ(file->message_type(1)->name(), "Shard");
  EXPECT_EQ(file->message_type(2)->name(), "ProcessResource");

  const auto& rh = ResourceHash::descriptor()->options();
  EXPECT_EQ(rh.GetExtension(key), "hash,resource_id");
  // Presence is asked separately from the value, since GetExtension on an unset option just
  // returns its default.
  EXPECT_FALSE(rh.HasExtension(db_notification));
  const auto& shard = Shard::descriptor()->options();
  ASSERT_TRUE(shard.HasExtension(db_notification));
  EXPECT_TRUE(shard.GetExtension(db_notification));
  EXPECT_FALSE(shard.HasExtension(key));
  // A size of zero means that no option at all is set on the message, including ones this binary
  // would hold as unknown.
  EXPECT_EQ(ProcessResource::descriptor()->options().ByteSizeLong(), 0u);

  // One row per field to check. The descriptor is part of the row because the fields belong to
  // three different messages.
  struct FieldOpts {
    const google::protobuf::Descriptor* message;
    const char* field;
    const char* description;
  };
  const FieldOpts fields[] = {
      {ResourceHash::descriptor(), "hash", "individual hash"},
      {ResourceHash::descriptor(), "resource_id", "resource id for this hash"},
      {Shard::descriptor(), "uuid", "the shard's uuid"},
      {Shard::descriptor(), "hashes", "list of hashes representing shard structure"},
      {ProcessResource::descriptor(), "host", "the host for this process"},
      {ProcessResource::descriptor(), "port", "the port for this process"},
  };
  for (const auto& f : fields) {
    const FieldDescriptor* fd = f.message->FindFieldByName(f.field);
    // The lookup gives null for an unknown name, and the trace on the next line already
    // dereferences the result.
    ASSERT_NE(fd, nullptr) << f.field;
    SCOPED_TRACE(fd->full_name());
    EXPECT_EQ(fd->options().GetExtension(introduced_in), "18.1.1");
    EXPECT_EQ(fd->options().GetExtension(f_description), f.description);
    EXPECT_FALSE(fd->is_required());
    EXPECT_FALSE(fd->has_default_value());
  }
  EXPECT_TRUE(Shard::descriptor()->FindFieldByName("hashes")->is_repeated());
  EXPECT_EQ(Shard::descriptor()->FindFieldByName("hashes")->message_type(), ResourceHash::descriptor());
}

TEST(ShardRecords, Encoding) {
  // With no required field, an unset Shard encodes to zero bytes and zero bytes parse back to an
  // empty one.
  EXPECT_EQ(Shard().SerializeAsString(), "");
  Shard empty;
  ASSERT_TRUE(empty.ParseFromString(""));
  EXPECT_EQ(empty.hashes_size(), 0);

  Shard shard;
  shard.set_uuid("log_mgr");
  EXPECT_EQ(shard.SerializeAsString(), Bytes({0x0A, 0x07}) + "log_mgr");
  // The shard owns this element. The pointer is used again further down, while the shard is still
  // alive.
  ResourceHash* point = shard.add_hashes();
  point->set_hash("AA==");
  point->set_resource_id("r@1");
  // The submessage length 0x0B is 11: two bytes of tag and length plus 4 characters for the hash,
  // then two plus 3 for the resource id.
  EXPECT_EQ(shard.SerializeAsString(), Bytes({0x0A, 0x07}) + "log_mgr" +
                                           Bytes({0x12, 0x0B, 0x0A, 0x04}) + "AA==" +
                                           Bytes({0x12, 0x03}) + "r@1");

  ProcessResource proc;
  proc.set_port(-1);
  const std::string wire = proc.SerializeAsString();
  // A negative number is sign-extended to 64 bits before encoding. At 7 bits per byte that takes
  // nine bytes of 0xFF and a last 0x01 for the remaining bit, ten in all after the tag.
  EXPECT_EQ(wire, Bytes({0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
  ProcessResource back;
  ASSERT_TRUE(back.ParseFromString(wire));
  EXPECT_EQ(back.port(), -1);

  // Merging appends; equal points are not folded into one.
  Shard other;
  other.add_hashes()->CopyFrom(*point);
  shard.MergeFrom(other);
  ASSERT_EQ(shard.hashes_size(), 2);
  EXPECT_EQ(shard.hashes(1).resource_id(), "r@1");
}

// ---- lua_scripts.proto -------------------------------------------------------------

TEST(LuaScriptsIndex, Schema) {
  const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName("lua_scripts.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->dependency_count(), 0);
  ASSERT_EQ(file->message_type_count(), 2);
  EXPECT_EQ(file->message_type(0)->name(), "LuaScript");
  EXPECT_EQ(file->message_type(1)->name(), "LuaScripts");
  // Looked up by number, since the number is what identifies a field on the wire; the name check
  // below ties number 2 to hash.
  EXPECT_TRUE(LuaScript::descriptor()->FindFieldByNumber(1)->is_required());
  EXPECT_TRUE(LuaScript::descriptor()->FindFieldByNumber(2)->is_required());
  EXPECT_EQ(LuaScript::descriptor()->FindFieldByNumber(2)->name(), "hash");
}

TEST(LuaScriptsIndex, ParseOfTheIndex) {
  LuaScripts none;
  // An index without entries is complete: the required fields belong to the entries, not to the
  // index.
  ASSERT_TRUE(none.ParseFromString(""));
  EXPECT_EQ(none.scripts_size(), 0);

  LuaScripts index;
  LuaScript* s = index.add_scripts();
  s->set_name("a");
  s->set_hash("b");
  // The entry is 6 bytes long, two strings of one character with a tag and a length byte each.
  EXPECT_EQ(index.SerializeAsString(), Bytes({0x0A, 0x06, 0x0A, 0x01, 'a', 0x12, 0x01, 'b'}));

  // The last entry lacks hash: the whole index fails the checking parse, the
  // partial parse still yields every entry.
  index.add_scripts()->set_name("drop_task");
  // The ordinary serializer expects all required fields to be set, so the incomplete index has to
  // be written with the partial form.
  const std::string wire = index.SerializePartialAsString();
  LuaScripts checked;
  EXPECT_FALSE(checked.ParseFromString(wire));
  LuaScripts partial;
  ASSERT_TRUE(partial.ParsePartialFromString(wire));
  // Guards the reads of scripts(1) below.
  ASSERT_EQ(partial.scripts_size(), 2);
  EXPECT_EQ(partial.scripts(1).name(), "drop_task");
  EXPECT_FALSE(partial.scripts(1).has_hash());
  EXPECT_THAT(partial.InitializationErrorString(), ::testing::HasSubstr("scripts[1].hash"));
}

// ---- test_rpc_proxy.proto ----------------------------------------------------------

TEST(TestRpcProxySchema, FileLayout) {
  const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName("test_rpc_proxy.proto");
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(file->dependency_count(), 2);
  EXPECT_EQ(file->dependency(0)->name(), "common.proto");
  EXPECT_EQ(file->dependency(1)->name(), "options.proto");
  // The generated service and stub classes used by the tests below exist only because this option
  // is on.
  EXPECT_TRUE(file->options().cc_generic_services());
  EXPECT_TRUE(file->options().py_generic_services());
  // Checks presence, not value: the option is left unset rather than set to false.
  EXPECT_FALSE(file->options().has_java_generic_services());
  ASSERT_EQ(file->message_type_count(), 1);
  ASSERT_EQ(file->service_count(), 1);
  EXPECT_EQ(TestMessage::descriptor()->options().ByteSizeLong(), 0u);
  const FieldDescriptor* uuid = TestMessage::descriptor()->FindFieldByNumber(1);
  ASSERT_NE(uuid, nullptr);
  EXPECT_EQ(uuid->name(), "uuid");
  EXPECT_TRUE(uuid->is_required());
  EXPECT_EQ(uuid->options().ByteSizeLong(), 0u);
}

TEST(TestRpcProxySchema, ServiceAndMethodOptions) {
  const auto* svc = TestRpcProxyService::descriptor();
  EXPECT_EQ(svc->full_name(), "TestRpcProxyService");
  EXPECT_EQ(svc->options().GetExtension(service_q_name), "test_rpc_proxy");
  EXPECT_EQ(svc->options().GetExtension(service_rpc_timeout), 5u);

  struct Row {
    const char* method;
    const char* q_name;  // nullptr: none of its own
    int timeout;         // -1: none of its own
  };
  // A row's position must equal the method's index in the service. The dispatch tests below rely
  // on the same numbering, for example 0 for ShortTimeout and 8 for MethodEight.
  const Row rows[] = {
      {"ShortTimeout", nullptr, 1},
      {"MethodOne", "test_rpc_proxy_one", -1},
      {"MethodTwo", "test_rpc_proxy_two", -1},
      {"MethodThree", "test_rpc_proxy_three", -1},
      {"MethodFour", "test_rpc_proxy_four", -1},
      {"MethodFive", "test_rpc_proxy_five", -1},
      {"MethodSix", "test_rpc_proxy_six", -1},
      {"MethodSeven", "test_rpc_proxy_seven", -1},
      {"MethodEight", "test_rpc_proxy_eight", -1},
  };
  // Also keeps rows[i] in range, because the loop is bounded by the method count and not by the
  // table.
  ASSERT_EQ(svc->method_count(), 9);
  for (int i = 0; i < svc->method_count(); ++i) {
    const MethodDescriptor* m = svc->method(i);
    SCOPED_TRACE(m->full_name());
    EXPECT_EQ(m->name(), rows[i].method);
    EXPECT_EQ(m->input_type(), TestMessage::descriptor());
    EXPECT_EQ(m->output_type(), TestMessage::descriptor());
    EXPECT_FALSE(m->client_streaming());
    EXPECT_FALSE(m->server_streaming());
    const auto& opts = m->options();
    // A method without an entry of its own must lack the extension altogether; reading it would
    // return a default and hide the difference.
    EXPECT_EQ(opts.HasExtension(method_q_name), rows[i].q_name != nullptr);
    if (rows[i].q_name != nullptr) EXPECT_EQ(opts.GetExtension(method_q_name), rows[i].q_name);
    EXPECT_EQ(opts.HasExtension(method_rpc_timeout), rows[i].timeout >= 0);
    // The cast to unsigned is reached only for real timeouts, so the -1 marker is never converted.
    if (rows[i].timeout >= 0) {
      EXPECT_EQ(opts.GetExtension(method_rpc_timeout), static_cast<unsigned>(rows[i].timeout));
    }
    EXPECT_FALSE(opts.HasExtension(method_async));
    EXPECT_FALSE(opts.HasExtension(method_expirable));
    EXPECT_FALSE(opts.HasExtension(method_transactional));
  }
}

TEST(TestRpcProxySchema, MessageEncoding) {
  TestMessage msg;
  EXPECT_FALSE(msg.IsInitialized());
  EXPECT_EQ(msg.SerializePartialAsString(), "");
  // Empty input is rejected here, unlike for Shard, because uuid is required.
  EXPECT_FALSE(TestMessage().ParseFromString(""));
  msg.set_uuid("abc");
  EXPECT_EQ(msg.SerializeAsString(), Bytes({0x0A, 0x03, 0x61, 0x62, 0x63}));

  // An unknown field 2 ahead of field 1 is kept and written after it.
  TestMessage withUnknown;
  // 0x10 0x07 is field 2 as a varint with value 7, placed ahead of the declared field.
  ASSERT_TRUE(withUnknown.ParseFromString(Bytes({0x10, 0x07, 0x0A, 0x01, 'u'})));
  EXPECT_EQ(withUnknown.uuid(), "u");
  EXPECT_EQ(withUnknown.SerializeAsString(), Bytes({0x0A, 0x01, 'u', 0x10, 0x07}));

  // Routed again here so that the test works when it is run alone, without the earlier one that
  // does the same.
  kuv::infra::RouteProtobufLog();
  kuv::testing::LogCapture capture;
  TestMessage bad;
  ASSERT_TRUE(bad.ParseFromString(Bytes({0x0A, 0x01, 0xFF})));
  EXPECT_TRUE(capture.Contains(google::GLOG_ERROR, "TestMessage.uuid"));
  EXPECT_EQ(bad.SerializeAsString(), Bytes({0x0A, 0x01, 0xFF}));
}

// Overrides nothing, so each call ends in the generated base method, which sets the controller to
// failed and then runs done.
class BareServer : public TestRpcProxyService {};

// Serves the first and the last method only.
class EdgeServer : public TestRpcProxyService {
 public:
  void ShortTimeout(RpcController*, const TestMessage*, TestMessage* response,
                    Closure* done) override {
    response->set_uuid("short");
    // The response is filled before done runs, because the closure is the signal of completion and
    // may read the response at once.
    done->Run();
  }
  void MethodEight(RpcController*, const TestMessage*, TestMessage* response,
                   Closure* done) override {
    response->set_uuid("eight");
    done->Run();
  }
};

TEST(TestRpcProxyGenericService, MethodsNotOverriddenFailTheController) {
  BareServer server;
  const auto* svc = server.GetDescriptor();
  // The instance reports the same descriptor object as the static accessor, so method descriptors
  // from either can be passed to CallMethod.
  ASSERT_EQ(svc, TestRpcProxyService::descriptor());
  // In method index order, since the loop uses i both for the descriptor and for the expected
  // text.
  const char* texts[] = {
      "Method ShortTimeout() not implemented.", "Method MethodOne() not implemented.",
      "Method MethodTwo() not implemented.",    "Method MethodThree() not implemented.",
      "Method MethodFour() not implemented.",   "Method MethodFive() not implemented.",
      "Method MethodSix() not implemented.",    "Method MethodSeven() not implemented.",
      "Method MethodEight() not implemented.",
  };
  for (int i = 0; i < svc->method_count(); ++i) {
    SCOPED_TRACE(svc->method(i)->name());
    // New doubles for each method keep the counts of failures and runs per call.
    FakeController controller;
    CountingClosure done;
    TestMessage request;
    request.set_uuid("req");
    TestMessage response;
    // Filled in beforehand to show that a failed call neither clears nor changes the response.
    response.set_uuid("as-passed");
    server.CallMethod(svc->method(i), &controller, &request, &response, &done);
    EXPECT_TRUE(controller.Failed());
    EXPECT_EQ(controller.ErrorText(), texts[i]);
    EXPECT_EQ(controller.failed_calls(), 1);
    // The closure runs even on failure, and exactly once. A caller waiting on it would otherwise
    // never be released, or be released twice.
    EXPECT_EQ(done.runs, 1);
    EXPECT_EQ(response.uuid(), "as-passed");
    EXPECT_EQ(request.uuid(), "req");
  }

  // The direct virtual call behaves the same.
  FakeController controller;
  CountingClosure done;
  TestMessage request, response;
  // The messages lack the required uuid, which does not matter here: a direct call passes pointers
  // and serializes nothing.
  server.MethodFour(&controller, &request, &response, &done);
  EXPECT_EQ(controller.ErrorText(), "Method MethodFour() not implemented.");
  EXPECT_EQ(done.runs, 1);
  EXPECT_FALSE(response.has_uuid());
}

TEST(TestRpcProxyGenericService, CallMethodDispatchesByIndex) {
  EdgeServer server;
  const auto* svc = TestRpcProxyService::descriptor();
  struct Case {
    int index;
    const char* reply;
  };
  // The two ends of the method table, where a shift by one in the index would show first.
  for (const Case& c : {Case{0, "short"}, Case{8, "eight"}}) {
    FakeController controller;
    CountingClosure done;
    TestMessage request, response;
    server.CallMethod(svc->method(c.index), &controller, &request, &response, &done);
    EXPECT_FALSE(controller.Failed()) << c.index;
    EXPECT_EQ(response.uuid(), c.reply);
    EXPECT_EQ(done.runs, 1);
  }
  FakeController controller;
  CountingClosure done;
  TestMessage request, response;
  // Index 1 lies right beside the overridden index 0 and still falls through to the base method.
  server.CallMethod(svc->method(1), &controller, &request, &response, &done);
  EXPECT_EQ(controller.ErrorText(), "Method MethodOne() not implemented.");
}

TEST(TestRpcProxyGenericService, PrototypesAreTheDefaultTestMessage) {
  BareServer server;
  const auto* svc = TestRpcProxyService::descriptor();
  for (int i = 0; i < svc->method_count(); ++i) {
    // Compares addresses: both prototypes are the one shared default instance, which serves as a
    // template for creating messages and must not be modified.
    EXPECT_EQ(&server.GetRequestPrototype(svc->method(i)), &TestMessage::default_instance()) << i;
    EXPECT_EQ(&server.GetResponsePrototype(svc->method(i)), &TestMessage::default_instance()) << i;
  }
}

TEST(TestRpcProxyGenericService, StubForwardsToItsChannel) {
  RecordingChannel channel;
  TestRpcProxyService_Stub stub(&channel);
  FakeController controller;
  CountingClosure done;
  TestMessage request, response;
  stub.MethodFive(&controller, &request, &response, &done);
  // Must hold before the first recorded call is read below.
  ASSERT_EQ(channel.calls.size(), 1u);
  const RecordingChannel::Call& call = channel.calls[0];
  EXPECT_EQ(call.method, TestRpcProxyService::descriptor()->method(5));
  EXPECT_EQ(call.method->name(), "MethodFive");
  EXPECT_EQ(call.controller, &controller);
  // The stub hands over the caller's own objects. Comparing addresses shows that nothing is
  // copied, so they have to stay alive until the call completes.
  EXPECT_EQ(call.request, &request);
  EXPECT_EQ(call.response, &response);
  EXPECT_EQ(call.done, &done);
  EXPECT_EQ(done.runs, 0);  // completion is the channel's business

  // Through CallMethod on the stub, index 8 reaches the channel as MethodEight.
  stub.CallMethod(TestRpcProxyService::descriptor()->method(8), &controller, &request, &response,
                  &done);
  // CallMethod on a stub picks the stub's own override by index, and that override forwards to the
  // channel. It therefore adds a second record instead of failing as on a bare service.
  ASSERT_EQ(channel.calls.size(), 2u);
  EXPECT_EQ(channel.calls[1].method->name(), "MethodEight");
  EXPECT_EQ(stub.channel(), &channel);
}

TEST(TestRpcProxyGenericService, StubChannelOwnership) {
  EXPECT_EQ(google::protobuf::Service::STUB_OWNS_CHANNEL, 0);
  EXPECT_EQ(google::protobuf::Service::STUB_DOESNT_OWN_CHANNEL, 1);
  // The channel reports its destruction through this flag, so the flag is declared first and
  // outlives it.
  bool destroyed = false;
  // There is no delete in this test: the stub takes the channel over and destroys it at the end of
  // the inner scope.
  auto* owned = new RecordingChannel(&destroyed);
  { TestRpcProxyService_Stub stub(owned, google::protobuf::Service::STUB_OWNS_CHANNEL); }
  EXPECT_TRUE(destroyed);

  bool kept = false;
  // This channel lives on the stack, so a stub that deleted it would free memory that never came
  // from new.
  RecordingChannel plain(&kept);
  { TestRpcProxyService_Stub stub(&plain); }
  // Without an ownership argument the channel stays with the caller, the same as with the explicit
  // constant below.
  EXPECT_FALSE(kept);
  { TestRpcProxyService_Stub stub(&plain, google::protobuf::Service::STUB_DOESNT_OWN_CHANNEL); }
  EXPECT_FALSE(kept);

  // An owned null channel is skipped on destruction.
  { TestRpcProxyService_Stub stub(nullptr, google::protobuf::Service::STUB_OWNS_CHANNEL); }
}

using TestRpcProxyGenericServiceDeathTest = ::testing::Test;

// The alias gives the suite a name ending in DeathTest, which the test framework runs ahead of
// other suites. In the threadsafe style the child process starts the test binary anew, so the
// statement sets up its own log routing.
TEST_F(TestRpcProxyGenericServiceDeathTest, MethodOfAnotherServiceEndsTheProcess) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // A method descriptor of another service.
  const MethodDescriptor* foreign =
      DescriptorPool::generated_pool()->FindServiceByName("SeGrpcAuthService")->method(0);
  ASSERT_NE(foreign, nullptr);
  // The foreign method has index 0, just like ShortTimeout, so the index alone could not tell them
  // apart; the check compares the owning service. The exit predicate wants a normal exit with the
  // given status, so death by a signal such as abort would not match. The pattern is matched
  // against the child's error output, with its parentheses escaped.
  EXPECT_EXIT(
      {
        kuv::infra::RouteProtobufLog();
        BareServer server;
        server.GetRequestPrototype(foreign);
      },
      ::testing::ExitedWithCode(kuv::infra::kFatalExitStatus),
      "CHECK failed: \\(method->service\\(\\)\\) == \\(descriptor\\(\\)\\): ");
}

}  // namespace
