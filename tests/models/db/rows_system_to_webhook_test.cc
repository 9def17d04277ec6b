// The models from the system configuration to the webhooks against
// PostgreSQL and the reference cache: one case per model (its table, uuid
// prefix, columns, view, diffs and refusals), then what only some of them
// do: lookup order, secrets, the unsigned discovery time, the records whose
// name or tenant may be missing.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "absl/strings/str_replace.h"
#include "analytics_profile.pb.h"
#include "application_profile.pb.h"
#include "models/json_view.h"
#include "protobuf-ext/registry.h"
#include "tests/models/db/model_fixture.h"
#include "traffic_clone_profile.pb.h"
#include "vi_mgr_common.pb.h"
#include "vi_mgr_runtime.pb.h"
#include "vrf.pb.h"
#include "vs_runtime.pb.h"
#include "webhook.pb.h"

namespace kuv::models {
namespace {

using google::protobuf::Message;
using nlohmann::json;

// Stand-ins in the expected column values.
constexpr char kNull[] = "<NULL>";
constexpr char kAdmin[] = "<admin tenant id>";
constexpr char kCloud[] = "<default cloud id>";
constexpr char kVrf[] = "<vrf id>";
constexpr char kHttpProfile[] = "<System-HTTP id>";
constexpr char kAnalyticsProfile[] = "<System-Analytics-Profile id>";

struct ColumnValue {
  const char* column;
  const char* value;  // after a save of the sample
};

// The cases fill this struct by position, so a field added or moved here shifts the meaning of
// each initialiser in Cases().
struct RowCase {
  const char* model;
  const char* table;
  const char* prefix;
  // Text form of the message saved (never with a uuid); "{vrf}" is the uuid
  // of a stored VRF context.
  const char* sample;
  // Merging overwrites singular fields and appends to repeated ones, so "name: 'ctl-2'" over a
  // sample named 'ctl-1' leaves only 'ctl-2'. It has to alter the message, since a changed save
  // and an update on reverting are both expected of it.
  const char* change;  // merged into the sample for a changed save
  // Compared with the columns of the model's spec as a list, so a missing column, an extra one or
  // another order fails the case.
  std::vector<ColumnValue> columns;  // the own columns, in row order
  const char* url;                   // "{uuid}" is the object's uuid
  // Only the first character is tested to see whether a name is given, so this must be "" and not
  // a null pointer.
  const char* diff;                  // the diff's model name, "" for none
  // EveryModelOfTheGroup expects one "create" under this name, right after the model's own diff on
  // the first save, and none from the unchanged, changed or reverted saves that follow.
  const char* extension_diff;        // recorded on every save that is not skipped
  // Each entry is compared with the spec's key and is also used as a column name in an UPDATE, so
  // it works only where key and column share one name, as "name" and "vsvip_ref" do.
  std::vector<const char*> write_back;  // keys ToNative takes from the columns
  std::vector<const char*> in_view;     // further keys the stored view holds
  std::vector<const char*> not_in_view;
};

// The vector is built on the first call and is not destroyed at exit, so the references handed out
// stay valid. SetUp() derives its TRUNCATE list from it as well, so a new case also gets its table
// emptied before each test.
const std::vector<RowCase>& Cases() {
  static const auto* cases = new std::vector<RowCase>{
      {"SystemConfiguration", "api_systemconfiguration", "systemconfiguration-", "ssh_ciphers: 'aes128-ctr'",
       "ssh_ciphers: 'aes256-ctr'", {}, "/api/systemconfiguration/", "", "", {}, {"ssh_ciphers"}, {"name"}},
      {"TrafficCloneProfile", "api_trafficcloneprofile", "trafficcloneprofile-", "name: 'tc-1' tenant_uuid: 'admin'",
       "preserve_client_ip: true", {{"name", "tc-1"}, {"tenant_ref_id", kAdmin}, {"cloud_ref_id", kCloud}},
       "/api/trafficcloneprofile/{uuid}#tc-1", "TrafficCloneProfile", "", {"name"}, {"tenant_ref", "cloud_ref"}, {}},
      {"VIMgrIPSubnetRuntime", "api_vimgripsubnetruntime", "vimgripsubnetruntime-",
       "prefix { ip_addr { addr: '10.1.0.0' type: V4 } mask: 16 } name: 'subnet-1' fip_subnet_uuids: 'fip-1'",
       "ref_count: 3", {{"name", "subnet-1"}}, "/api/vimgripsubnetruntime/{uuid}#subnet-1", "", "", {"name"},
       {"fip_subnet_uuids", "se_ref_count"}, {"tenant_ref", "fip_subnet_refs"}},
      {"VIDCInfo", "api_vidcinfo", "vidcinfo-", "managed_object_id: 'datacenter-2' name: 'dc-1'",
       "managed_object_id: 'datacenter-3'", {{"name", "dc-1"}, {"tenant_ref_id", kAdmin}},
       "/api/vidcinfo/{uuid}#dc-1", "", "", {"name"}, {"tenant_ref", "managed_object_id"}, {}},
      {"VIPGNameInfo", "api_vipgnameinfo", "vipgnameinfo-", "managed_object_id: 'dvportgroup-9' name: 'pg-1'",
       "managed_object_id: 'dvportgroup-10'", {{"name", "pg-1"}, {"tenant_ref_id", kAdmin}},
       "/api/vipgnameinfo/{uuid}#pg-1", "", "", {"name"}, {"tenant_ref"}, {}},
      {"VIMgrSEVMRuntime", "api_vimgrsevmruntime", "vimgrsevmruntime-",
       "type: CLOUD_VCENTER name: 'se-vm-1' managed_object_id: 'vm-11' last_discovery: 4000000000",
       "powerstate: 'on'",
       {{"name", "se-vm-1"}, {"last_discovery", "4000000000"}, {"tenant_ref_id", kAdmin}, {"cloud_ref_id", kCloud}},
       "/api/vimgrsevmruntime/{uuid}#se-vm-1", "", "", {"name"}, {"tenant_ref", "cloud_ref", "last_discovery"}, {}},
      {"VIMgrVMRuntime", "api_vimgrvmruntime", "vimgrvmruntime-",
       "type: CLOUD_VCENTER name: 'vm-1' managed_object_id: 'vm-12'", "powerstate: 'off'",
       {{"name", "vm-1"}, {"tenant_ref_id", kAdmin}, {"cloud_ref_id", kCloud}}, "/api/vimgrvmruntime/{uuid}#vm-1",
       "", "", {"name"}, {"tenant_ref", "cloud_ref"}, {}},
      {"VIMgrHostRuntime", "api_vimgrhostruntime", "vimgrhostruntime-",
       "type: CLOUD_VCENTER name: 'host-1' managed_object_id: 'host-13' cluster_uuid: 'cluster-x'",
       "cluster_name: 'c'", {{"name", "host-1"}, {"tenant_ref_id", kAdmin}, {"cloud_ref_id", kCloud}},
       "/api/vimgrhostruntime/{uuid}#host-1", "", "", {"name"}, {"tenant_ref", "cloud_ref", "cluster_uuid"},
       {"cluster_ref"}},
      {"VIMgrNWRuntime", "api_vimgrnwruntime", "vimgrnwruntime-",
       "type: CLOUD_VCENTER name: 'nw-1' managed_object_id: 'network-14'", "vlan: 7",
       {{"name", "nw-1"}, {"tenant_ref_id", kAdmin}, {"cloud_ref_id", kCloud}}, "/api/vimgrnwruntime/{uuid}#nw-1",
       "", "", {"name"}, {"tenant_ref", "cloud_ref"}, {}},
      {"VIMgrClusterRuntime", "api_vimgrclusterruntime", "vimgrclusterruntime-",
       "type: CLOUD_VCENTER name: 'cl-1' managed_object_id: 'domain-c15'", "datacenter_managed_object_id: 'dc-1'",
       {{"name", "cl-1"}, {"tenant_ref_id", kAdmin}, {"cloud_ref_id", kCloud}},
       "/api/vimgrclusterruntime/{uuid}#cl-1", "", "", {"name"}, {"tenant_ref", "cloud_ref"}, {}},
      {"VIMgrDCRuntime", "api_vimgrdcruntime", "vimgrdcruntime-",
       "type: CLOUD_VCENTER name: 'dc-1' managed_object_id: 'datacenter-16' vcenter_uuid: 'vc-x'",
       "managed_object_id: 'datacenter-17'", {{"name", "dc-1"}, {"tenant_ref_id", kAdmin}, {"cloud_ref_id", kCloud}},
       "/api/vimgrdcruntime/{uuid}#dc-1", "", "", {"name"}, {"tenant_ref", "cloud_ref", "vcenter_uuid"}, {}},
      {"VIMgrControllerRuntime", "api_vimgrcontrollerruntime", "vimgrcontrollerruntime-",
       "type: CLOUD_VCENTER name: 'ctl-1'", "name: 'ctl-2'", {{"name", "ctl-1"}, {"tenant_ref_id", kAdmin}},
       "/api/vimgrcontrollerruntime/{uuid}#ctl-1", "", "", {"name"}, {"tenant_ref"}, {"cloud_ref"}},
      {"VIMgrVcenterRuntime", "api_vimgrvcenterruntime", "vimgrvcenterruntime-",
       "type: CLOUD_VCENTER name: 'vc-1' vcenter_url: 'vc.example.test' username: 'admin' password: 'pw'",
       "api_version: '7.0'", {{"name", "vc-1"}, {"tenant_ref_id", kAdmin}, {"cloud_ref_id", kCloud}},
       "/api/vimgrvcenterruntime/{uuid}#vc-1", "", "", {"name"}, {"tenant_ref", "cloud_ref"}, {}},
      {"VrfContext", "api_vrfcontext", "vrfcontext-", "name: 'vrf-1' tenant_uuid: 'admin'", "description: 'd'",
       {{"name", "vrf-1"}, {"tenant_ref_id", kAdmin}, {"cloud_ref_id", kCloud}}, "/api/vrfcontext/{uuid}#vrf-1",
       "VrfContext", "", {"name"}, {"tenant_ref", "cloud_ref"}, {}},
      {"VsVip", "api_vsvip", "vsvip-", "name: 'vip-1' tenant_uuid: 'admin' vrf_context_uuid: '{vrf}'",
       "east_west_placement: true",
       {{"name", "vip-1"}, {"vrf_context_ref_id", kVrf}, {"tenant_ref_id", kAdmin}, {"cloud_ref_id", kCloud}},
       "/api/vsvip/{uuid}#vip-1", "", "", {"name"}, {"tenant_ref", "cloud_ref", "vrf_context_ref"}, {}},
      {"VirtualService", "api_virtualservice", "virtualservice-",
       "name: 'vs-1' tenant_uuid: 'admin' vrf_context_uuid: '{vrf}' vsvip_uuid: 'vsvip-elsewhere'",
       "description: 'd'",
       {{"name", "vs-1"},
        {"enabled", "true"},
        {"application_profile_ref_id", kHttpProfile},
        {"se_group_ref_id", kNull},
        {"network_security_policy_ref_id", kNull},
        {"vrf_context_ref_id", kVrf},
        {"analytics_profile_ref_id", kAnalyticsProfile},
        {"tenant_ref_id", kAdmin},
        {"cloud_ref_id", kCloud},
        {"vsvip_ref", "vsvip-elsewhere"}},
       "/api/virtualservice/{uuid}#vs-1", "VirtualService", "VirtualServiceRuntime", {"name", "vsvip_ref"},
       {"tenant_ref", "cloud_ref", "vrf_context_ref"}, {"vsvip_uuid"}},
      {"VsApicExtension", "api_vsapicextension", "vsapicextension-", "txn_uuid: 'txn-1' se_uuid: 'se-x'",
       "txn_uuid: 'txn-2'", {}, "/api/vsapicextension/{uuid}", "", "", {}, {"txn_uuid", "se_uuid"},
       {"name", "se_ref"}},
      {"VSRaviZevizoSet", "api_vsdatascriptset", "vsdatascriptset-", "name: 'ds-1' tenant_uuid: 'admin'",
       "description: 'd'", {{"name", "ds-1"}, {"tenant_ref_id", kAdmin}}, "/api/vsdatascriptset/{uuid}#ds-1",
       "VSRaviZevizoSet", "", {"name"}, {"tenant_ref"}, {}},
      {"WafProfile", "api_wafprofile", "wafprofile-", "name: 'wp-1' tenant_uuid: 'admin'", "description: 'd'",
       {{"name", "wp-1"}, {"tenant_ref_id", kAdmin}}, "/api/wafprofile/{uuid}#wp-1", "WafProfile", "", {"name"},
       {"tenant_ref"}, {}},
      {"WafCRS", "api_wafcrs", "wafcrs-", "version: 'crs-1'", "description: 'd'", {}, "/api/wafcrs/{uuid}", "",
       "", {}, {"version"}, {"name", "tenant_ref"}},
      // No tenant: the admin tenant's. Its profile and rule set are not looked up.
      {"WafPolicy", "api_wafpolicy", "wafpolicy-",
       "name: 'wpol-1' waf_profile_uuid: 'wafprofile-nosuch' waf_crs_uuid: 'wafcrs-nosuch'", "description: 'd'",
       {{"name", "wpol-1"}, {"tenant_ref_id", kAdmin}}, "/api/wafpolicy/{uuid}#wpol-1", "WafPolicy", "", {"name"},
       {"tenant_ref", "waf_profile_ref", "waf_crs_ref"}, {"waf_profile_uuid"}},
      {"Webhook", "api_webhook", "webhook-", "name: 'wh-1' tenant_uuid: 'admin' callback_url: 'https://h/x'",
       "description: 'd'", {{"name", "wh-1"}, {"tenant_ref_id", kAdmin}}, "/api/webhook/{uuid}#wh-1", "", "",
       {"name"}, {"tenant_ref"}, {}},
  };
  return *cases;
}

// Creates an empty message from its type name. The pool looks up full names, so a bare name finds
// only a message declared without a package. An unknown name gives null.
std::unique_ptr<Message> NewMessage(const std::string& type) {
  const auto* d = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(type);
  if (d == nullptr) return nullptr;
  // The factory owns the prototype; New() makes a separate heap object that the caller owns. The
  // object has the generated class, which is what lets tests static_cast it to a concrete type
  // such as TrafficCloneProfile.
  return std::unique_ptr<Message>(google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
}

// Gives each test empty tables for the group, one stored VRF context, the profiles a virtual
// service falls back on and an empty diff table. Tests save through Sample() and SaveAs() and
// check the effects through DiffsFrom(), Expected() and CachedView().
class SystemToWebhookRowsTest : public ModelDbTest {
 protected:
  void SetUp() override {
    ModelDbTest::SetUp();
    // A fatal assertion in the base SetUp() only leaves that function, so without this check the
    // code below would run against a fixture that is not ready.
    if (HasFatalFailure()) return;
    std::string tables;
    // Builds a quoted, comma-separated list such as "api_webhook", "api_wafcrs", with no comma
    // before the first name.
    for (const RowCase& c : Cases()) tables += std::string(tables.empty() ? "" : ", ") + "\"" + c.table + "\"";
    // One statement for all the tables: without CASCADE, PostgreSQL truncates a table referenced
    // by a foreign key only if the referencing table is named in the same command.
    Sql("TRUNCATE " + tables);
    // A VRF context for the references to one.
    VrfContext vrf;
    vrf.set_uuid("vrfcontext-rows-" + serial_);
    vrf.set_name("vrf-rows");
    vrf.set_tenant_uuid("admin");
    // This save has to come after the TRUNCATE, because api_vrfcontext is itself one of the
    // emptied tables. It is also why EveryModelOfTheGroup counts rows relative to a starting
    // value.
    ASSERT_TRUE(SaveOnce(*Fresh("VrfContext"), &vrf, nullptr).ok());
    vrf_uuid_ = vrf.uuid();
    // Ids are kept as text because Column() yields text, so the two compare directly.
    vrf_id_ = Scalar("SELECT \"id\" FROM \"api_vrfcontext\" WHERE \"uuid\" = $1", {vrf_uuid_});
    // The profiles a virtual service's defaults name.
    ApplicationProfile http;
    http.set_uuid("applicationprofile-http-" + serial_);
    // The name matters more than the uuid here: the virtual service sample names no application
    // profile, yet its row is expected to hold the id of this one.
    http.set_name("System-HTTP");
    http.set_type(APPLICATION_PROFILE_TYPE_HTTP);
    http.set_tenant_uuid("admin");
    ASSERT_TRUE(SaveOnce(*Fresh("ApplicationProfile"), &http, nullptr).ok());
    // This profile is inserted as a plain row instead of being saved through its model. Its id is
    // not kept, as no expected column refers to it.
    InsertObject("api_networkprofile", "networkprofile-tcp-" + serial_, "System-TCP-Proxy");
    AnalyticsProfile analytics;
    analytics.set_uuid("analyticsprofile-" + serial_);
    analytics.set_name("System-Analytics-Profile");
    analytics.set_tenant_uuid("admin");
    ASSERT_TRUE(SaveOnce(*Fresh("AnalyticsProfile"), &analytics, nullptr).ok());
    http_profile_id_ = Scalar("SELECT \"id\" FROM \"api_applicationprofile\" WHERE \"uuid\" = $1",
                              {"applicationprofile-http-" + serial_});
    analytics_profile_id_ = Scalar("SELECT \"id\" FROM \"api_analyticsprofile\" WHERE \"uuid\" = $1",
                                   {"analyticsprofile-" + serial_});
    // Has to be last, so that no diff recorded by the saves above is left. Several tests expect
    // Diffs() to be empty after a refused save and would otherwise count the fixture's own
    // entries.
    Sql("TRUNCATE \"infrastructure_diff\"");
  }

  // The sample, with `change` merged in over it when given.
  std::unique_ptr<Message> Sample(const std::string& type, const std::string& text, const std::string& change = "") {
    // ASSERT macros need a function returning void, so problems in this helper are recorded with
    // ADD_FAILURE and reported to the caller as a null message.
    auto m = NewMessage(type);
    if (m == nullptr) {
      ADD_FAILURE() << "no message " << type;
      return nullptr;
    }
    // Only the sample text has its placeholder filled in; a "{vrf}" inside `change` would stay as
    // it is.
    const std::string filled = absl::StrReplaceAll(text, {{"{vrf}", vrf_uuid_}});
    // The samples leave the uuid, and some a required field, to the save.
    google::protobuf::TextFormat::Parser parser;
    // Without this the parser itself would reject a text that lacks a required field, and
    // RecordsMissingRequiredFieldsAreRefused would not get as far as the save it wants to see
    // refused.
    parser.AllowPartialMessage(true);
    // The order counts: ParseFromString clears the message before reading, while MergeFromString
    // keeps what is there. An empty `change` merges nothing and still succeeds.
    if (!parser.ParseFromString(filled, m.get()) || !parser.MergeFromString(change, m.get())) {
      ADD_FAILURE() << "sample of " << type << " does not parse: " << filled << " / " << change;
      return nullptr;
    }
    return m;
  }

  // Saves through the in-place form: a runtime-only model takes the record
  // as its runtime message.
  absl::StatusOr<bool> SaveAs(const std::string& model, Message* msg, bool no_create = false,
                              bool skip_save_diff = false) {
    // The spec is used without a null check, so the model name must be a known one. A true result
    // means a row was created, false that an existing one was updated. The save also writes into
    // `msg`: a generated uuid is found there afterwards, and secrets are left in their enciphered
    // form.
    const bool runtime = FindModelSpec(model)->shape == Shape::kRuntimeOnly;
    return SaveOnce(*Fresh(model), runtime ? nullptr : msg, runtime ? msg : nullptr, no_create, false, skip_save_diff);
  }

  // "Model:uuid create" for each diff row from the index on.
  std::vector<std::string> DiffsFrom(size_t from) {
    // Callers take Diffs().size() as a mark before a save and pass it here, so only the entries
    // added since then are listed, in the order Diffs() returns them.
    std::vector<std::string> out;
    auto all = Diffs();
    for (size_t i = from; i < all.size(); ++i) {
      // The payload is a JSON object whose first key is the action. An entry {"create": ...} for a
      // webhook therefore becomes "Webhook:webhook-<uuid> create".
      out.push_back(all[i].first + " " + json::parse(all[i].second).begin().key());
    }
    return out;
  }

  std::string Expected(const char* value) {
    if (value == kAdmin) return admin_id_;
    if (value == kCloud) return cloud_id_;
    if (value == kVrf) return vrf_id_;
    if (value == kHttpProfile) return http_profile_id_;
    if (value == kAnalyticsProfile) return analytics_profile_id_;
    return value;
  }

  // Reads the "config" field of the hash at the key. A failed command gives an empty string, so a
  // caller has to tell that apart from a view before drawing conclusions from its content.
  std::string CachedView(const std::string& key) {
    auto r = env_->cache_client()->Do({"HGET", key, "config"});
    return r.ok() ? r->str : "";
  }

  std::string vrf_uuid_;
  // The ids below belong to the rows SetUp() stores, and stand in for kVrf, kHttpProfile and
  // kAnalyticsProfile when Expected() is called.
  std::string vrf_id_;
  std::string http_profile_id_;
  std::string analytics_profile_id_;
};

// Takes one object of each model through its whole life: created, saved unchanged, changed,
// reverted, edited in the table, and finally refused. The steps share the object's uuid and row,
// so their order matters. A failed ASSERT ends the whole loop and leaves the later models untried.
TEST_F(SystemToWebhookRowsTest, EveryModelOfTheGroup) {
  // A version 4 uuid in lower case: the third group starts with the version digit 4, and the
  // fourth with 8, 9, a or b for the variant.
  const std::regex uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const RowCase& c : Cases()) {
    SCOPED_TRACE(c.model);
    const ModelSpec* spec = FindModelSpec(c.model);
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->Table(), c.table);
    EXPECT_EQ(spec->UuidPrefix(), c.prefix);
    std::vector<std::string> want_columns, got_columns;
    for (const ColumnValue& v : c.columns) want_columns.push_back(v.column);
    for (const ColumnSpec& s : spec->columns) got_columns.push_back(s.column);
    EXPECT_EQ(got_columns, want_columns);
    std::vector<std::string> want_wb, got_wb;
    for (const char* k : c.write_back) want_wb.push_back(k);
    for (const ColumnSpec& s : spec->columns) {
      if (s.write_back) got_wb.push_back(s.key);
    }
    EXPECT_EQ(got_wb, want_wb);

    // A new object.
    const int rows_before = Count(c.table);  // the VRF context of the fixture
    // Serves as an index into Diffs(), because entries from the models handled earlier in the loop
    // are still in the table.
    const size_t diffs_before = Diffs().size();
    auto msg = Sample(c.model, c.sample);
    ASSERT_NE(msg, nullptr);
    auto created = SaveAs(c.model, msg.get());
    ASSERT_TRUE(created.ok()) << created.status();
    EXPECT_TRUE(*created);
    // The sample carries no uuid, so the one read here was put into the message by the save.
    // Reflection is needed because the concrete type is known only by its name.
    const std::string uuid = msg->GetReflection()->GetString(*msg, msg->GetDescriptor()->FindFieldByName("uuid"));
    // rfind with position 0 matches only at the start of the string. This is an ASSERT because the
    // next line cuts off the prefix, and substr throws if the uuid is shorter than that.
    ASSERT_EQ(uuid.rfind(c.prefix, 0), 0u) << uuid;
    EXPECT_TRUE(std::regex_match(uuid.substr(std::string(c.prefix).size()), uuid4)) << uuid;
    EXPECT_EQ(Count(c.table), rows_before + 1);
    std::vector<std::string> want_diffs;
    // The model's own diff comes before the extension's. A virtual service gives
    // "VirtualService:<uuid> create" and then "VirtualServiceRuntime:<uuid> create", both under
    // the same uuid.
    if (*c.diff) want_diffs.push_back(std::string(c.diff) + ":" + uuid + " create");
    if (*c.extension_diff) want_diffs.push_back(std::string(c.extension_diff) + ":" + uuid + " create");
    EXPECT_EQ(DiffsFrom(diffs_before), want_diffs);

    auto row = Stored(c.model, uuid);
    ASSERT_NE(row, nullptr);
    // Remembered to show later that saving again updates this row and does not replace it with a
    // new one.
    const int64_t id = row->GetId();
    EXPECT_EQ(row->slug(), uuid);
    EXPECT_EQ(row->last_modified(), "");
    for (const ColumnValue& v : c.columns) {
      // A NULL column turns into the text "<NULL>", which keeps it distinct from an empty string.
      // The virtual service's se_group_ref_id is expected to be NULL in this way.
      EXPECT_EQ(row->Column(v.column).value_or(kNull), Expected(v.value)) << v.column;
    }
    // The stored message is the saved one, read back in clear.
    std::unique_ptr<Message> clear(msg->New());
    // After the save, `msg` holds its secrets enciphered while Protobuf() returns them in clear.
    // The comparison needs a deciphered copy, and `msg` itself stays as the save left it.
    clear->CopyFrom(*msg);
    ASSERT_TRUE(ext::Decrypt(clear.get()).ok());
    auto back = row->Protobuf();
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->SerializeAsString(), clear->SerializeAsString());
    EXPECT_EQ(row->ProtobufExtensionGeneric() != nullptr, spec->shape == Shape::kExtension);

