/*
 * Tests the encryption of single text fields into a JSON envelope whose Base64 members "iv" and
 * "str" hold the initialisation vector and the cipher text. Encrypt and Decrypt use a key passed
 * to them or else read the key file below the root prefix, so tests that depend on the file call
 * WriteKeyFile first. The cases go from round trips and the envelope's exact form to foreign
 * envelopes, refused input and broken key files, where both the returned status and the captured
 * log matter.
 */
#include "utils/field_cipher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "infra/paths.h"
#include "tests/support/log_capture.h"
#include "utils/base64.h"

namespace {

using kuv::utils::Base64Decode;
using kuv::utils::Decrypt;
using kuv::utils::Encrypt;
using kuv::utils::GetKey;
using ::testing::HasSubstr;
using ::testing::Not;

// The characters themselves are the key bytes and are not decoded as hex, so these are a 16-byte
// and a 32-byte key.
constexpr char kKey16[] = "0123456789abcdef";
constexpr char kKey32[] = "0123456789abcdef0123456789ABCDEF";

// Each test gets its own root with an empty key directory.
class FieldCipher : public ::testing::Test {
 protected:
  void SetUp() override {
    old_root_ = kuv::infra::RootPrefix();
    root_ = std::filesystem::path(::testing::TempDir()) /
            ("cipher-" + std::to_string(::getpid()) + "-" +
             std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(root_);
    // Only the directory is made; until a test writes the key file, any call that needs it fails.
    std::filesystem::create_directories(root_ / "var/lib/kuv/ca/private");
    kuv::infra::SetRootPrefixForTest(root_.string());
  }
  void TearDown() override {
    kuv::infra::SetRootPrefixForTest(old_root_);
    std::filesystem::remove_all(root_);
  }
  void WriteKeyFile(const std::string& key) {
    // Writes exactly the bytes of the key, with no line end, and replaces an earlier file. The
    // temporary stream is closed at the end of the statement, so the next call reads the complete
    // key.
    std::ofstream(root_ / "var/lib/kuv/ca/private/encryption_key.bin", std::ios::binary) << key;
  }
  static std::string Decoded(const std::string& envelope, const char* member) {
    auto raw = Base64Decode(nlohmann::json::parse(envelope).at(member).get<std::string>());
    // EXPECT is used because ASSERT returns without a value and works only in void functions; the
    // empty string returned on failure then shows up in the caller's own checks.
    EXPECT_TRUE(raw.ok());
    return raw.ok() ? *raw : std::string();
  }

  std::filesystem::path root_;
  std::string old_root_;
};

TEST_F(FieldCipher, RoundTripsWithEveryKeySize) {
  // The lengths lie around the 16-byte block edge. The last text needs its explicit length of 10,
  // since a plain C string would end at the NUL after three bytes.
  const std::vector<std::string> texts = {"", "p", std::string(15, 'x'), std::string(16, 'y'), std::string(17, 'z'),
                                          std::string(1000, 'w'), "pässwörd \xe2\x82\xac",
                                          std::string("nul\0inside", 10)};
  for (const std::string key : {"0123456789abcdef", "0123456789abcdef01234567", kKey32}) {
    WriteKeyFile(key);
    for (const std::string& text : texts) {
      SCOPED_TRACE(std::to_string(key.size()) + "-byte key, " + std::to_string(text.size()) + "-byte text");
      auto envelope = Encrypt(text);
      ASSERT_TRUE(envelope.ok()) << envelope.status();
      // The padding adds 1 to 16 bytes: 0 and 15 bytes of text both become 16, while 16 and 17
      // both become 32.
      const size_t sealed = Decoded(*envelope, "str").size();
      EXPECT_EQ(sealed, (text.size() / 16 + 1) * 16);  // a whole pad block on multiples of 16
      auto back = Decrypt(*envelope);
      ASSERT_TRUE(back.ok()) << back.status();
      EXPECT_EQ(*back, text);
      // A key passed in wins over the key file.
      auto other = Encrypt(text, kKey16);
      ASSERT_TRUE(other.ok());
      // The 24-byte and 32-byte rounds prove the precedence, since the file then holds a different
      // key.
      EXPECT_EQ(*Decrypt(*other, kKey16), text);
    }
  }
}

TEST_F(FieldCipher, EnvelopeFormAndFreshVector) {
  WriteKeyFile(kKey16);
  // Sixteen bytes make 22 Base64 characters plus "==". Both members have this form because the 9
  // bytes of "same text" are padded to one block. The pattern also fixes the member order and
  // allows no spaces.
  const std::regex form(R"(\{"iv":"[A-Za-z0-9+/]{22}==","str":"[A-Za-z0-9+/]{22}=="\})");
  std::set<std::string> envelopes;
  std::set<char> letters;
  for (int i = 0; i < 100; ++i) {
    auto envelope = Encrypt("same text");
    ASSERT_TRUE(envelope.ok());
    EXPECT_TRUE(std::regex_match(*envelope, form)) << *envelope;
    envelopes.insert(*envelope);
    const std::string iv = Decoded(*envelope, "iv");
    ASSERT_EQ(iv.size(), 16u);
    for (char c : iv) {
      ASSERT_TRUE((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) << "byte " << int(c);
      letters.insert(c);
    }
  }
  EXPECT_EQ(envelopes.size(), 100u);  // a new vector every time
  // With even draws, the chance that some letter is missing after 100 * 16 draws is about 2 in a
  // million million, so this does not fail by luck.
  EXPECT_EQ(letters.size(), 52u);     // 1600 draws reach every letter

  auto empty = Encrypt("");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(nlohmann::json::parse(*empty).at("str").get<std::string>().size(), 24u);
  EXPECT_EQ(Decoded(*Encrypt(std::string(16, 'a')), "str").size(), 32u);
}

// Envelopes written elsewhere (here: by the openssl tool) and their other
// spellings.
TEST_F(FieldCipher, DecryptsEnvelopesOfOtherWriters) {
  struct Row {
    const char* name;
    std::string envelope;
    const char* key;
    std::string want;
  };
  // The envelope is read as JSON, not matched as text, so member order, white space, the escape \/
  // for a slash and unknown members must make no difference.
  const std::vector<Row> rows = {
      {"aes-128", R"({"iv":"YWJjZGVmZ2hpamtsbW5vcA==","str":"0JlQoyMpv9Fbr+X1/uUdAA=="})", kKey16, "my secret"},
      {"members the other way round", R"({"str":"0JlQoyMpv9Fbr+X1/uUdAA==","iv":"YWJjZGVmZ2hpamtsbW5vcA=="})", kKey16,
       "my secret"},
      {"whitespace", "{ \"iv\" : \"YWJjZGVmZ2hpamtsbW5vcA==\",\n\t\"str\": \"0JlQoyMpv9Fbr+X1/uUdAA==\" }\n", kKey16,
       "my secret"},
      {"escaped slash and other members",
       R"({"v":2,"iv":"YWJjZGVmZ2hpamtsbW5vcA==","str":"0JlQoyMpv9Fbr+X1\/uUdAA==","x":null})", kKey16, "my secret"},
      {"aes-256, whole pad block",
       R"({"iv":"YWJjZGVmZ2hpamtsbW5vcA==","str":"P/NfBh6yGlQmvOGmutg/XMnCJEOB9VesQnX1ObDe6xU="})", kKey32,
       "sixteen byte txt"},
      {"only a pad block", R"({"iv":"YWJjZGVmZ2hpamtsbW5vcA==","str":"gdhetxVyVGOIr0wMPWN5FA=="})", kKey16, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto text = Decrypt(row.envelope, row.key);
    ASSERT_TRUE(text.ok()) << text.status();
    EXPECT_EQ(*text, row.want);
  }
}

TEST_F(FieldCipher, RefusesBadEnvelopesWithoutEchoingThem) {
  // A valid vector shared by the rows below, so that in those rows only "str" or the key can cause
  // the refusal.
  const std::string iv = R"("iv":"YWJjZGVmZ2hpamtsbW5vcA==")";
  struct Row {
    const char* name;
    std::string envelope;
    const char* key;
    const char* error;
  };
  // The rows go from the JSON form through the members, Base64 and lengths to the decryption
  // itself. In valid padding the last byte n is 1 to 16 and the last n bytes all equal n: 01 02 03
  // ends in 3 but the two bytes before it differ, and 0 and 17 are out of range. Bad padding, a
  // wrong key and altered cipher text share one message, so the error does not tell them apart.
  const std::vector<Row> rows = {
      {"not JSON", "my secret", kKey16, "not valid JSON"},
      {"truncated JSON", R"({"iv":"YWJjZGVmZ2hpamtsbW5vcA==","str":"0JlQ)", kKey16, "not valid JSON"},
      {"not an object", R"(["YWJjZGVmZ2hpamtsbW5vcA==","0JlQoyMpv9Fbr+X1/uUdAA=="])", kKey16, "not a JSON object"},
      {"no iv", R"({"str":"0JlQoyMpv9Fbr+X1/uUdAA=="})", kKey16, "no text member \"iv\""},
      {"iv not text", R"({"iv":12,"str":"0JlQoyMpv9Fbr+X1/uUdAA=="})", kKey16, "no text member \"iv\""},
      {"no str", "{" + iv + "}", kKey16, "no text member \"str\""},
      {"str null", "{" + iv + R"(,"str":null})", kKey16, "no text member \"str\""},
      {"iv not Base64", R"({"iv":"YWJjZGVmZ2hp*mtsbW5vcA==","str":"0JlQoyMpv9Fbr+X1/uUdAA=="})", kKey16,
       "\"iv\" is not valid Base64"},
      {"iv without padding", R"({"iv":"YWJjZGVmZ2hpamtsbW5vcA","str":"0JlQoyMpv9Fbr+X1/uUdAA=="})", kKey16,
       "\"iv\" is not valid Base64"},
      {"str with a line break", "{" + iv + R"(,"str":"0JlQoyMpv9Fbr+X1\n/uUdAA=="})", kKey16,
       "\"str\" is not valid Base64"},
      {"15-byte iv", R"({"iv":"YWJjZGVmZ2hpamtsbW5v","str":"0JlQoyMpv9Fbr+X1/uUdAA=="})", kKey16,
       "initialisation vector is 15 bytes long"},
      {"empty cipher text", "{" + iv + R"(,"str":""})", kKey16, "cipher text of 0 bytes"},
      {"17-byte cipher text", "{" + iv + R"(,"str":"0JlQoyMpv9Fbr+X1/uUdAAA="})", kKey16, "cipher text of 17 bytes"},
      {"wrong key", "{" + iv + R"(,"str":"0JlQoyMpv9Fbr+X1/uUdAA=="})", "fedcba9876543210", "decryption failed"},
      {"tampered cipher text", "{" + iv + R"(,"str":"0JlQoyMpv9Fbr+X1/uUeAA=="})", kKey16, "decryption failed"},
      {"cut to its first block", "{" + iv + R"(,"str":"P/NfBh6yGlQmvOGmutg/XA=="})", kKey32, "decryption failed"},
      {"pad bytes differ (01 02 03)", "{" + iv + R"(,"str":"6MA08HgCVxAAcYAmHAifPQ=="})", kKey16, "decryption failed"},
      {"last byte 0", "{" + iv + R"(,"str":"Rchb5WqrZyWQV42KgsJpcw=="})", kKey16, "decryption failed"},
      {"last byte 17", "{" + iv + R"(,"str":"Sj5czDKpBCvLfxVEJHnNUw=="})", kKey16, "decryption failed"},
      {"20-byte key", "{" + iv + R"(,"str":"0JlQoyMpv9Fbr+X1/uUdAA=="})", "0123456789abcdef0123",
       "key must be 16, 24 or 32 bytes long, not 20"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new capture for each row keeps the log lines of one row from satisfying the checks of the
    // next.
    kuv::testing::LogCapture log;
    auto text = Decrypt(row.envelope, row.key);
    ASSERT_FALSE(text.ok()) << "gave " << testing::PrintToString(*text);
    const std::string msg(text.status().message());
    EXPECT_THAT(msg, HasSubstr(row.error));
    // These characters start the cipher text in many rows, so a message that quotes its input is
    // caught here.
    EXPECT_THAT(msg, Not(HasSubstr("0JlQ")));
    EXPECT_THAT(msg, Not(HasSubstr(row.key)));
    EXPECT_TRUE(log.Contains(google::GLOG_ERROR, msg));
    for (const auto& line : log.Lines()) {
      EXPECT_THAT(line.text, Not(HasSubstr(row.key)));
      // The "not JSON" row passes this very text as the envelope. JSON parser errors tend to quote
      // what they read, so logging one unchanged would fail here.
      EXPECT_THAT(line.text, Not(HasSubstr("my secret")));
    }
  }
}

TEST_F(FieldCipher, EmptyEnvelopeNeedsNoKey) {
  kuv::testing::LogCapture log;
  auto text = Decrypt("");  // no key file in this root
  ASSERT_TRUE(text.ok()) << text.status();
  EXPECT_EQ(*text, "");
  // An empty envelope counts as an empty field, not as an error, so nothing may be logged.
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(FieldCipher, KeyFileProblemsFailBothWays) {
  // This envelope opens with kKey16, as the last block shows, so the failures before it come from
  // the key file alone.
  const std::string envelope = R"({"iv":"YWJjZGVmZ2hpamtsbW5vcA==","str":"0JlQoyMpv9Fbr+X1/uUdAA=="})";
  {
    SCOPED_TRACE("missing key file");
    kuv::testing::LogCapture log;
    auto sealed = Encrypt("my secret");
    ASSERT_FALSE(sealed.ok());
    EXPECT_EQ(sealed.status().code(), absl::StatusCode::kNotFound);
    EXPECT_THAT(std::string(sealed.status().message()), HasSubstr("encryption_key.bin"));
    EXPECT_EQ(log.Lines().size(), 2u);  // the key reader's line and the caller's
    // Comes after the line count, which is meant to cover Encrypt alone.
    EXPECT_FALSE(Decrypt(envelope).ok());
    // GetKey hands back even a 5-byte key; the length is judged later, when the key is used.
    EXPECT_EQ(GetKey("given").value(), "given");  // a given key needs no file
  }
  {
    SCOPED_TRACE("a directory in place of the key file");
    const auto key_path = root_ / "var/lib/kuv/ca/private/encryption_key.bin";
    // The path exists but cannot be read as a file, which must be reported as kUnavailable, unlike
    // the kNotFound of a missing file.
    std::filesystem::create_directories(key_path);
    kuv::testing::LogCapture log;
    auto sealed = Encrypt("my secret");
    ASSERT_FALSE(sealed.ok());
    EXPECT_EQ(sealed.status().code(), absl::StatusCode::kUnavailable);
    EXPECT_THAT(std::string(sealed.status().message()), HasSubstr("encryption_key.bin: Is a directory"));
    EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "cannot read key file"));
    EXPECT_FALSE(Decrypt(envelope).ok());
    EXPECT_EQ(*Decrypt(""), "");  // the empty envelope needs no key
    // The directory has to go, or WriteKeyFile in the next block could not create a file under
    // this name.
    std::filesystem::remove(key_path);
  }
  {
    SCOPED_TRACE("20-byte key file");
    WriteKeyFile("0123456789abcdef0123");
    kuv::testing::LogCapture log;
    auto sealed = Encrypt("my secret");
    ASSERT_FALSE(sealed.ok());
    EXPECT_EQ(sealed.status().message(), "encrypted field: key must be 16, 24 or 32 bytes long, not 20");
    EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "key must be 16, 24 or 32 bytes long, not 20"));
    auto text = Decrypt(envelope);
    ASSERT_FALSE(text.ok());
    EXPECT_THAT(std::string(text.status().message()), HasSubstr("not 20"));
  }
  {
    SCOPED_TRACE("key file replaced between calls");
    WriteKeyFile(kKey16);
    // This success comes first so that the failure after the swap can only be due to the new key.
    ASSERT_EQ(Decrypt(envelope).value(), "my secret");
    WriteKeyFile("fedcba9876543210");
    EXPECT_FALSE(Decrypt(envelope).ok());  // read anew: the new key applies at once
  }
}

}  // namespace
