// Reading back sensitive fields with a record of what Decrypt passes over.
//
// Decrypt returns only a failure of the top message's own sensitive fields; a
// sub-message whose field fails keeps that field and the ones after it as
// stored, and the walk goes on. A caller that must not hand out or re-save
// such an object (a re-save would wrap a still-enciphered value again) reads
// the passed-over failures here.
#pragma once

#include <string>
#include <vector>

#include "absl/status/status.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace kuv::ext {

// One sensitive field of a sub-message that failed to decipher.
struct NestedDecryptFailure {
  std::string type;     // full name of the message type that holds the field
  std::string path;     // from the top message: "vcenter_configuration.password", "sites[2].password"
  absl::Status status;  // the cipher's error, unchanged
  // Whether the stored value has the envelope's form (a JSON object with the
  // texts "iv" and "str"): then the key or the cipher text is at fault. A
  // value without that form is clear text stored as such.
  bool envelope = false;
};

// Decrypt(msg), and in *nested (cleared first) every failure of a sub-message
// that it passed over, in walk order. Never holds the value of a field.
absl::Status DecryptRecordingNested(google::protobuf::Message* msg, std::vector<NestedDecryptFailure>* nested);

}  // namespace kuv::ext
