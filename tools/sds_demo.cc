// kuv-sds-demo: shows a running se_datastore worker serving service
// engines. As the controller would, it places a few objects (a cloud, three
// SEs, pools and virtual services placed on the SEs) and calls the SE
// datastore's Setup; then stand-in SEs (each with a token signed by the
// stack's token key) call Sync and subscribe from the version it gave, the
// controller makes some model saves, and it prints what each SE received,
// acknowledging every notification, and one versioned Get. The saves wait
// until every SE's subscription is live (the worker's debug status, over the
// task queue, says so), so that each SE gets them as live notifications.
//
// It reads the stack as kuv-worker does: KUV_ROOT for the files (the token
// key), the database, the datastore and the reference cache from the
// stack's environment, KUV_PORT_SE_DATASTORE and KUV_PORT_SE_DATASTORE_SETUP
// for the worker's ports. Exit status 0 when every SE received what the
// saves should have sent it, 1 otherwise.

#include <gflags/gflags.h>
#include <glog/logging.h>
#include <google/protobuf/stubs/common.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "cloud_objects.pb.h"
#include "common.pb.h"
#include "rpc_common.pb.h"
#include "rpc_response.pb.h"
#include "controller/sedatastore/se_datastore.h"
#include "infra/datastore.h"
#include "infra/db.h"
#include "infra/db_cache.h"
#include "infra/endpoints.h"
#include "infra/ext_services.h"
#include "infra/logging.h"
#include "infra/taskqueue.h"
#include "models/startup.h"
#include "protobuf-ext/registry.h"
#include "tests/support/controller_standin.h"
#include "tests/support/se_datastore_standin.h"
#include "tools/sds_objects.h"
#include "tools/stack_token.h"

DEFINE_int32(setup_wait_secs, 60, "How long to keep calling Setup until the worker answers");
DEFINE_int32(receive_wait_secs, 20, "How long to wait for the SEs' notifications");
DEFINE_int32(live_wait_secs, 30, "How long to wait until every SE's subscription is live");
DEFINE_int32(first_subscribe_delay_ms, 0,
             "How much later than the others the first SE names itself on its subscription (a subscription that "
             "registers late, as on a loaded machine)");

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kuv::testing::SeDatastoreStandin;

constexpr char kCloud[] = "sds-demo-cloud";
constexpr char kPoolWeb[] = "sds-demo-pool-web";
constexpr char kPoolApi[] = "sds-demo-pool-api";
constexpr char kPoolSpare[] = "sds-demo-pool-spare";
constexpr char kVsWeb[] = "sds-demo-vs-web";
constexpr char kVsApi[] = "sds-demo-vs-api";
const std::vector<std::string> kSes = {"sds-demo-se-1", "sds-demo-se-2", "sds-demo-se-3"};

Pool MakePool(const std::string& uuid, const std::string& name) {
  Pool p;
  p.set_uuid(uuid);
  p.set_name(name);
  p.set_tenant_uuid("admin");
  p.set_cloud_uuid(kCloud);
  return p;
}

VirtualService MakeVs(const std::string& uuid, const std::string& pool) {
  return kuv::tools::SdsVirtualService(uuid, pool);
}
VirtualServiceRuntime Placement(const std::string& uuid, const std::vector<std::string>& ses) {
  return kuv::tools::SdsPlacement(uuid, ses);
}
bool Check(const absl::Status& s, const std::string& what) { return kuv::tools::SdsCheck("kuv-sds-demo", s, what); }

// The SEs of `ses` with a live subscription, as the worker's debug status
// tells (over the task queue): each such SE's record holds a subscriber, to
// which every later change is queued.
absl::StatusOr<std::set<std::string>> LiveSubscriptions(kuv::infra::Taskqueue& tq, int64_t* version) {
  RPCRequest req;
  req.set_uuid("");  // no one object: the whole status
  req.set_obj_type(SEDATASTORESTATUS);
  RPCResponse rsp;
  kuv::rpc::CallContext ctx;
  ctx.deadline = Clock::now() + 10s;
  if (absl::Status s = tq.Invoke(ctx, "/SeDatastoreDebugService/Read", req, &rsp); !s.ok()) return s;
  if (rsp.rpc_status() != 0) return absl::UnavailableError(rsp.error_message());
  std::set<std::string> live;
  for (const auto& se : rsp.resource().se_datastore_status().ses()) {
    if (se.is_connected()) live.insert(se.uuid());
  }
  *version = rsp.resource().se_datastore_status().version();
  return live;
}

