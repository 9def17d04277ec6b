// The node file (the controller nodes of the cluster, JSON), read from a
// file under a private root the way the runtime reads it: the map of its
// members and the list of node names a ZooKeeper session would be opened on.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/common.h"
#include "infra/cluster_nodes.h"
#include "infra/paths.h"
#include "infra/texts.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kuv::fuzz::QuietLogs();
  kuv::fuzz::UsePrivateRoot("nodes");
  std::filesystem::create_directories(
      std::filesystem::path(kuv::infra::SystemPath(kuv::infra::kZkServersFile)).parent_path());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::ofstream out(kuv::infra::SystemPath(kuv::infra::kZkServersFile), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  (void)kuv::infra::ReadZkServersFile();
  (void)kuv::infra::GetZkServersList();
  return 0;
}
