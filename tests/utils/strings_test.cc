#include "utils/strings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "utils/base64.h"
#include "utils/uuid.h"

namespace {

using kuv::utils::Base64Decode;
using kuv::utils::Base64Encode;
using kuv::utils::Base64UrlDecode;
using kuv::utils::Base64UrlEncode;
using kuv::utils::Contains;
using kuv::utils::ContainsCaseInsensitive;
using kuv::utils::Deduped;
using kuv::utils::IsSame;
using kuv::utils::ToLowerUnicode;
using List = std::vector<std::string>;

TEST(Strings, ContainsAndContainsCaseInsensitive) {
  struct Row {
    const char* name;
    List list;
    std::string s;
    bool exact;
    bool folded;
  };
  const std::vector<Row> rows = {
      {"empty list", {}, "a", false, false},
      {"equal", {"x", "se-1"}, "se-1", true, true},
      {"case only", {"Se-Uuid-ABC"}, "se-uuid-abc", false, true},
      {"searched text in upper case", {"queue"}, "QUEUE", false, true},
      {"prefix is not enough", {"abc"}, "ab", false, false},
      {"empty text", {""}, "", true, true},
      {"non-ASCII letters", {"ÄÖÜ Straße"}, "äöü STRASSE", false, false},  // simple mapping: ß stays ß
      {"non-ASCII letters folded", {"ÄÖÜ STRAßE"}, "äöü straße", false, true},
      {"Greek and Cyrillic", {"ΣΊΣΥΦΟΣ", "МОСКВА"}, "москва", false, true},
      {"Kelvin sign folds to k", {"\u212A"}, "k", false, true},
      {"invalid UTF-8 compared as bytes", {"A\xff"}, "a\xff", false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Contains(row.list, row.s), row.exact);
    EXPECT_EQ(ContainsCaseInsensitive(row.list, row.s), row.folded);
  }
  EXPECT_EQ(ToLowerUnicode("ÉCOLE Ǆ İ"), "école ǆ i");
}

TEST(Strings, DedupedAndIsSame) {
  EXPECT_EQ(Deduped(List{"b", "a", "b", "c", "a"}), (List{"b", "a", "c"}));
  EXPECT_EQ(Deduped(List{}), List{});
  EXPECT_EQ(Deduped(List{"", "", "x"}), (List{"", "x"}));

  struct Row {
    const char* name;
    List a;
    List b;
    bool same;
  };
  const std::vector<Row> rows = {
      {"two empty lists", {}, {}, true},
      {"equal", {"a", "b"}, {"a", "b"}, true},
      {"order matters", {"a", "b"}, {"b", "a"}, false},
      {"different lengths", {"a"}, {"a", "a"}, false},
      {"case matters", {"a"}, {"A"}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(IsSame(row.a, row.b), row.same);
    EXPECT_EQ(IsSame(row.b, row.a), row.same);
  }
}

TEST(Uuid4, CanonicalVersion4AndUnique) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string u = kuv::utils::Uuid4();
    ASSERT_EQ(u.size(), 36u);
    ASSERT_TRUE(std::regex_match(u, form)) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

// Identifiers come from per-thread blocks of random bytes: a forked child
// must not hand out what its parent hands out next, nor repeat across
// threads.
TEST(Uuid4, NeverRepeatedAcrossForksAndThreads) {
  const std::string before = kuv::utils::Uuid4();  // the block is filled now
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    std::string mine;
    for (int i = 0; i < 4; ++i) mine += kuv::utils::Uuid4();
    _exit(write(fds[1], mine.data(), mine.size()) == static_cast<ssize_t>(mine.size()) ? 0 : 1);
  }
  close(fds[1]);
  std::string from_child(4 * 36, '\0');
  size_t got = 0;
  while (got < from_child.size()) {
    const ssize_t n = read(fds[0], from_child.data() + got, from_child.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(got, from_child.size());
  std::set<std::string> seen = {before};
  for (int i = 0; i < 4; ++i) seen.insert(kuv::utils::Uuid4());
  for (int i = 0; i < 4; ++i) seen.insert(from_child.substr(i * 36, 36));
  EXPECT_EQ(seen.size(), 9u);

  std::vector<std::vector<std::string>> per_thread(8);
  {
    std::vector<std::thread> threads;
    for (auto& out : per_thread) {
      threads.emplace_back([&out] {
        for (int i = 0; i < 600; ++i) out.push_back(kuv::utils::Uuid4());  // past one block
      });
    }
    for (auto& t : threads) t.join();
  }
  std::set<std::string> all;
  for (const auto& out : per_thread) all.insert(out.begin(), out.end());
  EXPECT_EQ(all.size(), 8u * 600u);
}

TEST(Base64, EncodesAndDecodesStrictly) {
  struct Row {
    std::string raw;
    std::string text;
  };
  for (const Row& row : {Row{"", ""}, Row{"f", "Zg=="}, Row{"fo", "Zm8="}, Row{"foo", "Zm9v"},
                         Row{"foob", "Zm9vYg=="}, Row{std::string("\xfb\xff\xbf", 3), "+/+/"}}) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(Base64Encode(row.raw), row.text);
    auto back = Base64Decode(row.text);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, row.raw);
  }
  for (const char* bad : {"Zg", "Zg=", "Zm9", "Z===", "Zg==Zg==", "Zm 9v", "Zm9v\n", "Zm-_", "=Zm9"}) {
    SCOPED_TRACE(bad);
    auto r = Base64Decode(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(std::string(r.status().message()), ::testing::Not(::testing::HasSubstr(bad)));
  }
}

// The URL form: one accepted text per byte string, so a text changed only in
// the unused bits of its last letter ("Zh" for "Zg") is refused.
TEST(Base64Url, EncodesWithoutPaddingAndDecodesOneTextPerValue) {
  struct Row {
    std::string raw;
    std::string text;
  };
  for (const Row& row : {Row{"", ""}, Row{"f", "Zg"}, Row{"fo", "Zm8"}, Row{"foo", "Zm9v"}, Row{"foob", "Zm9vYg"},
                         Row{std::string("\xfb\xff\xbf", 3), "-_-_"}, Row{std::string("\xff\xf0", 2), "__A"}}) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(Base64UrlEncode(row.raw), row.text);
    auto back = Base64UrlDecode(row.text);
    ASSERT_TRUE(back.ok()) << back.status();
    EXPECT_EQ(*back, row.raw);
  }
  for (const char* bad : {"Zh", "Zv", "Zm9", "Zm-", "__B", "Z", "Zm9vY", "Zg==", "Zg=", "+/+/", "Zm 9v", "Zm9v\n", "Zm.9"}) {
    SCOPED_TRACE(bad);
    auto r = Base64UrlDecode(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(std::string(r.status().message()), ::testing::Not(::testing::HasSubstr(bad)));
  }
}

}  // namespace
