// The cloud connector's datastore reads and its SE VM power-state write,
// against the real stores of a worker.

#include "controller/cloudconnector/datastore_client.h"

#include <google/protobuf/text_format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/cloudconnector/adapters/fixture.h"
#include "tests/support/log_capture.h"
#include "vrf.pb.h"
#include "vs_runtime.pb.h"

namespace kuv::cc_adapters_test {
namespace {

using controller::cloudconnector::DatastoreClientImpl;
using controller::cloudconnector::ReconcileVipInfo;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

// Drives DatastoreClientImpl against the real redis stores of the shared Stack: tests put protobuf
// records in through Stack::Put, or undecodable ones through Corrupt, then compare what the client
// hands back. The read tests cover plain lookups, the merged per-VIP view, address use and VRF
// choice, and how a read or listing that fails is told apart from an empty result. The SevmUpdate
// tests cover the one write path, checking the stored version, the notification in the inbox and
// the lock keys. Port, Ports and Ses flatten protobuf lists to strings, so a service with port 80
// and no range end reads "80-0/" plus its protocol name.
std::string Port(const ::VsProtocol& p) {
  return std::to_string(p.service_port()) + "-" + std::to_string(p.service_port_end()) + "/" +
         ::ProtocolType_Name(p.type());
}

std::vector<std::string> Ports(const std::vector<::VsProtocol>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(Port(p));
  return out;
}

// Keeps the order of SeList and any repeats, so an SE merged in twice would show up as an extra
// element in the matchers.
std::vector<std::string> Ses(const ReconcileVipInfo& info) {
  std::vector<std::string> out;
  for (const auto& se : info.SeList) out.push_back(se.se_uuid());
  return out;
}

// The base SetUp flushes the objects and locks stores before each test, so a test sees just the
// records it puts in itself. The stack underneath is shared by the whole process, which is why a
// test that breaks the object store has to mend it again.
class DatastoreClientTest : public Stack {
 protected:
  // Few tries and a 10ms wait keep a test that never gets its lock short: the default gives up
  // after three tries. Tests that need more patience pass their own count.
  infra::TransactionOptions Quick(int tries = 3) {
    infra::TransactionOptions o;
    o.lock_tries = tries;
    o.lock_wait = 10ms;
    return o;
  }
  // Built anew for each test, after SetUpTestSuite has filled ds_. The first dereference gives the
  // shared pointer to the Datastore, not the Datastore itself.
  DatastoreClientImpl client_{*ds_, Quick()};
};

// Each record is stored with just the halves it needs: the SE has configuration and runtime, the
// SE VM runtime alone, the rest configuration alone. DsGetSe has to return both halves together,
// while the other getters return one message.
TEST_F(DatastoreClientTest, ReadsGiveTheStoredObjects) {
  const auto se = Text<::ServiceEngine>(R"(uuid: "se-1" se_group_uuid: "seg-1")");
  const auto se_rt = Text<::ServiceEngineRuntime>(R"(uuid: "se-1" vcenter_rm_cookie: "cookie-1")");
  Put("serviceengine", "se-1", &se, &se_rt);
  const auto sevm = Text<::VIMgrSEVMRuntime>(
      R"(type: CLOUD_AWS uuid: "sevm-1" name: "se-vm" managed_object_id: "i-1" powerstate: "ON")");
  Put("vimgrsevm", "sevm-1", nullptr, &sevm);
  const auto group = Text<::ServiceEngineGroup>(R"(uuid: "seg-1" name: "Default-Group")");
  Put("serviceenginegroup", "seg-1", &group, nullptr);
  const auto cloud = Text<::Cloud>(R"(uuid: "cloud-1" tenant_uuid: "admin" name: "aws" vtype: CLOUD_AWS)");
  Put("cloud", "cloud-1", &cloud, nullptr);
  const auto profile = Text<::NetworkProfile>(R"(uuid: "np-1" tenant_uuid: "admin" name: "udp" profile { type: PROTOCOL_TYPE_UDP_PROXY })");
  Put("networkprofile", "np-1", &profile, nullptr);

  auto got_se = client_.DsGetSe("se-1");
  ASSERT_TRUE(got_se.ok()) << got_se.status();
  EXPECT_EQ(got_se->config.se_group_uuid(), "seg-1");
  EXPECT_EQ(got_se->runtime.vcenter_rm_cookie(), "cookie-1");
  auto got_sevm = client_.DsGetSeVM("sevm-1");
  ASSERT_TRUE(got_sevm.ok()) << got_sevm.status();
  EXPECT_EQ(got_sevm->powerstate(), "ON");
  auto got_group = client_.DsGetSeGroup("seg-1");
  ASSERT_TRUE(got_group.ok()) << got_group.status();
  EXPECT_EQ(got_group->name(), "Default-Group");
  auto got_cloud = client_.DsGetCloud("cloud-1");
  ASSERT_TRUE(got_cloud.ok()) << got_cloud.status();
  EXPECT_EQ(got_cloud->vtype(), ::CLOUD_AWS);
  // The profile getter returns an optional instead of a status, so a caller learns that the read
  // failed but not why.
  auto got_profile = client_.DsGetNwProfile("np-1");
  ASSERT_TRUE(got_profile.has_value());
  EXPECT_EQ(got_profile->profile().type(), ::PROTOCOL_TYPE_UDP_PROXY);
  EXPECT_EQ(client_.GetProtoType("np-1"), ::PROTOCOL_TYPE_UDP_PROXY);
  // A profile that is not stored still yields a protocol, TCP proxy. The stored one above is UDP
  // proxy, so the two answers cannot be confused.
  EXPECT_EQ(client_.GetProtoType("np-missing"), ::PROTOCOL_TYPE_TCP_PROXY);
  auto keys = client_.GetAllKeys("serviceengine");
  ASSERT_TRUE(keys.ok()) << keys.status();
  EXPECT_THAT(*keys, ElementsAre("se-1"));
}

TEST_F(DatastoreClientTest, MissingObjectsAreLoggedFailures) {
  testing::LogCapture logs;
  const auto se = client_.DsGetSe("se-9");
  EXPECT_TRUE(absl::IsNotFound(se.status())) << se.status();
  // The line is expected to carry both the bare id and the store's own message with table and id,
  // so a log reader can tell which lookup failed.
  EXPECT_TRUE(logs.Contains(google::GLOG_ERROR,
                            "Datastore fetch failed on se-9: GET operation [serviceengine:se-9] failed. Object not found"));
  EXPECT_TRUE(absl::IsNotFound(client_.DsGetSeVM("sevm-9").status()));
  EXPECT_TRUE(absl::IsNotFound(client_.DsGetSeGroup("seg-9").status()));
  EXPECT_TRUE(absl::IsNotFound(client_.DsGetCloud("cloud-9").status()));
  EXPECT_TRUE(logs.Contains(google::GLOG_ERROR, "Datastore fetch failed on cloud-9: GET operation [cloud:cloud-9]"));
  EXPECT_FALSE(client_.DsGetNwProfile("np-9").has_value());

  // An object whose bytes do not decode is a failure too, never an empty record.
  Corrupt("serviceenginegroup", "seg-bad");
  // Corrupt stores three 0xff bytes as the configuration, with a version, so the key exists and
  // the failure comes from decoding rather than from a missing object.
  EXPECT_FALSE(client_.DsGetSeGroup("seg-bad").ok());
}

// Walks through an empty table, a table with just an undecodable entry, and one with a good entry
// beside the bad one. The bad entry stays indexed to the end, so the last lookup must get past it
// whatever order the listing has.
TEST_F(DatastoreClientTest, SystemConfigurationIsTheFirstThatReads) {
  EXPECT_FALSE(client_.DsGetSysConfig().has_value());  // none stored
  Corrupt("systemconfiguration", "default-bad");
  EXPECT_FALSE(client_.DsGetSysConfig().has_value());  // none reads
  const auto sys = Text<::SystemConfiguration>(R"(uuid: "default" proxy_configuration { host: "proxy.local" port: 3128 })");
  Put("systemconfiguration", "default", &sys, nullptr);
  auto got = client_.DsGetSysConfig();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->proxy_configuration().host(), "proxy.local");

