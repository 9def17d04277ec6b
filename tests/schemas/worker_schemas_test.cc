// The worker's own schemas: file layout, custom option values, wire forms,
// defaults and required fields of the datastore, CRUD, TCP RPC, secure-channel,
// job, debug and test records.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "crud_rpc.pb.h"
#include "datastore.pb.h"
#include "debug_controller.pb.h"
#include "job.pb.h"
#include "job_db.pb.h"
#include "options.pb.h"
#include "schema_test_support.h"
#include "secure_channel.pb.h"
#include "tcp_rpc.pb.h"
#include "test.pb.h"

namespace {

using namespace kuv::testing::schema;

TEST(WorkerSchemaFiles, ImportsFileOptionsAndDeclarationOrder) {
  struct FileShape {
    const char* name;
    std::vector<std::string> imports;
    bool generic_services;
    std::vector<std::string> messages;
    std::vector<std::string> enums;
    std::vector<std::string> services;
  };
  const FileShape files[] = {
      {"datastore.proto", {}, false, {"ControllerProcessState"}, {"DatastoreFlag"}, {}},
      {"crud_rpc.proto",
       {},
       true,
       {"CreateReq", "CreateRsp", "UpdateReq", "UpdateRsp", "DeleteReq", "DeleteRsp"},
       {},
       {"CrudService"}},
      {"tcp_rpc.proto", {}, false, {"TcpRpcRequest", "TcpRpcResponse"}, {}, {}},
      {"secure_channel.proto",
       {"options.proto"},
       false,
       {"SecureChannelMapping", "SecureChannelMetadata", "SecureChannelToken",
        "SecureChannelAvailableLocalIPs"},
       {"SecureChannelStatus"},
       {}},
      {"job_db.proto", {"options.proto"}, false, {"SubJob", "JobEntry"}, {"JobType", "SingletonJobUuid"}, {}},
      {"job.proto", {}, false, {"JobProto"}, {}, {}},
      {"debug_controller.proto",
       {"options.proto"},
       true,
       {"SeMgrDebugFilter", "VsDebugFilter", "MetricsMgrDebugFilter", "HSMgrDebugFilter",
        "AlertMgrDebugFilter", "AutoScaleMgrDebugFilter", "CloudConnectorDebugFilter",
        "MesosMetricsDebugFilter", "StateCacheMgrDebugFilter", "SeRpcProxyDebugFilter",
        "DebugFilterUnion", "DebugController"},
       {"TraceLevel", "LogLevel", "DebugControllerModuleType"},
       {}},
      {"test.proto",
       {"common.proto", "crud_rpc.proto", "options.proto"},
       true,
       {"TestBase", "PingReq", "PingRsp", "PongReq", "PongRsp", "OneWayReq", "VcenterConnectReq",
        "VcenterConnectResp", "HangTestParameters", "HangTestResponse", "Level3", "Level3Runtime",
        "Level2", "Level2Runtime", "Level1", "Level1Runtime", "Level0", "Level0Runtime"},
       {},
       {"TestRpcService"}},
  };
  for (const FileShape& shape : files) {
    SCOPED_TRACE(shape.name);
    const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName(shape.name);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO2);
    EXPECT_EQ(file->package(), "");
    std::vector<std::string> imports, messages, enums, services;
    for (int i = 0; i < file->dependency_count(); ++i) imports.push_back(file->dependency(i)->name());
    for (int i = 0; i < file->message_type_count(); ++i) {
      messages.push_back(file->message_type(i)->name());
      EXPECT_EQ(file->message_type(i)->nested_type_count(), 0);
      EXPECT_EQ(file->message_type(i)->oneof_decl_count(), 0);
    }
    for (int i = 0; i < file->enum_type_count(); ++i) enums.push_back(file->enum_type(i)->name());
    for (int i = 0; i < file->service_count(); ++i) services.push_back(file->service(i)->name());
    EXPECT_EQ(imports, shape.imports);
    EXPECT_EQ(messages, shape.messages);
    EXPECT_EQ(enums, shape.enums);
    EXPECT_EQ(services, shape.services);
    EXPECT_EQ(file->options().cc_generic_services(), shape.generic_services);
    EXPECT_EQ(file->extension_count(), 0);
  }
}

