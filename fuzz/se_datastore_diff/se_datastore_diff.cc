// Rows of the diff table as the SE datastore applies them: the input is up
// to 16 rows, each two lines, the row's model and uuid ("Pool:pool-1") and
// its payload. They are applied in order, as versions 1, 2, ..., to a store
// set up empty with the records of two SEs ("se-1" in cloud "cloud-1" with
// a subscription, "se-2" in the default cloud), so that later rows meet
// what earlier ones stored: objects and their references, virtual services
// placed on the SEs, files the objects name. Each row goes through the
// store's own application: the model's registry entry, the replay, the
// graph, and the delivery to every SE record; and the masked log texts of
// the payload and of the stored object.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "controller/sedatastore/graph.h"
#include "controller/sedatastore/log_text.h"
#include "controller/sedatastore/registry.h"
#include "controller/sedatastore/se.h"
#include "controller/sedatastore/se_datastore.h"
#include "fuzz/common.h"
#include "infra/diff.h"
#include "models/startup.h"
#include "protobuf-ext/registry.h"

namespace sds = kuv::controller::sedatastore;

namespace {

constexpr int kMaxRows = 16;

std::vector<ServiceEngine> Ses() {
  std::vector<ServiceEngine> out(2);
  out[0].set_uuid("se-1");
  out[0].set_cloud_uuid("cloud-1");
  out[0].set_tenant_uuid("admin");
  out[1].set_uuid("se-2");
  out[1].set_cloud_uuid("Default-Cloud");
  out[1].set_tenant_uuid("admin");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kuv::fuzz::QuietLogs();
  kuv::ext::Init();
  kuv::models::Init();
  sds::SetClusterUuidForTest("cluster-1");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sds::SeDatastore::Options options;
  options.cpus = 1;
  options.workers_per_cpu = 1;
  options.jobs_per_cpu = 1;
  sds::SeDatastore store(options);
  if (!store.SetupEmptyForTest(Ses()).ok()) __builtin_trap();
  std::shared_ptr<sds::SeClient> client = store.FindSe("se-1")->AddClient("fuzz");

  std::string_view rest = kuv::fuzz::AsText(data, size);
  for (int version = 1; version <= kMaxRows && !rest.empty(); ++version) {
    const auto [model_uuid, after_model] = kuv::fuzz::SplitFirstLine(rest);
    const auto [payload, after_payload] = kuv::fuzz::SplitFirstLine(after_model);
    rest = after_payload;
    const kuv::infra::Diff diff{version, std::string(model_uuid), std::string(payload)};
    // The store writes a row's log texts only when info lines are written,
    // which they are not here: they are made as it makes them.
    const auto [model, uuid] = diff.GetModelUuid();
    const sds::Ref ref = sds::SanitizeRef({model, uuid, ""});
    const sds::Constructor* make = sds::FindConstructor(ref.Model);
    (void)sds::LogPayload(diff.payload, make != nullptr ? (*make)()->GetDescriptor() : nullptr);
    (void)store.ApplyDiff(diff);
    if (sds::MessagePtr stored = store.Stored(ref)) (void)sds::LogText(*stored);
  }
  for (const char* se : {"se-1", "se-2"}) {
    sds::Se* record = store.FindSe(se);
    (void)record->Diagnostics();
    (void)record->DebugText();
    for (const std::string& vs : record->GetVsUuids()) (void)record->GetVsSe(vs);
  }
  (void)store.WatchedFiles();
  return 0;
}
