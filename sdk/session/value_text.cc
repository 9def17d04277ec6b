/*
 * Turns decoded JSON into the text that logs and error messages show, and blanks secret members
 * beforehand. ValueText walks the value through the recursive Append, which hands numbers to
 * NumberText. MaskSecrets is a separate step that ValueText does not call, so a caller has to mask
 * first and then format the copy.
 */
#include "sdk/session/value_text.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>

#include "sdk/models/rest_object.h"
#include "sdk/session/texts.h"

namespace kuv::sdk::session_internal {
namespace {

// Appends to one shared string at every depth, so {"a":[1,null]} grows into "map[a:[1 <nil>]]".
// Names and text go in unescaped, so the result cannot be parsed back reliably.
void Append(const nlohmann::json& v, std::string* out) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      *out += session_texts::kNil;
      return;
    case T::boolean:
      *out += v.get<bool>() ? "true" : "false";
      return;
    // Going through double rounds integers beyond 2^53: 9007199254740993 shows as
    // "9.007199254740992e+15".
    case T::number_integer:
      *out += NumberText(static_cast<double>(v.get<int64_t>()));
      return;
    case T::number_unsigned:
      *out += NumberText(static_cast<double>(v.get<uint64_t>()));
      return;
    case T::number_float:
      *out += NumberText(v.get<double>());
      return;
    case T::string:
      *out += v.get_ref<const std::string&>();
      return;
    case T::binary:  // never produced by the JSON reader
      *out += "[]";
      return;
    case T::array: {
      out->push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out->push_back(' ');
        first = false;
        Append(e, out);
      }
      out->push_back(']');
      return;
    }
    case T::object: {
      *out += "map[";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out->push_back(' ');
        first = false;
        *out += it.key();
        out->push_back(':');
        Append(it.value(), out);
      }
      out->push_back(']');
      return;
    }
  }
}

}  // namespace

std::string NumberText(double d) {
  char buf[64];
  // The shortest digits that read back to d, in scientific form; it names
  // the decimal exponent that decides between the two forms.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  if (r.ec != std::errc()) return "NaN";  // cannot happen with 64 bytes
  // Copied out because the fixed form below reuses buf.
  std::string sci(buf, r.ptr);
  const size_t e = sci.find('e');
  if (e == std::string::npos) return sci;  // inf or nan: never read from JSON
  const int exponent = std::atoi(sci.c_str() + e + 1);
  // 999999 is "9.99999e+05", exponent 5, and goes on to print as "999999"; 1234567 has exponent 6
  // and stays "1.234567e+06".
  if (exponent < -4 || exponent >= 6) return sci;  // "1e+06", "1.5e-05"
  r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string ValueText(const nlohmann::json& value) {
  std::string out;
  Append(value, &out);
  return out;
}

nlohmann::json MaskSecrets(const nlohmann::json& value) {
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : value) out.push_back(MaskSecrets(e));
    return out;
  }
  // Scalars end the recursion: they have no member names to test.
  if (!value.is_object()) return value;
  nlohmann::json out = nlohmann::json::object();
  for (auto it = value.begin(); it != value.end(); ++it) {
    // A secret member is replaced whole, even when it holds an object or list, so nothing beneath
    // it is visited.
    out[it.key()] = models::IsSecretKey(it.key()) ? nlohmann::json(session_texts::kMask) : MaskSecrets(it.value());
  }
  return out;
}

}  // namespace kuv::sdk::session_internal
