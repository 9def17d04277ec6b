// The models from the alerts to the error pages against PostgreSQL and the
// reference cache: one case table for the family's paths of every model,
// then what some of them have of their own (the tenant's extension, the
// lookup of the admin tenant, secrets, column kinds, the account profiles).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>

#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "alerts.pb.h"
#include "application_profile.pb.h"
#include "common.pb.h"
#include "django_internal.pb.h"
#include "models/json_view.h"
#include "tests/models/db/model_cases.h"
#include "tests/models/db/model_fixture.h"
#include "tests/support/log_capture.h"
#include "utils/field_cipher.h"

namespace kuv::models {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using nlohmann::json;

// The models of this group, in registration order.
const std::vector<std::string>& GroupModels() {
  static const auto* names = new std::vector<std::string>{
      "AlertObjectList", "AlertSyslogConfig", "AlertEmailConfig", "AlertScriptConfig", "ActionGroupConfig",
      "AlertConfig", "Alert", "AnalyticsProfile", "APICLifsRuntime", "Application",
      "ApplicationPersistenceProfile", "HTTPPolicySet", "ApplicationProfile", "AuthProfile", "Backup", "Cloud",
      "CloudRuntime", "CloudConnectorUser", "CloudProperties", "Cluster", "ClusterCloudDetails", "Tenant",
      "ControllerProperties", "DebugController", "DebugVirtualService", "DebugServiceEngine", "Role",
      "UserActivity", "UserAccountProfile", "DnsPolicy", "ErrorPageBody", "ErrorPageProfile"};
  return *names;
}

class GroupModelTest : public ModelDbTest {
 protected:
  void SetUp() override {
    ModelDbTest::SetUp();
    if (HasFatalFailure()) return;
    std::string tables;
    for (const std::string& n : GroupModels()) {
      if (n == "Tenant" || n == "Cloud") continue;  // the base fixture keeps these
      tables += (tables.empty() ? "" : ", ") + infra::DbTransaction::QuoteName(FindModelSpec(n)->Table());
    }
    Sql("TRUNCATE " + tables);
  }

