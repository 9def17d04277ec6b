// The one engine of every database model, driven by the model's ModelSpec:
// the row (common columns, the extension columns of extension models, the
// own columns), the upsert of a message on the caller's transaction, and the
// reads that give the message and its views back.
//
// A model value belongs to one caller and serves one call sequence; not
// thread-safe. The ModelSpec it refers to lives for the process.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "infra/db.h"
#include "models/model_rows.h"
#include "models/refs.h"
#include "nlohmann/json.hpp"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace kuv::models {

inline constexpr char kCannotUseRuntime[] = "cannot use runtime pb";
inline constexpr char kCannotUseConfig[] = "cannot use pb (runtime only pb)";
inline constexpr char kCannotPreserve[] = "can't preserve config - pb has no uuid";
inline constexpr char kUnmarshalError[] = "pb unmarshaling error: ";
inline constexpr char kRuntimeUnmarshalError[] = "runtime pb unmarshaling error: ";
inline constexpr char kMarshalError[] = "marshaling error: ";
inline constexpr char kMultipleObjects[] = "Multiple objects present with the same UUID";

class Model : public infra::BaseModel {
 public:
  explicit Model(const ModelSpec& spec);
  // A model with no columns at all, for one whose columns are all set next
  // (from a row, or from what a build fills): a new row's defaults would be
  // made only to be dropped.
  struct NoColumns {};
  Model(const ModelSpec& spec, NoColumns);
  ~Model() override;

  const ModelSpec& spec() const { return *spec_; }

  // BaseModel. Pb2ModelBase stores copies of the messages given.
  int64_t GetId() const override { return id_; }
  std::string GetUuid() const override { return uuid_; }
  std::string ModelName() const override { return spec_->name; }
  absl::StatusOr<bool> Pb2ModelBase(infra::DbTransaction& db, infra::DbCache& cache, bool no_create,
                                    const google::protobuf::Message* pb,
                                    const google::protobuf::Message* pb_runtime, bool preserve_config,
                                    bool skip_save_diff) override;
  const google::protobuf::Message* ProtobufExtensionGeneric() const override;
  const google::protobuf::Message* ProtobufGeneric() const override;
  absl::StatusOr<nlohmann::json> ToNative() const override;
  // The same text as ToNative's form dumped, written from the view the
  // save kept without copying it.
  absl::StatusOr<std::string> NativeText() const override;
  absl::Status FromRow(const infra::DbRow& row) override;

  // The upsert on the caller's messages, changed in place (uuid, defaults,
  // encrypted sensitive fields). A message of the wrong type is refused.
  absl::StatusOr<bool> Save(infra::DbTransaction& db, infra::DbCache& cache, bool no_create,
                            google::protobuf::Message* pb, google::protobuf::Message* pb_runtime,
                            bool preserve_config, bool skip_save_diff);

  // The stored message, decrypted; null when it does not decode or decrypt
  // (logged).
  std::unique_ptr<google::protobuf::Message> Protobuf() const;
  // The stored extension message (extension models; empty data gives an
  // empty message); null for other models.
  std::unique_ptr<google::protobuf::Message> ProtobufExtension() const;
  // json_data / json_extension_data as a map; an empty map when it is no
  // JSON object (logged).
  nlohmann::json Json() const;
  nlohmann::json JsonExtension() const;

  // Fills the columns and json_data from a view.
  absl::Status FromNative(nlohmann::json view, infra::DbTransaction& db);
  // Rewrites pb_data from the stored view and writes the row; no diff, no
  // cache write.
  absl::StatusOr<bool> SavePb(infra::DbTransaction& db);
  // The message rebuilt from the stored view (references back to uuids,
  // secrets as stored); error when it does not parse or lacks a field.
  absl::StatusOr<std::unique_ptr<google::protobuf::Message>> BuildProtobuf() const;

  void GenUuid();
  void BeforeSave();

  // Row access (tests and readers).
  const std::string& slug() const { return slug_; }
  const std::string& pb_data() const { return pb_data_; }
  const std::string& json_data() const { return json_data_; }
  const std::string& pb_extension_data() const { return pb_ext_data_; }
  const std::string& json_extension_data() const { return json_ext_data_; }
  const std::string& last_modified() const { return last_modified_; }
  // An own column's value as its text; nullopt for NULL or no such column.
  std::optional<std::string> Column(const std::string& column) const;