    // For the webhook this gives "/api/webhook/<uuid>#wh-1". The URL of SystemConfiguration has no
    // placeholder and passes through unchanged.
    const std::string url = absl::StrReplaceAll(c.url, {{"{uuid}", uuid}});
    const json stored = row->Json();
    EXPECT_EQ(stored.value("url", ""), url);
    EXPECT_EQ(stored.value("uuid", ""), uuid);
    for (const char* k : c.in_view) EXPECT_TRUE(stored.contains(k)) << k;
    for (const char* k : c.not_in_view) EXPECT_FALSE(stored.contains(k)) << k;
    auto native = row->ToNative();
    ASSERT_TRUE(native.ok()) << native.status();
    EXPECT_EQ((*native)["uuid"], uuid);
    EXPECT_EQ((*native)["_last_modified"], "");
    EXPECT_EQ((*native)["url"], url);
    for (const ColumnValue& v : c.columns) {
      // The text is compared through std::string because both sides are char pointers, and equal
      // names need not share an address.
      const bool wb = std::find_if(c.write_back.begin(), c.write_back.end(),
                                   [&](const char* k) { return std::string(k) == v.column; }) != c.write_back.end();
      if (wb) EXPECT_EQ((*native)[v.column], Expected(v.value)) << v.column;
    }
    // The reference cache holds the same view under the lower-case name.
    const std::string cache_key = std::string(c.prefix).substr(0, std::string(c.prefix).size() - 1) + ":" + uuid;
    // With exceptions turned off, text that is not JSON gives a discarded value. A missing view
    // then fails the comparison below and does not abort the test by throwing.
    const json cached = json::parse(CachedView(cache_key), nullptr, false);
    // The comparison is with ToNative() and not with the stored view, so a password such as the
    // one in the VIMgrVcenterRuntime sample has to be masked in the cache too.
    EXPECT_EQ(cached, *native) << cache_key;

