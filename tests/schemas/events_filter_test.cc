// events_filter.proto: the filters of event and configuration-event queries.
// File frame, the string-only fields, presence of empty texts, merge and the
// keys of the six fields, and unknown data.

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "events_filter.pb.h"
#include "schema_test_support.h"

namespace {

using namespace kuv::testing::schema;

TEST(EventsFilterFile, FrameAndPlainStringFields) {
  ExpectFileFrame({"events_filter.proto", {}, {"ConfigEventFilter", "EventFilter"}, {}},
                  {.proto2 = true, .no_file_options = true, .no_nested_enums = true,
                   .no_oneofs = true, .fields_in_number_order = true});
  // Both filters have the same shape, six optional strings numbered 1 to 6, so one loop checks the
  // pair and the message name in the output tells which one failed.
  for (const Descriptor* d : {ConfigEventFilter::descriptor(), EventFilter::descriptor()}) {
    EXPECT_EQ(DeclaredNumbers(d), (std::vector<int>{1, 2, 3, 4, 5, 6})) << d->name();
    // A size of zero means that no option is set, whether built in or custom, since options the
    // binary does not know are counted in the size too.
    EXPECT_EQ(d->options().ByteSizeLong(), 0u) << d->name();
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      EXPECT_EQ(f->type(), FieldDescriptor::TYPE_STRING) << f->full_name();
      EXPECT_EQ(f->label(), FieldDescriptor::LABEL_OPTIONAL) << f->full_name();
      EXPECT_FALSE(f->has_default_value()) << f->full_name();
      EXPECT_EQ(f->options().ByteSizeLong(), 0u) << f->full_name();
    }
  }
  // Module and kind travel as text, not as the event record's enums.
  EXPECT_EQ(EventFilter::descriptor()->field(0)->name(), "module");
  EXPECT_EQ(EventFilter::descriptor()->field(1)->name(), "event_id");
}

TEST(EventsFilterEncoding, FieldsGoOutInNumberOrderWithTheirKeys) {
  EventFilter filter;
  // The setters run from field 6 down to field 1, so the sorted bytes cannot come from the order
  // of the calls. A key is number * 8 + 2 for text: field 1 gives 0A, field 6 gives 32.
  filter.set_exclude_search("f");
  filter.set_exclude_event_id("e");
  filter.set_exclude_module("d");
  filter.set_search("c");
  filter.set_event_id("b");
  filter.set_module("a");
  EXPECT_EQ(Hex(filter.SerializeAsString()),
            "0A 01 61 12 01 62 1A 01 63 22 01 64 2A 01 65 32 01 66");

  ConfigEventFilter config;
  // Here search is field 6 (key 32) and start is field 1 (key 0A), so start is written first
  // although it is set second.
  config.set_search("s");
  config.set_start("t0");
  EXPECT_EQ(Hex(config.SerializeAsString()), "0A 02 74 30 32 01 73");
}

TEST(EventsFilterEncoding, EmptyTextIsPresentAndClearUnsetsEverything) {
  EventFilter filter;
  EXPECT_EQ(filter.SerializeAsString(), "");
  // No field is required, so zero bytes are a complete filter with nothing set.
  ASSERT_TRUE(filter.ParseFromString(""));
  EXPECT_TRUE(filter.IsInitialized());

  // Setting an empty text still marks the field as set, and it goes out as key 12 with length 0. A
  // reader can thus tell an empty event_id from an absent one.
  filter.set_event_id("");
  EXPECT_TRUE(filter.has_event_id());
  EXPECT_EQ(Hex(filter.SerializeAsString()), "12 00");
  EventFilter back;
  ASSERT_TRUE(back.ParseFromString(filter.SerializeAsString()));
  EXPECT_TRUE(back.has_event_id());
  EXPECT_FALSE(back.has_module());

  back.set_module("CONFIG");
  back.Clear();
  EXPECT_FALSE(back.has_event_id());
  EXPECT_FALSE(back.has_module());
  EXPECT_EQ(back.SerializeAsString(), "");
}

TEST(EventsFilterEncoding, MergeOverwritesOnlyTheSourcesSetFields) {
  ConfigEventFilter target;
  target.set_start("1");
  target.set_end("2");
  target.set_op("CREATE");
  ConfigEventFilter source;
  source.set_end("3");
  // Merging goes by presence, not by content: the empty resource_name is carried over as set,
  // while resource_type, set on neither side, stays unset.
  source.set_resource_name("");
  target.MergeFrom(source);
  EXPECT_EQ(target.start(), "1");
  EXPECT_EQ(target.end(), "3");
  EXPECT_EQ(target.op(), "CREATE");
  EXPECT_TRUE(target.has_resource_name());
  EXPECT_FALSE(target.has_resource_type());
}

TEST(EventsFilterEncoding, UnknownNumbersAndWireTypesAreKept) {
  // Field 7 as text and field 2 as a varint: neither sets a known field.
  const std::string wire = Unhex("0A 01 61 10 05 3A 01 78");
  EventFilter filter;
  ASSERT_TRUE(filter.ParseFromString(wire));
  EXPECT_EQ(filter.module(), "a");
  EXPECT_FALSE(filter.has_event_id());
  EXPECT_EQ(Unknown(filter).field_count(), 2);
  // Unknown fields are written after the known ones, so the bytes match the input only because
  // module, the one known field, comes first in it.
  EXPECT_EQ(filter.SerializeAsString(), wire);

  // The length byte promises five bytes of text and only one follows.
  EXPECT_FALSE(filter.ParseFromString(Unhex("0A 05 61")));  // length past the end
  EXPECT_FALSE(filter.ParseFromString(Unhex("0C")));        // stray end-group tag
}

}  // namespace
