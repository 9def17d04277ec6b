// The token guard and the SE tokens it verifies, on metadata as a guarded
// handler receives it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "infra/se_token.h"
#include "infra/se_token_guard.h"
#include "nlohmann/json.hpp"
#include "tests/support/fake_se.h"
#include "tests/support/log_capture.h"

namespace {

using kuv::infra::Base64UrlDecode;
using kuv::infra::Base64UrlEncode;
using kuv::infra::SeTokenGuard;
using Metadata = std::vector<std::pair<std::string, std::string>>;

// A fixed time that the guards read through now_. Literal exp, nbf and iat values in the claims
// below are relative to it: 1700000100 is kNow + 100, and 1700000001 is one second ahead.
constexpr int64_t kNow = 1700000000;

kuv::infra::EvpPkeyPtr PublicKeyOf(const kuv::testing::RsaKeyPair& pair) {
  auto key = kuv::infra::ParseRsaPublicKeyPem(pair.PublicPem());
  EXPECT_TRUE(key.ok()) << key.status();
  return std::move(*key);
}

// Signs for any expiry, past ones included, which is how the expired token is made.
std::string Sign(const kuv::testing::RsaKeyPair& pair, const std::string& uuid, int64_t exp) {
  auto key = kuv::infra::ParseRsaPrivateKeyPem(pair.PrivatePem());
  EXPECT_TRUE(key.ok()) << key.status();
  auto token = kuv::infra::SignSeToken(**key, uuid, exp);
  EXPECT_TRUE(token.ok()) << token.status();
  return *token;
}

// A token with any header and claims, signed RS256 with pair.
std::string RawRs256(const kuv::testing::RsaKeyPair& pair, const std::string& header, const std::string& claims) {
  // The signature covers the two encoded parts with the dot between them, not the decoded JSON, so
  // even claims that are not JSON get a valid signature here.
  const std::string input = Base64UrlEncode(header) + "." + Base64UrlEncode(claims);
  return input + "." + Base64UrlEncode(pair.SignSha256(input));
}

class GuardTest : public ::testing::Test {
 protected:
  // The clock reads now_ on each call, so a test moves time by assigning to it. Members are built
  // in declaration order: server_key_ and now_ have to stay above guard_, which takes the public
  // key at once and keeps a clock that refers to now_.
  GuardTest() : guard_(PublicKeyOf(server_key_), {.clock = [this] { return now_.load(); }}) {}

  absl::StatusOr<kuv::infra::SeCaller> Call(Metadata md) { return guard_.Authorize(std::move(md)); }
  std::string Token(const std::string& uuid, int64_t exp) { return Sign(server_key_, uuid, exp); }