TEST(WorkerSchemaOptions, TestServiceQueueTimeoutsAndModes) {
  const auto* service = ::TestRpcService::descriptor();
  const auto& opts = service->options();
  EXPECT_EQ(opts.GetExtension(service_q_name), "test_rpc");
  EXPECT_EQ(opts.GetExtension(service_rpc_timeout), 5u);
  EXPECT_FALSE(opts.HasExtension(service_transactional));

  // Per method: transactional, rpc timeout (0 = not set), async.
  const struct {
    const char* method;
    bool transactional;
    uint32_t timeout;
    bool async;
  } rows[] = {
      {"Create", true, 0, false},
      {"Update", true, 0, false},
      {"Delete", true, 0, false},
      {"Ping", false, 0, false},
      {"Pong", false, 0, false},
      {"OneWay", false, 0, false},
      {"Vcenter", false, 0, false},
      {"HangTestServiceTimeout", false, 0, false},
      {"HangTestMethodTimeout", false, 3, false},
      {"TestOrder", false, 0, false},
      {"TestOrderAsync", false, 0, true},
  };
  ASSERT_EQ(service->method_count(), static_cast<int>(std::size(rows)));
  for (int i = 0; i < service->method_count(); ++i) {
    SCOPED_TRACE(rows[i].method);
    const auto& m = service->method(i)->options();
    EXPECT_EQ(service->method(i)->name(), rows[i].method);
    EXPECT_EQ(m.HasExtension(method_transactional), rows[i].transactional);
    if (rows[i].transactional) EXPECT_TRUE(m.GetExtension(method_transactional));
    EXPECT_EQ(m.HasExtension(method_rpc_timeout), rows[i].timeout != 0);
    if (rows[i].timeout != 0) EXPECT_EQ(m.GetExtension(method_rpc_timeout), rows[i].timeout);
    EXPECT_EQ(m.HasExtension(method_async), rows[i].async);
    if (rows[i].async) EXPECT_TRUE(m.GetExtension(method_async));
    EXPECT_FALSE(m.HasExtension(method_q_name));
    EXPECT_FALSE(m.HasExtension(method_expirable));
  }

  // The CRUD service names no queue and no time-out of its own.
  const auto* crud = ::CrudService::descriptor();
  EXPECT_EQ(crud->options().ByteSizeLong(), 0u);
  for (int i = 0; i < crud->method_count(); ++i) {
    EXPECT_EQ(crud->method(i)->options().ByteSizeLong(), 0u) << crud->method(i)->name();
  }
}

TEST(WorkerSchemaOptions, ReferencesAndNotificationsOfTheTestObjects) {
  const struct {
    const Descriptor* message;
    const char* field;
    const char* target;
  } refs[] = {
      {::Level0::descriptor(), "level1_refs", "Level1"},
      {::Level0Runtime::descriptor(), "level1_refs", "Level1"},
      {::Level1::descriptor(), "level2_refs", "Level2"},
      {::Level1Runtime::descriptor(), "level2_refs", "Level2"},
      {::Level2::descriptor(), "level3_refs", "Level3"},
      {::Level2Runtime::descriptor(), "level3_refs", "Level3"},
  };
  for (const auto& r : refs) {
    SCOPED_TRACE(r.message->name());
    const FieldDescriptor* f = Field(r.message, r.field);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->number(), 2);
    EXPECT_TRUE(f->is_repeated());
    EXPECT_EQ(f->options().GetExtension(refers_to), r.target);
  }
  const auto& sec = Field(::Level0::descriptor(), "sec_uuid")->options();
  EXPECT_EQ(sec.GetExtension(sec_idx), "test");
  EXPECT_FALSE(sec.HasExtension(refers_to));

  for (const Descriptor* d : {::Level3::descriptor(), ::Level3Runtime::descriptor(), ::Level2::descriptor(),
                              ::Level2Runtime::descriptor(), ::Level1::descriptor(), ::Level1Runtime::descriptor(),
                              ::Level0::descriptor(), ::Level0Runtime::descriptor()}) {
    EXPECT_TRUE(d->options().HasExtension(db_notification)) << d->name();
    EXPECT_TRUE(d->options().GetExtension(db_notification)) << d->name();
  }
  for (const Descriptor* d : {::TestBase::descriptor(), ::PingReq::descriptor(), ::VcenterConnectReq::descriptor()}) {
    EXPECT_EQ(d->options().ByteSizeLong(), 0u) << d->name();
  }
  // Field numbers are not aligned between the levels.
  EXPECT_EQ(Field(::Level3::descriptor(), "name")->number(), 3);
  EXPECT_EQ(Field(::Level2::descriptor(), "name")->number(), 4);
  EXPECT_EQ(Field(::Level0::descriptor(), "name")->number(), 5);
  EXPECT_EQ(Field(::Level0::descriptor(), "tenant_uuid")->number(), 6);
  EXPECT_EQ(::Level3Runtime::descriptor()->field_count(), 2);
  // The field keeps its two capitals; accessors fold it.
  EXPECT_EQ(::VcenterConnectReq::descriptor()->field(0)->name(), "VcenterIp");
  EXPECT_EQ(::OneWayReq::descriptor()->field(0)->type(), FieldDescriptor::TYPE_INT32);
}

