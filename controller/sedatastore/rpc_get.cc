// Get: an object as it stood at a version, rebuilt by undoing the newer
// diffs of the diff table on a private copy; and the tenant rules.
#include <glog/logging.h>

#include <chrono>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/time/time.h"
#include "common.pb.h"
#include "controller/sedatastore/log_text.h"
#include "controller/sedatastore/registry.h"
#include "controller/sedatastore/rpc.h"
#include "controller/sedatastore/texts.h"
#include "infra/diff.h"

namespace kuv::controller::sedatastore {
namespace {

using google::protobuf::Message;

std::string Num(int64_t v) { return std::to_string(v); }

// The data-script set's diffs may be written under its type name, which
// reads "vsravizevizoset" in small letters: both forms name its rows.
constexpr char kDataScriptSetModel[] = "vsdatascriptset";
constexpr char kDataScriptSetTypeModel[] = "vsravizevizoset";

grpc::Status TooOld() { return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, kVersionTooOld); }

std::string TenantOf(const Message& pb) {
  const auto* field = pb.GetDescriptor()->FindFieldByName("tenant_uuid");
  if (field == nullptr || field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_STRING ||
      field->is_repeated()) {
    return "";
  }
  return pb.GetReflection()->GetString(pb, field);
}

}  // namespace

grpc::Status SeDatastore::CheckTenantPermissions(const std::string& se_uuid, const std::string& tenant_uuid) {
  if (tenant_uuid == kAdminTenant) return grpc::Status::OK;
  auto se = GetSe(se_uuid, false);
  if (!se.ok()) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                        Fill(kNoSeProtobuf, {Bounded(se_uuid), std::string(se.status().message())}));
  }
  const std::string& se_tenant = (*se)->tenant_uuid();
  if (se_tenant == tenant_uuid || se_tenant == kAdminTenant) return grpc::Status::OK;
  LOG(ERROR) << Fill(kNotPermissioned, {Bounded(tenant_uuid), Bounded(se_tenant)});
  return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, kNoPermission);
}

grpc::Status SeDatastore::CheckPermissions(const std::string& se_uuid, const Message& pb) {
  if (const auto* tenant = dynamic_cast<const Tenant*>(&pb)) return CheckTenantPermissions(se_uuid, tenant->uuid());
  return CheckTenantPermissions(se_uuid, TenantOf(pb));
}

grpc::Status SeDatastore::WalkBack(const Ref& ref, const MessagePtr& pb, int64_t min_version, int64_t version,
                                   int64_t max_version, MessagePtr* out) {
  if (version < min_version) return TooOld();
  const Constructor* make = FindConstructor(ref.Model);
  std::unique_ptr<Message> work;
  if (pb != nullptr) {
    work.reset(pb->New());
    work->CopyFrom(*pb);
  }
  if (version >= max_version) {
    *out = std::move(work);
    return grpc::Status::OK;
  }
  // The rows above the version may be of another sequence than the store.
  if (RestartPending()) return LoadingAgain();
  const std::string key = ref.Model + ":" + ref.Uuid;
  const std::string alias = ref.Model == kDataScriptSetModel ? std::string(kDataScriptSetTypeModel) + ":" + ref.Uuid : key;
  // Pages of the newest rows first; each next page lies below the oldest
  // row of the last (the same rows as skipping the pages read, without
  // reading them again).
  int64_t upper = max_version;
  for (;;) {
    auto rows = QueryDiffs("version > $1 AND version <= $2 AND lower(model_uuid) IN (lower($3), lower($4))",
                           {Num(version), Num(upper), key, alias},
                           "ORDER BY version DESC LIMIT " + Num(kWalkBackPage));
    if (!rows.ok()) {
      LOG(ERROR) << rows.status().message();
      return grpc::Status(grpc::StatusCode::INTERNAL, std::string(rows.status().message()));
    }
    if (make == nullptr && !rows->empty()) {
      const std::string err = kNoConstructor + Bounded(ref.Model);
      LOG(ERROR) << err;
      return grpc::Status(grpc::StatusCode::INTERNAL, err);
    }
    for (const infra::Diff& d : *rows) {
      if (absl::Status s = infra::ApplyDiff(&work, d, *make, true); !s.ok()) {
        // A row the diff application could not read was never applied.
        if (NeverApplies(infra::ParseDiffPayload(d.payload))) continue;
        LOG(ERROR) << s.message();
        return grpc::Status(grpc::StatusCode::INTERNAL, std::string(s.message()));
      }
    }
    if (static_cast<int>(rows->size()) < kWalkBackPage) break;
    upper = rows->back().version - 1;
  }
  // A clean-up pass during the walk may have taken rows it needed, and a
  // restart seen meanwhile may have changed them.
  if (RestartPending()) return LoadingAgain();
  if (version < MinVersion()) return TooOld();
  *out = std::move(work);
  return grpc::Status::OK;
}