  // "default" is still stored here, yet the answer is the same empty optional as for an empty
  // table: this getter does not let its caller tell the two apart.
  BreakObjectStore();
  EXPECT_FALSE(client_.DsGetSysConfig().has_value());
  // Needed for the tests that follow: FLUSHDB in SetUp clears keys but does not load scripts, and
  // the same redis servers serve the whole process.
  MendObjectStore();
}

// No cloud is passed, so the addresses of cloud-1 and cloud-2 come back together: two VIPs from
// vs-a and one from vs-b make three.
TEST_F(DatastoreClientTest, VirtualServiceAddressesOfEveryCloud) {
  const auto a = Text<::VirtualService>(
      R"(uuid: "vs-a" tenant_uuid: "admin" name: "a" cloud_uuid: "cloud-1" vip { ip_address { addr: "10.0.0.1" type: V4 } }
         vip { ip_address { addr: "10.0.0.2" type: V4 } })");
  const auto b = Text<::VirtualService>(
      R"(uuid: "vs-b" tenant_uuid: "admin" name: "b" cloud_uuid: "cloud-2" vip { ip_address { addr: "10.0.0.3" type: V4 } })");
  Put("virtualservice", "vs-a", &a, nullptr);
  Put("virtualservice", "vs-b", &b, nullptr);
  Corrupt("virtualservice", "vs-bad");  // logged and named: the view is incomplete
  auto ips = client_.GetallVsIps();
  ASSERT_TRUE(ips.ok()) << ips.status();
  EXPECT_THAT(ips->ips, UnorderedElementsAre("10.0.0.1", "10.0.0.2", "10.0.0.3"));
  // The unreadable service does not turn the call into an error. The addresses that did read are
  // returned, its id is listed beside them, and complete() turns false, so a caller must check
  // that before treating an address as unused.
  EXPECT_THAT(ips->unreadable, ElementsAre("vs-bad"));
  EXPECT_FALSE(ips->complete());
}

// A listing that fails is reported, never taken for "no virtual service":
// the callers would unassign live addresses on an empty answer.
TEST_F(DatastoreClientTest, AFailedListingIsReportedToTheCaller) {
  // One service is stored so that an empty success would be plainly wrong, and so that the read
  // after mending has something to find.
  const auto a = Text<::VirtualService>(
      R"(uuid: "vs-a" tenant_uuid: "admin" name: "a" cloud_uuid: "cloud-1" vip { ip_address { addr: "10.0.0.1" type: V4 } })");
  Put("virtualservice", "vs-a", &a, nullptr);
  BreakObjectStore();
  EXPECT_FALSE(client_.GetallVsIps().ok());
  EXPECT_FALSE(client_.DsGetReconcileVipInfo("cloud-1").ok());
  EXPECT_FALSE(client_.GetAllKeys("virtualservice").ok());
  // This getter returns a bare string, so a failed listing looks the same to the caller as a cloud
  // without a VRF: both are "".
  EXPECT_EQ(client_.DsGetTenantVrfContext("cloud-1", "t-1"), "");
  MendObjectStore();
  // The record was intact all along. SCRIPT FLUSH drops the scripts and not the data, so loading
  // them again is enough.
  EXPECT_TRUE(client_.GetallVsIps().ok());
}

// The default profile is stored as TCP fast path on purpose: its result then differs from the TCP
// proxy given for a profile that cannot be read, and the test can tell which rule was applied.
TEST_F(DatastoreClientTest, ServicesTakeTheProtocolOfTheirProfile) {
  const auto udp = Text<::NetworkProfile>(R"(uuid: "np-udp" tenant_uuid: "admin" name: "udp" profile { type: PROTOCOL_TYPE_UDP_PROXY })");
  const auto fast = Text<::NetworkProfile>(
      R"(uuid: "System-TCP-Proxy" tenant_uuid: "admin" name: "sys" profile { type: PROTOCOL_TYPE_TCP_FAST_PATH })");
  Put("networkprofile", "np-udp", &udp, nullptr);
  Put("networkprofile", "System-TCP-Proxy", &fast, nullptr);
  // The schema's default profile name applies when the virtual service
  // names none; an override wins over the virtual service's profile; an
  // unreadable profile gives TCP proxy.
  const auto vs = Text<::VirtualService>(
      R"(uuid: "vs-1" tenant_uuid: "admin" name: "vs" services { port: 80 } services { port: 53 override_network_profile_uuid: "np-udp" }
         services { port: 8000 port_range_end: 8010 override_network_profile_uuid: "np-gone" })");
  // Port 80 names no profile and takes the default's fast path, 53 takes its override's UDP, and
  // 8000-8010 points at np-gone, which is not stored, so it gets TCP proxy. ElementsAre also
  // requires the order of the services to be kept.
  EXPECT_THAT(Ports(client_.GetVsServices(vs)),
              ElementsAre("80-0/PROTOCOL_TYPE_TCP_FAST_PATH", "53-0/PROTOCOL_TYPE_UDP_PROXY",
                          "8000-8010/PROTOCOL_TYPE_TCP_PROXY"));
  auto named = vs;
  // Only port 80 changes, from fast path to UDP. The range 8000-8010 stays TCP proxy although the
  // virtual service's profile is now readable UDP: an override that cannot be read does not fall
  // back to the service's own profile.
  named.set_network_profile_uuid("np-udp");
  EXPECT_THAT(Ports(client_.GetVsServices(named)),
              ElementsAre("80-0/PROTOCOL_TYPE_UDP_PROXY", "53-0/PROTOCOL_TYPE_UDP_PROXY",
                          "8000-8010/PROTOCOL_TYPE_TCP_PROXY"));
}

TEST_F(DatastoreClientTest, ReconcileViewMergesVirtualServicesThatShareAVip) {
  const auto http = Text<::VirtualService>(
      R"(uuid: "vs-http" tenant_uuid: "admin" name: "http" cloud_uuid: "cloud-1" services { port: 80 }
         vip { ip_address { addr: "10.1.1.1" type: V4 } floating_ip { addr: "54.0.0.1" type: V4 } }
         vip { ip_address { addr: "10.1.1.2" type: V4 } })");
  // The standby SE must be missing from the merged list, which leaves se-a. The one vip_runtime
  // entry belongs to the first of this service's two VIPs.
  const auto http_rt = Text<::VirtualServiceRuntime>(
      R"(uuid: "vs-http" vip_runtime { se_list { se_uuid: "se-a" } se_list { se_uuid: "se-standby" is_standby: true } })");
  const auto https = Text<::VirtualService>(
      R"(uuid: "vs-https" tenant_uuid: "admin" name: "https" cloud_uuid: "cloud-1" services { port: 443 } services { port: 80 }
         vip { ip_address { addr: "10.1.1.1" type: V4 } })");
  // An SE whose delete is in progress no longer counts as serving the VIP, so this service
  // contributes se-b alone.
  const auto https_rt = Text<::VirtualServiceRuntime>(
      R"(uuid: "vs-https" vip_runtime { se_list { se_uuid: "se-b" } se_list { se_uuid: "se-going" delete_in_progress: true } })");
  const auto other_cloud = Text<::VirtualService>(
      R"(uuid: "vs-other" tenant_uuid: "admin" name: "other" cloud_uuid: "cloud-2" services { port: 22 }
         vip { ip_address { addr: "10.1.1.1" type: V4 } floating_ip { addr: "54.0.0.9" type: V4 } })");
  const auto no_vip = Text<::VirtualService>(R"(uuid: "vs-novip" tenant_uuid: "admin" name: "novip" cloud_uuid: "cloud-1" services { port: 25 })");
  Put("virtualservice", "vs-http", &http, &http_rt);
  Put("virtualservice", "vs-https", &https, &https_rt);
  Put("virtualservice", "vs-other", &other_cloud, nullptr);
  Put("virtualservice", "vs-novip", &no_vip, nullptr);

  auto view = client_.DsGetReconcileVipInfo("cloud-1");
  ASSERT_TRUE(view.ok()) << view.status();
  ASSERT_EQ(view->size(), 2u);
  const ReconcileVipInfo& shared = view->at("10.1.1.1");
  EXPECT_EQ(shared.Vip, "10.1.1.1");
  // Whichever holder the view reads first, the floating address one of
  // them names is the VIP's.
  EXPECT_EQ(shared.Fip, "54.0.0.1");
  EXPECT_THAT(shared.Fips, ElementsAre("54.0.0.1"));
  // Those any virtual service names, of any cloud, each with the VIPs of
  // the cloud it is named on; the cloud's VIPs with their holders. Read
  // only from a store that holds the cloud's object: one back empty proves
  // no address free.
  auto missing = client_.DsGetAddressUse("cloud-gone");
  EXPECT_FALSE(missing.ok());
  EXPECT_THAT(std::string(missing.status().message()), HasSubstr("holds no object of cloud cloud-gone"));
  const auto cloud = Text<::Cloud>(R"(uuid: "cloud-1" tenant_uuid: "admin" name: "aws" vtype: CLOUD_AWS)");
  Put("cloud", "cloud-1", &cloud, nullptr);
  auto use = client_.DsGetAddressUse("cloud-1");
  ASSERT_TRUE(use.ok()) << use.status();
  EXPECT_THAT(use->naming["54.0.0.9"], ::testing::Contains(::testing::Pair("vs-other", ::testing::IsEmpty())));
  // Checked before the loop, which would pass without testing anything if no service were listed.
  EXPECT_THAT(use->naming["54.0.0.1"], ::testing::Not(::testing::IsEmpty()));
  for (const auto& [vs, vips] : use->naming["54.0.0.1"]) EXPECT_THAT(vips, ElementsAre("10.1.1.1")) << vs;
  EXPECT_THAT(use->holding["10.1.1.1"], ::testing::IsSupersetOf({"vs-http", "vs-https"}));
  EXPECT_THAT(use->holding["10.1.1.1"], ::testing::Not(::testing::Contains("vs-other")));
  // Asked with count, because indexing a map would create the very entry whose absence is being
  // checked.
  EXPECT_EQ(use->holding.count("10.9.9.9"), 0u);
  // Port 80 is offered by both holders and appears once. Port 22 of cloud-2 and port 25 of the
  // service without a VIP do not appear. No profile is stored in this test, hence TCP proxy
  // throughout.
  EXPECT_THAT(Ports(shared.Services),
              UnorderedElementsAre("80-0/PROTOCOL_TYPE_TCP_PROXY", "443-0/PROTOCOL_TYPE_TCP_PROXY"));
  EXPECT_THAT(Ses(shared), UnorderedElementsAre("se-a", "se-b"));
  // The second VIP has no runtime entry of its own: no SE.
  const ReconcileVipInfo& second = view->at("10.1.1.2");
  EXPECT_THAT(Ports(second.Services), ElementsAre("80-0/PROTOCOL_TYPE_TCP_PROXY"));
  EXPECT_TRUE(second.SeList.empty());

  // A virtual service without a cloud is of the default cloud.
  const auto default_cloud = Text<::VirtualService>(
      R"(uuid: "vs-d" tenant_uuid: "admin" name: "d" services { port: 8080 } vip { ip_address { addr: "10.2.2.2" type: V4 } })");
  Put("virtualservice", "vs-d", &default_cloud, nullptr);
  view = client_.DsGetReconcileVipInfo("Default-Cloud");
  ASSERT_TRUE(view.ok()) << view.status();
  // Just vs-d is counted: services that name cloud-1 or cloud-2 are not part of the default
  // cloud's view.
  ASSERT_EQ(view->size(), 1u);
  EXPECT_THAT(Ports(view->at("10.2.2.2").Services), ElementsAre("8080-0/PROTOCOL_TYPE_TCP_PROXY"));

  // One virtual service that does not read (of any cloud: its cloud is not
  // known) makes the view incomplete, an error, never a view without it.
  testing::LogCapture logs;
  // The id holds a real newline. It is expected back as a backslash and an n, in the status and in
  // the log, so one record's id cannot split a message over two lines.
  Corrupt("virtualservice", "vs-bad\nforged");
  view = client_.DsGetReconcileVipInfo("cloud-1");
  EXPECT_FALSE(view.ok());
  EXPECT_THAT(std::string(view.status().message()), HasSubstr("virtual service vs-bad\\nforged could not be read"));
  EXPECT_FALSE(client_.DsGetAddressUse("cloud-1").ok()) << "an address it may name is not known free";
  EXPECT_TRUE(logs.Contains(google::GLOG_ERROR, "Datastore fetch failed on vs-bad\\nforged:"));
}

// Looks for a VRF of the tenant on the given cloud first, then for the one that tenant "admin" has
// under the name "global" on that cloud, and gives "" if neither exists. The cloud has to match in
// both steps.
TEST_F(DatastoreClientTest, TenantVrfBeforeTheAdminGlobalVrfOfTheCloud) {
  struct Vrf {
    const char* uuid;
    const char* name;
    const char* tenant;
    const char* cloud;
  };
  // vrf-mgmt-1 belongs to admin on cloud-1 as well, so choosing by tenant alone could return it;
  // the cases expect the one named "global".
  for (const Vrf& v : {Vrf{"vrf-global-1", "global", "admin", "cloud-1"}, Vrf{"vrf-mgmt-1", "management", "admin", "cloud-1"},
                       Vrf{"vrf-t1-1", "t1-vrf", "t-1", "cloud-1"}, Vrf{"vrf-t2-2", "t2-vrf", "t-2", "cloud-2"},
                       Vrf{"vrf-global-2", "global", "admin", "cloud-2"}}) {
    ::VrfContext vrf;
    vrf.set_uuid(v.uuid);
    vrf.set_name(v.name);
    vrf.set_tenant_uuid(v.tenant);
    vrf.set_cloud_uuid(v.cloud);
    Put("vrfcontext", v.uuid, &vrf, nullptr);
  }
  // It stays in the table for every case below, so one undecodable VRF must not spoil the answers
  // drawn from the others.
  Corrupt("vrfcontext", "vrf-bad");  // logged and skipped
  const struct {
    const char* cloud;
    const char* tenant;
    const char* want;
  } cases[] = {
      {"cloud-1", "t-1", "vrf-t1-1"},      // the tenant's own VRF of the cloud
      {"cloud-1", "t-2", "vrf-global-1"},  // its VRF is of another cloud
      {"cloud-2", "t-1", "vrf-global-2"},
      {"cloud-2", "t-2", "vrf-t2-2"},
      {"cloud-1", "admin", "vrf-global-1"},
      {"cloud-3", "t-1", ""},  // no VRF of the cloud at all
  };
  for (const auto& c : cases) {
    EXPECT_EQ(client_.DsGetTenantVrfContext(c.cloud, c.tenant), c.want) << c.cloud << " " << c.tenant;
  }
}

// Starts each test from one SE VM record, powered off and at version 1. Because the version rises
// with a save, Stored() shows whether a write happened even when the power state alone would not.
class SevmUpdate : public DatastoreClientTest {
 protected:
  void SetUp() override {
    // Has to come first: the base SetUp flushes the objects store and would wipe the record if it
    // were put in before.
    DatastoreClientTest::SetUp();
    const auto sevm = Text<::VIMgrSEVMRuntime>(
        R"(type: CLOUD_AWS uuid: "sevm-1" name: "se-vm" managed_object_id: "i-1" powerstate: "poweredOff")");
    Put("vimgrsevm", "sevm-1", nullptr, &sevm);  // stored directly: not announced
  }
  // Reads the store directly, not through the client under test. Any failed read gives nullopt,
  // which the tests take as the record being gone.
  static std::optional<std::pair<std::string, int64_t>> Stored() {
    ::VIMgrSEVMRuntime rt;
    auto v = (*ds_)->Get("vimgrsevm", "sevm-1", nullptr, &rt);
    if (!v.ok()) return std::nullopt;
    return std::make_pair(rt.powerstate(), *v);
  }
};

TEST_F(SevmUpdate, WritesAChangedPowerStateOnceAndAnnouncesIt) {
  testing::LogCapture logs;
  // Every id form of the SE names the same record.
  client_.DsSevmUpdate("se-1", "poweredOn");
  // Version 1 to 2 means exactly one write.
  EXPECT_EQ(Stored(), std::make_pair(std::string("poweredOn"), int64_t{2}));
  EXPECT_TRUE(logs.Contains(google::GLOG_INFO, "SE se-1 DS power state updated to poweredOn"));
  // The notification arrives through the task queue on its own time, so Take waits, up to ten
  // seconds by default.
  auto n = inbox_->Take();
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->type, "UPDATE");
  EXPECT_EQ(n->uuid, "sevm-1");
  ASSERT_NE(n->runtime, nullptr);
  EXPECT_EQ(static_cast<const ::VIMgrSEVMRuntime&>(*n->runtime).powerstate(), "poweredOn");

