// Pool servers tied to vCenter VMs by the running writer, from the pool side
// and from the VM side.

#include <algorithm>

#include "cloud_objects.pb.h"
#include "network.pb.h"
#include "pool.pb.h"
#include "tests/runnotifications/fixture.h"
#include "tests/support/read_gate.h"
#include "vi_mgr_rpc.pb.h"
#include "vi_mgr_runtime.pb.h"
#include "vrf.pb.h"

namespace kuv::runnotif_test {
namespace {

using testing::LogCapture;
using testing::WaitFor;

// Drives the running writer with announced pool and VM changes and checks which pool servers end
// up carrying a VM's uuid, network and hostname. A test usually stores its VMs and pools directly,
// announces a change through source_, waits for a log line, a stored value or a recorded call, and
// then reads the pool back from the database. The writer works on its own time, so each test waits
// for its effect and for empty queues instead of reading at once. VIMgrService is played by
// standin_, which records the interest calls.
class Association : public Stack {
 protected:
  void SetUp() override {
    Stack::SetUp();
    const auto* spec = models::FindModelSpec("VIMgrVMRuntime");
    // Must come before the rest: StoreVm dereferences the same lookup without a check, and the
    // skip keeps the test body from running when the spec is missing.
    if (spec == nullptr) GTEST_SKIP() << "the VI manager runtime rows are not built yet";
    // Static, so it counts across the tests of the process and gives each one its own uuids. Rows
    // of one test are then not mistaken for those of another.
    static int serial = 0;
    s_ = std::to_string(++serial);
    vc_cloud_ = "cloud-vc-" + s_;
    other_cloud_ = "cloud-other-" + s_;
    vrf_ = "vrfcontext-v-" + s_;
    other_vrf_ = "vrfcontext-w-" + s_;
    in_vrf_ = "network-in-" + s_;
    out_vrf_ = "network-out-" + s_;
    PutCloud(vc_cloud_, CLOUD_VCENTER);
    PutCloud(other_cloud_, CLOUD_AWS);
    PutVrf(vrf_);
    PutVrf(other_vrf_);
    // Both networks lie in the vCenter cloud and differ only in their VRF, so a server that stays
    // untied on the second one was turned down because of the VRF and not the cloud.
    PutNetwork(in_vrf_, vrf_);
    PutNetwork(out_vrf_, other_vrf_);
  }

