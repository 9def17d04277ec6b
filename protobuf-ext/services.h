// What the set-defaults and secret walks need from outside the registry: the
// name lookup of stored objects and the field cipher. Both sit behind small
// interfaces so that the layers above (the database access of the worker
// runtime) can supply them at start-up without this library depending on
// them, and so that tests can count lookups or fail a single field.
//
// The Set functions run on the start-up thread (in tests, between walks),
// before the first dispatch; walks read the installed services without locks.
// Neither service is owned here: whatever is installed must outlive every
// walk.
#pragma once

#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace kuv::infra {
class DbTransaction;
}  // namespace kuv::infra

namespace kuv::ext {

// Finds the uuid of the stored object of type `model` named `name` that is
// visible to `tenant` (every tenant's objects when it is empty), through the
// caller's database handle. The empty text with no error when nothing has
// that name.
class NameLookup {
 public:
  virtual ~NameLookup() = default;
  virtual absl::StatusOr<std::string> GetUuidFromName(std::string_view model, std::string_view name,
                                                      std::string_view tenant, infra::DbTransaction* db) = 0;
};

// Turns one clear value into its stored envelope and back, under the system
// key.
class FieldCipher {
 public:
  virtual ~FieldCipher() = default;
  virtual absl::StatusOr<std::string> Encrypt(std::string_view text) = 0;
  virtual absl::StatusOr<std::string> Decrypt(std::string_view envelope) = 0;
};

// Installs the name lookup; null restores the built-in one, which has no
// database and so fails every lookup (each such field keeps its default
// name). Gives the one it replaced.
NameLookup* SetNameLookup(NameLookup* lookup);
NameLookup& GetNameLookup();

// Installs the field cipher; null restores the built-in one: the cipher of
// the worker runtime with the key file (utils/field_cipher.h). Gives the one
// it replaced.
FieldCipher* SetFieldCipher(FieldCipher* cipher);
FieldCipher& GetFieldCipher();

}  // namespace kuv::ext