  // The stored state again: nothing written, nothing announced.
  client_.DsSevmUpdate("1", "poweredOn");
  client_.DsSevmUpdate("sevm-1", "poweredOn");
  // "1" and "sevm-1" reach the same record as "se-1", and as the state is already poweredOn the
  // version stays at 2.
  EXPECT_EQ(Stored(), std::make_pair(std::string("poweredOn"), int64_t{2}));
  // That nothing was announced can only be shown by waiting a while; the short limit keeps this
  // from costing the default ten seconds.
  EXPECT_FALSE(inbox_->Take(300ms).has_value());
  // No lock key may remain, neither from the update that wrote nor from the two that found nothing
  // to change. A leftover would hold up the next writer of the record.
  EXPECT_EQ(Raw(stack_->locks()).Do({"KEYS", "dslock:*"}).value().elements.size(), 0u);
}

// An empty power state is a request to delete, not a value to store. A later non-empty state does
// not bring the record back: the update reads it first and ends with an error when it is missing.
TEST_F(SevmUpdate, AnEmptyPowerStateDeletesTheRecord) {
  testing::LogCapture logs;
  client_.DsSevmUpdate("se-1", "");
  EXPECT_EQ(Stored(), std::nullopt);
  EXPECT_TRUE(logs.Contains(google::GLOG_INFO, "Deleting the SeVm object of se-1"));
  auto n = inbox_->Take();
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->type, "DELETE");

  // A record that is not there is neither made nor deleted.
  client_.DsSevmUpdate("se-1", "poweredOn");
  EXPECT_EQ(Stored(), std::nullopt);
  EXPECT_TRUE(logs.Contains(google::GLOG_ERROR,
                            "SE se-1 DS power state update to 'poweredOn' failed: GET operation [vimgrsevm:sevm-1] failed. "
                            "Object not found"));
  EXPECT_FALSE(inbox_->Take(300ms).has_value());
}