  void PutCloud(const std::string& uuid, CloudType type) {
    Cloud c;
    c.set_uuid(uuid);
    c.set_name(uuid);
    c.set_vtype(type);
    c.set_tenant_uuid("admin");
    // The assertion leaves only this helper, but gtest does not run the test body after a fatal
    // failure during SetUp.
    ASSERT_TRUE(Insert(c).ok());
  }
  void PutVrf(const std::string& uuid) {
    VrfContext vrf;
    vrf.set_uuid(uuid);
    vrf.set_name(uuid);
    vrf.set_cloud_uuid(vc_cloud_);
    vrf.set_tenant_uuid("admin");
    ASSERT_TRUE(Insert(vrf).ok());
  }
  void PutNetwork(const std::string& uuid, const std::string& vrf) {
    Network nw;
    nw.set_uuid(uuid);
    nw.set_name(uuid);
    nw.set_cloud_uuid(vc_cloud_);
    nw.set_vrf_context_uuid(vrf);
    nw.set_tenant_uuid("admin");
    ASSERT_TRUE(Insert(nw).ok());
  }
  // Each pair in nics is a network uuid and an IPv4 address and becomes one NIC. The NICs share a
  // MAC address, so only the network and the address tell them apart.
  static VIMgrVMRuntime Vm(const std::string& uuid, const std::string& name,
                           const std::vector<std::pair<std::string, std::string>>& nics) {
    VIMgrVMRuntime vm;
    vm.set_type(CLOUD_VCENTER);
    vm.set_uuid(uuid);
    vm.set_name(name);
    vm.set_managed_object_id("vm-mo-" + uuid);
    for (const auto& [nw, addr] : nics) {
      auto* nic = vm.add_guest_nic();
      nic->set_type(CLOUD_VCENTER);
      nic->set_mac_addr("00:50:56:00:00:01");
      nic->set_network_uuid(nw);
      auto* ip = nic->add_guest_ip()->mutable_prefix();
      ip->mutable_ip_addr()->set_addr(addr);
      ip->mutable_ip_addr()->set_type(V4);
      ip->set_mask(24);
    }
    return vm;
  }
  // Writes the row through the model in its own transaction, without an announcement through
  // source_. The VM is passed by value because Save takes a pointer it may write through.
  static absl::Status StoreVm(VIMgrVMRuntime vm) {
    models::Model m(*models::FindModelSpec("VIMgrVMRuntime"));
    auto txn = infra::GetDb()->Begin();
    if (!txn.ok()) return txn.status();
    infra::DbCache cache = infra::GetDbCache();
    auto saved = m.Save(*txn, cache, false, nullptr, &vm, false, false);
    if (!saved.ok()) return saved.status();
    // The commit status is the result, so a caller that checks it knows the row is there before it
    // announces anything.
    return txn->Commit();
  }
  Pool MakePool(const std::string& uuid, const std::string& cloud, const std::vector<std::string>& addrs) {
    Pool p;
    p.set_uuid(uuid);
    p.set_name(uuid);
    p.set_cloud_uuid(cloud);
    // The VRF is the fixture's first one whatever cloud is given; a test that needs another one
    // overwrites it. The servers keep the order of addrs and carry no VM uuid, so a uuid found
    // later was put there by the writer.
    p.set_vrf_uuid(vrf_);
    p.set_tenant_uuid("admin");
    for (const auto& a : addrs) {
      auto* s = p.add_servers();
      s->mutable_ip()->set_addr(a);
      s->mutable_ip()->set_type(V4);
    }
    return p;
  }
  // Points into p, so the pool must outlive the result. The result is null when no server has the
  // address.
  static const Server* ServerAt(const Pool& p, const std::string& addr) {
    for (const auto& s : p.servers()) {
      if (s.ip().addr() == addr) return &s;
    }
    return nullptr;
  }

