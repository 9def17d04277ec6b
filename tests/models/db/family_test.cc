// The model family on Backup and Pool against PostgreSQL and the reference
// cache: inserts, updates in place, the refusals, the diff rows and the
// safety of what is stored.
#include <gtest/gtest.h>

#include <thread>

#include "analytics_profile.pb.h"
#include "backup.pb.h"
#include "models/json_view.h"
#include "pool.pb.h"
#include "vs.pb.h"
#include "vs_runtime.pb.h"
#include "tests/models/db/model_fixture.h"

namespace kuv::models {
namespace {

using nlohmann::json;

// An empty uuid leaves the field unset, which makes the next save a first save: the model then
// writes a generated "pool-" uuid into the message.
Pool MakePool(const std::string& uuid, const std::string& name) {
  Pool p;
  if (!uuid.empty()) p.set_uuid(uuid);
  p.set_name(name);
  return p;
}

class BackupModelTest : public ModelDbTest {};

TEST_F(BackupModelTest, InsertThenUpdateInPlace) {
  Backup b;
  b.set_uuid("");
  b.set_file_name("f.tar");
  b.set_tenant_uuid("admin");
  auto m = Fresh("Backup");
  // The result has two layers: the status says whether the save ran and was committed, and the
  // bool inside says whether it created a row (true) or not (false).
  auto created = SaveOnce(*m, &b, nullptr);
  ASSERT_TRUE(created.ok()) << created.status();
  EXPECT_TRUE(*created);
  ASSERT_EQ(b.uuid().rfind("backup-", 0), 0u) << b.uuid();
  // The 7 characters of "backup-" plus the 36 of a uuid in text form.
  EXPECT_EQ(b.uuid().size(), 7u + 36u);

  auto row = Stored("Backup", b.uuid());
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->GetUuid(), b.uuid());
  EXPECT_EQ(row->slug(), b.uuid());
  EXPECT_EQ(row->last_modified(), "");
  EXPECT_EQ(row->Column("file_name"), "f.tar");
  EXPECT_EQ(row->Column("tenant_ref_id"), admin_id_);
  // The same tenant has two forms: the column holds its row id, the JSON view a path built from
  // its uuid. The url is not a message field; it is derived from the uuid.
  EXPECT_EQ(row->Json(), json({{"file_name", "f.tar"},
                               {"tenant_ref", "/api/tenant/admin"},
                               {"url", "/api/backup/" + b.uuid()},
                               {"uuid", b.uuid()}}));
  auto back = row->Protobuf();
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->SerializeAsString(), b.SerializeAsString());
  // Kept to show later that the second save updated this very row instead of deleting it and
  // inserting another.
  const int64_t id = row->GetId();

  // A stored _last_modified survives a save from a message.
  Sql("UPDATE \"api_backup\" SET \"_last_modified\" = '1700000000' WHERE \"id\" = " + std::to_string(id));
  // The first save wrote the new uuid into b, so this second save addresses the same row.
  b.set_file_name("g.tar");
  auto again = SaveOnce(*Fresh("Backup"), &b, nullptr);
  ASSERT_TRUE(again.ok()) << again.status();
  EXPECT_FALSE(*again);
  row = Stored("Backup", b.uuid());
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->GetId(), id);
  EXPECT_EQ(row->slug(), b.uuid());
  EXPECT_EQ(row->last_modified(), "1700000000");
  EXPECT_EQ(row->Column("file_name"), "g.tar");
  EXPECT_EQ(Count("api_backup"), 1);
  EXPECT_TRUE(Diffs().empty());  // Backup records no diffs

  // The native form adds the row's own columns to the message's view, which is why _last_modified
  // appears here although the JSON compared above had no such key.
  auto native = row->ToNative();
  ASSERT_TRUE(native.ok());
  EXPECT_EQ((*native)["file_name"], "g.tar");
  EXPECT_EQ((*native)["_last_modified"], "1700000000");
  EXPECT_EQ((*native)["uuid"], b.uuid());
}