    // The same message again: in place, no diff of the configuration.
    auto same = Sample(c.model, c.sample);
    ASSERT_NE(same, nullptr);
    // Giving the fresh sample the stored uuid is what turns this save into an update; without it a
    // second object would be created.
    same->GetReflection()->SetString(same.get(), same->GetDescriptor()->FindFieldByName("uuid"), uuid);
    size_t mark = Diffs().size();
    auto again = SaveAs(c.model, same.get());
    ASSERT_TRUE(again.ok()) << again.status();
    // False means that no row was created.
    EXPECT_FALSE(*again);
    // Nor of the extension, created empty with the row.
    EXPECT_EQ(DiffsFrom(mark), std::vector<std::string>{});
    row = Stored(c.model, uuid);
    ASSERT_NE(row, nullptr);
    // An unchanged id together with an unchanged row count shows that the existing row was
    // updated, not deleted and inserted again.
    EXPECT_EQ(row->GetId(), id);
    EXPECT_EQ(row->slug(), uuid);
    EXPECT_EQ(Count(c.table), rows_before + 1);

    // A change with skipSaveDiff records nothing; the change saved back
    // without it is an update where the model records diffs.
    auto changed = Sample(c.model, c.sample, c.change);
    ASSERT_NE(changed, nullptr);
    changed->GetReflection()->SetString(changed.get(), changed->GetDescriptor()->FindFieldByName("uuid"), uuid);
    mark = Diffs().size();
    ASSERT_TRUE(SaveAs(c.model, changed.get(), false, /*skip_save_diff=*/true).ok());
    EXPECT_EQ(DiffsFrom(mark), std::vector<std::string>{});
    row = Stored(c.model, uuid);
    ASSERT_NE(row, nullptr);
    EXPECT_NE(row->json_data(), stored.dump()) << "the change was written";
    auto reverted = Sample(c.model, c.sample);
    reverted->GetReflection()->SetString(reverted.get(), reverted->GetDescriptor()->FindFieldByName("uuid"), uuid);
    ASSERT_TRUE(SaveAs(c.model, reverted.get()).ok());
    want_diffs.clear();
    if (*c.diff) want_diffs.push_back(std::string(c.diff) + ":" + uuid + " update");
    // `mark` still dates from before the skipped save, so this covers both saves at once: the
    // skipped one adds nothing, and the reverting one adds a single "update" if the model records
    // diffs.
    EXPECT_EQ(DiffsFrom(mark), want_diffs);

