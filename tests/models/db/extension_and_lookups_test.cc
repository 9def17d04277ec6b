// The extension shape on VirtualService, secrets in what is stored, the
// rebuild of a message from its stored view, the default VRF context of
// networks and the lookups of stored objects.
#include <gtest/gtest.h>

#include <algorithm>

#include "analytics_profile.pb.h"
#include "application_profile.pb.h"
#include "cloud_objects.pb.h"
#include "infra/diff.h"
#include "models/json_view.h"
#include "models/lookups.h"
#include "network.pb.h"
#include "pool.pb.h"
#include "tests/models/db/model_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/read_gate.h"
#include "utils/status.h"
#include "vs.pb.h"
#include "vs_runtime.pb.h"

namespace kuv::models {
namespace {

using nlohmann::json;

// Stores the system profiles before each test. The services saved below name no profile, yet a new
// one is expected to come out with its application profile column set, so there must be rows to
// refer to.
class VirtualServiceModelTest : public ModelDbTest {
 protected:
  void SetUp() override {
    ModelDbTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function; without this check the
    // saves below would run on a half-built fixture.
    if (HasFatalFailure()) return;
    ApplicationProfile http;
    http.set_uuid("applicationprofile-http-" + serial_);
    http.set_name("System-HTTP");
    http.set_type(APPLICATION_PROFILE_TYPE_HTTP);
    http.set_tenant_uuid("admin");
    // Saving without a diff keeps the profiles out of the diff table, so the tests can compare the
    // complete list of diffs with what their own saves recorded.
    ASSERT_TRUE(SaveOnce(*Fresh("ApplicationProfile"), &http, nullptr, false, false, /*skip_save_diff=*/true).ok());
    InsertObject("api_networkprofile", "networkprofile-tcp-" + serial_, "System-TCP-Proxy");
    AnalyticsProfile analytics;
    analytics.set_uuid("analyticsprofile-" + serial_);
    analytics.set_name("System-Analytics-Profile");
    analytics.set_tenant_uuid("admin");
    ASSERT_TRUE(SaveOnce(*Fresh("AnalyticsProfile"), &analytics, nullptr, false, false, /*skip_save_diff=*/true).ok());
  }
  // Shortens each diff row to its model and operation: a row for "VirtualServiceRuntime:<uuid>"
  // with payload {"create":{}} becomes "VirtualServiceRuntime create". The operation is read as
  // the payload's first key.
  std::vector<std::string> DiffNames() {
    std::vector<std::string> out;
    for (auto& [model_uuid, payload] : Diffs()) {
      out.push_back(model_uuid.substr(0, model_uuid.find(':')) + " " + json::parse(payload).begin().key());
    }
    return out;
  }
};

// One save of a service writes two objects, the configuration and its runtime extension, and
// records a diff for each, even when no runtime message is given.
TEST_F(VirtualServiceModelTest, NewServiceRecordsTwoCreatesAndTheEmptyExtensionRule) {
  VirtualService vs;
  vs.set_uuid("");
  vs.set_name("vs-a");
  auto r = SaveOnce(*Fresh("VirtualService"), &vs, nullptr);
  ASSERT_TRUE(r.ok()) << r.status();
  // True means that the row was created; the repeated save further down returns false for a row
  // that was already there.
  EXPECT_TRUE(*r);
  // The empty uuid was replaced in the caller's message. The generated one is the 15 characters of
  // "virtualservice-" followed by a 36-character UUID, 51 in all.
  ASSERT_EQ(vs.uuid().rfind("virtualservice-", 0), 0u);
  EXPECT_EQ(vs.uuid().size(), 15u + 36u);
  auto row = Stored("VirtualService", vs.uuid());
  ASSERT_NE(row, nullptr);
  // An extension without data is stored as an empty JSON object and empty bytes. The JSON column
  // still tells it from a row whose extension was never written, which matters for when the
  // runtime create is recorded.
  EXPECT_EQ(row->json_extension_data(), "{}");
  EXPECT_EQ(row->pb_extension_data(), "");
  EXPECT_EQ(row->Column("tenant_ref_id"), admin_id_);
  EXPECT_EQ(row->Column("cloud_ref_id"), cloud_id_);
  EXPECT_TRUE(row->Column("application_profile_ref_id").has_value());
  EXPECT_EQ(DiffNames(), (std::vector<std::string>{"VirtualService create", "VirtualServiceRuntime create"}));

  // Unchanged: no diff, neither of the configuration nor of the runtime
  // object created empty before.
  VirtualService same;
  // Built from scratch rather than copied from the saved message, so the comparison with the
  // stored row has to hold for a caller that sets just uuid and name.
  same.set_uuid(vs.uuid());
  same.set_name("vs-a");
  r = SaveOnce(*Fresh("VirtualService"), &same, nullptr);
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_FALSE(*r);
  EXPECT_EQ(DiffNames(), (std::vector<std::string>{"VirtualService create", "VirtualServiceRuntime create"}));
  auto again = Stored("VirtualService", vs.uuid());
  ASSERT_NE(again, nullptr);
  // The same id shows that the second save kept the row and did not replace it.
  EXPECT_EQ(again->GetId(), row->GetId());
}

// With preserve set, the save takes only the uuid from the configuration message and writes only
// the runtime message. The stored configuration must stay the same byte for byte, in the protobuf
// column as well as in the JSON one.
TEST_F(VirtualServiceModelTest, PreserveConfigWritesOnlyTheRuntimePart) {
  VirtualService vs;
  vs.set_uuid("virtualservice-p-" + serial_);
  vs.set_name("vs-p");
  ASSERT_TRUE(SaveOnce(*Fresh("VirtualService"), &vs, nullptr).ok());
  auto before = Stored("VirtualService", vs.uuid());
  ASSERT_NE(before, nullptr);
  // Creating the service already recorded diffs, so the check further down counts from here.
  const size_t diffs_before = Diffs().size();

  VirtualService changed = vs;
  changed.set_name("renamed");  // must not reach the row
  VirtualServiceRuntime rt;
  rt.set_uuid(vs.uuid());
  rt.set_controller_ip("10.0.0.1");
  rt.set_one_plus_one_ha(true);  // no such field in the extension: dropped
  auto r = SaveOnce(*Fresh("VirtualService"), &changed, &rt, false, /*preserve=*/true);
  ASSERT_TRUE(r.ok()) << r.status();
  // The row existed, so nothing was created; false does not mean that nothing was written.
  EXPECT_FALSE(*r);
  auto after = Stored("VirtualService", vs.uuid());
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->pb_data(), before->pb_data());
  EXPECT_EQ(after->json_data(), before->json_data());
  EXPECT_EQ(after->Column("name"), "vs-p");
  EXPECT_EQ(json::parse(after->json_extension_data())["controller_ip"], "10.0.0.1");
  EXPECT_FALSE(json::parse(after->json_extension_data()).contains("one_plus_one_ha"));
  auto diffs = DiffNames();
  ASSERT_EQ(diffs.size(), diffs_before + 1);
  EXPECT_EQ(diffs.back(), "VirtualServiceRuntime update");  // of the object created empty with the service
  // ToNative joins both parts of the row: the name comes from the untouched configuration and the
  // address from the extension just written.
  auto native = after->ToNative();
  ASSERT_TRUE(native.ok());
  EXPECT_EQ((*native)["controller_ip"], "10.0.0.1");  // the extension merged in
  EXPECT_EQ((*native)["name"], "vs-p");

