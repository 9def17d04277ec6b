/*
 * Walks protobuf messages by reflection to fill or change fields without knowing their type. Fill
 * visits the fields of a message and hands each unset required one to SetOne, which writes a value
 * or, for a sub-message, calls Fill again one level deeper. Both carry the field's dotted path
 * from "root", since that path is the key into the model's reference table. Sample creates a
 * message, runs this filling and only then applies the name and uuid options, so the options win
 * over filled values.
 */
#include "tests/models/db/model_cases.h"

#include <google/protobuf/descriptor.h>

#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "models/refs.h"

namespace kuv::models::cases {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Deep enough for every stored message; guards against a recursive schema.
constexpr int kMaxDepth = 16;

// A uuid given in the options comes first, even for Tenant. Otherwise the target is lower-cased,
// so "Cloud" becomes "cloud-sample".
std::string RefUuid(const SampleOptions& options, const std::string& target) {
  if (auto it = options.ref_uuids.find(target); it != options.ref_uuids.end()) return it->second;
  if (target == "Tenant") return "admin";
  return absl::StrCat(absl::AsciiStrToLower(target), "-sample");
}

// The reference table is asked before the declared default, so a reference field gets its target's
// uuid even if the schema declares a default. An empty default counts as none: file_name would
// become "sample-file_name".
std::string TextFor(const FieldDescriptor* f, const std::string& path, const SampleOptions& options,
                    const RefTable& refs) {
  if (const RefEntry* e = FindRef(refs, path)) return RefUuid(options, e->model);
  if (f->has_default_value() && !f->default_value_string().empty()) return f->default_value_string();
  return absl::StrCat("sample-", f->name());
}

// Declared ahead because Fill and SetOne call each other.
void SetOne(Message* msg, const FieldDescriptor* f, const std::string& path, const SampleOptions& options,
            const RefTable& refs, int depth);

// Depths 0 to 16 are filled; anything deeper is silently left as it is, which ends the recursion
// for a type that requires itself.
void Fill(Message* msg, const std::string& path, const SampleOptions& options, const RefTable& refs, int depth) {
  if (depth > kMaxDepth) return;
  const Descriptor* d = msg->GetDescriptor();
  const Reflection* r = msg->GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    const std::string child = absl::StrCat(path, ".", f->name());
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      // Sub-messages already present get their required fields too.
      if (f->is_repeated()) {
        // Elements share the path of their field, without an index. An empty repeated field stays
        // empty.
        for (int k = 0; k < r->FieldSize(*msg, f); ++k) {
          Fill(r->MutableRepeatedMessage(msg, f, k), child, options, refs, depth + 1);
        }
        continue;
      }
      if (r->HasField(*msg, f)) {
        Fill(r->MutableMessage(msg, f), child, options, refs, depth + 1);
        continue;
      }
    }
    // Values the caller has set are kept, and optional fields stay unset, including absent
    // optional sub-messages.
    if (!f->is_required() || r->HasField(*msg, f)) continue;
    SetOne(msg, f, child, options, refs, depth);
  }
}

void SetOne(Message* msg, const FieldDescriptor* f, const std::string& path, const SampleOptions& options,
            const RefTable& refs, int depth) {
  const Reflection* r = msg->GetReflection();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_STRING:
      r->SetString(msg, f, TextFor(f, path, options, refs));
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      r->SetBool(msg, f, f->has_default_value() ? f->default_value_bool() : true);
      break;
    case FieldDescriptor::CPPTYPE_ENUM:
      // The first value in declaration order, which need not be the one numbered 0.
      r->SetEnum(msg, f, f->has_default_value() ? f->default_value_enum() : f->enum_type()->value(0));
      break;
    case FieldDescriptor::CPPTYPE_INT32:
      r->SetInt32(msg, f, f->has_default_value() ? f->default_value_int32() : 1);
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      r->SetInt64(msg, f, f->has_default_value() ? f->default_value_int64() : 1);
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      r->SetUInt32(msg, f, f->has_default_value() ? f->default_value_uint32() : 1);
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      r->SetUInt64(msg, f, f->has_default_value() ? f->default_value_uint64() : 1);
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      r->SetDouble(msg, f, f->has_default_value() ? f->default_value_double() : 1.5);
      break;
    case FieldDescriptor::CPPTYPE_FLOAT:
      r->SetFloat(msg, f, f->has_default_value() ? f->default_value_float() : 1.5f);
      break;
    case FieldDescriptor::CPPTYPE_MESSAGE:
      // Taking the mutable pointer marks the sub-message as present even if nothing inside it is
      // required. The path already ends in this field's name, so it is passed on unchanged.
      Fill(r->MutableMessage(msg, f), path, options, refs, depth + 1);
      break;
  }
}

}  // namespace

void FillRequired(Message* msg, const SampleOptions& options, const std::string& model) {
  const std::string owner = model.empty() ? msg->GetDescriptor()->name() : model;
  Fill(msg, "root", options, RefsOf(owner), 0);
}

std::unique_ptr<Message> Sample(const std::string& message, const SampleOptions& options, const std::string& model) {
  const Descriptor* d = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(message);
  if (d == nullptr) return nullptr;
  const Message* proto = google::protobuf::MessageFactory::generated_factory()->GetPrototype(d);
  if (proto == nullptr) return nullptr;
  // The factory keeps the prototype; New makes a separate instance that the caller owns.
  std::unique_ptr<Message> m(proto->New());
  FillRequired(m.get(), options, model.empty() ? message : model);
  const Reflection* r = m->GetReflection();
  // Applies to an optional name too, which the filling would have skipped.
  if (const FieldDescriptor* name = d->FindFieldByName("name");
      name != nullptr && !options.name.empty() && !name->is_repeated() &&
      name->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
    r->SetString(m.get(), name, options.name);
  }
  // Cleared after the filling, since a required uuid has just been given a sample text.
  if (const FieldDescriptor* uuid = d->FindFieldByName("uuid");
      uuid != nullptr && options.without_uuid && !uuid->is_repeated()) {
    r->ClearField(m.get(), uuid);
  }
  return m;
}

// A leading "root" is dropped, so paths from the reference table work as well as plain ones.
// Sub-messages are created while walking, so a path that fails at a later part returns false but
// can leave the earlier ones in place.
bool SetTextAtPath(Message* msg, const std::string& path, const std::string& value) {
  std::vector<std::string> parts = absl::StrSplit(path, '.');
  if (!parts.empty() && parts.front() == "root") parts.erase(parts.begin());
  if (parts.empty()) return false;
  Message* at = msg;
  for (size_t i = 0; i < parts.size(); ++i) {
    const FieldDescriptor* f = at->GetDescriptor()->FindFieldByName(parts[i]);
    if (f == nullptr) return false;
    const Reflection* r = at->GetReflection();
    const bool last = i + 1 == parts.size();
    if (last) {
      if (f->cpp_type() != FieldDescriptor::CPPTYPE_STRING) return false;
      if (f->is_repeated()) {
        r->AddString(at, f, value);
      } else {
        r->SetString(at, f, value);
      }
      return true;
    }
    if (f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) return false;
    if (f->is_repeated()) {
      // Goes into the first element if there is one and adds an element only to an empty field, so
      // repeated calls edit the same element.
      at = r->FieldSize(*at, f) > 0 ? r->MutableRepeatedMessage(at, f, 0) : r->AddMessage(at, f);
    } else {
      at = r->MutableMessage(at, f);
    }
  }
  return false;
}

}  // namespace kuv::models::cases
