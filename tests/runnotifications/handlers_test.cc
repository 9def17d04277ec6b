// The service engine, vCenter network and vCenter handlers of the running
// writer.

#include <any>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/str_cat.h"

#include "cloud_objects.pb.h"
#include "infra/datastore.h"
#include "network.pb.h"
#include "rpc/kuvrpc.h"
#include "rpc_common.pb.h"
#include "se.pb.h"
#include "tests/runnotifications/fixture.h"
#include "vi_mgr_runtime.pb.h"

namespace kuv::runnotif_test {
namespace {

using testing::LogCapture;
using testing::WaitFor;

class Handlers : public Stack {
 protected:
  // Lines of the log holding text.
  static int CountLines(const LogCapture& log, const std::string& text) {
    int n = 0;
    for (const auto& l : log.Lines()) n += l.text.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

  static void PutCloud(const std::string& uuid, CloudType type, std::optional<bool> dhcp) {
    Cloud c;
    c.set_uuid(uuid);
    c.set_name(uuid);
    c.set_vtype(type);
    c.set_tenant_uuid("admin");
    if (dhcp.has_value()) c.set_dhcp_enabled(*dhcp);
    ASSERT_TRUE(Insert(c).ok());
  }
};

TEST_F(Handlers, ServiceEngineUpdateKeepsTheStoredGroupAndStateCreateWritesTheNotifiedValues) {
  for (const char* group : {"serviceenginegroup-notified", "serviceenginegroup-other", "serviceenginegroup-new"}) {
    Sql(std::string("INSERT INTO api_serviceenginegroup (uuid, name) VALUES ('") + group + "', '" + group + "')");
  }
  const std::string uuid = "serviceengine-h-1";
  ServiceEngine se;
  se.set_uuid(uuid);
  se.set_name("se-h-1");
  se.set_se_group_uuid("serviceenginegroup-notified");
  se.set_enable_state(SE_STATE_DISABLED);
  LogCapture log;
  ASSERT_TRUE(source_->Announce("serviceengine", uuid, &se, nullptr, true).ok());
  ASSERT_TRUE(WaitFor([&] { return StoredMessage<ServiceEngine>("ServiceEngine", uuid).has_value(); }));
  auto stored = StoredMessage<ServiceEngine>("ServiceEngine", uuid);
  EXPECT_EQ(stored->se_group_uuid(), "serviceenginegroup-notified");
  EXPECT_EQ(stored->enable_state(), SE_STATE_DISABLED);

  se.set_name("se-h-1-renamed");
  se.set_se_group_uuid("serviceenginegroup-other");
  se.set_enable_state(SE_STATE_ENABLED);
  ASSERT_TRUE(source_->Announce("serviceengine", uuid, &se, nullptr).ok());
  ASSERT_TRUE(WaitFor([&] { return StoredMessage<ServiceEngine>("ServiceEngine", uuid)->name() == "se-h-1-renamed"; }));
  stored = StoredMessage<ServiceEngine>("ServiceEngine", uuid);
  EXPECT_EQ(stored->se_group_uuid(), "serviceenginegroup-notified");
  EXPECT_EQ(stored->enable_state(), SE_STATE_DISABLED);

  // A stored SE without a group takes the notified one; its state is kept.
  const std::string bare = "serviceengine-h-2";
  ServiceEngine se2;
  se2.set_uuid(bare);
  se2.set_name("se-h-2");
  se2.set_enable_state(SE_STATE_DISABLED_FOR_PLACEMENT);
  ASSERT_TRUE(source_->Announce("serviceengine", bare, &se2, nullptr, true).ok());
  ASSERT_TRUE(WaitFor([&] { return StoredMessage<ServiceEngine>("ServiceEngine", bare).has_value(); }));
  se2.set_se_group_uuid("serviceenginegroup-new");
  se2.set_enable_state(SE_STATE_ENABLED);
  ASSERT_TRUE(source_->Announce("serviceengine", bare, &se2, nullptr).ok());
  ASSERT_TRUE(WaitFor([&] {
    return StoredMessage<ServiceEngine>("ServiceEngine", bare)->se_group_uuid() == "serviceenginegroup-new";
  }));
  EXPECT_EQ(StoredMessage<ServiceEngine>("ServiceEngine", bare)->enable_state(), SE_STATE_DISABLED_FOR_PLACEMENT);
  EXPECT_TRUE(WaitFor([] { return QueuesEmpty(); }));
}

// The vCenter tables need the VI manager's runtime rows.
class ViHandlers : public Handlers {
 protected:
  void SetUp() override {
    Handlers::SetUp();
    const auto* spec = models::FindModelSpec("VIMgrNWRuntime");
    if (spec == nullptr) GTEST_SKIP() << "the VI manager runtime rows are not built yet";
  }
};

TEST_F(ViHandlers, AVcenterNetworkDerivesItsNetworkAndRuntimeOnceAndItsDeleteRemovesAllThree) {
  const std::string cloud = "cloud-h-nw-1";
  PutCloud(cloud, CLOUD_VCENTER, false);
  struct Case {
    std::string name;
    CloudType type;
    bool synced;
  };
  for (const Case& c : {Case{"vcenter", CLOUD_VCENTER, false}, Case{"apic", CLOUD_APIC, true}}) {
    SCOPED_TRACE(c.name);
    const std::string uuid = "vimgrnwruntime-h-" + c.name;
    VIMgrNWRuntime rt;
    rt.set_type(c.type);
    rt.set_uuid(uuid);
    rt.set_name("nw-" + c.name);
    rt.set_managed_object_id("network-mo-" + c.name);
    rt.set_dvs(false);
    rt.set_cloud_uuid(cloud);
    ASSERT_TRUE(source_->Announce("vimgrnw", uuid, nullptr, &rt, true).ok());
    ASSERT_TRUE(WaitFor([&] { return Stored("NetworkRuntime", uuid) != nullptr; }));
    EXPECT_NE(Stored("VIMgrNWRuntime", uuid), nullptr);
    auto nw = StoredMessage<Network>("Network", uuid);
    ASSERT_TRUE(nw.has_value());
    EXPECT_EQ(nw->name(), "nw-" + c.name);
    EXPECT_EQ(nw->vimgrnw_uuid(), uuid);
    EXPECT_EQ(nw->cloud_uuid(), cloud);
    EXPECT_FALSE(nw->vcenter_dvs());
    EXPECT_TRUE(nw->has_dhcp_enabled());
    EXPECT_FALSE(nw->dhcp_enabled());
    EXPECT_EQ(nw->synced_from_se(), c.synced);
    Network announced;
    EXPECT_TRUE(source_ds_->Get("network", uuid, &announced, nullptr).ok());
    EXPECT_TRUE(WaitFor([] { return QueuesEmpty(); }));

    // Again: the network object stays as it is, the runtime is not written again.
    LogCapture log;
    rt.set_name("nw-" + c.name + "-renamed");
    ASSERT_TRUE(source_->Announce("vimgrnw", uuid, nullptr, &rt).ok());
    ASSERT_TRUE(WaitFor([&] {
      auto vi = Stored("VIMgrNWRuntime", uuid);
      return vi != nullptr && vi->json_data().find("renamed") != std::string::npos;
    }));
    EXPECT_TRUE(WaitFor([] { return QueuesEmpty(); }));
    EXPECT_EQ(StoredMessage<Network>("Network", uuid)->name(), "nw-" + c.name);

    ASSERT_TRUE(source_->AnnounceDelete("vimgrnw", uuid, "", "VIMgrNWRuntime").ok());
    EXPECT_TRUE(WaitFor([&] {
      return Stored("VIMgrNWRuntime", uuid) == nullptr && Stored("Network", uuid) == nullptr &&
             Stored("NetworkRuntime", uuid) == nullptr;
    }));
    EXPECT_TRUE(WaitFor([&] { return !source_ds_->Get("network", uuid, &announced, nullptr).ok(); }));
    EXPECT_TRUE(WaitFor([] { return QueuesEmpty(); }));
  }
}

TEST_F(ViHandlers, AnExistingNetworkIsLeftAsItIs) {
  const std::string cloud = "cloud-h-nw-2";
  PutCloud(cloud, CLOUD_VCENTER, std::nullopt);
  const std::string uuid = "vimgrnwruntime-h-existing";
  Network nw;
  nw.set_uuid(uuid);
  nw.set_name("kept-name");
  nw.set_cloud_uuid(cloud);
  nw.set_tenant_uuid("admin");
  ASSERT_TRUE(Insert(nw).ok());
  auto before = Stored("Network", uuid);
  VIMgrNWRuntime rt;
  rt.set_type(CLOUD_APIC);
  rt.set_uuid(uuid);
  rt.set_name("vi-name");
  rt.set_managed_object_id("network-mo-existing");
  rt.set_cloud_uuid(cloud);
  ASSERT_TRUE(source_->Announce("vimgrnw", uuid, nullptr, &rt, true).ok());
  ASSERT_TRUE(WaitFor([&] { return Stored("VIMgrNWRuntime", uuid) != nullptr; }));
  EXPECT_TRUE(WaitFor([] { return QueuesEmpty(); }));
  EXPECT_EQ(Stored("Network", uuid)->pb_data(), before->pb_data());
  EXPECT_EQ(Stored("NetworkRuntime", uuid), nullptr);
}

class Discovery : public ViHandlers {
 protected:
  // The writer's notification of the vCenter in the completed state.
  static infra::Notification CompletedState(const std::string& uuid, const std::string& cloud) {
    infra::Notification n;
    n.type = "UPDATE";
    n.table = "vimgrvcenter";
    n.uuid = uuid;
    n.runtime = std::make_shared<VIMgrVcenterRuntime>(Vcenter(uuid, cloud, VCENTER_DISCOVERY_COMPLETE));
    n.is_runtime = true;
    return n;
  }
  // The discovery-complete calls that named this cloud.
  static int Calls(const std::string& cloud) {
    int n = 0;
    for (const auto& r : standin_->Records("NetworkMgrService", "VcenterDiscoveryComplete")) {
      RPCRequest req;
      if (r.As(&req) && req.uuid() == cloud) ++n;
    }
    return n;
  }
  // Announces the vCenter in each state, one after the other.
  void Run(const std::string& uuid, const std::string& cloud, const std::vector<VCENTER_DISCOVERY_STATE>& states) {
    if (Stored("Cloud", cloud) == nullptr) PutCloud(cloud, CLOUD_VCENTER, std::nullopt);
    LogCapture log;
    int handled = 0;
    for (auto s : states) {
      VIMgrVcenterRuntime rt = Vcenter(uuid, cloud, s);
      ASSERT_TRUE(source_->Announce("vimgrvcenter", uuid, nullptr, &rt, handled == 0).ok());
      ++handled;
      // Handled to the end before the next state is announced.
      ASSERT_TRUE(WaitFor([&] { return CountLines(log, "vimgrvcenter - " + uuid) >= handled && QueuesEmpty(); }));
    }
  }
  // Calls travel one queue in order: once a later call is seen, every
  // earlier one has arrived.
  void Fence() {
    static int serial = 0;
    const std::string cloud = "cloud-fence-" + std::to_string(++serial);
    Run("vimgrvcenterruntime-fence-" + std::to_string(serial), cloud, {VCENTER_DISCOVERY_COMPLETE});
    ASSERT_TRUE(WaitFor([&] { return Calls(cloud) == 1; }));
  }
};

TEST_F(Discovery, ACompletedDiscoveryIsAnnouncedOncePerMark) {
  struct Case {
    std::string name;
    std::vector<VCENTER_DISCOVERY_STATE> states;
    int calls;
  };
  const std::vector<Case> cases = {
      {"6-6", {VCENTER_DISCOVERY_COMPLETE, VCENTER_DISCOVERY_COMPLETE}, 1},
      {"6-5-6", {VCENTER_DISCOVERY_COMPLETE, VCENTER_DISCOVERY_RESYNCING, VCENTER_DISCOVERY_COMPLETE}, 2},
      {"6-4-9", {VCENTER_DISCOVERY_COMPLETE, VCENTER_DISCOVERY_ONGOING, VCENTER_DISCOVERY_COMPLETE_NO_MGMT_NW}, 2},
      {"6-8-6", {VCENTER_DISCOVERY_COMPLETE, VCENTER_DISCOVERY_FAILURE, VCENTER_DISCOVERY_COMPLETE}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string uuid = "vimgrvcenterruntime-" + c.name;
    const std::string cloud = "cloud-disc-" + c.name;
    Run(uuid, cloud, c.states);
    Fence();
    EXPECT_EQ(Calls(cloud), c.calls);
  }
  auto stored =
      StoredMessage<VIMgrVcenterRuntime>("VIMgrVcenterRuntime", "vimgrvcenterruntime-6-5-6");  // its last state marked
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(
      std::regex_match(stored->disc_end_time(),
                       std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{0,8}[1-9])? [+-]\d{4} \S+ m=[+-]\d+\.\d{9})")))
      << stored->disc_end_time();
}

// The process's RPC client, with the discovery-complete calls failing while
// `failing` is set (their enqueue refused, as with the task queue's redis
// away).
class NetworkMgrRefused : public rpc::RpcClient {
 public:
  explicit NetworkMgrRefused(rpc::RpcClient* real) : real_(real) {}
  absl::Status Invoke(const rpc::CallContext& ctx, std::string_view method_key,
                      const google::protobuf::Message& request, google::protobuf::Message* reply) override {
    if (failing && method_key.rfind("/NetworkMgrService/", 0) == 0) {
      return absl::UnavailableError("task queue away (test)");
    }
    return real_->Invoke(ctx, method_key, request, reply);
  }
  void Run() override { real_->Run(); }
  std::atomic<bool> failing{true};

 private:
  rpc::RpcClient* real_;
};

// A discovery-complete call that could not be sent does not keep the mark:
// the vCenter's next notification in a completed state sends it.
TEST_F(Discovery, ACallThatCouldNotBeSentGoesWithTheNextCompletedState) {
  const std::string uuid = "vimgrvcenterruntime-unsent";
  const std::string cloud = "cloud-disc-unsent";
  PutCloud(cloud, CLOUD_VCENTER, std::nullopt);
  rpc::RpcClient* real = rpc::Client();
  NetworkMgrRefused refused(real);
  rpc::RegisterClient(&refused);
  struct Restore {
    rpc::RpcClient* real;
    ~Restore() { rpc::RegisterClient(real); }
  } restore{real};
  LogCapture log;
  auto handle = [&] {
    infra::Notification n = CompletedState(uuid, cloud);
    std::atomic<bool> done{false};
    writer_->Dispatch(n, [&done] { done = true; });
    ASSERT_TRUE(WaitFor([&] { return done.load(); }));
  };
  handle();
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "task queue away (test)"));
  refused.failing = false;
  handle();
  Fence();
  EXPECT_EQ(Calls(cloud), 1);
}

TEST_F(Discovery, TwoCompletedStatesHandledSideBySideSendOneCall) {
  const std::string uuid = "vimgrvcenterruntime-pair";
  const std::string cloud = "cloud-disc-pair";
  PutCloud(cloud, CLOUD_VCENTER, std::nullopt);
  auto done = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < 2; ++i) {
    infra::Notification n = CompletedState(uuid, cloud);
    writer_->Dispatch(n, [done] { ++*done; });
  }
  ASSERT_TRUE(WaitFor([&] { return done->load() == 2; }));
  Fence();
  EXPECT_EQ(Calls(cloud), 1);