  // The refusals of the extension shape.
  VirtualService missing;
  missing.set_uuid("virtualservice-none");
  missing.set_name("x");
  // Runtime data needs a stored service to attach to, so an unknown uuid is a not-found error.
  // With no runtime data there is nothing to write, and the same unknown uuid succeeds with false
  // in the next call.
  r = SaveOnce(*Fresh("VirtualService"), &missing, &rt, false, true);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(infra::IsDbNotFound(r.status()));
  r = SaveOnce(*Fresh("VirtualService"), &missing, nullptr, false, true);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  VirtualService no_uuid;
  no_uuid.set_uuid("");
  no_uuid.set_name("x");
  // A normal save would generate a uuid here. With preserve the uuid is what finds the row, so an
  // empty one is refused.
  r = SaveOnce(*Fresh("VirtualService"), &no_uuid, &rt, false, true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "can't preserve config - pb has no uuid");
  Pool wrong;
  wrong.set_uuid("p");
  wrong.set_name("p");
  // The second message must be of the model's extension type. A Pool is refused, and the error
  // names the type that was expected.
  r = SaveOnce(*Fresh("VirtualService"), &vs, &wrong);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.status().message().find("VirtualServiceRuntime"), std::string::npos) << r.status();
  // Still the one service from the start of the test: none of the calls above, refused or not,
  // inserted a row.
  EXPECT_EQ(Count("api_virtualservice"), 1);
}

// Follows one reference through the cache in both directions: the pool must show up among the
// children of the service, and the service among the parents of the pool.
TEST_F(VirtualServiceModelTest, ReferencesReachTheCacheAfterCommit) {
  Pool pool;
  pool.set_uuid("pool-r-" + serial_);
  pool.set_name("web");
  ASSERT_TRUE(SaveOnce(*Fresh("Pool"), &pool, nullptr).ok());
  VirtualService vs;
  vs.set_uuid("virtualservice-r-" + serial_);
  vs.set_name("vs-r");
  vs.set_pool_uuid(pool.uuid());
  Model m(*FindModelSpec("VirtualService"));
  infra::DbCache cache = Cache();
  auto r = infra::TransactFor(db(), cache, true, true, false,
                              [&](infra::DbTransaction&, infra::DbCache&) -> absl::StatusOr<infra::ModelAndMessages> {
                                // The operation gets plain pointers, so the model and the message
                                // have to outlive the TransactFor call; both are locals of the
                                // test.
                                return infra::ModelAndMessages{&m, &vs, nullptr};
                              });
  ASSERT_TRUE(r.ok()) << r.status();
  // A second cache object does the reading, so the answer cannot come from anything the writing
  // object still holds.
  infra::DbCache reader = Cache();
  auto children = reader.GetChildren(vs.uuid(), vs, {});
  ASSERT_TRUE(children.ok()) << children.status();
  bool found = false;
  // Looks for the pool anywhere in the list, since a service can have other children, such as its
  // profiles.
  for (const auto& c : *children) found |= c.GetUuid() == pool.uuid();
  EXPECT_TRUE(found);
  auto parents = reader.GetParents(pool.uuid(), pool, {});
  ASSERT_TRUE(parents.ok()) << parents.status();
  found = false;
  for (const auto& p : *parents) found |= p.GetUuid() == vs.uuid();
  EXPECT_TRUE(found);
}

