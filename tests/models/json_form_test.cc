// The JSON form the saves build their views and diffs from: written from
// the message directly, it must be the form protobuf's JSON printer gives,
// value for value and type for type (an integer is no double), for every
// stored message type.
#include <gtest/gtest.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "infra/diff.h"
#include "models/model_rows.h"
#include "pool.pb.h"

namespace kuv::models {
namespace {

namespace pb = google::protobuf;
using FD = pb::FieldDescriptor;

// Values the two writers could disagree on.
const std::vector<double> kDoubles = {0.0, -0.0, 1.0, -1.0, 0.1, 1e21, 1e-7, 123456789.125, 1.7976931348623157e308,
                                      4.9e-324, std::numeric_limits<double>::quiet_NaN(),
                                      std::numeric_limits<double>::infinity(),
                                      -std::numeric_limits<double>::infinity()};
// 0.1f shows 0.10000000149011612 if a writer widens it to double before printing. 16777217 is 2^24
// + 1, which a float cannot hold, so it is stored as 16777216. 1.0e-45f rounds to the smallest
// subnormal, and NaN and infinity have no JSON number at all.
const std::vector<float> kFloats = {0.0f, 0.1f, 3.0f, -2.5f, 3.4028235e38f, 1.0e-45f, 16777217.0f,
                                    std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::infinity()};
// One list serves all four integer types, and the setters below cast it down. Protobuf's JSON
// mapping writes 64-bit integers as quoted text and 32-bit ones as numbers, so both widths need
// their extremes.
const std::vector<int64_t> kInts = {0, 1, -1, 2147483647, -2147483648LL, std::numeric_limits<int64_t>::max(),
                                    std::numeric_limits<int64_t>::min()};
// Each text is valid UTF-8 but holds something JSON writers may escape differently: control
// characters, U+2028, a character beyond 16 bits, angle brackets. The explicit length 10 keeps the
// text after the NUL, where a plain literal would end.
const std::vector<std::string> kTexts = {"",
                                         "plain",
                                         std::string("nul\0inside", 10),
                                         "quote\" back\\slash \n\t\x01\x1f",
                                         "\xc3\xa9t\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80",
                                         "</script>"};
// Not valid UTF-8, so it goes into bytes fields only. JSON carries those as base64, and 11 bytes,
// not being a multiple of three, also bring in the padding.
const std::string kBytes = std::string("\0\x01\xfe\xff binary", 11);

// Fills any message through reflection. All choices come from one seeded generator in field order,
// so the seed in a failure's text rebuilds the same message, provided the standard library's
// distribution is the same.
class Filler {
 public:
  explicit Filler(uint32_t seed) : rng_(seed) {}

  void Fill(pb::Message* m, int depth) {
    const pb::Descriptor* d = m->GetDescriptor();
    const pb::Reflection* r = m->GetReflection();
    for (int i = 0; i < d->field_count(); ++i) {
      const FD* f = d->field(i);
      // An optional or repeated field is left out about one time in three. A required one is
      // always set, because a message without it is incomplete and the comparison would then cover
      // refusals rather than values.
      if (!f->is_required() && Pick(3) == 0) continue;
      // Ends the recursion for types that contain themselves. The top message has depth 0, so
      // optional submessages reach down to depth 4 and hold no further optional ones; required
      // submessages are still made there.
      if (f->cpp_type() == FD::CPPTYPE_MESSAGE && depth >= 4 && !f->is_required()) continue;
      if (f->is_repeated()) {
        const int n = static_cast<int>(Pick(4));
        for (int k = 0; k < n; ++k) Add(m, r, f, depth);
      } else {
        Set(m, r, f, depth);
      }
    }
  }

 private:
  // The distribution includes both ends, hence n - 1. n must be at least 1: zero would wrap round
  // to the largest size_t.
  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  template <typename T>
  const T& Any(const std::vector<T>& v) {
    return v[Pick(v.size())];
  }
  const pb::EnumValueDescriptor* AnyEnum(const FD* f) {
    const pb::EnumDescriptor* e = f->enum_type();
    // Draws by position among the declared values, not by number, so enums with gaps in their
    // numbering still get a declared value.
    return e->value(static_cast<int>(Pick(e->value_count())));
  }

