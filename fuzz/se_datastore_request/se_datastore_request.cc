// Requests of the SE datastore's SE-facing services as they arrive from a
// service engine, against a store set up empty with the records of two SEs
// ("se-1", tenant admin, in cloud "cloud-1"; "se-2", tenant "tenant-b", in
// the default cloud) and a few applied rows: a pool of each tenant and a
// virtual service placed on both SEs. The store has no database (that of a
// controller whose database is down), so whatever would read it fails as it
// fails there.
//
// The input's first byte picks the call and its caller: bits 0-1 the call
// (0 Subscribe, 1 Get, 2 Sync, 3 Get), bits 2-3 the token the call carries
// (se-1's, se-2's, none, one that is not signed by the controller's key),
// bits 4-5 the software version it carries (none, the controller's own,
// another). The rest is, for Get and Sync, the request's bytes as they are
// read, taken through the guarded endpoint's own steps (CallIntake: the
// token at the metadata, the read slot, the size check, the bytes held, the
// decoding, the call itself); for Subscribe, up to 16 stream messages, each
// a length byte and that many bytes, taken through the stream's own steps
// (SubscribeSteps): the first names the SE and its version and opens the
// stream, whose read of the SE's record fails as without a database, so
// that the registration that follows it is made as the store holds the
// record; the others are the SE's acknowledgements.
#include <grpcpp/support/byte_buffer.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <grpcpp/support/slice.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "controller/sedatastore/calls.h"
#include "controller/sedatastore/rpc.h"
#include "controller/sedatastore/se.h"
#include "controller/sedatastore/se_datastore.h"
#include "controller/sedatastore/texts.h"
#include "fuzz/common.h"
#include "infra/cluster_nodes.h"
#include "infra/diff.h"
#include "infra/se_token.h"
#include "infra/se_token_guard.h"
#include "models/startup.h"
#include "protobuf-ext/registry.h"

namespace sds = kuv::controller::sedatastore;

