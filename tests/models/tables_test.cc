// The registry, the reference tables and the sensitive-path lists against
// the figures of the schemas (tests/data/models).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "models/model.h"
#include "models/model_rows.h"
#include "models/refs.h"
#include "models/table_sql.h"
#include "protobuf-ext/registry.h"
#include "tests/support/test_paths.h"

namespace kuv::models {
namespace {

// Holds the compiled model tables to expected figures kept as text. ReadData turns a data file
// into rows of words split on white space, skipping blank lines, and the tests index those words
// by position, so a row must have as many words as its test reads. The table tests walk
// AllModelSpecs and use each spec's name to look up its references and sensitive fields, while the
// registry tests make models by table name or model name. Several totals are also literals here,
// so a changed model may need both its data file and these numbers updated.
std::vector<std::vector<std::string>> ReadData(const std::string& name) {
  std::ifstream in(std::string(KUV_TEST_DATA_DIR) + "/models/" + name);
  std::vector<std::vector<std::string>> out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ss(line);
    std::vector<std::string> words;
    for (std::string w; ss >> w;) words.push_back(w);
    if (!words.empty()) out.push_back(words);
  }
  return out;
}

TEST(ModelTablesTest, RegistryOrderAndReferenceCountsPerModel) {
  auto counts = ReadData("ref_counts.txt");
  // Both sizes are asserted before the loop, which uses one index for both lists. A data file that
  // could not be opened gives no rows and stops the test here.
  ASSERT_EQ(counts.size(), 97u);
  const auto& specs = AllModelSpecs();
  ASSERT_EQ(specs.size(), 97u);
  size_t total = 0;
  for (size_t i = 0; i < specs.size(); ++i) {
    EXPECT_EQ(specs[i].name, counts[i][0]) << "registration order at " << i;
    // The second word of a row is the model's reference count, so a failure names the model whose
    // table changed and not just a wrong total.
    EXPECT_EQ(RefsOf(specs[i].name).size(), std::stoul(counts[i][1])) << specs[i].name;
    total += RefsOf(specs[i].name).size();
  }
  EXPECT_EQ(total, 471u);
}

TEST(ModelTablesTest, EntriesByKindAutoTargetsAndShapes) {
  std::map<std::string, int> by_kind;
  int autos = 0;
  int runtime = 0;
  int extension = 0;
  for (const ModelSpec& s : AllModelSpecs()) {
    for (const auto& [path, r] : RefsOf(s.name)) {
      ++by_kind[r.relationship];
      if (r.model == "auto") ++autos;
    }
    // The comparison yields 0 or 1, so each sum counts the models of that shape.
    runtime += s.shape == Shape::kRuntimeOnly;
    extension += s.shape == Shape::kExtension;
  }
  // Comparing whole maps also catches a relationship kind that is not listed. The five figures add
  // up to the 471 references of the test above: 170 + 148 + 102 + 34 + 17.
  EXPECT_EQ(by_kind, (std::map<std::string, int>{{"hyperlink_to", 170},
                                                 {"refers_to", 148},
                                                 {"belongs_to", 102},
                                                 {"disp_hyperlink_to", 34},
                                                 {"weak_refers_to", 17}}));
  EXPECT_EQ(autos, 15);
  EXPECT_EQ(runtime, 12);
  EXPECT_EQ(extension, 3);
}

TEST(ModelTablesTest, TellingEntries) {
  for (const auto& e : ReadData("ref_entries.txt")) {
    // A row reads model, path, relationship, target model. The pointer is asserted before use
    // because FindRef gives null for a path without an entry, as the checks further down expect.
    const RefEntry* r = FindRef(RefsOf(e[0]), e[1]);
    ASSERT_NE(r, nullptr) << e[0] << " " << e[1];
    EXPECT_EQ(r->relationship, e[2]) << e[1];
    EXPECT_EQ(r->model, e[3]) << e[1];
  }
  // Options that make no entry.
  EXPECT_TRUE(RefsOf("GslbDnsUpdate").empty());
  EXPECT_EQ(FindRef(RefsOf("VirtualService"), "root.gslb_dns_update.obj_info.obj.gslb_uuid"), nullptr);
  EXPECT_EQ(FindRef(RefsOf("GslbGeoDbProfile"), "root.entries.file.file_id"), nullptr);
  // Backup's table in declaration order.
  const RefTable& backup = RefsOf("Backup");
  ASSERT_EQ(backup.size(), 3u);
  EXPECT_EQ(backup[0].first, "root.scheduler_uuid");
  EXPECT_EQ(backup[1].first, "root.backup_config_uuid");
  EXPECT_EQ(backup[2].first, "root.tenant_uuid");
}

TEST(ModelTablesTest, SensitiveListsInOrder) {
  std::map<std::string, std::vector<std::string>> want;
  // Paths are appended in file order and later compared as vectors, so the order of a model's
  // lines in the file matters.
  for (const auto& e : ReadData("sensitive_paths.txt")) want[e[0]].push_back(e[1]);
  ASSERT_EQ(want.size(), 15u);
  size_t total = 0;
  int non_empty = 0;
  for (const ModelSpec& s : AllModelSpecs()) {
    const SensitiveList& got = SensitiveFieldsOf(s.name);
    total += got.size();
    non_empty += !got.empty();
    // A model that the file does not mention must have an empty list; a newly added sensitive
    // field therefore fails here until the file names it.
    auto it = want.find(s.name);
    EXPECT_EQ(got, it == want.end() ? std::vector<std::string>{} : it->second) << s.name;
  }
  // The loop never visits a name in the file that matches no model. Such a name would show up
  // here, as 14 non-empty lists against the 15 names read.
  EXPECT_EQ(non_empty, 15);
  EXPECT_EQ(total, 65u);
  EXPECT_EQ(SensitiveFieldsOf("Cloud").size(), 28u);
}

// The runtime flag picks between two models of one table: "network" gives NetworkRuntime with it
// and Network without. "vimgrsevm" gives its runtime model even when the flag is false, and a
// combination with no model is an error, not a fallback to the other one.
TEST(ModelRegistryTest, MakeModelByTableName) {
  struct Case {
    const char* key;
    bool runtime;
    const char* model;  // "" for a refusal
  } cases[] = {
      {"vimgrsevm", false, "VIMgrSEVMRuntime"},
      {"vimgrvm", true, "VIMgrVMRuntime"},
      {"network", true, "NetworkRuntime"},
      {"network", false, "Network"},
      {"cloud", false, "Cloud"},
      {"cloud", true, "CloudRuntime"},
      {"apiclifs", true, "APICLifsRuntime"},
      {"apiclifs", false, ""},  // "APICLifs" is no model
      {"nosuchtable", false, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    auto m = MakeModelByTableName(c.key, c.runtime);
    if (*c.model == '\0') {
      EXPECT_FALSE(m.ok()) << c.key;
      continue;
    }
    ASSERT_TRUE(m.ok()) << c.key << ": " << m.status();
    EXPECT_EQ((*m)->ModelName(), c.model);
    EXPECT_EQ((*m)->GetId(), 0);
    EXPECT_EQ((*m)->GetUuid(), "");
  }
  auto a = MakeModelByName("Backup");
  auto b = MakeModelByName("Backup");
  ASSERT_TRUE(a.ok() && b.ok());
  // Each call makes an object of its own, so filling in one model leaves the other alone.
  EXPECT_NE(a->get(), b->get());
}

TEST(ModelRegistryTest, GlobalTypesAndNames) {
  EXPECT_TRUE(IsGlobalApi("CloudProperties"));
  EXPECT_TRUE(IsGlobalApi("SystemConfiguration"));
  EXPECT_FALSE(IsGlobalApi("Cloud"));
  // The lookup is by exact spelling, case included.
  EXPECT_FALSE(IsGlobalApi("cloudproperties"));
  EXPECT_FALSE(IsGlobalApi(""));
  // The table name is "api_" and the model name in lower case, with no separators put between its
  // words.
  EXPECT_EQ(FindModelSpec("HTTPPolicySet")->Table(), "api_httppolicyset");
  EXPECT_EQ(FindModelSpec("VIMgrSEVMRuntime")->Table(), "api_vimgrsevmruntime");
  // The data-script set takes its one lower-case name everywhere.
  EXPECT_EQ(FindModelSpec("VSRaviZevizoSet")->Table(), "api_vsdatascriptset");
  EXPECT_EQ(FindModelSpec("VSRaviZevizoSet")->UuidPrefix(), "vsdatascriptset-");
  EXPECT_EQ(FindModelSpec("Backup")->UuidPrefix(), "backup-");
}

// The object tables that the local stack and the tests apply are those of
// the model rows: a row changed without regenerating the file is caught here.
TEST(ModelTablesTest, TablesSqlHoldsTheTablesOfTheModelRows) {
  std::ifstream in(std::string(KUV_SOURCE_DIR) + "/platform/postgres/tables.sql");
  std::stringstream all;
  all << in.rdbuf();
  const std::string text = all.str();
  const std::string begin_marker = "-- BEGIN model tables";
  const std::string end_marker = "-- END model tables";
  size_t begin = text.find(begin_marker);
  size_t end = text.find(end_marker);
  ASSERT_NE(begin, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  // Moves past the rest of the marker's line. The compared text runs from the next line up to the
  // end marker, so its last newline counts and the generated SQL must match byte for byte.
  begin = text.find('\n', begin) + 1;
  EXPECT_EQ(text.substr(begin, end - begin), AllModelTablesSql())
      << "platform/postgres/tables.sql is out of date: run scripts/gen-model-tables";
}

}  // namespace
}  // namespace kuv::models