TEST_F(SevmUpdate, WaitsForTheLockOfAnotherHolder) {
  // The lock is named after the message type, VIMgrSEVMRuntime, and not after the table vimgrsevm.
  // Locking under the table's name would not stand in the writer's way.
  ASSERT_TRUE((*ds_)->AcquireLocks("other-holder", "VIMgrSEVMRuntime:sevm-1").ok());
  // The holder keeps the lock through every try: nothing is written.
  testing::LogCapture logs;
  client_.DsSevmUpdate("se-1", "poweredOn");
  // Still version 1 with the old state. The other holder's lock is left in place, and the second
  // half of the test relies on that.
  EXPECT_EQ(Stored(), std::make_pair(std::string("poweredOff"), int64_t{1}));
  EXPECT_TRUE(logs.Contains(google::GLOG_ERROR,
                            "SE se-1 DS power state update to 'poweredOn' failed: [ERROR]: Unable to acquire lock for "
                            "resource: VIMgrSEVMRuntime:sevm-1"));

  // The holder lets go while the writer waits for its next try: the write
  // goes through then.
  auto o = Quick(5);
  int pauses = 0;
  // Runs in place of the real wait between tries. Tries 1 and 2 find the lock taken, the second
  // pause releases it, and try 3 writes, so pauses ends at 2 with two of the five tries unused.
  // The ASSERT here leaves just the lambda, not the test.
  o.sleep = [&](std::chrono::milliseconds) {
    if (++pauses == 2) ASSERT_TRUE((*ds_)->ReleaseLocks("other-holder", {"VIMgrSEVMRuntime:sevm-1"}).ok());
  };
  DatastoreClientImpl patient(*ds_, o);
  patient.DsSevmUpdate("se-1", "poweredOn");
  EXPECT_EQ(pauses, 2);
  EXPECT_EQ(Stored(), std::make_pair(std::string("poweredOn"), int64_t{2}));
}

}  // namespace
}  // namespace kuv::cc_adapters_test
