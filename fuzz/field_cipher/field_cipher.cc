// A stored envelope of an encrypted field, decrypted with a fixed AES-128
// key (the text below, which only this target uses) and with keys of the
// other accepted lengths.
#include <cstddef>
#include <cstdint>

#include "fuzz/common.h"
#include "utils/field_cipher.h"

namespace {

// The key the seeds were made with: 16 bytes, AES-128.
constexpr char kKey[] = "fuzz-target-key!";
constexpr char kKey32[] = "fuzz-target-key-of-thirty-two-b!";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kuv::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view envelope = kuv::fuzz::AsText(data, size);
  (void)kuv::utils::Decrypt(envelope, kKey);
  (void)kuv::utils::Decrypt(envelope, kKey32);
  return 0;
}
