// The models from GSLB to PKI profiles against PostgreSQL and the reference
// cache: one case per model for the rows, then what sets single models
// apart (the lookup order of networks, their default VRF context, the
// service engine's extension, secrets at rest, columns of their own kinds).
#include <gtest/gtest.h>
#include <google/protobuf/text_format.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/escaping.h"
#include "cloud_objects.pb.h"
#include "hsm.pb.h"
#include "models/json_view.h"
#include "models/row_columns.h"
#include "network.pb.h"
#include "protobuf-ext/registry.h"
#include "se.pb.h"
#include "se_group.pb.h"
#include "se_runtime.pb.h"
#include "se_state_cache.pb.h"
#include "secure_channel.pb.h"
#include "snmp.pb.h"
#include "ssl.pb.h"
#include "tests/models/db/model_fixture.h"
#include "utils/field_cipher.h"
#include "vrf.pb.h"

namespace kuv::models {
namespace {

using google::protobuf::Message;
using nlohmann::json;

// The tables of the group, emptied before each test.
constexpr const char* kGroupTables[] = {
    "api_gslbsite", "api_gslbthirdpartysite", "api_gslb", "api_gslbservice", "api_gslbgeodbprofile",
    "api_gslbdnsupdate", "api_healthmonitor", "api_hardwaresecuritymodulegroup", "api_ipamdnsproviderprofile",
    "api_customipamdnsprofile", "api_jobentry", "api_l4policyset", "api_logcontrollermapping", "api_ipaddrgroup",
    "api_stringgroup", "api_microservicegroup", "api_microservice", "api_network", "api_networkruntime",
    "api_floatingipsubnet", "api_networksecuritypolicy", "api_networkprofile", "api_pool", "api_prioritylabels",
    "api_poolgroupdeploymentpolicy", "api_poolgroup", "api_backupconfiguration", "api_scheduler",
    "api_serviceengine", "api_serviceenginegroup", "api_seproperties", "api_scvsstateinfo",
    "api_scpoolserverstateinfo", "api_securechannelmapping", "api_securechanneltoken",
    "api_securechannelavailablelocalips", "api_autoscalelaunchconfig", "api_serverautoscalepolicy",
    "api_snmptrapprofile", "api_sslprofile", "api_certificatemanagementprofile", "api_sslkeyandcertificate",
    "api_pkiprofile"};

// A message of a registered model from its text form.
std::unique_ptr<Message> Sample(const std::string& type, const std::string& text) {
  const auto* d = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(type);
  if (d == nullptr) return nullptr;
  std::unique_ptr<Message> m(google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
  google::protobuf::TextFormat::Parser parser;
  parser.AllowPartialMessage(true);  // the uuid comes from the model
  if (!parser.ParseFromString(text, m.get())) return nullptr;
  return m;
}

std::string UuidOf(const Message& m) {
  const auto* f = m.GetDescriptor()->FindFieldByName("uuid");
  return m.GetReflection()->GetString(m, f);
}

class GslbToPkiRowsTest : public ModelDbTest {
 protected:
  void SetUp() override {
    ModelDbTest::SetUp();
    if (HasFatalFailure()) return;
    std::string tables;
    for (const char* t : kGroupTables) tables += std::string(tables.empty() ? "" : ", ") + "\"" + t + "\"";
    Sql("TRUNCATE " + tables);
  }
  // A stored service engine of a stored group of its own.
  ServiceEngine SavedServiceEngine(const std::string& name) {
    ServiceEngineGroup group;
    group.set_name("seg-" + name);
    EXPECT_TRUE(Save("ServiceEngineGroup", &group, nullptr).ok());
    ServiceEngine se;
    se.set_name(name);
    se.set_se_group_uuid(group.uuid());
    EXPECT_TRUE(Save("ServiceEngine", &se, nullptr).ok());
    return se;
  }
  // "@admin" and "@cloud" stand for the row ids of the admin tenant and
  // the default cloud.
  std::optional<std::string> Expand(const std::optional<std::string>& v) const {
    if (v == "@admin") return admin_id_;
    if (v == "@cloud") return cloud_id_;
    return v;
  }
  // Saves in a transaction of its own with a held cache (no cache needed).
  absl::StatusOr<bool> Save(const std::string& model, Message* pb, Message* rt, bool no_create = false) {
    return SaveOnce(*Fresh(model), pb, rt, no_create);
  }
  std::string RowText(const std::string& table) {
    return Scalar("SELECT string_agg(t::text, '|') FROM \"" + table + "\" t");
  }
};

// One row per model: what a first save without uuid writes, what the same
// save does again, and the refusals.
struct RowCase {
  const char* model;
  const char* sample;  // text form; without uuid
  // Every own column in row order, with the value after the first save
  // (nullopt: NULL).
  std::vector<std::pair<std::string, std::optional<std::string>>> columns;
  // Keys that ToNative sets from the row, with their values (before "@"
  // expansion; "<uuid>" is the object's uuid).
  std::vector<std::pair<std::string, std::string>> native;
  bool named = true;
  const char* diff = "";
};

const std::vector<RowCase>& RowCases() {
  static const auto* cases = new std::vector<RowCase>{
      {"GslbSite", "name: 'site-a'", {{"name", "site-a"}}, {{"name", "site-a"}}},
      {"GslbThirdPartySite", "name: 'tps'", {{"name", "tps"}}, {{"name", "tps"}}},
      {"Gslb", "name: 'g' tenant_uuid: 'admin'",
       {{"name", "g"}, {"is_federated", "true"}, {"tenant_ref_id", "@admin"}}, {{"name", "g"}}, true, "Gslb"},
      {"GslbService", "name: 'gs' tenant_uuid: 'admin'",
       {{"name", "gs"}, {"is_federated", "true"}, {"tenant_ref_id", "@admin"}}, {{"name", "gs"}}, true,
       "GslbService"},
      {"GslbGeoDbProfile", "name: 'geo' tenant_uuid: 'admin' is_federated: false",
       {{"name", "geo"}, {"is_federated", "false"}, {"tenant_ref_id", "@admin"}}, {{"name", "geo"}}, true,
       "GslbGeoDbProfile"},
      {"GslbDnsUpdate", "send_interval: 30", {}, {}, false},
      {"HealthMonitor", "name: 'hm' type: HEALTH_MONITOR_PING",
       {{"name", "hm"}, {"is_federated", "false"}, {"tenant_ref_id", "@admin"}}, {{"name", "hm"}}, true,
       "HealthMonitor"},
      {"HardwareSecurityModuleGroup", "name: 'hsm' hsm { type: HSM_TYPE_THALES_NETHSM }",
       {{"name", "hsm"}, {"tenant_ref_id", "@admin"}}, {{"name", "hsm"}}, true, "HardwareSecurityModuleGroup"},
      {"IpamDnsProviderProfile", "name: 'ipam' type: IPAMDNS_TYPE_INFOBLOX tenant_uuid: 'admin'",
       {{"name", "ipam"}, {"tenant_ref_id", "@admin"}}, {{"name", "ipam"}}},
      {"CustomIpamDnsProfile", "name: 'cipam' tenant_uuid: 'admin'", {{"name", "cipam"}, {"tenant_ref_id", "@admin"}},
       {{"name", "cipam"}}},
      {"JobEntry",
       "name: 'job' obj_key: 'sslkeyandcertificate-1' expires_at: '2026-12-18 07:30:00' tenant_uuid: 'admin' "
       "subjobs { type: JOB_TYPE_SSL_CERT expires_at: '2026-12-18 07:30:00' }",
       {{"name", "job"},
        {"obj_key", "sslkeyandcertificate-1"},
        {"expires_at", "2026-12-18 07:30:00"},
        {"tenant_ref_id", "@admin"}},
       {{"name", "job"}, {"obj_key", "sslkeyandcertificate-1"}, {"expires_at", "2026-12-18 07:30:00"}}},
      {"L4PolicySet", "name: 'l4'", {{"name", "l4"}, {"tenant_ref_id", "@admin"}}, {{"name", "l4"}}, true,
       "L4PolicySet"},
      // No name; the virtual service's column is read from a key the view
      // never holds; the port enumeration's numbers are the ports.
      {"LogControllerMapping", "vs_uuid: 'virtualservice-1'",
       {{"vs_uuid", ""}, {"metrics_mgr_port", "5009"}, {"tenant_ref_id", "@admin"}}, {{"vs_ref", ""}}, false},
      {"IpAddrGroup", "name: 'ipg' tenant_uuid: 'admin'", {{"name", "ipg"}, {"tenant_ref_id", "@admin"}},
       {{"name", "ipg"}}, true, "IpAddrGroup"},
      {"StringGroup", "name: 'sg' type: SG_TYPE_STRING", {{"name", "sg"}, {"tenant_ref_id", "@admin"}},
       {{"name", "sg"}}, true, "StringGroup"},
      {"MicroServiceGroup", "name: 'msg' tenant_uuid: 'admin'", {{"name", "msg"}, {"tenant_ref_id", "@admin"}},
       {{"name", "msg"}}, true, "MicroServiceGroup"},
      {"MicroService", "name: 'ms' orchestrator_name: 'o' application_name: 'a' tenant_uuid: 'admin'",
       {{"name", "ms"}, {"tenant_ref_id", "@admin"}}, {{"name", "ms"}}, true, "MicroService"},
      {"Network", "name: 'net' tenant_uuid: 'admin'",
       {{"name", "net"}, {"vrf_context_ref_id", std::nullopt}, {"tenant_ref_id", "@admin"}, {"cloud_ref_id", "@cloud"}},
       {{"name", "net"}}},
      {"NetworkRuntime", "name: 'net' tenant_uuid: 'admin' se_uuid: 'serviceengine-1'",
       {{"name", "net"}, {"se_uuid", std::nullopt}, {"tenant_ref_id", "@admin"}}, {{"name", "net"}, {"se_ref", ""}}},
      {"FloatingIpSubnet", "name: 'fip'", {{"name", "fip"}}, {{"name", "fip"}}},
      {"NetworkSecurityPolicy", "name: 'nsp'", {{"name", "nsp"}, {"tenant_ref_id", "@admin"}}, {{"name", "nsp"}}, true,
       "NetworkSecurityPolicy"},
      {"NetworkProfile", "name: 'np' profile { type: PROTOCOL_TYPE_TCP_PROXY } tenant_uuid: 'admin'",
       {{"name", "np"}, {"tenant_ref_id", "@admin"}}, {{"name", "np"}}, true, "NetworkProfile"},
      {"Pool", "name: 'web'",
       {{"name", "web"},
        {"apic_epg_name", std::nullopt},
        {"ipaddrgroup_ref", std::nullopt},
        {"enabled", "true"},
        {"tenant_ref_id", "@admin"},
        {"cloud_ref_id", "@cloud"}},
       {{"name", "web"}, {"apic_epg_name", ""}, {"ipaddrgroup_ref", ""}}, true, "Pool"},
      {"PriorityLabels", "name: 'pl'",
       {{"name", "pl"}, {"tenant_ref_id", "@admin"}, {"cloud_ref_id", "@cloud"}}, {{"name", "pl"}}, true,
       "PriorityLabels"},
      {"PoolGroupDeploymentPolicy", "name: 'pgdp'", {{"name", "pgdp"}, {"tenant_ref_id", "@admin"}},
       {{"name", "pgdp"}}},
      {"PoolGroup", "name: 'pg'", {{"name", "pg"}, {"tenant_ref_id", "@admin"}, {"cloud_ref_id", "@cloud"}},
       {{"name", "pg"}}, true, "PoolGroup"},
      {"BackupConfiguration", "name: 'bc'", {{"name", "bc"}, {"tenant_ref_id", "@admin"}}, {{"name", "bc"}}},
      {"Scheduler", "name: 'sch'", {{"name", "sch"}, {"enabled", "true"}, {"tenant_ref_id", "@admin"}},
       {{"name", "sch"}}},
      {"ServiceEngine", "name: 'se-a' enable_state: SE_STATE_DISABLED",
       {{"name", "se-a"},
        {"tenant_ref_id", "@admin"},
        {"cloud_ref_id", "@cloud"},
        {"se_group_ref_id", std::nullopt},
        {"enable_state", "2"}},
       {{"name", "se-a"}}},
      {"ServiceEngineGroup", "name: 'seg'",
       {{"name", "seg"}, {"tenant_ref_id", "@admin"}, {"cloud_ref_id", "@cloud"}}, {{"name", "seg"}}, true,
       "ServiceEngineGroup"},
      {"SeProperties", "", {}, {}, false},
      // The text columns stay out of the view.
      {"SCVsStateInfo", "vip_id: '0' vs_id: 'virtualservice-1' tenant_uuid: 'admin'",
       {{"vip_id", "0"}, {"vs_id", "virtualservice-1"}, {"tenant_ref_id", "@admin"}}, {}, false},
      {"SCPoolServerStateInfo", "pool_id: 'pool-1'",
       {{"pool_id", "pool-1"}, {"is_server", "false"}, {"tenant_ref_id", "@admin"}}, {}, false},
      {"SecureChannelMapping", "name: 'scm' local_ip: '100.64.0.2' ip: '10.1.1.2'",
       {{"name", "scm"},
        {"local_ip", "100.64.0.2"},
        {"ip", "10.1.1.2"},
        {"marked_for_delete", "false"},
        {"is_controller", "false"}},
       {{"name", "scm"}, {"local_ip", "100.64.0.2"}, {"ip", "10.1.1.2"}}},
      {"SecureChannelToken", "name: 'tok' expiry_time: 1700000000.5",
       {{"name", "tok"}, {"expiry_time", "1700000000.5"}}, {{"name", "tok"}}},
      {"SecureChannelAvailableLocalIPs", "name: 'ips'", {{"name", "ips"}}, {{"name", "ips"}}},
      {"AutoScaleLaunchConfig", "name: 'aslc' tenant_uuid: 'admin'", {{"name", "aslc"}, {"tenant_ref_id", "@admin"}},
       {{"name", "aslc"}}, true, "AutoScaleLaunchConfig"},
      {"ServerAutoScalePolicy", "name: 'asp'", {{"name", "asp"}, {"tenant_ref_id", "@admin"}}, {{"name", "asp"}}, true,
       "ServerAutoScalePolicy"},
      {"SnmpTrapProfile", "name: 'snmp'", {{"name", "snmp"}, {"tenant_ref_id", "@admin"}}, {{"name", "snmp"}}},
      {"SSLProfile", "name: 'sslp'", {{"name", "sslp"}, {"tenant_ref_id", "@admin"}}, {{"name", "sslp"}}, true,
       "SSLProfile"},
      {"CertificateManagementProfile", "name: 'cmp' script_path: '/s' tenant_uuid: 'admin'",
       {{"name", "cmp"}, {"tenant_ref_id", "@admin"}}, {{"name", "cmp"}}},
      {"SSLKeyAndCertificate", "name: 'kc' certificate { certificate: 'cert' }",
       {{"name", "kc"}, {"tenant_ref_id", "@admin"}}, {{"name", "kc"}}, true, "SSLKeyAndCertificate"},
      {"PKIProfile", "name: 'pki'", {{"name", "pki"}, {"is_federated", "false"}, {"tenant_ref_id", "@admin"}},
       {{"name", "pki"}}, true, "PKIProfile"},
  };
  return *cases;
}

TEST_F(GslbToPkiRowsTest, EveryModelOfTheGroupStoresItsRow) {
  // The table covers the group, in registration order.
  std::vector<std::string> group;
  bool in = false;
  for (const ModelSpec& s : AllModelSpecs()) {
    in |= s.name == "GslbSite";
    if (in) group.push_back(s.name);
    if (s.name == "PKIProfile") break;
  }
  std::vector<std::string> listed;
  for (const RowCase& c : RowCases()) listed.push_back(c.model);
  ASSERT_EQ(listed, group);

  for (const RowCase& c : RowCases()) {
    SCOPED_TRACE(c.model);
    const ModelSpec& spec = *FindModelSpec(c.model);
    const bool runtime_only = spec.shape == Shape::kRuntimeOnly;
    const std::string table = spec.Table();
    std::unique_ptr<Message> pb = Sample(c.model, c.sample);
    ASSERT_NE(pb, nullptr) << c.sample;
    const size_t diffs_before = Diffs().size();
    auto save = [&](Message* m, bool no_create = false) {
      return runtime_only ? Save(c.model, nullptr, m, no_create) : Save(c.model, m, nullptr, no_create);
    };

    // A save without uuid creates the row under a new uuid.
    auto created = save(pb.get());
    ASSERT_TRUE(created.ok()) << created.status();
    EXPECT_TRUE(*created);
    const std::string uuid = UuidOf(*pb);
    EXPECT_EQ(uuid.rfind(spec.UuidPrefix(), 0), 0u) << uuid;
    EXPECT_EQ(uuid.size(), spec.UuidPrefix().size() + 36);
    auto row = Stored(c.model, uuid);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->slug(), uuid);

    // The own columns, in row order.
    std::vector<std::string> names;
    for (const ColumnSpec& col : spec.columns) names.push_back(col.column);
    std::vector<std::string> expected_names;
    for (const auto& [name, value] : c.columns) expected_names.push_back(name);
    EXPECT_EQ(names, expected_names);
    for (const auto& [name, value] : c.columns) EXPECT_EQ(row->Column(name), Expand(value)) << name;

    // The view: the row's keys over json_data; no name where there is none.
    auto native = row->ToNative();
    ASSERT_TRUE(native.ok()) << native.status();
    EXPECT_EQ((*native)["uuid"], uuid);
    EXPECT_EQ((*native)["_last_modified"], "");
    EXPECT_TRUE(native->contains("url"));
    for (const auto& [key, value] : c.native) EXPECT_EQ((*native)[key], *Expand(value)) << key;
    if (!c.named) EXPECT_FALSE(native->contains("name"));
    const auto back = row->Protobuf();
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->SerializeAsString(), pb->SerializeAsString());

    // The same save again: in place, and no diff for an unchanged object.
    auto again = save(pb.get());
    ASSERT_TRUE(again.ok()) << again.status();
    EXPECT_FALSE(*again);
    auto reread = Stored(c.model, uuid);
    ASSERT_NE(reread, nullptr);
    EXPECT_EQ(reread->GetId(), row->GetId());
    EXPECT_EQ(Count(table), 1);
    auto diffs = Diffs();
    if (*c.diff != '\0') {
      ASSERT_EQ(diffs.size(), diffs_before + 1);
      EXPECT_EQ(diffs.back().first, std::string(c.diff) + ":" + uuid);
      EXPECT_EQ(json::parse(diffs.back().second).begin().key(), "create");
    } else {
      EXPECT_EQ(diffs.size(), diffs_before);
    }

    // noCreate and an unknown uuid: "record not found", nothing written.
    std::unique_ptr<Message> unknown = Sample(c.model, c.sample);
    unknown->GetReflection()->SetString(unknown.get(), unknown->GetDescriptor()->FindFieldByName("uuid"),
                                        spec.UuidPrefix() + "nosuch");
    auto refused = save(unknown.get(), /*no_create=*/true);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(infra::IsDbNotFound(refused.status()));
    EXPECT_EQ(refused.status().message(), "record not found");

    // The wrong kind of message.
    std::unique_ptr<Message> other = Sample(c.model, c.sample);
    auto wrong = runtime_only ? Save(c.model, other.get(), pb.get())
                              : Save(c.model, pb.get(), spec.shape == Shape::kExtension ? other.get() : pb.get());
    ASSERT_FALSE(wrong.ok());
    if (runtime_only) {
      EXPECT_EQ(wrong.status().message(), "cannot use pb (runtime only pb)");
    } else if (spec.shape == Shape::kConfig) {
      EXPECT_EQ(wrong.status().message(), "cannot use runtime pb");
    } else {
      EXPECT_NE(wrong.status().message().find(spec.runtime_message), std::string::npos) << wrong.status();
    }
    EXPECT_EQ(Count(table), 1);
    EXPECT_EQ(Diffs().size(), diffs.size());
  }
}

// The lookups of a network's reference columns run in the order of its
// row: the VRF context's error comes first, then the tenant's, then the
// cloud's; none of them writes anything.
TEST_F(GslbToPkiRowsTest, NetworkReferencesFailInRowOrder) {
  VrfContext vrf;
  vrf.set_name("global");
  vrf.set_tenant_uuid("admin");
  vrf.set_cloud_uuid(cloud_uuid_);
  ASSERT_TRUE(Save("VrfContext", &vrf, nullptr).ok());
  struct Row {
    const char* vrf;
    const char* tenant;
    const char* cloud;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"vrfcontext-nosuch", "tenant-nosuch", "cloud-nosuch", "db couldn't find id for uuid vrfcontext-nosuch"},
      {nullptr, "tenant-nosuch", "cloud-nosuch", "db couldn't find id for uuid tenant-nosuch"},
      {nullptr, "admin", "cloud-nosuch", "db couldn't find id for uuid cloud-nosuch"},
  };
  const size_t cache_writes = CacheLog().size();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.error);
    Network n;
    n.set_name("net");
    n.set_vrf_context_uuid(row.vrf != nullptr ? row.vrf : vrf.uuid());
    n.set_tenant_uuid(row.tenant);
    n.set_cloud_uuid(row.cloud);
    auto r = Save("Network", &n, nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message(), row.error);
    EXPECT_EQ(Count("api_network"), 0);
  }
  EXPECT_EQ(Diffs().size(), 1u);  // the VRF context's own
  EXPECT_EQ(CacheLog().size(), cache_writes);
}

