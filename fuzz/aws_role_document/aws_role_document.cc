// The instance role's document as the cloud connector reads it from the
// cloud's instance-metadata service (the JSON text at
// "iam/security-credentials/<role>/"), decoded into the credentials that
// sign the cloud's API calls. Decoded credentials always carry a key id.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "controller/cloudconnector/aws/api/aws_access.h"
#include "fuzz/common.h"

namespace cc = kuv::controller::cloudconnector;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kuv::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::optional<kuv::controller::cloudconnector::aws::Credentials> set =
      cc::DecodeRoleDocument(kuv::fuzz::AsText(data, size));
  if (set.has_value() && set->access_key_id.empty()) __builtin_trap();
  return 0;
}
