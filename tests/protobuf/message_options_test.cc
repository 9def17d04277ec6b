// The message-options table: derived from the schemas' message options,
// compared with the golden listing, and its boolean lookup with its error.

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "options.pb.h"
#include "protobuf/pb_message_options.h"
#include "tests/protobuf/golden_data.h"

namespace {

using google::protobuf::DescriptorPool;
using kuv::schema::GetExtensionValueAsBool;
using kuv::schema::HasMessageOption;
using kuv::schema::MessageOptionValue;
using kuv::schema::PbMessageOptionsMap;

using kuv::testing::InPool;

// Golden row -> the value the table must hold.
MessageOptionValue GoldenValue(const kuv::testing::GoldenRow& row) {
  if (row[2] == "bool") return row[3] == "true";
  if (row[2] == "int") return static_cast<int64_t>(std::stol(row[3]));
  return std::string();
}

std::string Describe(const MessageOptionValue& v) {
  if (const bool* b = std::get_if<bool>(&v)) return *b ? "bool true" : "bool false";
  if (const int64_t* i = std::get_if<int64_t>(&v)) return "int " + std::to_string(*i);
  return "text \"" + std::get<std::string>(v) + "\"";
}

std::vector<kuv::testing::GoldenRow> Golden() {
  return kuv::testing::ReadGolden("message_options_golden.tsv");
}

TEST(MessageOptionsGolden, ListingIsComplete) {
  const auto rows = Golden();
  std::set<std::string> messages;
  std::set<std::pair<std::string, std::string>> pairs;
  std::map<std::string, int> per_option;
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 4u);
    messages.insert(row[0]);
    EXPECT_TRUE(pairs.emplace(row[0], row[1]).second) << row[0] << " " << row[1];
    ++per_option[row[1]];
  }
  EXPECT_EQ(messages.size(), 370u);
  EXPECT_EQ(rows.size(), 512u);
  EXPECT_EQ(per_option.size(), 26u);
  EXPECT_EQ(per_option["m_format_str"], 88);
  EXPECT_EQ(per_option["key"], 75);
  EXPECT_EQ(per_option["db_notification"], 65);
}

// Every derived entry is in the golden listing with its value, and every
// golden entry of a message the pool holds is derived.
TEST(MessageOptionsGolden, DerivedTableMatches) {
  const auto rows = Golden();
  std::map<std::pair<std::string, std::string>, MessageOptionValue> golden;
  for (const auto& row : rows) golden.emplace(std::make_pair(row[0], row[1]), GoldenValue(row));

  size_t derived = 0;
  for (const auto& [message, entries] : PbMessageOptionsMap()) {
    EXPECT_FALSE(entries.empty()) << message;
    for (const auto& [option, value] : entries) {
      ++derived;
      auto it = golden.find({message, option});
      if (it == golden.end()) {
        ADD_FAILURE() << "unexpected entry " << message << " " << option << " " << Describe(value);
      } else {
        EXPECT_EQ(value, it->second) << message << " " << option << ": " << Describe(value)
                                     << ", expected " << Describe(it->second);
      }
    }
  }

  std::vector<std::string> pending;
  size_t checked = 0;
  for (const auto& [key, value] : golden) {
    const auto& [message, option] = key;
    if (!InPool(message)) {
      pending.push_back(message + "/" + option);
      continue;
    }
    ++checked;
    EXPECT_TRUE(HasMessageOption(message, option)) << "missing " << message << " " << option;
  }
  kuv::testing::ReportPending("message_options", pending, golden.size());
  EXPECT_EQ(checked, derived);
  EXPECT_GT(checked, 0u);
}

struct BoolCase {
  const char* message;
  const char* option;
  enum { kTrue, kFalse, kAbsent } expect;
  bool needs_message;  // the row waits until the message is in the pool
};

TEST(GetExtensionValueAsBool, Cases) {
  const BoolCase cases[] = {
      // Set true, across the schema files built so far and later ones.
      {"SecureChannelMapping", "db_notification", BoolCase::kTrue, true},
      {"Level0", "db_notification", BoolCase::kTrue, true},
      {"Level3Runtime", "db_notification", BoolCase::kTrue, true},
      {"DebugController", "db_notification", BoolCase::kTrue, true},
      {"Shard", "db_notification", BoolCase::kTrue, true},
      {"JobEntry", "m_skip_datastore", BoolCase::kTrue, true},
      {"Tenant", "m_heat_skip", BoolCase::kTrue, true},
      {"DebugFilterUnion", "m_union", BoolCase::kTrue, true},
      {"Pool", "db_notification", BoolCase::kTrue, true},
      {"VIMgrDCRuntime", "message_root", BoolCase::kTrue, true},
      // Set false: a value, not an absence.
      {"SecureChannelMapping", "base_obj_db_notification", BoolCase::kFalse, true},
      {"Application", "db_notification", BoolCase::kFalse, true},
      {"VIMgrDCRuntime", "db_notification", BoolCase::kFalse, true},
      {"DebugSeCpuShares", "submode", BoolCase::kFalse, true},
      // Absent: the message sets other options, or none, or is no source.
      {"Tenant", "db_notification", BoolCase::kAbsent, true},
      {"JobEntry", "db_notification", BoolCase::kAbsent, true},
      {"Shard", "submode", BoolCase::kAbsent, true},  // the declared default is not an entry
      {"IpAddr", "db_notification", BoolCase::kAbsent, true},
      {"Robot_Pool", "db_notification", BoolCase::kAbsent, false},
      {"MicroSegConfiguration", "key", BoolCase::kAbsent, false},
      {"NoSuchMessage", "db_notification", BoolCase::kAbsent, false},
      {"", "db_notification", BoolCase::kAbsent, false},
      {"SecureChannelMapping", "", BoolCase::kAbsent, false},
      // Exact match, case included.
      {"SecureChannelMapping", "DB_NOTIFICATION", BoolCase::kAbsent, false},
      {"securechannelmapping", "db_notification", BoolCase::kAbsent, false},
      {"SecureChannelMapping ", "db_notification", BoolCase::kAbsent, false},
  };
  std::vector<std::string> pending;
  for (const BoolCase& c : cases) {
    SCOPED_TRACE(std::string(c.message) + "/" + c.option);
    if (c.needs_message && !InPool(c.message)) {
      pending.push_back(std::string(c.message) + "/" + c.option);
      continue;
    }
    const absl::StatusOr<bool> got = GetExtensionValueAsBool(c.message, c.option);
    switch (c.expect) {
      case BoolCase::kTrue:
      case BoolCase::kFalse:
        ASSERT_TRUE(got.ok()) << got.status();
        EXPECT_EQ(*got, c.expect == BoolCase::kTrue);
        EXPECT_TRUE(HasMessageOption(c.message, c.option));
        break;
      case BoolCase::kAbsent:
        EXPECT_EQ(got.status().code(), absl::StatusCode::kNotFound);
        EXPECT_EQ(got.status().message(),
                  std::string("Could not find extension value for [protobuf, extension name]: [") +
                      c.message + ", " + c.option + "]");
        EXPECT_FALSE(HasMessageOption(c.message, c.option));
        break;
    }
  }
  kuv::testing::ReportPending("bool_lookups", pending, std::size(cases));
}