// A network saved without a VRF context gets its cloud's default one, in
// the stored message, the view and the reference column; one that names a
// VRF context keeps it; one whose cloud has none is saved without.
TEST_F(GslbToPkiRowsTest, NetworkGetsTheDefaultVrfOfItsCloud) {
  Cloud c;
  c.set_name("cv");
  c.set_vtype(CLOUD_NONE);
  c.set_tenant_uuid("admin");
  ASSERT_TRUE(Save("Cloud", &c, nullptr).ok());
  VrfContext global;
  global.set_name("global");
  global.set_tenant_uuid("admin");
  global.set_cloud_uuid(c.uuid());
  ASSERT_TRUE(Save("VrfContext", &global, nullptr).ok());
  VrfContext other;
  other.set_name("other");
  other.set_tenant_uuid("admin");
  other.set_cloud_uuid(c.uuid());
  ASSERT_TRUE(Save("VrfContext", &other, nullptr).ok());
  auto id_of = [&](const std::string& uuid) {
    return Scalar("SELECT \"id\" FROM \"api_vrfcontext\" WHERE \"uuid\" = $1", {uuid});
  };

  Network n;
  n.set_name("net");
  n.set_cloud_uuid(c.uuid());
  ASSERT_TRUE(Save("Network", &n, nullptr).ok());
  auto row = Stored("Network", n.uuid());
  ASSERT_NE(row, nullptr);
  auto stored = row->Protobuf();
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(static_cast<const Network&>(*stored).vrf_context_uuid(), global.uuid());
  EXPECT_EQ(row->Json()["vrf_context_ref"], "/api/vrfcontext/" + global.uuid());
  EXPECT_FALSE(row->Json().contains("vrf_context_uuid"));
  EXPECT_EQ(row->Column("vrf_context_ref_id"), id_of(global.uuid()));
  EXPECT_EQ(row->Column("cloud_ref_id"), Scalar("SELECT \"id\" FROM \"api_cloud\" WHERE \"uuid\" = $1", {c.uuid()}));

  Network preset;
  preset.set_name("net2");
  preset.set_cloud_uuid(c.uuid());
  preset.set_vrf_context_uuid(other.uuid());
  ASSERT_TRUE(Save("Network", &preset, nullptr).ok());
  row = Stored("Network", preset.uuid());
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->Column("vrf_context_ref_id"), id_of(other.uuid()));

  // The default cloud of the fixture has no VRF context named "global".
  Network bare;
  bare.set_name("net3");
  ASSERT_TRUE(Save("Network", &bare, nullptr).ok());
  row = Stored("Network", bare.uuid());
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->Column("vrf_context_ref_id"), std::nullopt);
  EXPECT_EQ(row->Column("cloud_ref_id"), cloud_id_);
  EXPECT_FALSE(static_cast<const Network&>(*row->Protobuf()).has_vrf_context_uuid());
}