    // The written-back columns come from the row, not from the view.
    for (const char* k : c.write_back) {
      // Writes to the table directly, past the model, so that the column and the stored view
      // disagree. Otherwise both would hold the same text and the check below could not tell which
      // one ToNative() used. Models without write-back columns skip the loop.
      Sql(std::string("UPDATE \"") + c.table + "\" SET \"" + k + "\" = 'from-the-column' WHERE \"uuid\" = '" +
          uuid + "'");
    }
    row = Stored(c.model, uuid);
    ASSERT_NE(row, nullptr);
    native = row->ToNative();
    ASSERT_TRUE(native.ok());
    for (const char* k : c.write_back) EXPECT_EQ((*native)[k], "from-the-column") << k;

    // noCreate with a uuid that has no row, and the wrong kind of message:
    // refused, nothing written.
    mark = Diffs().size();
    auto unknown = Sample(c.model, c.sample);
    unknown->GetReflection()->SetString(unknown.get(), unknown->GetDescriptor()->FindFieldByName("uuid"),
                                        std::string(c.prefix) + "nosuch");
    auto refused = SaveAs(c.model, unknown.get(), /*no_create=*/true);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.status().message(), "record not found");
    // Models of shape kExtension are left out of this check. A runtime-only model is handed a
    // configuration message, any other model a runtime one.
    if (spec->shape != Shape::kExtension) {
      const bool runtime_only = spec->shape == Shape::kRuntimeOnly;
      Webhook config;
      config.set_uuid("webhook-other");
      config.set_name("other");
      VIMgrVMRuntime other_runtime;
      auto model = MakeModelByName(c.model);
      ASSERT_TRUE(model.ok());
      // Pb2ModelBase is called directly here because SaveAs() would place the message in the slot
      // that suits the model, and the wrong combination could not be expressed through it.
      auto txn = db().Begin();
      ASSERT_TRUE(txn.ok());
      infra::DbCache cache = Cache();
      // A runtime-only model refuses a configuration message also beside its own record.
      auto wrong = runtime_only ? (*model)->Pb2ModelBase(*txn, cache, false, &config, same.get(), false, false)
                                : (*model)->Pb2ModelBase(*txn, cache, false, same.get(), &other_runtime, false, false);
      // Rolls back before the assertions, so the transaction is ended even when one of them leaves
      // the test.
      txn->Rollback();
      ASSERT_FALSE(wrong.ok());
      EXPECT_EQ(wrong.status().message(), runtime_only ? kCannotUseConfig : kCannotUseRuntime);
    }
    // Covers both refusals together: the row count is still the one reached after the create, and
    // no diff was added since `mark`.
    EXPECT_EQ(Count(c.table), rows_before + 1);
    EXPECT_EQ(Diffs().size(), mark);
  }
}