  kuv::testing::RsaKeyPair server_key_;
  // Atomic because the concurrent test reads it from several threads through the clock.
  std::atomic<int64_t> now_{kNow};
  SeTokenGuard guard_;
};

TEST_F(GuardTest, IssuedTokenHasTheExactHeaderAndClaims) {
  const std::string token = Token("se-0001", kNow + 86400);
  std::vector<std::string> parts;
  // Splits at each dot and keeps empty parts. At the last part dot becomes token.size(), so start
  // ends one past it and the loop stops: "a.b" gives "a" with start 2, then "b" with start 4,
  // beyond size 3.
  for (size_t start = 0, dot; start <= token.size(); start = dot + 1) {
    dot = token.find('.', start);
    if (dot == std::string::npos) dot = token.size();
    parts.push_back(token.substr(start, dot - start));
  }
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(*Base64UrlDecode(parts[0]), R"({"alg":"RS256","typ":"JWT"})");
  // The text is compared byte for byte, so the order of the keys and the absence of spaces count
  // too; 1700086400 is kNow + 86400.
  EXPECT_EQ(*Base64UrlDecode(parts[1]), R"({"exp":1700086400,"seUuid":"se-0001"})");
  // The parts are base64url without padding.
  EXPECT_EQ(token.find('='), std::string::npos);
}

TEST_F(GuardTest, ValidTokenAdmitsWithItsUuidFirstInTheMetadata) {
  const std::string token = Token("se-0001", kNow + 86400);
  // The caller sends a seuuid of its own, ahead of the token, to try to pass for another SE.
  auto caller = Call({{"seuuid", "se-forged"}, {"grpctoken", token}, {"queue", "q"}});
  ASSERT_TRUE(caller.ok()) << caller.status();
  EXPECT_EQ(caller->se_uuid, "se-0001");
  EXPECT_EQ(caller->First("seuuid"), "se-0001");
  // The caller's entries are kept in their order, the forged one included. A handler is protected
  // by the verified uuid standing before them, so it must read the first seuuid and not the last.
  EXPECT_EQ(caller->metadata, (Metadata{{"seuuid", "se-0001"},
                                        {"seuuid", "se-forged"},
                                        {"grpctoken", token},
                                        {"queue", "q"}}));
}

TEST_F(GuardTest, RefusesEveryBadToken) {
  kuv::testing::RsaKeyPair other_key;
  const std::string good = Token("se-0001", kNow + 100);
  const std::string pub_pem = server_key_.PublicPem();
  // HS256 with the server's public key as the HMAC secret: the classic
  // confusion of a verifier that lets the token choose its method.
  const std::string hs_input =
      Base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})") + "." + Base64UrlEncode(R"({"exp":1700000100,"seUuid":"se-0001"})");
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned mac_len = 0;
  HMAC(EVP_sha256(), pub_pem.data(), static_cast<int>(pub_pem.size()),
       reinterpret_cast<const unsigned char*>(hs_input.data()), hs_input.size(), mac, &mac_len);
  const std::string hs256 = hs_input + "." + Base64UrlEncode(std::string(reinterpret_cast<char*>(mac), mac_len));
  // Ends in a dot with nothing after it: three parts, of which the signature is empty.
  const std::string none = Base64UrlEncode(R"({"alg":"none","typ":"JWT"})") + "." +
                           Base64UrlEncode(R"({"exp":1700000100,"seUuid":"se-0001"})") + ".";
  // Header and signature come from the good token and only the claims between them are new, with
  // se-0002 for se-0001.
  const std::string tampered_claims = good.substr(0, good.find('.') + 1) +
                                      Base64UrlEncode(R"({"exp":1700000100,"seUuid":"se-0002"})") +
                                      good.substr(good.rfind('.'));
  // The signature's last letter changed only in bits the bytes do not use:
  // the same signature bytes under a second text.
  const std::string kUrlLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string unused_bits_changed = good;
  // Flipping the lowest of a letter's six bits picks its neighbour in the alphabet, such as R (17)
  // for Q (16). Accepting both spellings would let one token pass under two texts.
  unused_bits_changed.back() = kUrlLetters[kUrlLetters.find(good.back()) ^ 1];
  // The row depends on this length: 256 bytes are 85 groups of 3 and one byte over, hence 342
  // letters, and 342 % 4 is 2. Those last two letters hold 12 bits for 8, leaving the low 4
  // unused.
  ASSERT_EQ((good.size() - good.rfind('.') - 1) % 4, 2u) << "a 2048-bit signature ends in a group of 2 letters";
  struct Row {
    const char* name;
    Metadata md;
    const char* logged;  // the reason in the log
  };
  // Each row breaks one rule and names the reason expected for it. Rows about claims are signed
  // with the server's key, so that they get past the signature check. The row with two grpctoken
  // entries shows that the first one decides, even when a later one is good.
  const std::vector<Row> rows = {
      {"no metadata at all", {}, "error no grpctoken provided"},
      {"no grpctoken", {{"seuuid", "se-0001"}}, "error no grpctoken provided"},
      {"blank grpctoken", {{"grpctoken", "   "}}, "error no grpctoken provided"},
      {"empty first grpctoken, good second", {{"grpctoken", ""}, {"grpctoken", good}}, "error no grpctoken provided"},
      {"not a token", {{"grpctoken", "hello"}}, "token is malformed"},
      {"four parts", {{"grpctoken", good + ".x"}}, "token is malformed"},
      {"claims not JSON", {{"grpctoken", RawRs256(server_key_, R"({"alg":"RS256"})", "nope")}}, "token is malformed"},
      {"alg none", {{"grpctoken", none}}, "signing method (alg) is unavailable"},
      {"HS256 keyed with the public key", {{"grpctoken", hs256}}, "unexpected signing method: HS256"},
      {"RS512 is not accepted", {{"grpctoken", RawRs256(server_key_, R"({"alg":"RS512"})", R"({"exp":1700000100,"seUuid":"a"})")}},
       "unexpected signing method: RS512"},
      {"signed by another key", {{"grpctoken", Sign(other_key, "se-0001", kNow + 100)}}, "token signature is invalid"},
      {"claims changed after signing", {{"grpctoken", tampered_claims}}, "token signature is invalid"},
      {"signature text changed only in unused bits", {{"grpctoken", unused_bits_changed}}, "token is malformed"},
      {"expired", {{"grpctoken", Token("se-0001", kNow - 1)}}, "token is expired"},
      {"no exp", {{"grpctoken", RawRs256(server_key_, R"({"alg":"RS256"})", R"({"seUuid":"se-0001"})")}},
       "token has no exp claim"},
      {"exp not a number", {{"grpctoken", RawRs256(server_key_, R"({"alg":"RS256"})", R"({"exp":"9999999999","seUuid":"a"})")}},
       "token exp claim is not a number"},
      {"not yet valid", {{"grpctoken", RawRs256(server_key_, R"({"alg":"RS256"})", R"({"exp":1800000000,"nbf":1700000001,"seUuid":"a"})")}},
       "token is not valid yet"},
      {"issued in the future", {{"grpctoken", RawRs256(server_key_, R"({"alg":"RS256"})", R"({"exp":1800000000,"iat":1700000001,"seUuid":"a"})")}},
       "token used before issued"},
      {"seUuid not a string", {{"grpctoken", RawRs256(server_key_, R"({"alg":"RS256"})", R"({"exp":1800000000,"seUuid":7})")}},
       "token has no string seUuid claim"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new capture for each row, so a reason logged for an earlier row cannot satisfy this one.
    kuv::testing::LogCapture log;
    auto caller = Call(row.md);
    EXPECT_FALSE(caller.ok());
    EXPECT_TRUE(log.Contains(google::GLOG_ERROR, row.logged));
  }
  // Refused tokens take no room in the cache.
  EXPECT_EQ(guard_.CachedTokensForTest(), 0u);
}