  // One message-level field of a message, by name, or null.
  static const FieldDescriptor* FieldOf(const Message& m, const std::string& name) {
    return m.GetDescriptor()->FindFieldByName(name);
  }
  static std::string Uuid(const Message& m) {
    const FieldDescriptor* f = FieldOf(m, "uuid");
    return f == nullptr ? "" : m.GetReflection()->GetString(m, f);
  }
  static bool Rename(Message* m, const std::string& name) {
    const FieldDescriptor* f = FieldOf(*m, "name");
    if (f == nullptr || f->is_repeated() || f->cpp_type() != FieldDescriptor::CPPTYPE_STRING) return false;
    m->GetReflection()->SetString(m, f, name);
    return true;
  }
  // Runs one save of a case's model; the message goes in the place of the
  // model's shape.
  absl::StatusOr<bool> SaveAs(const std::string& model, Message* msg, bool no_create = false,
                              bool skip_save_diff = false) {
    const ModelSpec& spec = *FindModelSpec(model);
    if (spec.shape == Shape::kRuntimeOnly) return SaveOnce(*Fresh(model), nullptr, msg, no_create, false, skip_save_diff);
    return SaveOnce(*Fresh(model), msg, nullptr, no_create, false, skip_save_diff);
  }
  std::string TenantIdOf(const std::string& uuid) {
    return Scalar("SELECT \"id\" FROM \"api_tenant\" WHERE \"uuid\" = $1", {uuid});
  }
};

// How a case's sample gets its tenant.
enum class TenantIn {
  kNone,     // the message has no tenant field or leaves it unset
  kDefault,  // unset; the message's defaults make it "admin"
  kSet,      // set to "admin" in the sample
};

struct Case {
  std::string model;
  TenantIn tenant;
  // Own columns after the first save. "$admin" and "$cloud" stand for the
  // ids of the admin tenant and the default cloud, "$null" for NULL.
  std::vector<std::pair<std::string, std::string>> columns;
  // Keys of ToNative beside "uuid", "_last_modified" and "url"; a null
  // value asks only for the key.
  std::vector<std::pair<std::string, json>> native;
  std::string diff;  // the diff name, "" for a model without diffs
  std::function<void(Message*)> customize = nullptr;
};

const char kName[] = "sample name";

std::vector<Case> Cases() {
  auto set = [](const char* field, auto value) {
    return [=](Message* m) {
      const FieldDescriptor* f = m->GetDescriptor()->FindFieldByName(field);
      ASSERT_NE(f, nullptr) << field;
      if constexpr (std::is_same_v<decltype(value), bool>) {
        m->GetReflection()->SetBool(m, f, value);
      } else {
        m->GetReflection()->SetEnumValue(m, f, value);
      }
    };
  };
  const std::vector<std::pair<std::string, json>> name_only = {{"name", kName}};
  std::vector<Case> out;
  for (const char* n : {"AlertObjectList", "AlertSyslogConfig", "AlertEmailConfig", "AlertScriptConfig"}) {
    out.push_back({n, TenantIn::kNone, {{"name", kName}, {"tenant_ref_id", "$null"}}, name_only, ""});
  }
  out.push_back({"ActionGroupConfig", TenantIn::kDefault, {{"name", kName}, {"tenant_ref_id", "$admin"}},
                 {{"name", kName}, {"tenant_ref", "/api/tenant/admin"}}, ""});
  out.push_back({"AlertConfig", TenantIn::kDefault,
                 {{"name", kName}, {"enabled", "true"}, {"tenant_ref_id", "$admin"}},
                 {{"name", kName}, {"enabled", true}}, ""});
  out.push_back({"Alert", TenantIn::kDefault,
                 {{"name", kName},
                  {"alert_config_ref", "alertconfig-a1"},
                  {"level", "3"},
                  {"state", "1"},
                  {"timestamp", "1700000000.25"},
                  {"obj_ref", "pool-o1"},
                  {"related_refs", "$null"},
                  {"event_pages", "$null"},
                  {"tenant_ref_id", "$admin"}},
                 {{"name", kName},
                  {"alert_config_ref", "alertconfig-a1"},
                  {"obj_ref", "pool-o1"},
                  {"level", "ALERT_HIGH"},
                  {"state", "ALERT_STATE_DISMISSED"},
                  {"timestamp", 1700000000.25},
                  {"related_refs", ""},
                  {"event_pages", ""}},
                 "",
                 [](Message* m) {
                   auto* a = static_cast<Alert*>(m);
                   a->set_alert_config_uuid("alertconfig-a1");
                   a->set_obj_uuid("pool-o1");
                   a->set_level(ALERT_HIGH);
                   a->set_state(ALERT_STATE_DISMISSED);
                   a->set_timestamp(1700000000.25);
                 }});
  out.push_back({"AnalyticsProfile", TenantIn::kSet, {{"name", kName}, {"tenant_ref_id", "$admin"}}, name_only,
                 "AnalyticsProfile"});
  out.push_back({"APICLifsRuntime", TenantIn::kSet,
                 {{"name", kName}, {"vs_uuid", "$null"}, {"se_uuid", "$null"}, {"tenant_ref_id", "$admin"}},
                 {{"name", kName}, {"vs_ref", ""}, {"se_ref", ""}, {"vs_uuid", {"vs-1"}}, {"se_uuid", {"se-1"}}},
                 "",
                 [](Message* m) {
                   auto* r = m->GetReflection();
                   r->AddString(m, m->GetDescriptor()->FindFieldByName("vs_uuid"), "vs-1");
                   r->AddString(m, m->GetDescriptor()->FindFieldByName("se_uuid"), "se-1");
                 }});
  out.push_back({"Application", TenantIn::kSet, {{"name", kName}, {"tenant_ref_id", "$admin"}}, name_only, ""});
  // The defaults give persistence profiles the admin tenant too.
  out.push_back({"ApplicationPersistenceProfile", TenantIn::kDefault,
                 {{"name", kName}, {"is_federated", "true"}, {"tenant_ref_id", "$admin"}},
                 {{"name", kName}, {"is_federated", true}}, "ApplicationPersistenceProfile",
                 set("is_federated", true)});
  out.push_back({"HTTPPolicySet", TenantIn::kSet, {{"name", kName}, {"tenant_ref_id", "$admin"}}, name_only,
                 "HTTPPolicySet"});
  out.push_back({"ApplicationProfile", TenantIn::kSet,
                 {{"name", kName}, {"type", "4"}, {"tenant_ref_id", "$admin"}},
                 {{"name", kName}, {"type", "APPLICATION_PROFILE_TYPE_DNS"}}, "ApplicationProfile",
                 set("type", static_cast<int>(APPLICATION_PROFILE_TYPE_DNS))});
  out.push_back({"AuthProfile", TenantIn::kDefault, {{"name", kName}, {"tenant_ref_id", "$admin"}},
                 {{"name", kName}, {"tenant_ref", "/api/tenant/admin"}}, "AuthProfile"});
  out.push_back({"Backup", TenantIn::kNone, {{"tenant_ref_id", "$null"}}, {{"file_name", nullptr}}, ""});
  out.push_back({"Cloud", TenantIn::kDefault, {{"name", kName}, {"tenant_ref_id", "$admin"}},
                 {{"name", kName}, {"tenant_ref", "/api/tenant/admin"}}, "Cloud"});
  out.push_back({"CloudRuntime", TenantIn::kDefault, {{"name", kName}, {"tenant_ref_id", "$admin"}}, name_only, ""});
  out.push_back(
      {"CloudConnectorUser", TenantIn::kSet, {{"name", kName}, {"tenant_ref_id", "$admin"}}, name_only, ""});
  out.push_back({"CloudProperties", TenantIn::kNone, {}, {}, ""});
  out.push_back({"Cluster", TenantIn::kSet, {{"name", kName}, {"tenant_ref_id", "$admin"}}, name_only, ""});
  out.push_back(
      {"ClusterCloudDetails", TenantIn::kSet, {{"name", kName}, {"tenant_ref_id", "$admin"}}, name_only, ""});
  out.push_back({"Tenant", TenantIn::kNone, {{"name", kName}}, name_only, "Tenant"});
  out.push_back({"ControllerProperties", TenantIn::kNone, {}, {}, ""});
  out.push_back(
      {"DebugController", TenantIn::kSet, {{"name", kName}, {"tenant_ref_id", "$admin"}}, name_only, ""});
  out.push_back({"DebugVirtualService", TenantIn::kDefault,
                 {{"name", kName}, {"tenant_ref_id", "$admin"}, {"cloud_ref_id", "$cloud"}}, name_only,
                 "DebugVirtualService"});
  // Without a name the defaults name it.
  out.push_back({"DebugServiceEngine", TenantIn::kDefault,
                 {{"name", "VM name unknown"}, {"tenant_ref_id", "$admin"}}, {{"name", "VM name unknown"}}, "",
                 [](Message* m) { m->GetReflection()->ClearField(m, m->GetDescriptor()->FindFieldByName("name")); }});
  out.push_back({"Role", TenantIn::kSet, {{"name", kName}, {"tenant_ref_id", "$admin"}}, name_only, ""});
  out.push_back({"UserActivity", TenantIn::kNone, {{"name", kName}}, name_only, ""});
  // UserAccountProfile: its message has no uuid, so none of these paths
  // applies (see AccountProfiles below).
  out.push_back({"DnsPolicy", TenantIn::kDefault, {{"name", kName}, {"tenant_ref_id", "$admin"}}, name_only,
                 "DnsPolicy"});
  out.push_back(
      {"ErrorPageBody", TenantIn::kNone, {{"name", kName}, {"tenant_ref_id", "$null"}}, name_only, "ErrorPageBody"});
  out.push_back({"ErrorPageProfile", TenantIn::kDefault, {{"name", kName}, {"tenant_ref_id", "$admin"}},
                 {{"name", kName}, {"company_name", nullptr}, {"app_name", nullptr}, {"host_name", nullptr}},
                 "ErrorPageProfile"});
  return out;
}

TEST_F(GroupModelTest, EveryModelOfTheGroupThroughTheFamilysPaths) {
  std::vector<std::string> covered = {"UserAccountProfile"};
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.model);
    covered.push_back(c.model);
    const ModelSpec& spec = *FindModelSpec(c.model);
    const std::string table = spec.Table();
    cases::SampleOptions options;
    options.name = kName;
    auto msg = cases::Sample(c.model, options);
    ASSERT_NE(msg, nullptr);
    if (c.tenant == TenantIn::kSet) {
      ASSERT_TRUE(cases::SetTextAtPath(msg.get(), "tenant_uuid", "admin"));
    } else if (const FieldDescriptor* t = FieldOf(*msg, "tenant_uuid"); t != nullptr && !t->is_required()) {
      msg->GetReflection()->ClearField(msg.get(), t);
    }
    if (c.customize) c.customize(msg.get());
    const size_t diffs_before = Diffs().size();
    const int rows_before = Count(table);

