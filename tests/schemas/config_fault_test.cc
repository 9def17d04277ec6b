// config_fault.proto: the fault list and the per-object fault record. No
// imports, no defaults, no required fields; what matters is the wire form of
// the strings and the list, and that unknown or mistyped fields survive.

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>

#include "config_fault.pb.h"
#include "schema_test_support.h"

namespace {

using namespace kuv::testing::schema;

TEST(ConfigFaultSchema, FrameHasNoImportsNoDefaultsNoOptions) {
  ExpectFileFrame({"config_fault.proto", {}, {"Fault", "ObjectFault"}, {}},
                  FrameRules{.proto2 = true, .no_file_options = true, .no_nested_enums = true,
                             .no_oneofs = true, .fields_in_number_order = true});
  for (const google::protobuf::Descriptor* d :
       {::Fault::descriptor(), ::ObjectFault::descriptor()}) {
    EXPECT_EQ(DeclaredDefaults(d), "") << d->name();
    for (int i = 0; i < d->field_count(); ++i) {
      EXPECT_EQ(d->field(i)->options().ByteSizeLong(), 0u) << d->field(i)->full_name();
      EXPECT_FALSE(d->field(i)->is_required()) << d->field(i)->full_name();
    }
  }
  const google::protobuf::FieldDescriptor* faults = ::Fault::descriptor()->FindFieldByName("faults");
  ASSERT_NE(faults, nullptr);
  EXPECT_TRUE(faults->is_repeated());
  EXPECT_EQ(faults->message_type(), ::ObjectFault::descriptor());
}

TEST(ConfigFaultSchema, EmptyInputParsesAndWritesNothing) {
  ::Fault f;
  ASSERT_TRUE(f.ParseFromString(""));
  EXPECT_EQ(f.faults_size(), 0);
  EXPECT_EQ(f.SerializeAsString(), "");
  ::ObjectFault o;
  ASSERT_TRUE(o.ParseFromString(""));
  EXPECT_FALSE(o.has_uuid() || o.has_reason() || o.has_recommendation() || o.has_timestamp());
  EXPECT_TRUE(o.IsInitialized());
  EXPECT_EQ(o.SerializeAsString(), "");
}

TEST(ConfigFaultSchema, ObjectFaultKeysAndEmptyStrings) {
  ::ObjectFault o;
  o.set_uuid("a");
  o.set_reason("");  // present though empty: key and zero length
  o.set_recommendation("r");
  o.set_timestamp("t");
  EXPECT_EQ(Hex(o.SerializeAsString()), "0A 01 61 12 00 1A 01 72 22 01 74");

  ::ObjectFault only_reason;
  only_reason.set_reason("x");
  EXPECT_EQ(Hex(only_reason.SerializeAsString()), "12 01 78");
}

TEST(ConfigFaultSchema, FaultListKeepsOrderAndNests) {
  ::Fault f;
  f.add_faults()->set_uuid("b");
  f.add_faults();  // an empty element is still written
  f.add_faults()->set_uuid("a");
  const std::string wire = f.SerializeAsString();
  EXPECT_EQ(Hex(wire), "0A 03 0A 01 62 0A 00 0A 03 0A 01 61");
  ::Fault back;
  ASSERT_TRUE(back.ParseFromString(wire));
  ASSERT_EQ(back.faults_size(), 3);
  EXPECT_EQ(back.faults(0).uuid(), "b");
  EXPECT_FALSE(back.faults(1).has_uuid());
  EXPECT_EQ(back.faults(2).uuid(), "a");
}

TEST(ConfigFaultSchema, LastValueWinsAndUnknownsSurvive) {
  struct Case {
    const char* name;
    const char* in;
    const char* uuid;  // nullptr: absent
    const char* out;
  };
  const Case cases[] = {
      {"repeated uuid keeps the last", "0A 01 61 0A 01 62", "b", "0A 01 62"},
      {"unknown field 5 goes after the known ones", "2A 01 7A 0A 01 61", "a", "0A 01 61 2A 01 7A"},
      {"uuid as a varint is unknown", "08 07", nullptr, "08 07"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::ObjectFault o;
    ASSERT_TRUE(o.ParseFromString(Unhex(c.in)));
    EXPECT_EQ(o.has_uuid(), c.uuid != nullptr);
    if (c.uuid != nullptr) {
      EXPECT_EQ(o.uuid(), c.uuid);
    }
    EXPECT_EQ(Hex(o.SerializeAsString()), c.out);
  }
}

TEST(ConfigFaultSchema, MalformedInputFails) {
  for (const char* hex : {"0A", "0A 05 61", "0E", "0C"}) {
    ::ObjectFault o;
    EXPECT_FALSE(o.ParseFromString(Unhex(hex))) << hex;
  }
}

}  // namespace
