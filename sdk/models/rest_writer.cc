// Writing an object in the REST JSON form: straight into the output text,
// members in declaration order, driven by the plan (rest_plan.h).
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "sdk/models/rest_object.h"
#include "sdk/models/rest_plan.h"
#include "sdk/models/rest_types.pb.h"
#include "sdk/models/texts.h"
#include "sdk/session/json_scan.h"
#include "utils/json_string.h"

namespace kuv::sdk::models {
namespace {

namespace pb = google::protobuf;

// Appends s as a JSON string. Quotes, backslashes and control characters are
// escaped, valid UTF-8 passes through. False when s is not valid UTF-8: a
// replacement character would change the text silently.
bool AppendJsonString(std::string_view s, std::string* out) {
  return utils::AppendJsonString(s, utils::JsonEscapes::kPlain, out);
}

template <class T>
void AppendInteger(T v, std::string* out) {
  char buf[24];
  const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, r.ptr);
}

// The shortest text that reads back as the same value, in plain notation for
// the magnitudes people write that way and in exponent notation beyond.
// REQUIRES: v is finite.
template <class F>
void AppendFloating(F v, std::string* out) {
  char buf[64];
  const F a = std::fabs(v);
  const bool plain = a == 0 || (a >= F(1e-6) && a < F(1e21));
  const std::to_chars_result r =
      std::to_chars(buf, buf + sizeof buf, v, plain ? std::chars_format::fixed : std::chars_format::scientific);
  out->append(buf, r.ptr);
}

class Writer {
 public:
  Writer(std::string_view type, bool mask_secrets, std::string* out)
      : type_(type), mask_(mask_secrets), out_(out) {}

  absl::Status Top(const TypePlan& t, const pb::Message& m, std::span<const ExtraTextOut> extras) {
    out_->push_back('{');
    bool first = true;
    if (!Fields(*t.message, m, &first)) return status_;
    for (const ExtraTextOut& e : extras) {
      if (e.value.empty() && !t.ExtraAlwaysWritten(e.key)) continue;
      Key(e.key, &first);
      if (!AppendJsonString(e.value, out_)) {
        Fail(texts::InvalidUtf8(type_, e.key));
        return status_;
      }
    }
    out_->push_back('}');
    return absl::OkStatus();
  }

 private:
  bool Object(const MessagePlan& plan, const pb::Message& m) {
    out_->push_back('{');
    bool first = true;
    if (!Fields(plan, m, &first)) return false;
    out_->push_back('}');
    return true;
  }

  bool Fields(const MessagePlan& plan, const pb::Message& m, bool* first) {
    const pb::Reflection& r = *m.GetReflection();
    const std::vector<rest::RestKeptMember> kept = KeptMembers(m);
    for (const FieldPlan& fp : plan.fields) {
      if (!kept.empty() && WriteKept(fp, m, r, kept, first)) continue;
      if (!(fp.repeated ? List(fp, m, r, first) : Single(fp, m, r, first))) return false;
    }
    return true;
  }

  // The members that reading kept in m because its fields cannot hold them.
  static std::vector<rest::RestKeptMember> KeptMembers(const pb::Message& m) {
    std::vector<rest::RestKeptMember> out;
    const pb::UnknownFieldSet& u = m.GetReflection()->GetUnknownFields(m);
    for (int i = 0; i < u.field_count(); ++i) {
      const pb::UnknownField& f = u.field(i);
      if (f.number() != kKeptMemberField || f.type() != pb::UnknownField::TYPE_LENGTH_DELIMITED) continue;
      rest::RestKeptMember kept;
      if (kept.ParseFromString(f.length_delimited()) && kept.has_field() && kept.has_json()) out.push_back(kept);
    }
    return out;
  }