TEST(WorkerSchemaOptions, DebugFilterUnionNamesTheModuleOfEachFilter) {
  const Descriptor* u = ::DebugFilterUnion::descriptor();
  EXPECT_TRUE(u->options().GetExtension(m_union));
  EXPECT_FALSE(u->options().HasExtension(db_notification));
  const struct {
    const char* field;
    const char* type;
    const char* module;
  } rows[] = {
      {"type", "", ""},
      {"se_mgr_debug_filter", "SeMgrDebugFilter", "DebugControllerModuleType:SE_MGR_DEBUG"},
      {"vs_debug_filter", "VsDebugFilter", "DebugControllerModuleType:VIRTUALSERVICE_DEBUG"},
      {"metrics_debug_filter", "MetricsMgrDebugFilter", "DebugControllerModuleType:METRICS_MGR_DEBUG"},
      {"hs_debug_filter", "HSMgrDebugFilter", "DebugControllerModuleType:HS_MGR_DEBUG"},
      {"alert_debug_filter", "AlertMgrDebugFilter", "DebugControllerModuleType:ALERT_MGR_DEBUG"},
      {"autoscale_mgr_debug_filter", "AutoScaleMgrDebugFilter", "DebugControllerModuleType:AUTOSCALE_MGR_DEBUG"},
      {"cloud_connector_debug_filter", "CloudConnectorDebugFilter",
       "DebugControllerModuleType:CLOUD_CONNECTOR_DEBUG"},
      {"mesos_metrics_debug_filter", "MesosMetricsDebugFilter", "DebugControllerModuleType:MESOS_METRICS_DEBUG"},
      {"state_cache_mgr_debug_filter", "StateCacheMgrDebugFilter",
       "DebugControllerModuleType:STATECACHE_MGR_DEBUG"},
      {"se_rpc_proxy_filter", "SeRpcProxyDebugFilter", "DebugControllerModuleType:SE_RPC_PROXY_DEBUG"},
  };
  ASSERT_EQ(u->field_count(), static_cast<int>(std::size(rows)));
  for (int i = 0; i < u->field_count(); ++i) {
    const FieldDescriptor* f = u->field(i);
    SCOPED_TRACE(rows[i].field);
    EXPECT_EQ(f->name(), rows[i].field);
    EXPECT_EQ(f->number(), i + 1);
    if (i == 0) {
      EXPECT_TRUE(f->is_required());
      EXPECT_EQ(f->enum_type(), DebugControllerModuleType_descriptor());
      EXPECT_FALSE(f->options().HasExtension(union_enum));
      continue;
    }
    EXPECT_TRUE(f->is_optional());
    EXPECT_EQ(f->message_type()->name(), rows[i].type);
    EXPECT_EQ(f->options().GetExtension(union_enum), rows[i].module);
  }
  const auto& proxy = Field(u, "se_rpc_proxy_filter")->options();
  EXPECT_EQ(proxy.GetExtension(f_description), "Add SE RPC Proxy Filter");
  EXPECT_EQ(proxy.GetExtension(introduced_in), "18.1.5");
  EXPECT_FALSE(Field(u, "se_mgr_debug_filter")->options().HasExtension(f_description));

  // A sample of the filters' own help texts and links.
  const auto& aws = Field(::AutoScaleMgrDebugFilter::descriptor(), "enable_aws_autoscale_integration")->options();
  EXPECT_EQ(aws.GetExtension(f_description), "Enable aws autoscale integration. This is an alpha feature.");
  EXPECT_EQ(aws.GetExtension(introduced_in), "17.1.1");
  const auto& vs = Field(::StateCacheMgrDebugFilter::descriptor(), "vs_uuid")->options();
  EXPECT_EQ(vs.GetExtension(f_description), "VirtualService UUID");
  EXPECT_EQ(vs.GetExtension(disp_hyperlink_to), "VirtualService");
  EXPECT_EQ(Field(::AutoScaleMgrDebugFilter::descriptor(), "pool_uuid")->options().GetExtension(disp_hyperlink_to),
            "Pool");
  EXPECT_EQ(Field(::CloudConnectorDebugFilter::descriptor(), "disable_se_reboot")->options().GetExtension(f_description),
            "Disable SE reboot via cloud connector on HB miss");
  EXPECT_EQ(Field(::SeRpcProxyDebugFilter::descriptor(), "queue")->options().GetExtension(f_description),
            "Queue name of RPC");

  const Descriptor* dc = ::DebugController::descriptor();
  EXPECT_TRUE(dc->options().GetExtension(db_notification));
  const FieldDescriptor* tenant = Field(dc, "tenant_uuid");
  EXPECT_EQ(tenant->number(), 100);
  EXPECT_EQ(tenant->options().GetExtension(belongs_to), "Tenant");
  EXPECT_FALSE(tenant->options().HasExtension(f_aci_skip));
}