TEST_F(BackupModelTest, NoCreateBothWaysAndRefusals) {
  Backup b;
  b.set_uuid("backup-missing");
  b.set_file_name("f.tar");
  // With a uuid that has no row, no_create turns the save into a not-found error.
  auto r = SaveOnce(*Fresh("Backup"), &b, nullptr, /*no_create=*/true);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(infra::IsDbNotFound(r.status())) << r.status();

  // Without a uuid the same flag is no error: the save reports ok with false and writes nothing.
  // Callers must therefore not read false as proof that a row exists.
  Backup fresh;
  fresh.set_uuid("");
  fresh.set_file_name("f.tar");
  r = SaveOnce(*Fresh("Backup"), &fresh, nullptr, /*no_create=*/true);
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_FALSE(*r);
  EXPECT_EQ(fresh.uuid().rfind("backup-", 0), 0u);  // the message keeps its new uuid
  EXPECT_EQ(Count("api_backup"), 0);

  // Wrong kinds: a runtime message, a message of another type, none.
  VirtualServiceRuntime rt;
  rt.set_uuid("x");
  Pool pool = MakePool("pool-1", "p");
  // The second case passes no message but does pass a runtime one, and still expects the runtime
  // error, so that check has to come before the one for a missing message.
  struct Case {
    google::protobuf::Message* pb;
    google::protobuf::Message* rt;
    const char* error;
  } cases[] = {
      {&b, &rt, "cannot use runtime pb"},
      {nullptr, &rt, "cannot use runtime pb"},
      {&pool, nullptr, "takes a Backup message, not Pool"},
      {nullptr, nullptr, "none"},
  };
  for (const Case& c : cases) {
    auto got = SaveOnce(*Fresh("Backup"), c.pb, c.rt);
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.status().message().find(c.error), std::string::npos) << got.status();
  }
  EXPECT_EQ(Count("api_backup"), 0);
}

// An update writes what the message gives over the stored row: a column
// whose key the message leaves out keeps what the row held.
TEST_F(BackupModelTest, AColumnTheMessageLeavesOutKeepsItsStoredValue) {
  Backup b;
  b.set_uuid("backup-keep");
  b.set_file_name("f.tar");
  b.set_tenant_uuid("admin");
  ASSERT_TRUE(SaveOnce(*Fresh("Backup"), &b, nullptr).ok());
  // The tenant is left unset on purpose. After the save the column still holds the admin row id
  // while the JSON view, built from the new message alone, has no tenant_ref; the two may differ
  // by design of the update.
  Backup without;
  without.set_uuid("backup-keep");
  without.set_file_name("g.tar");
  auto r = SaveOnce(*Fresh("Backup"), &without, nullptr);
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_FALSE(*r);
  auto row = Stored("Backup", "backup-keep");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->Column("file_name"), "g.tar");
  EXPECT_EQ(row->Column("tenant_ref_id"), admin_id_);
  EXPECT_FALSE(row->Json().contains("tenant_ref"));
  EXPECT_EQ(row->slug(), "backup-keep");
}

// A save refused for want of its row leaves the caller's message as it was
// given: no defaults, no uuid of its own.
TEST_F(ModelDbTest, ARefusedUpdateLeavesTheMessageAsGiven) {
  Backup backup;
  backup.set_uuid("backup-missing");
  backup.set_file_name("f.tar");
  Pool pool = MakePool("pool-missing", "p");
  VirtualService vs;
  vs.set_uuid("virtualservice-missing");
  vs.set_name("v");
  AnalyticsProfile analytics;  // whose defaults fill many fields
  analytics.set_uuid("analyticsprofile-missing");
  analytics.set_name("a");
  // The loop works through the base class and takes the model's name from the descriptor, so a
  // further model needs only its message added to this list.
  for (google::protobuf::Message* pb :
       std::initializer_list<google::protobuf::Message*>{&backup, &pool, &vs, &analytics}) {
    const std::string model = pb->GetDescriptor()->name();
    // The partial form does not insist that required fields are set, which these sparse messages
    // may not satisfy. Comparing bytes catches any field that the refused save filled in, even one
    // set to its default value.
    const std::string given = pb->SerializePartialAsString();
    auto r = SaveOnce(*Fresh(model), pb, nullptr, /*no_create=*/true);
    ASSERT_FALSE(r.ok()) << model;
    EXPECT_TRUE(infra::IsDbNotFound(r.status())) << model << ": " << r.status();
    EXPECT_EQ(pb->SerializePartialAsString(), given) << model << " now " << pb->ShortDebugString();
  }
}

