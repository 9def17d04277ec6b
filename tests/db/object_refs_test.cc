// What the reference cache records for a saved object, with the default
// finder: every reference kind but SE and file references, nested ones too.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common.pb.h"
#include "pool.pb.h"
#include "tests/db/db_fixture.h"
#include "vs.pb.h"

namespace kuv::dbtest {
namespace {

// Membership whatever the position, so the checks below do not depend on the order in which the
// cache returns references.
bool Has(const std::vector<infra::ModelRef> &refs, const infra::ModelRef &want) {
  return std::find(refs.begin(), refs.end(), want) != refs.end();
}

TEST_F(DbTest, SavedVirtualServiceRecordsEveryKindOfReferenceAsChildren) {
  infra::DbCache cache = Cache();
  VirtualService vs;
  vs.set_uuid("vs-1");
  vs.set_name("vs");
  vs.set_pool_uuid("pool-1");                                 // refers_to
  vs.set_application_profile_uuid("appprof-1");               // refers_to
  vs.set_network_profile_uuid("netprof-1");                   // refers_to
  vs.set_se_group_uuid("seg-1");                              // weak_refers_to
  vs.set_tenant_uuid("tenant-1");                             // belongs_to
  vs.set_vsvip_uuid("vsvip-1");                               // hyperlink_to
  vs.add_http_policies()->set_http_policy_set_uuid("hps-1");  // nested
  vs.set_network_uuid("net-deprecated");                      // deprecated: never recorded
  // Nothing this test names is saved except the virtual service, so the links checked below must
  // come from the fields set on it.
  ASSERT_TRUE(cache.Save("vs-1", &vs, nullptr).ok());

  auto children = cache.GetChildren("vs-1", vs, {});
  ASSERT_TRUE(children.ok()) << children.status();
  for (const infra::ModelRef &want : std::vector<infra::ModelRef>{
           {"pool", "pool-1", "config"},
           {"applicationprofile", "appprof-1", "config"},
           {"networkprofile", "netprof-1", "config"},
           {"serviceenginegroup", "seg-1", "config"},
           {"tenant", "tenant-1", "config"},
           {"vsvip", "vsvip-1", "config"},
           {"httppolicyset", "hps-1", "config"},
       }) {
    EXPECT_TRUE(Has(*children, want)) << want.GetModel() << " " << want.GetUuid();
  }
  // Eight references are set and one is deprecated, which leaves seven. As the seven wanted ones
  // differ from each other and were each looked for above, this count also rules out extras and
  // duplicates.
  EXPECT_EQ(children->size(), 7u);
  // Compares the uuid alone, so the deprecated reference is caught under whatever model name it
  // might be recorded.
  for (const auto &c : *children) EXPECT_NE(c.GetUuid(), "net-deprecated");

  // The message stays empty and unsaved: the uuid passed beside it names the object whose parents
  // are wanted.
  Pool pool;
  auto parents = cache.GetParents("pool-1", pool, {});
  ASSERT_TRUE(parents.ok()) << parents.status();
  EXPECT_EQ(*parents, (std::vector<infra::ModelRef>{{"virtualservice", "vs-1", "config"}}));
  Tenant tenant;
  // A belongs_to link is recorded in the same direction as the others: the tenant is the child,
  // and the object it owns comes back as its parent.
  auto owners = cache.GetParents("tenant-1", tenant, {});
  ASSERT_TRUE(owners.ok()) << owners.status();
  EXPECT_EQ(*owners, (std::vector<infra::ModelRef>{{"virtualservice", "vs-1", "config"}}));
}

}  // namespace
}  // namespace kuv::dbtest