TEST(WorkerSchemaOptions, SecureChannelAndJobRecords) {
  const auto& mapping = ::SecureChannelMapping::descriptor()->options();
  EXPECT_TRUE(mapping.HasExtension(db_notification));
  EXPECT_TRUE(mapping.GetExtension(db_notification));
  EXPECT_TRUE(mapping.HasExtension(base_obj_db_notification));  // present, and false
  EXPECT_FALSE(mapping.GetExtension(base_obj_db_notification));
  for (const Descriptor* d : {::SecureChannelToken::descriptor(), ::SecureChannelAvailableLocalIPs::descriptor()}) {
    EXPECT_TRUE(d->options().GetExtension(db_notification)) << d->name();
    EXPECT_FALSE(d->options().HasExtension(base_obj_db_notification)) << d->name();
  }
  EXPECT_EQ(::SecureChannelMetadata::descriptor()->options().ByteSizeLong(), 0u);
  EXPECT_EQ(Field(::SecureChannelToken::descriptor(), "expiry_time")->options().GetExtension(f_description),
            "Expiry time for secure channel");

  const struct {
    const char* value;
    int number;
    const char* text;
    const char* description;
  } statuses[] = {
      {"SECURE_CHANNEL_NONE", 0, "UNKNOWN", "Secure channel node did not contact Controller"},
      {"SECURE_CHANNEL_CONNECTED", 1, "CONNECTED", "Secure channel node verified as connected"},
      {"SECURE_CHANNEL_AUTH_SSH_SUCCESS", 2, "AUTH_SSH_SUCCESS",
       "Secure channel authentication with ssh keys successful"},
      {"SECURE_CHANNEL_AUTH_SSH_FAILED", 3, "AUTH_SSH_FAILED", "Secure channel authentication with ssh keys failed"},
      {"SECURE_CHANNEL_AUTH_TOKEN_SUCCESS", 4, "AUTH_TOKEN_SUCCESS",
       "Secure channel authentication with token successful"},
      {"SECURE_CHANNEL_AUTH_TOKEN_FAILED", 5, "AUTH_TOKEN_FAILED", "Secure channel authentication with token failed"},
      {"SECURE_CHANNEL_AUTH_ERRORS", 6, "AUTH_ERRORS", "Secure channel authentication had errors"},
      {"SECURE_CHANNEL_AUTH_IGNORED", 7, "AUTH_IGNORED", "Secure channel authentication ignored"},
  };
  const EnumDescriptor* status = SecureChannelStatus_descriptor();
  ASSERT_EQ(status->value_count(), static_cast<int>(std::size(statuses)));
  for (int i = 0; i < status->value_count(); ++i) {
    SCOPED_TRACE(statuses[i].value);
    EXPECT_EQ(status->value(i)->name(), statuses[i].value);
    EXPECT_EQ(status->value(i)->number(), statuses[i].number);
    EXPECT_EQ(status->value(i)->options().GetExtension(text), statuses[i].text);
    EXPECT_EQ(status->value(i)->options().GetExtension(e_description), statuses[i].description);
  }

  const Descriptor* entry = ::JobEntry::descriptor();
  EXPECT_TRUE(entry->options().GetExtension(m_skip_datastore));
  const auto& tenant = Field(entry, "tenant_uuid")->options();
  EXPECT_EQ(tenant.GetExtension(belongs_to), "Tenant");
  EXPECT_TRUE(tenant.HasExtension(f_aci_skip));
  EXPECT_TRUE(tenant.GetExtension(f_aci_skip));
  EXPECT_EQ(Field(entry, "name")->options().GetExtension(introduced_in), "18.1.2");
  EXPECT_EQ(Field(entry, "subjobs")->options().GetExtension(introduced_in), "18.1.1");
  EXPECT_FALSE(Field(entry, "uuid")->options().HasExtension(introduced_in));
  EXPECT_FALSE(Field(entry, "expires_at")->options().HasExtension(introduced_in));
  for (int i = 0; i < ::SubJob::descriptor()->field_count(); ++i) {
    EXPECT_EQ(::SubJob::descriptor()->field(i)->options().GetExtension(introduced_in), "18.1.1");
  }
  EXPECT_EQ(::SubJob::descriptor()->options().ByteSizeLong(), 0u);
}

TEST(WorkerSchemaOptions, DebugModuleTexts) {
  const EnumDescriptor* modules = DebugControllerModuleType_descriptor();
  ASSERT_EQ(modules->value_count(), 25);
  EXPECT_EQ(modules->value(6)->name(), "VIRTUALSERVICE_DEBUG");
  EXPECT_EQ(modules->value(6)->number(), 7);
  EXPECT_EQ(modules->value(24)->name(), "SE_RPC_PROXY_DEBUG");
  const auto& proxy = modules->FindValueByNumber(25)->options();
  EXPECT_EQ(proxy.GetExtension(e_description), "See all messages flowing through the SE RPC proxy on controller");
  EXPECT_EQ(proxy.GetExtension(text), "SE RPC Proxy");
  EXPECT_EQ(modules->FindValueByNumber(14)->options().GetExtension(e_description),
            "set troubleshooting settings for HealthScore Manager");
  EXPECT_EQ(modules->FindValueByNumber(21)->options().GetExtension(e_description),
            "set troubleshooting settings for State Cache Manager");
  EXPECT_EQ(modules->FindValueByNumber(24)->options().GetExtension(e_description),
            "Debug logs related to SE memory utilization");
  EXPECT_FALSE(modules->FindValueByNumber(14)->options().HasExtension(text));
  // Values up to 13 and REDIS_INFRA_DEBUG carry no option.
  for (int n : {0, 1, 5, 7, 11, 12, 13, 18}) {
    EXPECT_EQ(modules->FindValueByNumber(n)->options().ByteSizeLong(), 0u) << n;
  }
}