    // A first save without uuid creates the row.
    auto created = SaveAs(c.model, msg.get());
    ASSERT_TRUE(created.ok()) << created.status();
    EXPECT_TRUE(*created);
    const std::string uuid = Uuid(*msg);
    ASSERT_TRUE(absl::StartsWith(uuid, spec.UuidPrefix())) << uuid;
    EXPECT_EQ(uuid.size(), spec.UuidPrefix().size() + 36);
    auto row = Stored(c.model, uuid);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->slug(), uuid);
    EXPECT_EQ(row->last_modified(), "");
    for (const auto& [column, want] : c.columns) {
      std::optional<std::string> expected = want;
      if (want == "$admin") expected = admin_id_;
      if (want == "$cloud") expected = cloud_id_;
      if (want == "$null") expected = std::nullopt;
      EXPECT_EQ(row->Column(column), expected) << column;
    }
    auto native = row->ToNative();
    ASSERT_TRUE(native.ok()) << native.status();
    EXPECT_EQ((*native)["uuid"], uuid);
    EXPECT_EQ((*native)["_last_modified"], "");
    // The object's URI, with its name as the fragment; none for a global type.
    std::string url = "/api/" + absl::AsciiStrToLower(c.model) + "/";
    if (!IsGlobalApi(c.model)) {
      url += uuid;
      if (auto name = row->Column("name"); name && native->contains("name")) url += "#" + *name;
    }
    EXPECT_EQ((*native)["url"], url);
    for (const auto& [key, want] : c.native) {
      ASSERT_TRUE(native->contains(key)) << key << " in " << native->dump();
      if (!want.is_null()) EXPECT_EQ((*native)[key], want) << key;
    }
    if (c.columns.empty() || c.columns.front().first != "name") {
      EXPECT_FALSE(native->contains("name")) << native->dump();
    }
    const int64_t id = row->GetId();
    auto diffs = Diffs();
    ASSERT_EQ(diffs.size(), diffs_before + (c.diff.empty() ? 0 : 1));
    if (!c.diff.empty()) {
      EXPECT_EQ(diffs.back().first, c.diff + ":" + uuid);
      EXPECT_TRUE(json::parse(diffs.back().second).contains("create")) << diffs.back().second;
    }

    // The same message again: an update in place, and no diff.
    auto again = SaveAs(c.model, msg.get());
    ASSERT_TRUE(again.ok()) << again.status();
    EXPECT_FALSE(*again);
    row = Stored(c.model, uuid);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->GetId(), id);
    EXPECT_EQ(row->slug(), uuid);
    EXPECT_EQ(Count(table), rows_before + 1);
    EXPECT_EQ(Diffs().size(), diffs.size());

    // A change with the diff skipped records none; without, diff models
    // record it.
    if (Rename(msg.get(), "renamed")) {
      ASSERT_TRUE(SaveAs(c.model, msg.get(), false, /*skip_save_diff=*/true).ok());
      EXPECT_EQ(Diffs().size(), diffs.size());
      Rename(msg.get(), "renamed again");
      ASSERT_TRUE(SaveAs(c.model, msg.get()).ok());
      EXPECT_EQ(Diffs().size(), diffs.size() + (c.diff.empty() ? 0 : 1));
      row = Stored(c.model, uuid);
      ASSERT_NE(row, nullptr);
      EXPECT_EQ(row->Column("name"), "renamed again");
    }

    // noCreate with a uuid that has no row.
    auto unknown = cases::Sample(c.model, options);
    ASSERT_TRUE(cases::SetTextAtPath(unknown.get(), "uuid", spec.UuidPrefix() + "unknown-" + serial_));
    auto refused = SaveAs(c.model, unknown.get(), /*no_create=*/true);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(infra::IsDbNotFound(refused.status())) << refused.status();

    // The wrong kind of message.
    TenantRuntime foreign_runtime;
    std::unique_ptr<Message> other = cases::Sample(c.model, options);
    absl::StatusOr<bool> wrong;
    switch (spec.shape) {
      case Shape::kConfig:
        wrong = SaveOnce(*Fresh(c.model), other.get(), &foreign_runtime);
        ASSERT_FALSE(wrong.ok());
        EXPECT_EQ(wrong.status().message(), "cannot use runtime pb");
        break;
      case Shape::kRuntimeOnly:
        wrong = SaveOnce(*Fresh(c.model), other.get(), other.get());
        ASSERT_FALSE(wrong.ok());
        EXPECT_EQ(wrong.status().message(), "cannot use pb (runtime only pb)");
        break;
      case Shape::kExtension: {
        auto not_runtime = cases::Sample("Backup");
        wrong = SaveOnce(*Fresh(c.model), other.get(), not_runtime.get());
        ASSERT_FALSE(wrong.ok());
        EXPECT_TRUE(absl::StrContains(wrong.status().message(), spec.runtime_message)) << wrong.status();
        break;
      }
    }
    EXPECT_EQ(Count(table), rows_before + 1);
  }
  std::sort(covered.begin(), covered.end());
  std::vector<std::string> all = GroupModels();
  std::sort(all.begin(), all.end());
  EXPECT_EQ(covered, all);
}

