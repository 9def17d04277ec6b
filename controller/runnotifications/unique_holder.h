// Who holds a unique value that a change met: the server's words of the
// refusal (its index, the index's schema and the key it found taken) read
// against the index's own definition in the catalog, and the rows that hold
// that key looked up through the index itself, whatever the key's column
// types (its values are given back to each type's input, so that a boolean
// the server wrote "t" is the boolean true), the values' text (line breaks,
// ", " inside a value of a key of several columns: each way of parting the
// text into the key's values is read) and the index's name (quotes and
// all). A look-up is one catalog read and, per way of parting the text
// (nearly always one), one read that the index serves: no scan of the
// table however many rows it holds.
//
// Stateless; the caller's transaction is used from the caller's thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "infra/db.h"

namespace kuv::controller::runnotifications {

struct UniqueHolders {
  enum class Found {
    // Rows of other objects hold the value (`holders`, their uuids).
    kHolders,
    // No other object's row holds it now, or the index is no longer there
    // by that name (dropped, or built again under another): the change may
    // be written now. Also when the server's words could not be read
    // against the index (a fault of this look-up).
    kFree,
    // The refusal does not say enough to find the holder: no key in its
    // words (a login without the right to read the row gets none), or a
    // table whose rows carry no uuid.
    kUnknown,
  };
  Found found = Found::kUnknown;
  std::vector<std::string> holders;
  // The index, as the server named it ("" when it named none).
  std::string index;
  // The key's text parts into the key's values in more than one way: a
  // holder found may hold one of the other keys, not the one the change
  // met (which may have been freed since).
  bool several_readings = false;
  // It parts in more ways than are read (a text with very many ", " in a
  // key of several columns): a holder of one of the others is not found.
  bool readings_cut = false;
};

// The holders of the unique value that refused a change (`violation`, a
// unique violation's) of the object `own_uuid`, read in `txn`. An error
// when a read failed (the index's catalog rows or the table locked, the
// database away): nothing is known then.
absl::StatusOr<UniqueHolders> FindUniqueHolders(infra::DbTransaction& txn, const infra::DbViolation& violation,
                                                std::string_view own_uuid);

// The reads FindUniqueHolders makes of the table, one per way of parting
// the key's text into its values (each gives the uuids of the rows that
// hold that key, at most two); empty when the index is not there by that
// name or the key cannot be read against it. For tests of the reads' plans.
absl::StatusOr<std::vector<infra::DbStatement>> UniqueHolderReads(infra::DbTransaction& txn,
                                                                  const infra::DbViolation& violation,
                                                                  std::string_view own_uuid);

}  // namespace kuv::controller::runnotifications