// The tenant is looked up before the cloud: with both missing, the tenant's
// error is the one reported.
TEST_F(SystemToWebhookRowsTest, TrafficCloneProfileReportsTheTenantBeforeTheCloud) {
  // The second case has a valid tenant. It shows that the cloud is looked up too, so the first
  // case's message comes from the order of the lookups and not from a cloud that goes unchecked.
  struct Case {
    const char* tenant;
    const char* cloud;
    const char* error;
  } cases[] = {
      {"tenant-nosuch", "cloud-nosuch", "db couldn't find id for uuid tenant-nosuch"},
      {"admin", "cloud-nosuch", "db couldn't find id for uuid cloud-nosuch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto tc = Sample("TrafficCloneProfile", "name: 'tc'");
    ASSERT_NE(tc, nullptr);
    // The cast is valid because NewMessage() builds the generated class for this name. It gives
    // access to the typed setters, so the uuids need not be spliced into the sample text.
    auto* p = static_cast<TrafficCloneProfile*>(tc.get());
    p->set_tenant_uuid(c.tenant);
    p->set_cloud_uuid(c.cloud);
    auto r = SaveAs("TrafficCloneProfile", p);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message(), c.error);
    // An absolute zero works here because SetUp() empties this table and stores nothing in it.
    EXPECT_EQ(Count("api_trafficcloneprofile"), 0);
    EXPECT_TRUE(Diffs().empty());
  }
}

