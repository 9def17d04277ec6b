/*
 * Turns text into an encrypted JSON envelope and back. Encrypt obtains the key, draws a fresh IV,
 * pads the text, runs the cipher and encodes both parts; Decrypt obtains the key the same way and
 * hands over to DecryptWithKey, which checks the envelope's shape and lengths before deciphering
 * and then checks the padding. Both directions share CipherFor, which picks the cipher by key
 * length, and RunCipher. Key copies and intermediate plain text are overwritten before their
 * buffers are released.
 */
#include "utils/field_cipher.h"

#include <glog/logging.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>

#include "absl/cleanup/cleanup.h"
#include "absl/status/status.h"
#include "absl/strings/cord.h"
#include "infra/paths.h"
#include "utils/base64.h"
#include "utils/file.h"
#include "utils/texts.h"

namespace kuv::utils {
namespace {

constexpr size_t kBlock = 16;
constexpr size_t kIvLength = 16;

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// OPENSSL_cleanse is used because a plain memset on a buffer about to be freed may be optimised
// away. The string keeps its length; only its bytes are cleared.
void Wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

absl::Status Logged(absl::Status s) {
  LOG(ERROR) << s.message();
  return s;
}

// A failure of the key file's, not of the text.
absl::Status OfKeyFile(absl::Status s) {
  // The payload leaves code and message as they were, so callers recognise a key file failure by
  // looking up this payload, not by the status code.
  s.SetPayload(kKeyUnreadablePayload, absl::Cord("1"));
  return s;
}

absl::StatusOr<const EVP_CIPHER*> CipherFor(size_t key_length) {
  switch (key_length) {
    case 16:
      return EVP_aes_128_cbc();
    case 24:
      return EVP_aes_192_cbc();
    case 32:
      return EVP_aes_256_cbc();
    default:
      return absl::InvalidArgumentError(texts::CipherBadKeyLength(key_length));
  }
}

// PKCS #7: 1 to 16 bytes, each holding the count.
std::string Pad(std::string_view text) {
  // The count is never 0: 5 bytes of text get 11 bytes of value 11, while 16 bytes or an empty
  // text get a whole extra block of 16s. That is what lets Unpadded always read a count from the
  // last byte.
  const size_t p = kBlock - text.size() % kBlock;
  std::string out;
  // Reserving the full size avoids a reallocation, which would leave a copy of the text in freed
  // memory.
  out.reserve(text.size() + p);
  out.append(text);
  out.append(p, static_cast<char>(p));
  return out;
}

// Runs AES-CBC over whole blocks in one direction; no padding of its own.
absl::StatusOr<std::string> RunCipher(const EVP_CIPHER* cipher, std::string_view key, std::string_view iv,
                                      std::string_view in, bool encrypt) {
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return absl::InternalError(texts::kCipherFailed);
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* v = reinterpret_cast<const unsigned char*>(iv.data());
  // OpenSSL takes no lengths here and reads as many key and IV bytes as the cipher needs. Callers
  // must therefore pass a key whose size chose the cipher through CipherFor, and an IV of
  // kIvLength bytes.
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, k, v, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return absl::InternalError(texts::kCipherFailed);
  }
  // One block more than the input, as room for what the update and final calls may write; the
  // resize below cuts it to the bytes produced.
  std::string out(in.size() + kBlock, '\0');
  int n = 0;
  int tail = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_CipherUpdate(ctx.get(), o, &n, reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), o + n, &tail) != 1) {
    // When decrypting, the buffer may already hold part of the plain text.
    Wipe(out);
    return absl::InternalError(texts::kCipherFailed);
  }
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

// Length of the text in front of a strict PKCS #7 padding, or an error. The
// check looks at the whole last block whatever its bytes say, so its time
// does not tell how much of the padding was right.
absl::StatusOr<size_t> Unpadded(std::string_view plain) {
  const size_t n = plain.size();  // a positive multiple of kBlock
  const auto p = static_cast<uint8_t>(plain[n - 1]);
  // Faults are gathered with bitwise operators, which unlike && and || evaluate both sides. For a
  // last byte of 3, the bytes at i = 1 to 3 must equal 3 and those at i = 4 to 16 are read but add
  // nothing; a 16-byte input then gives a text length of 13.
  unsigned bad = (p == 0) | (p > kBlock);
  for (size_t i = 1; i <= kBlock; ++i) {
    const auto b = static_cast<uint8_t>(plain[n - i]);
    bad |= static_cast<unsigned>(i <= p) & static_cast<unsigned>(b != p);
  }
  if (bad != 0) return absl::InvalidArgumentError(texts::kCipherBadPadding);
  return n - p;
}

absl::StatusOr<std::string> TextMember(const nlohmann::json& obj, const char* name, const char* missing) {
  auto it = obj.find(name);
  // A member that is present but not a string is reported like a missing one.
  if (it == obj.end() || !it->is_string()) return absl::InvalidArgumentError(missing);
  return it->get<std::string>();
}