TEST_F(GuardTest, ASecondCallIsServedFromTheCacheUntilTheTokenExpires) {
  const std::string token = Token("se-0001", kNow + 10);
  ASSERT_TRUE(Call({{"grpctoken", token}}).ok());
  ASSERT_TRUE(Call({{"grpctoken", token}}).ok());
  // Two calls and one signature check: the second was answered from the cache.
  EXPECT_EQ(guard_.SignatureChecksForTest(), 1);
  EXPECT_EQ(guard_.CachedTokensForTest(), 1u);

  now_ = kNow + 10;  // exp itself is still valid
  EXPECT_TRUE(Call({{"grpctoken", token}}).ok());
  // One second past exp, the first moment at which the token is refused.
  now_ = kNow + 11;
  {
    kuv::testing::LogCapture log;
    EXPECT_FALSE(Call({{"grpctoken", token}}).ok());
    // Expiry of a cached token is logged at INFO, whereas the refusals in the table above are
    // logged at ERROR.
    EXPECT_TRUE(log.Contains(google::GLOG_INFO, "token is expired"));
  }
  EXPECT_EQ(guard_.CachedTokensForTest(), 0u);
  // The count has not moved: the cached entry was refused and dropped on its expiry alone.
  EXPECT_EQ(guard_.SignatureChecksForTest(), 1);
  // Presented again, it goes through full verification and fails there.
  EXPECT_FALSE(Call({{"grpctoken", token}}).ok());
  // The count rises although the token is expired, so the signature is checked before the expiry.
  EXPECT_EQ(guard_.SignatureChecksForTest(), 2);
}

TEST_F(GuardTest, TheCacheIsBoundedAndForgetsExpiredTokensFirst) {
  SeTokenGuard small(PublicKeyOf(server_key_), {.clock = [this] { return now_.load(); }, .max_cached_tokens = 3});
  const std::string short_lived = Token("se-a", kNow + 1);
  ASSERT_TRUE(small.Authorize({{"grpctoken", short_lived}}).ok());
  // Two more tokens bring the cache to its bound of 3.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(small.Authorize({{"grpctoken", Token("se-b" + std::to_string(i), kNow + 100)}}).ok());
  EXPECT_EQ(small.CachedTokensForTest(), 3u);
  now_ = kNow + 50;  // short_lived has expired, unseen
  // A fourth token finds the cache full; dropping the expired one leaves two, and this one makes
  // three again.
  ASSERT_TRUE(small.Authorize({{"grpctoken", Token("se-c", kNow + 100)}}).ok());
  EXPECT_EQ(small.CachedTokensForTest(), 3u);
  // Full of live tokens: still never more than the bound.
  ASSERT_TRUE(small.Authorize({{"grpctoken", Token("se-d", kNow + 100)}}).ok());
  EXPECT_EQ(small.CachedTokensForTest(), 3u);
}

