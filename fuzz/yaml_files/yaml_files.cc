// The YAML files the runtime reads, each read from a file the way its
// reader reads it: the input is written as the cluster file, the version
// file and the database credentials file under a private root, and every
// reader of those files runs on it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "controller/secontrollerintf/secontrollerintf.h"
#include "fuzz/common.h"
#include "infra/cluster_nodes.h"
#include "infra/db.h"
#include "infra/paths.h"
#include "infra/texts.h"
#include "utils/yaml.h"

namespace {


void Put(const char* system_path, const uint8_t* data, size_t size) {
  std::ofstream out(kuv::infra::SystemPath(system_path), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kuv::fuzz::QuietLogs();
  kuv::fuzz::UsePrivateRoot("yaml");
  for (const char* p : {kuv::infra::kClusterConfFile, kuv::infra::kVersionFile, kuv::infra::kCredentialsPath}) {
    std::filesystem::create_directories(std::filesystem::path(kuv::infra::SystemPath(p)).parent_path());
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Put(kuv::infra::kClusterConfFile, data, size);
  Put(kuv::infra::kVersionFile, data, size);
  Put(kuv::infra::kCredentialsPath, data, size);
  (void)kuv::infra::ClusterUuidFromFile();
  (void)kuv::infra::ControllerFullVersion();
  (void)kuv::controller::secontrollerintf::GetVersionData();
  (void)kuv::infra::ReadDbLogin();
  return 0;
}
