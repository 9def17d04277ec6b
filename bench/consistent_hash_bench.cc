// Ring lookup against its floor: one SHA-256 of the key. A lookup should cost
// little more than that digest (a bisection over the points, no allocation).

#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "utils/consistent_hash.h"

namespace {

std::vector<std::string> Keys() {
  std::vector<std::string> keys;
  for (int i = 0; i < 1024; ++i) keys.push_back("virtualservice-" + std::to_string(i * 7919));
  return keys;
}

void BM_Sha256OfKey(benchmark::State& state) {
  const auto keys = Keys();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  size_t i = 0;
  for (auto _ : state) {
    const std::string& k = keys[i++ & 1023];
    SHA256(reinterpret_cast<const unsigned char*>(k.data()), k.size(), digest);
    benchmark::DoNotOptimize(digest);
  }
}
BENCHMARK(BM_Sha256OfKey);

void BM_RingFindResource(benchmark::State& state) {
  std::vector<std::string> members;
  for (int i = 0; i < state.range(0); ++i) members.push_back("member" + std::to_string(i) + "@node");
  const auto ring = kuv::utils::NewConsistentHash(members);
  const auto keys = Keys();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ring.FindResource(keys[i++ & 1023]));
  }
}
BENCHMARK(BM_RingFindResource)->Arg(3)->Arg(16);

}  // namespace

int main(int argc, char** argv) {
  return kuv::bench::RunWithRatios(argc, argv,
                                   {{"BM_RingFindResource/3", "BM_Sha256OfKey"},
                                    {"BM_RingFindResource/16", "BM_Sha256OfKey"}});
}