TEST_F(BackupModelTest, MissingTenantFailsWithNothingWritten) {
  Backup b;
  b.set_uuid("backup-t");
  b.set_file_name("f.tar");
  b.set_tenant_uuid("tenant-nosuch");
  auto r = SaveOnce(*Fresh("Backup"), &b, nullptr);
  ASSERT_FALSE(r.ok());
  // The tenant uuid has to be turned into a row id for tenant_ref_id. When that lookup fails the
  // save returns an error and SaveOnce rolls back, hence the count of 0.
  EXPECT_EQ(r.status().message(), "db couldn't find id for uuid tenant-nosuch");
  EXPECT_EQ(Count("api_backup"), 0);
}

TEST_F(BackupModelTest, HostileTextStoredAndReadBackUnchanged) {
  // Holds a single quote, double quotes, a comment marker and a trailing backslash, each of which
  // would change the statement or the value if it were pasted into SQL text as it is.
  const std::string hostile = "x'; DROP TABLE \"api_backup\"; --\"\\";
  Backup b;
  b.set_uuid("backup-" + hostile);
  b.set_file_name(hostile + "<script>");
  ASSERT_TRUE(SaveOnce(*Fresh("Backup"), &b, nullptr).ok());
  auto row = Stored("Backup", b.uuid());
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->GetUuid(), b.uuid());
  EXPECT_EQ(row->Column("file_name"), b.file_name());
  auto back = row->Protobuf();
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->SerializeAsString(), b.SerializeAsString());
  // Only the stored JSON text is free of '<'; the column and the message compared above still give
  // the raw character.
  EXPECT_EQ(row->json_data().find('<'), std::string::npos);  // escaped by the one writer
}

class PoolModelTest : public ModelDbTest {};

TEST_F(PoolModelTest, DiffRowsCreateChangeNoneAndSkip) {
  Pool p = MakePool("", "web");
  auto m = Fresh("Pool");
  auto r = SaveOnce(*m, &p, nullptr);
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_TRUE(*r);
  ASSERT_EQ(p.uuid().rfind("pool-", 0), 0u);
  auto diffs = Diffs();
  ASSERT_EQ(diffs.size(), 1u);
  // A diff row is keyed by model name and uuid, joined by a colon.
  EXPECT_EQ(diffs[0].first, "Pool:" + p.uuid());
  EXPECT_TRUE(json::parse(diffs[0].second).contains("create"));

  // Equal after defaults: the row is rewritten, no diff row.
  Pool same = MakePool(p.uuid(), "web");
  r = SaveOnce(*Fresh("Pool"), &same, nullptr);
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_FALSE(*r);
  EXPECT_EQ(Diffs().size(), 1u);

  // A change: only the changed field.
  Pool changed = MakePool(p.uuid(), "web");
  changed.set_apic_epg_name("epg-1");
  ASSERT_TRUE(SaveOnce(*Fresh("Pool"), &changed, nullptr).ok());
  diffs = Diffs();
  ASSERT_EQ(diffs.size(), 2u);
  json update = json::parse(diffs[1].second)["update"];
  // Exactly one entry: the uuid, the name and the filled defaults are equal on both sides and must
  // not be listed. Paths in a diff start at "root".
  ASSERT_EQ(update.size(), 1u) << diffs[1].second;
  EXPECT_EQ(update[0]["to"], "root.apic_epg_name");
  EXPECT_EQ(update[0]["after"], "epg-1");

  // skipSaveDiff: no diff even though the message changed.
  Pool skipped = MakePool(p.uuid(), "web2");
  // The two bare false arguments are no_create and preserve_config, so this is an ordinary update
  // apart from the diff.
  ASSERT_TRUE(SaveOnce(*Fresh("Pool"), &skipped, nullptr, false, false, /*skip_save_diff=*/true).ok());
  EXPECT_EQ(Diffs().size(), 2u);

  // The column of a key the message no longer sets keeps its value.
  auto row = Stored("Pool", p.uuid());
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->Column("name"), "web2");
  EXPECT_EQ(row->Column("apic_epg_name"), "epg-1");
  EXPECT_FALSE(row->Json().contains("apic_epg_name"));
}

