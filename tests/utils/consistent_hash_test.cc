/*
 * Pins down the hash ring that assigns keys to resource names: each distinct name puts 1024 points
 * on the ring, and a key belongs to the nearest point at or below its own SHA-256 hash, or to the
 * largest point if there is none. NewConsistentHash builds full rings, whose layout is checked
 * through points() and the Shard record. FromPointsForTest builds tiny rings from chosen digests,
 * which Sha and Add place exactly at or beside the hash of the key "x".
 */
#include "utils/consistent_hash.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <string>
#include <vector>

#include "shard.pb.h"
#include "utils/base64.h"

namespace {

using kuv::utils::Base64Decode;
using kuv::utils::ConsistentHash;
using kuv::utils::NewConsistentHash;
using Digest = ConsistentHash::Digest;

Digest Sha(std::string_view s) {
  Digest d;
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d.data());
  return d;
}

Digest FromHex(std::string_view hex) {
  Digest d{};
  // Two hex digits make one byte, "ca" giving 0xCA, so the text must hold 64 digits; stoi or
  // substr throws when it is too short.
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return d;
}

// d moved by delta as a 256-bit big-endian number.
Digest Add(Digest d, int delta) {
  int carry = delta;
  // Works from the last byte up and stops once nothing is carried. Adding 5 to a last byte of 0xFE
  // gives 259, so 0x03 is stored and 1 carried; adding -1 to 0x00 stores 0xFF and borrows 1 from
  // the next byte.
  for (int i = 31; i >= 0 && carry != 0; --i) {
    int v = d[i] + carry;
    d[i] = static_cast<uint8_t>(v & 0xFF);
    carry = v >> 8;  // arithmetic shift: -1 while borrowing
  }
  return d;
}

bool HasPoint(const ConsistentHash& ring, const Digest& d, const std::string& resource) {
  for (const auto& p : ring.points()) {
    // The first equal hash settles the answer, because a ring keeps one point per hash.
    if (p.hash == d) return ring.resource_of(p) == resource;
  }
  return false;
}

TEST(ConsistentHash, WorkedExample) {
  ConsistentHash one = NewConsistentHash({"a"});
  EXPECT_EQ(one.Len(), 1024u);
  EXPECT_TRUE(HasPoint(one, FromHex("ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb"), "a"));
  EXPECT_TRUE(HasPoint(one, FromHex("bf5d3affb73efd2ec6c36ad3112dd933efed63c4e1cbffcfa88e2759c144f2d8"), "a"));
  ::Shard shard = one.ToShardPb("s");
  EXPECT_TRUE(std::any_of(shard.hashes().begin(), shard.hashes().end(), [](const ::ResourceHash& h) {
    return h.hash() == "ypeBEsobvcr6wjGzmiPcTaeG7/gUfE5yuYB3ha/uSLs=" && h.resource_id() == "a";
  }));

  ConsistentHash two = NewConsistentHash({"a", "b"});
  EXPECT_EQ(two.Len(), 2048u);
  EXPECT_EQ(two.FindResource("x"), "a");
  EXPECT_EQ(two.FindResource("z"), "b");
}

TEST(ConsistentHash, ShardRecordListsEveryPointAscending) {
  ::Shard shard = NewConsistentHash({"a", "b"}).ToShardPb("shard-1");
  EXPECT_EQ(shard.uuid(), "shard-1");
  ASSERT_EQ(shard.hashes_size(), 2048);
  std::string previous;
  int of_a = 0;
  for (const ::ResourceHash& h : shard.hashes()) {
    ASSERT_EQ(h.hash().size(), 44u);
    ASSERT_EQ(h.hash().back(), '=');
    ASSERT_NE(h.hash()[42], '=');  // 32 bytes: exactly one padding sign
    // The order is compared on the decoded bytes, because the Base64 alphabet does not sort in the
    // order of the values it stands for.
    auto raw = Base64Decode(h.hash());
    ASSERT_TRUE(raw.ok());
    ASSERT_EQ(raw->size(), 32u);
    ASSERT_LT(previous, *raw);  // strictly ascending, byte by byte
    previous = *raw;
    of_a += h.resource_id() == "a";
  }
  EXPECT_EQ(of_a, 1024);

  ::Shard empty = NewConsistentHash({}).ToShardPb("shard-2");
  EXPECT_EQ(empty.uuid(), "shard-2");
  EXPECT_EQ(empty.hashes_size(), 0);
}