// The saves of a virtual service through the transaction operation the
// worker uses: the model's cache writes are held by the operation and sent
// only once its commit succeeded.
class VirtualServiceTransactTest : public VirtualServiceModelTest {
 protected:
  // The trigger and its function are created outside the saves' transactions and would outlast a
  // failed test. IF EXISTS covers the tests that never install them, and the trigger goes first
  // because it depends on the function.
  void TearDown() override {
    std::string e;
    env_->pg()->RunSql("DROP TRIGGER IF EXISTS refuse_at_commit ON \"api_virtualservice\"; "
                       "DROP FUNCTION IF EXISTS refuse_at_commit()",
                       &e);
  }
  // A deferred check that fails the commit of a virtual service with this
  // name, after every statement of the save succeeded.
  void RefuseCommitOf(const std::string& name) {
    // INITIALLY DEFERRED puts the check off until COMMIT. An ordinary trigger would fail the
    // INSERT itself, and the case of a save that succeeds up to its commit would go untested. The
    // NULL it returns has no effect in an AFTER trigger.
    Sql("CREATE FUNCTION refuse_at_commit() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
        "IF NEW.\"name\" = '" + name + "' THEN RAISE EXCEPTION 'refused at commit'; END IF; RETURN NULL; END $$; "
        "CREATE CONSTRAINT TRIGGER refuse_at_commit AFTER INSERT OR UPDATE ON \"api_virtualservice\" "
        "DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION refuse_at_commit()");
  }
  // Runs one save with a cache object of its own. The message is const, so a generated uuid does
  // not come back in it; callers read it from the model with m.GetUuid() afterwards.
  absl::StatusOr<bool> Transact(Model& m, const VirtualService& vs, const VirtualServiceRuntime* rt,
                                bool preserve_config) {
    infra::DbCache cache = Cache();
    return infra::TransactFor(db(), cache, true, true, preserve_config,
                              [&](infra::DbTransaction&, infra::DbCache&) -> absl::StatusOr<infra::ModelAndMessages> {
                                return infra::ModelAndMessages{&m, &vs, rt};
                              });
  }
  // Diff rows of one object: "<model> <payload>".
  std::vector<std::string> DiffsOf(const std::string& uuid) {
    std::vector<std::string> out;
    for (auto& [model_uuid, payload] : Diffs()) {
      // Splits at the first colon and compares the whole uuid. The configuration and the runtime
      // object share the service's uuid, so the rows of both are returned, told apart by the model
      // in front.
      const size_t colon = model_uuid.find(':');
      if (model_uuid.substr(colon + 1) == uuid) out.push_back(model_uuid.substr(0, colon) + " " + payload);
    }
    return out;
  }
  // The reference cache's record of what a command sent: HSET's object text
  // parsed, or the references sent for a name.
  static const std::vector<std::string>* Find(const std::vector<std::vector<std::string>>& log,
                                              const std::vector<std::string>& prefix) {
    // Returns the first command whose leading arguments equal the prefix, or null. The pointer
    // leads into the log passed in, so it must be looked up again once that log is reassigned.
    // Arguments are compared whole: "virtualservice" does not match "virtualservicedbextension".
    for (const auto& c : log) {
      if (c.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), c.begin())) return &c;
    }
    return nullptr;
  }
  static bool HasRefs(const std::vector<std::string>& set_refs, const std::string& model, const std::string& uuid) {
    // The first four arguments are the command, the referring model, its uuid and a count; after
    // them come groups of model, number of uuids and the uuids, as in "serviceengine", "1",
    // "se-t-1". Only a group with exactly one uuid matches. A command that ends in the count "0"
    // has four arguments, so the loop does not run and the result is false.
    for (size_t i = 4; i + 2 < set_refs.size(); ++i) {
      if (set_refs[i] == model && set_refs[i + 1] == "1" && set_refs[i + 2] == uuid) return true;
    }
    return false;
  }
  // Runtime data with one service engine, which the cache is expected to record as a reference of
  // the extension. The uuid is left empty; the replay test below finds the service's own uuid in
  // the recorded object.
  static VirtualServiceRuntime RuntimeOn(const std::string& se_uuid, const std::string& controller_ip) {
    VirtualServiceRuntime rt;
    rt.set_uuid("");
    rt.set_controller_ip(controller_ip);
    rt.add_vip_runtime()->add_se_list()->set_se_uuid(se_uuid);
    return rt;
  }
};

TEST_F(VirtualServiceTransactTest, NewServiceRecordsBothCreatesAndReachesTheCacheOnlyAfterCommit) {
  Pool pool;
  pool.set_uuid("pool-t-" + serial_);
  pool.set_name("web");
  ASSERT_TRUE(SaveOnce(*Fresh("Pool"), &pool, nullptr).ok());
  // The pool's save recorded diffs of its own, so the refused save is measured against this count
  // and not against zero.
  const size_t pool_diffs = Diffs().size();

  // Every statement of the save succeeds, the commit fails: nothing of it
  // reaches the database or the cache.
  RefuseCommitOf("refused-at-commit");
  // Empties the cache's command log, so that what is read from it later comes only from the saves
  // that follow.
  env_->cache_client()->Do({"REFCACHE.LOGRESET"}).IgnoreError();
  VirtualService refused;
  refused.set_uuid("");
  refused.set_name("refused-at-commit");
  refused.set_pool_uuid(pool.uuid());
  const VirtualServiceRuntime rt = RuntimeOn("se-t-1", "10.0.0.9");
  Model first(*FindModelSpec("VirtualService"));
  auto r = Transact(first, refused, &rt, false);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.status().message().find("refused at commit"), std::string::npos) << r.status();
  // A cache write sent before the commit would show up here, and the cache would then describe a
  // service that the database does not have.
  EXPECT_TRUE(CacheLog().empty());
  EXPECT_EQ(Count("api_virtualservice"), 0);
  EXPECT_EQ(Diffs().size(), pool_diffs);

  // Without runtime data: the configuration's create and the creation of an
  // empty extension.
  VirtualService vs;
  vs.set_uuid("");
  vs.set_name("vs-t");
  vs.set_pool_uuid(pool.uuid());
  // The second save gets a model of its own, so nothing the refused one left in the first can
  // carry over.
  Model m(*FindModelSpec("VirtualService"));
  r = Transact(m, vs, nullptr, false);
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_TRUE(*r);
  const std::string uuid = m.GetUuid();
  ASSERT_EQ(uuid.rfind("virtualservice-", 0), 0u) << uuid;
  auto diffs = DiffsOf(uuid);
  ASSERT_EQ(diffs.size(), 2u);
  // rfind with position 0 tests only the start of the text, so this reads as "starts with".
  EXPECT_EQ(diffs[0].rfind("VirtualService {\"create\":{", 0), 0u) << diffs[0];
  EXPECT_NE(diffs[0].find("\"name\":\"vs-t\""), std::string::npos) << diffs[0];
  EXPECT_EQ(diffs[1], "VirtualServiceRuntime {\"create\":{}}");
  auto row = Stored("VirtualService", uuid);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->json_extension_data(), "{}");

  auto log = CacheLog();
  // Exactly three commands: the object's text, the references of the configuration and the
  // references of the extension. The refused save sent none, so the log needed no second reset.
  ASSERT_EQ(log.size(), 3u);
  const auto* object = Find(log, {"HSET", "virtualservice:" + uuid, "config"});
  ASSERT_NE(object, nullptr);
  // Argument 3 of the HSET is the object as JSON, after the command, the key and the field.
  json view = json::parse((*object)[3]);
  EXPECT_EQ(view["uuid"], uuid);
  EXPECT_EQ(view["name"], "vs-t");
  EXPECT_EQ(view["pool_ref"], "/api/pool/" + pool.uuid());
  const auto* config_refs = Find(log, {"dbcache.set_refs", "virtualservice", uuid});
  ASSERT_NE(config_refs, nullptr);
  EXPECT_TRUE(HasRefs(*config_refs, "pool", pool.uuid()));
  // An extension without references is still sent, with a count of 0.
  EXPECT_EQ(log.back(), (std::vector<std::string>{"dbcache.set_refs", "virtualservicedbextension", uuid, "0"}));

  // With runtime data: the extension's create carries it, and so do the row
  // and the cache.
  env_->cache_client()->Do({"REFCACHE.LOGRESET"}).IgnoreError();
  VirtualService with_rt;
  with_rt.set_uuid("");
  with_rt.set_name("vs-t2");
  Model m2(*FindModelSpec("VirtualService"));
  r = Transact(m2, with_rt, &rt, false);
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_TRUE(*r);
  const std::string uuid2 = m2.GetUuid();
  diffs = DiffsOf(uuid2);
  ASSERT_EQ(diffs.size(), 2u);
  EXPECT_EQ(diffs[0].rfind("VirtualService {\"create\":{", 0), 0u) << diffs[0];
  ASSERT_EQ(diffs[1].rfind("VirtualServiceRuntime {\"create\":{", 0), 0u) << diffs[1];
  // The text is "<model> <payload>" and a model name holds no space, so everything after the first
  // space is the JSON payload.
  json ext = json::parse(diffs[1].substr(diffs[1].find(' ') + 1))["create"];
  EXPECT_EQ(ext["controller_ip"], "10.0.0.9");
  EXPECT_EQ(ext["vip_runtime"][0]["se_list"][0]["se_uuid"], "se-t-1");
  row = Stored("VirtualService", uuid2);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(json::parse(row->json_extension_data())["controller_ip"], "10.0.0.9");
  log = CacheLog();
  ASSERT_EQ(log.size(), 3u);
  object = Find(log, {"HSET", "virtualservice:" + uuid2, "config"});
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(json::parse((*object)[3])["controller_ip"], "10.0.0.9");
  // The service engine inside the runtime data becomes a reference of the extension, in a command
  // separate from the configuration's references.
  EXPECT_EQ(log.back(), (std::vector<std::string>{"dbcache.set_refs", "virtualservicedbextension", uuid2, "1",
                                                  "serviceengine", "1", "se-t-1"}));
}