TEST_F(PoolModelTest, StoredRowThatDoesNotDecode) {
  Pool p = MakePool("pool-bad", "web");
  ASSERT_TRUE(SaveOnce(*Fresh("Pool"), &p, nullptr).ok());
  // Clearing json_data as well leaves the plain columns as the only readable source. The statement
  // has no WHERE clause, which is fine because SetUp emptied the table and this test saved one
  // row.
  Sql("UPDATE \"api_pool\" SET \"pb_data\" = '\\xff00ff'::bytea, \"json_data\" = NULL");
  auto row = Stored("Pool", "pool-bad");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->Protobuf(), nullptr);
  EXPECT_EQ(row->ProtobufGeneric(), nullptr);
  auto native = row->ToNative();  // only the written-back columns
  ASSERT_TRUE(native.ok());
  // Comparing the whole object also shows that no other key appears, and that columns without a
  // value come back as "" rather than being dropped.
  EXPECT_EQ(*native, json({{"uuid", "pool-bad"},
                           {"name", "web"},
                           {"apic_epg_name", ""},
                           {"ipaddrgroup_ref", ""},
                           {"_last_modified", ""}}));
  // Saving over it succeeds and records a creation.
  Pool again = MakePool("pool-bad", "web");
  ASSERT_TRUE(SaveOnce(*Fresh("Pool"), &again, nullptr).ok());
  auto diffs = Diffs();
  // The old message cannot be read, so there is nothing to compare with: the diff is recorded as a
  // creation even though the row already existed.
  ASSERT_EQ(diffs.size(), 2u);
  EXPECT_TRUE(json::parse(diffs[1].second).contains("create"));
}

TEST_F(PoolModelTest, ColumnsFromTheViewAndWrongJsonTypes) {
  Pool p = MakePool("pool-c", "web");
  p.set_ipaddrgroup_uuid("ipaddrgroup-1");
  p.set_enabled(false);
  p.set_tenant_uuid("admin");
  ASSERT_TRUE(SaveOnce(*Fresh("Pool"), &p, nullptr).ok());
  auto row = Stored("Pool", "pool-c");
  ASSERT_NE(row, nullptr);
  // No row exists for ipaddrgroup-1, and the save still succeeds: this column stores the uuid as
  // text, while the tenant and cloud columns below store row ids that must be found.
  EXPECT_EQ(row->Column("ipaddrgroup_ref"), "ipaddrgroup-1");
  EXPECT_EQ(row->Column("enabled"), "false");
  EXPECT_EQ(row->Column("tenant_ref_id"), admin_id_);
  // The message names no cloud; the id is that of the "Default-Cloud" row which SetUp inserts for
  // each test.
  EXPECT_EQ(row->Column("cloud_ref_id"), cloud_id_);  // the default cloud
  auto native = row->ToNative();
  ASSERT_TRUE(native.ok());
  EXPECT_EQ((*native)["ipaddrgroup_ref"], "ipaddrgroup-1");  // the column's bare uuid
  EXPECT_EQ((*native)["tenant_ref"], "/api/tenant/admin");

  // Each view has one value of the wrong JSON type, and the error has to name that key, quotes
  // included.
  struct {
    json view;
    const char* key;
  } cases[] = {
      {{{"uuid", "pool-c"}, {"name", 5}}, "\"name\""},
      {{{"uuid", "pool-c"}, {"enabled", "yes"}}, "\"enabled\""},
      {{{"uuid", "pool-c"}, {"tenant_ref", true}}, "\"tenant_ref\""},
      {{{"uuid", 7}}, "\"uuid\""},
  };
  for (auto& c : cases) {
    auto txn = db().Begin();
    ASSERT_TRUE(txn.ok());
    Model m(*FindModelSpec("Pool"));
    absl::Status s = m.FromNative(c.view, *txn);
    // Rolled back before the assertions, because a failing ASSERT returns from the test at once.
    txn->Rollback();
    ASSERT_FALSE(s.ok()) << c.view.dump();
    EXPECT_NE(s.message().find(c.key), std::string::npos) << s;
  }
}