  void Set(pb::Message* m, const pb::Reflection* r, const FD* f, int depth) {
    switch (f->cpp_type()) {
      // The cast keeps the low 32 bits: the largest int64 becomes -1 here and 4294967295 as
      // uint32, and the smallest becomes 0.
      case FD::CPPTYPE_INT32: r->SetInt32(m, f, static_cast<int32_t>(Any(kInts))); break;
      case FD::CPPTYPE_INT64: r->SetInt64(m, f, Any(kInts)); break;
      case FD::CPPTYPE_UINT32: r->SetUInt32(m, f, static_cast<uint32_t>(Any(kInts))); break;
      case FD::CPPTYPE_UINT64: r->SetUInt64(m, f, static_cast<uint64_t>(Any(kInts))); break;
      case FD::CPPTYPE_DOUBLE: r->SetDouble(m, f, Any(kDoubles)); break;
      case FD::CPPTYPE_FLOAT: r->SetFloat(m, f, Any(kFloats)); break;
      case FD::CPPTYPE_BOOL: r->SetBool(m, f, Pick(2) == 0); break;
      case FD::CPPTYPE_ENUM: r->SetEnum(m, f, AnyEnum(f)); break;
      // Text and bytes fields share this C++ type, so only type() tells which of the two value
      // sets fits.
      case FD::CPPTYPE_STRING: r->SetString(m, f, f->type() == FD::TYPE_BYTES ? kBytes : Any(kTexts)); break;
      case FD::CPPTYPE_MESSAGE: Fill(r->MutableMessage(m, f), depth + 1); break;
    }
  }
  // The counterpart of Set for repeated fields, which reflection's singular setters do not accept.
  void Add(pb::Message* m, const pb::Reflection* r, const FD* f, int depth) {
    switch (f->cpp_type()) {
      case FD::CPPTYPE_INT32: r->AddInt32(m, f, static_cast<int32_t>(Any(kInts))); break;
      case FD::CPPTYPE_INT64: r->AddInt64(m, f, Any(kInts)); break;
      case FD::CPPTYPE_UINT32: r->AddUInt32(m, f, static_cast<uint32_t>(Any(kInts))); break;
      case FD::CPPTYPE_UINT64: r->AddUInt64(m, f, static_cast<uint64_t>(Any(kInts))); break;
      case FD::CPPTYPE_DOUBLE: r->AddDouble(m, f, Any(kDoubles)); break;
      case FD::CPPTYPE_FLOAT: r->AddFloat(m, f, Any(kFloats)); break;
      case FD::CPPTYPE_BOOL: r->AddBool(m, f, Pick(2) == 0); break;
      case FD::CPPTYPE_ENUM: r->AddEnum(m, f, AnyEnum(f)); break;
      case FD::CPPTYPE_STRING: r->AddString(m, f, f->type() == FD::TYPE_BYTES ? kBytes : Any(kTexts)); break;
      case FD::CPPTYPE_MESSAGE: Fill(r->AddMessage(m, f), depth + 1); break;
    }
  }

  std::mt19937 rng_;
};

// Finds a type by its full name among those linked into the program and gives null if there is
// none. The caller owns the new message; the prototype stays with the factory.
std::unique_ptr<pb::Message> New(const std::string& type) {
  const pb::Descriptor* d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(type);
  if (d == nullptr) return nullptr;
  return std::unique_ptr<pb::Message>(pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
}

// Both forms of m, compared as the text they store (dump tells 1 from 1.0).
void ExpectSameForm(const pb::Message& m, const std::string& what) {
  auto direct = infra::JsonForm(m);
  auto printed = infra::PrintedJsonForm(m);
  // Refusing together counts as agreement, and the two error texts may differ.
  ASSERT_EQ(direct.ok(), printed.ok()) << what << ": " << direct.status() << " / " << printed.status();
  if (!direct.ok()) return;
  EXPECT_EQ(direct->dump(), printed->dump()) << what;
}

TEST(JsonForm, EveryStoredMessageTypeAsTheJsonPrinterWritesIt) {
  std::set<std::string> types;
  for (const ModelSpec& spec : AllModelSpecs()) {
    for (const std::string& t : {spec.name, spec.runtime_message, spec.extension_message}) {
      if (!t.empty()) types.insert(t);
    }
  }
  // With no registered types the loop would compare nothing and still pass.
  ASSERT_FALSE(types.empty());
  for (const std::string& type : types) {
    auto m = New(type);
    ASSERT_NE(m, nullptr) << type;
    ExpectSameForm(*m, type + " with only what it must hold");
    for (uint32_t seed = 1; seed <= 40; ++seed) {
      // Fill appends to repeated fields and skips others without clearing them, so values of the
      // previous seed would otherwise stay.
      m->Clear();
      Filler(seed).Fill(m.get(), 0);
      ExpectSameForm(*m, type + " filled with seed " + std::to_string(seed));
    }
  }
}

TEST(JsonForm, FieldsTheDirectFormLeavesToThePrinter) {
  // A complete pool, so that each case departs from it in one respect.
  Pool p;
  p.set_uuid("pool-1");
  p.set_name("pool");
  p.set_tenant_uuid("admin");
  struct Case {
    const char* what;
    std::function<void(Pool*)> change;
  };
  // The literal "ab\xff" "cd" is split because c and d are hex digits and would be read into the
  // escape. The bytes ED A0 80 encode the surrogate U+D800, which UTF-8 forbids.
  const std::vector<Case> cases = {
      {"unknown fields", [](Pool* m) { m->GetReflection()->MutableUnknownFields(m)->AddVarint(99999, 7); }},
      {"a name that is not UTF-8", [](Pool* m) { m->set_name("ab\xff" "cd"); }},
      {"a surrogate in a name", [](Pool* m) { m->set_name("\xed\xa0\x80"); }},
      {"a missing required field", [](Pool* m) { m->clear_uuid(); }},
  };
  for (const Case& c : cases) {
    Pool m = p;
    c.change(&m);
    ExpectSameForm(m, c.what);
  }
}

}  // namespace
}  // namespace kuv::models