  // The mark itself, taken by many handlers at the same moment: exactly one
  // of them sends the call. A read followed by a separate set lets several
  // through.
  constexpr int kThreads = 16;
  constexpr int kRounds = 300;
  int doubled = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string marked = "vimgrvcenterruntime-race-" + std::to_string(round);
    std::atomic<int> ready{0}, winners{0};
    std::atomic<bool> go{false};
    {
      std::vector<std::jthread> threads;
      // Runs before the threads are joined: when one of them cannot start
      // (emplace_back throws), those already started must not spin on `go`
      // for good while the vector's destructor waits for them.
      absl::Cleanup release = [&] { go = true; };
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
          ++ready;
          while (!go.load()) {
          }
          if (writer_->MarkVCenter(marked)) ++winners;
        });
      }
      while (ready.load() < kThreads) {
      }
      go = true;
    }
    if (winners.load() != 1) ++doubled;
    writer_->ClearVCenterStatus(marked);
  }
  EXPECT_EQ(doubled, 0) << "rounds in which other than one handler took the mark";
}

// A vCenter discovered, then discovered again while the writer lags: the
// resync and the second completion are announced while nothing of the
// vCenter's queue is read, so the datastore hands the writer one change,
// already complete again. The second discovery, which started later than the
// one marked, still sends its call; the same completed discovery read again
// does not.
TEST_F(Discovery, ADiscoveryCompletedWhileTheWriterLagsSendsItsCall) {
  const std::string uuid = "vimgrvcenterruntime-lagging";
  const std::string cloud = "cloud-disc-lagging";
  PutCloud(cloud, CLOUD_VCENTER, std::nullopt);
  auto state = [&](VCENTER_DISCOVERY_STATE s, const std::string& started) {
    VIMgrVcenterRuntime rt = Vcenter(uuid, cloud, s);
    rt.set_disc_start_time(started);
    return rt;
  };
  auto announce = [&](const VIMgrVcenterRuntime& rt, bool created) {
    return source_->Announce("vimgrvcenter", uuid, nullptr, &rt, created);
  };
  LogCapture log;
  ASSERT_TRUE(announce(state(VCENTER_DISCOVERY_ONGOING, "2026-01-01 10:00:00"), true).ok());
  ASSERT_TRUE(announce(state(VCENTER_DISCOVERY_COMPLETE, "2026-01-01 10:00:00"), false).ok());
  ASSERT_TRUE(WaitFor([&] { return Calls(cloud) == 1 && QueuesEmpty(); }));

  static int serial = 0;
  for (const char* started : {"2026-01-01 11:00:00", "2026-01-01 11:00:00"}) {
    SCOPED_TRACE(started);
    const int before = Calls(cloud);
    {
      LoopGate gate(*notif_, *writer_);
      gate.Hold("vimgrhostruntime-lag-blocker-" + std::to_string(++serial), [](const std::string& blocker) {
        VIMgrHostRuntime host;
        host.set_type(CLOUD_VCENTER);
        host.set_uuid(blocker);
        host.set_name("blocker");
        host.set_managed_object_id("mo-" + blocker);
        return source_->Announce("vimgrhost", blocker, nullptr, &host, true);
      });
      if (before == 1) {
        ASSERT_TRUE(announce(state(VCENTER_DISCOVERY_RESYNCING, started), false).ok());
      }
      ASSERT_TRUE(announce(state(VCENTER_DISCOVERY_COMPLETE, started), false).ok());
    }
    ASSERT_TRUE(WaitFor([] { return QueuesEmpty(); }));
    Fence();
    // The second discovery's call once; the same discovery read again sends
    // nothing.
    EXPECT_EQ(Calls(cloud), 2);
  }
}