// The service engine's extension: built from its runtime message, holding
// only the fields the extension has, with their defaults; its "url" is the
// one of the view; a write with preserveConfig changes only the extension.
TEST_F(GslbToPkiRowsTest, ServiceEngineKeepsItsExtensionFromTheRuntime) {
  ServiceEngineGroup group;
  group.set_name("seg");
  ASSERT_TRUE(Save("ServiceEngineGroup", &group, nullptr).ok());
  ServiceEngine se;
  se.set_name("se-x");
  se.set_se_group_uuid(group.uuid());
  ASSERT_TRUE(Save("ServiceEngine", &se, nullptr).ok());
  auto row = Stored("ServiceEngine", se.uuid());
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->pb_extension_data(), "");
  EXPECT_EQ(row->json_extension_data(), "{}");
  EXPECT_EQ(row->Column("se_group_ref_id"),
            Scalar("SELECT \"id\" FROM \"api_serviceenginegroup\" WHERE \"uuid\" = $1", {group.uuid()}));
  EXPECT_EQ(row->Column("enable_state"), "0");  // SE_STATE_ENABLED by default
  EXPECT_EQ((*row->ToNative())["url"], "/api/serviceengine/" + se.uuid() + "#se-x");

  ServiceEngineRuntime rt;
  rt.set_uuid(se.uuid());
  rt.set_se_connected(true);
  rt.set_power_state(SE_POWER_ON);  // no field of the extension
  rt.set_online_since("2026-12-18 06:00:00");
  ServiceEngine renamed = se;
  renamed.set_name("must-not-reach-the-row");
  auto r = SaveOnce(*Fresh("ServiceEngine"), &renamed, &rt, false, /*preserve=*/true);
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_FALSE(*r);
  auto after = Stored("ServiceEngine", se.uuid());
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->pb_data(), row->pb_data());
  EXPECT_EQ(after->Column("name"), "se-x");
  auto ext = after->ProtobufExtension();
  ASSERT_NE(ext, nullptr);
  const auto& e = static_cast<const ServiceEngineDbExtension&>(*ext);
  EXPECT_TRUE(e.se_connected());
  EXPECT_EQ(e.online_since(), "2026-12-18 06:00:00");
  EXPECT_EQ(e.migrate_state(), SE_MIGRATE_STATE_IDLE);  // defaults of the extension
  EXPECT_EQ(e.version(), "0.0.0");
  EXPECT_TRUE(e.has_version());
  const json stored_ext = json::parse(after->json_extension_data());
  EXPECT_FALSE(stored_ext.contains("power_state"));
  EXPECT_FALSE(stored_ext.contains("uuid"));
  auto native = after->ToNative();
  ASSERT_TRUE(native.ok());
  EXPECT_EQ((*native)["url"], "/api/serviceenginedbextension/");  // the extension's
  EXPECT_EQ((*native)["se_connected"], true);
  EXPECT_EQ((*native)["name"], "se-x");
  EXPECT_EQ(Diffs().size(), 1u);  // the group's; service engines keep none

  // A configuration write without runtime keeps the stored extension.
  const std::string extension = after->pb_extension_data();
  const std::string extension_view = after->json_extension_data();
  se.set_enable_state(SE_STATE_DISABLED_FORCE);
  ASSERT_TRUE(Save("ServiceEngine", &se, nullptr).ok());
  after = Stored("ServiceEngine", se.uuid());
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->pb_extension_data(), extension);
  EXPECT_EQ(after->json_extension_data(), extension_view);
  EXPECT_TRUE(static_cast<const ServiceEngineDbExtension&>(*after->ProtobufExtension()).se_connected());
  EXPECT_EQ(after->Column("enable_state"), "3");
}

