// The exact texts of the REST object form: the errors of writing and reading
// an object. No text quotes the value of a member (it may be a secret); an
// enum name that is not one is the only value named.
#pragma once

#include <string>
#include <string_view>

#include <initializer_list>

namespace kuv::sdk::models::texts {

inline std::string Cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out.append(p);
  return out;
}

// The mask that replaces the value of a secret text in the log form.
inline constexpr char kMasked[] = "****";

// Members beyond the message, keys as the REST API spells them.
inline constexpr char kUrlKey[] = "url";
inline constexpr char kCookieKey[] = "cookie";
inline constexpr char kOwnerKey[] = "owner";
inline constexpr char kTypeKey[] = "type";

// Member names that are secret in any body.
inline constexpr char kPasswordKey[] = "password";
inline constexpr char kTokenKey[] = "token";

// Kinds of JSON value, as the read errors name what a member holds and what
// it should have held.
inline constexpr char kKindNull[] = "null";
inline constexpr char kKindText[] = "text";
inline constexpr char kKindBool[] = "a boolean";
inline constexpr char kKindInteger[] = "an integer";
inline constexpr char kKindNumber[] = "a number";
inline constexpr char kKindObject[] = "an object";
inline constexpr char kKindList[] = "a list";
inline constexpr char kKindEnum[] = "an enum name as text";
inline constexpr char kKindOther[] = "binary data";

// The widths of the REST form's numbers, as the range errors name them.
inline constexpr char kRangeInt32[] = "signed 32-bit";
inline constexpr char kRangeInt64[] = "signed 64-bit";
inline constexpr char kRangeUint32[] = "unsigned 32-bit";
inline constexpr char kRangeUint64[] = "unsigned 64-bit";
inline constexpr char kRangeFloat[] = "32-bit floating point";

inline std::string UnknownType(std::string_view type) { return Cat({"unknown REST object type ", type}); }

inline std::string WrongMessage(std::string_view type, std::string_view held_in, std::string_view given) {
  return Cat({"REST object type ", type, " is held in ", held_in, ", not in ", given});
}

// A reply body whose top-level value is not an object.
inline std::string NotAnObject(std::string_view type, std::string_view json_kind) {
  return Cat({"cannot read ", type, ": the JSON value is ", json_kind, ", not an object"});
}

// member: the member's path from the object ("servers[2].ip.addr").
inline std::string WrongKind(std::string_view type, std::string_view member, std::string_view want,
                             std::string_view json_kind) {
  return Cat({"cannot read member ", member, " of ", type, ": expected ", want, ", got ", json_kind});
}

inline std::string OutOfRange(std::string_view type, std::string_view member, std::string_view range) {
  return Cat({"cannot read member ", member, " of ", type, ": the number is outside the ", range,
                      " range"});
}

inline std::string UnknownEnumName(std::string_view type, std::string_view member, std::string_view name,
                                   std::string_view enum_type) {
  return Cat({"cannot read member ", member, " of ", type, ": \"", name, "\" is not a value of ",
                      enum_type});
}

// A floating-point field holding NaN or an infinity.
inline std::string NotFinite(std::string_view type, std::string_view member) {
  return Cat({"cannot write member ", member, " of ", type, ": NaN and infinity have no JSON form"});
}

// An unsigned field whose value the REST form's signed number cannot hold.
inline std::string AboveSignedRange(std::string_view type, std::string_view member, std::string_view range) {
  return Cat({"cannot write member ", member, " of ", type, ": the value is above the ", range,
                      " range of the REST form"});
}

inline std::string InvalidUtf8(std::string_view type, std::string_view member) {
  return Cat({"cannot write member ", member, " of ", type, ": the text is not valid UTF-8"});
}

// A text field that the REST form carries as a number.
inline std::string NotANumberText(std::string_view type, std::string_view member, std::string_view range) {
  return Cat({"cannot write member ", member, " of ", type, ": the text is not a ", range, " number"});
}

}  // namespace kuv::sdk::models::texts