// The cache side of a preserving save. The caller's message points to another pool than the stored
// row, and no trace of that pool may reach the cache, or its look-ups would contradict the
// database.
TEST_F(VirtualServiceTransactTest, PreserveConfigLeavesTheCacheWithTheExtensionOnly) {
  Pool kept;
  kept.set_uuid("pool-kept-" + serial_);
  kept.set_name("kept");
  Pool other;
  other.set_uuid("pool-other-" + serial_);
  other.set_name("other");
  ASSERT_TRUE(SaveOnce(*Fresh("Pool"), &kept, nullptr).ok());
  ASSERT_TRUE(SaveOnce(*Fresh("Pool"), &other, nullptr).ok());
  VirtualService vs;
  vs.set_uuid("virtualservice-p-" + serial_);
  vs.set_name("vs-p");
  vs.set_pool_uuid(kept.uuid());
  Model created(*FindModelSpec("VirtualService"));
  ASSERT_TRUE(Transact(created, vs, nullptr, false).ok());
  auto before = Stored("VirtualService", vs.uuid());
  ASSERT_NE(before, nullptr);
  // Taken after the creation, so that the last check can require exactly one further diff row.
  const size_t config_diffs = DiffsOf(vs.uuid()).size();

  // The configuration handed in differs (name, pool); only the runtime part
  // may be kept.
  env_->cache_client()->Do({"REFCACHE.LOGRESET"}).IgnoreError();
  VirtualService changed = vs;
  changed.set_name("renamed");
  changed.set_pool_uuid(other.uuid());
  const VirtualServiceRuntime rt = RuntimeOn("se-p-1", "10.0.0.1");
  Model m(*FindModelSpec("VirtualService"));
  auto r = Transact(m, changed, &rt, /*preserve_config=*/true);
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_FALSE(*r);

  auto log = CacheLog();
  // One command fewer than for a normal save: the object's text and the extension's references,
  // without the configuration's.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(Find(log, {"dbcache.set_refs", "virtualservice"}), nullptr) << "configuration references rewritten";
  EXPECT_EQ(log.back(), (std::vector<std::string>{"dbcache.set_refs", "virtualservicedbextension", vs.uuid(), "1",
                                                  "serviceengine", "1", "se-p-1"}));
  const auto* object = Find(log, {"HSET", "virtualservice:" + vs.uuid(), "config"});
  ASSERT_NE(object, nullptr);
  // The object's text is written again because the runtime data is part of it, but its
  // configuration half comes from the stored row: the old name and the old pool beside the new
  // address.
  json view = json::parse((*object)[3]);
  EXPECT_EQ(view["name"], "vs-p");
  EXPECT_EQ(view["pool_ref"], "/api/pool/" + kept.uuid());
  EXPECT_EQ(view["controller_ip"], "10.0.0.1");

  // What the cache answers still follows the stored configuration.
  infra::DbCache reader = Cache();
  // Comparing the whole list, limited to pools, shows that the kept pool is the only one; a search
  // for it would miss a second pool added beside it.
  auto children = reader.GetChildren(vs.uuid(), vs, {"Pool"});
  ASSERT_TRUE(children.ok()) << children.status();
  EXPECT_EQ(*children, (std::vector<infra::ModelRef>{{"pool", kept.uuid(), "config"}}));
  // The same question from the other side: the pool named only in the rejected configuration has
  // no service as its parent.
  auto parents = reader.GetParents(other.uuid(), other, {"VirtualService"});
  ASSERT_TRUE(parents.ok()) << parents.status();
  EXPECT_TRUE(parents->empty());

  auto after = Stored("VirtualService", vs.uuid());
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->pb_data(), before->pb_data());
  EXPECT_EQ(after->json_data(), before->json_data());
  auto diffs = DiffsOf(vs.uuid());
  ASSERT_EQ(diffs.size(), config_diffs + 1);
  // The empty runtime object was created with the service: this is its update.
  EXPECT_EQ(diffs.back().rfind("VirtualServiceRuntime {\"update\":[", 0), 0u) << diffs.back();
}

