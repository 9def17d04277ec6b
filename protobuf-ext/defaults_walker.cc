// The set-defaults walk of a registered type, in three steps:
//  1. its absent special string fields, in declaration order: a reference
//     name looked up for the tenant argument (stored only when the lookup
//     gives a uuid), the tenant "admin", the file "None";
//  2. its present message fields that are not deprecated, in declaration
//     order: each to its type's walk, or to the schema defaults when the type
//     has no entry;
//  3. the schema defaults of the whole message, which also give a reference
//     field whose lookup found nothing its default name.
// Reports nothing and logs nothing: a failed lookup only leaves its field to
// step 3.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "protobuf-ext/schema_defaults.h"
#include "protobuf-ext/services.h"
#include "protobuf-ext/walkers.h"

namespace kuv::ext {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

void FillStrings(const TypePlan& plan, Message& msg, std::string_view tenant, infra::DbTransaction* db) {
  const Reflection* r = msg.GetReflection();
  for (const DefaultItem& item : plan.default_strings) {
    if (r->HasField(msg, item.field)) continue;
    switch (item.kind) {
      case DefaultItem::Kind::kReferenceName: {
        auto uuid = GetNameLookup().GetUuidFromName(item.model, item.value, tenant, db);
        if (uuid.ok() && !uuid->empty()) r->SetString(&msg, item.field, *std::move(uuid));
        break;
      }
      case DefaultItem::Kind::kTenant:
      case DefaultItem::Kind::kFile:
        r->SetString(&msg, item.field, item.value);
        break;
    }
  }
}

void FillChild(const DefaultChild& child, Message& sub, std::string_view tenant, infra::DbTransaction* db) {
  if (child.plan != nullptr) {
    WalkDefaults(*child.plan, sub, tenant, db);
  } else {
    ApplySchemaDefaults(sub);
  }
}

}  // namespace

void WalkDefaults(const TypePlan& plan, Message& msg, std::string_view tenant, infra::DbTransaction* db) {
  FillStrings(plan, msg, tenant, db);
  const Reflection* r = msg.GetReflection();
  for (const DefaultChild& child : plan.default_children) {
    if (child.field->is_repeated()) {
      const int n = r->FieldSize(msg, child.field);
      for (int i = 0; i < n; ++i) FillChild(child, *r->MutableRepeatedMessage(&msg, child.field, i), tenant, db);
    } else if (r->HasField(msg, child.field)) {
      FillChild(child, *r->MutableMessage(&msg, child.field), tenant, db);
    }
  }
  ApplySchemaDefaults(msg);
}

}  // namespace kuv::ext
