// The plan each reference walk follows, against the golden list of what every
// registered type reads: its own reference strings in order (field, single or
// repeated, target, option), then the message fields it descends into.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "protobuf-ext/plan.h"
#include "protobuf-ext/registry.h"
#include "tests/support/test_paths.h"

namespace kuv::ext {
namespace {

using Rows = std::vector<std::string>;

std::string Label(const google::protobuf::FieldDescriptor* f) { return f->is_repeated() ? "each" : "one"; }

// One row per plan item, in the golden file's form.
Rows PlanRows(const TypePlan& plan) {
  Rows out;
  for (const RefField& rf : plan.ref_fields) {
    const std::string target = rf.kind == RefKind::kFileRefersTo ? "-" : rf.model;
    out.push_back(absl::StrJoin(
        {std::string("ref"), rf.field->name(), Label(rf.field), target, std::string(RefKindName(rf.kind))}, "\t"));
  }
  for (const NestedField& nf : plan.ref_nested) {
    out.push_back(absl::StrJoin(
        {std::string("nested"), nf.field->name(), Label(nf.field), nf.plan->type->full_name(), std::string()}, "\t"));
  }
  return out;
}

// Type name -> rows, from the golden file.
std::map<std::string, Rows> Golden() {
  std::map<std::string, Rows> out;
  std::ifstream in(std::string(KUV_TEST_DATA_DIR) + "/reference_walk_golden.tsv");
  EXPECT_TRUE(in) << "missing golden file";
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> cols = absl::StrSplit(line, '\t');
    EXPECT_EQ(cols.size(), 6u) << line;
    if (cols.size() != 6) continue;
    out[cols[0]].push_back(absl::StrJoin(cols.begin() + 1, cols.end(), "\t"));
  }
  return out;
}

// Registered for references, but this library's schema does not yet declare
// their fields (no field numbers are known for them): their walks read
// nothing. Adding the fields makes the plans non-empty and this list stale.
const std::set<std::string>& UndeclaredFields() {
  static const auto* names = new std::set<std::string>{"User", "UserRole"};
  return *names;
}

class RefGoldenTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Init(); }
};

TEST_F(RefGoldenTest, EveryReferenceWalkReadsTheGoldenRows) {
  const auto golden = Golden();
  ASSERT_EQ(golden.size(), 496u);
  std::set<std::string> walked;
  for (const auto& [key, entry] : GetRegistries().compute_ref) {
    const TypePlan& plan = entry.plan();
    const std::string name = plan.type->full_name();
    walked.insert(name);
    auto it = golden.find(name);
    if (it == golden.end()) {
      ADD_FAILURE() << name << " has a reference walk but no golden rows";
      continue;
    }
    const Rows got = PlanRows(plan);
    if (UndeclaredFields().contains(name)) {
      EXPECT_TRUE(got.empty()) << name << " now declares its reference fields; compare it with its golden rows";
      continue;
    }
    const Rows& want = it->second;
    for (size_t i = 0; i < std::max(got.size(), want.size()); ++i) {
      const std::string g = i < got.size() ? got[i] : "(none)";
      const std::string w = i < want.size() ? want[i] : "(none)";
      if (g != w) {
        ADD_FAILURE() << name << ": row " << i + 1 << " differs\n  plan:   " << g << "\n  golden: " << w;
        break;
      }
    }
  }
  std::set<std::string> missing;
  for (const auto& [name, rows] : golden) {
    if (!walked.contains(name)) missing.insert(name);
  }
  // The API test schema is not in the library.
  EXPECT_EQ(missing, std::set<std::string>{"Datacenter"});
}

// The golden rows hold no field twice, and every "nested" row names a type
// that has rows of its own: the list is closed under descent.
TEST_F(RefGoldenTest, GoldenRowsAreClosedUnderDescent) {
  const auto golden = Golden();
  for (const auto& [name, rows] : golden) {
    std::set<std::string> fields;
    for (const std::string& row : rows) {
      std::vector<std::string> cols = absl::StrSplit(row, '\t');
      EXPECT_TRUE(fields.insert(cols[1]).second) << name << " lists " << cols[1] << " twice";
      if (cols[0] == "nested") EXPECT_TRUE(golden.contains(cols[3])) << name << "." << cols[1] << " -> " << cols[3];
    }
  }
}

}  // namespace
}  // namespace kuv::ext