// What the diff rows of a virtual service's runtime object tell a reader
// that applies them in order (the SE datastore): its creation once, with
// the service, empty without runtime data; nothing for the configuration
// updates that leave the runtime as stored; each runtime change as an update
// of that object; and the reader ends with the runtime the row stores. A
// row written without its extension columns gets the creation with its
// first save.
TEST_F(VirtualServiceTransactTest, TheRuntimeObjectIsCreatedOnceAndOnlyChangesAreRecorded) {
  // Reads the runtime diffs in version order, which is the order a reader applies them in. A
  // failed query gives an empty list, which replays to a null object and is caught by the check
  // for null below.
  auto runtime_rows = [&](const std::string& uuid) {
    std::vector<infra::Diff> out;
    auto txn = db().Begin();
    if (!txn.ok()) return out;
    auto rows = txn->Query(
        "SELECT \"version\", \"model_uuid\", \"payload\" FROM \"infrastructure_diff\" WHERE \"model_uuid\" = $1 "
        "ORDER BY \"version\"",
        {"VirtualServiceRuntime:" + uuid});
    txn->Rollback();
    if (!rows.ok()) return out;
    for (auto& r : *rows) {
      out.push_back({std::stoll(r.at("version").value_or("0")), r.at("model_uuid").value_or(""),
                     r.at("payload").value_or("")});
    }
    return out;
  };
  // The runtime object a reader holds after applying them all.
  auto replayed = [](const std::vector<infra::Diff>& rows) -> absl::StatusOr<std::unique_ptr<google::protobuf::Message>> {
    // Starts with no object at all, as a new reader would. The create has to come first to make
    // one through the factory, and each update then changes the object held; the first diff that
    // cannot be applied ends the replay with its error.
    std::unique_ptr<google::protobuf::Message> held;
    for (const infra::Diff& d : rows) {
      KUV_RETURN_IF_ERROR(infra::ApplyDiff(&held, d, [] { return std::make_unique<VirtualServiceRuntime>(); }, false));
    }
    return held;
  };
  VirtualService vs;
  vs.set_uuid("virtualservice-once-" + serial_);
  vs.set_name("vs-once");
  Model created(*FindModelSpec("VirtualService"));
  ASSERT_TRUE(Transact(created, vs, nullptr, false).ok());
  // Three configuration saves without runtime data. Passing none must neither clear the stored
  // runtime object nor record anything for it.
  for (const char* name : {"renamed-1", "renamed-2", "renamed-3"}) {
    vs.set_name(name);
    Model m(*FindModelSpec("VirtualService"));
    auto r = Transact(m, vs, nullptr, false);
    ASSERT_TRUE(r.ok()) << r.status();
    EXPECT_FALSE(*r);
  }
  auto diffs = DiffsOf(vs.uuid());
  // Two rows from the creation and one for each of the three renames; the runtime object appears
  // only at index 1.
  ASSERT_EQ(diffs.size(), 5u) << ::testing::PrintToString(diffs);
  EXPECT_EQ(diffs[1], "VirtualServiceRuntime {\"create\":{}}");
  for (size_t i : {0u, 2u, 3u, 4u}) EXPECT_EQ(diffs[i].rfind("VirtualService {", 0), 0u) << diffs[i];

  // Runtime data, twice, then a configuration update that keeps it.
  for (const char* ip : {"10.0.0.1", "10.0.0.2"}) {
    const VirtualServiceRuntime rt = RuntimeOn("se-once-1", ip);
    Model m(*FindModelSpec("VirtualService"));
    // The configuration is passed along unchanged, but preserve confines the save to the runtime
    // data, so each round adds a single runtime row.
    auto r = Transact(m, vs, &rt, /*preserve_config=*/true);
    ASSERT_TRUE(r.ok()) << r.status();
  }
  vs.set_name("renamed-4");
  {
    Model m(*FindModelSpec("VirtualService"));
    ASSERT_TRUE(Transact(m, vs, nullptr, false).ok());
  }
  diffs = DiffsOf(vs.uuid());
  // The 5 rows so far, 2 runtime updates and 1 configuration update. The last save passed no
  // runtime data and therefore added no runtime row.
  ASSERT_EQ(diffs.size(), 8u) << ::testing::PrintToString(diffs);
  EXPECT_EQ(diffs[5].rfind("VirtualServiceRuntime {\"update\":[", 0), 0u) << diffs[5];
  EXPECT_EQ(diffs[6].rfind("VirtualServiceRuntime {\"update\":[", 0), 0u) << diffs[6];
  EXPECT_EQ(diffs[7].rfind("VirtualService {\"update\":[", 0), 0u) << diffs[7];
  auto held = replayed(runtime_rows(vs.uuid()));
  ASSERT_TRUE(held.ok()) << held.status();
  ASSERT_NE(*held, nullptr);
  // The cast holds because the factory given to ApplyDiff makes nothing but VirtualServiceRuntime
  // objects.
  const auto& rt = static_cast<const VirtualServiceRuntime&>(**held);
  EXPECT_EQ(rt.uuid(), vs.uuid());
  // The second address must win, and the list checks after it show that an update does not add a
  // second copy of the same entry.
  EXPECT_EQ(rt.controller_ip(), "10.0.0.2");
  ASSERT_EQ(rt.vip_runtime_size(), 1);
  ASSERT_EQ(rt.vip_runtime(0).se_list_size(), 1);
  EXPECT_EQ(rt.vip_runtime(0).se_list(0).se_uuid(), "se-once-1");

  // A row written by another writer, without its extension columns: its
  // first save creates the runtime object, the next records nothing.
  const std::string other = "virtualservice-other-" + serial_;
  // Plain SQL goes around the model, so this insert records no diff, and the rows counted below
  // come from the two saves alone.
  Sql("INSERT INTO \"api_virtualservice\" (\"uuid\", \"name\", \"enabled\", \"tenant_ref_id\") VALUES ('" +
      other + "', 'other', true, " + admin_id_ + ")");
  VirtualService o;
  o.set_uuid(other);
  o.set_name("other");
  // The name changes in each round, so both saves have a configuration diff to record and only the
  // runtime create can differ between them.
  for (int i = 0; i < 2; ++i) {
    o.set_name("other-" + std::to_string(i));
    Model m(*FindModelSpec("VirtualService"));
    auto r = Transact(m, o, nullptr, false);
    ASSERT_TRUE(r.ok()) << r.status();
  }
  diffs = DiffsOf(other);
  // The first save gives a configuration row and the runtime create, the second only a
  // configuration row: 2 + 1 = 3.
  ASSERT_EQ(diffs.size(), 3u) << ::testing::PrintToString(diffs);
  EXPECT_EQ(diffs[1], "VirtualServiceRuntime {\"create\":{}}");
  EXPECT_EQ(diffs[2].rfind("VirtualService {\"update\":[", 0), 0u) << diffs[2];
}