TEST_F(PoolModelTest, RollbackLeavesTheReferenceCacheUntouched) {
  Pool p = MakePool("pool-rb", "web");
  // Declared outside the callback, which hands back only pointers to the model and the message;
  // both must outlive the call that uses them.
  Model m(*FindModelSpec("Pool"));
  infra::DbCache cache = Cache();
  // Not allowed to update: the first save creates, so make the row exist first.
  ASSERT_TRUE(SaveOnce(*Fresh("Pool"), &p, nullptr).ok());
  // Drops what the first save logged, so that the log read below reflects only the refused save.
  env_->cache_client()->Do({"REFCACHE.LOGRESET"}).IgnoreError();
  // The callback only names what to save. The row exists by now, so the save would be an update,
  // and with allow_update false it is refused.
  auto r = infra::TransactFor(db(), cache, /*allow_create=*/true, /*allow_update=*/false, false,
                              [&](infra::DbTransaction&, infra::DbCache&) -> absl::StatusOr<infra::ModelAndMessages> {
                                return infra::ModelAndMessages{&m, &p, nullptr};
                              });
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(CacheLog().empty());
  EXPECT_EQ(Diffs().size(), 1u);  // only the first save's creation

  // The same save allowed to update reaches the cache after its commit.
  Model m2(*FindModelSpec("Pool"));
  r = infra::TransactFor(db(), cache, true, true, false,
                         [&](infra::DbTransaction&, infra::DbCache&) -> absl::StatusOr<infra::ModelAndMessages> {
                           return infra::ModelAndMessages{&m2, &p, nullptr};
                         });
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_FALSE(CacheLog().empty());
}

TEST_F(PoolModelTest, ConcurrentSaversGetConsecutiveVersions) {
  // The row is created before the threads start, so both savers only update. This creation
  // accounts for the extra 1 in the totals below.
  Pool p = MakePool("pool-cc", "web");
  ASSERT_TRUE(SaveOnce(*Fresh("Pool"), &p, nullptr).ok());
  constexpr int kRounds = 10;
  auto saver = [&](const std::string& prefix) {
    for (int i = 0; i < kRounds; ++i) {
      Pool q = MakePool("pool-cc", "web");
      // The values run a0 to a9 and b0 to b9, so no save repeats the stored value and each one
      // must record a diff. Equal messages would record none and break the count.
      q.set_apic_epg_name(prefix + std::to_string(i));
      auto r = SaveOnce(*Fresh("Pool"), &q, nullptr);
      EXPECT_TRUE(r.ok()) << r.status();
    }
  };
  std::thread a(saver, "a");
  std::thread b(saver, "b");
  a.join();
  b.join();
  auto versions = Scalar("SELECT string_agg(\"version\"::text, ',' ORDER BY \"version\") FROM \"infrastructure_diff\"");
  // Gives the span of versions and the number of rows, here 21/21 for 1 + 2 * 10 saves. A skipped
  // version would give 22/21; the list in versions is only printed on failure.
  auto bounds = Scalar("SELECT (max(\"version\") - min(\"version\") + 1)::text || '/' || count(*)::text FROM \"infrastructure_diff\"");
  // Every save changed the epg name, each diff follows the one before.
  EXPECT_EQ(bounds, std::to_string(1 + 2 * kRounds) + "/" + std::to_string(1 + 2 * kRounds)) << versions;
  auto diffs = Diffs();
  ASSERT_EQ(diffs.size(), 1u + 2 * kRounds);
  // Each update starts from what the save before it stored.
  std::string last;
  // Starts at 1 because entry 0 is the creation, and the first update has no earlier "after" to
  // match. From then on, if one update ends at "a0" the next must have "a0" as its "before"; two
  // savers that had read the same stored row would break this chain.
  for (size_t i = 1; i < diffs.size(); ++i) {
    json u = json::parse(diffs[i].second)["update"][0];
    if (i > 1) EXPECT_EQ(u.value("before", json()).dump(), last) << i;
    last = u["after"].dump();
  }
}

}  // namespace
}  // namespace kuv::models
