// The output of the controller's CRL tool as the job manager reads it back:
// the refreshed CRL (its serialization followed by its description), taken
// for a CRL of a fixed server URL. A CRL taken always keeps that URL.
#include <cstddef>
#include <cstdint>

#include "controller/jobmanager/handlers.h"
#include "fuzz/common.h"
#include "infra/envelope.h"
#include "ssl.pb.h"

namespace {

const CRL& Asked() {
  static const CRL* crl = [] {
    auto* c = new CRL;
    c->set_server_url("http://crl.example.com/ca.crl");
    c->set_update_interval(1440);
    return c;
  }();
  return *crl;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kuv::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  absl::StatusOr<CRL> crl = kuv::controller::jobmanager::DecodeCrlToolOutput(kuv::fuzz::AsText(data, size), Asked());
  if (!crl.ok()) return 0;
  if (crl->server_url() != Asked().server_url()) __builtin_trap();
  // Stored back into the profile as the job stores it.
  (void)kuv::infra::ProtobufSerialize(&*crl);
  return 0;
}
