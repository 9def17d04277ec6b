// Golden tables for the lookup-table tests: tab-separated rows under
// tests/data, and the report of rows that wait for a schema not built yet.
#pragma once

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "schema_manifest.h"
#include "tests/support/test_paths.h"

namespace kuv::testing {

using GoldenRow = std::vector<std::string>;

// Whether the generated pool holds a message type of this name.
inline bool InPool(const std::string& message) {
  return google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(message) != nullptr;
}

// Whether the library is built from a schema file of this name.
inline bool InManifest(const std::string& file) {
  for (const auto& f : kuv::schemas::kSchemaFiles) {
    if (f.name == file) return true;
  }
  return false;
}

// The rows of a golden file, each split at tabs (empty fields kept); lines
// starting with '#' are comments. Fails the test when the file is missing.
inline std::vector<GoldenRow> ReadGolden(const std::string& name) {
  std::vector<GoldenRow> rows;
  std::ifstream in(std::string(KUV_TEST_DATA_DIR) + "/" + name);
  EXPECT_TRUE(in) << "missing " << name;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    GoldenRow row;
    size_t start = 0;
    for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
      row.push_back(line.substr(start, tab - start));
    }
    row.push_back(line.substr(start));
    rows.push_back(std::move(row));
  }
  return rows;
}

// What the golden listings name but the library does not hold: the types and
// files of the three test-topology schemas, used only by lab set-ups, whose
// content the library leaves out.
inline bool LeftWithoutContent(const std::string& entry) {
  static const char* const kNames[] = {
      "apitest.proto", "robot_topology.proto", "test_log.proto", "Cpu",        "Datacenter",
      "Device",        "RobotDeployKuv",       "RobotVirtualization", "Storage", "VirtualMachine",
      "VmNetwork"};
  const std::string name = entry.substr(0, entry.find_first_of("/ "));
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

// Prints and records how many golden rows wait for their schema, with a
// sample, so that a pending check is visible in every run. Every other schema
// is built, so only rows of the schemas left out may wait.
inline void ReportPending(const std::string& what, std::vector<std::string> pending,
                          size_t total) {
  std::sort(pending.begin(), pending.end());
  for (const std::string& entry : pending) {
    EXPECT_TRUE(LeftWithoutContent(entry)) << what << ": " << entry << " waits for a schema";
  }
  ::testing::Test::RecordProperty("pending_" + what, std::to_string(pending.size()));
  std::cout << "[ PENDING  ] " << what << ": " << pending.size() << " of " << total
            << " wait for their schema";
  const size_t shown = std::min<size_t>(pending.size(), 5);
  for (size_t i = 0; i < shown; ++i) std::cout << (i == 0 ? ", e.g. " : ", ") << pending[i];
  std::cout << std::endl;
}

}  // namespace kuv::testing