class SecretsTest : public ModelDbTest {};

// Follows a password through save, read, second save and second read. It must come back in full
// from the stored message, be absent as plain text from both row columns and from the diffs, and
// be masked in the native view.
TEST_F(SecretsTest, NoPlaintextSecretInRowsOrDiffs) {
  const std::string secret = "Pl41nT3xt-S3cret";
  Cloud c;
  c.set_uuid("cloud-s-" + serial_);
  c.set_name("c1");
  c.set_vtype(CLOUD_VCENTER);
  c.set_tenant_uuid("admin");
  c.mutable_vcenter_configuration()->set_privilege(WRITE_ACCESS);
  c.mutable_vcenter_configuration()->set_password(secret);
  // A save works on the message it is given, so it gets a copy and the original stays as written
  // here.
  Cloud copy = c;
  ASSERT_TRUE(SaveOnce(*Fresh("Cloud"), &copy, nullptr).ok());
  // A read-modify-write: the decrypted message saved again with a change.
  auto row = Stored("Cloud", c.uuid());
  ASSERT_NE(row, nullptr);
  auto back = row->Protobuf();
  ASSERT_NE(back, nullptr);
  auto* cloud = static_cast<Cloud*>(back.get());
  // Reading the message from the row decrypts the password, so what is saved next holds the plain
  // text again and has to be encrypted anew.
  EXPECT_EQ(cloud->vcenter_configuration().password(), secret);
  cloud->set_name("c2");
  ASSERT_TRUE(SaveOnce(*Fresh("Cloud"), cloud, nullptr).ok());

  row = Stored("Cloud", c.uuid());
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->pb_data().find(secret), std::string::npos);
  EXPECT_EQ(row->json_data().find(secret), std::string::npos);
  auto diffs = Diffs();
  // One diff for the creation and one for the rename; the search below covers both payloads.
  ASSERT_EQ(diffs.size(), 2u);
  for (auto& [m, payload] : diffs) EXPECT_EQ(payload.find(secret), std::string::npos) << payload;
  auto reread = row->Protobuf();
  ASSERT_NE(reread, nullptr);
  // Had the second save encrypted an already encrypted value, one decryption would give back
  // cipher text instead of the password.
  EXPECT_EQ(static_cast<Cloud*>(reread.get())->vcenter_configuration().password(), secret);  // not wrapped twice
  auto native = row->ToNative();
  ASSERT_TRUE(native.ok());
  EXPECT_EQ((*native)["vcenter_configuration"]["password"], kSensitiveMask);
}

class SavePbTest : public ModelDbTest {};

