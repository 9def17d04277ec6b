// The JSON view of messages, reference URIs and the masking of sensitive
// values.
#include <gtest/gtest.h>

#include "backup.pb.h"
#include "cloud_objects.pb.h"
#include "controller_properties.pb.h"
#include "models/json_view.h"
#include "models/refs.h"
#include "pool.pb.h"

namespace kuv::models {
namespace {

using nlohmann::json;

// The whole view is compared first, so a leftover tenant_uuid beside its tenant_ref would fail.
// The url is built from the message's own uuid and ends there, as this view has no name to append.
TEST(Pb2JsonTest, BackupView) {
  Backup b;
  b.set_uuid("backup-1");
  b.set_file_name("f.tar");
  b.set_tenant_uuid("admin");
  auto view = Pb2Json(b, &RefsOf("Backup"));
  ASSERT_TRUE(view.ok()) << view.status();
  EXPECT_EQ(*view, json({{"file_name", "f.tar"},
                         {"tenant_ref", "/api/tenant/admin"},
                         {"url", "/api/backup/backup-1"},
                         {"uuid", "backup-1"}}));
  // The same message is changed and viewed again, this time with each reference in a different
  // state: a bare uuid, a full URI and an empty text.
  b.set_scheduler_uuid("scheduler-1");
  b.set_tenant_uuid("/api/tenant/admin#admin");  // a URI already: normalised to its uuid
  b.set_backup_config_uuid("");                  // an empty reference disappears
  view = Pb2Json(b, &RefsOf("Backup"));
  ASSERT_TRUE(view.ok());
  EXPECT_EQ((*view)["scheduler_ref"], "/api/scheduler/scheduler-1");
  EXPECT_EQ((*view)["tenant_ref"], "/api/tenant/admin");
  // An empty reference must leave neither a link without a target nor the empty uuid field itself.
  EXPECT_FALSE(view->contains("backup_config_ref"));
  EXPECT_FALSE(view->contains("backup_config_uuid"));
  EXPECT_FALSE(view->contains("tenant_uuid"));
}

TEST(Pb2JsonTest, PoolListsNamesAndRefusals) {
  Pool p;
  p.set_uuid("pool-1");
  p.set_name("web<1>&");
  p.add_health_monitor_uuids("hm-1");
  // The empty element is dropped and the order of the others kept: three entries go in and two
  // links come out.
  p.add_health_monitor_uuids("");
  p.add_health_monitor_uuids("/api/healthmonitor/hm-2#x");
  auto view = Pb2Json(p, &RefsOf("Pool"));
  ASSERT_TRUE(view.ok()) << view.status();
  EXPECT_EQ((*view)["health_monitor_refs"], json({"/api/healthmonitor/hm-1", "/api/healthmonitor/hm-2"}));
  EXPECT_FALSE(view->contains("health_monitor_uuids"));
  EXPECT_EQ((*view)["url"], "/api/pool/pool-1#web<1>&");
  const std::string text = MarshalMapToJson(*view);
  EXPECT_NE(text.find("web\\u003c1\\u003e\\u0026"), std::string::npos) << text;
  EXPECT_EQ(text.find('<'), std::string::npos);

  // The name is required, so the view is refused, and the error must say which field is missing.
  Pool unnamed;
  unnamed.set_uuid("pool-2");
  auto refused = Pb2Json(unnamed, &RefsOf("Pool"));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.status().message().find("name"), std::string::npos) << refused.status();
}

TEST(Pb2JsonTest, NestedReferenceWithoutUuidSuffixAndGlobalTypes) {
  Cloud c;
  c.set_uuid("cloud-1");
  c.set_name("c");
  c.set_vtype(CLOUD_VCENTER);
  c.set_tenant_uuid("admin");
  c.mutable_vcenter_configuration()->set_privilege(WRITE_ACCESS);
  // The field name has no _uuid ending to replace, so _ref is appended to it. The link's target,
  // vimgrnwruntime, cannot be derived from the field name either and comes from the reference
  // table.
  c.mutable_vcenter_configuration()->set_management_network("nw-1");
  auto view = Pb2Json(c, &RefsOf("Cloud"));
  ASSERT_TRUE(view.ok()) << view.status();
  EXPECT_EQ((*view)["vcenter_configuration"]["management_network_ref"], "/api/vimgrnwruntime/nw-1");
  EXPECT_FALSE((*view)["vcenter_configuration"].contains("management_network"));

  // For a global type the url stops after the type, although the message has a uuid; the uuid
  // itself stays in the view.
  ControllerProperties cp;
  cp.set_uuid("cp-1");
  view = Pb2Json(cp, &RefsOf("ControllerProperties"));
  ASSERT_TRUE(view.ok()) << view.status();
  EXPECT_EQ((*view)["url"], "/api/controllerproperties/");
  EXPECT_EQ((*view)["uuid"], "cp-1");
}

TEST(Pb2JsonTest, AutoTargetsAndPathsThatDoNotFit) {
  // Works on JSON directly, changing it in place. In these initialisers, a list whose elements are
  // all pairs starting with a text becomes an object; any other list becomes an array.
  json view = {{"obj_uuid", "vs-1"}, {"name", "a"}};
  ASSERT_TRUE(PopulateReferenceUris(view, RefsOf("AlertConfig")).ok());
  EXPECT_EQ(view, json({{"obj_ref", "/api/auto/vs-1"}, {"name", "a"}}));
  // A path through an absent or non-map value ends there.
  json pool = {{"fail_action", "text"}, {"name", "p"}};
  // Pool has references below fail_action, but here that key holds a text. The walk stops there,
  // reports success and leaves the value as it was.
  ASSERT_TRUE(PopulateReferenceUris(pool, RefsOf("Pool")).ok());
  EXPECT_EQ(pool, json({{"fail_action", "text"}, {"name", "p"}}));
  // A table that does not fit the value is refused, not guessed at.
  json bad = {{"tenant_uuid", 5}};
  // The path fits but the value is a number where a uuid text is expected, which is an error
  // rather than something to skip.
  EXPECT_FALSE(PopulateReferenceUris(bad, RefsOf("Backup")).ok());
}

// The two directions are not exact inverses: a global type's URI carries no slug, so reading it
// back gives the type's name.
TEST(UriTest, UriFromSlugAndSlugFromUri) {
  EXPECT_EQ(UriFromSlug("Pool", "pool-1"), "/api/pool/pool-1");
  EXPECT_EQ(UriFromSlug("Pool", ""), "");
  // Global types drop the slug, but only under their exact model name; the lower-case spelling on
  // the next line is treated as an ordinary type and keeps it.
  EXPECT_EQ(UriFromSlug("SystemConfiguration", "x"), "/api/systemconfiguration/");
  EXPECT_EQ(UriFromSlug("systemconfiguration", "x"), "/api/systemconfiguration/x");
  // The path uses the store's name for this set instead of the lower-cased model name.
  EXPECT_EQ(UriFromSlug("VSRaviZevizoSet", "d-1"), "/api/vsdatascriptset/d-1");
  // The slug is the last path segment once query and fragment are gone. Trailing slashes are
  // ignored, so a path of nothing but slashes gives "/".
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"/api/tenant/admin#admin", "admin"},
      {"https://ctl.example:443/api/pool/pool-1#p1", "pool-1"},
      {"/api/systemconfiguration/", "systemconfiguration"},
      {"pool-1", "pool-1"},
      {"a.b", "a.b"},                      // empty path: given back
      {"/api/pool/po%41ol?x=1", "po%41ol"},  // escapes kept, query dropped
      {"/api/pool/bad%zz", "/api/pool/bad%zz"},  // no URL: given back
      {"///", "/"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SlugFromUri(c.in), c.out) << c.in;
}