// Only the runtime half the row stores is held to the text rules: a bad
// text in a runtime field the extension has no place for does not stop the
// update of the others; one in a stored field refuses it, naming the field.
TEST_F(GslbToPkiRowsTest, RuntimeTextIsCheckedWhereItIsStored) {
  using namespace std::string_literals;
  ServiceEngine se = SavedServiceEngine("se-t");
  ASSERT_FALSE(HasFailure());

  const struct {
    const char* what;
    std::string state_id, online_since;
    const char* refused_field;  // null: stored
  } cases[] = {
      {"invalid UTF-8 outside the row", "\xc3\x28"s, "2026-12-18 06:00:00", nullptr},
      {"NUL outside the row", "a\0b"s, "2026-12-18 07:00:00", nullptr},
      {"invalid UTF-8 in a stored field", "ok", "\xff bad"s, "online_since"},
      {"NUL in a stored field", "ok", "x\0y"s, "online_since"},
  };
  std::string last_online = "";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServiceEngineRuntime rt;
    rt.set_uuid(se.uuid());
    rt.set_state_id(c.state_id);
    rt.set_online_since(c.online_since);
    rt.set_se_connected(true);
    auto r = SaveOnce(*Fresh("ServiceEngine"), &se, &rt, false, /*preserve=*/true);
    auto after = Stored("ServiceEngine", se.uuid());
    ASSERT_NE(after, nullptr);
    auto ext = after->ProtobufExtension();
    ASSERT_NE(ext, nullptr);
    const auto& e = static_cast<const ServiceEngineDbExtension&>(*ext);
    if (c.refused_field == nullptr) {
      ASSERT_TRUE(r.ok()) << r.status();
      EXPECT_EQ(e.online_since(), c.online_since);
      EXPECT_TRUE(e.se_connected());
      last_online = c.online_since;
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.status().message().find(std::string("runtime field \"") + c.refused_field + "\""),
                std::string::npos)
          << r.status();
      EXPECT_EQ(e.online_since(), last_online);  // the row kept what it had
    }
  }
}