// Waits until the set of live subscriptions of the demonstration's SEs is
// all of them (want_live) or none. The store's version then, or the last
// failure.
absl::StatusOr<int64_t> AwaitSubscriptions(kuv::infra::Taskqueue& tq, bool want_live) {
  const auto end = Clock::now() + std::chrono::seconds(FLAGS_live_wait_secs);
  absl::Status last = absl::DeadlineExceededError("not asked yet");
  for (;;) {
    int64_t version = 0;
    auto live = LiveSubscriptions(tq, &version);
    if (live.ok()) {
      size_t ours = 0;
      for (const auto& uuid : kSes) ours += live->count(uuid);
      if (ours == (want_live ? kSes.size() : 0)) return version;
      last = absl::DeadlineExceededError(absl::StrCat(ours, " of ", kSes.size(), " SEs have a live subscription"));
    } else {
      last = live.status();
    }
    if (Clock::now() >= end) return last;
    std::this_thread::sleep_for(100ms);
  }
}

// One line per notification: version, table, uuid and what it carries.
std::string Describe(const SeDatastoreNotification& n) {
  std::string what;
  if (!n.filename().empty()) {
    what = absl::StrCat("file ", n.filename());
  } else if (!n.has_object()) {
    what = "removed from this SE";
  } else if (n.object().has_pool_object()) {
    what = absl::StrCat("pool named \"", n.object().pool_object().name(), "\"");
  } else if (n.object().has_virtualservicese_object()) {
    std::vector<std::string> placed;
    for (const auto& se : n.object().virtualservicese_object().se_list()) placed.push_back(se.se_uuid());
    what = absl::StrCat("placed on ", absl::StrJoin(placed, ", "));
  } else {
    what = "object";
  }
  return absl::StrCat("version ", n.version(), " ", n.table(), " ", n.uuid(), ": ", what);
}