// SavePb goes the opposite way to a normal save: it rebuilds the protobuf bytes from the JSON
// column. The test takes it through a damaged row, a view that holds a masked value and a uuid
// stored twice.
TEST_F(SavePbTest, RebuildsFromTheStoredViewAndRefusesMaskedOrDoubledRows) {
  Pool p;
  p.set_uuid("pool-sp-" + serial_);
  p.set_name("web");
  // One value in a repeated field and one two messages deep, so the rebuild is tried on more than
  // flat fields.
  p.add_health_monitor_uuids("hm-1");
  p.mutable_fail_action()->mutable_backup_pool()->set_backup_pool_uuid("pool-backup");
  ASSERT_TRUE(SaveOnce(*Fresh("Pool"), &p, nullptr).ok());
  auto row = Stored("Pool", p.uuid());
  ASSERT_NE(row, nullptr);
  auto built = row->BuildProtobuf();
  ASSERT_TRUE(built.ok()) << built.status();
  // Comparing serialized bytes covers every field that is set, including defaults the save filled
  // in.
  EXPECT_EQ((*built)->SerializeAsString(), row->Protobuf()->SerializeAsString());

  // pb_data damaged: SavePb writes it back from json_data.
  Sql("UPDATE \"api_pool\" SET \"pb_data\" = ''::bytea");
  row = Stored("Pool", p.uuid());
  ASSERT_NE(row, nullptr);
  // Empty bytes give no message, rather than a Pool with nothing in it that could be mistaken for
  // data.
  EXPECT_EQ(row->Protobuf(), nullptr);
  {
    auto txn = db().Begin();
    ASSERT_TRUE(txn.ok());
    // SavePb writes through the caller's transaction, so the repair lasts only because of the
    // commit below. It returns false since the row already existed.
    auto r = row->SavePb(*txn);
    ASSERT_TRUE(r.ok()) << r.status();
    EXPECT_FALSE(*r);
    ASSERT_TRUE(txn->Commit().ok());
  }
  row = Stored("Pool", p.uuid());
  ASSERT_NE(row, nullptr);
  ASSERT_NE(row->Protobuf(), nullptr);
  // The first save was given this very message and filled it in, so it equals the stored form and
  // can be compared directly.
  EXPECT_EQ(row->Protobuf()->SerializeAsString(), p.SerializeAsString());

  // A masked value in the stored view is never written as data.
  Sql("UPDATE \"api_pool\" SET \"json_data\" = '{\"uuid\":\"" + p.uuid() + "\",\"name\":\"<sensitive>\"}'");
  // The row object carries the columns it was read with; without reading it again SavePb would
  // still work from the good view.
  row = Stored("Pool", p.uuid());
  auto txn = db().Begin();
  ASSERT_TRUE(txn.ok());
  EXPECT_FALSE(row->SavePb(*txn).ok());
  txn->Rollback();
  // Two rows of one uuid, in a database that kept them under its old,
  // non-unique index.
  Sql("DROP INDEX \"api_pool_uuid_key\"");
  Sql("INSERT INTO \"api_pool\" (\"uuid\", \"slug\", \"name\", \"enabled\") VALUES ('" + p.uuid() + "', 'x', 'y', true)");
  auto txn2 = db().Begin();
  ASSERT_TRUE(txn2.ok());
  // The row object still holds the masked view, yet the error expected below is the one for the
  // doubled uuid, so that check comes before the rebuild.
  auto r = row->SavePb(*txn2);
  txn2->Rollback();
  // The clean-up stands before the assertions so that the index comes back even if they fail. The
  // transaction has to be closed first, as TRUNCATE waits for its locks, and the duplicates must
  // be gone before a unique index can be built.
  Sql("TRUNCATE \"api_pool\"; CREATE UNIQUE INDEX \"api_pool_uuid_key\" ON \"api_pool\" (\"uuid\")");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "Multiple objects present with the same UUID");
}

class LookupsTest : public ModelDbTest {};

// SetDefaultValues returns nothing, so each case is judged by the fields it leaves in the network
// and by what it logs.
TEST_F(LookupsTest, DefaultVrfOfNetworks) {
  Cloud c;
  c.set_uuid("cloud-v-" + serial_);
  c.set_name("cv");
  c.set_vtype(CLOUD_NONE);
  c.set_tenant_uuid("admin");
  ASSERT_TRUE(SaveOnce(*Fresh("Cloud"), &c, nullptr).ok());
  const std::string cloud_id = Scalar("SELECT \"id\" FROM \"api_cloud\" WHERE \"uuid\" = $1", {c.uuid()});
  // The default VRF is the one named "global" in the network's own cloud, so the row carries both
  // that name and the id of the cloud stored above.
  Sql("INSERT INTO \"api_vrfcontext\" (\"uuid\", \"name\", \"tenant_ref_id\", \"cloud_ref_id\") VALUES ('vrf-g-" +
      serial_ + "', 'global', " + admin_id_ + ", " + cloud_id + ")");

  auto txn = db().Begin();
  ASSERT_TRUE(txn.ok());
  Network n;
  n.set_uuid("network-1");
  n.set_name("n");
  // The cloud is given as an API path here and as a bare uuid in the refusal test below; both
  // forms must find it.
  n.set_cloud_uuid("/api/cloud/" + c.uuid());
  ext::SetDefaultValues(&n, "", &*txn);
  EXPECT_EQ(n.vrf_context_uuid(), "vrf-g-" + serial_);

  // A preset VRF is kept and nothing is looked up (an unknown cloud would log).
  testing::LogCapture log;
  Network preset;
  preset.set_uuid("network-2");
  preset.set_name("n2");
  // This cloud does not exist, which makes a needless look-up visible: it would fail and leave the
  // error that is searched for below.
  preset.set_cloud_uuid("cloud-nosuch");
  preset.set_vrf_context_uuid("vrf-preset");
  ext::SetDefaultValues(&preset, "", &*txn);
  EXPECT_EQ(preset.vrf_context_uuid(), "vrf-preset");
  EXPECT_FALSE(log.Contains(google::GLOG_ERROR, "db couldn't find id"));

  // No cloud named Default-Cloud: the name stays, the lookup fails and is logged.
  txn->Rollback();
  Sql("DELETE FROM \"api_cloud\" WHERE \"name\" = 'Default-Cloud'");
  auto txn2 = db().Begin();
  ASSERT_TRUE(txn2.ok());
  Network bare;
  bare.set_uuid("network-3");
  bare.set_name("n3");
  ext::SetDefaultValues(&bare, "", &*txn2);
  // A network without a cloud is given the default cloud's name where a uuid normally stands. With
  // no such row the name stays, and no VRF is set.
  EXPECT_EQ(bare.cloud_uuid(), "Default-Cloud");
  EXPECT_FALSE(bare.has_vrf_context_uuid());
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "db couldn't find id for uuid Default-Cloud"));
  txn2->Rollback();
}

