// Every object type writes and reads back: an empty object, and one with every
// field of the form set to a non-zero value (nested records a few levels
// deep, lists of two).
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "sdk/models/object_types.h"
#include "sdk/models/rest_object.h"
#include "sdk/models/rest_plan.h"
#include "tests/sdk_models/rest_json_util.h"

namespace {

namespace pb = google::protobuf;
using kuv::sdk::RestObject;
using kuv::sdk::models::FieldPlan;
using kuv::sdk::models::GetPlans;
using kuv::sdk::models::ValueKind;

// Populate counts the top object as depth 0 and stops going down at 3, so records are filled at
// depths 0 to 3 and message fields of a depth 3 record stay unset. The bound also ends the
// recursion for a message type that contains itself.
constexpr int kDepth = 3;

// Sets (or adds, for lists) one non-zero value of the field's kind.
void SetOne(const FieldPlan& fp, pb::Message* m, int n) {
  const pb::Reflection& r = *m->GetReflection();
  const pb::FieldDescriptor* f = fp.field;
  const bool add = fp.repeated;
  switch (fp.kind) {
    case ValueKind::kString:
    case ValueKind::kBytes: {
      // Quotes, escapes, non-ASCII: the text must come back byte for byte.
      const std::string v = fp.key + "-" + std::to_string(n) + " \"q\" \\ \n\t\xc3\xa9\xf0\x9f\x98\x80";
      return add ? r.AddString(m, f, v) : r.SetString(m, f, v);
    }
    case ValueKind::kBool: return add ? r.AddBool(m, f, true) : r.SetBool(m, f, true);
    case ValueKind::kInt32: return add ? r.AddInt32(m, f, -7 - n) : r.SetInt32(m, f, -7);
    // A single unsigned field stops at 2147483647, the top of the signed 32-bit range the form
    // uses. List elements are 64-bit in the form, so 4000000000 and 4000000001 pass there.
    case ValueKind::kUint32: return add ? r.AddUInt32(m, f, 4000000000u + n) : r.SetUInt32(m, f, 2147483647u);
    case ValueKind::kInt64: return add ? r.AddInt64(m, f, -1234567890123 - n) : r.SetInt64(m, f, -1234567890123);
    // 9007199254740993 is 2^53 + 1, which no double holds, so a detour through floating point
    // would change it and fail the comparison.
    case ValueKind::kUint64: return add ? r.AddUInt64(m, f, 9007199254740993ull + n) : r.SetUInt64(m, f, 7);
    case ValueKind::kDouble: return add ? r.AddDouble(m, f, 0.1 * (n + 1)) : r.SetDouble(m, f, -2.5e-7);
    case ValueKind::kFloat: return add ? r.AddFloat(m, f, 0.1f) : r.SetFloat(m, f, 3.4e38f);
    case ValueKind::kEnum: {
      const pb::EnumDescriptor* e = f->enum_type();
      // Counts back from the last enum value and wraps: with 3 values, n = 0 gives index 2 and n =
      // 1 gives index 1; with a single value both give index 0.
      const pb::EnumValueDescriptor* v = e->value(e->value_count() - 1 - n % e->value_count());
      return add ? r.AddEnum(m, f, v) : r.SetEnum(m, f, v);
    }
    case ValueKind::kNumberText: return r.SetString(m, f, "-42");
    case ValueKind::kAnyJson: {
      pb::Message* sub = r.MutableMessage(m, f);
      // The message has no field for free JSON, so its text is kept as an unknown field under
      // kAnyJsonTextField.
      sub->GetReflection()->MutableUnknownFields(sub)->AddLengthDelimited(kuv::sdk::models::kAnyJsonTextField,
                                                                         R"({"k":[1,"x",null]})");
      return;
    }
    case ValueKind::kMessage: return;  // Populate
  }
}

void Populate(pb::Message* m, int depth) {
  const kuv::sdk::models::MessagePlan* plan = GetPlans().Message(m->GetDescriptor());
  // ASSERT leaves only this call; an outer Populate goes on with its next field.
  ASSERT_NE(plan, nullptr) << m->GetDescriptor()->full_name();
  const pb::Reflection& r = *m->GetReflection();
  for (const FieldPlan& fp : plan->fields) {
    if (fp.kind == ValueKind::kMessage) {
      if (depth >= kDepth) continue;
      // A list of nested records gets one element here, while the loop below gives lists of plain
      // values two.
      Populate(fp.repeated ? r.AddMessage(m, fp.field) : r.MutableMessage(m, fp.field), depth + 1);
      continue;
    }
    for (int n = 0; n < (fp.repeated ? 2 : 1); ++n) SetOne(fp, m, n);
  }
}

template <class M>
void CheckType(const char* name) {
  SCOPED_TRACE(name);
  using kuv::sdk::testing::Read;
  using kuv::sdk::testing::TryWrite;

  // Empty: written with its always-written members, read back, written the
  // same again.
  RestObject<M> empty;
  absl::StatusOr<std::string> text = TryWrite(empty);
  ASSERT_TRUE(text.ok()) << text.status();
  RestObject<M> again;
  ASSERT_TRUE(Read(*text, &again).ok());
  // If the write fails, "?" stands in, which no JSON text equals, so the check fails instead of
  // the program ending.
  EXPECT_EQ(TryWrite(again).value_or("?"), *text);
  // An empty reply fills nothing.
  ASSERT_TRUE(Read("{}", &again).ok());
  // The object still holds what the earlier read put there, so this also shows that Read clears
  // first.
  EXPECT_EQ(again.msg.ByteSizeLong(), 0u);

  // Populated: every field comes back as it was.
  RestObject<M> full;
  Populate(&full.msg, 0);
  // These texts live beside the message, where Populate does not reach them. Name and key make
  // each one different, so swapped members would be noticed.
  for (const kuv::sdk::ExtraText& e : kuv::sdk::ExtrasOf(&full))
    *e.value = std::string("https://c/api/") + name + "/" + std::string(e.key);
  text = TryWrite(full);
  ASSERT_TRUE(text.ok()) << text.status();
  RestObject<M> back;
  absl::Status s = Read(*text, &back);
  ASSERT_TRUE(s.ok()) << s;
  std::string diff;
  pb::util::MessageDifferencer differ;
  differ.ReportDifferencesToString(&diff);
  EXPECT_TRUE(differ.Compare(full.msg, back.msg)) << diff;
  const auto want = kuv::sdk::ExtrasOf(full);
  const auto got = kuv::sdk::ExtrasOf(back);
  // The sizes must agree before the loop indexes both lists.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i].value, want[i].value) << want[i].key;
  EXPECT_EQ(TryWrite(back).value_or("?"), *text);
}

TEST(AllObjectTypes, WriteAndReadEmptyAndPopulatedObjects) {
// Name becomes the text used in traces and URIs, Class the template argument. A failed ASSERT in
// CheckType ends the check of that type only.
#define KUV_CHECK_TYPE_(Name, Class) CheckType<Class>(#Name);
  KUV_REST_OBJECT_TYPES(KUV_CHECK_TYPE_)
#undef KUV_CHECK_TYPE_
}

}  // namespace
