// The service-options table: derived from the task-queue services and their
// options, compared with the golden listing; its lookups and GetQueues.

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "protobuf/pb_service_options.h"
#include "schema_manifest.h"
#include "tests/protobuf/golden_data.h"

namespace {

using google::protobuf::DescriptorPool;
using kuv::schema::GetQueues;
using kuv::schema::GetServiceOption;
using kuv::schema::HasServiceOption;
using kuv::schema::ServiceOptionsData;

bool Built(const std::string& file) { return kuv::testing::InManifest(file); }

// Golden columns.
enum { kFile, kService, kMethod, kQ, kTimeout, kAsync, kOutput, kColumns };

std::vector<kuv::testing::GoldenRow> Golden() {
  return kuv::testing::ReadGolden("service_options_golden.tsv");
}

TEST(ServiceOptionsGolden, ListingIsComplete) {
  const auto rows = Golden();
  std::set<std::string> services, files, queues;
  size_t entries = 0, timeouts = 0, async = 0, void_replies = 0;
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), size_t{kColumns});
    services.insert(row[kService]);
    files.insert(row[kFile]);
    queues.insert(row[kQ]);
    timeouts += row[kTimeout] != "-";
    async += row[kAsync] != "-";
    void_replies += row[kOutput] == "VoidResponse";
  }
  entries = 3 * rows.size() + timeouts + async;
  EXPECT_EQ(services.size(), 80u);
  EXPECT_EQ(files.size(), 52u);
  EXPECT_EQ(rows.size(), 602u);
  EXPECT_EQ(entries, 1973u);
  EXPECT_EQ(timeouts, 136u);
  EXPECT_EQ(async, 31u);
  EXPECT_EQ(void_replies, 132u);
  EXPECT_EQ(queues.size(), 94u);
}

// Every service of a built schema file is derived exactly as listed, its
// methods in schema order; the table holds nothing else.
TEST(ServiceOptionsGolden, DerivedTableMatches) {
  const auto rows = Golden();
  std::map<std::string, std::vector<const kuv::testing::GoldenRow*>> by_service;
  for (const auto& row : rows) by_service[row[kService]].push_back(&row);

  for (const auto& [service, methods] : ServiceOptionsData()) {
    EXPECT_TRUE(by_service.contains(service)) << "unexpected service " << service;
  }

  std::vector<std::string> pending;
  size_t checked = 0;
  for (const auto& [service, golden] : by_service) {
    const std::string& file = golden.front()->at(kFile);
    if (!Built(file)) {
      pending.push_back(service + " (" + file + ")");
      continue;
    }
    ++checked;
    SCOPED_TRACE(service);
    auto derived = ServiceOptionsData().find(service);
    ASSERT_NE(derived, ServiceOptionsData().end()) << "missing service of " << file;
    EXPECT_EQ(derived->second.size(), golden.size());

    const auto* descriptor = DescriptorPool::generated_pool()->FindServiceByName(service);
    ASSERT_NE(descriptor, nullptr);
    EXPECT_EQ(descriptor->file()->name(), file);
    ASSERT_EQ(descriptor->method_count(), static_cast<int>(golden.size()));
    for (int i = 0; i < descriptor->method_count(); ++i) {
      EXPECT_EQ(descriptor->method(i)->name(), golden[i]->at(kMethod)) << "method order";
    }

    for (const auto* row : golden) {
      const std::string& method = row->at(kMethod);
      SCOPED_TRACE(method);
      auto entry = derived->second.find(method);
      ASSERT_NE(entry, derived->second.end());
      std::map<std::string, std::string> expected = {{"q_name", row->at(kQ)}};
      if (row->at(kTimeout) != "-") expected["rpc_timeout"] = row->at(kTimeout);
      if (row->at(kAsync) != "-") expected["method_async"] = row->at(kAsync);
      std::map<std::string, std::string> got(entry->second.begin(), entry->second.end());
      ASSERT_TRUE(got.contains("input_type"));
      ASSERT_TRUE(got.contains("output_type"));
      EXPECT_NE(DescriptorPool::generated_pool()->FindMessageTypeByName(got["input_type"]), nullptr)
          << got["input_type"];
      EXPECT_NE(DescriptorPool::generated_pool()->FindMessageTypeByName(got["output_type"]),
                nullptr)
          << got["output_type"];
      EXPECT_EQ(got["output_type"] == "VoidResponse", row->at(kOutput) == "VoidResponse")
          << got["output_type"];
      got.erase("input_type");
      got.erase("output_type");
      EXPECT_EQ(got, expected);
    }
  }
  kuv::testing::ReportPending("services", pending, by_service.size());
  EXPECT_EQ(ServiceOptionsData().size(), checked);
  EXPECT_GT(checked, 0u);
  if (pending.empty()) EXPECT_EQ(kuv::schema::ServiceCount(), 80u);
}

