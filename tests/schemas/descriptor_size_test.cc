// The serialized descriptor of each built schema file has the size of the
// same file as the other processes of the cluster build it
// (tests/data/descriptor_sizes.tsv): peers exchange these messages and read
// their options, so a different size means a field, an option or a default
// differs from what a peer holds. Where this library knowingly holds less,
// the row gives the size it builds.

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "embedded_descriptors.h"
#include "tests/schemas/schema_test_support.h"
#include "tests/support/test_paths.h"

namespace {

using namespace kuv::testing::schema;

TEST(DescriptorSizes, BuiltFilesHaveTheSizeTheClusterShares) {
  std::ifstream in(std::string(KUV_TEST_DATA_DIR) + "/descriptor_sizes.tsv");
  ASSERT_TRUE(in) << "missing descriptor_sizes.tsv";
  std::string line;
  int rows = 0, checked = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    ++rows;
    std::istringstream cols(line);
    std::string file, shared, built;
    ASSERT_TRUE(cols >> file >> shared >> built) << line;
    const long embedded = kuv::schemas::EmbeddedDescriptorSize(file);
    EXPECT_GE(embedded, 0) << file << " is not built";
    if (embedded < 0) continue;
    ASSERT_NE(google::protobuf::DescriptorPool::generated_pool()->FindFileByName(file), nullptr);
    const long expected = std::stol(built == "-" ? shared : built);
    EXPECT_EQ(embedded, expected) << file << " (the cluster's build: " << shared << ")";
    ++checked;
  }
  EXPECT_EQ(rows, 56);
  EXPECT_EQ(checked, rows);
}

}  // namespace