// The reverse of PopulateReferenceUris, on the view in place. It covers a key at the top, a list
// (_refs becomes _uuids, element by element) and a key two maps down, where "/api/pool/pool-9"
// becomes "pool-9".
TEST(UriTest, TransformRefsBackToUuidsAtAnyDepth) {
  json view = {{"tenant_ref", "/api/tenant/admin"},
               {"health_monitor_refs", {"/api/healthmonitor/hm-1"}},
               {"fail_action", {{"backup_pool", {{"backup_pool_ref", "/api/pool/pool-9"}}}}},
               {"name", "p"}};
  TransformJsonRefsToUuids(view, RefsOf("Pool"));
  EXPECT_EQ(view, json({{"tenant_uuid", "admin"},
                        {"health_monitor_uuids", {"hm-1"}},
                        {"fail_action", {{"backup_pool", {{"backup_pool_uuid", "pool-9"}}}}},
                        {"name", "p"}}));
}

TEST(MaskTest, RemoveSensitiveFields) {
  const SensitiveList snmp = SensitiveFieldsOf("SnmpTrapProfile");
  // The list mixes an entry with every sensitive key, one with none and one that is no map, as the
  // masking has to step through each element.
  json view = {{"trap_servers",
                {{{"community", "c1"}, {"user", {{"auth_passphrase", "a"}, {"priv_passphrase", "p"}}}},
                 {{"ip", "x"}},
                 "not-a-map"}}};
  RemoveSensitiveFields(view, snmp);
  EXPECT_EQ(view["trap_servers"][0]["community"], kSensitiveMask);
  EXPECT_EQ(view["trap_servers"][0]["user"]["auth_passphrase"], kSensitiveMask);
  EXPECT_EQ(view["trap_servers"][0]["user"]["priv_passphrase"], kSensitiveMask);
  // Masking replaces values but never adds a key, so an absent secret stays visibly absent.
  EXPECT_FALSE(view["trap_servers"][1].contains("community"));
  EXPECT_EQ(view["trap_servers"][2], "not-a-map");

  // Presence of the key decides, not its value: an empty or null password is masked too, so the
  // view does not tell whether one was set. A text where a map is expected is left alone.
  struct {
    json in;
    json out;
  } cloud_cases[] = {
      {json::object(), json::object()},
      {{{"vcenter_configuration", "text"}}, {{"vcenter_configuration", "text"}}},
      {{{"vcenter_configuration", {{"password", ""}}}}, {{"vcenter_configuration", {{"password", kSensitiveMask}}}}},
      {{{"vcenter_configuration", {{"password", nullptr}}}},
       {{"vcenter_configuration", {{"password", kSensitiveMask}}}}},
  };
  for (auto& c : cloud_cases) {
    // Masking changes its argument, so a copy is used and the failure text can still show the
    // input.
    json v = c.in;
    RemoveSensitiveFields(v, SensitiveFieldsOf("Cloud"));
    EXPECT_EQ(v, c.out) << c.in.dump();
  }
  json plain = {{"password", "x"}};
  RemoveSensitiveFields(plain, {"password"});  // no "root." prefix: from the top all the same
  EXPECT_EQ(plain["password"], kSensitiveMask);
  // Nothing sensitive is present in this view, so it must come back unchanged.
  json gslb_site = {{"name", "s"}};
  RemoveSensitiveFields(gslb_site, SensitiveFieldsOf("GslbSite"));
  EXPECT_EQ(gslb_site, json({{"name", "s"}}));
}

}  // namespace
}  // namespace kuv::models
