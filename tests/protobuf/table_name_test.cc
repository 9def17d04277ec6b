// The table-name table: its fixed content, its lookup and the table name rule.

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "protobuf/table_pb_name_map.h"
#include "tests/protobuf/golden_data.h"

namespace {

using kuv::schema::GetPbName;
using kuv::schema::TableName;
using kuv::schema::TablePbNameMap;

using kuv::testing::InPool;

TEST(GetPbName, Cases) {
  const std::pair<const char*, const char*> cases[] = {
      {"virtualservice", "VirtualService"},
      {"testmessage", "TestMessage"},
      {"vimgrnw", "VIMgrNW"},
      {"cloud", "Cloud"},
      {"apiclifs", "APICLifs"},
      {"level0", "Level0"},
      {"securechannelmapping", "SecureChannelMapping"},
      {"vsdatascriptset", "VSRaviZevizoSet"},
      {"vsravizevizoset", ""},  // the data-script set is known by its alias only
      {"VirtualService", ""},   // no case change
      {"virtualserviceruntime", ""},  // no "runtime" cut
      {"vimgrnwruntime", ""},
      {" virtualservice", ""},
      {"", ""},
  };
  for (const auto& [table, name] : cases) EXPECT_EQ(GetPbName(table), name) << table;
  EXPECT_TRUE(kuv::schema::TableNameMapDidPopulate());
}

TEST(TableName, Rule) {
  EXPECT_EQ(TableName("VirtualService"), "virtualservice");
  EXPECT_EQ(TableName("VIMgrNW"), "vimgrnw");
  EXPECT_EQ(TableName("Level0"), "level0");
  EXPECT_EQ(TableName("VSRaviZevizoSet"), "vsdatascriptset");
  EXPECT_EQ(TableName("VSRaviZevizoSets"), "vsravizevizosets");  // the alias is exact
  EXPECT_EQ(TableName(""), "");
}

TEST(LowerCaseName, SmallLettersWithTheAliasInAnyLetterCase) {
  const std::pair<const char*, const char*> cases[] = {
      {"VirtualService", "virtualservice"},
      {"VirtualServiceRuntime", "virtualserviceruntime"},
      {"VSRaviZevizoSet", "vsdatascriptset"},
      {"vsravizevizoset", "vsdatascriptset"},
      {"VSRAVIZEVIZOSET", "vsdatascriptset"},
      {"VSRaviZevizoSetRuntime", "vsdatascriptsetruntime"},
      {"vsravizevizosetruntime", "vsdatascriptsetruntime"},
      {"VSRaviZevizoSets", "vsravizevizosets"},  // the whole name only
      {"VSRaviZevizoSetX", "vsravizevizosetx"},
      {"XVSRaviZevizoSet", "xvsravizevizoset"},
      {"VSRaviZevizo", "vsravizevizo"},
      {"vsdatascriptset", "vsdatascriptset"},
      {"", ""},
  };
  for (const auto& [name, lower] : cases) EXPECT_EQ(kuv::schema::LowerCaseName(name), lower) << name;
}

TEST(TablePbNameMap, Content) {
  const auto& map = TablePbNameMap();
  EXPECT_EQ(map.size(), 283u);
  std::set<std::string> folded;
  for (const auto& [key, value] : map) {
    SCOPED_TRACE(value);
    EXPECT_EQ(key, TableName(value));
    ASSERT_FALSE(value.empty());
    EXPECT_TRUE(value[0] >= 'A' && value[0] <= 'Z');
    for (char c : value) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
    EXPECT_FALSE(value.ends_with("Runtime"));
    std::string lower = value;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_TRUE(folded.insert(lower).second) << "values differ only in case";
  }
  // Every key but the alias is its value in small letters.
  std::vector<std::string> aliased;
  for (const auto& [key, value] : map) {
    std::string lower = value;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (key != lower) aliased.push_back(key + "=" + value);
  }
  EXPECT_THAT(aliased, ::testing::ElementsAre("vsdatascriptset=VSRaviZevizoSet"));
}

// Each value names a message, its "...Runtime" message, or both, as the
// object type is stored.
TEST(TablePbNameMap, ValuesNameMessages) {
  const std::set<std::string> with_runtime = {
      "Cloud", "Cluster", "Gslb", "GslbGeoDbProfile", "GslbGeoFile", "GslbService", "GslbSite",
      "GslbThirdPartySite", "HealthMonitor", "Level0", "Level1", "Level2", "Level3", "Network",
      "Pool", "SeResourceManagerProto", "ServerHealthMonitor", "ServiceEngine",
      "ServiceEngineGroup", "SystemConfiguration", "Tenant", "VirtualMachine", "VirtualService"};
  const std::set<std::string> runtime_only = {
      "APICLifs", "AutoScale", "BaseObject", "GslbApplicationPersistenceProfile",
      "GslbHealthMonitor", "GslbPKIProfile", "MetricsEntity", "Transaction", "VIMgrCluster",
      "VIMgrController", "VIMgrDC", "VIMgrHost", "VIMgrIPSubnet", "VIMgrNW", "VIMgrSEVM",
      "VIMgrVcenter", "VIMgrVM"};
  ASSERT_EQ(with_runtime.size(), 23u);
  ASSERT_EQ(runtime_only.size(), 17u);

  std::vector<std::string> pending;
  for (const auto& [key, value] : TablePbNameMap()) {
    SCOPED_TRACE(value);
    const bool config = InPool(value);
    const bool runtime = InPool(value + "Runtime");
    if (runtime_only.contains(value)) {
      EXPECT_FALSE(config);
      if (!runtime) pending.push_back(value + "Runtime");
      continue;
    }
    if (!config) {
      pending.push_back(value);
      continue;
    }
    if (!with_runtime.contains(value)) {
      EXPECT_FALSE(runtime);
    } else if (!runtime) {
      pending.push_back(value + "Runtime");
    }
  }
  kuv::testing::ReportPending("table_names", pending, TablePbNameMap().size());
}

}  // namespace