TEST(ServiceOptionsTable, GrpcServicesHaveNoRows) {
  for (const auto& f : kuv::schemas::kSchemaFiles) {
    if (!f.grpc) continue;
    const auto* file = DescriptorPool::generated_pool()->FindFileByName(std::string(f.name));
    ASSERT_NE(file, nullptr) << f.name;
    for (int i = 0; i < file->service_count(); ++i) {
      EXPECT_FALSE(ServiceOptionsData().contains(file->service(i)->name()))
          << file->service(i)->name();
    }
  }
}

struct LookupCase {
  const char* file;  // schema file the row waits for; "" when none
  const char* service;
  const char* method;
  const char* key;
  std::optional<std::string> value;  // nullopt: the key is missing
};

TEST(ServiceOptionsTable, Lookups) {
  const LookupCase cases[] = {
      {"crud_rpc.proto", "CrudService", "Create", "q_name", "None"},
      {"crud_rpc.proto", "CrudService", "Create", "rpc_timeout", std::nullopt},
      {"crud_rpc.proto", "CrudService", "Create", "method_async", std::nullopt},
      {"crud_rpc.proto", "CrudService", "Create", "input_type", "CreateReq"},
      {"crud_rpc.proto", "CrudService", "Create", "method_transactional", std::nullopt},
      {"test.proto", "TestRpcService", "Create", "method_transactional", std::nullopt},
      {"test.proto", "TestRpcService", "HangTestMethodTimeout", "rpc_timeout", "3"},
      {"test.proto", "TestRpcService", "HangTestServiceTimeout", "rpc_timeout", "5"},
      {"test.proto", "TestRpcService", "TestOrderAsync", "method_async", "true"},
      {"test.proto", "TestRpcService", "TestOrder", "method_async", std::nullopt},
      {"test.proto", "TestRpcService", "OneWay", "output_type", "VoidResponse"},
      {"test_rpc_proxy.proto", "TestRpcProxyService", "ShortTimeout", "rpc_timeout", "1"},
      {"test_rpc_proxy.proto", "TestRpcProxyService", "ShortTimeout", "q_name", "test_rpc_proxy"},
      {"test_rpc_proxy.proto", "TestRpcProxyService", "MethodOne", "q_name", "test_rpc_proxy_one"},
      {"test_rpc_proxy.proto", "TestRpcProxyService", "MethodOne", "rpc_timeout", "5"},
      {"se_agent_rpc.proto", "SeAgentService", "HeartBeat", "q_name", "se_agent_hb"},
      {"se_agent_rpc.proto", "SeAgentService", "Create", "q_name", "se_agent"},
      {"se_res_mgr_rpc.proto", "SeResConsumerService", "CreateSeDone", "q_name", "vsmgr_resmgr_q"},
      {"cloud_connector_rpc.proto", "CloudConnectorService", "cc_deconfigure", "rpc_timeout",
       "300"},
      {"cloud_connector_rpc.proto", "CloudConnectorService", "cc_create_se", "rpc_timeout", "70"},
      {"cloud_connector_rpc.proto", "CloudConnectorService", "cc_get_zones", "rpc_timeout", "60"},
      {"cloud_connector_go_rpc.proto", "CloudConnectorGoService", "cc_get_status", "method_async",
       "true"},
      {"cloud_connector_go_rpc.proto", "CloudConnectorGoService", "cc_get_status", "q_name",
       "cloud_connector_go_read"},
      {"cloud_connector_go_rpc.proto", "CloudConnectorGoService", "cc_get_status", "rpc_timeout",
       "70"},
      {"cloud_connector_go_rpc.proto", "CloudConnectorGoService", "cc_attach_ip", "method_async",
       std::nullopt},
      {"cloud_connector_go_rpc.proto", "CloudConnectorGoService", "cc_attach_ip", "q_name",
       "cloud_connector_go"},
      {"dns_policy_rpc.proto", "DnsPolicyService", "Read", "rpc_timeout", std::nullopt},
      {"dns_policy_rpc.proto", "DnsPolicyService", "Read", "method_transactional", std::nullopt},
      {"se_res_mgr_rpc.proto", "ResMgrReadService", "Read", "q_name", "resmgr_read_q"},
      {"se_res_mgr_rpc.proto", "ResMgrReadService", "Read", "rpc_timeout", "30"},
      // Never in the table: gRPC services, wrong case, empty names.
      {"", "SeProxyService", "Connect", "q_name", std::nullopt},
      {"", "LogCoreManagerGrpcService", "Read", "q_name", std::nullopt},
      {"", "crudservice", "Create", "q_name", std::nullopt},
      {"", "CrudService", "create", "q_name", std::nullopt},
      {"", "CrudService", "Create", "Q_NAME", std::nullopt},
      {"", "", "", "", std::nullopt},
  };
  std::vector<std::string> pending;
  for (const LookupCase& c : cases) {
    const std::string name = std::string(c.service) + "." + c.method + "/" + c.key;
    SCOPED_TRACE(name);
    if (*c.file != '\0' && !Built(c.file)) {
      pending.push_back(name);
      continue;
    }
    EXPECT_EQ(HasServiceOption(c.service, c.method, c.key), c.value.has_value());
    EXPECT_EQ(GetServiceOption(c.service, c.method, c.key), c.value.value_or(""));
  }
  kuv::testing::ReportPending("service_lookups", pending, std::size(cases));
}

