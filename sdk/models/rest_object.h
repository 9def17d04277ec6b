// The REST form of the controller's objects. An object of a REST object type
// is its schema message (or, for the two object types without one, a message
// of rest_types.proto) together with the members that the message has no
// field for: the object's own URI, and JobEntry's cookie, owner and type.
//
// Writing and reading follow the REST API's JSON form: schema field names as
// keys, references as "..._ref" keys holding URIs, only the fields of API
// version 17.2.8 and earlier, zero values left out except where a field is
// always written, enums by name, 64-bit integers as JSON numbers. The tables
// behind it are built once from the descriptors and only read afterwards;
// every function here is safe from any thread.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"

namespace google::protobuf {
class Descriptor;
class Message;
}  // namespace google::protobuf

#include "job_db.pb.h"

namespace kuv::sdk {

// One object of a REST object type.
template <class M>
struct RestObject {
  M msg;            // the object's fields
  std::string url;  // the object's own URI, as the REST API gives it
};

// JobEntry carries three texts beyond its message.
template <>
struct RestObject<::JobEntry> {
  ::JobEntry msg;
  std::string url;
  std::string cookie;
  std::string owner;
  std::string type;
};

// A text member of an object beyond its message, as written and as read.
struct ExtraTextOut {
  std::string_view key;
  std::string_view value;
};
struct ExtraText {
  std::string_view key;
  std::string* value;
};

// The extra text members of an object.
template <class M>
std::vector<ExtraTextOut> ExtrasOf(const RestObject<M>& o) {
  return {{"url", o.url}};
}
template <class M>
std::vector<ExtraText> ExtrasOf(RestObject<M>* o) {
  return {{"url", &o->url}};
}
inline std::vector<ExtraTextOut> ExtrasOf(const RestObject<::JobEntry>& o) {
  return {{"url", o.url}, {"cookie", o.cookie}, {"owner", o.owner}, {"type", o.type}};
}
inline std::vector<ExtraText> ExtrasOf(RestObject<::JobEntry>* o) {
  return {{"url", &o->url}, {"cookie", &o->cookie}, {"owner", &o->owner}, {"type", &o->type}};
}

namespace models {

// Writes the REST JSON text of msg, an object of the object type
// `type_name` (its name as the REST API has it, "Pool"), with its extra text
// members, into *out. With mask_secrets the values of secret fields are
// replaced by "****" (the form for the log). Fails, leaving *out undefined,
// when a floating-point field holds NaN or an infinity.
absl::Status WriteObject(std::string_view type_name, const google::protobuf::Message& msg,
                         std::span<const ExtraTextOut> extras, bool mask_secrets, std::string* out);

// Fills msg (cleared first) and the extra texts from a parsed JSON object
// (a value that is not an object is an error).
// Members of other keys are ignored; a member of the wrong kind or beyond
// the form's signed width gives an error, and the other members are still
// read. A member that the form holds but the message's field cannot (an
// enum name the schema lacks, a negative number in an unsigned field, a
// list element beyond its field's type) leaves the field unset (a list
// keeps the elements it can) and is kept in the message's unknown fields:
// WriteObject writes it back as read while the field stays as reading left
// it.
absl::Status ReadObject(std::string_view type_name, const nlohmann::json& value,
                        google::protobuf::Message* msg, std::span<const ExtraText> extras);

// Whether a JSON member of this name holds a secret in some object type (a
// field marked sensitive, "password", "token"): its value is masked in logs.
bool IsSecretKey(std::string_view key);

}  // namespace models
}  // namespace kuv::sdk
