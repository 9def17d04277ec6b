/*
 * Keeps the current name lookup and field cipher in two atomic pointers that start at built-in
 * objects, so the getters have something to dereference even when nothing was installed.
 */
#include "protobuf-ext/services.h"

#include <atomic>

#include "absl/status/status.h"
#include "protobuf-ext/texts.h"
#include "utils/field_cipher.h"

namespace kuv::ext {
namespace {

class NoDatabase final : public NameLookup {
 public:
  absl::StatusOr<std::string> GetUuidFromName(std::string_view, std::string_view, std::string_view,
                                              infra::DbTransaction*) override {
    return absl::FailedPreconditionError(kNoNameLookup);
  }
};

class KeyFileCipher final : public FieldCipher {
 public:
  absl::StatusOr<std::string> Encrypt(std::string_view text) override { return utils::Encrypt(text); }
  absl::StatusOr<std::string> Decrypt(std::string_view envelope) override { return utils::Decrypt(envelope); }
};

NoDatabase g_no_database;
KeyFileCipher g_key_file_cipher;
std::atomic<NameLookup*> g_lookup{&g_no_database};
std::atomic<FieldCipher*> g_cipher{&g_key_file_cipher};

}  // namespace

NameLookup* SetNameLookup(NameLookup* lookup) {
  // Null is swapped for the built-in before the exchange, so the pointer never becomes null. The
  // release half pairs with the getter's acquire load: a thread that sees the new pointer also
  // sees the object's construction.
  return g_lookup.exchange(lookup != nullptr ? lookup : &g_no_database, std::memory_order_acq_rel);
}
NameLookup& GetNameLookup() { return *g_lookup.load(std::memory_order_acquire); }

FieldCipher* SetFieldCipher(FieldCipher* cipher) {
  return g_cipher.exchange(cipher != nullptr ? cipher : &g_key_file_cipher, std::memory_order_acq_rel);
}
FieldCipher& GetFieldCipher() { return *g_cipher.load(std::memory_order_acquire); }

}  // namespace kuv::ext