TEST(WorkerSchemaEncoding, ExampleByteStrings) {
  ::PingReq ping;
  ping.set_uuid("a");
  ping.set_size_in_bytes(100);
  ping.set_count(5);
  ::OneWayReq one_way;
  one_way.set_uuid(7);
  one_way.set_notification(1);
  ::PingRsp negative;
  negative.set_status(-1);
  ::Level0 level0;
  level0.set_uuid("u0");
  level0.add_level1_refs("l1a");
  level0.add_level1_refs("l1b");
  level0.set_sec_uuid("s");
  ::Level0 full;
  full.set_uuid("u0");
  full.add_level1_refs("l1a");
  full.set_data("d");
  full.set_sec_uuid("s");
  full.set_name("n");
  full.set_tenant_uuid("t");
  ::DebugFilterUnion task_queue;
  task_queue.set_type(TASK_QUEUE_DEBUG);
  ::DebugFilterUnion two_filters;
  two_filters.set_type(SE_RPC_PROXY_DEBUG);
  two_filters.mutable_se_rpc_proxy_filter();
  two_filters.mutable_se_mgr_debug_filter();
  ::JobEntry entry;
  entry.set_uuid("u");
  entry.set_name("n");
  entry.set_obj_key("o");
  entry.set_expires_at("e");
  entry.set_tenant_uuid("t");
  ::DebugController debug;
  debug.set_uuid("u");
  debug.set_name("n");
  debug.set_sub_module(SE_RPC_PROXY_DEBUG);
  debug.set_trace_level(TRACE_LEVEL_DEBUG);
  debug.set_log_level(LOG_LEVEL_INFO);
  debug.set_tenant_uuid("t");
  debug.mutable_filters()->set_type(SE_RPC_PROXY_DEBUG);
  ::AutoScaleMgrDebugFilter aws;
  aws.set_enable_aws_autoscale_integration(false);
  ::SecureChannelMapping mapping;
  mapping.set_is_controller(false);
  ::SecureChannelToken token;
  token.set_expiry_time(1.5);
  ::ControllerProcessState process;
  process.set_pid(0xFFFFFFFFu);
  ::VcenterConnectReq vcenter;
  vcenter.mutable_vcenterip()->set_addr("a");
  vcenter.mutable_vcenterip()->set_type(V4);
  vcenter.set_name("n");
  vcenter.set_password("p");
  ::JobProto job;
  job.set_job_uuid("j");
  job.set_job_q_name("q");
  job.set_task_data(Bytes({0xFF}));

  const struct {
    const char* what;
    const Message& message;
    std::string wire;
  } cases[] = {
      {"PingReq", ping, Bytes({0x0A, 0x01, 0x61, 0x10, 0x64, 0x18, 0x05})},
      {"OneWayReq uuid is a varint", one_way, Bytes({0x08, 0x07, 0x10, 0x01})},
      {"negative status takes ten bytes", negative,
       Bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      {"Level0 with two references", level0,
       Bytes({0x0A, 0x02, 0x75, 0x30, 0x12, 0x03, 0x6C, 0x31, 0x61, 0x12, 0x03, 0x6C, 0x31, 0x62, 0x22, 0x01,
              0x73})},
      {"Level0 in field-number order", full,
       Bytes({0x0A, 0x02, 0x75, 0x30, 0x12, 0x03, 0x6C, 0x31, 0x61, 0x1A, 0x01, 0x64, 0x22, 0x01, 0x73, 0x2A,
              0x01, 0x6E, 0x32, 0x01, 0x74})},
      {"DebugFilterUnion type alone", task_queue, Bytes({0x08, 0x00})},
      {"DebugFilterUnion with two filters", two_filters, Bytes({0x08, 0x19, 0x12, 0x00, 0x5A, 0x00})},
      {"JobEntry tenant_uuid takes a two-byte tag", entry,
       Bytes({0x0A, 0x01, 'u', 0x12, 0x01, 'n', 0x1A, 0x01, 'o', 0x2A, 0x01, 'e', 0xA2, 0x06, 0x01, 't'})},
      {"DebugController filters before tenant_uuid", debug,
       Bytes({0x0A, 0x01, 'u', 0x12, 0x01, 'n', 0x18, 0x19, 0x20, 0x02, 0x28, 0x01, 0x32, 0x02, 0x08, 0x19, 0xA2,
              0x06, 0x01, 't'})},
      {"explicit false is written", aws, Bytes({0x18, 0x00})},
      {"explicit is_controller false", mapping, Bytes({0x38, 0x00})},
      {"expiry_time is a double", token, Bytes({0x19, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F})},
      {"pid 2^32-1 takes five bytes", process, Bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F})},
      {"VcenterConnectReq", vcenter,
       Bytes({0x0A, 0x05, 0x0A, 0x01, 'a', 0x10, 0x00, 0x12, 0x01, 'n', 0x1A, 0x01, 'p'})},
      {"JobProto task_data is bytes", job, Bytes({0x0A, 0x01, 'j', 0x12, 0x01, 'q', 0x1A, 0x01, 0xFF})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.message.SerializePartialAsString(), c.wire);
    std::unique_ptr<Message> back(c.message.New());
    ASSERT_TRUE(back->ParsePartialFromString(c.wire));
    EXPECT_EQ(back->SerializePartialAsString(), c.wire);
  }
  ::DebugFilterUnion parsed;
  ASSERT_TRUE(parsed.ParseFromString(two_filters.SerializeAsString()));
  EXPECT_TRUE(parsed.has_se_mgr_debug_filter());
  EXPECT_TRUE(parsed.has_se_rpc_proxy_filter());
  EXPECT_EQ(parsed.type(), SE_RPC_PROXY_DEBUG);
}