int Run() {
  namespace sds = kuv::controller::sedatastore;
  const int port = kuv::infra::PortFor(sds::kPortName, sds::kPort);
  const int setup_port = kuv::infra::PortFor(sds::kSetupPortName, sds::kSetupPort);

  // The database may be full or not up yet: asked again (GetDb paces its
  // own tries) for as long as Setup is waited for.
  std::shared_ptr<kuv::infra::Db> db = kuv::infra::GetDb();
  const auto db_end = Clock::now() + std::chrono::seconds(FLAGS_setup_wait_secs);
  while (db == nullptr && Clock::now() < db_end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    db = kuv::infra::GetDb();
  }
  if (db == nullptr) {
    std::fprintf(stderr, "kuv-sds-demo: PostgreSQL cannot be opened after %d s (its log says why)\n",
                 FLAGS_setup_wait_secs);
    return 1;
  }
  std::unique_ptr<kuv::infra::Datastore> ds = kuv::infra::GetDatastore();
  kuv::testing::ControllerStandin controller(*ds, *db, [] { return kuv::infra::GetDbCache(); });

  // What the controller placed before the SE datastore starts: SEs 1 and 2
  // run the web service, SE 3 the api one; the spare pool serves nobody.
  Cloud cloud;
  cloud.set_uuid(kCloud);
  cloud.set_name(kCloud);
  cloud.set_tenant_uuid("admin");
  cloud.set_vtype(CLOUD_NONE);
  if (!Check(controller.SaveThroughModel("Cloud", cloud).status(), "save the cloud")) return 1;
  for (const auto& uuid : kSes) {
    ServiceEngine se;
    se.set_uuid(uuid);
    se.set_name(uuid);
    se.set_tenant_uuid("admin");
    se.set_cloud_uuid(kCloud);
    if (!Check(controller.SaveThroughModel("ServiceEngine", se).status(), "save " + uuid) ||
        !Check(controller.Put("serviceengine", uuid, &se), "store " + uuid)) {
      return 1;
    }
  }
  Pool web = MakePool(kPoolWeb, "web"), api = MakePool(kPoolApi, "api"), spare = MakePool(kPoolSpare, "spare");
  for (Pool* p : {&web, &api, &spare}) {
    if (!Check(controller.SaveThroughModel("Pool", *p).status(), std::string("save ") + p->uuid()) ||
        !Check(controller.Put("pool", p->uuid(), p), std::string("store ") + p->uuid())) {
      return 1;
    }
  }
  VirtualServiceRuntime web_rt = Placement(kVsWeb, {kSes[0], kSes[1]});
  const VirtualService vs_web = MakeVs(kVsWeb, kPoolWeb), vs_api = MakeVs(kVsApi, kPoolApi);
  const VirtualServiceRuntime api_rt = Placement(kVsApi, {kSes[2]});
  if (!Check(controller.Put("virtualservice", kVsWeb, &vs_web, &web_rt), "store the web service") ||
      !Check(controller.Put("virtualservice", kVsApi, &vs_api, &api_rt), "store the api service")) {
    return 1;
  }
  std::printf("placed: %s on %s and %s (pool %s), %s on %s (pool %s); %s unreferenced\n", kVsWeb, kSes[0].c_str(),
              kSes[1].c_str(), kPoolWeb, kVsApi, kSes[2].c_str(), kPoolApi, kPoolSpare);

  // Setup, as the controller calls it once the worker listens.
  const auto setup_end = Clock::now() + std::chrono::seconds(FLAGS_setup_wait_secs);
  const auto setup_start = Clock::now();
  grpc::Status setup;
  for (;;) {
    setup = kuv::testing::ControllerStandin::CallSetup(setup_port);
    if (setup.ok() || setup.error_code() != grpc::StatusCode::UNAVAILABLE || Clock::now() >= setup_end) break;
    std::this_thread::sleep_for(200ms);
  }
  if (!setup.ok()) {
    std::fprintf(stderr, "kuv-sds-demo: Setup on localhost:%d: code %d %s\n", setup_port, setup.error_code(),
                 setup.error_message().c_str());
    return 1;
  }
  std::printf("Setup on localhost:%d: OK in %.2f s\n", setup_port,
              std::chrono::duration<double>(Clock::now() - setup_start).count());

  // The SEs' subscriptions of an earlier run on this worker end as their
  // streams close: only this run's may count as live below.
  kuv::infra::Taskqueue& tq = kuv::infra::GetTaskqueue("sds-demo-controller", "sds_demo", 0);
  if (auto gone = AwaitSubscriptions(tq, false); !gone.ok()) {
    std::fprintf(stderr, "kuv-sds-demo: the SEs' subscriptions of an earlier run did not end: %s\n",
                 std::string(gone.status().message()).c_str());
    return 1;
  }

  // The SEs: Sync for their version and services, then subscribe from it.
  const std::string address = absl::StrCat("localhost:", port);
  std::vector<std::unique_ptr<SeDatastoreStandin>> ses;
  std::vector<std::unique_ptr<SeDatastoreStandin::Stream>> streams;
  std::jthread late_subscribe;
  for (const auto& uuid : kSes) {
    auto token = kuv::tools::StackSeToken(uuid);
    if (!Check(token.status(), "token for " + uuid)) return 1;
    ses.push_back(std::make_unique<SeDatastoreStandin>(address, uuid, std::move(*token)));
    SeDatastoreSyncRsp sync;
    const grpc::Status s = ses.back()->Sync(&sync);
    if (!s.ok()) {
      std::fprintf(stderr, "kuv-sds-demo: Sync of %s: code %d %s\n", uuid.c_str(), s.error_code(),
                   s.error_message().c_str());
      return 1;
    }
    std::printf("%s: Sync gives version %ld, services [%s]; subscribes from it\n", uuid.c_str(),
                static_cast<long>(sync.version()), absl::StrJoin(sync.vs_uuids(), ", ").c_str());
    if (streams.empty() && FLAGS_first_subscribe_delay_ms > 0) {
      streams.push_back(ses.back()->Open(SeDatastoreStandin::CallOptions{}));
      late_subscribe = std::jthread([stream = streams.back().get(), uuid, version = sync.version()] {
        std::this_thread::sleep_for(std::chrono::milliseconds(FLAGS_first_subscribe_delay_ms));
        stream->Send(uuid, version);
      });
    } else {
      streams.push_back(ses.back()->Subscribe(sync.version()));
    }
  }
  // A subscription is live once the worker has registered it, a moment
  // after its first message: from then on each change reaches the SE as a
  // live notification, filtered by what the SE serves and carrying the
  // object. A change made before that reaches it by the fast-forward
  // instead, unfiltered and without the object. The saves wait for it.
  const auto live = AwaitSubscriptions(tq, true);
  if (late_subscribe.joinable()) late_subscribe.join();
  if (!live.ok()) {
    std::fprintf(stderr, "kuv-sds-demo: the SEs' subscriptions did not become live within %d s: %s\n",
                 FLAGS_live_wait_secs, std::string(live.status().message()).c_str());
    return 1;
  }
  const int64_t live_version = *live;
  std::printf("every subscription is live at version %ld: each later change reaches its SEs as it is saved\n",
              static_cast<long>(live_version));

  // The model saves; each diff reaches the SEs whose services use it.
  std::vector<std::pair<std::string, int64_t>> saves;
  auto save_pool = [&](Pool& p, const std::string& name) {
    p.set_name(name);
    if (!Check(controller.SaveThroughModel("Pool", p).status(), "save " + p.uuid()) ||
        !Check(controller.Put("pool", p.uuid(), &p), "store " + p.uuid())) {
      return false;
    }
    saves.emplace_back(absl::StrCat("pool ", p.uuid(), " renamed \"", name, "\""), controller.NewestVersion());
    return true;
  };
  if (!save_pool(web, "web-2") || !save_pool(spare, "spare-2") || !save_pool(api, "api-2")) return 1;
  // The web service moves from SEs 1 and 2 to SEs 2 and 3, as a runtime save
  // records it.
  const VirtualServiceRuntime moved = Placement(kVsWeb, {kSes[1], kSes[2]});
  if (!Check(controller.RecordDiff("VirtualServiceRuntime", kVsWeb, &web_rt, &moved), "move the web service") ||
      !Check(controller.Put("virtualservice", kVsWeb, &vs_web, &moved), "store the web service")) {
    return 1;
  }
  saves.emplace_back(absl::StrCat("virtual service ", kVsWeb, " moved to ", kSes[1], " and ", kSes[2]),
                     controller.NewestVersion());
  const int64_t web_2_version = saves[0].second;
  if (!save_pool(web, "web-3")) return 1;
  std::printf("model saves:\n");
  for (const auto& [what, version] : saves) std::printf("  version %ld: %s\n", static_cast<long>(version), what.c_str());

  // SE 1: web-2, then the removal; SE 2: web-2, the new placement, web-3;
  // SE 3: api-2, the placement, web-3. The spare pool reaches nobody.
  // A notification of a version up to live_version is of the fast-forward
  // (a change the SE's version missed): told apart, not counted.
  const std::vector<size_t> expected = {2, 3, 3};
  int status = 0;
  const auto receive_end = Clock::now() + std::chrono::seconds(FLAGS_receive_wait_secs);
  for (size_t i = 0; i < ses.size(); ++i) {
    std::vector<SeDatastoreNotification> got, fast_forward;
    auto take = [&](SeDatastoreNotification n) {
      streams[i]->Send(ses[i]->uuid(), n.version());  // the acknowledgement
      (n.version() <= live_version ? fast_forward : got).push_back(std::move(n));
    };
    while (got.size() < expected[i]) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(receive_end - Clock::now());
      if (left <= 0ms) break;
      auto n = streams[i]->Next(left);
      if (!n) break;
      take(std::move(*n));
    }
    // Anything beyond what was expected, briefly.
    while (auto extra = streams[i]->Next(300ms)) take(std::move(*extra));
    std::printf("%s received %zu notifications (expected %zu), each acknowledged:\n", ses[i]->uuid().c_str(),
                got.size(), expected[i]);
    for (const auto& n : got) std::printf("  %s\n", Describe(n).c_str());
    if (!fast_forward.empty()) {
      std::printf("  and %zu of the fast-forward (changes made before its subscription was live, sent to every SE "
                  "without the object, which the SE reads with Get):\n",
                  fast_forward.size());
      for (const auto& n : fast_forward) {
        std::printf("    version %ld %s %s\n", static_cast<long>(n.version()), n.table().c_str(), n.uuid().c_str());
      }
    }
    if (got.size() != expected[i]) status = 1;
  }

  // A versioned Get: the web pool as it stood after its first rename.
  SeDatastoreObject old_web;
  const grpc::Status g = ses[1]->Get("pool", kPoolWeb, web_2_version, &old_web);
  if (g.ok()) {
    std::printf("%s: Get pool %s at version %ld gives the name \"%s\"\n", kSes[1].c_str(), kPoolWeb,
                static_cast<long>(web_2_version), old_web.pool_object().name().c_str());
    if (old_web.pool_object().name() != "web-2") status = 1;
  } else {
    std::printf("%s: Get pool %s at version %ld: code %d %s\n", kSes[1].c_str(), kPoolWeb,
                static_cast<long>(web_2_version), g.error_code(), g.error_message().c_str());
    status = 1;
  }
  for (size_t i = 0; i < ses.size(); ++i) {
    SeDatastoreSyncRsp sync;
    if (ses[i]->Sync(&sync).ok()) {
      std::printf("%s: Sync now gives version %ld, services [%s]\n", kSes[i].c_str(),
                  static_cast<long>(sync.version()), absl::StrJoin(sync.vs_uuids(), ", ").c_str());
    }
  }

  // The SEs leave: each closes its sending side and the stream ends.
  for (size_t i = 0; i < streams.size(); ++i) {
    streams[i]->CloseSend();
    streams[i]->Drop();
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  GOOGLE_PROTOBUF_VERIFY_VERSION;
  gflags::SetUsageMessage(
      "sets up a running se_datastore worker as the controller does, subscribes stand-in SEs to it, makes "
      "model saves and prints what each SE received");
  gflags::ParseCommandLineFlags(&argc, &argv, true);
  google::InitGoogleLogging(argv[0]);
  kuv::infra::RouteProtobufLog();
  kuv::ext::Init();
  kuv::infra::InstallExtServices();
  kuv::models::Init();
  const int status = Run();
  google::FlushLogFiles(google::GLOG_INFO);
  // The process-wide clients (database, reference cache) live for the life
  // of the process; leave without destructors.
  std::fflush(stdout);
  std::_Exit(status);
}