// Secret-holding models saved twice: no secret in clear in any stored byte
// or diff payload, in clear through Protobuf, masked in the view; without a
// readable key nothing is written.
TEST_F(GslbToPkiRowsTest, SecretsNeverStoredInClear) {
  struct Row {
    const char* model;
    const char* sample;
    std::vector<std::string> secrets;
    std::vector<std::string> masked;    // JSON pointers of the view
    std::vector<std::string> unmasked;  // JSON pointers that stay absent
    size_t diffs;                       // after the two saves
  };
  const std::vector<Row> rows = {
      {"SSLKeyAndCertificate",
       "name: 'kc' certificate { certificate: 'cert' } key: 'KEY-Secret-0001' key_passphrase: 'PASS-Secret-0002'",
       {"KEY-Secret-0001", "PASS-Secret-0002"},
       {"/key", "/key_passphrase"},
       {},
       2},
      {"SnmpTrapProfile",
       "name: 'snmp' trap_servers { ip_addr { addr: '10.0.0.1' type: V4 } community: 'COMMUNITY-Secret-0003' "
       "user { username: 'u' auth_passphrase: 'AUTH-Secret-0004' priv_passphrase: 'PRIV-Secret-0005' } } "
       "trap_servers { ip_addr { addr: '10.0.0.2' type: V4 } }",
       {"COMMUNITY-Secret-0003", "AUTH-Secret-0004", "PRIV-Secret-0005"},
       {"/trap_servers/0/community", "/trap_servers/0/user/auth_passphrase", "/trap_servers/0/user/priv_passphrase"},
       {"/trap_servers/1/community", "/trap_servers/1/user"},
       0},
      {"HardwareSecurityModuleGroup",
       "name: 'hsm' hsm { type: HSM_TYPE_SAFENET_LUNA sluna { is_ha: false "
       "server { remote_ip: '10.0.0.3' server_cert: 'c1' partition_passwd: 'PARTITION-Secret-0006' } "
       "server { remote_ip: '10.0.0.4' server_cert: 'c2' partition_passwd: 'PARTITION-Secret-0007' } "
       "node_info { client_ip: '10.0.0.5' client_priv_key: 'CLIENTKEY-Secret-0008' } } "
       "cloudhsm { crypto_user_password: 'CRYPTO-Secret-0009' } }",
       {"PARTITION-Secret-0006", "PARTITION-Secret-0007", "CLIENTKEY-Secret-0008", "CRYPTO-Secret-0009"},
       {"/hsm/sluna/server/0/partition_passwd", "/hsm/sluna/server/1/partition_passwd",
        "/hsm/sluna/node_info/0/client_priv_key", "/hsm/cloudhsm/crypto_user_password"},
       {},
       2},
  };
  const std::string key_file = infra::SystemPath(utils::kEncryptionKeyPath);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.model);
    const std::string table = FindModelSpec(row.model)->Table();
    const size_t diffs_before = Diffs().size();
    std::unique_ptr<Message> pb = Sample(row.model, row.sample);
    ASSERT_NE(pb, nullptr);
    ASSERT_TRUE(Save(row.model, pb.get(), nullptr).ok());
    // Saved again as a reader would: the clear message read back.
    auto first = Stored(row.model, UuidOf(*pb));
    ASSERT_NE(first, nullptr);
    std::unique_ptr<Message> clear = first->Protobuf();
    ASSERT_NE(clear, nullptr);
    ASSERT_TRUE(Save(row.model, clear.get(), nullptr).ok());

    auto stored = Stored(row.model, UuidOf(*pb));
    ASSERT_NE(stored, nullptr);
    const std::string row_text = RowText(table);
    auto diffs = Diffs();
    // Each save enciphers anew, so an unchanged secret counts as a change:
    // the second save records an update of the secrets' paths.
    EXPECT_EQ(diffs.size() - diffs_before, row.diffs);
    if (row.diffs == 2) {
      const json update = json::parse(diffs.back().second);
      ASSERT_TRUE(update.contains("update")) << diffs.back().second;
      EXPECT_NE(diffs.back().second.find(row.masked.front().substr(row.masked.front().rfind('/') + 1)),
                std::string::npos)
          << diffs.back().second;
    }
    std::unique_ptr<Message> back = stored->Protobuf();
    ASSERT_NE(back, nullptr);
    auto native = stored->ToNative();
    ASSERT_TRUE(native.ok());
    const std::string native_text = native->dump();
    for (const std::string& secret : row.secrets) {
      EXPECT_EQ(stored->pb_data().find(secret), std::string::npos) << secret;
      EXPECT_EQ(stored->json_data().find(secret), std::string::npos) << secret;
      EXPECT_EQ(row_text.find(secret), std::string::npos) << secret;
      EXPECT_EQ(row_text.find(absl::BytesToHexString(secret)), std::string::npos) << secret;
      for (size_t i = diffs_before; i < diffs.size(); ++i) {
        EXPECT_EQ(diffs[i].second.find(secret), std::string::npos) << secret;
      }
      EXPECT_EQ(native_text.find(secret), std::string::npos) << secret;
      EXPECT_NE(back->DebugString().find(secret), std::string::npos) << secret;  // in clear, wrapped once
    }
    for (const std::string& p : row.masked) EXPECT_EQ((*native)[json::json_pointer(p)], kSensitiveMask) << p;
    for (const std::string& p : row.unmasked) EXPECT_FALSE(native->contains(json::json_pointer(p))) << p;

    // Without a readable key neither a new object nor a change is written.
    std::unique_ptr<Message> change = stored->Protobuf();
    ASSERT_NE(change, nullptr);
    change->GetReflection()->SetString(change.get(), change->GetDescriptor()->FindFieldByName("name"), "renamed");
    std::unique_ptr<Message> fresh = Sample(row.model, row.sample);
    std::filesystem::rename(key_file, key_file + ".away");
    auto refused = Save(row.model, fresh.get(), nullptr);
    auto refused_update = Save(row.model, change.get(), nullptr);
    std::filesystem::rename(key_file + ".away", key_file);
    EXPECT_FALSE(refused.ok());
    EXPECT_FALSE(refused_update.ok());
    EXPECT_EQ(Count(table), 1);
    EXPECT_EQ(RowText(table), row_text);
    EXPECT_EQ(Diffs().size(), diffs.size());
  }
}

