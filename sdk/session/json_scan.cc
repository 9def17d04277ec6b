/*
 * Examines JSON text byte by byte for what a parsed value cannot tell: nesting depth, the position
 * of a syntax error, and the raw slice of each member of an object. The depth check works on
 * arbitrary text and so can run before parsing. The member scan tracks little more than strings
 * and brackets and leaves the grammar to the JSON reader, so it has to follow a successful parse.
 * SkipString and SkipValue move the caller's index past what they took and return false when the
 * text ends too early. No state outlives a call.
 */
#include "sdk/session/json_scan.h"

#include <nlohmann/json.hpp>

namespace kuv::sdk::session_internal {
namespace {

// Reads everything and keeps only where the reader gave up.
class ErrorOffset : public nlohmann::json_sax<nlohmann::json> {
 public:
  size_t offset = 0;
  bool failed = false;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    failed = true;
    offset = position;
    return false;
  }
};

constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void SkipSpace(std::string_view s, size_t* i) {
  while (*i < s.size() && IsSpace(s[*i])) ++*i;
}

// *i at an opening quote; leaves it after the closing one.
bool SkipString(std::string_view s, size_t* i) {
  if (*i >= s.size() || s[*i] != '"') return false;
  for (++*i; *i < s.size(); ++*i) {
    if (s[*i] == '\\') {
      ++*i;
    } else if (s[*i] == '"') {
      ++*i;
      return true;
    }
  }
  return false;
}

bool SkipValue(std::string_view s, size_t* i) {
  if (*i >= s.size()) return false;
  if (s[*i] == '"') return SkipString(s, i);
  if (s[*i] == '{' || s[*i] == '[') {
    int depth = 0;
    // Both bracket kinds share one counter, which is enough for valid JSON: in {"a":[1]} it runs
    // 1, 2, 1, 0, and the index ends just after the last brace.
    while (*i < s.size()) {
      const char c = s[*i];
      if (c == '"') {
        if (!SkipString(s, i)) return false;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        --depth;
        if (depth == 0) {
          ++*i;
          return true;
        }
      }
      ++*i;
    }
    return false;
  }
  // A number or a literal.
  const size_t start = *i;
  while (*i < s.size() && !IsSpace(s[*i]) && s[*i] != ',' && s[*i] != '}' && s[*i] != ']') ++*i;
  return *i > start;
}

}  // namespace

bool JsonNestsDeeperThan(std::string_view text, size_t limit) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      // With limit 2, "[[" brings depth to 2 and passes; a third "[" makes it 3 and returns true.
      if (++depth > limit) return true;
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return false;
}

size_t JsonErrorOffset(std::string_view text) {
  ErrorOffset sax;
  nlohmann::json::sax_parse(text, &sax);
  if (!sax.failed) return text.size();
  // The reader counts the character it failed on as read.
  return sax.offset > 0 ? sax.offset - 1 : 0;
}

bool ScanObjectMembers(std::string_view text, std::vector<JsonMember>* members) {
  members->clear();
  // The JSON reader passes over a UTF-8 byte-order mark at the start, so
  // the scan of the text it took does too.
  size_t i = text.starts_with(kUtf8ByteOrderMark) ? kUtf8ByteOrderMark.size() : 0;
  SkipSpace(text, &i);
  if (i >= text.size() || text[i] != '{') return false;
  ++i;
  SkipSpace(text, &i);
  if (i < text.size() && text[i] == '}') return true;
  while (i < text.size()) {
    SkipSpace(text, &i);
    const size_t key_start = i;
    if (!SkipString(text, &i)) return false;
    const nlohmann::json key = nlohmann::json::parse(text.substr(key_start, i - key_start), nullptr, false);
    if (!key.is_string()) return false;
    SkipSpace(text, &i);
    if (i >= text.size() || text[i] != ':') return false;
    ++i;
    SkipSpace(text, &i);
    const size_t value_start = i;
    if (!SkipValue(text, &i)) return false;
    // raw is a view into text, so the caller's buffer must outlive members. Repeated names are
    // listed once per occurrence.
    members->push_back({key.get<std::string>(), text.substr(value_start, i - value_start)});
    SkipSpace(text, &i);
    if (i >= text.size()) return false;
    if (text[i] == '}') return true;
    if (text[i] != ',') return false;
    ++i;
  }
  return false;
}

}  // namespace kuv::sdk::session_internal