  std::string s_, vc_cloud_, other_cloud_, vrf_, other_vrf_, in_vrf_, out_vrf_;
};

TEST_F(Association, APoolInAVcenterCloudGetsTheVmsOfItsVrfAndRegistersThem) {
  const std::string vm1 = "vimgrvmruntime-a1-" + s_, vm2 = "vimgrvmruntime-a2-" + s_, vm3 = "vimgrvmruntime-a3-" + s_;
  ASSERT_TRUE(StoreVm(Vm(vm1, "vm-one", {{in_vrf_, "10.0.0.5"}})).ok());
  ASSERT_TRUE(StoreVm(Vm(vm2, "vm-two", {{out_vrf_, "10.0.0.6"}})).ok());
  ASSERT_TRUE(StoreVm(Vm(vm3, "vm-three", {{in_vrf_, "10.0.0.7"}})).ok());
  const std::string uuid = "pool-a-" + s_;
  Pool p = MakePool(uuid, vc_cloud_, {"10.0.0.5", "10.0.0.6", "10.0.0.7"});
  // Server 2 resolves its address by DNS and has a hostname already: it must still be tied to its
  // VM while keeping that name, whereas server 0 takes the name of its VM.
  p.mutable_servers(2)->set_resolve_server_by_dns(true);
  p.mutable_servers(2)->set_hostname("by-dns.example");
  ASSERT_TRUE(Insert(p).ok());
  p.set_description("changed");
  ASSERT_TRUE(source_->Announce("pool", uuid, &p, nullptr).ok());
  // The interest call follows the write of the pool, so once it has been recorded the stored pool
  // can be read.
  ASSERT_TRUE(WaitFor([&] { return standin_->Records("VIMgrService", "VIAddInterestedVMs").size() == 1; }));
  auto stored = StoredMessage<Pool>("Pool", uuid);
  ASSERT_TRUE(stored.has_value());
  const Server* s5 = ServerAt(*stored, "10.0.0.5");
  EXPECT_EQ(s5->vm_uuid(), vm1);
  EXPECT_EQ(s5->nw_uuid(), in_vrf_);
  EXPECT_EQ(s5->hostname(), "vm-one");
  EXPECT_FALSE(ServerAt(*stored, "10.0.0.6")->has_vm_uuid());  // its network is outside the pool's VRF
  const Server* s7 = ServerAt(*stored, "10.0.0.7");
  EXPECT_EQ(s7->vm_uuid(), vm3);
  EXPECT_EQ(s7->hostname(), "by-dns.example");
  EXPECT_NE(stored->description(), "changed");  // the notified pool itself is not written

  VIInterestedVMs req;
  ASSERT_TRUE(standin_->Records("VIMgrService", "VIAddInterestedVMs")[0].As(&req));
  EXPECT_EQ(req.dc_uuid(), "<ignore>");
  EXPECT_EQ(std::vector<std::string>(req.vm_uuids().begin(), req.vm_uuids().end()),
            (std::vector<std::string>{vm1, vm3}));
  EXPECT_TRUE(WaitFor([] { return QueuesEmpty(); }));
}

TEST_F(Association, APoolOutsideAVcenterCloudAndWildcardAddressesAssociateNothing) {
  struct Case {
    std::string name, cloud, address, log;
    std::string vrf{};  // the pool's VRF when not the fixture's
  };
  ASSERT_TRUE(StoreVm(Vm("vimgrvmruntime-w1-" + s_, "vm-w", {{in_vrf_, "10.1.2.3"}})).ok());
  // A VRF without networks whose uuid, read as a pattern, also matches the
  // fixture's VRF: its "_" must stand for itself only. Unescaped, the pool
  // would find the network of the other VRF and take the VM's address.
  std::string wild_vrf = vrf_;
  // The dash after the ten letters of "vrfcontext" is at index 10, so "vrfcontext-v-2" becomes
  // "vrfcontext_v-2". As an SQL LIKE pattern that would match both, since an underscore stands for
  // one arbitrary character.
  wild_vrf[std::string("vrfcontext").size()] = '_';
  PutVrf(wild_vrf);
  // The stored VM has 10.1.2.3. Used as patterns, "%" would match any address and "10.1._.3" would
  // match this one with the underscore standing for 2; both have to be compared as plain text.
  const std::vector<Case> cases = {
      {"other cloud", other_cloud_, "10.1.2.3", "pool doesn't belong to vcenter cloud"},
      {"percent", vc_cloud_, "%", "Did not update any pool servers"},
      {"underscore", vc_cloud_, "10.1._.3", "Did not update any pool servers"},
      {"vrf with an underscore", vc_cloud_, "10.1.2.3", "Pool has no matching networks...", wild_vrf},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first three letters of the case name differ between the cases (oth, per, und, vrf),
    // which keeps the pool uuids apart.
    const std::string uuid = "pool-w-" + c.name.substr(0, 3) + "-" + s_;
    Pool p = MakePool(uuid, c.cloud, {c.address});
    if (!c.vrf.empty()) p.set_vrf_uuid(c.vrf);
    ASSERT_TRUE(Insert(p).ok());
    // A new capture for each case: two cases wait for the same text, and a line left from the
    // first would end the wait of the second before its pool was handled.
    LogCapture log;
    p.set_description("changed");
    ASSERT_TRUE(source_->Announce("pool", uuid, &p, nullptr).ok());
    ASSERT_TRUE(WaitFor([&] { return log.Contains(google::GLOG_INFO, c.log); }));
    EXPECT_FALSE(StoredMessage<Pool>("Pool", uuid)->servers(0).has_vm_uuid());
    EXPECT_TRUE(WaitFor([] { return QueuesEmpty(); }));
  }
  // Checked after all the cases have drained their queues, as an interest call from any of them
  // would be wrong.
  EXPECT_TRUE(standin_->Records("VIMgrService", "VIAddInterestedVMs").empty());
}

TEST_F(Association, AChangedVmIsTiedToTheMatchingServersOfItsVrf) {
  const std::string uuid = "pool-vm-" + s_;
  Pool p = MakePool(uuid, vc_cloud_, {"10.2.0.8", "10.2.0.9"});
  ASSERT_TRUE(Insert(p).ok());
  const std::string vm = "vimgrvmruntime-v1-" + s_;
  VIMgrVMRuntime rt = Vm(vm, "vm-v1", {{in_vrf_, "10.2.0.8"}, {out_vrf_, "10.2.0.9"}});
  ASSERT_TRUE(source_->Announce("vimgrvm", vm, nullptr, &rt, true).ok());
  ASSERT_TRUE(WaitFor([&] { return StoredMessage<Pool>("Pool", uuid)->servers(0).vm_uuid() == vm; }));
  // The check that server 1 has no VM means something only when the work is finished; before that
  // it would hold simply because nothing had happened yet.
  EXPECT_TRUE(WaitFor([] { return QueuesEmpty(); }));
  auto stored = StoredMessage<Pool>("Pool", uuid);
  EXPECT_EQ(stored->servers(0).nw_uuid(), in_vrf_);
  EXPECT_EQ(stored->servers(0).hostname(), "vm-v1");
  EXPECT_FALSE(stored->servers(1).has_vm_uuid());

  // A new name changes every pair: the hostname follows.
  rt.set_name("vm-v1-renamed");
  ASSERT_TRUE(source_->Announce("vimgrvm", vm, nullptr, &rt).ok());
  EXPECT_TRUE(WaitFor([&] { return StoredMessage<Pool>("Pool", uuid)->servers(0).hostname() == "vm-v1-renamed"; }));
}

TEST_F(Association, AVmDeleteReleasesOnlyItsOwnServers) {
  const std::string vm = "vimgrvmruntime-d-" + s_;
  // With vm ending in "-4" this one ends in "-40". A search for the uuid as a substring finds
  // both, so the release has to compare whole uuids.
  const std::string longer = vm + "0";  // holds vm's uuid as a substring
  ASSERT_TRUE(StoreVm(Vm(vm, "vm-d", {{in_vrf_, "10.3.0.1"}})).ok());
  ASSERT_TRUE(StoreVm(Vm(longer, "vm-d0", {{in_vrf_, "10.3.0.2"}})).ok());
  const std::string uuid = "pool-d-" + s_;
  Pool p = MakePool(uuid, vc_cloud_, {"10.3.0.1", "10.3.0.2"});
  // The servers start out tied, as an earlier association would have left them, because the delete
  // has to find something to release.
  p.mutable_servers(0)->set_vm_uuid(vm);
  p.mutable_servers(0)->set_nw_uuid(in_vrf_);
  p.mutable_servers(0)->set_hostname("vm-d");
  p.mutable_servers(1)->set_vm_uuid(longer);
  p.mutable_servers(1)->set_nw_uuid(in_vrf_);
  p.mutable_servers(1)->set_hostname("vm-d0");
  ASSERT_TRUE(Insert(p).ok());

  LogCapture log;
  ASSERT_TRUE(source_->AnnounceDelete("vimgrvm", vm, "", "VIMgrVMRuntime").ok());
  ASSERT_TRUE(WaitFor([&] { return !StoredMessage<Pool>("Pool", uuid)->servers(0).has_vm_uuid(); }));
  auto stored = StoredMessage<Pool>("Pool", uuid);
  // The hostname came with the VM and goes with it, while the neighbouring server keeps its uuid
  // and its name.
  EXPECT_FALSE(stored->servers(0).has_hostname());
  EXPECT_EQ(stored->servers(1).vm_uuid(), longer);
  EXPECT_EQ(stored->servers(1).hostname(), "vm-d0");
  EXPECT_TRUE(WaitFor([] { return QueuesEmpty(); }));

  // A VM that was never stored gives no uuid to search for.
  const std::string before = StoredMessage<Pool>("Pool", uuid)->DebugString();
  ASSERT_TRUE(source_->AnnounceDelete("vimgrvm", "vimgrvmruntime-unknown", "", "VIMgrVMRuntime").ok());
  ASSERT_TRUE(WaitFor([&] { return log.Contains(google::GLOG_INFO, "no stored VM vimgrvmruntime-unknown"); }));
  EXPECT_EQ(StoredMessage<Pool>("Pool", uuid)->DebugString(), before);
}

// A pool finds the networks of its own VRF only, not those of a VRF whose
// uuid merely begins with its VRF's.
TEST_F(Association, APoolTakesNoVmOfAVrfWhoseUuidHoldsItsVrfsUuid) {
  const std::string longer_vrf = vrf_ + "0";
  PutVrf(longer_vrf);
  const std::string nw = "network-longer-" + s_;
  PutNetwork(nw, longer_vrf);
  // Same address in the other VRF: VRFs exist to let addresses overlap.
  const std::string vm = "vimgrvmruntime-l-" + s_;
  // The VM has exactly the address of the pool's server, so nothing but the VRF comparison keeps
  // the two apart.
  ASSERT_TRUE(StoreVm(Vm(vm, "vm-l", {{nw, "10.5.0.1"}})).ok());
  const std::string uuid = "pool-l-" + s_;
  Pool p = MakePool(uuid, vc_cloud_, {"10.5.0.1"});
  ASSERT_TRUE(Insert(p).ok());
  LogCapture log;
  p.set_description("changed");
  ASSERT_TRUE(source_->Announce("pool", uuid, &p, nullptr).ok());
  // Any of the three outcomes ends the wait, including a wrong update. A faulty association then
  // fails at the check of the VM uuid and not as a timeout that explains nothing.
  ASSERT_TRUE(WaitFor([&] {
    return log.Contains(google::GLOG_INFO, "Pool has no matching networks...") ||
           log.Contains(google::GLOG_INFO, "Did not update any pool servers") ||
           log.Contains(google::GLOG_INFO, "Updated pool servers");
  }));
  EXPECT_FALSE(StoredMessage<Pool>("Pool", uuid)->servers(0).has_vm_uuid());
  EXPECT_TRUE(WaitFor([] { return QueuesEmpty(); }));
}

// PostgreSQL stopped while VM and pool changes are announced: each is held
// and handled once the database answers again, the VMs written and the pool
// servers tied from both sides; nothing is given up.
TEST_F(Association, VmAndPoolChangesAnnouncedDuringADatabaseOutageAreWrittenAfterIt) {
  constexpr int kEach = 20;
  auto vm_uuid = [&](const char* side, int i) {
    return "vimgrvmruntime-out-" + std::string(side) + std::to_string(i) + "-" + s_;
  };
  auto pool_uuid = [&](const char* side, int i) {
    return "pool-out-" + std::string(side) + std::to_string(i) + "-" + s_;
  };
  auto addr = [](int side, int i) { return "10." + std::to_string(40 + side) + "." + std::to_string(i) + ".1"; };
  // Kept in order of i, so that the outage loop can announce pools[i] with a changed description.
  std::vector<Pool> pools;
  for (int i = 0; i < kEach; ++i) {
    // The VM side: a stored VM whose update (a new name) ties a server.
    ASSERT_TRUE(StoreVm(Vm(vm_uuid("v", i), "vm-before", {{in_vrf_, addr(0, i)}})).ok());
    Pool by_vm = MakePool(pool_uuid("v", i), vc_cloud_, {addr(0, i)});
    ASSERT_TRUE(Insert(by_vm).ok());
    // The pool side: a stored VM that a changed pool finds.
    ASSERT_TRUE(StoreVm(Vm(vm_uuid("p", i), "vm-p", {{in_vrf_, addr(1, i)}})).ok());
    pools.push_back(MakePool(pool_uuid("p", i), vc_cloud_, {addr(1, i)}));
    ASSERT_TRUE(Insert(pools.back()).ok());
  }
  LogCapture log;
  // All rows must be committed before this, since neither StoreVm nor Insert can work while the
  // server is down.
  pg_->Stop();
  for (int i = 0; i < kEach; ++i) {
    VIMgrVMRuntime rt = Vm(vm_uuid("v", i), "vm-after", {{in_vrf_, addr(0, i)}});
    ASSERT_TRUE(source_->Announce("vimgrvm", rt.uuid(), nullptr, &rt).ok());
    pools[i].set_description("changed");
    ASSERT_TRUE(source_->Announce("pool", pools[i].uuid(), &pools[i], nullptr).ok());
  }
  // Every one is held for the database, none acknowledged.
  EXPECT_TRUE(WaitFor(
      [&] {
        // Each round announces one VM and one pool, so 20 rounds give 40 changes, and all of them
        // must be held at the same time.
        return writer_->Held() >= 2 * kEach && log.Contains(google::GLOG_WARNING, "the database could not be reached (");
      },
      30s))
      << writer_->Held() << " of " << 2 * kEach << " held";
  // Held changes stay in the queues. Had they been acknowledged on receipt, a crash of the writer
  // during the outage would lose them.
  EXPECT_FALSE(QueuesEmpty());
  std::string err;
  ASSERT_TRUE(pg_->Restart(&err)) << err;

  // Counts the indexes where both sides are complete: the VM has its new name and its pool is
  // tied, and the pool of the other side is tied as well. The has_value tests come first so that a
  // row that cannot be read counts as not done and is not dereferenced.
  auto done = [&] {
    int n = 0;
    for (int i = 0; i < kEach; ++i) {
      auto vm = StoredMessage<VIMgrVMRuntime>("VIMgrVMRuntime", vm_uuid("v", i));
      auto by_vm = StoredMessage<Pool>("Pool", pool_uuid("v", i));
      auto by_pool = StoredMessage<Pool>("Pool", pool_uuid("p", i));
      n += vm.has_value() && vm->name() == "vm-after" && by_vm.has_value() &&
           by_vm->servers(0).vm_uuid() == vm_uuid("v", i) && by_pool.has_value() &&
           by_pool->servers(0).vm_uuid() == vm_uuid("p", i);
    }
    return n;
  };
  EXPECT_TRUE(WaitFor([&] { return done() == kEach; }, 60s)) << done() << " of " << kEach << " pairs written";
  EXPECT_TRUE(WaitFor([] { return QueuesEmpty(); }, 30s));
  EXPECT_FALSE(log.Contains(google::GLOG_ERROR, "not written"));
  // The interest calls go out after the writes, on their own time.
  auto interest = [&] { return standin_->Records("VIMgrService", "VIAddInterestedVMs").size(); };
  EXPECT_TRUE(WaitFor([&] { return interest() >= static_cast<size_t>(kEach); }, 30s)) << interest();
  // The wait accepts 20 or more and this line then refuses more, so a change handled twice shows
  // up as an extra call if it was recorded by now. The 20 VM updates add no calls of their own.
  EXPECT_EQ(interest(), static_cast<size_t>(kEach));
}

// The reads of a pool or a VM that its pools follow, refused for now by the
// server (a cancelled statement) the first time: the notification is tried
// again once the read passes, never taken for one of an object not stored
// or given up, and the pools end as the VM and the pool say.
TEST_F(Association, AReadRefusedForNowIsMadeAgainBeforeThePoolsFollow) {
  enum class Kind { kPoolChanged, kVmDeleted, kVmRenamed };
  struct Case {
    const char* name;
    Kind kind;
  };
  const std::vector<Case> cases = {{"the pool's own read", Kind::kPoolChanged},
                                   {"the VM's read before its delete", Kind::kVmDeleted},
                                   {"the VM's read before its change", Kind::kVmRenamed}};
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    // Joins the serial of the fixture with that of the case, as the three cases share one fixture
    // and one database.
    const std::string n = s_ + "-" + std::to_string(++serial);
    const std::string vm = "vimgrvmruntime-refused-" + n;
    const std::string addr = "10.8." + std::to_string(serial) + ".1";
    const std::string uuid = "pool-refused-" + n;
    ASSERT_TRUE(StoreVm(Vm(vm, "vm-refused", {{in_vrf_, addr}})).ok());
    Pool p = MakePool(uuid, vc_cloud_, {addr});
    // The two VM cases need a server that is already tied, so that the delete or the new name has
    // something to change. The pool case starts untied, and a tie at the end proves that the pool
    // was handled.
    if (c.kind != Kind::kPoolChanged) {
      p.mutable_servers(0)->set_vm_uuid(vm);
      p.mutable_servers(0)->set_nw_uuid(in_vrf_);
      p.mutable_servers(0)->set_hostname("vm-refused");
    }
    ASSERT_TRUE(Insert(p).ok());
    // The gate goes on the table whose read is under test: the pool's own row for a changed pool,
    // the VM's row for the other two.
    const std::string table = c.kind == Kind::kPoolChanged ? Table("Pool") : Table("VIMgrVMRuntime");
    // Set up after the rows are stored, so that nothing done while preparing them can use up the
    // single refusal.
    Sql(testing::ReadGateSql(table));
    // 57014 is PostgreSQL's SQLSTATE for a cancelled statement. Only the first read of this uuid
    // is refused, so the second attempt can succeed.
    Sql(testing::GateRefuseSql(c.kind == Kind::kPoolChanged ? uuid : vm, "57014", 1));
    switch (c.kind) {
      case Kind::kPoolChanged:
        p.set_description("changed");
        ASSERT_TRUE(source_->Announce("pool", uuid, &p, nullptr).ok());
        break;
      case Kind::kVmDeleted:
        ASSERT_TRUE(source_->AnnounceDelete("vimgrvm", vm, "", "VIMgrVMRuntime").ok());
        break;
      case Kind::kVmRenamed: {
        VIMgrVMRuntime rt = Vm(vm, "vm-refused-renamed", {{in_vrf_, addr}});
        ASSERT_TRUE(source_->Announce("vimgrvm", vm, nullptr, &rt).ok());
        break;
      }
    }
    EXPECT_TRUE(WaitFor([] { return QueuesEmpty(); }, 30s));
    // Without this check the case would also pass if the gate never matched a read, and would then
    // say nothing about trying again.
    EXPECT_EQ(Scalar(testing::GatedReadsSql()).value_or("0") != "0", true) << "the read was never refused";
    // Removed before the test reads the pool itself and before the next case sets up its own gate.
    Sql(testing::NoReadGateSql(table));
    auto stored = StoredMessage<Pool>("Pool", uuid);
    ASSERT_TRUE(stored.has_value());
    switch (c.kind) {
      case Kind::kPoolChanged:
        EXPECT_EQ(stored->servers(0).vm_uuid(), vm) << stored->ShortDebugString();
        break;
      case Kind::kVmDeleted:
        EXPECT_FALSE(stored->servers(0).has_vm_uuid()) << stored->ShortDebugString();
        // This line would mean that the refused read was taken for a missing VM, in which case the
        // pool would have kept a server tied to a deleted VM.
        EXPECT_FALSE(log.Contains(google::GLOG_INFO, "no stored VM " + vm));
        break;
      case Kind::kVmRenamed:
        EXPECT_EQ(stored->servers(0).hostname(), "vm-refused-renamed");
        break;
    }
    EXPECT_FALSE(log.Contains(google::GLOG_ERROR, "given up")) << "a change given up";
  }
}

}  // namespace
}  // namespace kuv::runnotif_test