// The tenant: a configuration diff only, and the runtime part kept in the
// extension columns apart from the configuration.
TEST_F(GroupModelTest, TenantKeepsItsExtensionApartFromItsConfiguration) {
  Tenant t;
  t.set_name("t1");
  auto created = SaveOnce(*Fresh("Tenant"), &t, nullptr);
  ASSERT_TRUE(created.ok()) << created.status();
  EXPECT_TRUE(*created);
  ASSERT_TRUE(absl::StartsWith(t.uuid(), "tenant-"));
  auto row = Stored("Tenant", t.uuid());
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->pb_extension_data(), "");
  EXPECT_EQ(row->json_extension_data(), "{}");
  const Message* ext = row->ProtobufExtensionGeneric();
  ASSERT_NE(ext, nullptr);  // an empty extension, never none
  EXPECT_EQ(ext->ByteSizeLong(), 0u);
  ASSERT_EQ(Diffs().size(), 1u);

  // Configuration and runtime together: the extension holds the runtime
  // part and its defaults; no diff for an unchanged configuration.
  Tenant same;
  same.set_uuid(t.uuid());
  same.set_name("t1");
  TenantRuntime rt;
  rt.set_macro_in_progress(3);
  auto r = SaveOnce(*Fresh("Tenant"), &same, &rt);
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_FALSE(*r);
  row = Stored("Tenant", t.uuid());
  ASSERT_NE(row, nullptr);
  TenantDbExtension stored_ext;
  ASSERT_TRUE(stored_ext.ParseFromString(row->pb_extension_data()));
  EXPECT_EQ(stored_ext.macro_in_progress(), 3u);
  EXPECT_TRUE(stored_ext.has_tenant_force_delete_in_progress());
  EXPECT_FALSE(stored_ext.tenant_force_delete_in_progress());
  auto native = row->ToNative();
  ASSERT_TRUE(native.ok());
  EXPECT_EQ((*native)["macro_in_progress"], 3);
  EXPECT_EQ((*native)["tenant_force_delete_in_progress"], false);
  EXPECT_EQ((*native)["url"], "/api/tenantdbextension/");  // the extension's, not the tenant's
  EXPECT_EQ((*native)["name"], "t1");
  EXPECT_EQ(Diffs().size(), 1u);

  // A runtime-only update: the configuration columns stay byte for byte,
  // whatever the configuration message says; the extension is replaced.
  const std::string pb_before = row->pb_data();
  const std::string json_before = row->json_data();
  Tenant renamed = same;
  renamed.set_name("must not be stored");
  TenantRuntime rt2;
  rt2.set_tenant_force_delete_in_progress(true);
  r = SaveOnce(*Fresh("Tenant"), &renamed, &rt2, false, /*preserve=*/true);
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_FALSE(*r);
  row = Stored("Tenant", t.uuid());
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->pb_data(), pb_before);
  EXPECT_EQ(row->json_data(), json_before);
  EXPECT_EQ(row->Column("name"), "t1");
  EXPECT_EQ(json::parse(row->json_extension_data()),
            json({{"tenant_force_delete_in_progress", true}, {"url", "/api/tenantdbextension/"}}));
  EXPECT_EQ(Diffs().size(), 1u);

  // A configuration update without runtime part keeps the extension.
  const std::string pb_ext = row->pb_extension_data();
  const std::string json_ext = row->json_extension_data();
  Tenant config_only = same;
  config_only.set_description("now described");
  ASSERT_TRUE(SaveOnce(*Fresh("Tenant"), &config_only, nullptr).ok());
  row = Stored("Tenant", t.uuid());
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->pb_extension_data(), pb_ext);
  EXPECT_EQ(row->json_extension_data(), json_ext);
  EXPECT_EQ(Diffs().size(), 2u);

  // The refusals and no-ops of a runtime-only update.
  struct Refusal {
    const char* what;
    std::string uuid;  // of the configuration message; "-" for no message at all
    bool with_runtime;
    std::string error;  // "" for no error
  };
  for (const Refusal& c : {Refusal{"no runtime part", "tenant-none-" + serial_, false, ""},
                           Refusal{"no runtime part, no configuration", "-", false, ""},
                           Refusal{"unknown uuid", "tenant-none-" + serial_, true, "record not found"},
                           Refusal{"no uuid", "", true, "can't preserve config - pb has no uuid"}}) {
    SCOPED_TRACE(c.what);
    Tenant q;
    q.set_uuid(c.uuid);
    q.set_name("q");
    r = SaveOnce(*Fresh("Tenant"), c.uuid == "-" ? nullptr : &q, c.with_runtime ? &rt : nullptr, false, true);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.status();
      EXPECT_FALSE(*r);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.status().message(), c.error);
    }
  }
  // Without a configuration message, a call that is not a runtime-only one
  // is refused.
  r = SaveOnce(*Fresh("Tenant"), nullptr, &rt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(Count("api_tenant"), 2);
  EXPECT_EQ(Diffs().size(), 2u);
}

