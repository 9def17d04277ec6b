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
#include "sdk/models/rest_types.pb.h"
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

struct Range {
  int64_t min;
  int64_t max;
};

constexpr int64_t kI32Min = std::numeric_limits<int32_t>::min();
constexpr int64_t kI32Max = std::numeric_limits<int32_t>::max();
constexpr int64_t kU32Max = std::numeric_limits<uint32_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();

// The numbers the REST form holds for a field: a single value is a signed
// number of its field's width, a list element a signed 64-bit number.
Range FormRange(ValueKind kind, bool element) {
  if (element) return {kI64Min, kI64Max};
  switch (kind) {
    case ValueKind::kInt32:
    case ValueKind::kUint32:
    case ValueKind::kNumberText: return {kI32Min, kI32Max};
    default: return {kI64Min, kI64Max};
  }
}

// The width a range error names.
const char* FormWidth(ValueKind kind, bool element) {
  return FormRange(kind, element).max == kI32Max ? texts::kRangeInt32 : texts::kRangeInt64;
}

// The numbers the message's own field holds, of those the form holds.
Range FieldRange(ValueKind kind) {
  switch (kind) {
    case ValueKind::kInt32:
    case ValueKind::kNumberText: return {kI32Min, kI32Max};
    case ValueKind::kUint32: return {0, kU32Max};
    case ValueKind::kUint64: return {0, kI64Max};
    default: return {kI64Min, kI64Max};
  }
}

