// kuv-sds-trial: what stand-in SEs are served by a running se_datastore
// worker while the diff table restarts and rows are lost, measured from
// outside and compared with what the datastore holds. As the controller
// would, it places SEs (each with a token signed by the stack's token key),
// objects and records, calls Setup, and starts the SEs: each syncs, reads
// the pools it watches, subscribes and keeps what it is served, syncing
// again whenever its stream ends. Then one of the cases:
//
//   recreate  a pool that every SE is served and a service placed on every
//             SE are deleted with their rows lost (the diff table restarts),
//             made again a second later (the pool with other content, the
//             service on the first 5 SEs) and changed a second after that:
//             when every SE holds what the datastore holds, and whether any
//             SE was ever served a pool content the datastore never held
//             (--refill_without_row: the pool comes back without a row);
//   deletes   services and their pools deleted through rows right after a
//             restart of the diff table (--in_restart: in the restart's own
//             transaction): when each removal reached every SE after its
//             row's commit;
//   restarts  a service deleted with its row lost while the diff table
//             restarts every --restart_every_ms: when no SE holds it;
//   start     the SEs all start at once (each syncs, reads, subscribes) and
//             --restart_after_ms later the diff table restarts, its new
//             sequence deleting a service placed on every SE, placing a new
//             one on every SE and renaming the pool they watch, then passing
//             the old sequence's version: how many SEs hold other than the
//             datastore --run_secs later;
//   fresh     the same changes while the worker (--pid) is stopped, then a
//             new worker started (--worker_start, a shell command) and set
//             up: the SEs come back with their last versions;
//   note      a service placed on every SE is deleted with its row lost
//             and the diff table restarts; --held SEs take --held_ms
//             between their Sync and their Subscribe after the reload, so
//             that they subscribe after its drop (5 s after the install),
//             and --rows_after_drop renames of the pool they watch are
//             committed 0.5 s after it; each of those SEs' link breaks once
//             as it reads (--break_at: before the note of the drop, after
//             it, or after the first row past it) and it comes back at its
//             version: how many SEs keep the deleted service, then (with
//             --pid and --worker_start) after a plain restart of the
//             worker;
//   files     a geo database file that a service placed on every SE names,
//             under --file_dir, is changed with no diff row (--file_steps:
//             renamed over twice 4 s apart, deleted and written anew 0.5 s
//             later, or written in place), each SE reading it whenever it
//             is told: how many SEs end with an old or missing file;
//             --partitioned of them follow the worker through a relay that
//             is partitioned before the change, and come back on a new link
//             at their version once the worker wrote the notice into the
//             dead one (2 s later; --restart_after_change: to a worker
//             started after a plain stop of the one that wrote it).
//
// With --resubscribe an SE whose stream ends otherwise than with code 5
// opens it again at its last version without a sync, as service engines
// do; without, it syncs again whenever its stream ends.
//
// It reads the stack as kuv-worker does (KUV_ROOT, the stores' ports,
// KUV_PORT_SE_DATASTORE and KUV_PORT_SE_DATASTORE_SETUP). Each run names
// its objects after its process id, so runs on one worker do not meet.
// Exit status 0 when the case's outcome is what the datastore holds within
// the run, 1 otherwise.

#include <gflags/gflags.h>
#include <glog/logging.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "cloud_objects.pb.h"
#include "gslb.pb.h"
#include "controller/sedatastore/se_datastore.h"
#include "infra/datastore.h"
#include "infra/db.h"
#include "infra/db_cache.h"
#include "infra/diff.h"
#include "infra/endpoints.h"
#include "infra/ext_services.h"
#include "infra/logging.h"
#include "models/startup.h"
#include "protobuf-ext/registry.h"
#include "tests/sedatastore/db/file_reader_se.h"
#include "tests/sedatastore/db/mirror_se.h"
#include "tests/support/controller_standin.h"
#include "tests/support/reply_cutter.h"
#include "tests/support/se_datastore_standin.h"
#include "tools/sds_objects.h"
#include "tools/stack_token.h"

DEFINE_string(case_name, "recreate", "recreate, deletes, restarts, start, fresh, note or files");
DEFINE_int32(ses, 40, "How many stand-in SEs subscribe");
DEFINE_int32(records, 0, "How many more pools the datastore holds (a larger load takes longer)");
DEFINE_int32(deleted, 250, "deletes: how many services (and as many pools) are deleted");
DEFINE_bool(in_restart, false, "deletes: the deletes are saved in the restart's own transaction");
DEFINE_int32(restart_every_ms, 2000, "restarts: how often the diff table restarts");
DEFINE_int32(restart_for_secs, 40, "restarts: for how long it restarts");
DEFINE_int32(run_secs, 45, "How long after the cut the SEs are watched");
DEFINE_bool(refill_without_row, false,
            "recreate: the pool comes back into the datastore without a create row (a refill behind the diffs' "
            "back), before its rename's row");
DEFINE_int32(setup_wait_secs, 60, "How long to keep calling Setup until the worker answers");
DEFINE_int32(restart_after_ms, 1000, "start: how long after the SEs start the diff table restarts");
DEFINE_int32(start_over_ms, 0, "The SEs start one after another over this many milliseconds (0: at once)");
DEFINE_int32(read_delay_ms, 0, "How long each SE takes between a sync and its reads");
DEFINE_bool(resubscribe, false,
            "SEs open a stream that ended otherwise than with code 5 again at their last version, without a sync");
DEFINE_int32(pid, 0, "fresh: the running worker's process id (stopped with SIGTERM)");
DEFINE_string(worker_start, "", "fresh, note: a shell command that starts a new worker (in the background)");
DEFINE_int32(held, 4, "note: how many SEs take --held_ms between their Sync and their Subscribe");
DEFINE_int32(held_ms, 6500, "note: how long those SEs take");
DEFINE_int32(rows_after_drop, 1, "note: renames of the watched pool committed 0.5 s after the drop");
DEFINE_string(break_at, "before", "note: where the held SEs' link breaks: before, after, row (after the first row "
                                  "past the note) or none");