TEST_F(GuardTest, AFullCacheForgetsTheTokenThatExpiresFirst) {
  SeTokenGuard small(PublicKeyOf(server_key_), {.clock = [this] { return now_.load(); }, .max_cached_tokens = 3});
  // Cached out of expiry order, so that neither the first nor the last
  // cached is the one to go.
  const std::string later = Token("se-later", kNow + 300);
  const std::string first = Token("se-first", kNow + 100);
  const std::string last = Token("se-last", kNow + 500);
  // Expiries go in as +300, +100, +500, so the one that must go sits in the middle.
  for (const std::string* t : {&later, &first, &last}) ASSERT_TRUE(small.Authorize({{"grpctoken", *t}}).ok());
  ASSERT_EQ(small.SignatureChecksForTest(), 3);

  // Expires at +400, so "first", at +100, is the soonest to expire and gives up its place.
  ASSERT_TRUE(small.Authorize({{"grpctoken", Token("se-new", kNow + 400)}}).ok());
  EXPECT_EQ(small.CachedTokensForTest(), 3u);
  EXPECT_EQ(small.SignatureChecksForTest(), 4);
  // The others are still cached; the one that expires first was forgotten
  // and is verified anew.
  for (const std::string* t : {&later, &last}) ASSERT_TRUE(small.Authorize({{"grpctoken", *t}}).ok());
  // Still 4: both were served from the cache. A guard that dropped the oldest entry would have had
  // to verify "later" again.
  EXPECT_EQ(small.SignatureChecksForTest(), 4);
  // This call comes last because verifying "first" caches it again in a full cache, which pushes
  // out another token.
  ASSERT_TRUE(small.Authorize({{"grpctoken", first}}).ok());
  EXPECT_EQ(small.SignatureChecksForTest(), 5);
}

// An expired token leaves the cache when it expires, not only when it is
// presented again or the cache fills up.
TEST_F(GuardTest, ExpiredTokensAreForgottenWhileTheCacheHasRoom) {
  const std::string short_lived = Token("se-a", kNow + 10);
  const std::string long_lived = Token("se-b", kNow + 1000);
  ASSERT_TRUE(Call({{"grpctoken", short_lived}}).ok());
  ASSERT_TRUE(Call({{"grpctoken", long_lived}}).ok());
  EXPECT_EQ(guard_.CachedTokensForTest(), 2u);
  now_ = kNow + 11;
  ASSERT_TRUE(Call({{"grpctoken", long_lived}}).ok());  // served from the cache
  // A call for one token also dropped the other, expired one, with two free places or two thousand
  // making no difference to it.
  EXPECT_EQ(guard_.CachedTokensForTest(), 1u);
  // Two checks for three calls, so the cleaning took place on a cache hit and not during a
  // verification.
  EXPECT_EQ(guard_.SignatureChecksForTest(), 2);
  ASSERT_TRUE(Call({{"grpctoken", Token("se-c", kNow + 1000)}}).ok());
  EXPECT_EQ(guard_.CachedTokensForTest(), 2u);
}