// A read of a save refused for now by the server (a cancelled statement):
// the stored row's read gives the server's failure, its SQLSTATE kept, and
// so does the default VRF look-up of a network (through the transaction it
// fails), so that the save is refused as a refusal that passes, never
// taken for a row that is not stored.
TEST_F(LookupsTest, AReadRefusedForNowFailsTheSaveWithTheServersState) {
  Pool p;
  p.set_uuid("pool-r-" + serial_);
  p.set_name("web");
  Pool stored = p;
  ASSERT_TRUE(SaveOnce(*Fresh("Pool"), &stored, nullptr).ok());
  Cloud c;
  c.set_uuid("cloud-r-" + serial_);
  c.set_name("cr");
  c.set_vtype(CLOUD_NONE);
  c.set_tenant_uuid("admin");
  ASSERT_TRUE(SaveOnce(*Fresh("Cloud"), &c, nullptr).ok());
  // The gates make reads of these two tables fail for the rows chosen by the next call. They are
  // installed after the saves above, which need to read the same tables.
  Sql(testing::ReadGateSql("\"api_pool\""));
  Sql(testing::ReadGateSql("\"api_cloud\""));
  // The pattern matches both uuids stored above, such as "pool-r-" and "cloud-r-" with this test's
  // serial.
  Sql(testing::GateRefuseSql("%-r-" + serial_, "57014", 1000));

  {
    auto txn = db().Begin();
    ASSERT_TRUE(txn.ok());
    auto got = GetFromDb(*txn, "pool", p.uuid(), &p, nullptr, false);
    ASSERT_FALSE(got.ok());
    // The state has to survive the way up through GetFromDb, since it is what marks the failure as
    // one that may pass.
    EXPECT_EQ(infra::SqlState(got.status()), "57014") << got.status();
    EXPECT_TRUE(infra::IsDbRefusalThatMayPass(got.status()));
    txn->Rollback();
  }
  {
    auto txn = db().Begin();
    ASSERT_TRUE(txn.ok());
    Network n;
    n.set_uuid("network-r-" + serial_);
    n.set_name("n");
    n.set_cloud_uuid(c.uuid());
    ext::SetDefaultValues(&n, "", &*txn);
    EXPECT_FALSE(n.has_vrf_context_uuid());
    // This statement reads no table, so it can fail only through the state of the transaction.
    // PostgreSQL itself would answer 25P02 for an aborted transaction; the original 57014 must
    // come back instead, or a passing refusal would look like a different error.
    auto next = txn->Query("SELECT 1");
    ASSERT_FALSE(next.ok());
    EXPECT_EQ(infra::SqlState(next.status()), "57014") << next.status();
    EXPECT_TRUE(infra::IsDbRefusalThatMayPass(next.status()));
    // The message also names the look-up that failed, because the statement that reports the error
    // has nothing to do with it.
    EXPECT_NE(next.status().message().find("default VRF context not read"), std::string::npos) << next.status();
    txn->Rollback();
  }
  // Both gates are lifted so that the cloud is found in the next case and the refusal meets the
  // VRF read alone. The query for the cloud's id just below reads a gated table as well.
  Sql(testing::NoReadGateSql("\"api_pool\""));
  Sql(testing::NoReadGateSql("\"api_cloud\""));
  // The VRF's own read by name refused: no VRF, and the transaction fails
  // with the refusal, not with its abort.
  const std::string cloud_id = Scalar("SELECT \"id\" FROM \"api_cloud\" WHERE \"uuid\" = $1", {c.uuid()});
  Sql("INSERT INTO \"api_vrfcontext\" (\"uuid\", \"name\", \"tenant_ref_id\", \"cloud_ref_id\") VALUES ('vrf-r-" +
      serial_ + "', 'global', " + admin_id_ + ", " + cloud_id + ")");
  Sql(testing::ReadGateSql("\"api_vrfcontext\""));
  // Only the VRF's uuid is refused this time, so the failure has to come from the second of the
  // two look-ups.
  Sql(testing::GateRefuseSql("vrf-r-" + serial_, "57014", 1000));
  {
    auto txn = db().Begin();
    ASSERT_TRUE(txn.ok());
    Network n;
    n.set_uuid("network-r2-" + serial_);
    n.set_name("n");
    n.set_cloud_uuid(c.uuid());
    ext::SetDefaultValues(&n, "", &*txn);
    EXPECT_FALSE(n.has_vrf_context_uuid());
    auto next = txn->Query("SELECT 1");
    ASSERT_FALSE(next.ok());
    EXPECT_EQ(infra::SqlState(next.status()), "57014") << next.status();
    txn->Rollback();
  }
  // The gate belongs to the table and not to the transaction rolled back above, so it has to be
  // removed by a statement of its own.
  Sql(testing::NoReadGateSql("\"api_vrfcontext\""));
}

// GetFromDb returns the stored model and whether the given message equals it. Defaults have to be
// applied before comparing, or a message fresh from a caller would look changed against every
// stored row.
TEST_F(LookupsTest, GetFromDbComparesAfterDefaults) {
  Pool p;
  p.set_uuid("pool-g-" + serial_);
  p.set_name("web");
  // The copy is saved so that the original keeps its fields without defaults for the comparisons
  // below.
  Pool stored = p;
  ASSERT_TRUE(SaveOnce(*Fresh("Pool"), &stored, nullptr).ok());
  auto txn = db().Begin();
  ASSERT_TRUE(txn.ok());

  Pool same = p;  // defaults not yet filled
  auto got = GetFromDb(*txn, "pool", p.uuid(), &same, nullptr, false);
  ASSERT_TRUE(got.ok()) << got.status();
  auto& [m, equal] = *got;
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->ModelName(), "Pool");
  EXPECT_GT(m->GetId(), 0);
  EXPECT_TRUE(equal);

  // A single differing field is enough for unequal, and having no message to compare with counts
  // as unequal too.
  Pool changed = p;
  changed.set_apic_epg_name("e");
  EXPECT_FALSE(GetFromDb(*txn, "pool", p.uuid(), &changed, nullptr, false)->second);
  EXPECT_FALSE(GetFromDb(*txn, "pool", p.uuid(), nullptr, nullptr, false)->second);

  auto none_stored = GetFromDb(*txn, "pool", "pool-nosuch", &same, nullptr, false);
  ASSERT_TRUE(none_stored.ok()) << none_stored.status();
  auto& [unknown, unknown_equal] = *none_stored;
  ASSERT_NE(unknown, nullptr);
  // An unknown uuid gives a model that is not null but has id 0, so callers tell a stored row by
  // its id and not by the pointer.
  EXPECT_EQ(unknown->GetId(), 0);
  EXPECT_FALSE(unknown_equal);
  txn->Rollback();

  // Here a missing cloud is an OK status with a null pointer, so a caller has to check both before
  // using the result.
  auto none = GetCloudPb("cloud-nosuch");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, nullptr);
}

}  // namespace
}  // namespace kuv::models
