// The start-up test of the lookup tables: the first empty table, in order,
// ends the process with its text and status 2.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "protobuf/lookup_checks.h"

namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using kuv::schema::CheckLookupTablesPopulated;
using kuv::schema::LookupTableProbes;

bool Full() { return true; }
bool Empty() { return false; }
// A probe that must not run once an earlier table was found empty.
bool Noted() {
  std::fputs("probed a later table\n", stderr);
  return true;
}

TEST(LookupChecksDeathTest, FirstEmptyTableEndsTheProcess) {
  struct Case {
    const char* name;
    LookupTableProbes probes;
    const char* text;
    const char* not_text;  // a later table's text
  };
  const Case cases[] = {
      {"service options", {&Empty, &Noted, &Noted}, "service options map did not populate\n",
       "type to file"},
      {"all empty", {&Empty, &Empty, &Empty}, "service options map did not populate\n",
       "type to file"},
      {"type to file", {&Full, &Empty, &Noted}, "type to file map did not populate\n",
       "table name"},
      {"table name", {&Full, &Full, &Empty}, "table name map did not populate\n", "service"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(CheckLookupTablesPopulated(c.probes), ::testing::ExitedWithCode(2),
                AllOf(HasSubstr(c.text), Not(HasSubstr("probed a later table")),
                      Not(HasSubstr(c.not_text))));
  }
}

TEST(LookupChecks, PopulatedTablesPass) {
  CheckLookupTablesPopulated({&Full, &Full, &Full});
  // The worker's own tables hold entries once any generic service, any
  // schema type and the fixed table names are there.
  CheckLookupTablesPopulated();
  SUCCEED();
}

}  // namespace
