// How the writers class each failure a save can meet: only the change's own
// content gives a change up; a table's state, the server's or the host's, a
// row of another object not stored yet and a fault of the code keep it.
// The table holds the failures the models, the access layer and the JSON
// layer make, made by their own functions where they have one, and the
// server's as the access layer tags them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/cord.h"
#include "infra/db.h"
#include "models/table_sql.h"
#include "utils/field_cipher.h"

namespace kuv::infra {
namespace {

// A failure of the server's, as the access layer gives it.
absl::Status Server(const char* state, const char* text) {
  // The status code is the same Internal that the table's "an internal error" row carries, and
  // that row is expected to be a code fault. The payload is what sets a server's failure apart:
  // Server("55P03", ...) must come out as server state although its code alone would suggest a
  // fault of the code.
  absl::Status s = absl::InternalError(text);
  // The state is attached as its bare five characters, under the key that marks a failure as the
  // server's. Under another key, the rows made here would be plain internal errors.
  s.SetPayload("kuv.db/sqlstate", absl::Cord(state));
  return s;
}

// Turns a kind into words so that a failed comparison prints "own data" against "missing row"
// rather than two enum numbers. The switch has no default label, which lets a compiler that warns
// about unhandled enumerators point here when a kind is added.
const char* Name(FailureKind k) {
  switch (k) {
    case FailureKind::kOwnData:
      return "own data";
    case FailureKind::kServerState:
      return "server state";
    case FailureKind::kMissingRow:
      return "missing row";
    case FailureKind::kCodeFault:
      return "code fault";
  }
  // Reached only for a value outside the four kinds above. No row expects "?", so such a value
  // fails the comparison.
  return "?";
}

// One failure and the kind it must be given. The status is held by value, so a mark or payload has
// to be set before the table is built; a later change to the local variable would not reach the
// row.
struct Case {
  const char* what;
  absl::Status status;
  // Decides both expectations of the loop: the kind itself, and whether the failure counts as a
  // refusal of the change's own data.
  FailureKind kind;
};

// The status code alone cannot decide the kind. FailedPrecondition appears under all four: a
// marked reference whose row went is a missing row, a missing column is server state, a missing
// required field is own data, and a transaction used after its end is a code fault. NotFound and
// AlreadyExists are split in the same manner, so payloads and message texts count too.
TEST(FailureKinds, OnlyTheChangesOwnContentGivesItUp) {
  // The wording is that of the unmarked look-up further down, which names host-1. Both must be a
  // missing row, so this text has to be enough even where nobody set the mark.
  absl::Status missing_ref = absl::NotFoundError("db couldn't find id for uuid cloud-1");
  MarkMissingRow(missing_ref, "cloud", "cloud-1");
  // A failed precondition that carries no mark and no known text falls to server state, as the
  // "something new" row shows. This one carries the mark and must be a missing row instead.
  absl::Status gone_ref = absl::FailedPreconditionError(
      "reference cloud_ref names cloud cloud-1, which is no longer stored");
  MarkMissingRow(gone_ref, "cloud", "cloud-1");
  absl::Status key_away = absl::FailedPreconditionError("the cipher's key file cannot be read");
  // The payload key is the cipher's own constant, so the test follows a change of its value. An
  // unreadable key file is a condition of the host and says nothing about the change, which is
  // therefore kept.
  key_away.SetPayload(utils::kKeyUnreadablePayload, absl::Cord("1"));
  // Rows are grouped by the reason for their kind. Where a row spells out its message by hand, it
  // does not follow when the code that makes the message is reworded, so both have to be changed
  // together; the unique-index rows call the functions that make them and do follow.
  const std::vector<Case> cases = {
      // The server's refusals of the statement's own values.
      {"a value too long", Server("22001", "value too long for type character varying(64)"), FailureKind::kOwnData},
      {"a text that is no number", Server("22P02", "invalid input syntax for type bigint"), FailureKind::kOwnData},
      {"a check", Server("23514", "new row violates check constraint"), FailureKind::kOwnData},
      {"a unique value of its own", Server("23505", "duplicate key value violates unique constraint"),
       FailureKind::kOwnData},
      {"a row too large for an index", Server("54000", "index row size exceeds maximum"), FailureKind::kOwnData},
      // Another object's row, which may be on its way.
      {"a foreign key", Server("23503", "insert or update violates foreign key constraint"), FailureKind::kMissingRow},
      {"a reference look-up that found no row", missing_ref, FailureKind::kMissingRow},
      {"an unmarked look-up that found no row", absl::NotFoundError("db couldn't find id for uuid host-1"),
       FailureKind::kMissingRow},
      {"a reference whose row went", gone_ref, FailureKind::kMissingRow},
      // A table's state and the server's.
      {"no unique index for a create", Server("42P10", "there is no unique or exclusion constraint"),
       FailureKind::kServerState},
      {"the unique uuid index missing", models::NoUniqueUuidIndexError("api_cloudproperties"),
       FailureKind::kServerState},
      {"the unique uuid index invalid", models::UuidIndexFaultError({"api_cloudproperties", "invalid"}),
       FailureKind::kServerState},
      {"the unique uuid index deferrable", models::UuidIndexFaultError({"api_cloudproperties", "a deferrable index"}),
       FailureKind::kServerState},
      {"rows a lost index let double (server)", Server("21000", "more than one row returned by a subquery"),
       FailureKind::kServerState},
      {"rows a lost index let double (reference)",
       absl::FailedPreconditionError("reference cloud_ref (cloud cloud-1) names a uuid that more than one stored row "
                                     "carries"),
       FailureKind::kServerState},
      {"rows a lost index let double (look-up)", absl::FailedPreconditionError("found multiple objects for uuid c-1"),
       FailureKind::kServerState},
      {"a column missing", absl::FailedPreconditionError("table api_pool has no column vrf_ref_id"),
       FailureKind::kServerState},
      {"a table missing", Server("42P01", "relation \"api_pool\" does not exist"), FailureKind::kServerState},
      {"a lock time-out", Server("55P03", "canceling statement due to lock timeout"), FailureKind::kServerState},
      {"a full disk", Server("53100", "could not extend file"), FailureKind::kServerState},
      {"a cancel", Server("57014", "canceling statement due to user request"), FailureKind::kServerState},
      {"a read-only database", Server("25006", "cannot execute INSERT in a read-only transaction"),
       FailureKind::kServerState},
      {"a permission revoked", Server("42501", "permission denied for table api_pool"), FailureKind::kServerState},
      {"a connection", absl::UnavailableError("database connection failed"), FailureKind::kServerState},
      {"no free connection", absl::DeadlineExceededError("no free database connection"), FailureKind::kServerState},
      {"a create another writer won", absl::AlreadyExistsError("another transaction created pool-1 first"),
       FailureKind::kServerState},
      {"a batch cut short", absl::AbortedError("not run: an earlier statement of its batch failed"),
       FailureKind::kServerState},
      {"the key file away", key_away, FailureKind::kServerState},
      {"a failure nobody named", absl::FailedPreconditionError("something new"), FailureKind::kServerState},
      // The change's own content, as this process finds it.
      {"a text a parameter cannot carry",
       absl::InvalidArgumentError("bound value $3 holds a NUL byte, which a text parameter cannot carry"),
       FailureKind::kOwnData},
      {"a text the JSON view cannot hold", absl::InvalidArgumentError("field \"name\" is not valid UTF-8"),
       FailureKind::kOwnData},
      {"a required field missing (encode)",
       absl::InvalidArgumentError("cannot encode Pool: missing required fields: name"), FailureKind::kOwnData},
      {"a required field missing (JSON)", absl::FailedPreconditionError("missing required fields: name"),
       FailureKind::kOwnData},
      {"a value of the wrong form", absl::InvalidArgumentError("wrong JSON type under key \"uuid\""),
       FailureKind::kOwnData},
      {"a number out of range", absl::OutOfRangeError("port 70000"), FailureKind::kOwnData},
      {"its own row not stored", absl::NotFoundError("record not found"), FailureKind::kOwnData},
      {"a create where the row is stored",
       absl::AlreadyExistsError("you wanted to create, but this would've done an update"), FailureKind::kOwnData},
      {"an update where no row is stored",
       absl::FailedPreconditionError("you wanted to update, but this would've done a create"), FailureKind::kOwnData},
      // Faults of the code.
      {"an internal error", absl::InternalError("unknown model shape"), FailureKind::kCodeFault},
      {"a stored row that does not decode", absl::DataLossError("stored pool does not parse"),
       FailureKind::kCodeFault},
      {"something not built", absl::UnimplementedError("no handler"), FailureKind::kCodeFault},
      {"a model not registered", absl::NotFoundError("no model registered as Gadget"), FailureKind::kCodeFault},
      {"a transaction used after its end", absl::FailedPreconditionError("database transaction already ended"),
       FailureKind::kCodeFault},
  };
  for (const Case& c : cases) {
    // Adds the row's description to a failure inside this iteration, since the line number is the
    // same for every row.
    SCOPED_TRACE(c.what);
    EXPECT_STREQ(Name(ClassifyFailure(c.status)), Name(c.kind)) << c.status;
    // Checked in both directions: true for the own-data rows and false for the rest. A foreign key
    // refusal (23503) also comes from the database, yet must give false, because the row it names
    // may still arrive.
    EXPECT_EQ(IsDbRefusalOfOwnData(c.status), c.kind == FailureKind::kOwnData) << c.status;
  }
}

// The name of the awaited object has two sources: the mark set by MarkMissingRow, or, for a
// foreign key refusal, the server's message passed on unchanged.
TEST(FailureKinds, AMissingRowNamesTheObjectItWaitsFor) {
  absl::Status marked = absl::NotFoundError("db couldn't find id for uuid cloud-7");
  MarkMissingRow(marked, "cloud", "cloud-7");
  // The two marked parts are joined by one space: "cloud" and "cloud-7" give "cloud cloud-7". The
  // status text, which names only the uuid, is not what is returned.
  EXPECT_EQ(MissingRowOf(marked), "cloud cloud-7");
  // The server's foreign key says which key in its own words.
  EXPECT_EQ(MissingRowOf(Server("23503", "Key (host_ref_id)=(12) is not present in table \"api_host\"")),
            "Key (host_ref_id)=(12) is not present in table \"api_host\"");
  // A failure that waits for no row gives the empty text.
  EXPECT_EQ(MissingRowOf(absl::InternalError("unknown model shape")), "");
  // The table above holds failures only, so success is checked here: it must not count as a
  // refusal.
  EXPECT_FALSE(IsDbRefusalOfOwnData(absl::OkStatus()));
}

}  // namespace
}  // namespace kuv::infra