// Many threads verifying, hitting and evicting at once leave the cache and
// its expiry order consistent: within the bound, and every live token still
// admitted.
TEST_F(GuardTest, ConcurrentCallsKeepTheCacheWithinItsBound) {
  SeTokenGuard small(PublicKeyOf(server_key_), {.clock = [this] { return now_.load(); }, .max_cached_tokens = 8});
  std::vector<std::string> tokens;
  // Expiries run from +100 to +104, so about five tokens share each one, and the expiry order has
  // to cope with equal times. With 24 tokens for 8 places, evictions go on throughout.
  for (int i = 0; i < 24; ++i) tokens.push_back(Token("se-" + std::to_string(i), kNow + 100 + i % 5));
  std::atomic<int> refused{0};
  {
    // The threads are joined when this block ends, so the checks after it see the final state.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < 40; ++round) {
          // Each thread starts 7 tokens further on than the one before and, in 40 rounds, passes
          // through all 24 at least once. Refusals are counted here and checked after the threads
          // have ended.
          if (!small.Authorize({{"grpctoken", tokens[(t * 7 + round) % tokens.size()]}}).ok()) ++refused;
        }
      });
    }
  }
  EXPECT_EQ(refused.load(), 0);
  EXPECT_LE(small.CachedTokensForTest(), 8u);
  now_ = kNow + 200;  // all expired: the next call forgets them all
  // The latest expiry was +104, so at +200 even the first token is refused, whether or not it is
  // still cached.
  EXPECT_FALSE(small.Authorize({{"grpctoken", tokens[0]}}).ok());
  ASSERT_TRUE(small.Authorize({{"grpctoken", Token("se-fresh", kNow + 1000)}}).ok());
  // Just the fresh token is left, so no expired entry was lost track of during the concurrent
  // calls.
  EXPECT_EQ(small.CachedTokensForTest(), 1u);
}

TEST_F(GuardTest, NoLogLineQuotesTheToken) {
  kuv::testing::RsaKeyPair other_key;
  const std::string good = Token("se-0001", kNow + 100);
  const std::string bad = Sign(other_key, "se-0001", kNow + 100);
  kuv::testing::LogCapture log;
  ASSERT_TRUE(Call({{"grpctoken", good}}).ok());
  ASSERT_FALSE(Call({{"grpctoken", bad}}).ok());
  // The three calls cover an accepted token, one with a foreign signature and one whose signature
  // text is a letter too long, since each may log by a different path.
  ASSERT_FALSE(Call({{"grpctoken", good + "x"}}).ok());
  for (const auto& line : log.Lines()) {
    for (const std::string* t : {&good, &bad}) {
      // Looks for the first 40 letters of the signature, so that a shortened quote is found as
      // well; the next check looks for the encoded header, with which a quoted token would begin.
      EXPECT_EQ(line.text.find(t->substr(t->rfind('.') + 1, 40)), std::string::npos) << line.text;
      EXPECT_EQ(line.text.find(t->substr(0, t->find('.'))), std::string::npos) << line.text;
    }
  }
}

TEST(SeTokenKeys, PrivateKeysInBothFormsAndOnlyRsa) {
  kuv::testing::RsaKeyPair pair;
  EXPECT_TRUE(kuv::infra::ParseRsaPrivateKeyPem(pair.PrivatePem()).ok());  // PKCS #8
  // PKCS #1 ("BEGIN RSA PRIVATE KEY"), as the controller's set-up may write it.
  BIO* b = BIO_new(BIO_s_mem());
  // The traditional writer gives an RSA key its PKCS #1 form; the header check below confirms it,
  // as otherwise the test would try PKCS #8 twice.
  ASSERT_EQ(PEM_write_bio_PrivateKey_traditional(b, pair.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
  char* data = nullptr;
  const std::string pkcs1(data, static_cast<size_t>(BIO_get_mem_data(b, &data)));
  BIO_free(b);
  ASSERT_NE(pkcs1.find("BEGIN RSA PRIVATE KEY"), std::string::npos);
  EXPECT_TRUE(kuv::infra::ParseRsaPrivateKeyPem(pkcs1).ok());

  EVP_PKEY* ec = EVP_EC_gen("P-256");
  BIO* eb = BIO_new(BIO_s_mem());
  // The private and the public half go into one text, so each parser meets a block of its own kind
  // and has to refuse it for the key type, not for a missing block.
  PEM_write_bio_PrivateKey(eb, ec, nullptr, nullptr, 0, nullptr, nullptr);
  PEM_write_bio_PUBKEY(eb, ec);
  char* ed = nullptr;
  const std::string ec_pem(ed, static_cast<size_t>(BIO_get_mem_data(eb, &ed)));
  BIO_free(eb);
  EVP_PKEY_free(ec);
  EXPECT_FALSE(kuv::infra::ParseRsaPrivateKeyPem(ec_pem).ok());
  EXPECT_FALSE(kuv::infra::ParseRsaPublicKeyPem(ec_pem).ok());
  EXPECT_FALSE(kuv::infra::ParseRsaPublicKeyPem("not a key").ok());
}

}  // namespace