TEST(GetExtensionValueAsBool, ErrorTextsInsertNamesUnchanged) {
  EXPECT_EQ(
      GetExtensionValueAsBool("Tenant", "db_notification").status().message(),
      "Could not find extension value for [protobuf, extension name]: [Tenant, db_notification]");
  EXPECT_EQ(GetExtensionValueAsBool("", "db_notification").status().message(),
            "Could not find extension value for [protobuf, extension name]: [, db_notification]");
  // A name with a format directive is data, not format.
  EXPECT_EQ(GetExtensionValueAsBool("%s%d", "100%").status().message(),
            "Could not find extension value for [protobuf, extension name]: [%s%d, 100%]");
}

TEST(GetExtensionValueAsBool, EntryThatIsNoBoolean) {
  // m_typedef is a string option: present, stored as "", no boolean to give.
  ASSERT_TRUE(HasMessageOption("IpAddr", "m_typedef"));
  EXPECT_EQ(PbMessageOptionsMap().at("IpAddr").at("m_typedef"), MessageOptionValue(std::string()));
  const absl::StatusOr<bool> got = GetExtensionValueAsBool("IpAddr", "m_typedef");
  EXPECT_EQ(got.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(got.status().message(),
            "Could not find extension value for [protobuf, extension name]: [IpAddr, m_typedef]");
}

TEST(MessageOptionsTable, ValuesByDeclaredType) {
  struct Case {
    const char* message;
    const char* option;
    MessageOptionValue value;
  };
  const Case cases[] = {
      {"IpAddr", "m_typedef", std::string()},         // string: empty text
      {"IpAddrPrefix", "key", std::string()},         // string: empty text
      {"Pool", "m_aci_schema_tag", int64_t{2}},       // enum: its number
      {"ServiceEngineDosAttackLevelData", "metrics_entity", int64_t{3}},
      {"ConfigCreateDetails", "ev_details_options", int64_t{2}},
      {"VmStats", "metrics_options", std::string()},  // message: empty text
      {"VmStats", "metrics_rolled_up", true},
      {"VirtualService", "m_must", std::string()},
  };
  std::vector<std::string> pending;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.message) + "/" + c.option);
    if (!InPool(c.message)) {
      pending.push_back(std::string(c.message) + "/" + c.option);
      continue;
    }
    const auto& map = PbMessageOptionsMap();
    ASSERT_TRUE(map.contains(c.message));
    ASSERT_TRUE(map.at(c.message).contains(c.option));
    EXPECT_EQ(map.at(c.message).at(c.option), c.value) << Describe(map.at(c.message).at(c.option));
  }
  kuv::testing::ReportPending("typed_values", pending, std::size(cases));
}

TEST(MessageOptionsTable, DeclaredDefaultIsNoEntry) {
  // submode reads true on IpAddrPrefix by its declared default, yet only an
  // explicit setting makes an entry.
  EXPECT_TRUE(IpAddrPrefix::descriptor()->options().GetExtension(submode));
  EXPECT_FALSE(HasMessageOption("IpAddrPrefix", "submode"));
  EXPECT_TRUE(HasMessageOption("IpAddrPrefix", "m_typedef"));
}

TEST(MessageOptionsTable, KeysAreTopLevelMessagesOfSourceSchemas) {
  for (const auto& [message, entries] : PbMessageOptionsMap()) {
    const auto* d = DescriptorPool::generated_pool()->FindMessageTypeByName(message);
    ASSERT_NE(d, nullptr) << message;
    EXPECT_EQ(d->containing_type(), nullptr) << message;
    EXPECT_NE(d->file()->name(), "robot_topology.proto") << message;
    EXPECT_NE(d->file()->name(), "micro_segmentation3.proto") << message;
    for (const auto& [option, value] : entries) {
      const auto* ext = DescriptorPool::generated_pool()->FindExtensionByName(option);
      ASSERT_NE(ext, nullptr) << option;
      EXPECT_EQ(ext->file()->name(), "options.proto");
      EXPECT_EQ(ext->containing_type()->full_name(), "google.protobuf.MessageOptions");
    }
  }
}

}  // namespace