// The admin tenant that tables.sql seeds is the row the model itself writes.
TEST_F(GroupModelTest, TheSeededAdminTenantIsWhatTheModelStores) {
  auto seeded = Stored("Tenant", "admin");
  ASSERT_NE(seeded, nullptr);
  auto back = seeded->Protobuf();
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(static_cast<Tenant*>(back.get())->name(), "admin");
  Tenant admin;
  admin.set_uuid("admin");
  admin.set_name("admin");
  auto r = SaveOnce(*Fresh("Tenant"), &admin, nullptr);
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_FALSE(*r);
  auto row = Stored("Tenant", "admin");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->GetId(), seeded->GetId());
  EXPECT_EQ(row->pb_data(), seeded->pb_data());
  EXPECT_EQ(row->json_data(), seeded->json_data());
  EXPECT_EQ(row->pb_extension_data(), seeded->pb_extension_data());
  EXPECT_EQ(row->json_extension_data(), seeded->json_extension_data());
  EXPECT_EQ(row->slug(), "admin");
  EXPECT_TRUE(Diffs().empty());
}

// Empties the id cache of the uuid lookups: its clock jumps past the
// cache's life. The clock stays ahead, so later lookups cache as usual.
void ForgetCachedIds() {
  static std::atomic<int> hours{0};
  const auto ahead = std::chrono::hours(++hours);
  infra::SetIdCacheClockForTest([ahead] { return std::chrono::steady_clock::now() + ahead; });
}

