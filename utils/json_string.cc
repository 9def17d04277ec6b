/*
 * Builds the quoted text in runs: bytes that need no escape are only stepped over, and the pending
 * run is appended in one piece just before the next escape. A table per form settles ASCII bytes,
 * and the others go through DecodeUtf8, where length 0 means the bytes at that position do not
 * decode.
 */
#include "utils/json_string.h"

#include <cstdint>

#include "absl/strings/str_format.h"
#include "utils/utf8.h"

namespace kuv::utils {
namespace {

void AppendControl(unsigned char c, std::string* out) { absl::StrAppendFormat(out, "\\u%04x", c); }

// Which ASCII bytes each form escapes, so that the common byte costs one
// lookup.
struct EscapeTable {
  bool escaped[128] = {};
  constexpr explicit EscapeTable(bool html) {
    for (int c = 0; c < 0x20; ++c) escaped[c] = true;
    escaped['"'] = escaped['\\'] = true;
    if (html) escaped['<'] = escaped['>'] = escaped['&'] = true;
  }
};
constexpr EscapeTable kPlainTable(false);
constexpr EscapeTable kHtmlTable(true);

}  // namespace

bool AppendJsonString(std::string_view s, JsonEscapes escapes, std::string* out) {
  const bool html = escapes == JsonEscapes::kHtmlSafe;
  const bool* const escaped = html ? kHtmlTable.escaped : kPlainTable.escaped;
  out->push_back('"');
  size_t run = 0;  // start of the bytes not yet copied
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The c < 0x80 test must come first: it keeps the index inside the 128-entry table.
    if (c < 0x80 && !escaped[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      char32_t cp = 0;
      const size_t len = DecodeUtf8(s, i, &cp);
      if (len == 0) {
        if (!html) return false;
        // Only i moves, so the byte stays in the run and is copied unchanged; decoding resumes at
        // the next byte.
        ++i;
        continue;
      }
      if (html && (cp == 0x2028 || cp == 0x2029)) {
        out->append(s.data() + run, i - run);
        out->append(cp == 0x2028 ? "\\u2028" : "\\u2029");
        // run moves past the character too, or its raw bytes would follow the escape.
        run = i += len;
        continue;
      }
      i += len;
      continue;
    }
    out->append(s.data() + run, i - run);
    switch (c) {
      case '"': out->append("\\\""); break;
      case '\\': out->append("\\\\"); break;
      case '\n': out->append("\\n"); break;
      case '\r': out->append("\\r"); break;
      case '\t': out->append("\\t"); break;
      case '\b':
        if (html) {
          AppendControl(c, out);
        } else {
          out->append("\\b");
        }
        break;
      case '\f':
        if (html) {
          AppendControl(c, out);
        } else {
          out->append("\\f");
        }
        break;
      default: AppendControl(c, out);
    }
    run = ++i;
  }
  // For a"b the quote set run to 2, so only b is left here.
  out->append(s.data() + run, s.size() - run);
  out->push_back('"');
  return true;
}

}  // namespace kuv::utils