absl::StatusOr<std::string> DecryptWithKey(std::string_view envelope, std::string_view key) {
  // With exceptions off, malformed input yields a discarded value instead of a throw, so it is
  // tested before any member is looked up.
  const nlohmann::json doc = nlohmann::json::parse(envelope, /*cb=*/nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return absl::InvalidArgumentError(texts::kCipherNotJson);
  if (!doc.is_object()) return absl::InvalidArgumentError(texts::kCipherNotObject);
  absl::StatusOr<std::string> iv_text = TextMember(doc, "iv", texts::kCipherNoIv);
  if (!iv_text.ok()) return iv_text.status();
  absl::StatusOr<std::string> str_text = TextMember(doc, "str", texts::kCipherNoStr);
  if (!str_text.ok()) return str_text.status();

  absl::StatusOr<std::string> iv = Base64Decode(*iv_text);
  if (!iv.ok()) return absl::InvalidArgumentError(texts::kCipherIvNotBase64);
  absl::StatusOr<std::string> sealed = Base64Decode(*str_text);
  if (!sealed.ok()) return absl::InvalidArgumentError(texts::kCipherStrNotBase64);
  if (iv->size() != kIvLength) return absl::InvalidArgumentError(texts::CipherBadIvLength(iv->size()));
  // Even an empty text is sealed as one full block, so an empty cipher text cannot come from
  // Encrypt. Unpadded also relies on this check, as it reads the last 16 bytes unconditionally.
  if (sealed->empty() || sealed->size() % kBlock != 0) {
    return absl::InvalidArgumentError(texts::CipherBadTextLength(sealed->size()));
  }

  absl::StatusOr<const EVP_CIPHER*> cipher = CipherFor(key.size());
  if (!cipher.ok()) return cipher.status();
  absl::StatusOr<std::string> plain = RunCipher(*cipher, key, *iv, *sealed, /*encrypt=*/false);
  if (!plain.ok()) return plain.status();
  absl::StatusOr<size_t> length = Unpadded(*plain);
  if (!length.ok()) {
    Wipe(*plain);
    return length.status();
  }
  // Built from pointer and length, so zero bytes inside the text survive; the deciphered buffer
  // with its padding can then be wiped.
  std::string text(plain->data(), *length);
  Wipe(*plain);
  return text;
}

}  // namespace

absl::StatusOr<std::string> RandomLetters(size_t n) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  // 208 = 4 x 52: bytes from 208 up are drawn again, so every letter keeps
  // exactly four of the accepted byte values.
  constexpr unsigned kAccept = 208;
  std::string out;
  out.reserve(n);
  unsigned char buf[32];
  // Each round draws 32 bytes and skips the rejected ones, so the number of rounds varies. Byte
  // 207 gives 207 % 52 = 51, the letter Z, while 208 is skipped.
  while (out.size() < n) {
    if (RAND_bytes(buf, sizeof buf) != 1) return absl::UnavailableError(texts::kCipherRandomFailed);
    for (unsigned char b : buf) {
      if (b < kAccept && out.size() < n) out.push_back(kLetters[b % 52]);
    }
  }
  OPENSSL_cleanse(buf, sizeof buf);
  return out;
}

absl::StatusOr<std::string> GetKey(std::string_view key) {
  if (!key.empty()) return std::string(key);
  absl::StatusOr<std::string> content = ReadFile(infra::SystemPath(kEncryptionKeyPath));
  if (!content.ok()) {
    const std::string why = texts::CipherKeyFileUnreadable(std::string(content.status().message()));
    // The code from ReadFile is kept, so a missing file stays distinguishable from one that may
    // not be read.
    return Logged(OfKeyFile(absl::Status(content.status().code(), why)));
  }
  return content;
}

absl::StatusOr<std::string> Encrypt(std::string_view text, std::string_view key) {
  absl::StatusOr<std::string> k = GetKey(key);
  if (!k.ok()) return Logged(k.status());
  // Runs on every return below, including the error paths.
  absl::Cleanup wipe_key = [&k] { Wipe(*k); };

  // The letters' 16 bytes serve directly as the IV. It is drawn anew per call, so equal texts
  // under one key give different envelopes.
  absl::StatusOr<std::string> iv = RandomLetters(kIvLength);
  if (!iv.ok()) return Logged(iv.status());
  absl::StatusOr<const EVP_CIPHER*> cipher = CipherFor(k->size());
  // A key file that holds no key (being written anew, say) is the file's.
  if (!cipher.ok()) return Logged(key.empty() ? OfKeyFile(cipher.status()) : cipher.status());

  std::string padded = Pad(text);
  absl::StatusOr<std::string> sealed = RunCipher(*cipher, *k, *iv, padded, /*encrypt=*/true);
  // Wiped before the result is tested, so success and failure both clear the padded text.
  Wipe(padded);
  if (!sealed.ok()) return Logged(sealed.status());
  // Base64 needs no JSON escaping.
  return "{\"iv\":\"" + Base64Encode(*iv) + "\",\"str\":\"" + Base64Encode(*sealed) + "\"}";
}

absl::StatusOr<std::string> Decrypt(std::string_view envelope, std::string_view key) {
  // Placed before GetKey so that an empty field can be read even while the key file is
  // unavailable.
  if (envelope.empty()) return std::string();
  absl::StatusOr<std::string> k = GetKey(key);
  if (!k.ok()) return Logged(k.status());
  absl::Cleanup wipe_key = [&k] { Wipe(*k); };
  absl::StatusOr<std::string> text = DecryptWithKey(envelope, *k);
  if (!text.ok()) return Logged(text.status());
  return text;
}

}  // namespace kuv::utils
