// The set-defaults and secret walks against same-run baselines:
// - Encrypt then Decrypt of a Cloud with three secrets, beside three values
//   enciphered and deciphered with the key in memory: the gap is the walk
//   and the key file read anew for every value;
// - SetDefaultValues of an empty VirtualService with its four name lookups
//   answered from memory, beside the plain schema defaults of the same
//   message: the gap is the walk and the lookup calls.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>

#include "bench/ratio_reporter.h"
#include "cloud_objects.pb.h"
#include "infra/paths.h"
#include "protobuf-ext/registry.h"
#include "protobuf-ext/schema_defaults.h"
#include "protobuf-ext/services.h"
#include "tests/support/servers.h"
#include "utils/field_cipher.h"
#include "vs.pb.h"

namespace {

constexpr char kKey[] = "0123456789abcdef0123456789ABCDEF";

// A root of the benchmark's own holding the key file: a folder of its own
// (MakeTestDir), not a name of the shared temporary folder that another
// user can make first.
class KeyRoot {
 public:
  KeyRoot() {
    std::string error;
    root_ = kuv::testing::MakeTestDir("kuv-bench-", &error);
    if (root_.empty()) {
      std::fprintf(stderr, "%s\n", error.c_str());
      std::exit(1);
    }
    std::filesystem::create_directories(root_ / "var/lib/kuv/ca/private");
    std::ofstream(root_ / "var/lib/kuv/ca/private/encryption_key.bin", std::ios::binary) << kKey;
    kuv::infra::SetRootPrefixForTest(root_.string());
  }
  ~KeyRoot() { kuv::testing::RemoveTestDir(root_); }

 private:
  std::filesystem::path root_;
};

Cloud CloudWithThreeSecrets() {
  Cloud cloud;
  cloud.set_uuid("cloud-bench");
  cloud.set_name("bench");
  cloud.mutable_vcenter_configuration()->set_password("vcenter-password-0123");
  cloud.mutable_openstack_configuration()->set_password("openstack-password-45");
  cloud.mutable_nsx_configuration()->set_nsx_manager_password("nsx-password-6789");
  return cloud;
}

void BM_EncryptDecryptCloud(benchmark::State& state) {
  KeyRoot root;
  Cloud cloud = CloudWithThreeSecrets();
  for (auto _ : state) {
    if (!kuv::ext::Encrypt(&cloud).ok() || !kuv::ext::Decrypt(&cloud).ok()) state.SkipWithError("cipher failed");
    benchmark::DoNotOptimize(cloud);
  }
}
BENCHMARK(BM_EncryptDecryptCloud);

void BM_ThreeValuesKeyInMemory(benchmark::State& state) {
  const Cloud cloud = CloudWithThreeSecrets();
  const std::string values[] = {cloud.vcenter_configuration().password(), cloud.openstack_configuration().password(),
                                cloud.nsx_configuration().nsx_manager_password()};
  for (auto _ : state) {
    for (const std::string& v : values) {
      auto env = kuv::utils::Encrypt(v, kKey);
      auto text = env.ok() ? kuv::utils::Decrypt(*env, kKey) : env;
      if (!text.ok()) state.SkipWithError("cipher failed");
      benchmark::DoNotOptimize(text);
    }
  }
}
BENCHMARK(BM_ThreeValuesKeyInMemory);

// Answers name lookups from a table in memory.
class MemoryLookup final : public kuv::ext::NameLookup {
 public:
  MemoryLookup() : previous_(kuv::ext::SetNameLookup(this)) {}
  ~MemoryLookup() override { kuv::ext::SetNameLookup(previous_); }

  absl::StatusOr<std::string> GetUuidFromName(std::string_view model, std::string_view name, std::string_view,
                                              kuv::infra::DbTransaction*) override {
    auto it = uuids_.find({std::string(model), std::string(name)});
    return it == uuids_.end() ? std::string() : it->second;
  }

 private:
  kuv::ext::NameLookup* previous_;
  const std::map<std::pair<std::string, std::string>, std::string> uuids_ = {
      {{"ApplicationProfile", "System-HTTP"}, "applicationprofile-4f1b2c"},
      {{"NetworkProfile", "System-TCP-Proxy"}, "networkprofile-8d0e1a"},
      {{"AnalyticsProfile", "System-Analytics-Profile"}, "analyticsprofile-77aa01"},
      {{"Cloud", "Default-Cloud"}, "cloud-3c9e55"}};
};

void BM_SetDefaultValuesVirtualService(benchmark::State& state) {
  MemoryLookup lookup;
  for (auto _ : state) {
    VirtualService vs;
    kuv::ext::SetDefaultValues(&vs, "", nullptr);
    benchmark::DoNotOptimize(vs);
  }
}
BENCHMARK(BM_SetDefaultValuesVirtualService);

void BM_SchemaDefaultsVirtualService(benchmark::State& state) {
  for (auto _ : state) {
    VirtualService vs;
    kuv::ext::ApplySchemaDefaults(vs);
    benchmark::DoNotOptimize(vs);
  }
}
BENCHMARK(BM_SchemaDefaultsVirtualService);

}  // namespace

int main(int argc, char** argv) {
  kuv::ext::Init();
  return kuv::bench::RunWithRatios(argc, argv,
                                   {{"BM_EncryptDecryptCloud", "BM_ThreeValuesKeyInMemory"},
                                    {"BM_SetDefaultValuesVirtualService", "BM_SchemaDefaultsVirtualService"}});
}
