#include "utils/consistent_hash.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>

#include "shard.pb.h"
#include "utils/base64.h"
#include "utils/strings.h"

namespace kuv::utils {
namespace {

using Digest = ConsistentHash::Digest;

Digest Sha256(const void* data, size_t len) {
  Digest d;
  SHA256(static_cast<const unsigned char*>(data), len, d.data());
  return d;
}

// Byte-wise unsigned comparison.
int Compare(const Digest& a, const Digest& b) { return std::memcmp(a.data(), b.data(), a.size()); }

const std::string& EmptyText() {
  static const std::string* const kEmpty = new std::string();
  return *kEmpty;
}

}  // namespace

ConsistentHash::ConsistentHash(const std::vector<std::string>& resources)
    : resources_(Deduped(resources)) {
  points_.reserve(resources_.size() * kPointsPerResource);
  for (uint32_t r = 0; r < resources_.size(); ++r) {
    Digest d = Sha256(resources_[r].data(), resources_[r].size());
    points_.push_back({d, r});
    for (int i = 1; i < kPointsPerResource; ++i) {
      d = Sha256(d.data(), d.size());  // the raw 32 bytes, not their text form
      points_.push_back({d, r});
    }
  }
  SortAndDedupe();
}

ConsistentHash ConsistentHash::FromPointsForTest(std::vector<std::pair<Digest, std::string>> points) {
  ConsistentHash ring;
  std::map<std::string, uint32_t> index;
  for (auto& [hash, name] : points) {
    auto [it, added] = index.try_emplace(name, static_cast<uint32_t>(ring.resources_.size()));
    if (added) ring.resources_.push_back(name);
    ring.points_.push_back({hash, it->second});
  }
  ring.SortAndDedupe();
  return ring;
}

void ConsistentHash::SortAndDedupe() {
  // Ordering equal hashes by name makes the survivor of each run of equal
  // hashes the first of the run, whatever order the points came in.
  std::sort(points_.begin(), points_.end(), [this](const Point& a, const Point& b) {
    const int c = Compare(a.hash, b.hash);
    if (c != 0) return c < 0;
    return resources_[a.resource] < resources_[b.resource];  // unsigned bytes
  });
  points_.erase(std::unique(points_.begin(), points_.end(),
                            [](const Point& a, const Point& b) { return Compare(a.hash, b.hash) == 0; }),
                points_.end());
}

const std::string& ConsistentHash::FindResource(std::string_view key) const {
  if (points_.empty()) return EmptyText();
  const Digest k = Sha256(key.data(), key.size());
  // First point strictly above the key; the owner is the point before it.
  auto it = std::upper_bound(points_.begin(), points_.end(), k,
                             [](const Digest& key_hash, const Point& p) { return Compare(key_hash, p.hash) < 0; });
  if (it == points_.begin()) it = points_.end();  // below every point: wrap around
  return resources_[std::prev(it)->resource];
}

::Shard ConsistentHash::ToShardPb(std::string_view uuid) const {
  ::Shard shard;
  shard.set_uuid(std::string(uuid));
  shard.mutable_hashes()->Reserve(static_cast<int>(points_.size()));
  for (const Point& p : points_) {
    ::ResourceHash* h = shard.add_hashes();
    h->set_hash(Base64Encode(std::string_view(reinterpret_cast<const char*>(p.hash.data()), p.hash.size())));
    h->set_resource_id(resources_[p.resource]);
  }
  return shard;
}

}  // namespace kuv::utils
