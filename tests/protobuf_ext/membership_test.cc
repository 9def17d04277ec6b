// Which message types the start-up routine enters in which registry, against
// the golden list of registrations.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "micro_segmentation3.pb.h"
#include "protobuf-ext/registry.h"
#include "protobuf-ext/type_key.h"
#include "tests/support/test_paths.h"

namespace kuv::ext {
namespace {

// "crypt refs defaults" in that order, the entries a plan's type has.
std::string Pattern(bool crypt, bool refs, bool defaults) {
  // Words are appended in the fixed order of the initializer list with one space between them, so
  // equal sets of entries give equal strings. With crypt and defaults on and refs off the result
  // is "crypt defaults"; with all three off it is the empty string.
  std::string p;
  for (auto [on, name] : {std::pair{crypt, "crypt"}, {refs, "refs"}, {defaults, "defaults"}}) {
    if (!on) continue;
    if (!p.empty()) p += " ";
    p += name;
  }
  return p;
}

// What the registries hold, by schema name.
std::map<std::string, std::string> Registered() {
  const Registries& r = GetRegistries();
  std::map<std::string, std::string> out;
  for (const TypePlan* plan : GetPlans().registered) {
    // The crypt flag is read from the encrypt table alone. That decrypt holds the same keys is
    // checked separately in CountsPerRegistryAndPattern.
    out[plan->type->full_name()] = Pattern(r.encrypt.contains(plan->key), r.compute_ref.contains(plan->key),
                                           r.set_default_values.contains(plan->key));
  }
  return out;
}

// Maps each schema name to the text after the first tab of its line, taken verbatim, so a pattern
// in the golden file must be spelled just as Pattern builds it, order and single spaces included.
// A name listed twice keeps its last line.
std::map<std::string, std::string> Golden() {
  std::map<std::string, std::string> out;
  std::ifstream in(std::string(KUV_TEST_DATA_DIR) + "/extension_registrations_golden.tsv");
  EXPECT_TRUE(in) << "missing golden file";
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // A line without a tab leaves npos here, and npos + 1 wraps to 0, so the whole line becomes
    // both name and pattern; the comparison with the registries then reports it.
    const size_t tab = line.find('\t');
    out[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return out;
}

class MembershipTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite, because the test bodies read the plans and
  // tables that start-up builds.
  static void SetUpTestSuite() { Init(); }
};

TEST_F(MembershipTest, RegistrationsEqualTheGoldenListButForTheApiTestTypes) {
  const auto golden = Golden();
  const auto registered = Registered();
  // An assertion, so that an unreadable or truncated golden file stops the test here instead of
  // blaming each registered type in the loops below. The 709 lines are the 705 registered types
  // plus the four expected in `missing`.
  ASSERT_EQ(golden.size(), 709u);
  std::set<std::string> missing;
  for (const auto& [name, pattern] : golden) {
    auto it = registered.find(name);
    if (it == registered.end()) {
      missing.insert(name);
    } else {
      EXPECT_EQ(it->second, pattern) << name;
    }
  }
  for (const auto& [name, pattern] : registered) {
    EXPECT_TRUE(golden.contains(name)) << name << " (" << pattern << ") is registered but not listed";
  }
  // The library holds no API test schema: its four types are the only gap.
  EXPECT_EQ(missing, (std::set<std::string>{"Datacenter", "Device", "VirtualMachine", "VmNetwork"}));
}

TEST_F(MembershipTest, CountsPerRegistryAndPattern) {
  const Registries& r = GetRegistries();
  EXPECT_EQ(GetPlans().registered.size(), 705u);
  EXPECT_EQ(r.compute_ref.size(), 495u);
  EXPECT_EQ(r.set_default_values.size(), 514u);
  EXPECT_EQ(r.encrypt.size(), 101u);
  EXPECT_EQ(r.decrypt.size(), 101u);
  // Equal sizes together with containment in one direction mean that both tables have the same set
  // of keys.
  for (const auto& [key, entry] : r.encrypt) EXPECT_TRUE(r.decrypt.contains(key)) << key;

  // The patterns partition the registered types, so these counts tie in with the sizes above. For
  // refs: 266 + 177 + 50 + 2 = 495; for defaults: 266 + 161 + 50 + 37 = 514; for crypt: 50 + 37 +
  // 12 + 2 = 101. All seven add up to 705, so a schema change that moves one type between patterns
  // has to be followed in both places.
  std::map<std::string, int> per_pattern;
  for (const auto& [name, pattern] : Registered()) ++per_pattern[pattern];
  EXPECT_EQ(per_pattern, (std::map<std::string, int>{{"refs defaults", 266},
                                                     {"refs", 177},
                                                     {"defaults", 161},
                                                     {"crypt refs defaults", 50},
                                                     {"crypt defaults", 37},
                                                     {"crypt", 12},
                                                     {"crypt refs", 2}}));
}

TEST_F(MembershipTest, EveryKeyIsTheTypeKeyOfItsPlan) {
  const Registries& r = GetRegistries();
  auto check = [](const auto& table) {
    for (const auto& [key, entry] : table) {
      EXPECT_TRUE(absl::StartsWith(key, "kuvproto.")) << key;
      // The key is recomputed from the descriptor the entry itself holds, so an entry filed under
      // another type's key is caught even when the table sizes are right.
      EXPECT_EQ(key, TypeKey(*entry.plan().type));
    }
  };
  check(r.encrypt);
  check(r.decrypt);
  check(r.compute_ref);
  check(r.set_default_values);
}

TEST_F(MembershipTest, SpotChecks) {
  struct Row {
    const char* schema_name;
    const char* entries;
  } rows[] = {
      {"GslbStateChange", "crypt refs defaults"},
      {"cc_lookup_network_ip", "defaults"},
      {"vNIC", "refs defaults"},
      {"GslbApplicationPersistenceProfileRuntime", "defaults"},
      // Reaches references only through fields marked deprecated_in.
      {"FailAction", "defaults"},
      {"ServiceEngineDbExtension", "defaults"},
      // Its one secret carries deprecated_in, which encryption disregards.
      {"SSHSeDeployment", "crypt"},
      {"LinuxServerConfiguration", "crypt refs defaults"},
      // Oneof holders, and what reaches references only through one.
      {"AutoScaleLaunchConfig", ""},
      {"GslbSiteOpsObj", ""},
      {"SeDatastoreObject", ""},
      {"AutoScaleRuntime", "defaults"},
      {"SeVipInterfaceList", "defaults"},
      {"CC_VCloudAir", "crypt defaults"},
      {"CC_AgentInternal", "crypt refs defaults"},
      {"IpAddr", ""},
      {"Tag", ""},
      {"CustomParams", ""},
      // Test schemas.
      {"Referencable", "refs"},
      {"UltimateTest", "refs"},
      {"NonReferencable", ""},
      {"FiuConfig", "defaults"},
      {"FiuConfigUpdate", "defaults"},
      {"FiuModuleExchange", ""},
      {"FiuFilter", ""},
      {"Level0", "refs"},
      {"Level2Runtime", "refs"},
  };
  const auto registered = Registered();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.schema_name);
    // A misspelt or removed type would look the same as an unregistered one and satisfy a row that
    // expects "", so the name must first resolve to a schema type.
    ASSERT_NE(google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(row.schema_name),
              nullptr);
    auto it = registered.find(row.schema_name);
    EXPECT_EQ(it == registered.end() ? "" : it->second, row.entries);
  }
}

TEST_F(MembershipTest, TheWorkersOwnSchemaHasNoRegistrations) {
  const auto* file = GlobalSrcMatchTarget::descriptor()->file();
  // Pins which file the loop compares against; if the message moved to another schema file, the
  // check below would otherwise go on passing for the wrong one.
  ASSERT_EQ(file->name(), "micro_segmentation3.proto");
  for (const TypePlan* plan : GetPlans().registered) {
    EXPECT_NE(plan->type->file(), file) << plan->type->full_name();
  }
}

}  // namespace
}  // namespace kuv::ext
