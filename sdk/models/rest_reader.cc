// Reading an object from its REST JSON form, driven by the plan
// (rest_plan.h). A member that cannot be read is reported and skipped; the
// other members are still read, so the caller gets the object as far as it
// could be filled together with the first error.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "sdk/models/rest_object.h"
#include "sdk/models/rest_plan.h"
#include "sdk/models/texts.h"

namespace kuv::sdk::models {
namespace {

namespace pb = google::protobuf;
using nlohmann::json;

const char* KindName(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return texts::kKindNull;
    case json::value_t::object: return texts::kKindObject;
    case json::value_t::array: return texts::kKindList;
    case json::value_t::string: return texts::kKindText;
    case json::value_t::boolean: return texts::kKindBool;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return texts::kKindInteger;
    case json::value_t::number_float: return texts::kKindNumber;
    case json::value_t::binary:
    case json::value_t::discarded: break;
  }
  return texts::kKindOther;
}

// The bounds that a field's value must lie within, and the width the error
// names when it does not.
struct Bounds {
  int64_t min;
  int64_t max;
  const char* below;  // the width named for a value under min
  const char* above;  // and for one over max
};

constexpr int64_t kI32Min = std::numeric_limits<int32_t>::min();
constexpr int64_t kI32Max = std::numeric_limits<int32_t>::max();
constexpr int64_t kU32Max = std::numeric_limits<uint32_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();

// A single value is a signed number of its field's width in the REST form; a
// list element is signed 64-bit. The message's own type bounds both: an
// unsigned field holds no negative number.
Bounds BoundsOf(ValueKind kind, bool element) {
  switch (kind) {
    case ValueKind::kInt32:
    case ValueKind::kNumberText: return {kI32Min, kI32Max, texts::kRangeInt32, texts::kRangeInt32};
    case ValueKind::kUint32:
      return element ? Bounds{0, kU32Max, texts::kRangeUint32, texts::kRangeUint32}
                     : Bounds{0, kI32Max, texts::kRangeUint32, texts::kRangeInt32};
    case ValueKind::kUint64: return {0, kI64Max, texts::kRangeUint64, texts::kRangeInt64};
    default: return {kI64Min, kI64Max, texts::kRangeInt64, texts::kRangeInt64};
  }
}

class Reader {
 public:
  explicit Reader(std::string_view type) : type_(type) {}

  void Object(const MessagePlan& plan, const json& obj, pb::Message* m) {
    const pb::Reflection& r = *m->GetReflection();
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      const FieldPlan* fp = plan.Find(it.key());
      if (fp == nullptr) continue;  // a key of another version, or not ours
      Member(*fp, it.value(), m, r);
    }
  }

  void Text(std::string_view key, const json& v, std::string* out) {
    if (v.is_null()) return;
    if (!v.is_string()) return Fail(texts::WrongKind(type_, key, texts::kKindText, KindName(v)));
    *out = v.get_ref<const std::string&>();
  }

  absl::Status status() const { return status_; }

 private:
  void Member(const FieldPlan& fp, const json& v, pb::Message* m, const pb::Reflection& r) {
    if (v.is_null()) return;
    path_.emplace_back(fp.key, -1);
    if (!fp.repeated) {
      Value(fp, v, m, r, /*add=*/false);
    } else if (!v.is_array()) {
      Fail(texts::WrongKind(type_, Path(), texts::kKindList, KindName(v)));
    } else {
      for (size_t i = 0; i < v.size(); ++i) {
        path_.back().second = static_cast<int>(i);
        Value(fp, v[i], m, r, /*add=*/true);
      }
    }
    path_.pop_back();
  }

