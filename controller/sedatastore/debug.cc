// The debug reads of the SE datastore over the task queue: the store's
// status (versions, SEs, objects, optionally as they stood at a version)
// and the diff queue's rows in a version window.
#include <glog/logging.h>

#include <algorithm>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "common.pb.h"
#include "controller/sedatastore/log_text.h"
#include "controller/sedatastore/registry.h"
#include "controller/sedatastore/rpc.h"
#include "controller/sedatastore/texts.h"

namespace kuv::controller::sedatastore {
namespace {

std::string Num(int64_t v) { return std::to_string(v); }

// The names of the gRPC codes as the controller's processes print them.
constexpr const char* kCodeNames[] = {
    "OK",       "Canceled",          "Unknown",            "InvalidArgument", "DeadlineExceeded", "NotFound",
    "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted",     "OutOfRange",
    "Unimplemented", "Internal",        "Unavailable",        "DataLoss",        "Unauthenticated"};

// As a filter, any name accepted here selects the merged virtual service view; as the model of a
// stored object, it keeps that object out of the plain list.
bool IsVsFamilyName(std::string_view model) {
  return IsVsFamily(model) || model == kVirtualServiceSe || model == "virtualservicedbextension";
}

// A failed read: its text as the caller reads it.
using Outcome = absl::StatusOr<std::unique_ptr<RPCResponse>>;
// Folds the gRPC code into the text, since DebugRead passes on only the message of a failure and
// answers each one with the same rpc_status.
absl::Status Failed(const grpc::Status& s) { return absl::UnknownError(StatusText(s)); }

// Takes only the Model part of SanitizeRef, so that a caller's spelling can be compared with the
// model names in refs.
std::string SmallName(const std::string& name) { return SanitizeRef({name, "", ""}).Model; }

struct Obj {
  Ref ref;
  MessagePtr pb;
};

// Works from one snapshot, so the versions, SEs and objects in the reply belong together. If an
// object cannot be walked back, the whole read fails rather than returning a partial list.
Outcome DatastoreStatus(SeDatastore& store, const RPCRequest& req) {
  if (grpc::Status s = store.CheckSetup(); !s.ok()) return Failed(s);
  std::string model, uuid;
  int64_t version = 0;
  if (req.filter().has_se_datastore_debug_filter()) {
    const SeDatastoreDebugFilter& f = req.filter().se_datastore_debug_filter();
    model = SmallName(f.model());
    uuid = absl::AsciiStrToLower(f.uuid());
    version = f.version();
  }
  const bool is_vs = IsVsFamilyName(model);
  // The snapshot is narrowed by uuid only. Narrowing by model here would lose the runtime and
  // debug objects, which are stored under their own models with the virtual service's uuid and are
  // needed for its merged view.
  SeDatastore::Snapshot snap =
      store.TakeSnapshot([&uuid](const Ref& ref) { return uuid.empty() || ref.Uuid == uuid; });

  // Indexes the snapshot so a virtual service's companions can be found by model and uuid; a
  // missing one comes back as null.
  absl::flat_hash_map<Ref, MessagePtr> by_ref(snap.objects.begin(), snap.objects.end());
  auto stored = [&by_ref](const char* m, const std::string& u) -> MessagePtr {
    auto it = by_ref.find(Ref{m, u, ""});
    return it == by_ref.end() ? nullptr : it->second;
  };
  std::vector<Obj> objs;
  std::vector<Obj> vses;
  for (const auto& [ref, pb] : snap.objects) {
    if (ref.Model == kVirtualService && (is_vs || model.empty())) {
      vses.push_back({ref, pb});
      continue;
    }
    // The rest of the family is not listed by itself: its runtime and debug objects reach the
    // reply through the merged view below.
    if (is_vs || IsVsFamilyName(ref.Model)) continue;
    if (!model.empty() && model != ref.Model) continue;
    objs.push_back({ref, pb});
  }
  // Orders the plain objects by "model:uuid", so their order does not depend on the snapshot's.
  // Virtual services are not sorted and follow them in snapshot order.
  std::sort(objs.begin(), objs.end(), [](const Obj& a, const Obj& b) {
    return absl::StrCat(a.ref.Model, ":", a.ref.Uuid) < absl::StrCat(b.ref.Model, ":", b.ref.Uuid);
  });

  auto rsp = std::make_unique<RPCResponse>();
  rsp->set_rpc_status(0);
  SeDatastoreStatus* status = rsp->mutable_resource()->mutable_se_datastore_status();
  status->set_version(snap.curr_version);
  status->set_min_version(snap.min_version);
  for (const auto& se : snap.ses) {
    SeDatastoreSeStatus* s = status->add_ses();
    s->set_uuid(se.uuid);
    s->set_version(se.ack_version);
    s->set_q_len(static_cast<uint32_t>(se.waiting));
    s->set_is_connected(se.connected);
  }
  // Version 0 means the object as it stands now. An OK result may still leave *out null, so
  // callers check the pointer as well as the status. A companion that is not stored now is passed
  // on as null, and WalkBack is still asked about it when a version is given.
  auto at_version = [&](const Ref& ref, const MessagePtr& pb, MessagePtr* out) -> grpc::Status {
    if (version == 0) {
      *out = pb;
      return grpc::Status::OK;
    }
    return store.WalkBack(ref, pb, snap.min_version, version, snap.curr_version, out);
  };
  for (const Obj& o : objs) {
    MessagePtr pb;
    if (grpc::Status s = at_version(o.ref, o.pb, &pb); !s.ok()) return Failed(s);
    if (pb == nullptr) continue;
    const Wrapper* wrap = FindWrapper(o.ref.Model);
    // A model without a wrapper has no place in the reply and is left out without an error.
    if (wrap == nullptr) continue;
    // AddAllocated takes ownership of the message, hence the release.
    status->mutable_objects()->AddAllocated((*wrap)(*pb).release());
  }
  for (const Obj& v : vses) {
    MessagePtr vs, rt, dvs;
    if (grpc::Status s = at_version(v.ref, v.pb, &vs); !s.ok()) return Failed(s);
    if (vs == nullptr) continue;
    const std::string vs_uuid = dynamic_cast<const VirtualService&>(*vs).uuid();
    if (grpc::Status s = at_version({kVirtualServiceRuntime, vs_uuid, ""}, stored(kVirtualServiceRuntime, vs_uuid), &rt);
        !s.ok()) {
      return Failed(s);
    }
    if (grpc::Status s = at_version({kDebugVirtualService, vs_uuid, ""}, stored(kDebugVirtualService, vs_uuid), &dvs);
        !s.ok()) {
      return Failed(s);
    }
    // The view is built from borrowed pointers, which vs, rt and dvs keep alive during the call. A
    // null companion stays null through the pointer cast, so a virtual service without runtime or
    // debug data still gets this far.
    std::unique_ptr<VirtualServiceSe> view =
        MakeVsSe(dynamic_cast<const VirtualService*>(vs.get()), dynamic_cast<const VirtualServiceRuntime*>(rt.get()),
                 dynamic_cast<const DebugVirtualService*>(dvs.get()), nullptr);
    if (view == nullptr) continue;
    status->add_objects()->set_allocated_virtualservicese_object(view.release());
  }
  return rsp;
}

Outcome DiffQueueStatus(SeDatastore& store, const RPCRequest& req) {
  if (grpc::Status s = store.CheckSetup(); !s.ok()) return Failed(s);
  const int64_t curr = store.CurrVersion(), min = store.MinVersion();
  // The window excludes its start and includes its end: with a current version of 500 the default
  // is 401 to 500. If only an end of 300 is given, the start follows it, giving 201 to 300.
  int64_t end = curr, start = end - 100;
  std::string model, uuid;
  if (req.filter().has_diff_queue_debug_filter()) {
    const DiffQueueDebugFilter& f = req.filter().diff_queue_debug_filter();
    end = f.has_end_version() ? f.end_version() : curr;
    start = f.has_start_version() ? f.start_version() : end - 100;
    model = f.model();
    uuid = f.uuid();
  }
  std::string where = "version > $1 AND version <= $2";
  std::vector<std::string> params = {Num(start), Num(end)};
  if (!model.empty()) {
    // The data-script set's rows may carry its type name.
    const std::string small = SmallName(model);
    const std::string alias = small == "vsdatascriptset" ? "vsravizevizoset" : small;
    params.push_back(model);
    params.push_back(alias);
    // Placeholders are numbered from the size of params after the push, so values must be appended
    // before their clause is written. With both filters the model takes $3 and $4 and the uuid $5;
    // with the uuid alone it takes $3.
    absl::StrAppend(&where, " AND split_part(lower(model_uuid), ':', 1) IN (lower($", params.size() - 1, "), lower($",
                    params.size(), "))");
  }
  if (!uuid.empty()) {
    params.push_back(uuid);
    absl::StrAppend(&where, " AND split_part(lower(model_uuid), ':', 2) = lower($", params.size(), ")");
  }
  // Asks for one row more than may be returned: getting that extra row shows the window holds too
  // many, without a separate count.
  auto rows = store.QueryDiffs(where, params, "ORDER BY version asc LIMIT " + Num(kMaxDiffStatusRows + 1));
  if (!rows.ok()) return absl::UnknownError(rows.status().message());
  // Too many rows is an error rather than a shortened list, so a caller never takes part of a
  // window for all of it.
  if (rows->size() > static_cast<size_t>(kMaxDiffStatusRows)) {
    return absl::UnknownError(Fill(kTooManyDiffRows, {Num(kMaxDiffStatusRows)}));
  }
  auto rsp = std::make_unique<RPCResponse>();
  rsp->set_rpc_status(0);
  ::DiffQueueStatus* status = rsp->mutable_resource()->mutable_diff_queue_status();
  status->set_version(curr);
  status->set_min_version(min);
  for (const infra::Diff& d : *rows) {
    SeDatastoreDiff* out = status->add_diffs();
    auto [m, u] = d.GetModelUuid();
    out->set_version(d.version);
    out->set_model(m);
    out->set_uuid(u);
    out->set_payload(d.payload);
  }
  return rsp;
}

}  // namespace

// Replaces both placeholders of the template as one piece, so percent signs in the error message
// are not treated as placeholders. Code 5 with message "gone" gives "NotFound desc = gone"; a code
// outside the table, such as 42, gives "Code(42)" as its name.
std::string StatusText(const grpc::Status& s) {
  const int code = static_cast<int>(s.error_code());
  const std::string name = code >= 0 && code < static_cast<int>(std::size(kCodeNames))
                               ? kCodeNames[code]
                               : absl::StrCat("Code(", code, ")");
  return absl::StrReplaceAll(kStatusError, {{"%s desc = %s", absl::StrCat(name, " desc = ", s.error_message())}});
}

// Returns null for an object type other than the two handled here, because out starts as OK with
// an empty pointer. Failures do not return null: they become a response with rpc_status 1 and the
// error text.
std::unique_ptr<RPCResponse> DebugRead(SeDatastore& store, const RPCRequest& req) {
  Outcome out = std::unique_ptr<RPCResponse>();
  switch (req.obj_type()) {
    case SEDATASTORESTATUS:
      out = DatastoreStatus(store, req);
      break;
    case DIFFQUEUESTATUS:
      out = DiffQueueStatus(store, req);
      break;
    default:
      break;
  }
  std::unique_ptr<RPCResponse> rsp;
  if (out.ok()) {
    rsp = std::move(*out);
  } else {
    rsp = std::make_unique<RPCResponse>();
    rsp->set_rpc_status(1);
    rsp->set_error_message(std::string(out.status().message()));
  }
  LOG(INFO) << Fill(kDebugRsp, {rsp ? LogText(*rsp) : "<nil>"});
  return rsp;
}

}  // namespace kuv::controller::sedatastore
