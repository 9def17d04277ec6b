// One stored object's configuration message, read by uuid through the
// process's database handle in a read-only transaction of its own.
// Stateless; thread-safe.
#pragma once

#include <memory>
#include <string_view>

#include <google/protobuf/message.h>

#include "absl/status/statusor.h"

namespace kuv::utils {

// The message of the first row (lowest id) of model's table whose uuid is
// `uuid`, decrypted. NotFound "record not found" when there is none;
// Unavailable without a database; Internal when the row does not decode.
absl::StatusOr<std::unique_ptr<google::protobuf::Message>> ReadStoredObject(std::string_view model,
                                                                             std::string_view uuid);

// The same, as message type T.
template <typename T>
absl::StatusOr<std::unique_ptr<T>> ReadStored(std::string_view model, std::string_view uuid) {
  auto m = ReadStoredObject(model, uuid);
  if (!m.ok()) return m.status();
  if ((*m)->GetDescriptor() != T::descriptor()) return absl::InternalError("stored object of another type");
  return std::unique_ptr<T>(static_cast<T*>(m->release()));
}

}  // namespace kuv::utils
