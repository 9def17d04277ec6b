// The body of an error reply as the REST session handles it: decoded when
// the client may walk it, its secrets masked, and turned into the text the
// caller's error and the log line carry.
#include <cstddef>
#include <cstdint>

#include "fuzz/common.h"
#include "sdk/session/reply_body.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kuv::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)kuv::sdk::session_internal::ErrorBodyText(kuv::fuzz::AsText(data, size));
  return 0;
}