  // Sets the field to v, or adds v to the list with add.
  void Value(const FieldPlan& fp, const json& v, pb::Message* m, const pb::Reflection& r, bool add) {
    const pb::FieldDescriptor* f = fp.field;
    switch (fp.kind) {
      case ValueKind::kString:
      case ValueKind::kBytes: {
        if (!v.is_string()) return Fail(texts::WrongKind(type_, Path(), texts::kKindText, KindName(v)));
        const std::string& s = v.get_ref<const std::string&>();
        return add ? r.AddString(m, f, s) : r.SetString(m, f, s);
      }
      case ValueKind::kBool:
        if (!v.is_boolean()) return Fail(texts::WrongKind(type_, Path(), texts::kKindBool, KindName(v)));
        return add ? r.AddBool(m, f, v.get<bool>()) : r.SetBool(m, f, v.get<bool>());
      case ValueKind::kInt32:
      case ValueKind::kUint32:
      case ValueKind::kInt64:
      case ValueKind::kUint64:
      case ValueKind::kNumberText: {
        int64_t n = 0;
        if (!Integer(fp.kind, v, add, &n)) return;
        switch (fp.kind) {
          case ValueKind::kInt32:
            return add ? r.AddInt32(m, f, static_cast<int32_t>(n)) : r.SetInt32(m, f, static_cast<int32_t>(n));
          case ValueKind::kUint32:
            return add ? r.AddUInt32(m, f, static_cast<uint32_t>(n)) : r.SetUInt32(m, f, static_cast<uint32_t>(n));
          case ValueKind::kInt64: return add ? r.AddInt64(m, f, n) : r.SetInt64(m, f, n);
          case ValueKind::kUint64:
            return add ? r.AddUInt64(m, f, static_cast<uint64_t>(n)) : r.SetUInt64(m, f, static_cast<uint64_t>(n));
          default: return r.SetString(m, f, absl::StrCat(n));  // kNumberText, singular by the plan
        }
      }
      case ValueKind::kDouble:
      case ValueKind::kFloat: {
        if (!v.is_number()) return Fail(texts::WrongKind(type_, Path(), texts::kKindNumber, KindName(v)));
        const double d = v.get<double>();
        if (fp.kind == ValueKind::kDouble) return add ? r.AddDouble(m, f, d) : r.SetDouble(m, f, d);
        if (d > std::numeric_limits<float>::max() || d < -std::numeric_limits<float>::max())
          return Fail(texts::OutOfRange(type_, Path(), texts::kRangeFloat));
        return add ? r.AddFloat(m, f, static_cast<float>(d)) : r.SetFloat(m, f, static_cast<float>(d));
      }
      case ValueKind::kEnum: {
        if (!v.is_string()) return Fail(texts::WrongKind(type_, Path(), texts::kKindEnum, KindName(v)));
        const std::string& name = v.get_ref<const std::string&>();
        // The empty text is how the form writes an unset enum.
        if (name.empty() && !add) return;
        const pb::EnumValueDescriptor* e = f->enum_type()->FindValueByName(name);
        if (e == nullptr) return Fail(texts::UnknownEnumName(type_, Path(), name, f->enum_type()->name()));
        return add ? r.AddEnum(m, f, e) : r.SetEnum(m, f, e);
      }
      case ValueKind::kMessage: {
        if (!v.is_object()) return Fail(texts::WrongKind(type_, Path(), texts::kKindObject, KindName(v)));
        return Object(*fp.nested, v, add ? r.AddMessage(m, f) : r.MutableMessage(m, f));
      }
      case ValueKind::kAnyJson: {
        pb::Message* sub = r.MutableMessage(m, f);
        sub->Clear();
        sub->GetReflection()->MutableUnknownFields(sub)->AddLengthDelimited(
            kAnyJsonTextField, v.dump(-1, ' ', false, json::error_handler_t::replace));
        return;
      }
    }
  }

  // The integer in v within the bounds of its field; false (reported) when
  // v is no integer or out of bounds.
  bool Integer(ValueKind kind, const json& v, bool element, int64_t* out) {
    const Bounds b = BoundsOf(kind, element);
    if (v.is_number_unsigned()) {
      const uint64_t u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(b.max)) {
        Fail(texts::OutOfRange(type_, Path(), b.above));
        return false;
      }
      *out = static_cast<int64_t>(u);
      return true;
    }
    if (!v.is_number_integer()) {
      Fail(texts::WrongKind(type_, Path(), texts::kKindInteger, KindName(v)));
      return false;
    }
    const int64_t n = v.get<int64_t>();
    if (n < b.min || n > b.max) {
      Fail(texts::OutOfRange(type_, Path(), n < b.min ? b.below : b.above));
      return false;
    }
    *out = n;
    return true;
  }

  std::string Path() const {
    std::string out;
    for (const auto& [k, index] : path_) {
      if (!out.empty()) out.push_back('.');
      out.append(k);
      if (index >= 0) absl::StrAppend(&out, "[", index, "]");
    }
    return out;
  }

  void Fail(std::string text) {
    if (status_.ok()) status_ = absl::InvalidArgumentError(std::move(text));
  }

  std::string_view type_;
  std::vector<std::pair<std::string_view, int>> path_;  // (key, list index or -1)
  absl::Status status_;
};

}  // namespace

absl::Status ReadObject(std::string_view type_name, const nlohmann::json& value, google::protobuf::Message* msg,
                        std::span<const ExtraText> extras) {
  const TypePlan* t = GetPlans().Type(type_name);
  if (t == nullptr) return absl::InvalidArgumentError(texts::UnknownType(type_name));
  if (msg->GetDescriptor() != t->message->descriptor)
    return absl::InvalidArgumentError(
        texts::WrongMessage(type_name, t->message->descriptor->full_name(), msg->GetDescriptor()->full_name()));
  msg->Clear();
  for (const ExtraText& e : extras) e.value->clear();
  if (!value.is_object()) return absl::InvalidArgumentError(texts::NotAnObject(type_name, KindName(value)));
  Reader reader(type_name);
  reader.Object(*t->message, value, msg);
  for (const ExtraText& e : extras) {
    auto it = value.find(std::string(e.key));
    if (it != value.end()) reader.Text(e.key, *it, e.value);
  }
  return reader.status();
}

}  // namespace kuv::sdk::models