  // Writes the member that reading kept for fp, as read, while the field is
  // as reading left it: a single field still unset, a list holding the same
  // elements. False when there is none (or code has changed the field since).
  bool WriteKept(const FieldPlan& fp, const pb::Message& m, const pb::Reflection& r,
                 const std::vector<rest::RestKeptMember>& kept, bool* first) {
    const rest::RestKeptMember* entry = nullptr;
    for (const rest::RestKeptMember& k : kept)
      if (k.field() == fp.field->number()) entry = &k;  // the last one read
    if (entry == nullptr) return false;
    if (fp.repeated) {
      const std::vector<int64_t> now = ListElements(m, fp.field, fp.kind);
      if (!std::equal(now.begin(), now.end(), entry->held().begin(), entry->held().end())) return false;
    } else if (r.HasField(m, fp.field)) {
      return false;
    }
    // The text came from a parsed value; checked again, since anything that
    // passed through the wire form could have put it there.
    if (session_internal::JsonNestsDeeperThan(entry->json(), session_internal::kMaxJsonDepth)) return false;
    const nlohmann::json v = nlohmann::json::parse(entry->json(), nullptr, /*allow_exceptions=*/false);
    const bool fits = fp.repeated              ? v.is_array()
                      : fp.kind == ValueKind::kEnum ? v.is_string()
                                                    : v.is_number_integer();
    if (!fits) return false;
    Key(fp.key, first);
    out_->append(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return true;
  }

  void Key(std::string_view key, bool* first) {
    if (!*first) out_->push_back(',');
    *first = false;
    // Keys are schema field names or our own: identifiers, nothing to escape.
    out_->push_back('"');
    out_->append(key);
    out_->append("\":");
  }

  bool List(const FieldPlan& fp, const pb::Message& m, const pb::Reflection& r, bool* first) {
    const int n = r.FieldSize(m, fp.field);
    if (n == 0 && !fp.always) return true;
    Key(fp.key, first);
    out_->push_back('[');
    for (int i = 0; i < n; ++i) {
      if (i > 0) out_->push_back(',');
      path_.emplace_back(fp.key, i);
      const bool ok = Element(fp, m, r, i);
      path_.pop_back();
      if (!ok) return false;
    }
    out_->push_back(']');
    return true;
  }

  bool Element(const FieldPlan& fp, const pb::Message& m, const pb::Reflection& r, int i) {
    const pb::FieldDescriptor* f = fp.field;
    switch (fp.kind) {
      case ValueKind::kString:
      case ValueKind::kBytes: {
        std::string scratch;
        return Text(fp, r.GetRepeatedStringReference(m, f, i, &scratch), {});
      }
      case ValueKind::kBool: out_->append(r.GetRepeatedBool(m, f, i) ? "true" : "false"); return true;
      case ValueKind::kInt32: AppendInteger(r.GetRepeatedInt32(m, f, i), out_); return true;
      // List elements are signed 64-bit in the REST form: every uint32 fits.
      case ValueKind::kUint32: AppendInteger(r.GetRepeatedUInt32(m, f, i), out_); return true;
      case ValueKind::kInt64: AppendInteger(r.GetRepeatedInt64(m, f, i), out_); return true;
      case ValueKind::kUint64: return Unsigned64(r.GetRepeatedUInt64(m, f, i), {});
      case ValueKind::kDouble: return Floating(r.GetRepeatedDouble(m, f, i), {});
      case ValueKind::kFloat: return Floating(r.GetRepeatedFloat(m, f, i), {});
      case ValueKind::kEnum: return Text(fp, r.GetRepeatedEnum(m, f, i)->name(), {});
      case ValueKind::kMessage: return Object(*fp.nested, r.GetRepeatedMessage(m, f, i));
      case ValueKind::kNumberText:
      case ValueKind::kAnyJson: break;  // singular by construction of the plan
    }
    out_->append("null");
    return true;
  }

  bool Single(const FieldPlan& fp, const pb::Message& m, const pb::Reflection& r, bool* first) {
    const pb::FieldDescriptor* f = fp.field;
    const bool has = r.HasField(m, f);
    if (!has && !fp.always) return true;
    switch (fp.kind) {
      case ValueKind::kAnyJson:
        if (has) {
          // Left out when it holds no value.
          const std::string text = AnyJsonText(r.GetMessage(m, f));
          if (text.empty()) return true;
          Key(fp.key, first);
          out_->append(text);
          return true;
        }
        [[fallthrough]];
      case ValueKind::kMessage:
        Key(fp.key, first);
        if (!has) {
          out_->append("null");
          return true;
        }
        {
          path_.emplace_back(fp.key, -1);
          const bool ok = Object(*fp.nested, r.GetMessage(m, f));
          path_.pop_back();
          return ok;
        }
      case ValueKind::kString:
      case ValueKind::kBytes: {
        std::string scratch;
        const std::string& v = has ? r.GetStringReference(m, f, &scratch) : scratch;
        if (v.empty() && !fp.always) return true;
        Key(fp.key, first);
        return Text(fp, v, fp.key);
      }
      case ValueKind::kNumberText: {
        int32_t v = 0;
        if (has) {
          std::string scratch;
          const std::string& text = r.GetStringReference(m, f, &scratch);
          if (!text.empty() && !absl::SimpleAtoi(text, &v))
            return Fail(texts::NotANumberText(type_, Member(fp.key), texts::kRangeInt32));
        }
        if (v == 0 && !fp.always) return true;
        Key(fp.key, first);
        AppendInteger(v, out_);
        return true;
      }
      case ValueKind::kBool: {
        const bool v = has && r.GetBool(m, f);
        if (!v && !fp.always) return true;
        Key(fp.key, first);
        out_->append(v ? "true" : "false");
        return true;
      }
      case ValueKind::kInt32: return Integer(fp, has ? r.GetInt32(m, f) : 0, first);
      case ValueKind::kInt64: return Integer(fp, has ? r.GetInt64(m, f) : 0, first);
      case ValueKind::kUint32: {
        const uint32_t v = has ? r.GetUInt32(m, f) : 0;
        if (v > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()))
          return Fail(texts::AboveSignedRange(type_, Member(fp.key), texts::kRangeInt32));
        return Integer(fp, static_cast<int32_t>(v), first);
      }
      case ValueKind::kUint64: {
        const uint64_t v = has ? r.GetUInt64(m, f) : 0;
        if (v == 0 && !fp.always) return true;
        Key(fp.key, first);
        return Unsigned64(v, fp.key);
      }
      case ValueKind::kDouble:
      case ValueKind::kFloat: {
        if (!has) {
          Key(fp.key, first);
          out_->append(fp.unset == WhenUnset::kNull ? "null" : "0");
          return true;
        }
        const double v = fp.kind == ValueKind::kDouble ? r.GetDouble(m, f) : r.GetFloat(m, f);
        if (v == 0 && !fp.always && !fp.optional_number) return true;
        Key(fp.key, first);
        return fp.kind == ValueKind::kDouble ? Floating(v, fp.key) : Floating(static_cast<float>(v), fp.key);
      }
      case ValueKind::kEnum:
        Key(fp.key, first);
        if (!has) {
          out_->append("\"\"");
          return true;
        }
        return Text(fp, r.GetEnum(m, f)->name(), fp.key);
    }
    return true;
  }