// One object with secrets. Each secret is a distinctive string, so a plain substring search finds
// it in whatever bytes or text it might have leaked into.
struct SecretCase {
  const char* model;
  const char* sample;
  std::vector<const char*> secrets;           // in clear in the sample
  // Paths into the JSON view, where a number is an array index: /bgp_profile/peers/1/md5_secret is
  // the second peer's secret.
  std::vector<json::json_pointer> masked;     // where ToNative shows the mask
  // This is 1 for VrfContext, whose enciphered bytes differ from save to save and so look like a
  // change, and 0 for the two models that record no diffs.
  int diffs_per_unchanged_save;
};

// Secrets never reach a stored byte or a diff in clear, read back in clear,
// and show masked; every save enciphers afresh, so an unchanged object of a
// model with diffs records an update each time.
TEST_F(SystemToWebhookRowsTest, SecretsAreStoredEnciphered) {
  const std::vector<SecretCase> cases = {
      {"VrfContext",
       "name: 'vrf-s' tenant_uuid: 'admin' bgp_profile { local_as: 65000 ibgp: true "
       "peers { remote_as: 1 md5_secret: 'Md5-Peer-One-Secret' network_uuid: 'network-a' } "
       "peers { remote_as: 2 md5_secret: 'Md5-Peer-Two-Secret' } }",
       {"Md5-Peer-One-Secret", "Md5-Peer-Two-Secret"},
       {json::json_pointer("/bgp_profile/peers/0/md5_secret"), json::json_pointer("/bgp_profile/peers/1/md5_secret")},
       1},
      {"VIMgrVcenterRuntime",
       "type: CLOUD_VCENTER name: 'vc-s' vcenter_url: 'vc.example.test' username: 'u' password: 'Vcenter-Pass-Word'",
       {"Vcenter-Pass-Word"},
       {json::json_pointer("/password")},
       0},
      {"SystemConfiguration",
       "email_configuration { smtp_type: SMTP_SERVER auth_password: 'Mail-Pass-Word' } "
       "snmp_configuration { community: 'Snmp-Community-Text' snmp_v3_config { user { username: 'u' "
       "auth_passphrase: 'Snmp-Auth-Phrase' priv_passphrase: 'Snmp-Priv-Phrase' } } } "
       "proxy_configuration { host: 'proxy.test' port: 3128 password: 'Proxy-Pass-Word' }",
       {"Mail-Pass-Word", "Snmp-Community-Text", "Snmp-Auth-Phrase", "Snmp-Priv-Phrase", "Proxy-Pass-Word"},
       {json::json_pointer("/email_configuration/auth_password"), json::json_pointer("/snmp_configuration/community"),
        json::json_pointer("/snmp_configuration/snmp_v3_config/user/auth_passphrase"),
        json::json_pointer("/snmp_configuration/snmp_v3_config/user/priv_passphrase"),
        json::json_pointer("/proxy_configuration/password")},
       0},
  };
  for (const SecretCase& c : cases) {
    SCOPED_TRACE(c.model);
    const ModelSpec& spec = *FindModelSpec(c.model);
    // Taken before the first save, whereas `mark` further down is taken after it. The two counts
    // together separate the entry of the create from that of the unchanged save.
    const size_t diffs_before = Diffs().size();
    auto msg = Sample(c.model, c.sample);
    ASSERT_NE(msg, nullptr);
    ASSERT_TRUE(SaveAs(c.model, msg.get()).ok());
    const std::string uuid = msg->GetReflection()->GetString(*msg, msg->GetDescriptor()->FindFieldByName("uuid"));
    // A read-modify-write without a change: the message read back in clear
    // saved again.
    auto row = Stored(c.model, uuid);
    ASSERT_NE(row, nullptr);
    auto back = row->Protobuf();
    ASSERT_NE(back, nullptr);
    const size_t mark = Diffs().size();
    ASSERT_TRUE(SaveAs(c.model, back.get()).ok());
    EXPECT_EQ(Diffs().size() - mark, static_cast<size_t>(c.diffs_per_unchanged_save));
    // For a model with diffs the total is 2, one for the create and one for the save of the
    // message read back; a model without a diff name adds none.
    EXPECT_EQ(Diffs().size() - diffs_before, spec.diff_name.empty() ? 0u : 2u);

    row = Stored(c.model, uuid);
    ASSERT_NE(row, nullptr);
    auto native = row->ToNative();
    ASSERT_TRUE(native.ok());
    const std::string cached = CachedView(spec.UuidPrefix().substr(0, spec.UuidPrefix().size() - 1) + ":" + uuid);
    // Without this, a cache entry that could not be read would pass the searches below, since an
    // empty string contains no secret.
    EXPECT_FALSE(cached.empty());
    for (const char* secret : c.secrets) {
      SCOPED_TRACE(secret);
      // A protobuf message serialises a string byte for byte, and these secrets contain no
      // character that JSON escapes. A value stored in clear would therefore show up in either
      // form under this plain search.
      EXPECT_EQ(row->pb_data().find(secret), std::string::npos);
      EXPECT_EQ(row->json_data().find(secret), std::string::npos);
      EXPECT_EQ(cached.find(secret), std::string::npos);
      EXPECT_EQ(native->dump().find(secret), std::string::npos);
      // Searches each diff in the table, not only those of this case, so both the create and the
      // update entries are covered.
      for (auto& [model_uuid, payload] : Diffs()) EXPECT_EQ(payload.find(secret), std::string::npos) << payload;
      // The caller's message holds the enciphered form once saved.
      EXPECT_EQ(back->SerializeAsString().find(secret), std::string::npos);
    }
    for (const auto& path : c.masked) {
      // Falls back to a JSON null when the path is missing, so a field dropped from the view fails
      // the comparison and does not count as masked.
      EXPECT_EQ(native->value(path, json()), kSensitiveMask) << path.to_string();
      const json stored = row->Json();
      // An ASSERT, since at() on the next line throws for a path that does not exist.
      ASSERT_TRUE(stored.contains(path)) << path.to_string();
      EXPECT_NE(stored.at(path), kSensitiveMask) << "the stored view keeps the enciphered value";
    }
    // Read back in clear, wrapped once.
    auto reread = row->Protobuf();
    // By now the secret has been through two saves with a read between them. Had the second save
    // wrapped a value that was still enciphered, a single read would return cipher text and the
    // search below would fail.
    ASSERT_NE(reread, nullptr);
    const std::string clear = reread->SerializeAsString();
    for (const char* secret : c.secrets) EXPECT_NE(clear.find(secret), std::string::npos) << secret;
  }
}

