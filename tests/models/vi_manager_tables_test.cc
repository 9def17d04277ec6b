// Models made from the table names of notifications: the VI manager's
// records are always runtime models, whatever the caller asks for.
#include <gtest/gtest.h>

#include "models/model_rows.h"

namespace kuv::models {
namespace {

// Runs MakeModelByTableName over pairs of table name and runtime flag, and compares the name of
// the model made. Tables such as "vimgrdc" give the same runtime model with either flag, while
// "vidcinfo" and "wafprofile" give their plain model and are refused when a runtime one is asked
// for.
TEST(ViManagerTablesTest, TablesMakeTheirModels) {
  struct Case {
    const char* table;
    bool runtime;
    const char* model;  // "" when there is none
  } cases[] = {
      {"vimgrsevm", false, "VIMgrSEVMRuntime"},   {"vimgrvm", false, "VIMgrVMRuntime"},
      {"vimgrhost", false, "VIMgrHostRuntime"},   {"vimgrnw", false, "VIMgrNWRuntime"},
      {"vimgrcluster", false, "VIMgrClusterRuntime"}, {"vimgrdc", false, "VIMgrDCRuntime"},
      {"vimgrdc", true, "VIMgrDCRuntime"},        {"vimgrcontroller", false, "VIMgrControllerRuntime"},
      {"vimgrvcenter", false, "VIMgrVcenterRuntime"}, {"vimgripsubnet", false, "VIMgrIPSubnetRuntime"},
      {"vimgripsubnet", true, "VIMgrIPSubnetRuntime"}, {"vidcinfo", false, "VIDCInfo"},
      {"vidcinfo", true, ""},                     {"vipgnameinfo", false, "VIPGNameInfo"},
      {"vipgnameinfo", true, ""},                 {"wafprofile", false, "WafProfile"},
      {"wafprofile", true, ""},                   {"wafcrs", false, "WafCRS"},
      {"wafpolicy", false, "WafPolicy"},          {"wafpolicy", true, ""},
  };
  for (const Case& c : cases) {
    // Some tables appear twice, so the trace adds the flag to tell the two rows apart.
    SCOPED_TRACE(std::string(c.table) + (c.runtime ? " runtime" : ""));
    auto m = MakeModelByTableName(c.table, c.runtime);
    if (*c.model == '\0') {
      EXPECT_FALSE(m.ok());
      continue;
    }
    // A failed assertion ends the whole test, so later rows are not tried.
    ASSERT_TRUE(m.ok()) << m.status();
    EXPECT_EQ((*m)->ModelName(), c.model);
  }
}

}  // namespace
}  // namespace kuv::models