// One vCenter's notifications queued behind one that waits on its row
// (held by another transaction), in a line that holds one: the later ones
// are folded into the waiting one, and the run that stands for them sends
// the calls that they would have sent read one by one. Discoveries are told
// apart by their start.
TEST_F(Discovery, AFoldSendsTheCallsOfTheStatesItStandsFor) {
  struct State {
    VCENTER_DISCOVERY_STATE state;
    std::string start;
    bool deleted = false;  // the vCenter's delete
  };
  const State kDeleted{VCENTER_DISCOVERY_ONGOING, "", true};
  const std::string a = "2026-01-01 10:00:00", b = "2026-01-01 11:00:00", c = "2026-01-01 12:00:00";
  constexpr auto kOngoing = VCENTER_DISCOVERY_ONGOING;
  constexpr auto kComplete = VCENTER_DISCOVERY_COMPLETE;
  constexpr auto kResyncing = VCENTER_DISCOVERY_RESYNCING;
  struct Case {
    std::string name;
    std::vector<State> alone;    // handled one by one first
    State running;               // then held on the vCenter's row
    std::vector<State> waiting;  // the first waits, the others fold into it
    int calls;                   // in all
  };
  const std::vector<Case> cases = {
      // The first discovery's completion read again, then a second one.
      {"across-two", {{kOngoing, a}, {kComplete, a}}, {kComplete, a}, {{kComplete, a}, {kOngoing, b}, {kComplete, b}},
       2},
      // Two later discoveries whose clearing states were merged away.
      {"two-later", {{kOngoing, a}, {kComplete, a}}, {kComplete, a}, {{kComplete, b}, {kComplete, c}}, 3},
      // Without starts, told apart only by a clearing state between them.
      {"no-starts", {{kComplete, ""}}, {kComplete, ""}, {{kComplete, ""}, {kOngoing, ""}, {kComplete, ""}}, 2},
      {"resynced", {{kComplete, a}}, {kOngoing, a}, {{kComplete, a}, {kResyncing, a}, {kComplete, a}}, 3},
      // A completion folded into the delete that follows it: its call still
      // names the vCenter's cloud.
      {"then-deleted", {{kOngoing, a}, {kComplete, a}}, {kComplete, a}, {{kComplete, b}, kDeleted}, 2},
  };
  Writer local(writer_ds_, {.workers = 2, .per_object = 1});
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string uuid = "vimgrvcenterruntime-fold-" + k.name;
    const std::string cloud = "cloud-disc-fold-" + k.name;
    PutCloud(cloud, CLOUD_VCENTER, std::nullopt);
    auto done = std::make_shared<std::atomic<int>>(0);
    int dispatched = 0;
    auto dispatch = [&](const State& st) {
      ++dispatched;
      if (st.deleted) {
        infra::Notification n;
        n.type = "DELETE";
        n.table = "vimgrvcenter";
        n.uuid = uuid;
        local.Dispatch(n, [done] { ++*done; });
        return;
      }
      infra::Notification n = CompletedState(uuid, cloud);
      auto* rt = static_cast<VIMgrVcenterRuntime*>(n.runtime.get());
      rt->set_inventory_state(st.state);
      if (!st.start.empty()) rt->set_disc_start_time(st.start);
      // Each a change of the row, so that none is skipped as unchanged.
      rt->set_name("vc-" + std::to_string(dispatched));
      local.Dispatch(n, [done] { ++*done; });
    };
    for (const State& st : k.alone) {
      dispatch(st);
      ASSERT_TRUE(WaitFor([&] { return done->load() == dispatched; }));
    }
    ASSERT_NE(Stored("VIMgrVcenterRuntime", uuid), nullptr);

    auto db = infra::GetDb();
    auto lock = db->Begin();
    ASSERT_TRUE(lock.ok());
    ASSERT_TRUE(lock->Query("SELECT 1 FROM " + Table("VIMgrVcenterRuntime") + " WHERE uuid = $1 FOR UPDATE", {uuid})
                    .ok());
    bool locked = true;
    auto unlock = [&] {
      if (locked) lock->Rollback();
      locked = false;
    };
    dispatch(k.running);
    // Its run has met the held row and waits to try again (out of the
    // database between its tries, so a look there would catch a try's short
    // wait or miss it): the states after it wait in its line behind it.
    const bool waits = WaitFor([&] { return local.WaitingOnHeldRows() > 0; }, 60s);
    if (!waits) unlock();
    ASSERT_TRUE(waits) << "the running notification never waited on the row";
    const uint64_t folded = local.Folded();
    for (const State& st : k.waiting) dispatch(st);
    EXPECT_EQ(local.Folded() - folded, k.waiting.size() - 1);
    unlock();
    ASSERT_TRUE(WaitFor([&] { return done->load() == dispatched; }, 60s));
    Fence();
    EXPECT_EQ(Calls(cloud), k.calls);
  }
}