// Columns of their own kinds, filled from the view: enumerations by value
// name (a name the enumeration lacks gives 0), the metrics manager ports as
// their numbers, non-finite doubles as PostgreSQL's own, an unsigned 32-bit
// number cut to its low 32 bits, a list as the compact JSON text of the one
// writer, a key of the wrong JSON type refused.
TEST_F(GslbToPkiRowsTest, ColumnKindsFromTheView) {
  ModelSpec uint32_spec = *FindModelSpec("VIMgrSEVMRuntime");
  uint32_spec.columns = {rows::Text("name", true, true), rows::Uint32("last_discovery")};
  ModelSpec list_spec = *FindModelSpec("Alert");
  list_spec.columns = {rows::List("related_refs", false)};
  struct Row {
    const ModelSpec* spec;
    const char* column;
    json value;
    std::optional<std::string> stored;  // nullopt: refused
  };
  auto spec = [](const char* name) { return FindModelSpec(name); };
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Row> rows = {
      {spec("ServiceEngine"), "enable_state", "SE_STATE_DISABLED_FORCE", "3"},
      {spec("ServiceEngine"), "enable_state", "SE_STATE_NO_SUCH", "0"},
      {spec("ServiceEngine"), "enable_state", 2, std::nullopt},
      {spec("LogControllerMapping"), "metrics_mgr_port", "METRICS_MGR_PORT_2", "5033"},
      {spec("LogControllerMapping"), "metrics_mgr_port", "METRICS_MGR_PORT_3", "5034"},
      {spec("LogControllerMapping"), "metrics_mgr_port", "5009", "0"},
      {spec("SecureChannelToken"), "expiry_time", 12.25, "12.25"},
      {spec("SecureChannelToken"), "expiry_time", "NaN", "NaN"},
      {spec("SecureChannelToken"), "expiry_time", "-Infinity", "-Infinity"},
      {spec("SecureChannelToken"), "expiry_time", "soon", std::nullopt},
      {spec("SecureChannelToken"), "expiry_time", json(inf), "Infinity"},
      {&uint32_spec, "last_discovery", 4294967295u, "4294967295"},
      {&uint32_spec, "last_discovery", 4294967296u, "0"},
      {&uint32_spec, "last_discovery", -1, "4294967295"},
      {&uint32_spec, "last_discovery", 7.9, "7"},
      {&uint32_spec, "last_discovery", -7.9, "4294967289"},
      {&uint32_spec, "last_discovery", "Infinity", std::nullopt},
      {&list_spec, "related_refs", json::array({"/api/pool/a<b", "/api/pool/c"}), R"(["/api/pool/a\u003cb","/api/pool/c"])"},
      {&list_spec, "related_refs", "[\"already text\"]", "[\"already text\"]"},
      {&list_spec, "related_refs", 5, std::nullopt},
  };
  auto txn = db().Begin();
  ASSERT_TRUE(txn.ok());
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.column) + " " + row.value.dump());
    Model m(*row.spec);
    json view = {{"uuid", "x-1"}, {row.column, row.value}};
    absl::Status s = m.FromNative(view, *txn);
    if (!row.stored) {
      EXPECT_FALSE(s.ok());
      continue;
    }
    ASSERT_TRUE(s.ok()) << s;
    EXPECT_EQ(m.Column(row.column), *row.stored);
  }
  txn->Rollback();

  // A new row that never got the key holds 0; so does one stored from a
  // token without expiry time, and a non-finite one is kept as such.
  EXPECT_EQ(Model(*spec("LogControllerMapping")).Column("metrics_mgr_port"), "0");
  SecureChannelToken token;
  token.set_name("t");
  ASSERT_TRUE(Save("SecureChannelToken", &token, nullptr).ok());
  EXPECT_EQ(Stored("SecureChannelToken", token.uuid())->Column("expiry_time"), "0");
  token.set_expiry_time(std::nan(""));
  ASSERT_TRUE(Save("SecureChannelToken", &token, nullptr).ok());
  EXPECT_EQ(Stored("SecureChannelToken", token.uuid())->Column("expiry_time"), "NaN");
  token.set_expiry_time(-inf);
  ASSERT_TRUE(Save("SecureChannelToken", &token, nullptr).ok());
  EXPECT_EQ(Stored("SecureChannelToken", token.uuid())->Column("expiry_time"), "-Infinity");
  token.clear_expiry_time();
  ASSERT_TRUE(Save("SecureChannelToken", &token, nullptr).ok());
  EXPECT_EQ(Stored("SecureChannelToken", token.uuid())->Column("expiry_time"), "-Infinity");  // kept
}

