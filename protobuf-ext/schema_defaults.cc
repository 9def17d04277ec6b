#include "protobuf-ext/schema_defaults.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <mutex>
#include <shared_mutex>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"

namespace kuv::ext {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// What the operation visits in one type, in declaration order.
struct DefaultsPlan {
  std::vector<const FieldDescriptor*> fill;     // singular, non-oneof, declared default
  std::vector<const FieldDescriptor*> descend;  // message fields, non-oneof
};

DefaultsPlan MakePlan(const Descriptor* type) {
  DefaultsPlan plan;
  for (int i = 0; i < type->field_count(); ++i) {
    const FieldDescriptor* f = type->field(i);
    if (f->real_containing_oneof() != nullptr) continue;
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      plan.descend.push_back(f);
    } else if (!f->is_repeated() && f->has_default_value()) {
      plan.fill.push_back(f);
    }
  }
  return plan;
}

class PlanCache {
 public:
  // The plan of `type`; the reference stays valid for the life of the process.
  const DefaultsPlan& Get(const Descriptor* type) {
    {
      std::shared_lock lock(mu_);
      auto it = plans_.find(type);
      if (it != plans_.end()) return *it->second;
    }
    auto plan = std::make_unique<DefaultsPlan>(MakePlan(type));
    std::unique_lock lock(mu_);
    auto [it, added] = plans_.try_emplace(type, std::move(plan));
    return *it->second;
  }

 private:
  std::shared_mutex mu_;
  absl::flat_hash_map<const Descriptor*, std::unique_ptr<const DefaultsPlan>> plans_ ABSL_GUARDED_BY(mu_);
};

PlanCache& Cache() {
  static auto* cache = new PlanCache;
  return *cache;
}

void Fill(Message& msg, const FieldDescriptor* f) {
  const Reflection* r = msg.GetReflection();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      r->SetInt32(&msg, f, f->default_value_int32());
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      r->SetInt64(&msg, f, f->default_value_int64());
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      r->SetUInt32(&msg, f, f->default_value_uint32());
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      r->SetUInt64(&msg, f, f->default_value_uint64());
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      r->SetDouble(&msg, f, f->default_value_double());
      break;
    case FieldDescriptor::CPPTYPE_FLOAT:
      r->SetFloat(&msg, f, f->default_value_float());
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      r->SetBool(&msg, f, f->default_value_bool());
      break;
    case FieldDescriptor::CPPTYPE_ENUM:
      r->SetEnumValue(&msg, f, f->default_value_enum()->number());
      break;
    case FieldDescriptor::CPPTYPE_STRING:
      r->SetString(&msg, f, f->default_value_string());
      break;
    case FieldDescriptor::CPPTYPE_MESSAGE:
      break;
  }
}

}  // namespace

void ApplySchemaDefaults(Message& msg) {
  const DefaultsPlan& plan = Cache().Get(msg.GetDescriptor());
  const Reflection* r = msg.GetReflection();
  for (const FieldDescriptor* f : plan.fill) {
    if (!r->HasField(msg, f)) Fill(msg, f);
  }
  for (const FieldDescriptor* f : plan.descend) {
    if (f->is_repeated()) {
      const int n = r->FieldSize(msg, f);
      for (int i = 0; i < n; ++i) ApplySchemaDefaults(*r->MutableRepeatedMessage(&msg, f, i));
    } else if (r->HasField(msg, f)) {
      ApplySchemaDefaults(*r->MutableMessage(&msg, f));
    }
  }
}

}  // namespace kuv::ext