// The admin tenant that the defaults give must be found exactly once.
TEST_F(GroupModelTest, AnAdminTenantMissingOrTwiceFailsTheSaveAndWritesNothing) {
  struct Setup {
    const char* sql;
    const char* undo;
    const char* error;
  };
  for (const Setup& c :
       // A database that kept rows of one uuid under its old, non-unique index.
       {Setup{"DROP INDEX \"api_tenant_uuid_key\"; "
              "INSERT INTO \"api_tenant\" (\"uuid\", \"name\") VALUES ('admin', 'admin-dup')",
              "DELETE FROM \"api_tenant\" WHERE \"uuid\" = 'admin' AND \"name\" = 'admin-dup'; "
              "CREATE UNIQUE INDEX \"api_tenant_uuid_key\" ON \"api_tenant\" (\"uuid\")",
              "found multiple objects for uuid admin"},
        Setup{"UPDATE \"api_tenant\" SET \"uuid\" = 'admin-away' WHERE \"uuid\" = 'admin'",
              "UPDATE \"api_tenant\" SET \"uuid\" = 'admin' WHERE \"uuid\" = 'admin-away'",
              "db couldn't find id for uuid admin"}}) {
    SCOPED_TRACE(c.error);
    for (const char* model : {"DnsPolicy", "Alert", "Cloud"}) {
      SCOPED_TRACE(model);
      Sql(c.sql);
      ForgetCachedIds();
      kuv::testing::LogCapture log;
      cases::SampleOptions options;
      options.name = "n";
      auto msg = cases::Sample(model, options);
      msg->GetReflection()->ClearField(msg.get(), FieldOf(*msg, "tenant_uuid"));
      auto r = SaveAs(model, msg.get());
      Sql(c.undo);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.status().message(), c.error);
      EXPECT_TRUE(log.Contains(google::GLOG_ERROR, std::string("Error getting id from uuid: ") + c.error));
      EXPECT_EQ(Count(FindModelSpec(model)->Table()), std::string(model) == "Cloud" ? 1 : 0);
      EXPECT_TRUE(Diffs().empty());
    }
  }
  ForgetCachedIds();
}

// A debug virtual service lives under the uuid its message carries.
TEST_F(GroupModelTest, ADebugVirtualServiceIsStoredUnderTheGivenUuid) {
  cases::SampleOptions options;
  options.name = "dvs";
  options.without_uuid = false;
  options.ref_uuids["Cloud"] = cloud_uuid_;
  auto msg = cases::Sample("DebugVirtualService", options);
  const std::string vs_uuid = "virtualservice-" + serial_;
  ASSERT_TRUE(cases::SetTextAtPath(msg.get(), "uuid", vs_uuid));
  auto r = SaveAs("DebugVirtualService", msg.get());
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_TRUE(*r);
  auto row = Stored("DebugVirtualService", vs_uuid);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->slug(), vs_uuid);
  EXPECT_EQ(row->Column("cloud_ref_id"), cloud_id_);
  ASSERT_EQ(Diffs().size(), 1u);
  EXPECT_EQ(Diffs().front().first, "DebugVirtualService:" + vs_uuid);
}

// JSON path of a sensitive-path entry in a view: the first element of a list.
const json* AtPath(const json& view, const std::string& path) {
  const json* at = &view;
  std::vector<std::string> parts = absl::StrSplit(path, '.');
  for (size_t i = 1; i < parts.size(); ++i) {
    if (at->is_array()) {
      if (at->empty()) return nullptr;
      at = &(*at)[0];
    }
    if (!at->is_object() || !at->contains(parts[i])) return nullptr;
    at = &(*at)[parts[i]];
  }
  if (at->is_array()) return at->empty() ? nullptr : &(*at)[0];
  return at;
}