DEFINE_string(file_dir, "/tmp", "files: the folder the geo database file is made in");
DEFINE_string(file_steps, "rename2", "files: rename2, delete_write or in_place");
DEFINE_int32(partitioned, 0, "files: how many SEs follow through a relay that is partitioned before the change");
DEFINE_bool(restart_after_change, false,
            "files: the worker (--pid) is stopped plainly and another started (--worker_start) after the change, "
            "before the partitioned SEs come back");

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kuv::controller::sedatastore::FileReaderSe;
using kuv::controller::sedatastore::MirrorSe;
using kuv::testing::SeDatastoreStandin;

double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

Pool MakePool(const std::string& uuid, const std::string& name, const std::string& description = "") {
  Pool p;
  p.set_uuid(uuid);
  p.set_name(name);
  p.set_tenant_uuid("admin");
  if (!description.empty()) p.set_description(description);
  return p;
}

VirtualService MakeVs(const std::string& uuid, const std::string& pool) {
  return kuv::tools::SdsVirtualService(uuid, pool);
}
VirtualServiceRuntime Placement(const std::string& uuid, const std::vector<std::string>& ses) {
  return kuv::tools::SdsPlacement(uuid, ses);
}
bool Check(const absl::Status& s, const std::string& what) { return kuv::tools::SdsCheck("kuv-sds-trial", s, what); }

std::string Text(const Pool& p) { return p.name() + "/" + p.description(); }

class Trial {
 public:
  Trial(kuv::infra::Datastore& ds, kuv::infra::Db& db)
      : db_(db), controller_(ds, db, [] { return kuv::infra::GetDbCache(); }), run_(std::to_string(::getpid())) {}

  std::string Id(const std::string& what) const { return absl::StrCat("trial-", run_, "-", what); }

  // Stored in the datastore and created through a row, so that a worker set
  // up earlier takes it in as well as one set up later.
  bool Create(const std::string& table, const std::string& model, const google::protobuf::Message& pb,
              const google::protobuf::Message* runtime = nullptr) {
    const std::string uuid = pb.GetReflection()->GetString(pb, pb.GetDescriptor()->FindFieldByName("uuid"));
    if (!Check(controller_.Put(table, uuid, &pb, runtime), "store " + uuid) ||
        !Check(controller_.RecordDiff(model, uuid, nullptr, &pb), "create " + uuid)) {
      return false;
    }
    return runtime == nullptr || Check(controller_.RecordDiff("VirtualServiceRuntime", uuid, nullptr, runtime),
                                       "create the runtime of " + uuid);
  }

  bool SetUp(const std::vector<std::string>& watched) {
    Cloud cloud;
    cloud.set_uuid(Id("cloud"));
    cloud.set_name(cloud.uuid());
    cloud.set_tenant_uuid("admin");
    cloud.set_vtype(CLOUD_NONE);
    if (!Check(controller_.SaveThroughModel("Cloud", cloud).status(), "save the cloud")) return false;
    for (int i = 0; i < FLAGS_ses; ++i) {
      ServiceEngine se;
      se.set_uuid(Id(absl::StrCat("se-", i / 100, (i / 10) % 10, i % 10)));
      se.set_name(se.uuid());
      se.set_tenant_uuid("admin");
      se.set_cloud_uuid(cloud.uuid());
      if (!Check(controller_.SaveThroughModel("ServiceEngine", se).status(), "save " + se.uuid()) ||
          !Check(controller_.Put("serviceengine", se.uuid(), &se), "store " + se.uuid())) {
        return false;
      }
      se_uuids_.push_back(se.uuid());
    }
    for (int i = 0; i < FLAGS_records; ++i) {
      Pool p = MakePool(Id(absl::StrCat("record-", i)), "record");
      if (!Check(controller_.Put("pool", p.uuid(), &p), "store " + p.uuid())) return false;
    }
    watched_ = watched;
    return true;
  }

  bool CallSetup() {
    const int setup_port = kuv::infra::PortFor(kuv::controller::sedatastore::kSetupPortName,
                                               kuv::controller::sedatastore::kSetupPort);
    const auto end = Clock::now() + std::chrono::seconds(FLAGS_setup_wait_secs);
    for (;;) {
      grpc::Status s = kuv::testing::ControllerStandin::CallSetup(setup_port);
      if (s.ok() || s.error_code() == grpc::StatusCode::ALREADY_EXISTS) return true;
      if (s.error_code() != grpc::StatusCode::UNAVAILABLE || Clock::now() >= end) {
        std::fprintf(stderr, "kuv-sds-trial: Setup: code %d %s\n", s.error_code(), s.error_message().c_str());
        return false;
      }
      std::this_thread::sleep_for(200ms);
    }
  }

  // The guarded service's address, and a stand-in of the SE reaching it
  // there (or at address).
  static std::string Address() {
    return absl::StrCat("localhost:", kuv::infra::PortFor(kuv::controller::sedatastore::kPortName,
                                                           kuv::controller::sedatastore::kPort));
  }
  static std::unique_ptr<SeDatastoreStandin> Standin(const std::string& uuid, const std::string& address = Address()) {
    auto token = kuv::tools::StackSeToken(uuid);
    if (!Check(token.status(), "token for " + uuid)) return nullptr;
    return std::make_unique<SeDatastoreStandin>(address, uuid, std::move(*token));
  }

  // The first count SEs (all when negative) start as mirrors; read_delay,
  // when given, is each one's wait between a sync and its reads (else
  // --read_delay_ms).
  bool StartSes(int count = -1, const std::function<std::chrono::milliseconds(size_t)>& read_delay = {}) {
    const size_t n = count < 0 ? se_uuids_.size() : std::min<size_t>(count, se_uuids_.size());
    for (size_t i = 0; i < n; ++i) {
      auto s = Standin(se_uuids_[i]);
      if (s == nullptr) return false;
      standins_.push_back(std::move(s));
    }
    // Spread over --start_over_ms, the SEs start one after another.
    const auto gap = std::chrono::milliseconds(FLAGS_start_over_ms) / std::max<size_t>(1, standins_.size());
    for (size_t i = 0; i < standins_.size(); ++i) {
      const auto delay = read_delay ? read_delay(i) : std::chrono::milliseconds(FLAGS_read_delay_ms);
      mirrors_.push_back(std::make_unique<MirrorSe>(*standins_[i], watched_, FLAGS_resubscribe, delay));
      if (gap.count() > 0) std::this_thread::sleep_for(gap);
    }
    return true;
  }

