#include "models/lookups.h"

#include <glog/logging.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/message_differencer.h>

#include "absl/strings/str_cat.h"
#include "models/json_view.h"
#include "models/model.h"
#include "models/model_rows.h"
#include "protobuf-ext/registry.h"
#include "utils/log_safe.h"

namespace kuv::models {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

std::string StringField(const Message& m, const char* name, bool* set = nullptr) {
  const FieldDescriptor* f = m.GetDescriptor()->FindFieldByName(name);
  if (f == nullptr || f->is_repeated() || f->cpp_type() != FieldDescriptor::CPPTYPE_STRING) {
    if (set) *set = false;
    return "";
  }
  if (set) *set = m.GetReflection()->HasField(m, f);
  return m.GetReflection()->GetString(m, f);  // the schema default when unset
}

bool Equal(const Message* a, const Message* b) {
  if (a == nullptr || b == nullptr) return a == b;
  if (a->GetDescriptor() != b->GetDescriptor()) return false;
  return google::protobuf::util::MessageDifferencer::Equals(*a, *b);
}

}  // namespace

void PbNetworkDefault(Message& pb, std::string_view tenant, infra::DbTransaction* db) {
  const std::string cloud = SlugFromUri(StringField(pb, "cloud_uuid"));
  bool vrf_set = false;
  if (!StringField(pb, "vrf_context_uuid", &vrf_set).empty() && vrf_set) return;
  // A walk that only notes its name lookups runs no statement.
  if (db == nullptr || db->recording_name_lookups()) return;
  auto vrf = GetDefaultVrf(tenant, cloud, *db);
  if (!vrf.ok()) {
    // A network stored without the VRF it should have had would be
    // reported as saved: the save's transaction fails instead.
    // Its SQLSTATE and marks kept: a cancelled read is a refusal that
    // passes, and the save is tried again.
    absl::Status failed(vrf.status().code(), absl::StrCat("default VRF context not read: ", vrf.status().message()));
    vrf.status().ForEachPayload(
        [&](absl::string_view url, const absl::Cord& payload) { failed.SetPayload(url, payload); });
    db->Fail(std::move(failed));
    return;
  }
  if (vrf->empty()) return;
  const FieldDescriptor* f = pb.GetDescriptor()->FindFieldByName("vrf_context_uuid");
  if (f != nullptr) pb.GetReflection()->SetString(&pb, f, *vrf);
}

absl::StatusOr<std::string> GetDefaultVrf(std::string_view tenant, std::string_view cloud_uuid,
                                          infra::DbTransaction& db) {
  // Through the caller's transaction: a second connection from the pool
  // could wait behind every save that holds one.
  auto cloud = GetCloudPb(cloud_uuid, db);
  if (!cloud.ok()) return cloud.status();
  if (*cloud != nullptr) {
    bool has_tenant = false;
    const std::string owner = StringField(**cloud, "tenant_uuid", &has_tenant);
    if (has_tenant && owner == "admin") {
      if (tenant != "admin") {
        auto own = infra::GetUuidFromNameExtended("VrfContext", std::string(tenant) + "-default", tenant, cloud_uuid,
                                                  /*tenant_only=*/true, db);
        if (own.ok() && !own->empty()) return own;
      }
      return infra::GetUuidFromNameExtended("VrfContext", "global", "admin", cloud_uuid, false, db);
    }
  }
  return infra::GetUuidFromNameExtended("VrfContext", "global", tenant, cloud_uuid, false, db);
}

absl::StatusOr<std::pair<std::unique_ptr<infra::BaseModel>, bool>> GetFromDb(infra::DbTransaction& db,
                                                                               std::string_view table_key,
                                                                               std::string_view uuid, Message* pb,
                                                                               Message* runtime_pb, bool is_runtime) {
  using Found = std::pair<std::unique_ptr<infra::BaseModel>, bool>;
  const ModelSpec* spec = FindModelSpec(ModelNameForTable(table_key, is_runtime));
  if (spec == nullptr) {
    LOG(ERROR) << "no model for table key " << utils::LogSafe(table_key);
    return Found{nullptr, false};
  }
  auto m = std::make_unique<Model>(*spec);
  auto loaded = m->Load(db, uuid);
  if (!loaded.ok()) {
    if (infra::IsDbNotFound(loaded.status())) {
      LOG(INFO) << "not found";
      return Found{std::move(m), false};
    }
    // A row the server did not hand over is no answer: the caller's
    // transaction is aborted by now, and the caller tells of it.
    if (!infra::SqlState(loaded.status()).empty() || absl::IsUnavailable(loaded.status()) ||
        infra::IsDbPoolTimeout(loaded.status())) {
      return loaded.status();
    }
    LOG(ERROR) << loaded.status().message();
  }
  if (pb != nullptr) ext::SetDefaultValues(pb, "", &db);
  if (runtime_pb != nullptr) ext::SetDefaultValues(runtime_pb, "", &db);
  bool equal = false;
  if (pb != nullptr) {
    equal = Equal(pb, m->ProtobufGeneric()) && Equal(runtime_pb, m->ProtobufExtensionGeneric());
  } else if (runtime_pb != nullptr) {
    equal = Equal(runtime_pb, m->ProtobufGeneric());
  }
  return Found{std::move(m), equal};
}

absl::StatusOr<std::unique_ptr<Message>> GetCloudPb(std::string_view uuid) {
  std::shared_ptr<infra::Db> handle = infra::GetDb();
  if (handle == nullptr) return absl::UnavailableError("no database handle");
  auto txn = handle->Begin();
  if (!txn.ok()) {
    LOG(ERROR) << txn.status().message();
    return txn.status();
  }
  auto cloud = GetCloudPb(uuid, *txn);
  txn->Rollback();
  return cloud;
}

absl::StatusOr<std::unique_ptr<Message>> GetCloudPb(std::string_view uuid, infra::DbTransaction& db) {
  Model cloud(*FindModelSpec("Cloud"));
  auto loaded = cloud.Load(db, uuid);
  if (!loaded.ok()) {
    if (infra::IsDbNotFound(loaded.status())) return std::unique_ptr<Message>();
    // A transient failure after start-up must not end the worker: the
    // caller fails this one request.
    LOG(ERROR) << loaded.status().message();
    return loaded.status();
  }
  return cloud.Protobuf();
}

}  // namespace kuv::models