// What became of one value.
enum class Outcome {
  kSet,     // held by the field
  kFailed,  // not a value of the form (reported)
  kKeep,    // a value of the form that the field cannot hold
};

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
    if (!v.is_string()) {
      Fail(texts::WrongKind(type_, key, texts::kKindText, KindName(v)));
      return;
    }
    *out = v.get_ref<const std::string&>();
  }

  absl::Status status() const { return status_; }

 private:
  void Member(const FieldPlan& fp, const json& v, pb::Message* m, const pb::Reflection& r) {
    if (v.is_null()) return;
    path_.emplace_back(fp.key, -1);
    if (!fp.repeated) {
      // Left unset, the field writes the value back as read.
      if (Value(fp, v, m, r, /*add=*/false) == Outcome::kKeep) Keep(fp, v, m, {});
    } else if (!v.is_array()) {
      Fail(texts::WrongKind(type_, Path(), texts::kKindList, KindName(v)));
    } else {
      bool keep = false;
      for (size_t i = 0; i < v.size(); ++i) {
        path_.back().second = static_cast<int>(i);
        keep = Value(fp, v[i], m, r, /*add=*/true) == Outcome::kKeep || keep;
      }
      // The list writes back as read while it holds what it held here.
      if (keep) Keep(fp, v, m, ListElements(*m, fp.field, fp.kind));
    }
    path_.pop_back();
  }

  void Keep(const FieldPlan& fp, const json& v, pb::Message* m, const std::vector<int64_t>& held) {
    rest::RestKeptMember kept;
    kept.set_field(fp.field->number());
    kept.set_json(v.dump(-1, ' ', false, json::error_handler_t::replace));
    for (int64_t e : held) kept.add_held(e);
    m->GetReflection()->MutableUnknownFields(m)->AddLengthDelimited(kKeptMemberField, kept.SerializeAsString());
  }

  // Sets the field to v, or adds v to the list with add.
  Outcome Value(const FieldPlan& fp, const json& v, pb::Message* m, const pb::Reflection& r, bool add) {
    const pb::FieldDescriptor* f = fp.field;
    switch (fp.kind) {
      case ValueKind::kString:
      case ValueKind::kBytes: {
        if (!v.is_string()) return Fail(texts::WrongKind(type_, Path(), texts::kKindText, KindName(v)));
        const std::string& s = v.get_ref<const std::string&>();
        add ? r.AddString(m, f, s) : r.SetString(m, f, s);
        return Outcome::kSet;
      }
      case ValueKind::kBool:
        if (!v.is_boolean()) return Fail(texts::WrongKind(type_, Path(), texts::kKindBool, KindName(v)));
        add ? r.AddBool(m, f, v.get<bool>()) : r.SetBool(m, f, v.get<bool>());
        return Outcome::kSet;
      case ValueKind::kInt32:
      case ValueKind::kUint32:
      case ValueKind::kInt64:
      case ValueKind::kUint64:
      case ValueKind::kNumberText: {
        int64_t n = 0;
        if (const Outcome o = Integer(fp.kind, v, add, &n); o != Outcome::kSet) return o;
        switch (fp.kind) {
          case ValueKind::kInt32:
            add ? r.AddInt32(m, f, static_cast<int32_t>(n)) : r.SetInt32(m, f, static_cast<int32_t>(n));
            break;
          case ValueKind::kUint32:
            add ? r.AddUInt32(m, f, static_cast<uint32_t>(n)) : r.SetUInt32(m, f, static_cast<uint32_t>(n));
            break;
          case ValueKind::kInt64: add ? r.AddInt64(m, f, n) : r.SetInt64(m, f, n); break;
          case ValueKind::kUint64:
            add ? r.AddUInt64(m, f, static_cast<uint64_t>(n)) : r.SetUInt64(m, f, static_cast<uint64_t>(n));
            break;
          default: r.SetString(m, f, absl::StrCat(n)); break;  // kNumberText, singular by the plan
        }
        return Outcome::kSet;
      }
      case ValueKind::kDouble:
      case ValueKind::kFloat: {
        if (!v.is_number()) return Fail(texts::WrongKind(type_, Path(), texts::kKindNumber, KindName(v)));
        const double d = v.get<double>();
        if (fp.kind == ValueKind::kDouble) {
          add ? r.AddDouble(m, f, d) : r.SetDouble(m, f, d);
          return Outcome::kSet;
        }
        if (d > std::numeric_limits<float>::max() || d < -std::numeric_limits<float>::max())
          return Fail(texts::OutOfRange(type_, Path(), texts::kRangeFloat));
        add ? r.AddFloat(m, f, static_cast<float>(d)) : r.SetFloat(m, f, static_cast<float>(d));
        return Outcome::kSet;
      }
      case ValueKind::kEnum: {
        if (!v.is_string()) return Fail(texts::WrongKind(type_, Path(), texts::kKindEnum, KindName(v)));
        const std::string& name = v.get_ref<const std::string&>();
        // The empty text is how the form writes an unset enum.
        if (name.empty() && !add) return Outcome::kSet;
        const pb::EnumValueDescriptor* e = f->enum_type()->FindValueByName(name);
        // A value of a later schema (a newer controller's): kept as text.
        if (e == nullptr) return Outcome::kKeep;
        add ? r.AddEnum(m, f, e) : r.SetEnum(m, f, e);
        return Outcome::kSet;
      }
      case ValueKind::kMessage: {
        if (!v.is_object()) return Fail(texts::WrongKind(type_, Path(), texts::kKindObject, KindName(v)));
        Object(*fp.nested, v, add ? r.AddMessage(m, f) : r.MutableMessage(m, f));
        return Outcome::kSet;
      }
      case ValueKind::kAnyJson: {
        pb::Message* sub = r.MutableMessage(m, f);
        sub->Clear();
        sub->GetReflection()->MutableUnknownFields(sub)->AddLengthDelimited(
            kAnyJsonTextField, v.dump(-1, ' ', false, json::error_handler_t::replace));
        return Outcome::kSet;
      }
    }
    return Outcome::kSet;
  }

  // The integer in v: kSet with *out when the field holds it, kKeep when
  // only the form does, kFailed (reported) when v is no integer or beyond
  // the form's width.
  Outcome Integer(ValueKind kind, const json& v, bool element, int64_t* out) {
    const Range form = FormRange(kind, element);
    int64_t n = 0;
    if (v.is_number_unsigned()) {
      const uint64_t u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(form.max)) return Fail(texts::OutOfRange(type_, Path(), FormWidth(kind, element)));
      n = static_cast<int64_t>(u);
    } else if (v.is_number_integer()) {
      n = v.get<int64_t>();
      if (n < form.min || n > form.max) return Fail(texts::OutOfRange(type_, Path(), FormWidth(kind, element)));
    } else {
      return Fail(texts::WrongKind(type_, Path(), texts::kKindInteger, KindName(v)));
    }
    const Range field = FieldRange(kind);
    if (n < field.min || n > field.max) return Outcome::kKeep;
    *out = n;
    return Outcome::kSet;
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

  Outcome Fail(std::string text) {
    if (status_.ok()) status_ = absl::InvalidArgumentError(std::move(text));
    return Outcome::kFailed;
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
