#include "utils/yaml.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using kuv::utils::ReadYaml;

class ReadYamlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("read-yaml-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& text) {
    std::filesystem::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  std::filesystem::path dir_;
};

TEST_F(ReadYamlTest, ReadsTheTopLevelMapping) {
  auto m = ReadYaml(Write("creds.yaml",
                          "DJANGO:\n  user: kuv\n  port: 5000\nnodes: [10.0.0.1, 10.0.0.2]\nempty:\n\"quoted key\": x\n"));
  ASSERT_TRUE(m.ok()) << m.status();
  ASSERT_EQ(m->size(), 4u);
  EXPECT_EQ(m->at("DJANGO")["user"].as<std::string>(), "kuv");
  EXPECT_EQ(m->at("DJANGO")["port"].as<int>(), 5000);
  ASSERT_TRUE(m->at("nodes").IsSequence());
  EXPECT_EQ(m->at("nodes")[1].as<std::string>(), "10.0.0.2");
  EXPECT_TRUE(m->at("empty").IsNull());
  EXPECT_EQ(m->at("quoted key").as<std::string>(), "x");
}

TEST_F(ReadYamlTest, EmptyAndFaultyFiles) {
  struct Row {
    const char* name;
    const char* text;  // null: no file at all
    absl::StatusCode code;
  };
  const std::vector<Row> rows = {
      {"missing file", nullptr, absl::StatusCode::kNotFound},
      {"empty file", "", absl::StatusCode::kOk},
      {"empty document", "---\n", absl::StatusCode::kOk},
      {"comment only", "# nothing here\n", absl::StatusCode::kOk},
      {"null document", "~\n", absl::StatusCode::kOk},
      {"top level is a list", "- a\n- b\n", absl::StatusCode::kInvalidArgument},
      {"top level is a scalar", "just text\n", absl::StatusCode::kInvalidArgument},
      {"syntax error", "a: [1, 2\n", absl::StatusCode::kInvalidArgument},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = row.text ? Write("f.yaml", row.text) : (dir_ / "absent.yaml").string();
    auto m = ReadYaml(path);
    EXPECT_EQ(m.status().code(), row.code) << m.status();
    if (m.ok()) EXPECT_TRUE(m->empty());
    if (!m.ok()) EXPECT_NE(std::string(m.status().message()).find(path), std::string::npos);
  }
}

TEST_F(ReadYamlTest, ADirectoryInPlaceOfTheFileIsAReadError) {
  // The stream readers used to throw from inside the read here and end the
  // process; the error must come back as a value like any other.
  std::filesystem::create_directories(dir_ / "creds.yaml");
  auto m = ReadYaml((dir_ / "creds.yaml").string());
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.status().code(), absl::StatusCode::kUnavailable) << m.status();
  EXPECT_NE(std::string(m.status().message()).find("Is a directory"), std::string::npos) << m.status();
}

}  // namespace