// Secrets of the group's diff models: enciphered in every stored byte and
// every diff, clear through Protobuf, masked by ToNative.
TEST_F(GroupModelTest, SecretsAreNeverStoredInClear) {
  for (const char* model : {"Cloud", "AuthProfile"}) {
    SCOPED_TRACE(model);
    const SensitiveList& paths = SensitiveFieldsOf(model);
    ASSERT_FALSE(paths.empty());
    cases::SampleOptions options;
    options.name = std::string("secretive ") + model;
    auto msg = cases::Sample(model, options);
    std::vector<std::string> secrets;
    for (size_t i = 0; i < paths.size(); ++i) {
      secrets.push_back(absl::StrCat("Pl41n-", model, "-", i, "-s3cret"));
      ASSERT_TRUE(cases::SetTextAtPath(msg.get(), paths[i], secrets.back())) << paths[i];
    }
    cases::FillRequired(msg.get(), options, model);
    kuv::testing::LogCapture log;
    const size_t diffs_at_start = Diffs().size();
    auto first = SaveAs(model, msg.get());
    ASSERT_TRUE(first.ok()) << first.status();
    const std::string uuid = Uuid(*msg);

    // A read-modify-write and then unchanged read-and-saves: every save
    // enciphers anew, so each counts as a change and records a diff.
    auto row = Stored(model, uuid);
    ASSERT_NE(row, nullptr);
    auto back = row->Protobuf();
    ASSERT_NE(back, nullptr);
    Rename(back.get(), "secretive and renamed");
    ASSERT_TRUE(SaveAs(model, back.get()).ok());
    const size_t before_unchanged = Diffs().size();
    constexpr int kUnchangedSaves = 3;
    for (int i = 0; i < kUnchangedSaves; ++i) {
      row = Stored(model, uuid);
      ASSERT_NE(row, nullptr);
      back = row->Protobuf();
      ASSERT_NE(back, nullptr);
      ASSERT_TRUE(SaveAs(model, back.get()).ok());
    }
    const size_t unchanged_diffs = Diffs().size() - before_unchanged;
    RecordProperty(std::string(model) + "_diff_rows_of_unchanged_saves", std::to_string(unchanged_diffs));
    EXPECT_EQ(unchanged_diffs, static_cast<size_t>(kUnchangedSaves));

    row = Stored(model, uuid);
    ASSERT_NE(row, nullptr);
    auto diffs = Diffs();
    EXPECT_EQ(diffs.size(), diffs_at_start + 2 + kUnchangedSaves);
    auto clear = row->Protobuf();
    ASSERT_NE(clear, nullptr);
    const std::string clear_bytes = clear->SerializeAsString();
    auto native = row->ToNative();
    ASSERT_TRUE(native.ok());
    for (size_t i = 0; i < secrets.size(); ++i) {
      SCOPED_TRACE(paths[i]);
      EXPECT_EQ(row->pb_data().find(secrets[i]), std::string::npos);
      EXPECT_EQ(row->json_data().find(secrets[i]), std::string::npos);
      for (const auto& [m, payload] : diffs) EXPECT_EQ(payload.find(secrets[i]), std::string::npos) << payload;
      for (const auto& line : log.Lines()) EXPECT_EQ(line.text.find(secrets[i]), std::string::npos);
      EXPECT_NE(clear_bytes.find(secrets[i]), std::string::npos);  // once, not wrapped twice
      const json* masked = AtPath(*native, paths[i]);
      ASSERT_NE(masked, nullptr) << native->dump();
      EXPECT_EQ(*masked, kSensitiveMask);
    }

    // A key that cannot be read fails the save, and nothing is written.
    const std::string key = infra::RootPrefix() + std::string(utils::kEncryptionKeyPath);
    const std::string moved = key + ".away";
    std::filesystem::rename(key, moved);
    std::filesystem::create_directories(key);
    auto fresh = cases::Sample(model, options);
    ASSERT_TRUE(cases::SetTextAtPath(fresh.get(), paths[0], secrets[0]));
    cases::FillRequired(fresh.get(), options, model);
    const int rows_before = Count(FindModelSpec(model)->Table());
    auto refused = SaveAs(model, fresh.get());
    std::filesystem::remove(key);
    std::filesystem::rename(moved, key);
    EXPECT_FALSE(refused.ok());
    EXPECT_EQ(Count(FindModelSpec(model)->Table()), rows_before);
    EXPECT_EQ(Diffs().size(), diffs.size());
  }
}

