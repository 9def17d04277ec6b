// The public key of a service engine as its secure-channel mapping row
// records it. Stands in for the secure-channel database model: the row's
// "config" column holds the SecureChannelMapping message as JSON.
#pragma once

#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace kuv::infra {
class Db;
}  // namespace kuv::infra

namespace kuv::controller::segrpcauthserver {

// The mapping row with this uuid (the lowest id): NotFound when there is
// none; another error when the database cannot be read. The value is the
// row's decoded pub_key_pem, "" when the record cannot be decoded or has no
// key.
absl::StatusOr<std::string> ReadSePublicKeyPem(infra::Db& db, std::string_view se_uuid);

// The row's record decoded from its stored JSON; "" when it cannot be.
std::string PublicKeyPemOfRecord(std::string_view stored);

}  // namespace kuv::controller::segrpcauthserver
