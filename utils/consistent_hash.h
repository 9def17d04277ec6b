// ConsistentHash: maps keys onto named resources so that adding or removing
// one resource moves only the keys near its points. Each resource owns 1024
// points on a circle of 256-bit values (a chain of SHA-256 digests of its
// name); a key belongs to the resource of the nearest point at or below the
// key's SHA-256 value, wrapping around below the smallest point. Readers of a
// published Shard record find a key's resource by the same rule, so the
// points, their order and the tie rule are a contract.
//
// Immutable after construction: any number of threads may read one ring.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class Shard;  // generated, global namespace

namespace kuv::utils {

class ConsistentHash {
 public:
  using Digest = std::array<uint8_t, 32>;

  // Points per resource.
  static constexpr int kPointsPerResource = 1024;

  // One point of the ring.
  struct Point {
    Digest hash;
    uint32_t resource;  // index into resources()
  };

  // Builds the ring of the distinct names of resources (first occurrences
  // kept); the order of the names does not change the ring.
  explicit ConsistentHash(const std::vector<std::string>& resources);

  // The resource that owns key; the empty text when the ring has no point.
  // The reference lives as long as the ring.
  const std::string& FindResource(std::string_view key) const;

  // The ring as a Shard record: uuid, then one ResourceHash per point in
  // ring order (the hash in padded Base64, the resource name).
  ::Shard ToShardPb(std::string_view uuid) const;

  // Number of points.
  size_t Len() const { return points_.size(); }
  std::span<const Point> points() const { return points_; }
  const std::string& resource_of(const Point& p) const { return resources_[p.resource]; }

  // Builds a ring from given points instead of digest chains, so that the
  // sort and the tie rule can be tried with chosen hashes.
  static ConsistentHash FromPointsForTest(std::vector<std::pair<Digest, std::string>> points);

 private:
  ConsistentHash() = default;
  // Sorts points_ and keeps one point per hash value: the one whose resource
  // name sorts first.
  void SortAndDedupe();

  std::vector<std::string> resources_;
  std::vector<Point> points_;
};

inline ConsistentHash NewConsistentHash(const std::vector<std::string>& resources) {
  return ConsistentHash(resources);
}

}  // namespace kuv::utils