TEST(WorkerSchemaInit, RequiredFieldsDecideInitialization) {
  ::PingReq ping;
  ping.set_uuid("a");
  ping.set_size_in_bytes(100);
  ::VcenterConnectReq vcenter;
  vcenter.mutable_vcenterip()->set_addr("a");  // type missing
  vcenter.set_name("n");
  vcenter.set_password("p");
  ::Level0 level0;
  level0.set_uuid("u0");
  ::Level1 level1;
  level1.set_uuid("u1");
  ::Level3Runtime level3;
  level3.set_uuid("u3");
  ::TestBase test_base;
  test_base.set_uuid("u");
  test_base.set_name("n");
  ::JobEntry entry;
  entry.set_uuid("u");
  entry.set_name("n");
  entry.set_obj_key("o");
  entry.set_expires_at("e");
  entry.set_tenant_uuid("t");
  ::JobEntry entry_bad_subjob = entry;
  entry_bad_subjob.add_subjobs()->set_type(JOB_TYPE_SESSION);  // expires_at missing
  ::DebugController debug;
  debug.set_uuid("u");
  debug.set_name("n");
  debug.set_sub_module(TASK_QUEUE_DEBUG);
  debug.set_trace_level(TRACE_LEVEL_DISABLED);
  debug.set_log_level(LOG_LEVEL_DISABLED);
  debug.set_tenant_uuid("t");
  ::DebugController debug_no_tenant = debug;
  debug_no_tenant.clear_tenant_uuid();
  ::DebugController debug_untyped_filter = debug;
  debug_untyped_filter.mutable_filters()->mutable_se_rpc_proxy_filter();
  ::SecureChannelAvailableLocalIPs pool;
  pool.set_uuid("u");
  pool.set_name("n");
  ::SecureChannelToken token;
  token.set_uuid("u");
  token.set_name("n");
  token.add_metadata();  // metadata has no required field
  ::SecureChannelMapping mapping;
  mapping.set_uuid("u");
  ::TcpRpcRequest tcp_req;
  tcp_req.set_service_name("s");
  tcp_req.set_method_name("m");
  tcp_req.set_uuid("u");
  ::TcpRpcResponse tcp_rsp;
  tcp_rsp.set_service_name("s");
  tcp_rsp.set_method_name("m");
  tcp_rsp.set_request_uuid("u");
  ::JobProto job;
  job.set_job_uuid("j");
  ::CreateReq create;
  create.set_uuid("u");

  const struct {
    const char* what;
    const Message& message;
    bool initialized;
    const char* missing;
  } cases[] = {
      {"PingReq without count", ping, false, "count"},
      {"VcenterConnectReq whose address lacks type", vcenter, false, "VcenterIp.type"},
      {"Level0 without sec_uuid", level0, false, "sec_uuid"},
      {"Level1 with uuid alone", level1, true, ""},
      {"Level3Runtime with uuid alone", level3, true, ""},
      {"TestBase without protocol", test_base, false, "protocol"},
      {"JobEntry without subjobs", entry, true, ""},
      {"JobEntry with an incomplete subjob", entry_bad_subjob, false, "subjobs[0].expires_at"},
      {"DebugController with its six required fields", debug, true, ""},
      {"DebugController without tenant_uuid", debug_no_tenant, false, "tenant_uuid"},
      {"DebugController whose filter has no type", debug_untyped_filter, false, "filters.type"},
      {"address pool with uuid and name", pool, true, ""},
      {"token with an empty metadata entry", token, true, ""},
      {"mapping without name", mapping, false, "name"},
      {"TcpRpcRequest without request_data", tcp_req, true, ""},
      {"TcpRpcResponse without status", tcp_rsp, false, "status"},
      {"JobProto without job_q_name", job, false, "job_q_name"},
      {"CreateReq without object", create, false, "object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.message.IsInitialized(), c.initialized);
    if (!c.initialized) {
      EXPECT_EQ(c.message.InitializationErrorString(), c.missing);
      std::unique_ptr<Message> back(c.message.New());
      EXPECT_FALSE(back->ParseFromString(c.message.SerializePartialAsString()));
    }
  }
  EXPECT_EQ(tcp_req.request_data(), "");
  EXPECT_TRUE(::ControllerProcessState().ParseFromString(""));
  EXPECT_TRUE(::SecureChannelMetadata().IsInitialized());
  EXPECT_TRUE(::MetricsMgrDebugFilter().IsInitialized());
}

TEST(WorkerSchemaDefaults, UnsetFieldsReadTheirDefaults) {
  const ::SecureChannelMapping mapping;
  EXPECT_EQ(mapping.status(), SECURE_CHANNEL_NONE);
  EXPECT_FALSE(mapping.is_controller());
  EXPECT_FALSE(mapping.marked_for_delete());
  EXPECT_FALSE(mapping.has_status());
  EXPECT_FALSE(mapping.has_is_controller());
  EXPECT_EQ(mapping.SerializePartialAsString(), "");

  ::MesosMetricsDebugFilter mesos;
  EXPECT_EQ(mesos.metric_entity(), VSERVER_METRICS_ENTITY);
  EXPECT_EQ(mesos.metrics_collection_frq(), 60u);
  EXPECT_FALSE(mesos.has_metrics_collection_frq());
  EXPECT_EQ(mesos.SerializeAsString(), "");
  mesos.set_metrics_collection_frq(5);
  mesos.set_metric_entity(SE_METRICS_ENTITY);
  mesos.Clear();
  EXPECT_EQ(mesos.metrics_collection_frq(), 60u);
  EXPECT_EQ(mesos.metric_entity(), VSERVER_METRICS_ENTITY);

  const ::HSMgrDebugFilter hs;
  EXPECT_EQ(hs.metric_entity(), VSERVER_METRICS_ENTITY);
  EXPECT_EQ(hs.period(), 0);
  EXPECT_FALSE(hs.skip_hs_db_writes());
  EXPECT_FALSE(::AutoScaleMgrDebugFilter().enable_aws_autoscale_integration());
  EXPECT_FALSE(::AutoScaleMgrDebugFilter().has_enable_aws_autoscale_integration());

  const ::DebugController debug;
  EXPECT_EQ(debug.sub_module(), TASK_QUEUE_DEBUG);
  EXPECT_EQ(debug.trace_level(), TRACE_LEVEL_DISABLED);
  EXPECT_EQ(debug.log_level(), LOG_LEVEL_DISABLED);
  EXPECT_EQ(debug.SerializePartialAsString(), "");

  EXPECT_EQ(::SubJob().type(), JOB_TYPE_VS_FULL_LOGS);
  EXPECT_EQ(::ControllerProcessState().pid(), 0u);

  // Declared defaults: exactly the ones the schema lists.
  EXPECT_TRUE(Field(::SecureChannelMapping::descriptor(), "status")->has_default_value());
  EXPECT_TRUE(Field(::SecureChannelMapping::descriptor(), "is_controller")->has_default_value());
  EXPECT_FALSE(Field(::SecureChannelMapping::descriptor(), "marked_for_delete")->has_default_value());
  EXPECT_TRUE(Field(::AutoScaleMgrDebugFilter::descriptor(), "enable_aws_autoscale_integration")->has_default_value());
  EXPECT_FALSE(Field(::HSMgrDebugFilter::descriptor(), "metric_entity")->has_default_value());
  EXPECT_FALSE(Field(::SubJob::descriptor(), "type")->has_default_value());
}

TEST(WorkerSchemaEnums, ValidityFollowsTheDeclaredNumbers) {
  for (int n = -1; n <= 27; ++n) {
    EXPECT_EQ(DebugControllerModuleType_IsValid(n), n >= 0 && n <= 25 && n != 6) << n;
    EXPECT_EQ(JobType_IsValid(n), n >= 1 && n <= 20) << n;
    EXPECT_EQ(SingletonJobUuid_IsValid(n), n >= 1 && n <= 7) << n;
    EXPECT_EQ(TraceLevel_IsValid(n), n >= 0 && n <= 3) << n;
    EXPECT_EQ(LogLevel_IsValid(n), n >= 0 && n <= 3) << n;
    EXPECT_EQ(SecureChannelStatus_IsValid(n), n >= 0 && n <= 7) << n;
    EXPECT_EQ(DatastoreFlag_IsValid(n), n == 1) << n;
  }
  EXPECT_EQ(JobType_Name(JOB_TYPE_SESSION), "JOB_TYPE_SESSION");
  EXPECT_EQ(JOB_TYPE_SE_SECURE_CHANNEL_CLEANUP, 20);
  EXPECT_EQ(SINGLETON_JOB_SE_SECURE_CHANNEL_CLEANUP, 7);
  EXPECT_EQ(METRICS_MANAGER_DEBUG, 11);
  EXPECT_EQ(METRICS_MGR_DEBUG, 12);
}

TEST(WorkerSchemaUnknown, UndeclaredEnumNumbersAreKeptAsUnknownFields) {
  const struct {
    const char* what;
    std::unique_ptr<Message> message;
    std::string wire;
    const char* field;
    int number;
    uint64_t value;
    std::string written;  // unknown fields go out after the known ones
  } cases[] = {
      {"mapping status 9", std::make_unique<::SecureChannelMapping>(),
       Bytes({0x0A, 0x01, 'u', 0x12, 0x01, 'n', 0x28, 0x09}), "status", 5, 9,
       Bytes({0x0A, 0x01, 'u', 0x12, 0x01, 'n', 0x28, 0x09})},
      {"subjob type 21", std::make_unique<::SubJob>(), Bytes({0x08, 0x15, 0x12, 0x01, 'e'}), "type", 1, 21,
       Bytes({0x12, 0x01, 'e', 0x08, 0x15})},
      {"debug sub_module 6", std::make_unique<::DebugController>(),
       Bytes({0x0A, 0x01, 'u', 0x12, 0x01, 'n', 0x18, 0x06, 0x20, 0x00, 0x28, 0x00, 0xA2, 0x06, 0x01, 't'}),
       "sub_module", 3, 6,
       Bytes({0x0A, 0x01, 'u', 0x12, 0x01, 'n', 0x20, 0x00, 0x28, 0x00, 0xA2, 0x06, 0x01, 't', 0x18, 0x06})},
      {"debug sub_module 26", std::make_unique<::DebugController>(),
       Bytes({0x0A, 0x01, 'u', 0x12, 0x01, 'n', 0x18, 0x1A, 0x20, 0x00, 0x28, 0x00, 0xA2, 0x06, 0x01, 't'}),
       "sub_module", 3, 26,
       Bytes({0x0A, 0x01, 'u', 0x12, 0x01, 'n', 0x20, 0x00, 0x28, 0x00, 0xA2, 0x06, 0x01, 't', 0x18, 0x1A})},
      {"filter type 6", std::make_unique<::DebugFilterUnion>(), Bytes({0x08, 0x06}), "type", 1, 6,
       Bytes({0x08, 0x06})},
      {"HS metric_entity 0", std::make_unique<::HSMgrDebugFilter>(), Bytes({0x08, 0x00}), "metric_entity", 1, 0,
       Bytes({0x08, 0x00})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Message& m = *c.message;
    ASSERT_TRUE(m.ParsePartialFromString(c.wire));
    const FieldDescriptor* f = m.GetDescriptor()->FindFieldByName(c.field);
    EXPECT_FALSE(m.GetReflection()->HasField(m, f));
    EXPECT_EQ(m.GetReflection()->GetEnumValue(m, f), f->default_value_enum()->number());
    const UnknownFieldSet& unknown = m.GetReflection()->GetUnknownFields(m);
    ASSERT_EQ(unknown.field_count(), 1);
    EXPECT_EQ(unknown.field(0).number(), c.number);
    EXPECT_EQ(unknown.field(0).varint(), c.value);
    // A required enum left unset makes the record uninitialized.
    EXPECT_EQ(m.IsInitialized(), !f->is_required());
    EXPECT_EQ(m.SerializePartialAsString(), c.written);
  }

  // A field a newer schema added is carried along and written back.
  const std::string wire = Bytes({0x0A, 0x01, 'u', 0x12, 0x01, 'd', 0x1A, 0x01, 'n'});
  ::Level3Runtime runtime;
  ASSERT_TRUE(runtime.ParseFromString(wire));
  EXPECT_EQ(runtime.data(), "d");
  EXPECT_EQ(runtime.GetReflection()->GetUnknownFields(runtime).field_count(), 1);
  EXPECT_EQ(runtime.SerializeAsString(), wire);
}

TEST(WorkerSchemaMerge, DebugFilterUnionMergesEachFilterItCarries) {
  ::DebugFilterUnion target;
  target.set_type(SE_MGR_DEBUG);
  target.mutable_se_mgr_debug_filter()->set_name("se1");
  ::DebugFilterUnion source;
  source.set_type(SE_RPC_PROXY_DEBUG);
  source.mutable_se_rpc_proxy_filter()->set_queue("q");
  source.mutable_se_mgr_debug_filter();  // present but empty: keeps the target's name
  target.MergeFrom(source);
  EXPECT_EQ(target.type(), SE_RPC_PROXY_DEBUG);
  EXPECT_EQ(target.se_mgr_debug_filter().name(), "se1");
  EXPECT_EQ(target.se_rpc_proxy_filter().queue(), "q");

  ::DebugFilterUnion untyped;
  untyped.mutable_vs_debug_filter()->set_se_uuid("x");
  target.MergeFrom(untyped);
  EXPECT_EQ(target.type(), SE_RPC_PROXY_DEBUG);  // an absent type copies nothing
  EXPECT_EQ(target.vs_debug_filter().se_uuid(), "x");

  // References keep their order and duplicates.
  ::Level0 level0;
  ASSERT_TRUE(level0.ParsePartialFromString(
      Bytes({0x12, 0x01, 'b', 0x12, 0x01, 'a', 0x12, 0x01, 'b'})));
  EXPECT_THAT(level0.level1_refs(), ::testing::ElementsAre("b", "a", "b"));
}

}  // namespace