// Folding any states of one vCenter gives the calls and the mark that the
// states give read one by one, from any mark before them.
TEST_F(Discovery, AnyFoldActsAsItsStatesOneByOne) {
  struct State {
    int state;  // -1: a delete
    std::string start;
  };
  const std::vector<State> alphabet = {
      {VCENTER_DISCOVERY_COMPLETE, ""},      {VCENTER_DISCOVERY_COMPLETE, "a"},
      {VCENTER_DISCOVERY_COMPLETE_NO_MGMT_NW, "b"}, {VCENTER_DISCOVERY_ONGOING, "a"},
      {VCENTER_DISCOVERY_RESYNCING, ""},     {VCENTER_DISCOVERY_FAILURE, "b"},
      {-1, ""},
  };
  // The marks before: none, one for an unknown start, one for "a", one
  // for "b".
  const std::vector<std::optional<std::string>> before = {std::nullopt, "", "a", "b"};
  auto notification = [](const std::string& uuid, const State& st) {
    infra::Notification n;
    n.table = "vimgrvcenter";
    n.uuid = uuid;
    if (st.state < 0) {
      n.type = "DELETE";
      return n;
    }
    n.type = "UPDATE";
    n.is_runtime = true;
    auto rt = std::make_shared<VIMgrVcenterRuntime>();
    rt->set_uuid(uuid);
    rt->set_inventory_state(static_cast<VCENTER_DISCOVERY_STATE>(st.state));
    if (!st.start.empty()) rt->set_disc_start_time(st.start);
    n.runtime = rt;
    return n;
  };
  auto set_mark = [&](const std::string& uuid, const std::optional<std::string>& mark) {
    writer_->ClearVCenterStatus(uuid);
    if (mark.has_value()) writer_->ApplyDiscoverySteps(uuid, Writer::DiscoverySteps::Of(VCENTER_DISCOVERY_COMPLETE, *mark));
  };
  // The mark as the starts it matches.
  auto mark_of = [&](const std::string& uuid) {
    std::string m;
    for (const char* start : {"", "a", "b", "c"}) m += writer_->VCenterMarked(uuid, start) ? '1' : '0';
    return m;
  };
  int mismatches = 0;
  std::vector<size_t> seq;
  std::function<void(size_t)> walk = [&](size_t length) {
    if (seq.size() == length) {
      for (const auto& m : before) {
        // One by one, as the handlers take them unfolded.
        const std::string one = "vimgrvcenterruntime-one";
        set_mark(one, m);
        int one_calls = 0;
        for (size_t i : seq) {
          const State& st = alphabet[i];
          if (st.state < 0) {
            writer_->ClearVCenterStatus(one);
          } else {
            one_calls += writer_->ApplyDiscoverySteps(one, Writer::DiscoverySteps::Of(st.state, st.start));
          }
        }
        // Folded into the first.
        const std::string folded = "vimgrvcenterruntime-folded";
        set_mark(folded, m);
        infra::Notification n = notification(folded, alphabet[seq[0]]);
        std::any extra;
        for (size_t i = 1; i < seq.size(); ++i) Writer::Fold(n, extra, notification(folded, alphabet[seq[i]]));
        const auto* steps = std::any_cast<Writer::DiscoverySteps>(&extra);
        ASSERT_NE(steps, nullptr);
        const int folded_calls = writer_->ApplyDiscoverySteps(folded, *steps);
        if (n.type == "DELETE") writer_->ClearVCenterStatus(folded);
        if (folded_calls != one_calls || mark_of(folded) != mark_of(one)) {
          if (++mismatches <= 5) {
            std::string text;
            for (size_t i : seq) text += absl::StrCat(alphabet[i].state, "/", alphabet[i].start, " ");
            ADD_FAILURE() << "states " << text << "from mark " << (m.has_value() ? "'" + *m + "'" : "none")
                          << ": folded " << folded_calls << " calls, mark " << mark_of(folded) << "; one by one "
                          << one_calls << ", mark " << mark_of(one);
          }
        }
      }
      return;
    }
    for (size_t i = 0; i < alphabet.size(); ++i) {
      seq.push_back(i);
      walk(length);
      seq.pop_back();
    }
  };
  for (size_t length = 2; length <= 5; ++length) walk(length);
  EXPECT_EQ(mismatches, 0);
}

TEST_F(Discovery, AVcenterDeletedAndAddedAgainIsAnnouncedAgain) {
  const std::string uuid = "vimgrvcenterruntime-readded";
  const std::string cloud = "cloud-disc-readded";
  Run(uuid, cloud, {VCENTER_DISCOVERY_COMPLETE});
  ASSERT_TRUE(source_->AnnounceDelete("vimgrvcenter", uuid, "", "VIMgrVcenterRuntime").ok());
  ASSERT_TRUE(WaitFor([&] { return Stored("VIMgrVcenterRuntime", uuid) == nullptr; }));
  Run(uuid, cloud, {VCENTER_DISCOVERY_COMPLETE});
  Fence();
  EXPECT_EQ(Calls(cloud), 2);
}

}  // namespace
}  // namespace kuv::runnotif_test