  template <class T>
  bool Integer(const FieldPlan& fp, T v, bool* first) {
    if (v == 0 && !fp.always) return true;
    Key(fp.key, first);
    AppendInteger(v, out_);
    return true;
  }

  // key: the member's key, or empty for a list element.
  bool Unsigned64(uint64_t v, std::string_view key) {
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return Fail(texts::AboveSignedRange(type_, Member(key), texts::kRangeInt64));
    AppendInteger(v, out_);
    return true;
  }

  template <class F>
  bool Floating(F v, std::string_view key) {
    if (!std::isfinite(v)) return Fail(texts::NotFinite(type_, Member(key)));
    AppendFloating(v, out_);
    return true;
  }

  bool Text(const FieldPlan& fp, std::string_view v, std::string_view key) {
    if (fp.secret && mask_ && !v.empty()) {
      out_->push_back('"');
      out_->append(texts::kMasked);
      out_->push_back('"');
      return true;
    }
    if (!AppendJsonString(v, out_)) return Fail(texts::InvalidUtf8(type_, Member(key)));
    return true;
  }

  // The JSON text of the value kept for a message without fields; empty
  // when it keeps none (set by code rather than read).
  static std::string AnyJsonText(const pb::Message& m) {
    const pb::UnknownFieldSet& u = m.GetReflection()->GetUnknownFields(m);
    for (int i = u.field_count() - 1; i >= 0; --i) {
      const pb::UnknownField& f = u.field(i);
      if (f.number() != kAnyJsonTextField || f.type() != pb::UnknownField::TYPE_LENGTH_DELIMITED) continue;
      // The text came from a parsed value; checked again, since anything
      // that passed through the wire form could have put it there.
      if (session_internal::JsonNestsDeeperThan(f.length_delimited(), session_internal::kMaxJsonDepth)) break;
      nlohmann::json v = nlohmann::json::parse(f.length_delimited(), nullptr, /*allow_exceptions=*/false);
      if (v.is_discarded() || v.is_null()) break;
      return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    return std::string();
  }

  // The path of a member from the object ("servers[2].ip.addr"): the path
  // so far, and then key unless it is empty (a list element's path ends in
  // its index).
  std::string Member(std::string_view key) const {
    std::string out;
    for (const auto& [k, index] : path_) {
      if (!out.empty()) out.push_back('.');
      out.append(k);
      if (index >= 0) absl::StrAppend(&out, "[", index, "]");
    }
    if (!key.empty()) {
      if (!out.empty()) out.push_back('.');
      out.append(key);
    }
    return out;
  }

  bool Fail(std::string text) {
    status_ = absl::InvalidArgumentError(std::move(text));
    return false;
  }

  std::string_view type_;
  bool mask_;
  std::string* out_;
  std::vector<std::pair<std::string_view, int>> path_;  // (key, list index or -1)
  absl::Status status_;
};

}  // namespace

absl::Status WriteObject(std::string_view type_name, const google::protobuf::Message& msg,
                         std::span<const ExtraTextOut> extras, bool mask_secrets, std::string* out) {
  const TypePlan* t = GetPlans().Type(type_name);
  if (t == nullptr) return absl::InvalidArgumentError(texts::UnknownType(type_name));
  if (msg.GetDescriptor() != t->message->descriptor)
    return absl::InvalidArgumentError(
        texts::WrongMessage(type_name, t->message->descriptor->full_name(), msg.GetDescriptor()->full_name()));
  out->clear();
  Writer w(type_name, mask_secrets, out);
  return w.Top(*t, msg, extras);
}

}  // namespace kuv::sdk::models
