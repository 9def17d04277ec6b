// Configuration diffs: what changed between two versions of a stored object,
// computed on their JSON forms, recorded as numbered rows of
// "infrastructure_diff" inside the storing transaction, and replayed
// forwards or backwards on a copy of the object.
//
// A payload is a JSON object with one member: "create" (the new object),
// "delete" (the old object) or "update" (a list of changes, each {"to":
// path, "before": old value, "after": new value}, one of the two values may
// be absent). Paths are "root", then ".member" per object step and "@index"
// per list element.
//
// Stateless; every function may run from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "nlohmann/json.hpp"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace kuv::infra {

class DbTransaction;

inline constexpr char kNoDiff[] = "No diff...";
inline constexpr char kWroteDiff[] = "Wrote diff #%v for uuid %v";
inline constexpr char kSavingCreate[] = "Saving CREATE diff for ";
inline constexpr char kSavingDelete[] = "Saving DELETE diff for ";
inline constexpr char kSavingUpdate[] = "Saving UPDATE diff for ";
inline constexpr char kUnrecognizedType[] = "Didn't recognize type of %+v";
inline constexpr char kAlreadyHadPb[] = "tried to create pb, but already had pb";
inline constexpr char kDeleteWithoutPb[] = "tried to delete pb, but didn't have pb";
inline constexpr char kUpdateWithoutPb[] = "tried to update pb, but didn't have pb";
inline constexpr char kInvalidPayload[] = "invalid payload - no create, update, or delete";
inline constexpr char kUnsetLocation[] = "tried to get at unset location";
inline constexpr char kOutOfBounds[] = "trying to modify at out-of-bounds index ";
inline constexpr char kDeleted[] = "Deleted %+v";

// One row of the diff table.
struct Diff {
  int64_t version = 0;
  std::string model_uuid;  // model name as written, ":", uuid
  std::string payload;     // encoded JSON

  // The model (before the first ":", in small letters with aliases applied,
  // schema::LowerCaseName) and the uuid (up to a second ":"). Without ":"
  // the model is the whole text, so formed, and the uuid is empty.
  std::pair<std::string, std::string> GetModelUuid() const;
};

// The diff encoding: object members in ascending byte order, no spaces,
// numbers as the shortest text that reads back to the same double, and <, >,
// &, U+2028 and U+2029 escaped in strings.
std::string EncodeDiffJson(const nlohmann::json& value);
// The length of the encoded list of changes.
size_t DiffLen(const nlohmann::json& changes);

// The search stops after this many candidates by default; a search that
// finishes earlier gives the shortest list of changes.
inline constexpr size_t kDiffSearchBudget = 200000;

// The shortest list of changes (a JSON array) that turns old_tree into
// new_tree; ties go to the list completed first. Past `budget` candidates
// the search gives the shorter of the best list found so far and a list of
// one change per differing top-level member.
nlohmann::json GetDiffs(const nlohmann::json& old_tree, const nlohmann::json& new_tree,
                        size_t budget = kDiffSearchBudget);

// A payload's JSON value as the replay reads it: discarded when it is not
// JSON or nests deeper than the replay takes (then without building the
// deep tree). Whoever walks a payload read from the table reads it so.
nlohmann::json ParseDiffPayload(std::string_view text);

// The JSON form of a message (schema field names, unset fields left out).
absl::StatusOr<nlohmann::json> JsonForm(const google::protobuf::Message& m);
// The same form, always through protobuf's JSON printer.
absl::StatusOr<nlohmann::json> PrintedJsonForm(const google::protobuf::Message& m);

// The diff of a change to one object: none when an update changes nothing.
// old_msg null: a create; new_msg null: a delete. Fields marked (f_nodiff)
// are left out of updates.
// new_form, when given, is JsonForm(*new_msg) made already (taken over).
absl::StatusOr<std::optional<Diff>> MakeDiff(std::string_view model, std::string_view uuid,
                                             const google::protobuf::Message* old_msg,
                                             const google::protobuf::Message* new_msg,
                                             std::optional<nlohmann::json> new_form = std::nullopt);

// The channel on which SaveDiff's transaction notifies at commit.
inline constexpr char kDiffChannel[] = "infrastructure_diff";

// The SQL expression of a diff row's chain, from the SQL expressions of
// the chain of the row before it (NULL when it has none: a chain starts
// from a random seed), the row's version, model_uuid and payload (json):
// the md5 of those, so that equal chains at a version mean the same
// history up to it. What SaveDiff writes; other writers of chained rows
// (benchmarks) build theirs with it.
std::string DiffChainSql(const std::string& before, const std::string& version, const std::string& model_uuid,
                         const std::string& payload);

// Records the change as the next row of the diff table, in txn, under the
// table's exclusive lock (held until txn ends), and notifies kDiffChannel,
// which listeners hear when txn commits.
absl::Status SaveDiff(DbTransaction& txn, std::string_view model, std::string_view uuid,
                      const google::protobuf::Message* old_msg, const google::protobuf::Message* new_msg,
                      std::optional<nlohmann::json> new_form = std::nullopt);

// Replays diff on *current (null: no object), forwards or, with revert,
// backwards. On failure *current is left as it was.
using MessageFactory = std::function<std::unique_ptr<google::protobuf::Message>()>;
absl::Status ApplyDiff(std::unique_ptr<google::protobuf::Message>* current, const Diff& diff,
                       const MessageFactory& make, bool revert);

// Applies one list of changes to a JSON form (the replay's core).
absl::Status ApplyChanges(nlohmann::json* tree, const nlohmann::json& changes, bool revert);

}  // namespace kuv::infra
