/*
 * Checks that LogSafe turns any text into a single bounded log line, by escaping what could break
 * the line and cutting what is too long.
 */
#include "utils/log_safe.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using kuv::utils::LogSafe;

TEST(LogSafe, NoValueCanBreakOrForgeALine) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"se-1234", "se-1234"},
      {"a\nI1219 09:00:00.000000 1 x.cc:1] forged", "a\\nI1219 09:00:00.000000 1 x.cc:1] forged"},
      {"cr\rtab\t", "cr\\rtab\\t"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"esc\x1b[31m", "esc\\x1b[31m"},
      {"quote\"back\\", "quote\\\"back\\\\"},
      {"\xff\xfe", "\\xff\\xfe"},
  };
  // The second check holds apart from the exact escapes: no raw line break may remain in the
  // result.
  for (const Case& c : cases) {
    EXPECT_EQ(LogSafe(c.in), c.out) << c.out;
    EXPECT_EQ(LogSafe(c.in).find_first_of("\n\r"), std::string::npos);
  }
}

TEST(LogSafe, LongValuesAreCutWithTheirLength) {
  const std::string long_id(kuv::utils::kLogSafeLimit + 10, 'a');
  // The suffix gives the full input length, not the number of bytes cut: a limit of 512 plus 10
  // reads 522. A value exactly at the limit stays whole.
  EXPECT_EQ(LogSafe(long_id), std::string(kuv::utils::kLogSafeLimit, 'a') + "...(522 bytes)");
  EXPECT_EQ(LogSafe(std::string(kuv::utils::kLogSafeLimit, 'b')), std::string(kuv::utils::kLogSafeLimit, 'b'));
}

}  // namespace
