// TypePlan: what the extension walks need to know about one message type,
// derived once at start-up from its descriptor and the custom field options,
// and the rules that decide which registries the type is entered in.
//
// Items are kept in declaration order (Descriptor::field(i)); walks that
// follow a plan visit fields in the order the schema declares them.
// PlanSet is immutable once built and may be read from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/status/statusor.h"

namespace google::protobuf {
class Descriptor;
class FieldDescriptor;
class FileDescriptor;
}  // namespace google::protobuf

namespace kuv::ext {

// The reference options, in the order of AllRefTypes.
enum class RefKind { kRefersTo, kWeakRefersTo, kBelongsTo, kHyperlinkTo, kSeRefersTo, kFileRefersTo };
// The option's name ("refers_to", ...), as callers put it in an option set.
std::string_view RefKindName(RefKind kind);

struct TypePlan;

// A string field (single or repeated) carrying a reference option.
struct RefField {
  const google::protobuf::FieldDescriptor* field;
  RefKind kind;
  std::string model;  // the option's value; empty for a file reference
};

// A message field whose type has a plan the walk follows.
struct NestedField {
  const google::protobuf::FieldDescriptor* field;
  const TypePlan* plan;  // never null
};

// One step of the encrypt and decrypt walks: an own sensitive string field
// (plan null) or a message field whose type has crypt entries.
struct SensitiveItem {
  const google::protobuf::FieldDescriptor* field;
  const TypePlan* plan;
};

// A singular string field that the set-defaults walk fills when absent.
struct DefaultItem {
  enum class Kind {
    kReferenceName,  // look up the object named `value` of type `model`
    kTenant,         // tenant_uuid with a reference option and no default: "admin"
    kFile,           // file reference: "None"
  };
  const google::protobuf::FieldDescriptor* field;
  Kind kind;
  std::string model;  // kReferenceName: the referenced type
  std::string value;  // the declared default name, "admin" or "None"
};

// A message field the set-defaults walk hands on: to its type's set-defaults
// walk when that type has an entry (plan set), else to the schema-defaults
// operation (plan null).
struct DefaultChild {
  const google::protobuf::FieldDescriptor* field;
  const TypePlan* plan;
};

struct TypePlan {
  const google::protobuf::Descriptor* type = nullptr;
  std::string key;  // TypeKey(*type)

  // Registry membership.
  bool refs = false;
  bool crypt = false;  // encrypt and decrypt, always together
  bool defaults = false;

  // References: pass 1 over ref_fields, then pass 2 over ref_nested. Fields
  // carrying deprecated_in are in neither.
  std::vector<RefField> ref_fields;
  std::vector<NestedField> ref_nested;
  // Encryption: own sensitive fields and entered message fields together,
  // deprecated_in included.
  std::vector<SensitiveItem> sensitive;
  // Defaults: special string fields first, then message fields (neither
  // carries deprecated_in).
  std::vector<DefaultItem> default_strings;
  std::vector<DefaultChild> default_children;
};

// The plans of every message type of a set of schema files, nested types
// included, keyed by descriptor; `registered` lists the plans that are in at
// least one registry, in file and declaration order.
struct PlanSet {
  absl::flat_hash_map<const google::protobuf::Descriptor*, std::unique_ptr<TypePlan>> plans;
  std::vector<const TypePlan*> registered;

  // The plan of a type, or null when the type is outside the set.
  const TypePlan* Find(const google::protobuf::Descriptor* type) const;
};

// Builds the plans of every message type of `files`. Types of the test-bed
// topology schemas and types holding a oneof get no entries, and no other
// type's walk enters them. Fails, naming the type, on a cycle of message
// fields among the types in scope, on a reference option or f_sensitive on a
// field that is not a string field, or on a field with two reference options.
absl::StatusOr<std::unique_ptr<const PlanSet>> BuildPlans(
    const std::vector<const google::protobuf::FileDescriptor*>& files);

}  // namespace kuv::ext
