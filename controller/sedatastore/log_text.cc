#include "controller/sedatastore/log_text.h"

#include <memory>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "google/protobuf/descriptor.h"
#include "infra/diff.h"
#include "nlohmann/json.hpp"
#include "options.pb.h"
#include "utils/log_safe.h"

namespace kuv::controller::sedatastore {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

constexpr char kMask[] = "<sensitive>";

bool Sensitive(const FieldDescriptor* f) { return f->options().GetExtension(f_sensitive); }

void MaskMessage(Message* m) {
  const Reflection* r = m->GetReflection();
  std::vector<const FieldDescriptor*> fields;
  r->ListFields(*m, &fields);
  for (const FieldDescriptor* f : fields) {
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_STRING && Sensitive(f)) {
      if (f->is_repeated()) {
        for (int i = 0; i < r->FieldSize(*m, f); ++i) r->SetRepeatedString(m, f, i, kMask);
      } else {
        r->SetString(m, f, kMask);
      }
    } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (f->is_repeated()) {
        for (int i = 0; i < r->FieldSize(*m, f); ++i) MaskMessage(r->MutableRepeatedMessage(m, f, i));
      } else {
        MaskMessage(r->MutableMessage(m, f));
      }
    }
  }
}

// Masks the JSON form of a message of `type` (null: unknown, so every text
// is masked).
void MaskJson(nlohmann::json& j, const Descriptor* type) {
  if (j.is_array()) {
    for (auto& e : j) MaskJson(e, type);
    return;
  }
  if (j.is_string() && type == nullptr) {
    j = kMask;
    return;
  }
  if (!j.is_object()) return;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const FieldDescriptor* f = type ? type->FindFieldByName(it.key()) : nullptr;
    if (type != nullptr && f == nullptr) continue;
    if (f != nullptr && f->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
      if (!Sensitive(f)) continue;
      if (it->is_array()) {
        for (auto& e : *it) e = kMask;
      } else {
        *it = kMask;
      }
      continue;
    }
    MaskJson(*it, f ? f->message_type() : nullptr);
  }
}

// The field a change path ("root.a@1.b") ends at, and the type of the
// message it lies in; (null, null) when it cannot be followed.
std::pair<const FieldDescriptor*, const Descriptor*> Follow(std::string_view path, const Descriptor* type) {
  std::vector<std::string_view> steps;
  for (size_t start = 0;;) {
    const size_t dot = path.find('.', start);
    steps.push_back(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (steps.empty() || steps.front() != "root") return {nullptr, nullptr};
  const FieldDescriptor* f = nullptr;
  const Descriptor* at = type;
  for (size_t i = 1; i < steps.size(); ++i) {
    if (at == nullptr) return {nullptr, nullptr};
    std::string_view name = steps[i].substr(0, steps[i].find('@'));
    f = at->FindFieldByName(std::string(name));
    if (f == nullptr) return {nullptr, nullptr};
    if (i + 1 < steps.size()) at = f->message_type();
  }
  return {f, at};
}

}  // namespace

std::string Fill(std::string_view format, std::initializer_list<std::string_view> values) {
  std::string out;
  auto next = values.begin();
  size_t i = 0;
  while (i < format.size()) {
    if (format[i] == '%' && next != values.end()) {
      if (format.substr(i, 2) == "%v") {
        out.append(*next++);
        i += 2;
        continue;
      }
      if (format.substr(i, 3) == "%+v") {
        out.append(*next++);
        i += 3;
        continue;
      }
    }
    out.push_back(format[i++]);
  }
  return out;
}

namespace {

std::string Cut(std::string text) {
  if (text.size() <= kLogValueLimit) return text;
  const size_t full = text.size();
  text.resize(kLogValueLimit);
  return absl::StrCat(text, "... (", full, " bytes)");
}

}  // namespace

std::string Bounded(std::string text) { return utils::LogSafe(text); }

std::string LogText(const Message& m) {
  std::unique_ptr<Message> copy(m.New());
  copy->CopyFrom(m);
  MaskMessage(copy.get());
  return Cut(copy->ShortDebugString());
}

std::string LogPayload(std::string_view payload, const Descriptor* type) {
  // Read as the replay reads a payload: masking and printing walk the tree
  // once per level, so a payload nested deeper than any object is not.
  nlohmann::json j = infra::ParseDiffPayload(payload);
  if (j.is_discarded()) return absl::StrCat("<", payload.size(), " bytes, not JSON or nested too deep>");
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (it.key() != "update" || !it->is_array()) {
        MaskJson(*it, type);
        continue;
      }
      for (auto& change : *it) {
        if (!change.is_object()) continue;
        auto [f, parent] = type && change.contains("to") && change["to"].is_string()
                               ? Follow(change["to"].get<std::string>(), type)
                               : std::pair<const FieldDescriptor*, const Descriptor*>{nullptr, nullptr};
        for (const char* side : {"before", "after"}) {
          if (!change.contains(side)) continue;
          auto& v = change[side];
          if (f == nullptr) {
            MaskJson(v, nullptr);
          } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
            if (Sensitive(f)) MaskJson(v, nullptr);
          } else {
            MaskJson(v, f->message_type());
          }
        }
      }
    }
  }
  return Cut(j.dump());
}

}  // namespace kuv::controller::sedatastore
