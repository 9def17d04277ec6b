// Get over real gRPC: objects as they stood at a version, rebuilt from the
// diff table, and the tenant rules.
#include "google/protobuf/util/message_differencer.h"
#include "tests/sedatastore/db/served_fixture.h"
#include "tests/support/log_capture.h"

namespace kuv::controller::sedatastore {
namespace {

using google::protobuf::util::MessageDifferencer;

// The cases rely on two askers: se-1 is an admin SE and sees every tenant's objects, while se-2
// belongs to t1 and sees only t1's and admin's.
class SeDatastoreGet : public ServedSds {
 protected:
  void SetUp() override {
    ServedSds::SetUp();
    // A failed ASSERT in the base only returns from the base's SetUp, so this one has to stop by
    // itself before it uses the controller.
    if (HasFatalFailure()) return;
    // One diff before Setup: the table's floor is version 1.
    UpdatePoolP(1);
    // Stores the pool as UpdatePoolP left it, so that the stored object agrees with the diff just
    // recorded; undoing diffs from an older copy would give a wrong result.
    ASSERT_TRUE(controller_->Put("pool", "pool-p", &pool_p_).ok());
    for (auto [uuid, tenant] : {std::pair{"pool-t1", "t1"}, std::pair{"pool-t2", "t2"}}) {
      Pool p = MakePool(uuid, uuid);
      p.set_tenant_uuid(tenant);
      ASSERT_TRUE(controller_->Put("pool", uuid, &p).ok());
    }
    for (const char* uuid : {"t1", "t2", "admin"}) {
      Tenant t;
      t.set_uuid(uuid);
      t.set_name(uuid);
      ASSERT_TRUE(controller_->Put("tenant", uuid, &t).ok());
    }
    // Last, so that the store starts with the pools and tenants above already in the database.
    SetUpStore();
  }

