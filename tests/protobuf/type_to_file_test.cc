// The type-to-file table and the CamelCase type names that key it.

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "protobuf/pb_type_to_file.h"
#include "protobuf/type_name.h"
#include "schema_manifest.h"
#include "tests/protobuf/golden_data.h"

namespace {

using google::protobuf::DescriptorPool;
using kuv::schema::CamelCaseTypeName;
using kuv::schema::GetTypeToFile;
using kuv::schema::PbTypeFileMap;

bool Built(const std::string& file) {
  return kuv::testing::InManifest(file) || DescriptorPool::generated_pool()->FindFileByName(file) != nullptr;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST(CamelCaseTypeName, Rule) {
  const std::pair<const char*, const char*> cases[] = {
      {"ClusterNode", "ClusterNode"},  // already CamelCase
      {"AdminState", "AdminState"},
      {"cc_verify_login_req", "CcVerifyLoginReq"},
      {"vNICNetwork", "VNICNetwork"},
      {"nsxRuleAction", "NsxRuleAction"},
      {"Robot_virtualization", "RobotVirtualization"},
      {"Robot_deploy_kuv", "RobotDeployKuv"},
      {"CC_OpenStack", "CC_OpenStack"},  // "_" before a capital stays
      {"VCENTER_MGR_STATUS", "VCENTER_MGR_STATUS"},
      {"QueueStats.queue_info", "QueueStatsQueueInfo"},  // path joined first
      {"QueueStats_queue_info", "QueueStatsQueueInfo"},
      {"vCenterDefaults", "VCenterDefaults"},
      {"IPv4_addr2", "IPv4Addr2"},
      {"", ""},
      // Shapes no schema type has: each "_" is judged by its next character.
      {"_leading", "Leading"},
      {"trailing_", "Trailing_"},
      {"two__under", "Two_Under"},
      {"before_1digit", "Before_1digit"},
      {"x9lower", "X9lower"},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(CamelCaseTypeName(path), expected) << path;
  }
}

TEST(CamelCaseTypeName, OfDescriptors) {
  const auto* pool = DescriptorPool::generated_pool();
  const auto* ip = pool->FindMessageTypeByName("IpAddr");
  ASSERT_NE(ip, nullptr);
  EXPECT_EQ(CamelCaseTypeName(*ip), "IpAddr");
  // A packaged type: the package takes no part.
  const auto* fdp = pool->FindMessageTypeByName("google.protobuf.FileDescriptorProto");
  ASSERT_NE(fdp, nullptr);
  EXPECT_EQ(CamelCaseTypeName(*fdp), "FileDescriptorProto");
  const auto* label = pool->FindEnumTypeByName("google.protobuf.FieldDescriptorProto.Label");
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(CamelCaseTypeName(*label), "FieldDescriptorProto_Label");
}

struct LookupCase {
  const char* type_name;
  const char* file;  // expected value; the row waits until this file is built
};

TEST(GetTypeToFile, Cases) {
  const LookupCase cases[] = {
      {"IpAddr", "options.proto"},
      {"AciSchemaTag", "options.proto"},
      {"KuvObjectType", "common.proto"},
      {"AdminState", "common.proto"},
      {"TaskBase", "taskqueue.proto"},
      {"TestMessage", "test_rpc_proxy.proto"},
      {"Shard", "shard.proto"},
      {"ClusterNode", "clustering.proto"},
      {"Scheduler", "scheduler.proto"},
      {"CcVerifyLoginReq", "cloud_connector_rpc.proto"},
      {"VNICNetwork", "se.proto"},
      {"NsxRuleAction", "nsx_objects.proto"},
      {"RobotVirtualization", "robot_topology.proto"},
      {"RobotDeployKuv", "robot_topology.proto"},
      {"CC_OpenStack", "cloud_connector_message.proto"},
      {"VCENTER_MGR_STATUS", "vi_mgr_common.proto"},
      {"QueueStatsQueueInfo", "metrics_stats.proto"},
      {"MicroSegConfiguration", "micro_segmentation3.proto"},
      {"MicroSegPolicyType", "micro_segmentation3.proto"},
      {"GlobalMicroSegPolicy", "micro_segmentation3.proto"},
  };
  std::vector<std::string> pending;
  for (const LookupCase& c : cases) {
    if (!Built(c.file)) {
      pending.push_back(c.type_name);
      continue;
    }
    EXPECT_EQ(GetTypeToFile(c.type_name), c.file) << c.type_name;
  }
  kuv::testing::ReportPending("type_lookups", pending, std::size(cases));
}

TEST(GetTypeToFile, NoEntry) {
  // Schema names that differ from the CamelCase name, wrong case, types of
  // gRPC interfaces, the libraries' own types, the empty name.
  for (const char* name :
       {"scheduler", "ipaddr", "cc_verify_login_req", "QueueStats_queue_info",
        "QueueStats.queue_info", "Robot_deploy_kuv", "SeProxyMessage", "AuthenticateRequest",
        "SeDatastoreNotification", "FileDescriptorProto", "google.protobuf.FileDescriptorProto",
        "Status", ""}) {
    EXPECT_EQ(GetTypeToFile(name), "") << name;
  }
}

TEST(TypeToFileTable, Invariants) {
  const auto& map = PbTypeFileMap();
  EXPECT_TRUE(kuv::schema::TypeToFileMapDidPopulate());
  std::set<std::string> folded, values;
  for (const auto& [key, file] : map) {
    SCOPED_TRACE(key);
    ASSERT_FALSE(key.empty());
    EXPECT_FALSE(key[0] >= 'a' && key[0] <= 'z');
    EXPECT_TRUE(folded.insert(Lower(key)).second) << "keys differ only in case";
    EXPECT_TRUE(file.ends_with(".proto"));
    EXPECT_EQ(file.find('/'), std::string::npos);
    values.insert(file);
  }
  // No CamelCase name is the schema name of another type.
  for (const auto& f : kuv::schemas::kSchemaFiles) {
    const auto* file = DescriptorPool::generated_pool()->FindFileByName(std::string(f.name));
    ASSERT_NE(file, nullptr);
    for (int i = 0; i < file->message_type_count(); ++i) {
      const auto* m = file->message_type(i);
      if (CamelCaseTypeName(*m) != m->name()) EXPECT_FALSE(map.contains(m->name())) << m->name();
    }
  }
  // 2480 types over 185 files, less the 53 types whose content is not
  // given: those of the three test-topology schemas and the enum of
  // django_internal.
  EXPECT_TRUE(Built("micro_segmentation3.proto"));
  EXPECT_EQ(std::size(kuv::schemas::kSchemaFiles), 218u);
  EXPECT_EQ(map.size(), 2480u - 53u);
  EXPECT_EQ(values.size(), 185u - 3u);
}

// The gRPC schemas are the ones that declare services without generic
// services; none of their types has an entry.
TEST(TypeToFileTable, GrpcSchemasGiveNoEntries) {
  std::set<std::string> values;
  for (const auto& [key, file] : PbTypeFileMap()) values.insert(file);
  for (const auto& f : kuv::schemas::kSchemaFiles) {
    SCOPED_TRACE(std::string(f.name));
    const auto* file = DescriptorPool::generated_pool()->FindFileByName(std::string(f.name));
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(f.grpc, file->service_count() > 0 && !file->options().cc_generic_services());
    if (f.grpc) EXPECT_FALSE(values.contains(std::string(f.name)));
  }
}

// Per-file entry counts: every message, nested message and enum, and nothing
// of the gRPC schemas.
TEST(TypeToFileTable, EntriesPerFile) {
  const std::pair<const char*, size_t> cases[] = {
      {"options.proto", 12 + 32},  {"common.proto", 30 + 33}, {"dns.proto", 8 + 9},
      {"taskqueue.proto", 4 + 2},  {"crud_rpc.proto", 6},     {"test_rpc_proxy.proto", 1},
      {"se_proxy_rpc.proto", 0},   {"se_grpc_auth_rpc.proto", 0},
      {"se_controller_intf_rpc.proto", 0}, {"transaction.proto", 4}, {"shard.proto", 3},
      {"lua_scripts.proto", 2},
  };
  std::map<std::string, size_t> per_file;
  for (const auto& [key, file] : PbTypeFileMap()) ++per_file[file];
  std::vector<std::string> pending;
  for (const auto& [file, count] : cases) {
    if (!Built(file)) {
      pending.push_back(file);
      continue;
    }
    EXPECT_EQ(per_file[file], count) << file;
  }
  kuv::testing::ReportPending("file_counts", pending, std::size(cases));
}

}  // namespace