grpc::Status SeDatastore::GetObjectAt(const std::string& se_uuid, const Ref& ref, int64_t version,
                                      bool check_permissions, MessagePtr* out) {
  MessagePtr current;
  int64_t min = 0, curr = 0;
  {
    std::shared_lock lock(mu_);
    current = StoredLocked(ref);
    min = min_version_;
    curr = curr_version_;
    // A copy that took none of the rows up to a version is not walked back
    // below it: it is the object as it stood there, and undoing on it a row
    // it never took would make a content nobody held.
    if (auto it = copy_since_.find(ref); it != copy_since_.end() && version >= min) {
      version = std::max(version, it->second);
    }
  }
  const bool checked = check_permissions && !absl::EndsWith(ref.Model, kRuntimeSuffix);
  if (current != nullptr && checked) {
    if (grpc::Status s = CheckPermissions(se_uuid, *current); !s.ok()) return s;
  }
  MessagePtr walked;
  if (grpc::Status s = WalkBack(ref, current, min, version, curr, &walked); !s.ok()) return s;
  // The object as it stood then may have belonged to another tenant.
  if (walked != nullptr && checked) {
    if (grpc::Status s = CheckPermissions(se_uuid, *walked); !s.ok()) return s;
  }
  *out = std::move(walked);
  return grpc::Status::OK;
}

namespace {

grpc::Status DoGet(SeDatastore& store, const infra::SeCaller& caller, const SeDatastoreGetReq& req,
                   SeDatastoreObject* out) {
  if (grpc::Status s = store.CheckSetup(); !s.ok()) return s;
  if (grpc::Status s = EnsureVersion(caller); !s.ok()) return s;
  if (req.se_uuid() != caller.se_uuid) {
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, infra::kFailedToAuthenticate);
  }
  const Ref ref = SanitizeRef({req.table(), req.uuid(), ""});
  const int64_t version = req.version();
  auto se = store.GetSe(req.se_uuid(), false);
  if (!se.ok()) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::string(se.status().message()));
  if (grpc::Status s = store.CheckSynced(**se); !s.ok()) return s;
  // What was written to the SE before this Get began: a change without a
  // row of the object that the answer shows (as it stands, or its absence)
  // is read once this is answered.
  const uint64_t mark = (*se)->WriteMark();
  const auto answered = [&](const std::string& table) { store.GetAnswered(**se, table, ref.Uuid, version, mark); };

  if (ref.Model == kVirtualServiceSe) {
    MessagePtr parts[3];
    const char* models[3] = {kVirtualService, kVirtualServiceRuntime, kDebugVirtualService};
    for (int i = 0; i < 3; ++i) {
      if (grpc::Status s = store.GetObjectAt(req.se_uuid(), {models[i], ref.Uuid, ""}, version, true, &parts[i]);
          !s.ok()) {
        LOG(ERROR) << s.error_message();
        return s;
      }
    }
    std::unique_ptr<VirtualServiceSe> view =
        MakeVsSe(dynamic_cast<const VirtualService*>(parts[0].get()),
                 dynamic_cast<const VirtualServiceRuntime*>(parts[1].get()),
                 dynamic_cast<const DebugVirtualService*>(parts[2].get()), se->get());
    answered(kVirtualServiceSe);
    if (view == nullptr) {
      LOG(ERROR) << kVsNotPlaced;
      return grpc::Status(grpc::StatusCode::NOT_FOUND, kVsNotPlaced);
    }
    out->Clear();
    out->set_allocated_virtualservicese_object(view.release());
    return grpc::Status::OK;
  }
  if (const Wrapper* wrap = FindWrapper(ref.Model)) {
    MessagePtr pb;
    if (grpc::Status s = store.GetObjectAt(req.se_uuid(), ref, version, true, &pb); !s.ok()) return s;
    answered(ref.Model);
    if (pb == nullptr) {
      const std::string err = Fill(kUnableToFind, {Bounded(ref.Model), Num(version)});
      LOG(ERROR) << err;
      return grpc::Status(grpc::StatusCode::NOT_FOUND, err);
    }
    *out = *(*wrap)(*pb);
    return grpc::Status::OK;
  }
  const std::string err = Fill(kBadModelForGet, {Bounded(ref.Model)});
  LOG(ERROR) << err;
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, err);
}

}  // namespace

grpc::Status Get(SeDatastore& store, const infra::SeCaller& caller, const SeDatastoreGetReq& req,
                 SeDatastoreObject* out) {
  const auto start = std::chrono::steady_clock::now();
  grpc::Status s = DoGet(store, caller, req, out);
  if (s.ok()) {
    LOG(INFO) << Fill(kHandledGet, {Bounded(req.se_uuid()), Bounded(req.uuid()), Num(req.version())});
  } else {
    LOG(INFO) << Fill(kGetError, {Bounded(req.se_uuid()), Bounded(req.uuid()), Num(req.version()), s.error_message()});
  }
  const auto took = std::chrono::steady_clock::now() - start;
  if (took > std::chrono::seconds(2)) {
    LOG(ERROR) << Fill(kGetTooLong, {absl::FormatDuration(absl::FromChrono(took))});
  }
  return s;
}

}  // namespace kuv::controller::sedatastore