  // Asks as the given SE. Cases that check only the status leave out null, and the reply then goes
  // to a local object.
  grpc::Status Get(const std::string& se, const std::string& table, const std::string& uuid, int64_t version,
                   SeDatastoreObject* out = nullptr) {
    SeDatastoreObject ignored;
    return Se(se).Get(table, uuid, version, out ? out : &ignored);
  }
};

struct GetCase {
  const char* name;
  std::string se;
  std::string table;
  std::string uuid;
  int64_t version;  // -1: the current version
  grpc::StatusCode code;
  std::string text;
};

TEST_F(SeDatastoreGet, RulesAsATable) {
  // Read once and used both in the requests and in the expected texts, which name the version. No
  // case records a diff, so it holds for the whole table.
  const int64_t curr = store().CurrVersion();
  const GetCase cases[] = {
      {"below the floor", "se-1", "pool", "pool-p", 0, grpc::StatusCode::INVALID_ARGUMENT,
       "requested version is too old"},
      {"at the floor", "se-1", "pool", "pool-p", 1, grpc::StatusCode::OK, ""},
      {"above the current version", "se-1", "pool", "pool-p", curr + 10, grpc::StatusCode::OK, ""},
      {"mixed-case table", "se-1", "Pool", "pool-p", -1, grpc::StatusCode::OK, ""},
      {"virtual service itself", "se-1", "virtualservice", "vs-a", -1, grpc::StatusCode::INVALID_ARGUMENT,
       "bad model for get: virtualservice"},
      {"virtual service runtime", "se-1", "VirtualServiceRuntime", "vs-a", -1, grpc::StatusCode::INVALID_ARGUMENT,
       "bad model for get: virtualserviceruntime"},
      {"unknown model", "se-1", "poo_", "pool-p", -1, grpc::StatusCode::INVALID_ARGUMENT, "bad model for get: poo_"},
      {"view of a placed virtual service", "se-1", "virtualservicese", "vs-a", -1, grpc::StatusCode::OK, ""},
      {"view on an SE without it", "se-2", "virtualservicese", "vs-a", -1, grpc::StatusCode::NOT_FOUND,
       "requested vs that isn't placed on this se"},
      {"unknown object", "se-1", "pool", "pool-zz", -1, grpc::StatusCode::NOT_FOUND,
       "unable to find pool at version " + std::to_string(curr)},
      {"wildcard uuid", "se-1", "pool", "pool-%", -1, grpc::StatusCode::NOT_FOUND,
       "unable to find pool at version " + std::to_string(curr)},
      // Tenants: admin objects for all, own tenant's, admin SEs see all.
      {"admin object to a tenant SE", "se-2", "pool", "pool-p", -1, grpc::StatusCode::OK, ""},
      {"own tenant's object", "se-2", "pool", "pool-t1", -1, grpc::StatusCode::OK, ""},
      {"other tenant's object", "se-2", "pool", "pool-t2", -1, grpc::StatusCode::PERMISSION_DENIED,
       "se does not have permission to see this object"},
      {"admin SE, any tenant", "se-1", "pool", "pool-t2", -1, grpc::StatusCode::OK, ""},
      {"own tenant object", "se-2", "tenant", "t1", -1, grpc::StatusCode::OK, ""},
      {"admin tenant object", "se-2", "tenant", "admin", -1, grpc::StatusCode::OK, ""},
      {"other tenant object", "se-2", "tenant", "t2", -1, grpc::StatusCode::PERMISSION_DENIED,
       "se does not have permission to see this object"},
  };
  for (const GetCase& c : cases) {
    SeDatastoreObject out;
    // Any negative version becomes curr, so the table cannot ask for a truly negative one; the
    // case below the floor uses 0, which is sent as it is.
    grpc::Status s = Get(c.se, c.table, c.uuid, c.version < 0 ? curr : c.version, &out);
    EXPECT_EQ(s.error_code(), c.code) << c.name << ": " << s.error_message();
    // An OK status has an empty message, so the same comparison serves the cases that succeed,
    // whose text is "".
    EXPECT_EQ(s.error_message(), c.text) << c.name;
    if (s.ok()) EXPECT_NE(out.value_case(), SeDatastoreObject::VALUE_NOT_SET) << c.name;
  }
  SeDatastoreObject view;
  ASSERT_TRUE(Get("se-1", "virtualservicese", "vs-a", curr, &view).ok());
  EXPECT_EQ(view.virtualservicese_object().uuid(), "vs-a");

  // An identifier from outside reaches the log escaped.
  {
    testing::LogCapture log;
    // Written out raw, the line break in this uuid would start a new log line that looks like an
    // error entry.
    EXPECT_EQ(Get("se-1", "pool", "pool-x\nE1219 forged", curr).error_code(), grpc::StatusCode::NOT_FOUND);
    for (const auto& line : log.Lines()) EXPECT_EQ(line.text.find("\nE1219"), std::string::npos) << line.text;
    // The literal holds a backslash and an n, not a line break. This also shows that the uuid was
    // logged at all; the loop above would pass on an empty log.
    EXPECT_TRUE(log.Contains(google::GLOG_INFO, "pool-x\\nE1219 forged"));
  }

  // The asking SE must be the token's.
  SeDatastoreObject out;
  // The client of se-1 names se-2 as the asker. Both may read pool-p, as the table shows, so the
  // refusal comes from the mismatch and not from the tenant rules.
  grpc::Status other = Se("se-1").Get("pool", "pool-p", curr, &out, "se-2");
  EXPECT_EQ(other.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(other.error_message(), "failed to authenticate");
}

TEST_F(SeDatastoreGet, HistoryRebuiltFromTheDiffTable) {
  const int64_t before_r = store().CurrVersion();
  // R created after before_r; Q and a t2 pool deleted after it.
  Pool r = MakePool("pool-r", "r");
  // A null before-image records a creation and a null after-image a deletion; an update gives
  // both.
  ASSERT_TRUE(controller_->RecordDiff("Pool", "pool-r", nullptr, &r).ok());
  ASSERT_TRUE(controller_->RecordDiff("Pool", "pool-q", &pool_q_, nullptr).ok());
  Pool t2 = MakePool("pool-t2", "pool-t2");
  t2.set_tenant_uuid("t2");
  ASSERT_TRUE(controller_->RecordDiff("Pool", "pool-t2", &t2, nullptr).ok());
  // P as it stood now, then 250 changes of it (three pages to undo), with
  // a neighbour whose uuid a wildcard would match.
  const Pool p_then = pool_p_;
  // Taken from the controller, since the store follows the diff table at its own pace and may
  // still be behind here.
  const int64_t then = controller_->NewestVersion();
  Pool neighbour = MakePool("pool-pX", "n");
  ASSERT_TRUE(controller_->RecordDiff("Pool", "pool-pX", nullptr, &neighbour).ok());
  UpdatePoolP(137);
  const Pool p_mid = pool_p_;
  // The creation of pool-pX and 137 changes of P lie between, so mid is then + 138. A read at mid
  // has to undo only the last 113 changes, one at then all 250.
  const int64_t mid = controller_->NewestVersion();
  UpdatePoolP(113);
  Pool n2 = neighbour;
  n2.set_name("n2");
  ASSERT_TRUE(controller_->RecordDiff("Pool", "pool-pX", &neighbour, &n2).ok());
  // The reads below start from the store's current objects, so it must first have followed every
  // diff recorded above.
  ASSERT_TRUE(StoreCaughtUp());

  SeDatastoreObject out;
  grpc::Status created_later = Get("se-1", "pool", "pool-r", before_r, &out);
  EXPECT_EQ(created_later.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(created_later.error_message(), "unable to find pool at version " + std::to_string(before_r));
  // Q no longer exists at the current version; its content can only come from the before-image in
  // its deletion diff.
  ASSERT_TRUE(Get("se-1", "pool", "pool-q", before_r, &out).ok());
  EXPECT_EQ(out.pool_object().name(), "q");
  // Rebuilt, then refused by the tenant rules; an admin SE gets it.
  EXPECT_EQ(Get("se-2", "pool", "pool-t2", before_r).error_code(), grpc::StatusCode::PERMISSION_DENIED);
  ASSERT_TRUE(Get("se-1", "pool", "pool-t2", before_r, &out).ok());
  EXPECT_EQ(out.pool_object().tenant_uuid(), "t2");

  for (auto [version, want] : {std::pair{then, &p_then}, std::pair{mid, &p_mid}}) {
    ASSERT_TRUE(Get("se-1", "pool", "pool-p", version, &out).ok());
    // Compares the whole message, so a single change left undone, or one undone too many, shows in
    // whichever field it touched.
    EXPECT_TRUE(MessageDifferencer::Equals(out.pool_object(), *want))
        << version << ": " << out.pool_object().ShortDebugString() << " vs " << want->ShortDebugString();
  }
  // Wildcards in the uuid or table match nothing but themselves.
  EXPECT_EQ(Get("se-1", "pool", "pool-p_", then).error_code(), grpc::StatusCode::NOT_FOUND);
  // As SQL LIKE patterns, pool-p% would match both pool-p and pool-pX, and pool-p_ would match
  // pool-pX.
  EXPECT_EQ(Get("se-1", "pool", "pool-p%", then).error_code(), grpc::StatusCode::NOT_FOUND);
  // The version after then is the one that created the neighbour, so its later renaming to n2 must
  // be undone while the creation stays.
  ASSERT_TRUE(Get("se-1", "pool", "pool-pX", then + 1, &out).ok());
  EXPECT_EQ(out.pool_object().name(), "n");
}

// The tenant rules hold for the object as it stood at the asked version: a
// pool moved from t2 to admin is not shown to a t1 SE as it was in t2.
TEST_F(SeDatastoreGet, TenantOfTheAskedVersion) {
  Pool in_t2 = MakePool("pool-m", "m");
  in_t2.set_tenant_uuid("t2");
  ASSERT_TRUE(controller_->RecordDiff("Pool", "pool-m", nullptr, &in_t2).ok());
  const int64_t then = controller_->NewestVersion();
  Pool moved = in_t2;
  moved.set_tenant_uuid("admin");
  // Only the tenant differs between the two versions, so the different answers to se-2 below can
  // come from nothing else.
  ASSERT_TRUE(controller_->RecordDiff("Pool", "pool-m", &in_t2, &moved).ok());
  const int64_t now = controller_->NewestVersion();
  ASSERT_TRUE(StoreCaughtUp());

  SeDatastoreObject out;
  grpc::Status refused = Get("se-2", "pool", "pool-m", then, &out);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(refused.error_message(), "se does not have permission to see this object");
  // Checked while out is still fresh: the reads below fill it, and an object left from them would
  // hide what the refused call returned.
  EXPECT_FALSE(out.has_pool_object()) << out.ShortDebugString();
  ASSERT_TRUE(Get("se-2", "pool", "pool-m", now, &out).ok());
  EXPECT_EQ(out.pool_object().tenant_uuid(), "admin");
  ASSERT_TRUE(Get("se-1", "pool", "pool-m", then, &out).ok());
  EXPECT_EQ(out.pool_object().tenant_uuid(), "t2");
}

// A walk whose snapshot predates a clean-up pass must not return the object
// with too few diffs undone.
class SeDatastoreWalkRace : public SdsTest {};

TEST_F(SeDatastoreWalkRace, CleanupDuringAWalkGivesTooOld) {
  Pool p = MakePool("pool-p", "p");
  // Versions 1 to 5 rename the pool to p0 up to p4, so version 2 is p1. Each round's result is the
  // next one's before-image, which keeps the diffs in one chain.
  for (int i = 0; i < 5; ++i) {
    Pool next = p;
    next.set_name("p" + std::to_string(i));
    ASSERT_TRUE(controller_->RecordDiff("Pool", "pool-p", &p, &next).ok());
    p = next;
  }
  ASSERT_TRUE(controller_->Put("pool", "pool-p", &p).ok());
  // An empty change far ahead lifts the current version to 1500000. As 1500000 - 1 is over
  // 1000000, the pass will cut everything below 500000, all five renamings included.
  Sql("INSERT INTO infrastructure_diff (version, model_uuid, payload) VALUES "
      "(1500000, 'Pool:pool-q', '{\"update\": []}')");
  SeDatastore& s = MakeStore();
  ASSERT_TRUE(s.SetupWithoutWatcher().ok());
  ASSERT_EQ(s.MinVersion(), 1);
  // Kept as a Get would hold it that read the oldest version just before the pass.
  const int64_t stale_min = s.MinVersion();
  MessagePtr current = s.Stored({"pool", "pool-p", ""});
  ASSERT_NE(current, nullptr);
  // Before the pass the walk is exact.
  MessagePtr at2;
  // Undoes versions 5, 4 and 3 and stops at 2, leading from p4 back to p1.
  ASSERT_TRUE(s.WalkBack({"pool", "pool-p", ""}, current, stale_min, 2, s.CurrVersion(), &at2).ok());
  EXPECT_EQ(dynamic_cast<const Pool&>(*at2).name(), "p1");
  // Run by hand between two walks with the same arguments, which gives the order of the race
  // without depending on timing.
  s.CleanupDiffQueue();
  ASSERT_EQ(s.MinVersion(), 500000);
  MessagePtr raced;
  // The stale minimum 1 still allows version 2, but the diffs are gone. A walk that trusted it
  // would find nothing to undo and return p4 as version 2.
  grpc::Status st = s.WalkBack({"pool", "pool-p", ""}, current, stale_min, 2, s.CurrVersion(), &raced);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), "requested version is too old");
  // A refused walk leaves the output unset, so no half-undone object can reach a caller.
  EXPECT_EQ(raced, nullptr);
}

}  // namespace
}  // namespace kuv::controller::sedatastore