// Enumerations by value name, a name that is no value as 0, lists in single
// text columns as the compact JSON text of the list.
TEST_F(GroupModelTest, ColumnKinds) {
  struct Unknown {
    const char* model;
    const char* key;
  };
  for (const Unknown& c : {Unknown{"Alert", "level"}, Unknown{"Alert", "state"}, Unknown{"ApplicationProfile", "type"}}) {
    SCOPED_TRACE(std::string(c.model) + " " + c.key);
    auto txn = db().Begin();
    ASSERT_TRUE(txn.ok());
    Model m(*FindModelSpec(c.model));
    ASSERT_TRUE(m.FromNative(json({{"uuid", "u-1"}, {"name", "n"}, {c.key, "NO_SUCH_VALUE"}}), *txn).ok());
    EXPECT_EQ(m.Column(c.key), "0");
    ASSERT_TRUE(m.FromNative(json({{"uuid", "u-1"}, {"name", "n"}, {c.key, 7}}), *txn).code() ==
                absl::StatusCode::kInvalidArgument);
    txn->Rollback();
  }

  cases::SampleOptions options;
  options.name = "listed";
  auto alert = cases::Sample("Alert", options);
  auto* a = static_cast<Alert*>(alert.get());
  a->add_related_uuids("pool-r1");
  a->add_related_uuids("virtualservice-r2");
  a->add_event_pages("EVENT_PAGE_1");
  a->add_event_pages("a \"quoted\" <page>");
  auto apic = cases::Sample("APICLifsRuntime", options);
  apic->GetReflection()->AddString(apic.get(), FieldOf(*apic, "contract_graphs"), "c1:g1");
  apic->GetReflection()->AddString(apic.get(), FieldOf(*apic, "contract_graphs"), "c2:g2");
  struct Listed {
    const char* model;
    Message* msg;
    const char* column;
    std::string text;  // "" to compare with the view's list
  };
  for (const Listed& c : {Listed{"Alert", alert.get(), "related_refs", ""},
                          Listed{"Alert", alert.get(), "event_pages",
                                 R"(["EVENT_PAGE_1","a \"quoted\" \u003cpage\u003e"])"},
                          Listed{"APICLifsRuntime", apic.get(), "contract_graphs", R"(["c1:g1","c2:g2"])"}}) {
    SCOPED_TRACE(c.column);
    if (Uuid(*c.msg).empty()) ASSERT_TRUE(SaveAs(c.model, c.msg).ok());
    auto row = Stored(c.model, Uuid(*c.msg));
    ASSERT_NE(row, nullptr);
    auto column = row->Column(c.column);
    ASSERT_TRUE(column.has_value());
    if (c.text.empty()) {
      const json listed = row->Json()[c.column];
      ASSERT_TRUE(listed.is_array());
      ASSERT_EQ(listed.size(), 2u);
      EXPECT_EQ(json::parse(*column), listed);
      EXPECT_EQ(column->find(' '), std::string::npos);
    } else {
      EXPECT_EQ(*column, c.text);
    }
    auto native = row->ToNative();
    ASSERT_TRUE(native.ok());
    EXPECT_EQ((*native)[c.column], *column);  // written back as text
  }
  // A reference text column: the stored view keeps the URI, the column and
  // ToNative the bare uuid.
  auto row = Stored("Alert", Uuid(*alert));
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->Json()["alert_config_ref"], "/api/alertconfig/alertconfig-sample");
  EXPECT_EQ(row->Column("alert_config_ref"), "alertconfig-sample");
  EXPECT_EQ((*row->ToNative())["alert_config_ref"], "alertconfig-sample");
}

// The account profile's message holds no uuid: no save can find its row,
// so the model refuses one and leaves the table alone; rows written by the
// web application are read as the locked-account job reads them.
TEST_F(GroupModelTest, AccountProfilesAreReadButNotSaved) {
  UserAccountProfile p;
  p.set_max_login_failure_count(5);
  auto r = SaveOnce(*Fresh("UserAccountProfile"), &p, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(absl::StrContains(r.status().message(), "uuid")) << r.status();
  EXPECT_EQ(Count("api_useraccountprofile"), 0);

  Sql("INSERT INTO \"api_useraccountprofile\" (\"uuid\", \"slug\", \"pb_data\", \"json_data\", \"name\") VALUES "
      "('useraccountprofile-1', 'useraccountprofile-1', decode('" +
      absl::BytesToHexString(p.SerializeAsString()) +
      "', 'hex'), '{\"max_login_failure_count\":5,\"name\":\"strict\"}', 'strict')");
  const std::string id = Scalar("SELECT \"id\" FROM \"api_useraccountprofile\"");
  auto txn = db().Begin();
  ASSERT_TRUE(txn.ok());
  auto rows = txn->Query("SELECT * FROM \"api_useraccountprofile\" WHERE \"id\" = $1", {id});
  txn->Rollback();
  ASSERT_TRUE(rows.ok() && rows->size() == 1);
  Model m(*FindModelSpec("UserAccountProfile"));
  ASSERT_TRUE(m.FromRow(rows->front()).ok());
  auto back = m.Protobuf();
  ASSERT_NE(back, nullptr);
  auto* profile = static_cast<UserAccountProfile*>(back.get());
  EXPECT_EQ(profile->max_login_failure_count(), 5u);
  EXPECT_EQ(profile->account_lock_timeout(), 30u);
  auto native = m.ToNative();
  ASSERT_TRUE(native.ok());
  EXPECT_EQ(*native, json({{"uuid", "useraccountprofile-1"},
                           {"name", "strict"},
                           {"max_login_failure_count", 5},
                           {"_last_modified", ""}}));
}

}  // namespace
}  // namespace kuv::models
