// The per-message plan of the REST JSON form: for every message reachable
// from the REST object types, the fields that the form carries, in
// declaration order, with their keys and the rules that decide how and when
// each is written. Built once from the descriptors and the custom field
// options on first use; immutable and safe from any thread afterwards.
//
// Private to sdk/models (and its tests): callers use rest_object.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/strings/string_view.h"

namespace google::protobuf {
class Descriptor;
class FieldDescriptor;
class Message;
}  // namespace google::protobuf

namespace kuv::sdk::models {

// How a field's value appears in the REST form.
enum class ValueKind : uint8_t {
  kString,
  kBytes,  // text, unchanged (not Base64)
  kBool,
  kInt32,
  kUint32,  // a signed 32-bit number in the REST form (64-bit in a list)
  kInt64,
  kUint64,  // a signed 64-bit number in the REST form
  kDouble,
  kFloat,
  kEnum,       // the value's name
  kMessage,    // a nested object
  kNumberText, // a text field that the REST form carries as a signed 32-bit number
  kAnyJson,    // a message without fields that holds any JSON value, kept as its
               // JSON text in field kAnyJsonTextField of the message's unknown fields
};

// What an always-written field that is unset is written as.
enum class WhenUnset : uint8_t {
  kOmit,  // not written (the field is not always written)
  kZero,  // "" for texts and enums, 0, false, []
  kNull,  // a nested object, or a required floating-point value
};

// The unknown field of a kAnyJson message that keeps the JSON text read for
// it (the message itself declares no field, so the number is free).
inline constexpr int kAnyJsonTextField = 1;

// The unknown field of a message that keeps a member the message cannot hold
// (a serialized kuv.sdk.rest.RestKeptMember each): the highest field number,
// which no schema declares.
inline constexpr int kKeptMemberField = 536870911;

struct MessagePlan;

struct FieldPlan {
  const google::protobuf::FieldDescriptor* field = nullptr;
  std::string key;  // the JSON member name
  ValueKind kind = ValueKind::kString;
  bool repeated = false;
  // Written even when unset or at its zero value (required fields other than
  // "uuid" and "tenant_ref", and the always-written exceptions).
  bool always = false;
  WhenUnset unset = WhenUnset::kOmit;
  // An optional floating-point field with a non-zero schema default: written
  // whenever set, 0 included, so that unset and 0 stay apart.
  bool optional_number = false;
  // The key and value are in the reference form (a URI under a "..._ref" key).
  bool reference = false;
  // Masked in the log form.
  bool secret = false;
  const MessagePlan* nested = nullptr;  // kind kMessage
};

struct MessagePlan {
  const google::protobuf::Descriptor* descriptor = nullptr;
  std::vector<FieldPlan> fields;  // the fields the form carries, in declaration order
  absl::flat_hash_map<std::string, const FieldPlan*> by_key;

  const FieldPlan* Find(std::string_view key) const {
    auto it = by_key.find(absl::string_view(key.data(), key.size()));
    return it == by_key.end() ? nullptr : it->second;
  }
};

// One object type: its message's plan and the rules of its members beyond
// the message.
struct TypePlan {
  std::string name;
  const MessagePlan* message = nullptr;
  // Extra members written even when empty (the others are left out when
  // empty).
  std::vector<std::string> always_extras;

  bool ExtraAlwaysWritten(std::string_view key) const {
    for (const std::string& k : always_extras)
      if (k == key) return true;
    return false;
  }
};

class Plans {
 public:
  // The object type of this name (as the REST API has it, "Pool"), or null.
  const TypePlan* Type(std::string_view name) const;
  // The plan of a message reachable from some object type, or null.
  const MessagePlan* Message(const google::protobuf::Descriptor* d) const;
  // Whether a member of this name is secret in some object type.
  bool IsSecretKey(std::string_view key) const {
    return secret_keys_.contains(absl::string_view(key.data(), key.size()));
  }

  // The entries of the exception tables that name no field of a reachable
  // message ("list: Message.key"). Empty while the tables and the schemas
  // agree.
  const std::vector<std::string>& unmatched() const { return unmatched_; }

  // Every object type, for walks over all of them.
  const absl::flat_hash_map<std::string, TypePlan>& types() const { return types_; }
  const absl::flat_hash_map<const google::protobuf::Descriptor*, std::unique_ptr<MessagePlan>>& messages()
      const {
    return messages_;
  }

 private:
  friend Plans BuildPlans();
  absl::flat_hash_map<std::string, TypePlan> types_;
  absl::flat_hash_map<const google::protobuf::Descriptor*, std::unique_ptr<MessagePlan>> messages_;
  absl::flat_hash_set<std::string> secret_keys_;
  std::vector<std::string> unmatched_;
};

// The plans, built on first use.
const Plans& GetPlans();

// The elements of a list field of an integer or enum kind, as signed 64-bit
// numbers (enum values by number): how a kept list (kKeptMemberField)
// records what its field held after reading.
std::vector<int64_t> ListElements(const google::protobuf::Message& m, const google::protobuf::FieldDescriptor* f,
                                  ValueKind kind);

// The earliest version of an `introduced_in` text ("17.2.12, 18.1.2" gives
// {17, 2, 12}); empty when no entry is a version.
std::vector<int> EarliestVersion(std::string_view introduced_in);

// Whether a field introduced in `introduced_in` belongs to the REST form
// (API version 17.2.8 and earlier).
bool IntroducedByFormVersion(std::string_view introduced_in);

}  // namespace kuv::sdk::models