  // Loads the first row of the table with this uuid, without a lock.
  absl::StatusOr<bool> Load(infra::DbTransaction& db, std::string_view uuid);
  // The same row, locked until db ends (infra::SelectForUpdate of this
  // model). NotFound "record not found" when there is none.
  absl::StatusOr<bool> LockRow(infra::DbTransaction& db, std::string_view uuid);

 private:
  // FromRow's work, on a row the reader may take the texts of or not.
  template <typename Row>
  static absl::Status ReadRow(Model& m, Row& row);
  // LockRow's two halves: the locked select sent ahead, then its row taken.
  void SendLockRow(infra::DbTransaction& db, std::string_view uuid);
  absl::StatusOr<bool> TakeLockedRow(infra::DbTransaction& db);
  absl::StatusOr<bool> Pb2Model(infra::DbTransaction& db, infra::DbCache& cache, bool no_create,
                                google::protobuf::Message* pb, google::protobuf::Message* pb_runtime,
                                bool preserve_config, bool skip_save_diff);
  // The caller's messages as they were before a create changed them.
  struct Pristine {
    std::unique_ptr<google::protobuf::Message> pb;
    std::unique_ptr<google::protobuf::Message> runtime;
  };
  absl::StatusOr<bool> Pb2ModelOnce(infra::DbTransaction& db, infra::DbCache& cache, bool no_create,
                                    google::protobuf::Message* pb, google::protobuf::Message* pb_runtime,
                                    bool preserve_config, bool skip_save_diff, Pristine* pristine, bool* lost_race);
  // *form (when given) gets pb's JSON form, for the diff of the same save.
  absl::Status UpdatePb(google::protobuf::Message* pb, infra::DbTransaction& db, nlohmann::json* form = nullptr);
  // FromNative without its log line; *lookup_failed tells a failed
  // reference id lookup (which the lookup logs itself). keep_view: the view
  // is of a checked message, and is kept for ToNative when its text reads
  // back as the same tree.
  absl::Status FillFromView(nlohmann::json view, infra::DbTransaction& db, bool* lookup_failed,
                            bool keep_view = false);
  // Inserts or updates the row. An insert that another transaction's row
  // of the same uuid prevented sets *lost_race (when given) and fails.
  absl::Status Write(infra::DbTransaction& db, bool update, bool* lost_race = nullptr);
  std::unique_ptr<google::protobuf::Message> NewMessage(const std::string& name) const;
  // pb_data decoded without decrypting (the old side of a diff).
  std::unique_ptr<google::protobuf::Message> StoredAsIs() const;
  void CopyRowFrom(const Model& other);
  // The same, taking what the save replaces; other keeps its id, uuid and
  // stored messages (the old side of the diffs).
  void TakeRowFrom(Model& other);
  // Over the row taken from the store (or a new one): what UpdatePb made
  // in built, whose columns held none but those its view fills.
  void TakeBuiltFrom(Model& built);

  const ModelSpec* spec_;
  int64_t id_ = 0;
  std::string uuid_;
  std::string slug_;
  std::string pb_data_;
  std::string json_data_;
  std::string pb_ext_data_;
  std::string json_ext_data_;
  std::map<std::string, std::optional<std::string>> columns_;
  // The reference id columns this save filled, with what they name.
  struct RefCheck {
    std::string model;
    std::string uuid;
    std::string key;
  };
  std::map<std::string, RefCheck> ref_checks_;
  std::string last_modified_;
  bool last_modified_from_view_ = false;  // the last FillFromView set it
  // json_data_ as the tree it was written from, when reading the text back
  // gives that tree again (no floating-point numbers, whose text may read
  // back as another type); saves ToNative a parse after a save.
  std::optional<nlohmann::json> view_;
  // What ProtobufGeneric / ProtobufExtensionGeneric hand out.
  mutable std::unique_ptr<google::protobuf::Message> decoded_;
  mutable std::unique_ptr<google::protobuf::Message> decoded_ext_;
};

}  // namespace kuv::models
