// The one JSON string writer and the UTF-8 codec under it.
#include "utils/json_string.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "utils/utf8.h"

namespace {

using kuv::utils::AppendJsonString;
using kuv::utils::JsonEscapes;

// Folds the writer's bool and its output into one value, so a row can expect either a text or a
// refusal. Whatever was appended before a refusal is dropped.
std::optional<std::string> Write(std::string_view s, JsonEscapes e) {
  std::string out;
  if (!AppendJsonString(s, e, &out)) return std::nullopt;
  return out;
}

// Each input goes through both escape forms. Only the plain form can refuse here: malformed UTF-8
// gives nullopt, while the HTML-safe form passes the bad bytes through unchanged, which is why its
// expected value is not optional.
TEST(JsonString, BothFormsOfEveryCharacterClass) {
  struct Row {
    const char* name;
    std::string in;
    std::optional<std::string> plain;  // nullopt: refused
    std::string html;
  };
  // In the last row the first \xe2 lacks its continuation bytes. The HTML-safe form copies that
  // one byte and resumes at the next, so the U+2028 behind it is still found and escaped; skipping
  // three bytes at once would miss it.
  const Row rows[] = {
      {"empty", "", R"("")", R"("")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"short escapes", "\n\r\t", R"("\n\r\t")", R"("\n\r\t")"},
      {"backspace and form feed", "\b\f", R"("\b\f")", R"("\u0008\u000c")"},
      {"other controls and NUL", std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")",
       R"("\u0001\u001f\u0000")"},
      {"markup characters", "<a&b>", R"("<a&b>")", R"("\u003ca\u0026b\u003e")"},
      {"line and paragraph separators", "x\u2028y\u2029", "\"x\u2028y\u2029\"", R"("x\u2028y\u2029")"},
      {"other UTF-8 passes", "\u00e9\u20ac\U0001F600\x7f", "\"\u00e9\u20ac\U0001F600\x7f\"",
       "\"\u00e9\u20ac\U0001F600\x7f\""},
      {"stray continuation byte", "a\x80", std::nullopt, "\"a\x80\""},
      {"overlong form", "\xc0\xaf", std::nullopt, "\"\xc0\xaf\""},
      {"surrogate", "\xed\xa0\x80", std::nullopt, "\"\xed\xa0\x80\""},
      {"cut sequence before a separator", "\xe2\xe2\x80\xa8", std::nullopt, "\"\xe2\\u2028\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Write(row.in, JsonEscapes::kPlain), row.plain);
    EXPECT_EQ(Write(row.in, JsonEscapes::kHtmlSafe), row.html);
  }
}

TEST(Utf8, DecodesWellFormedSequencesOnlyAndEncodesBack) {
  struct Row {
    std::string bytes;
    size_t len;  // 0: not a sequence
    char32_t cp;
  };
  // A refused row breaks one rule each: \xe0\x9f\xbf would give U+07FF, which fits in two bytes,
  // and \xed\xbf\xbf would give U+DFFF, a surrogate.
  const Row rows[] = {
      {"A", 1, U'A'},          {"\xc3\xa9", 2, 0xE9},       {"\xe2\x82\xac", 3, 0x20AC},
      {"\xf4\x8f\xbf\xbf", 4, 0x10FFFF},                     {"\xf4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\xc1\xbf", 0, 0},      {"\xe0\x9f\xbf", 0, 0},      {"\xed\xbf\xbf", 0, 0},      // overlong, surrogate
      {"\xe2\x82", 0, 0},      {"\xbf", 0, 0},              {"\xf8\x88\x80\x80\x80", 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.bytes);
    char32_t cp = 0;
    ASSERT_EQ(kuv::utils::DecodeUtf8(row.bytes, 0, &cp), row.len);
    // A refused sequence has no code point to compare or encode back.
    if (row.len == 0) continue;
    EXPECT_EQ(cp, row.cp);
    std::string back;
    kuv::utils::AppendUtf8(cp, &back);
    EXPECT_EQ(back, row.bytes);
  }
}

}  // namespace