// Columns a later message leaves alone: the state caches' text columns,
// which the view never shows, and the mapping's addresses, which it always
// shows from the row.
TEST_F(GslbToPkiRowsTest, ColumnsKeptWhenTheMessageDropsTheirField) {
  SCVsStateInfo vs_state;
  vs_state.set_vip_id("1");
  vs_state.set_vs_id("virtualservice-9");
  vs_state.set_tenant_uuid("admin");
  ASSERT_TRUE(Save("SCVsStateInfo", &vs_state, nullptr).ok());
  vs_state.clear_vip_id();
  ASSERT_TRUE(Save("SCVsStateInfo", &vs_state, nullptr).ok());
  auto row = Stored("SCVsStateInfo", vs_state.uuid());
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->Column("vip_id"), "1");
  EXPECT_FALSE(row->ToNative()->contains("vip_id"));
  EXPECT_EQ((*row->ToNative())["vs_id"], "virtualservice-9");  // from json_data

  SecureChannelMapping mapping;
  mapping.set_uuid("serviceengine-scm");
  mapping.set_name("se");
  mapping.set_ip("10.9.9.9");
  ASSERT_TRUE(Save("SecureChannelMapping", &mapping, nullptr).ok());
  auto native = Stored("SecureChannelMapping", mapping.uuid())->ToNative();
  EXPECT_EQ((*native)["local_ip"], "");
  EXPECT_EQ((*native)["ip"], "10.9.9.9");
  mapping.clear_ip();
  mapping.set_local_ip("100.64.1.1");
  mapping.set_marked_for_delete(true);
  ASSERT_TRUE(Save("SecureChannelMapping", &mapping, nullptr).ok());
  row = Stored("SecureChannelMapping", mapping.uuid());
  EXPECT_FALSE(row->Json().contains("ip"));
  native = row->ToNative();
  EXPECT_EQ((*native)["ip"], "10.9.9.9");
  EXPECT_EQ((*native)["local_ip"], "100.64.1.1");
  EXPECT_EQ(row->Column("marked_for_delete"), "true");
  EXPECT_EQ(row->Column("is_controller"), "false");
}

// The tenant column of the profiles that may lack one stays empty; one
// declared not null refuses the row, and nothing is written.
TEST_F(GslbToPkiRowsTest, EmptyTenantsByTheColumnsDeclaration) {
  SnmpTrapProfile snmp;
  snmp.set_name("snmp");
  snmp.set_tenant_uuid("");
  ASSERT_TRUE(Save("SnmpTrapProfile", &snmp, nullptr).ok());
  auto row = Stored("SnmpTrapProfile", snmp.uuid());
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->Column("tenant_ref_id"), std::nullopt);
  EXPECT_FALSE(row->Json().contains("tenant_ref"));

  std::unique_ptr<Message> group = Sample("IpAddrGroup", "name: 'ipg' tenant_uuid: ''");
  auto r = Save("IpAddrGroup", group.get(), nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.status().message().find("tenant_ref_id"), std::string::npos) << r.status();
  EXPECT_EQ(Count("api_ipaddrgroup"), 0);
  EXPECT_TRUE(Diffs().empty());
}

}  // namespace
}  // namespace kuv::models