struct QueuesCase {
  const char* file;
  const char* service;
  std::set<std::string> queues;
};

TEST(GetQueues, Cases) {
  const QueuesCase cases[] = {
      {"test.proto", "TestRpcService", {"test_rpc"}},
      {"crud_rpc.proto", "CrudService", {"None"}},  // not interpreted
      {"test_rpc_proxy.proto", "TestRpcProxyService",
       {"test_rpc_proxy", "test_rpc_proxy_one", "test_rpc_proxy_two", "test_rpc_proxy_three",
        "test_rpc_proxy_four", "test_rpc_proxy_five", "test_rpc_proxy_six", "test_rpc_proxy_seven",
        "test_rpc_proxy_eight"}},
      {"cloud_connector_go_rpc.proto", "CloudConnectorGoService",
       {"cloud_connector_go", "cloud_connector_go_read"}},
      {"se_datastore_debug_rpc.proto", "SeDatastoreDebugService", {"se_datastore_debug"}},
      {"se_res_mgr_rpc.proto", "ResMgrReadService", {"resmgr_read_q"}},
      {"", "SeProxyService", {}},
      {"", "testrpcservice", {}},
      {"", "", {}},
  };
  std::vector<std::string> pending;
  for (const QueuesCase& c : cases) {
    SCOPED_TRACE(c.service);
    if (*c.file != '\0' && !Built(c.file)) {
      pending.push_back(c.service);
      continue;
    }
    EXPECT_EQ(GetQueues(c.service), c.queues);
  }
  kuv::testing::ReportPending("queue_sets", pending, std::size(cases));
}

TEST(ServiceOptionsTable, PopulatedAndCounted) {
  EXPECT_TRUE(kuv::schema::ServiceOptionsMapDidPopulate());
  EXPECT_EQ(kuv::schema::ServiceCount(), ServiceOptionsData().size());
  EXPECT_GE(kuv::schema::ServiceCount(), 1u);
}

}  // namespace