TEST(ConsistentHash, RepeatsAndOrderOfNamesDoNotChangeTheRing) {
  const std::vector<std::string> keys = {"", "x", "z", "vs-1", "se-42@node3", "\xff", "tenant/admin"};
  const ConsistentHash base = NewConsistentHash({"a@n1", "b@n2", "c@n3"});
  // Comparing serialized records covers the points, their names and their order in one check.
  const std::string base_shard = base.ToShardPb("u").SerializeAsString();
  const std::vector<std::vector<std::string>> variants = {
      {"c@n3", "b@n2", "a@n1"},
      {"a@n1", "b@n2", "a@n1", "c@n3", "b@n2"},
      {"b@n2", "c@n3", "c@n3", "a@n1"},
  };
  for (const auto& names : variants) {
    SCOPED_TRACE(testing::PrintToString(names));
    ConsistentHash ring = NewConsistentHash(names);
    // Three distinct names give 3 * 1024 points; counting the repeats in the second list would
    // give 5120.
    EXPECT_EQ(ring.Len(), 3072u);
    EXPECT_EQ(ring.ToShardPb("u").SerializeAsString(), base_shard);
    for (const std::string& k : keys) EXPECT_EQ(ring.FindResource(k), base.FindResource(k)) << k;
  }
}

TEST(ConsistentHash, OneResourceOwnsEveryKeyAndNoneOwnsNothing) {
  ConsistentHash one = NewConsistentHash({"only"});
  ConsistentHash none = NewConsistentHash({});
  for (const char* key : {"", "a", "b", "x", "z", "0123456789"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(one.FindResource(key), "only");
    EXPECT_EQ(none.FindResource(key), "");
  }
}

// Rings made of chosen points around the hash of the key "x".
TEST(ConsistentHash, KeyGoesToNearestPointAtOrBelowWithWrapAround) {
  const Digest k = Sha("x");
  const Digest lowest{};
  Digest highest;
  highest.fill(0xFF);
  struct Row {
    const char* name;
    std::vector<std::pair<Digest, std::string>> points;
    std::string want;
  };
  // The expected owner follows from the position of k. In the second row the candidates at or
  // below k are the all-zero digest and k-1, so k-1 wins although k+1 is just as near.
  const std::vector<Row> rows = {
      {"equal hash owns the key", {{Add(k, -1), "below"}, {k, "equal"}, {Add(k, 1), "above"}}, "equal"},
      {"nearest point below", {{lowest, "far"}, {Add(k, -1), "below"}, {Add(k, 1), "above"}}, "below"},
      {"below every point wraps to the largest", {{Add(k, 1), "above"}, {highest, "largest"}}, "largest"},
      {"above every point stays with the largest", {{lowest, "smallest"}, {Add(k, -1), "largest"}}, "largest"},
      {"single point", {{Add(k, 1), "only"}}, "only"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Both input orders must give the same owner, so the ring cannot rely on its caller to sort
    // the points.
    auto reversed = row.points;
    std::reverse(reversed.begin(), reversed.end());
    EXPECT_EQ(ConsistentHash::FromPointsForTest(row.points).FindResource("x"), row.want);
    EXPECT_EQ(ConsistentHash::FromPointsForTest(reversed).FindResource("x"), row.want);
  }
}

TEST(ConsistentHash, EqualHashesKeepTheSmallestName) {
  const Digest h1 = Sha("x");  // the key "x" lands exactly on h1
  const Digest h2 = Add(h1, 5);
  std::vector<std::pair<Digest, std::string>> points = {
      {h2, "z"}, {h1, "b"}, {h1, "c"}, {h2, "y"}, {h1, "a"}, {h1, "a"}, {h2, "\xc3\xa9"}};
  // next_permutation visits every order only when it starts from the sorted one. Seven points with
  // one identical pair give 7!/2 = 2520 rings.
  std::sort(points.begin(), points.end());
  do {
    ConsistentHash ring = ConsistentHash::FromPointsForTest(points);
    ASSERT_EQ(ring.Len(), 2u);
    // Points are held in ascending hash order, so index 0 is h1 and index 1 is h1 + 5.
    EXPECT_EQ(ring.resource_of(ring.points()[0]), "a");
    EXPECT_EQ(ring.resource_of(ring.points()[1]), "y");  // byte-wise: "y" < "z" < "\xc3\xa9"
    EXPECT_EQ(ring.FindResource("x"), "a");
  } while (std::next_permutation(points.begin(), points.end()));
}

}  // namespace
