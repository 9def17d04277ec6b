// The serialized descriptor of each built schema file has the size stated for
// it (tests/data/descriptor_sizes.tsv). A different size means a field, an
// option or a default differs from the schema as specified.

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "embedded_descriptors.h"

namespace {

TEST(DescriptorSizes, BuiltFilesHaveTheirStatedSize) {
  std::ifstream in(std::string(KUV_TEST_DATA_DIR) + "/descriptor_sizes.tsv");
  ASSERT_TRUE(in) << "missing descriptor_sizes.tsv";
  std::string line;
  int rows = 0, checked = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    ++rows;
    std::istringstream cols(line);
    std::string file, stated, accepted;
    ASSERT_TRUE(cols >> file >> stated >> accepted) << line;
    const long embedded = kuv::schemas::EmbeddedDescriptorSize(file);
    EXPECT_GE(embedded, 0) << file << " is not built";
    if (embedded < 0) continue;
    ASSERT_NE(google::protobuf::DescriptorPool::generated_pool()->FindFileByName(file), nullptr);
    const long expected = std::stol(accepted == "-" ? stated : accepted);
    EXPECT_EQ(embedded, expected) << file << " (stated " << stated << ")";
    ++checked;
  }
  EXPECT_EQ(rows, 56);
  EXPECT_EQ(checked, rows);
}

}  // namespace