namespace {

constexpr int kMaxStreamMessages = 16;
// How the store's read of an SE's record fails without a database.
constexpr char kNoDatabase[] = "database unavailable";

// The controller's token key, and tokens of the two SEs signed by it and
// by another key.
struct Tokens {
  std::unique_ptr<kuv::infra::SeTokenGuard> guard;
  std::string se1, se2, foreign;
};
Tokens* tokens = nullptr;

std::string SignedBy(EVP_PKEY* key, const std::string& se) {
  auto token = kuv::infra::SignSeToken(*key, se, std::time(nullptr) + 365 * 24 * 3600);
  if (!token.ok()) __builtin_trap();
  return *token;
}

std::vector<ServiceEngine> Ses() {
  std::vector<ServiceEngine> out(2);
  out[0].set_uuid("se-1");
  out[0].set_cloud_uuid("cloud-1");
  out[0].set_tenant_uuid("admin");
  out[1].set_uuid("se-2");
  out[1].set_cloud_uuid("Default-Cloud");
  out[1].set_tenant_uuid("tenant-b");
  return out;
}

const std::vector<kuv::infra::Diff>& Rows() {
  static const auto* rows = new std::vector<kuv::infra::Diff>{
      {1, "Pool:pool-1", R"({"create":{"name":"p1","tenant_uuid":"admin","uuid":"pool-1"}})"},
      {2, "Pool:pool-2", R"({"create":{"name":"p2","tenant_uuid":"tenant-c","uuid":"pool-2"}})"},
      {3, "VirtualService:vs-1",
       R"({"create":{"cloud_uuid":"cloud-1","name":"vs1","pool_uuid":"pool-1","tenant_uuid":"admin","uuid":"vs-1",)"
       R"("vip":[{"ip_address":{"addr":"10.0.0.1","type":"V4"},"vip_id":"0"}]}})"},
      {4, "VirtualServiceRuntime:vs-1",
       R"({"create":{"uuid":"vs-1","vip_runtime":[{"se_list":[{"se_uuid":"se-1","vcpus":2},)"
       R"({"is_standby":true,"se_uuid":"se-2"}],"vip_id":"0"}]}})"},
  };
  return *rows;
}

void Subscribe(const std::shared_ptr<sds::SeDatastore>& store, const kuv::infra::SeCaller& caller,
               std::string_view stream) {
  constexpr char kClient[] = "client";
  sds::SubscribeSteps steps(store, caller);
  if (!steps.Begin().ok()) return;
  for (int i = 0; i < kMaxStreamMessages && !stream.empty(); ++i) {
    const size_t len = static_cast<uint8_t>(stream[0]);
    if (len + 1 > stream.size()) return;  // the stream ends mid-message
    // Each message arrives in a byte buffer of its own, in two slices, so
    // that the decoder's reads cross a slice boundary.
    const size_t half = len / 2;
    grpc::Slice slices[] = {grpc::Slice(stream.data() + 1, half), grpc::Slice(stream.data() + 1 + half, len - half)};
    grpc::ByteBuffer bytes(slices, 2);
    stream.remove_prefix(len + 1);
    const sds::SubscribeSteps::Taken taken = steps.Take(&bytes, true, grpc::Status::OK);
    if (taken.kind == sds::SubscribeSteps::Taken::Kind::kFailed) return;  // the stream ends
    if (taken.kind != sds::SubscribeSteps::Taken::Kind::kFirst) continue;
    // The record's read needs the database this store lacks: a stream that
    // gets that far is registered as the store holds its SE.
    const grpc::Status opened = steps.Open(kClient, [] {});
    if (!opened.ok() && (opened.error_message() != kNoDatabase || !steps.Register(kClient, [] {}).ok())) return;
  }
  if (steps.registered()) {
    const sds::SeDatastore::Registration& reg = steps.registration();
    (void)reg.se->Diagnostics();
    reg.se->RemoveClient(kClient);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kuv::fuzz::QuietLogs();
  kuv::ext::Init();
  kuv::models::Init();
  sds::SetClusterUuidForTest("cluster-1");
  EVP_PKEY* key = EVP_RSA_gen(2048);
  EVP_PKEY* other = EVP_RSA_gen(2048);
  if (key == nullptr || other == nullptr) __builtin_trap();
  tokens = new Tokens;
  tokens->se1 = SignedBy(key, "se-1");
  tokens->se2 = SignedBy(key, "se-2");
  tokens->foreign = SignedBy(other, "se-1");
  EVP_PKEY_free(other);
  tokens->guard = std::make_unique<kuv::infra::SeTokenGuard>(kuv::infra::EvpPkeyPtr(key));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t pick = data[0];
  const std::string_view body = kuv::fuzz::AsText(data + 1, size - 1);

  sds::SeDatastore::Options options;
  options.cpus = 1;
  options.workers_per_cpu = 1;
  options.jobs_per_cpu = 1;
  options.db = [] { return std::shared_ptr<kuv::infra::Db>(); };
  auto store = std::make_shared<sds::SeDatastore>(options);
  if (!store->SetupEmptyForTest(Ses()).ok()) __builtin_trap();
  for (const kuv::infra::Diff& row : Rows()) (void)store->ApplyDiff(row);

  std::vector<std::pair<std::string, std::string>> metadata;
  switch ((pick >> 2) & 3) {
    case 0:
      metadata.emplace_back("grpctoken", tokens->se1);
      break;
    case 1:
      metadata.emplace_back("grpctoken", tokens->se2);
      break;
    case 2:
      break;
    default:
      metadata.emplace_back("grpctoken", tokens->foreign);
      break;
  }
  switch ((pick >> 4) & 3) {
    case 1:
      metadata.emplace_back(sds::kSeVersionKey, kuv::infra::ControllerFullVersion());
      break;
    case 2:
      metadata.emplace_back(sds::kSeVersionKey, "0.0.1-other");
      break;
    default:
      break;
  }

  if ((pick & 3) == 0) {
    kuv::infra::SeCaller caller;
    if (!tokens->guard->Check(std::move(metadata), &caller).ok()) return 0;
    Subscribe(store, caller, body);
    return 0;
  }

  // A Get or Sync through the endpoint's steps; one admission and counter
  // per run, as one server has.
  sds::CallAdmission admission;
  sds::CallCounter refused(sds::kCallsRefused, google::GLOG_WARNING);
  sds::CallIntake call(*store, *tokens->guard, admission, refused,
                       (pick & 3) == 2 ? sds::CallIntake::Method::kSync : sds::CallIntake::Method::kGet);
  bool read_now = false;
  if (!call.Begin(std::move(metadata), [] {}, &read_now).ok()) return 0;
  if (!read_now) __builtin_trap();  // the only call of its admission
  // The request as gRPC hands it over: its bytes in two slices, so that
  // the decoder's reads cross a slice boundary.
  const size_t half = body.size() / 2;
  grpc::Slice slices[] = {grpc::Slice(body.data(), half), grpc::Slice(body.data() + half, body.size() - half)};
  grpc::ByteBuffer in(slices, 2);
  if (!call.Received(&in, false).ok()) return 0;
  grpc::ByteBuffer out;
  if (call.Serve(&out).ok()) (void)out.Length();
  return 0;
}
