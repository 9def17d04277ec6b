// consistency_check.proto: the two status records (same shape, same wire
// form, required verdict) and the filter, whose only declared default is
// all_se = false and whose uuid fields link to their object types.

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "consistency_check.pb.h"
#include "schema_test_support.h"

namespace {

using namespace kuv::testing::schema;

TEST(ConsistencyCheckSchema, FrameAndDeclaredDefaults) {
  ExpectFileFrame({"consistency_check.proto",
                   {"options.proto"},
                   {"ConfigConsistencyCheckStatus", "ConsistencyCheckStatus", "ConsistencyCheckFilter"},
                   {}},
                  FrameRules{.proto2 = true, .no_file_options = true, .no_nested_enums = true,
                             .no_oneofs = true, .fields_in_number_order = true});
  EXPECT_EQ(DeclaredDefaults(::ConfigConsistencyCheckStatus::descriptor()), "");
  EXPECT_EQ(DeclaredDefaults(::ConsistencyCheckStatus::descriptor()), "");
  EXPECT_EQ(DeclaredDefaults(::ConsistencyCheckFilter::descriptor()), "all_se=false");
}

TEST(ConsistencyCheckSchema, FilterOptions) {
  struct Case {
    const char* field;
    const char* option;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"vs_uuid", "f_description", "Only this VirtualService"},
      {"vs_uuid", "hyperlink_to", "VirtualService"},
      {"se_uuid", "f_description", "Only this ServiceEngine"},
      {"se_uuid", "hyperlink_to", "ServiceEngine"},
      {"all_se", "f_description", "All ServiceEngines"},
      {"all_se", "hyperlink_to", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FieldOption("ConsistencyCheckFilter", c.field, c.option), c.want)
        << c.field << " " << c.option;
  }
}

TEST(ConsistencyCheckSchema, FilterPresenceOfFalse) {
  ::ConsistencyCheckFilter f;
  EXPECT_TRUE(f.IsInitialized());
  EXPECT_FALSE(f.has_all_se());
  EXPECT_FALSE(f.all_se());
  EXPECT_EQ(f.SerializeAsString(), "");
  f.set_all_se(false);
  EXPECT_TRUE(f.has_all_se());
  EXPECT_EQ(Hex(f.SerializeAsString()), "18 00");

  // No oneof: all three selectors stay set together.
  f.set_vs_uuid("v");
  f.set_se_uuid("s");
  f.set_all_se(true);
  ::ConsistencyCheckFilter back;
  ASSERT_TRUE(back.ParseFromString(f.SerializeAsString()));
  EXPECT_EQ(back.vs_uuid(), "v");
  EXPECT_EQ(back.se_uuid(), "s");
  EXPECT_TRUE(back.all_se());
}

TEST(ConsistencyCheckSchema, StatusVerdictIsRequired) {
  ::ConsistencyCheckStatus s;
  EXPECT_FALSE(s.IsInitialized());
  s.add_reason("r");
  EXPECT_FALSE(s.IsInitialized());
  s.set_consistent(false);
  EXPECT_TRUE(s.IsInitialized());

  // Bytes without the verdict fail the full parse; the partial parse keeps
  // the reasons.
  ::ConfigConsistencyCheckStatus c;
  EXPECT_FALSE(c.ParseFromString(Unhex("12 01 72")));
  ASSERT_TRUE(c.ParsePartialFromString(Unhex("12 01 72")));
  ASSERT_EQ(c.reason_size(), 1);
  EXPECT_EQ(c.reason(0), "r");
  EXPECT_FALSE(c.has_consistent());
}

TEST(ConsistencyCheckSchema, StatusWireForms) {
  struct Case {
    const char* name;
    const char* in;
    bool consistent;
    int reasons;
    const char* out;
  };
  const Case cases[] = {
      {"false, no reasons", "08 00", false, 0, "08 00"},
      {"true", "08 01", true, 0, "08 01"},
      {"any non-zero varint reads true", "08 96 01", true, 0, "08 01"},
      {"last verdict wins", "08 01 08 00", false, 0, "08 00"},
      {"reasons keep order, empty ones too", "08 01 12 01 62 12 00 12 01 61", true, 3,
       "08 01 12 01 62 12 00 12 01 61"},
      {"unknown field written after the known", "20 05 08 01", true, 0, "08 01 20 05"},
      {"reason as a varint is unknown", "08 01 10 03", true, 0, "08 01 10 03"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::ConsistencyCheckStatus s;
    ASSERT_TRUE(s.ParseFromString(Unhex(c.in)));
    EXPECT_EQ(s.consistent(), c.consistent);
    EXPECT_EQ(s.reason_size(), c.reasons);
    EXPECT_EQ(Hex(s.SerializeAsString()), c.out);

    // The configuration status shares the wire form.
    ::ConfigConsistencyCheckStatus cs;
    ASSERT_TRUE(cs.ParseFromString(s.SerializeAsString()));
    EXPECT_EQ(Hex(cs.SerializeAsString()), c.out);
  }
}

TEST(ConsistencyCheckSchema, MergeAppendsReasons) {
  ::ConsistencyCheckStatus target;
  target.set_consistent(true);
  target.add_reason("a");
  ::ConsistencyCheckStatus source;
  source.set_consistent(false);
  source.add_reason("b");
  target.MergeFrom(source);
  EXPECT_FALSE(target.consistent());
  ASSERT_EQ(target.reason_size(), 2);
  EXPECT_EQ(target.reason(0), "a");
  EXPECT_EQ(target.reason(1), "b");
}

}  // namespace