  // Waits until every SE holds the services and (when given) the pool.
  bool AllHold(const std::vector<std::string>& services, const std::string& pool, std::chrono::seconds within) {
    const auto end = Clock::now() + within;
    while (Clock::now() < end) {
      bool all = true;
      for (const auto& m : mirrors_) {
        const std::set<std::string> held = m->Services();
        for (const auto& vs : services) all = all && held.contains(vs);
        if (!pool.empty()) all = all && m->PoolNow(pool).has_value();
      }
      if (all) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Empties the diff table and records a rename of the spare pool as the new
  // sequence's first row, then the given rows, in one transaction.
  struct Row {
    std::string model, uuid;
    const google::protobuf::Message* before;
    const google::protobuf::Message* after;
  };
  // past: spare renames follow the rows until the new sequence's versions
  // pass this one.
  bool Restart(const std::vector<Row>& rows = {}, int64_t past = 0) {
    Pool renamed = spare_;
    renamed.set_name(absl::StrCat("spare-", ++restarts_));
    if (!Check(controller_.Put("pool", renamed.uuid(), &renamed), "store the spare pool")) return false;
    auto txn = db_.Begin();
    if (!Check(txn.status(), "begin the restart")) return false;
    if (!Check(txn->Exec("TRUNCATE \"infrastructure_diff\"").status(), "empty the diff table")) return false;
    if (!Check(kuv::infra::SaveDiff(*txn, "Pool", renamed.uuid(), &spare_, &renamed), "record the rename")) {
      return false;
    }
    for (const Row& r : rows) {
      if (!Check(kuv::infra::SaveDiff(*txn, r.model, r.uuid, r.before, r.after), "record " + r.uuid)) return false;
    }
    for (int64_t v = 1 + static_cast<int64_t>(rows.size()); v <= past; ++v) {
      Pool next = renamed;
      next.set_name(absl::StrCat("spare-", restarts_, "-", v));
      if (!Check(kuv::infra::SaveDiff(*txn, "Pool", next.uuid(), &renamed, &next), "record a rename")) return false;
      renamed = next;
    }
    if (!Check(txn->Commit(), "commit the restart")) return false;
    if (!Check(controller_.Put("pool", renamed.uuid(), &renamed), "store the spare pool")) return false;
    spare_ = renamed;
    return true;
  }
  bool CreateSpare() {
    spare_ = MakePool(Id("spare"), "spare");
    return Create("pool", "Pool", spare_);
  }

  // Each SE's syncs so far, and whether every SE synced once more since
  // such counts were taken.
  std::vector<int> Syncs() const {
    std::vector<int> n;
    for (const auto& m : mirrors_) n.push_back(m->Syncs());
    return n;
  }
  bool AllSyncedSince(const std::vector<int>& syncs, std::chrono::seconds within) {
    const auto end = Clock::now() + within;
    while (Clock::now() < end) {
      bool all = true;
      for (size_t i = 0; i < mirrors_.size(); ++i) all = all && mirrors_[i]->Syncs() > syncs[i];
      if (all) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  kuv::testing::ControllerStandin& controller() { return controller_; }
  const std::vector<std::string>& se_uuids() const { return se_uuids_; }
  const std::vector<std::unique_ptr<MirrorSe>>& mirrors() const { return mirrors_; }
  void Stop() {
    mirrors_.clear();
    standins_.clear();
  }

 private:
  kuv::infra::Db& db_;
  kuv::testing::ControllerStandin controller_;
  const std::string run_;
  std::vector<std::string> se_uuids_;
  std::vector<std::string> watched_;
  std::vector<std::unique_ptr<SeDatastoreStandin>> standins_;
  std::vector<std::unique_ptr<MirrorSe>> mirrors_;
  Pool spare_;
  int restarts_ = 0;
};

// Stops the worker (--pid) plainly, starts another (--worker_start) and
// sets it up; false (said) when it cannot.
bool RestartWorker(Trial& t) {
  if (FLAGS_pid <= 0 || FLAGS_worker_start.empty() || ::kill(FLAGS_pid, SIGTERM) != 0) {
    std::fprintf(stderr, "kuv-sds-trial: a restart needs --pid of a running worker and --worker_start\n");
    return false;
  }
  while (::kill(FLAGS_pid, 0) == 0) std::this_thread::sleep_for(20ms);
  if (std::system(FLAGS_worker_start.c_str()) != 0) {
    std::fprintf(stderr, "kuv-sds-trial: --worker_start failed\n");
    return false;
  }
  return t.CallSetup();
}

// The pool every SE is served and a service on every SE, deleted with their
// rows lost, made again and changed.
int Recreate(Trial& t) {
  Pool a = MakePool(t.Id("pool-r001"), "pool-r001", "hdr-A");
  const VirtualService user = MakeVs(t.Id("vs-r001"), a.uuid()), r005 = MakeVs(t.Id("vs-r005"), "");
  const VirtualServiceRuntime everywhere_user = Placement(user.uuid(), t.se_uuids());
  const VirtualServiceRuntime everywhere = Placement(r005.uuid(), t.se_uuids());
  if (!t.Create("pool", "Pool", a) || !t.Create("virtualservice", "VirtualService", user, &everywhere_user) ||
      !t.Create("virtualservice", "VirtualService", r005, &everywhere) || !t.CreateSpare() || !t.CallSetup() ||
      !t.StartSes()) {
    return 1;
  }
  if (!t.AllHold({user.uuid(), r005.uuid()}, a.uuid(), 120s)) {
    std::fprintf(stderr, "kuv-sds-trial: the SEs did not all hold the objects within 120 s\n");
    return 1;
  }
  std::vector<Pool> held_ever = {a};
  std::unique_ptr<kuv::infra::Datastore> ds = kuv::infra::GetDatastore();
  if (!Check(ds->Delete("pool", a.uuid()), "delete the pool") ||
      !Check(ds->Delete("virtualservice", r005.uuid()), "delete the service")) {
    return 1;
  }
  const std::vector<int> synced = t.Syncs();
  const auto cut = Clock::now();
  if (!t.Restart()) return 1;
  std::printf("deleted %s (%s) and %s (on %d SEs) with their rows lost: the diff table restarted\n", a.uuid().c_str(),
              Text(a).c_str(), r005.uuid().c_str(), FLAGS_ses);
  // Made again once the reload is installed (it ends every SE's stream,
  // and each syncs again), a second after.
  if (!t.AllSyncedSince(synced, 120s)) {
    std::fprintf(stderr, "kuv-sds-trial: the SEs did not sync again within 120 s of the restart\n");
    return 1;
  }
  std::printf("%.2f s: every SE synced again (the reload is installed)\n", Since(cut));
  std::this_thread::sleep_for(1s);
  Pool b = MakePool(a.uuid(), "pool-r001-B", "hdr-B");
  const std::vector<std::string> five(t.se_uuids().begin(), t.se_uuids().begin() + std::min(5, FLAGS_ses));
  const VirtualServiceRuntime on_five = Placement(r005.uuid(), five);
  const bool pool_made =
      FLAGS_refill_without_row ? Check(t.controller().Put("pool", b.uuid(), &b), "store the pool") : t.Create("pool", "Pool", b);
  if (!pool_made || !t.Create("virtualservice", "VirtualService", r005, &on_five)) return 1;
  held_ever.push_back(b);
  std::printf("%.2f s: made again: %s as %s (%s), %s on the first %zu SEs (create rows)\n", Since(cut),
              a.uuid().c_str(), Text(b).c_str(), FLAGS_refill_without_row ? "no row" : "a create row",
              r005.uuid().c_str(), five.size());
  std::this_thread::sleep_for(1s);
  Pool b2 = b;
  b2.set_name("pool-r001-B2");
  VirtualServiceRuntime changed = on_five;
  changed.mutable_vip_runtime(0)->mutable_se_list(0)->set_vcpus(2);
  if (!Check(t.controller().Put("pool", b2.uuid(), &b2), "store the rename") ||
      !Check(t.controller().RecordDiff("Pool", b2.uuid(), &b, &b2), "rename") ||
      !Check(t.controller().Put("virtualservice", r005.uuid(), &r005, &changed), "store the runtime") ||
      !Check(t.controller().RecordDiff("VirtualServiceRuntime", r005.uuid(), &on_five, &changed), "change the runtime")) {
    return 1;
  }
  held_ever.push_back(b2);
  const auto changed_at = Clock::now();
  std::printf("%.2f s: changed: %s renamed %s, %s's runtime updated (update rows)\n", Since(cut), a.uuid().c_str(),
              Text(b2).c_str(), r005.uuid().c_str());

  // Sampled until the end of the run.
  const std::set<std::string> five_set(five.begin(), five.end());
  double pool_whole = -1, vs_whole = -1;
  size_t never_held = 0, samples = 0;
  std::set<std::string> never_held_seen;
  const auto end = cut + std::chrono::seconds(FLAGS_run_secs);
  size_t pool_ok = 0, vs_ok = 0;
  while (Clock::now() < end) {
    pool_ok = vs_ok = 0;
    for (const auto& m : t.mirrors()) {
      auto p = m->PoolNow(a.uuid());
      if (p && Text(*p) == Text(b2)) ++pool_ok;
      const bool holds = m->Services().contains(r005.uuid());
      if (holds == five_set.contains(m->uuid())) ++vs_ok;
    }
    ++samples;
    if (pool_ok == t.mirrors().size()) {
      if (pool_whole < 0) pool_whole = Since(changed_at);
    } else {
      pool_whole = -1;
    }
    if (vs_ok == t.mirrors().size()) {
      if (vs_whole < 0) vs_whole = Since(changed_at);
    } else {
      vs_whole = -1;
    }
    std::this_thread::sleep_for(20ms);
  }
  for (const auto& m : t.mirrors()) {
    for (const Pool& served : m->Served(a.uuid())) {
      const bool held = std::any_of(held_ever.begin(), held_ever.end(),
                                    [&](const Pool& h) { return Text(h) == Text(served); });
      if (!held) {
        ++never_held;
        never_held_seen.insert(Text(served));
      }
    }
  }
  std::printf("after %d s (%zu samples):\n", FLAGS_run_secs, samples);
  std::printf("  %s: %zu of %zu SEs hold %s (the datastore's)", a.uuid().c_str(), pool_ok, t.mirrors().size(),
              Text(b2).c_str());
  if (pool_whole >= 0) std::printf(", every SE since %.2f s after the rename's row", pool_whole);
  std::printf("\n  contents served that the datastore never held: %zu", never_held);
  for (const auto& s : never_held_seen) std::printf(" [%s]", s.c_str());
  std::printf("\n  %s: %zu of %zu SEs hold it as the datastore places it (on the first %zu only)", r005.uuid().c_str(),
              vs_ok, t.mirrors().size(), five.size());
  if (vs_whole >= 0) std::printf(", every SE since %.2f s after the runtime's row", vs_whole);
  std::printf("\n");
  return pool_whole >= 0 && vs_whole >= 0 && never_held == 0 ? 0 : 1;
}

// Services and their pools deleted through rows around a restart.
int Deletes(Trial& t) {
  std::vector<Pool> pools;
  std::vector<VirtualService> services;
  for (int i = 0; i < FLAGS_deleted; ++i) {
    pools.push_back(MakePool(t.Id(absl::StrCat("pool-d", i)), "d"));
    services.push_back(MakeVs(t.Id(absl::StrCat("vs-d", i)), pools.back().uuid()));
  }
  std::vector<std::string> uuids;
  for (size_t i = 0; i < services.size(); ++i) {
    const VirtualServiceRuntime rt = Placement(services[i].uuid(), t.se_uuids());
    if (!t.Create("pool", "Pool", pools[i]) || !t.Create("virtualservice", "VirtualService", services[i], &rt)) {
      return 1;
    }
    uuids.push_back(services[i].uuid());
  }
  if (!t.CreateSpare() || !t.CallSetup() || !t.StartSes()) return 1;
  if (!t.AllHold(uuids, "", 180s)) {
    std::fprintf(stderr, "kuv-sds-trial: the SEs did not all hold the services within 180 s\n");
    return 1;
  }
  std::unique_ptr<kuv::infra::Datastore> ds = kuv::infra::GetDatastore();
  std::vector<Clock::time_point> committed(services.size());
  const std::vector<int> synced = t.Syncs();
  const auto cut = Clock::now();
  if (FLAGS_in_restart) {
    std::vector<Trial::Row> rows;
    for (size_t i = 0; i < services.size(); ++i) {
      if (!Check(ds->Delete("virtualservice", services[i].uuid()), "delete") ||
          !Check(ds->Delete("pool", pools[i].uuid()), "delete")) {
        return 1;
      }
      rows.push_back({"VirtualService", services[i].uuid(), &services[i], nullptr});
      rows.push_back({"Pool", pools[i].uuid(), &pools[i], nullptr});
    }
    if (!t.Restart(rows)) return 1;
    std::fill(committed.begin(), committed.end(), Clock::now());
  } else {
    if (!t.Restart()) return 1;
    for (size_t i = 0; i < services.size(); ++i) {
      if (!Check(ds->Delete("virtualservice", services[i].uuid()), "delete") ||
          !Check(ds->Delete("pool", pools[i].uuid()), "delete") ||
          !Check(t.controller().RecordDiff("VirtualService", services[i].uuid(), &services[i], nullptr), "delete") ||
          !Check(t.controller().RecordDiff("Pool", pools[i].uuid(), &pools[i], nullptr), "delete")) {
        return 1;
      }
      committed[i] = Clock::now();
    }
  }
  std::printf("%zu services and %zu pools deleted through rows %s, %.2f s from the restart to the last commit\n",
              services.size(), pools.size(), FLAGS_in_restart ? "in the restart's transaction" : "after a restart",
              std::chrono::duration<double>(committed.back() - cut).count());
  // When each removal had reached every SE (none holds it any more), and
  // when every SE had synced again after the reload (which ends their
  // streams as it is installed).
  std::vector<double> reached(services.size(), -1);
  std::vector<Clock::time_point> reached_at(services.size());
  std::optional<Clock::time_point> resynced;
  const auto end = cut + std::chrono::seconds(FLAGS_run_secs);
  size_t left = services.size();
  while (Clock::now() < end && (left > 0 || !resynced)) {
    if (!resynced) {
      const std::vector<int> now = t.Syncs();
      bool all = true;
      for (size_t i = 0; i < now.size(); ++i) all = all && now[i] > synced[i];
      if (all) resynced = Clock::now();
    }
    std::vector<std::set<std::string>> held;
    for (const auto& m : t.mirrors()) held.push_back(m->Services());
    for (size_t i = 0; i < services.size(); ++i) {
      if (reached[i] >= 0) continue;
      const bool anywhere =
          std::any_of(held.begin(), held.end(), [&](const auto& h) { return h.contains(services[i].uuid()); });
      if (!anywhere) {
        reached_at[i] = Clock::now();
        reached[i] = std::chrono::duration<double>(reached_at[i] - committed[i]).count();
        --left;
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  std::vector<double> done;
  for (double r : reached) {
    if (r >= 0) done.push_back(r);
  }
  std::sort(done.begin(), done.end());
  std::printf("removals that reached every SE within %d s: %zu of %zu", FLAGS_run_secs, done.size(), reached.size());
  if (!done.empty()) {
    std::printf(", after their row's commit: p50 %.2f s, max %.2f s", done[done.size() / 2], done.back());
  }
  std::printf("\n");
  if (resynced) {
    double latest = -1e9;
    for (size_t i = 0; i < reached.size(); ++i) {
      if (reached[i] >= 0) latest = std::max(latest, std::chrono::duration<double>(reached_at[i] - *resynced).count());
    }
    std::printf("every SE synced again (the reload installed) %.2f s after the restart; the last removal reached every "
                "SE %.2f s after that\n",
                std::chrono::duration<double>(*resynced - cut).count(), latest);
  }
  return done.size() == reached.size() ? 0 : 1;
}

// A service deleted with its row lost while the diff table keeps restarting.
int Restarts(Trial& t) {
  const VirtualService gone = MakeVs(t.Id("vs-r002"), ""), stays = MakeVs(t.Id("vs-r003"), "");
  const VirtualServiceRuntime gone_rt = Placement(gone.uuid(), t.se_uuids()),
                              stays_rt = Placement(stays.uuid(), t.se_uuids());
  if (!t.Create("virtualservice", "VirtualService", gone, &gone_rt) ||
      !t.Create("virtualservice", "VirtualService", stays, &stays_rt) || !t.CreateSpare() || !t.CallSetup() ||
      !t.StartSes()) {
    return 1;
  }
  if (!t.AllHold({gone.uuid(), stays.uuid()}, "", 120s)) {
    std::fprintf(stderr, "kuv-sds-trial: the SEs did not all hold the services within 120 s\n");
    return 1;
  }
  std::unique_ptr<kuv::infra::Datastore> ds = kuv::infra::GetDatastore();
  if (!Check(ds->Delete("virtualservice", gone.uuid()), "delete")) return 1;
  const auto cut = Clock::now();
  std::atomic<int> restarts{0};
  std::atomic<bool> failed{false};
  std::jthread restarter([&](std::stop_token stop) {
    while (!stop.stop_requested() && Since(cut) < FLAGS_restart_for_secs) {
      if (!t.Restart()) {
        failed = true;
        return;
      }
      ++restarts;
      const auto next = Clock::now() + std::chrono::milliseconds(FLAGS_restart_every_ms);
      while (!stop.stop_requested() && Clock::now() < next) std::this_thread::sleep_for(10ms);
    }
  });
  double off = -1;
  int restarts_then = 0;
  const auto end = cut + std::chrono::seconds(FLAGS_run_secs);
  while (Clock::now() < end) {
    const bool anywhere = std::any_of(t.mirrors().begin(), t.mirrors().end(),
                                      [&](const auto& m) { return m->Services().contains(gone.uuid()); });
    if (!anywhere) {
      off = Since(cut);
      restarts_then = restarts.load();
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  restarter.request_stop();
  restarter.join();
  if (failed) return 1;
  size_t keep = 0;
  for (const auto& m : t.mirrors()) keep += m->Services().contains(stays.uuid());
  if (off >= 0) {
    std::printf("%s off every SE %.2f s after the cut, after %d restarts (every %d ms)\n", gone.uuid().c_str(), off,
                restarts_then, FLAGS_restart_every_ms);
  } else {
    std::printf("%s still on some SE %d s after the cut (%d restarts, every %d ms)\n", gone.uuid().c_str(),
                FLAGS_run_secs, restarts.load(), FLAGS_restart_every_ms);
  }
  std::printf("%s, which stays, is held by %zu of %zu SEs\n", stays.uuid().c_str(), keep, t.mirrors().size());
  return off >= 0 ? 0 : 1;
}

// The SEs start at once and the diff table restarts under them (start), or
// while the worker is down (fresh): whether each SE ends with the
// datastore's view.
int StartOrFresh(Trial& t, bool fresh) {
  Pool w = MakePool(t.Id("pool-w"), "pool-w-old");
  const VirtualService keep = MakeVs(t.Id("vs-keep"), w.uuid()), gone = MakeVs(t.Id("vs-r006"), ""),
                       added = MakeVs(t.Id("vs-new"), "");
  const VirtualServiceRuntime keep_rt = Placement(keep.uuid(), t.se_uuids()),
                              gone_rt = Placement(gone.uuid(), t.se_uuids()),
                              added_rt = Placement(added.uuid(), t.se_uuids());
  if (!t.Create("pool", "Pool", w) || !t.Create("virtualservice", "VirtualService", keep, &keep_rt) ||
      !t.Create("virtualservice", "VirtualService", gone, &gone_rt) || !t.CreateSpare() || !t.CallSetup()) {
    return 1;
  }
  const auto started = Clock::now();
  // The SEs start on a thread of their own, so that the restart comes
  // while later ones are still starting.
  bool started_ok = false;
  std::jthread starter([&] { started_ok = t.StartSes(); });
  if (fresh) {
    starter.join();
    if (!started_ok) return 1;
    if (!t.AllHold({keep.uuid(), gone.uuid()}, w.uuid(), 120s)) {
      std::fprintf(stderr, "kuv-sds-trial: the SEs did not all hold the objects within 120 s\n");
      return 1;
    }
    if (FLAGS_pid <= 0 || FLAGS_worker_start.empty() || ::kill(FLAGS_pid, SIGTERM) != 0) {
      std::fprintf(stderr, "kuv-sds-trial: fresh needs --pid of a running worker and --worker_start\n");
      return 1;
    }
    while (::kill(FLAGS_pid, 0) == 0) std::this_thread::sleep_for(20ms);
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(FLAGS_restart_after_ms));
  }
  std::unique_ptr<kuv::infra::Datastore> ds = kuv::infra::GetDatastore();
  Pool renamed = w;
  renamed.set_name("pool-w-new");
  if (!Check(ds->Delete("virtualservice", gone.uuid()), "delete the service") ||
      !Check(t.controller().Put("virtualservice", added.uuid(), &added, &added_rt), "store the new service") ||
      !Check(t.controller().Put("pool", w.uuid(), &renamed), "store the rename")) {
    return 1;
  }
  const int64_t held = t.controller().NewestVersion();
  const std::vector<Trial::Row> rows = {{"VirtualService", gone.uuid(), &gone, nullptr},
                                        {"VirtualService", added.uuid(), nullptr, &added},
                                        {"VirtualServiceRuntime", added.uuid(), nullptr, &added_rt},
                                        {"Pool", w.uuid(), &w, &renamed}};
  // The changes first, then the new sequence passes the old one's version.
  if (!t.Restart(rows, held + 10)) return 1;
  const auto cut = Clock::now();
  if (starter.joinable()) starter.join();
  if (!started_ok) return 1;
  std::printf("%.2f s after the %zu SEs began to start: the diff table restarted (was at %lld, now at %lld): %s deleted, %s "
              "added, %s renamed\n",
              std::chrono::duration<double>(cut - started).count(), t.mirrors().size(), static_cast<long long>(held),
              static_cast<long long>(t.controller().NewestVersion()), gone.uuid().c_str(), added.uuid().c_str(),
              w.uuid().c_str());
  if (fresh) {
    if (std::system(FLAGS_worker_start.c_str()) != 0) {
      std::fprintf(stderr, "kuv-sds-trial: --worker_start failed\n");
      return 1;
    }
    if (!t.CallSetup()) return 1;
    std::printf("%.2f s: a new worker is set up\n", Since(cut));
  }
  const auto end = cut + std::chrono::seconds(FLAGS_run_secs);
  size_t wrong = 0, holds_gone = 0, lacks_added = 0, lacks_keep = 0, old_pool = 0;
  double right_since = -1;
  while (Clock::now() < end) {
    wrong = holds_gone = lacks_added = lacks_keep = old_pool = 0;
    for (const auto& m : t.mirrors()) {
      const std::set<std::string> held_now = m->Services();
      const auto p = m->PoolNow(w.uuid());
      const bool g = held_now.contains(gone.uuid()), a = !held_now.contains(added.uuid()),
                 k = !held_now.contains(keep.uuid()), o = !p || p->name() != renamed.name();
      holds_gone += g;
      lacks_added += a;
      lacks_keep += k;
      old_pool += o;
      wrong += g || a || k || o;
    }
    if (wrong == 0) {
      if (right_since < 0) right_since = Since(cut);
    } else {
      right_since = -1;
    }
    std::this_thread::sleep_for(50ms);
  }
  std::printf("after %d s: %zu of %zu SEs hold other than the datastore (%zu hold %s, %zu lack %s, %zu lack %s, %zu "
              "serve %s not as %s)",
              FLAGS_run_secs, wrong, t.mirrors().size(), holds_gone, gone.uuid().c_str(), lacks_added,
              added.uuid().c_str(), lacks_keep, keep.uuid().c_str(), old_pool, w.uuid().c_str(),
              renamed.name().c_str());
  if (right_since >= 0) std::printf("; every SE right since %.2f s after the restart", right_since);
  std::printf("\n");
  return wrong == 0 ? 0 : 1;
}

// A service on every SE deleted with its row lost, dropped by the reload
// while some SEs are between their Sync and their Subscribe, a row past the
// drop, and those SEs' links breaking once as they read.
int Note(Trial& t) {
  Pool w = MakePool(t.Id("pool-w"), "w-0");
  const VirtualService keep = MakeVs(t.Id("vs-keep"), w.uuid()), gone = MakeVs(t.Id("vs-gone"), "");
  const VirtualServiceRuntime keep_rt = Placement(keep.uuid(), t.se_uuids()),
                              gone_rt = Placement(gone.uuid(), t.se_uuids());
  if (!t.Create("pool", "Pool", w) || !t.Create("virtualservice", "VirtualService", keep, &keep_rt) ||
      !t.Create("virtualservice", "VirtualService", gone, &gone_rt) || !t.CreateSpare() || !t.CallSetup()) {
    return 1;
  }
  const size_t held = std::min<size_t>(FLAGS_held, t.se_uuids().size());
  if (!t.StartSes(-1, [held](size_t i) {
        return i < held ? std::chrono::milliseconds(FLAGS_held_ms) : std::chrono::milliseconds(0);
      })) {
    return 1;
  }
  if (!t.AllHold({keep.uuid(), gone.uuid()}, w.uuid(), 120s)) {
    std::fprintf(stderr, "kuv-sds-trial: the SEs did not all hold the objects within 120 s\n");
    return 1;
  }
  const std::string& b = FLAGS_break_at;
  if (b != "none") {
    const std::string gone_uuid = gone.uuid(), pool_uuid = w.uuid();
    std::function<bool(const SeDatastoreNotification&)> at;
    if (b == "row") {
      at = [pool_uuid](const SeDatastoreNotification& n) { return n.table() == "pool" && n.uuid() == pool_uuid; };
    } else {
      at = [gone_uuid](const SeDatastoreNotification& n) {
        return n.table() == "virtualservicese" && n.uuid() == gone_uuid && !n.has_object();
      };
    }
    for (size_t i = 0; i < held; ++i) t.mirrors()[i]->BreakAt(at, b != "before", false);
  }
  std::unique_ptr<kuv::infra::Datastore> ds = kuv::infra::GetDatastore();
  if (!Check(ds->Delete("virtualservice", gone.uuid()), "delete the service")) return 1;
  const auto cut = Clock::now();
  if (!t.Restart()) return 1;
  // The drop: none of the SEs that subscribe at once holds the service.
  const auto drop_end = cut + 60s;
  for (;;) {
    bool off = true;
    for (size_t i = held; i < t.mirrors().size(); ++i) off = off && !t.mirrors()[i]->Services().contains(gone.uuid());
    if (off) break;
    if (Clock::now() >= drop_end) {
      std::fprintf(stderr, "kuv-sds-trial: the service was not dropped within 60 s of the restart\n");
      return 1;
    }
    std::this_thread::sleep_for(20ms);
  }
  std::printf("%.2f s: %s dropped (off the %zu SEs that subscribed at once)\n", Since(cut), gone.uuid().c_str(),
              t.mirrors().size() - held);
  std::this_thread::sleep_for(500ms);
  for (int r = 1; r <= FLAGS_rows_after_drop; ++r) {
    Pool next = w;
    next.set_name(absl::StrCat("w-", r));
    if (!Check(t.controller().Put("pool", w.uuid(), &next), "store the rename") ||
        !Check(t.controller().RecordDiff("Pool", w.uuid(), &w, &next), "rename")) {
      return 1;
    }
    w = next;
  }
  std::printf("%.2f s: %d renames of %s committed\n", Since(cut), FLAGS_rows_after_drop, w.uuid().c_str());
  // Counted once every SE has come back past the held time and a few
  // seconds more.
  auto count = [&](const char* when) {
    const auto end = Clock::now() + std::chrono::seconds(FLAGS_run_secs);
    size_t keeps = 0, stale = 0, broke = 0;
    double right_since = -1;
    while (Clock::now() < end) {
      keeps = stale = broke = 0;
      for (const auto& m : t.mirrors()) {
        keeps += m->Services().contains(gone.uuid());
        auto p = m->PoolNow(w.uuid());
        stale += !p || p->name() != w.name();
        broke += m->Broke().has_value();
      }
      if (keeps == 0 && stale == 0) {
        if (right_since < 0) right_since = Since(cut);
      } else {
        right_since = -1;
      }
      std::this_thread::sleep_for(50ms);
    }
    std::printf("%s: %zu of %zu SEs keep the dropped %s, %zu hold %s other than %s; %zu links broke (%s)\n", when, keeps,
                t.mirrors().size(), gone.uuid().c_str(), stale, w.uuid().c_str(), w.name().c_str(), broke, b.c_str());
    return keeps + stale;
  };
  size_t wrong = count("before a restart");
  if (FLAGS_pid > 0) {
    if (!RestartWorker(t)) return 1;
    Pool next = w;
    next.set_name("w-after-restart");
    if (!Check(t.controller().Put("pool", w.uuid(), &next), "store the rename") ||
        !Check(t.controller().RecordDiff("Pool", w.uuid(), &w, &next), "rename")) {
      return 1;
    }
    w = next;
    wrong += count("after a plain restart");
  }
  return wrong == 0 ? 0 : 1;
}

// A geo database a service on every SE names, changed with no diff row,
// as installers do.
int Files(Trial& t) {
  const std::filesystem::path dir = std::filesystem::path(FLAGS_file_dir) / t.Id("geo");
  const std::filesystem::path geo = dir / "geo.db";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::ofstream(geo) << "v1";
  if (ec || !std::filesystem::exists(geo)) {
    std::fprintf(stderr, "kuv-sds-trial: cannot write %s\n", geo.c_str());
    return 1;
  }
  GslbGeoDbProfile profile;
  profile.set_uuid(t.Id("geo-1"));
  profile.set_name(profile.uuid());
  profile.set_tenant_uuid("admin");
  profile.add_entries()->mutable_file()->set_file_id(geo.string());
  const VirtualService vs = MakeVs(t.Id("vs-geo"), "");
  VirtualServiceRuntime rt = Placement(vs.uuid(), t.se_uuids());
  rt.mutable_gslb_dns_update()->add_obj_info()->mutable_obj()->set_gslb_geo_db_profile_uuid(profile.uuid());
  if (!t.Create("gslbgeodbprofile", "GslbGeoDbProfile", profile) ||
      !t.Create("virtualservice", "VirtualService", vs, &rt) || !t.CallSetup()) {
    return 1;
  }
  const int cut_off = std::min<int>(FLAGS_partitioned, t.se_uuids().size());
  const int mirrored = static_cast<int>(t.se_uuids().size()) - cut_off;
  if (!t.StartSes(mirrored)) return 1;
  for (const auto& m : t.mirrors()) m->ReadFile(geo.string());
  if (!t.AllHold({vs.uuid()}, "", 120s)) {
    std::fprintf(stderr, "kuv-sds-trial: the SEs did not all hold the service within 120 s\n");
    return 1;
  }
  // The SEs that follow through a relay, subscribed at their sync.
  const int port = kuv::infra::PortFor(kuv::controller::sedatastore::kPortName, kuv::controller::sedatastore::kPort);
  struct Far {
    std::unique_ptr<kuv::testing::ReplyCutter> relay;
    std::unique_ptr<SeDatastoreStandin> through, direct;
    int64_t at = 0;
    std::unique_ptr<FileReaderSe> dead, back;
  };
  std::vector<Far> far(cut_off);
  for (int i = 0; i < cut_off; ++i) {
    Far& f = far[i];
    const std::string& uuid = t.se_uuids()[mirrored + i];
    f.relay = kuv::testing::ReplyCutter::Start(port);
    if (f.relay == nullptr) return 1;
    f.through = Trial::Standin(uuid, absl::StrCat("localhost:", f.relay->port()));
    f.direct = Trial::Standin(uuid);
    if (f.through == nullptr || f.direct == nullptr) return 1;
    SeDatastoreSyncRsp synced;
    const grpc::Status s = f.through->Sync(&synced);
    if (!s.ok()) {
      std::fprintf(stderr, "kuv-sds-trial: sync %s: %s\n", uuid.c_str(), s.error_message().c_str());
      return 1;
    }
    f.at = synced.version();
    f.dead = std::make_unique<FileReaderSe>(*f.through, f.at, geo);
  }
  std::this_thread::sleep_for(1s);
  for (Far& f : far) f.relay->Partition(true);
  auto replace = [&geo](const std::string& content) {
    const std::filesystem::path fresh = geo.string() + ".new";
    std::ofstream(fresh) << content;
    std::filesystem::rename(fresh, geo);
  };
  const auto cut = Clock::now();
  std::string last;
  if (FLAGS_file_steps == "rename2") {
    replace("v2");
    std::this_thread::sleep_for(4s);
    replace("v3");
    last = "v3";
  } else if (FLAGS_file_steps == "delete_write") {
    std::filesystem::remove(geo);
    std::this_thread::sleep_for(500ms);
    std::ofstream(geo) << "v2";
    last = "v2";
  } else if (FLAGS_file_steps == "in_place") {
    std::ofstream(geo, std::ios::app) << "+2";
    last = "v1+2";
  } else {
    std::fprintf(stderr, "kuv-sds-trial: --file_steps is rename2, delete_write or in_place\n");
    return 2;
  }
  std::printf("%.2f s: %s changed (%s); %d SEs partitioned from the worker\n", Since(cut), geo.c_str(),
              FLAGS_file_steps.c_str(), cut_off);
  // The notice written into the dead links, their SEs come back on new
  // links at the versions they hold (to a new worker, when asked).
  std::this_thread::sleep_for(2s);
  if (FLAGS_restart_after_change) {
    if (!RestartWorker(t)) return 1;
    std::printf("%.2f s: the worker restarted plainly\n", Since(cut));
  }
  for (Far& f : far) f.back = std::make_unique<FileReaderSe>(*f.direct, f.at, geo);
  const auto end = Clock::now() + std::chrono::seconds(FLAGS_run_secs);
  size_t wrong = 0, missing = 0;
  double right_since = -1;
  while (Clock::now() < end) {
    wrong = missing = 0;
    for (const auto& m : t.mirrors()) {
      const std::string read = m->FileNow().value_or("<not told>");
      wrong += read != last;
      missing += read == "<none>";
    }
    for (const Far& f : far) {
      wrong += f.back->Last() != last;
      missing += f.back->Last() == "<none>";
    }
    if (wrong == 0) {
      if (right_since < 0) right_since = Since(cut);
    } else {
      right_since = -1;
    }
    std::this_thread::sleep_for(50ms);
  }
  for (Far& f : far) f.relay->Partition(false);
  std::printf("after %d s: %zu of %zu SEs hold other than %s's \"%s\" (%zu with no file)", FLAGS_run_secs, wrong,
              t.se_uuids().size(), geo.filename().c_str(), last.c_str(), missing);
  if (right_since >= 0) std::printf("; every SE right since %.2f s after the first change", right_since);
  std::printf("\n");
  std::filesystem::remove_all(dir, ec);
  return wrong == 0 ? 0 : 1;
}

int Run() {
  std::shared_ptr<kuv::infra::Db> db = kuv::infra::GetDb();
  if (db == nullptr) {
    std::fprintf(stderr, "kuv-sds-trial: PostgreSQL cannot be opened\n");
    return 1;
  }
  std::unique_ptr<kuv::infra::Datastore> ds = kuv::infra::GetDatastore();
  Trial t(*ds, *db);
  std::vector<std::string> watched;
  const std::string& c = FLAGS_case_name;
  if (c == "recreate") watched.push_back(t.Id("pool-r001"));
  if (c == "start" || c == "fresh" || c == "note") watched.push_back(t.Id("pool-w"));
  if (c != "recreate" && c != "deletes" && c != "restarts" && c != "start" && c != "fresh" && c != "note" &&
      c != "files") {
    std::fprintf(stderr, "kuv-sds-trial: --case_name is recreate, deletes, restarts, start, fresh, note or files\n");
    return 2;
  }
  if (!t.SetUp(watched)) return 1;
  const int status = c == "recreate"   ? Recreate(t)
                     : c == "deletes"  ? Deletes(t)
                     : c == "restarts" ? Restarts(t)
                     : c == "note"     ? Note(t)
                     : c == "files"    ? Files(t)
                                       : StartOrFresh(t, c == "fresh");
  t.Stop();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  gflags::SetUsageMessage(
      "what stand-in SEs are served by a running se_datastore worker while the diff table restarts and rows are "
      "lost, compared with what the datastore holds");
  gflags::ParseCommandLineFlags(&argc, &argv, true);
  google::InitGoogleLogging(argv[0]);
  kuv::infra::RouteProtobufLog();
  kuv::ext::Init();
  kuv::infra::InstallExtServices();
  kuv::models::Init();
  // The saves log a line each; what counts is printed.
  FLAGS_minloglevel = google::GLOG_WARNING;
  const int status = Run();
  std::fflush(stdout);
  std::_Exit(status);
}