// Moves the key file away after one successful save, then tries an insert and an update. Both can
// fail only if the key is read again for a later save and not kept from the earlier one.
TEST_F(SystemToWebhookRowsTest, AnUnreadableKeyFailsTheSaveAndWritesNothing) {
  const std::string key = infra::SystemPath("/var/lib/kuv/ca/private/encryption_key.bin");
  const std::string aside = key + ".aside";
  struct Case {
    const char* model;
    const char* sample;
  } cases[] = {
      {"VrfContext", "name: 'vrf-k' tenant_uuid: 'admin' bgp_profile { local_as: 1 ibgp: true "
                     "peers { md5_secret: 'Md5-Key-Test' } }"},
      {"VIMgrVcenterRuntime", "type: CLOUD_VCENTER name: 'vc-k' vcenter_url: 'u' username: 'u' password: 'Pw-Key'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    const std::string table = FindModelSpec(c.model)->Table();
    auto first = Sample(c.model, c.sample);
    ASSERT_NE(first, nullptr);
    // Needs the key in place: it provides the stored row that the update below must leave
    // untouched.
    ASSERT_TRUE(SaveAs(c.model, first.get()).ok());
    const std::string uuid =
        first->GetReflection()->GetString(*first, first->GetDescriptor()->FindFieldByName("uuid"));
    const std::string pb_before = Stored(c.model, uuid)->pb_data();
    const size_t diffs = Diffs().size();
    const int rows = Count(table);

    // Nothing between this rename and the one back may leave the test. An assertion there could
    // keep the key out of place for whatever runs afterwards, so the two results are only
    // collected here and checked later.
    std::filesystem::rename(key, aside);
    auto fresh = Sample(c.model, c.sample);  // a new object
    auto update = Sample(c.model, c.sample);  // the stored one
    // With the stored uuid this save takes the update path, while `fresh` has none and takes the
    // insert path; a failing key has to stop both.
    update->GetReflection()->SetString(update.get(), update->GetDescriptor()->FindFieldByName("uuid"), uuid);
    auto r1 = SaveAs(c.model, fresh.get());
    auto r2 = SaveAs(c.model, update.get());
    std::filesystem::rename(aside, key);

    EXPECT_FALSE(r1.ok());
    EXPECT_FALSE(r2.ok());
    EXPECT_EQ(Count(table), rows);
    // Compares the stored bytes and not just the row count, as a partly applied update would leave
    // the count the same.
    EXPECT_EQ(Stored(c.model, uuid)->pb_data(), pb_before);
    EXPECT_EQ(Diffs().size(), diffs);
  }
}

// The discovery time of an SE VM: unsigned 32 bits, kept when the record
// leaves it out.
TEST_F(SystemToWebhookRowsTest, LastDiscoveryOfSeVms) {
  // Each call saves under the same fixed uuid, so the calls below work on one row in sequence and
  // each expectation depends on the value the call before it left.
  auto sevm = [&](const std::string& extra) {
    auto m = Sample("VIMgrSEVMRuntime", "uuid: 'vimgrsevmruntime-ld' type: CLOUD_VCENTER name: 'se' "
                                        "managed_object_id: 'vm-1' " + extra);
    auto r = SaveAs("VIMgrSEVMRuntime", m.get());
    EXPECT_TRUE(r.ok()) << r.status();
    auto row = Stored("VIMgrSEVMRuntime", "vimgrsevmruntime-ld");
    return row == nullptr ? std::string("no row") : row->Column("last_discovery").value_or(kNull);
  };
  EXPECT_EQ(sevm(""), "0");  // a new row without it
  // This is 2^32 - 1, the largest unsigned 32-bit value. It does not fit a signed 32-bit integer,
  // so a signed conversion on the way to the column or back would show here.
  EXPECT_EQ(sevm("last_discovery: 4294967295"), "4294967295");
  EXPECT_EQ(sevm(""), "4294967295");  // kept
  // A zero that is given is stored, while a field left out keeps the old value; the two cases must
  // not be merged into one.
  EXPECT_EQ(sevm("last_discovery: 0"), "0");
  EXPECT_EQ(sevm(""), "0");

  // A view given directly: truncated toward zero, the low 32 bits.
  struct Case {
    // JSON text, so both whole and floating-point spellings reach the conversion. For 19000000000,
    // four times 2^32 is 17179869184, which leaves 1820130816, and 1.9e10 gives the same. -1.5 is
    // first cut to -1, whose low 32 bits are 4294967295, while -0.5 is cut to 0.
    const char* number;
    const char* stored;
  } cases[] = {
      {"17", "17"},
      {"4294967296", "0"},
      {"19000000000", "1820130816"},
      {"1.9e10", "1820130816"},
      {"7.99", "7"},
      {"-1", "4294967295"},
      {"-1.5", "4294967295"},
      {"-0.5", "0"},
      {"1e300", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    // The model is filled from the view alone and its column is read from memory after the
    // rollback. Nothing is saved, so the cases can share one uuid.
    Model m(*FindModelSpec("VIMgrSEVMRuntime"));
    auto txn = db().Begin();
    ASSERT_TRUE(txn.ok());
    json view = json::parse(std::string("{\"uuid\":\"vimgrsevmruntime-n\",\"name\":\"n\",\"last_discovery\":") +
                            c.number + "}");
    ASSERT_TRUE(m.FromNative(view, *txn).ok());
    txn->Rollback();
    EXPECT_EQ(m.Column("last_discovery"), c.stored);
  }
}

// A subnet record may come without a name: the stored name stays.
TEST_F(SystemToWebhookRowsTest, SubnetWithoutNameKeepsTheStoredName) {
  // The fixed uuid makes both saves below address the same row, so the second is an update that
  // lacks only the name.
  const char* prefix = "uuid: 'vimgripsubnetruntime-n' prefix { ip_addr { addr: '10.2.0.0' type: V4 } mask: 16 } ";
  auto named = Sample("VIMgrIPSubnetRuntime", std::string(prefix) + "name: 'kept'");
  ASSERT_TRUE(SaveAs("VIMgrIPSubnetRuntime", named.get()).ok());
  auto unnamed = Sample("VIMgrIPSubnetRuntime", std::string(prefix) + "ref_count: 2");
  ASSERT_TRUE(SaveAs("VIMgrIPSubnetRuntime", unnamed.get()).ok());
  auto row = Stored("VIMgrIPSubnetRuntime", "vimgripsubnetruntime-n");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->Column("name"), "kept");
  // The stored view follows the message just saved and has no name, while the column kept the old
  // one. ToNative() shows "kept" because the name is written back from the column.
  EXPECT_FALSE(row->Json().contains("name"));
  EXPECT_EQ((*row->ToNative())["name"], "kept");

  // A new record without a name stores the empty name.
  auto fresh = Sample("VIMgrIPSubnetRuntime", "prefix { ip_addr { addr: '10.3.0.0' type: V4 } mask: 16 }");
  ASSERT_TRUE(SaveAs("VIMgrIPSubnetRuntime", fresh.get()).ok());
  auto fresh_row = Stored("VIMgrIPSubnetRuntime", static_cast<VIMgrIPSubnetRuntime*>(fresh.get())->uuid());
  ASSERT_NE(fresh_row, nullptr);
  // The column holds an empty string here, not NULL; there is no earlier row to keep a name from.
  EXPECT_EQ(fresh_row->Column("name"), "");
  // With no name the URL ends after the uuid, without the "#name" part that named objects have.
  EXPECT_EQ(fresh_row->Json().value("url", ""), "/api/vimgripsubnetruntime/" + fresh_row->GetUuid());
}

// Records that a schema requires fields of cannot be written as a view:
// refused, nothing written.
TEST_F(SystemToWebhookRowsTest, RecordsMissingRequiredFieldsAreRefused) {
  // Each sample leaves out one field its model insists on: the tenant or the name for WafProfile,
  // the name for WafPolicy, managed_object_id for VIDCInfo, the name for VIPGNameInfo and txn_uuid
  // for VsApicExtension. WafPolicy has no case without a tenant, because it then takes the admin
  // tenant.
  struct Case {
    const char* model;
    const char* sample;
  } cases[] = {
      {"WafProfile", "name: 'no-tenant'"},
      {"WafProfile", "tenant_uuid: 'admin'"},
      {"WafPolicy", "tenant_uuid: 'admin'"},
      {"VIDCInfo", "name: 'no-moid'"},
      {"VIPGNameInfo", "managed_object_id: 'no-name'"},
      {"VsApicExtension", "se_uuid: 'no-txn'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " " + c.sample);
    auto m = Sample(c.model, c.sample);
    ASSERT_NE(m, nullptr);
    auto r = SaveAs(c.model, m.get());
    EXPECT_FALSE(r.ok());
    // Zero is exact even for the later cases, as none of these tables holds a fixture row and no
    // earlier case may have stored one.
    EXPECT_EQ(Count(FindModelSpec(c.model)->Table()), 0);
    EXPECT_TRUE(Diffs().empty());
  }
}

// Text of any size and form is stored and read back as given, except a NUL
// byte, which a text column cannot hold: that save is refused rather than
// stored cut short, where a name lookup would take "System-HTTP\0x" for
// "System-HTTP".
TEST_F(SystemToWebhookRowsTest, OversizedAndHostileText) {
  Webhook big;
  // Mixes a line separator outside ASCII with quotes, a backslash and markup characters, each of
  // which some layer of SQL, JSON or HTML text would treat specially if it were not passed as
  // data.
  big.set_name("wh-\u2028<'\"\\>&");
  big.set_tenant_uuid("admin");
  // 1 << 20 is 1048576 characters, one mebibyte of text in a single field.
  big.set_description(std::string(1 << 20, 'x'));
  ASSERT_TRUE(SaveAs("Webhook", &big).ok());
  auto row = Stored("Webhook", big.uuid());
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->Column("name"), big.name());
  auto back = row->Protobuf();
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->SerializeAsString(), big.SerializeAsString());

  // The lengths are passed explicitly because a string built from a bare literal would end at the
  // first NUL. "System-HTTP" has 11 characters, and the NUL and the x make 13. The second name is
  // a lone NUL, which would otherwise look like an empty name.
  for (const std::string& name : {std::string("System-HTTP\0x", 13), std::string("\0", 1)}) {
    Webhook w;
    w.set_name(name);
    w.set_tenant_uuid("admin");
    auto r = SaveAs("Webhook", &w);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.status().message().find("\"name\" holds a NUL character"), std::string::npos) << r.status();
  }
  // Only the large webhook from the first half is there, so neither refused name left a row.
  EXPECT_EQ(Count("api_webhook"), 1);
}

}  // namespace
}  // namespace kuv::models
