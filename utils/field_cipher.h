// Field encryption: the stored form of sensitive text fields. Encrypt turns a
// text into the envelope {"iv":"<Base64>","str":"<Base64>"} (no whitespace,
// that member order) holding the AES-CBC cipher text (PKCS #7 padding) and its
// initialisation vector of 16 random ASCII letters; Decrypt turns an envelope
// back into the text. Other controller processes read and write the same
// envelopes with the same key file, so the format is fixed.
//
// The key is the raw content of the key file (16, 24 or 32 bytes select
// AES-128, -192 or -256), read anew on every call. Failures are logged at
// error level and returned; no log line or error quotes the text, the
// envelope or the key. Thread-safe: no shared state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace kuv::utils {

// The key file, under the root prefix (infra/paths.h).
inline constexpr std::string_view kEncryptionKeyPath = "/var/lib/kuv/ca/private/encryption_key.bin";

// Marks a failure that comes from the key file (it cannot be read, or does
// not hold a key) rather than from the text: a condition of the host that
// may pass (a key file moved away for a moment, a full file table).
inline constexpr char kKeyUnreadablePayload[] = "kuv.cipher/key-unreadable";

// key when it is not empty, else the content of the key file.
absl::StatusOr<std::string> GetKey(std::string_view key);

// The envelope of text. An empty key means the key file.
absl::StatusOr<std::string> Encrypt(std::string_view text, std::string_view key = {});

// The text of an envelope. An empty envelope gives the empty text without
// reading the key. Refuses an envelope that is not of the written form or
// whose padding does not check out (the sign of a wrong key or a damaged
// cipher text): nothing authenticates the cipher text, so the padding is
// the one check there is.
absl::StatusOr<std::string> Decrypt(std::string_view envelope, std::string_view key = {});

// n ASCII letters, each drawn uniformly from a-z and A-Z by the secure
// random source.
absl::StatusOr<std::string> RandomLetters(size_t n);

}  // namespace kuv::utils
