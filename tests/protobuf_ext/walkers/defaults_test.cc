// The set-defaults walks: special string fields first, then sub-messages,
// then the schema defaults; lookups through a table stand-in that records
// them, and the after-filling hook of Network.
#include <google/protobuf/message.h>
#include <google/protobuf/util/message_differencer.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "gslb.pb.h"
#include "gslb_internal.pb.h"
#include "match.pb.h"
#include "metrics_query.pb.h"
#include "network.pb.h"
#include "pool.pb.h"
#include "protobuf-ext/registry.h"
#include "rpc_request.pb.h"
#include "se.pb.h"
#include "snmp.pb.h"
#include "tests/protobuf_ext/walkers/stand_ins.h"
#include "vs.pb.h"

namespace kuv::ext {
namespace {

using google::protobuf::util::MessageDifferencer;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using stand_in::LookupCall;
using stand_in::TableLookup;

// What the Network hook saw on its calls.
struct HookSeen {
  // Counts over the whole process and is not reset, so a test has to compare it with a value taken
  // beforehand. The other two fields describe the latest call only.
  int calls = 0;
  std::string cloud_uuid;  // cloud_uuid when the hook ran
  bool had_tenant = false;
};
// Global because the hook is registered once for the process and outlives any single test.
HookSeen g_hook;

// Registration is done in a global environment so that it happens exactly once, before the first
// test, whatever tests are selected.
class HookEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    Init();
    // The key is the type key of Network, with its "kuvproto." prefix, not the bare schema name. A
    // refused registration is a fatal failure here.
    ASSERT_TRUE(PbDefaultRegistry::Add("kuvproto.Network",
                                       [](google::protobuf::Message& msg, std::string_view, infra::DbTransaction*) {
                                         // A cast to a reference throws when the type is wrong, so
                                         // a hook called with another message would not go
                                         // unnoticed.
                                         auto& n = dynamic_cast<Network&>(msg);
                                         ++g_hook.calls;
                                         g_hook.cloud_uuid = n.cloud_uuid();
                                         g_hook.had_tenant = n.has_tenant_uuid();
                                       })
                    .ok());
  }
};
// The initializer runs before main, which gets the environment registered before the tests start.
// GoogleTest takes ownership of the object, so it must not be deleted here. The variable exists
// only to have an initializer.
[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new HookEnvironment);

// A handle the walks pass on untouched; never dereferenced.
infra::DbTransaction* const kDb = reinterpret_cast<infra::DbTransaction*>(0x1000);

// Maps a model and a default name to the uuid that a lookup returns. Tests start from this full
// table and then remove entries or mark a model as failing.
void KnowSystemObjects(TableLookup& lookup) {
  lookup.known[{"ApplicationProfile", "System-HTTP"}] = "applicationprofile-1";
  lookup.known[{"NetworkProfile", "System-TCP-Proxy"}] = "networkprofile-1";
  lookup.known[{"AnalyticsProfile", "System-Analytics-Profile"}] = "analyticsprofile-1";
  lookup.known[{"Cloud", "Default-Cloud"}] = "cloud-1";
}

TEST(DefaultsTest, AnEmptyVirtualServiceGetsItsLookupsTheTenantAndTheDeclaredDefaults) {
  // The table is not passed to SetDefaultValues: having one in scope is what connects it. The last
  // test declares none and gets the plain names.
  TableLookup lookup;
  KnowSystemObjects(lookup);
  VirtualService vs;
  SetDefaultValues(&vs, "", kDb);

  // The order of the calls is checked too, along with the empty tenant and the handle, which must
  // arrive unchanged. There is no lookup for the tenant: its "admin" is set directly.
  EXPECT_THAT(lookup.calls, ElementsAre(LookupCall{"ApplicationProfile", "System-HTTP", "", kDb},
                                        LookupCall{"NetworkProfile", "System-TCP-Proxy", "", kDb},
                                        LookupCall{"AnalyticsProfile", "System-Analytics-Profile", "", kDb},
                                        LookupCall{"Cloud", "Default-Cloud", "", kDb}));
  EXPECT_EQ(vs.application_profile_uuid(), "applicationprofile-1");
  EXPECT_EQ(vs.network_profile_uuid(), "networkprofile-1");
  EXPECT_EQ(vs.analytics_profile_uuid(), "analyticsprofile-1");
  EXPECT_EQ(vs.cloud_uuid(), "cloud-1");
  EXPECT_EQ(vs.tenant_uuid(), "admin");
  // Presence is checked first, because a getter returns the declared default for an unset field as
  // well. The value checks alone would pass on an untouched message.
  ASSERT_TRUE(vs.has_enabled() && vs.has_weight() && vs.has_type() && vs.has_flow_dist());
  EXPECT_TRUE(vs.enabled());
  EXPECT_EQ(vs.weight(), 1u);
  EXPECT_EQ(vs.type(), VS_TYPE_NORMAL);
  EXPECT_EQ(vs.flow_dist(), LOAD_AWARE);
  // Reference fields without a declared default are not touched.
  EXPECT_FALSE(vs.has_server_network_profile_uuid());
  EXPECT_FALSE(vs.has_pool_uuid());

  // A second fill finds nothing to look up and changes nothing.
  const VirtualService once = vs;
  // Emptying the record separates the second fill from the first. All four reference fields are
  // present by now, so no call may be added.
  lookup.calls.clear();
  SetDefaultValues(&vs, "", kDb);
  EXPECT_THAT(lookup.calls, IsEmpty());
  EXPECT_TRUE(MessageDifferencer::Equals(vs, once));
}

// Two ways to come back without a uuid, one per model. In both, the field keeps the default name
// that was to be looked up and is not left empty.
TEST(DefaultsTest, ALookupThatFindsNothingOrFailsLeavesTheDefaultName) {
  TableLookup lookup;
  KnowSystemObjects(lookup);
  // The Cloud lookup now succeeds without a match, whereas the NetworkProfile lookup below reports
  // an error.
  lookup.known.erase({"Cloud", "Default-Cloud"});
  lookup.failing.insert("NetworkProfile");
  VirtualService vs;
  SetDefaultValues(&vs, "", kDb);
  // Still four calls: the failure at NetworkProfile, the second lookup, does not stop the two that
  // follow it.
  EXPECT_EQ(lookup.calls.size(), 4u);
  EXPECT_EQ(vs.cloud_uuid(), "Default-Cloud");
  EXPECT_EQ(vs.network_profile_uuid(), "System-TCP-Proxy");
  EXPECT_EQ(vs.application_profile_uuid(), "applicationprofile-1");
}

TEST(DefaultsTest, PresentFieldsAreNotLookedAtEvenWhenEmpty) {
  TableLookup lookup;
  KnowSystemObjects(lookup);
  VirtualService vs;
  // Setting a field to empty text still makes it present, and presence is what the fill goes by.
  // The cloud is therefore neither looked up nor replaced, and the empty tenant does not become
  // "admin".
  vs.set_cloud_uuid("");
  vs.set_tenant_uuid("");
  vs.set_application_profile_uuid("mine");
  SetDefaultValues(&vs, "", kDb);
  // Two of the usual four lookups remain, since the application profile and the cloud were set
  // beforehand.
  EXPECT_THAT(lookup.calls, ElementsAre(LookupCall{"NetworkProfile", "System-TCP-Proxy", "", kDb},
                                        LookupCall{"AnalyticsProfile", "System-Analytics-Profile", "", kDb}));
  EXPECT_TRUE(vs.has_cloud_uuid());
  EXPECT_EQ(vs.cloud_uuid(), "");
  EXPECT_EQ(vs.tenant_uuid(), "");
  EXPECT_EQ(vs.application_profile_uuid(), "mine");
}

// The argument only scopes the lookups. The message's own tenant becomes "admin" even when
// "tenant-7" is passed, and that value must not leak into the lookup calls.
TEST(DefaultsTest, LookupsUseTheTenantArgumentNotTheTenantTheFillSets) {
  TableLookup lookup;
  KnowSystemObjects(lookup);
  VirtualService vs;
  SetDefaultValues(&vs, "tenant-7", kDb);
  EXPECT_EQ(vs.tenant_uuid(), "admin");
  ASSERT_EQ(lookup.calls.size(), 4u);
  for (const LookupCall& c : lookup.calls) EXPECT_EQ(c.tenant, "tenant-7") << c.model;
}

TEST(DefaultsTest, NetworkGetsItsHookAfterItsMemberOnlyAtTopLevel) {
  TableLookup lookup;
  KnowSystemObjects(lookup);
  // Taken now because the counter keeps its value between tests, whose order may vary.
  const int before = g_hook.calls;
  Network network;
  SetDefaultValues(&network, "", kDb);
  EXPECT_EQ(g_hook.calls, before + 1);
  // The hook saw what the member filled.
  EXPECT_EQ(g_hook.cloud_uuid, "cloud-1");
  // The hook also found the tenant set, so it runs after the special string fields and can build
  // on them.
  EXPECT_TRUE(g_hook.had_tenant);

  // Held in a request, the Network gets its member but not the hook; the
  // request's sub-messages are filled in declaration order.
  lookup.calls.clear();
  // Both sub-messages are made present but left empty, since absent ones would not be filled. The
  // expected calls are the pool's two lookups, analytics profile and cloud, followed by the
  // network's cloud.
  RPCRequestResource request;
  request.mutable_pool();
  request.mutable_network();
  SetDefaultValues(&request, "", kDb);
  // The count has not moved since the first call: filling a Network inside a request does not run
  // the hook.
  EXPECT_EQ(g_hook.calls, before + 1);
  EXPECT_THAT(lookup.calls, ElementsAre(LookupCall{"AnalyticsProfile", "System-Analytics-Profile", "", kDb},
                                        LookupCall{"Cloud", "Default-Cloud", "", kDb},
                                        LookupCall{"Cloud", "Default-Cloud", "", kDb}));
  EXPECT_EQ(request.pool().cloud_uuid(), "cloud-1");
  EXPECT_EQ(request.pool().tenant_uuid(), "admin");
  EXPECT_EQ(request.network().cloud_uuid(), "cloud-1");
  EXPECT_EQ(request.network().tenant_uuid(), "admin");
}

// Corners of the rule: which fields a member fills, and which sub-messages
// get a member.
TEST(DefaultsTest, RuleCorners) {
  // make builds the input and check inspects the filled message. An empty lookups list is a check
  // of its own: it says that the table must not be asked at all.
  struct Case {
    const char* name;
    std::function<std::unique_ptr<google::protobuf::Message>()> make;
    std::function<void(const google::protobuf::Message&)> check;
    std::vector<std::string> lookups;  // models looked up, in order
  };
  const Case cases[] = {
      {"a tenant_uuid linked to \"auto\" gets the tenant default",
       [] { return std::make_unique<MetricsDataHeader>(); },
       [](const auto& m) {
         const auto& h = dynamic_cast<const MetricsDataHeader&>(m);
         EXPECT_EQ(h.tenant_uuid(), "admin");
         // Only the tenant is filled. Another reference field of the same message, with no default
         // of its own, stays absent.
         EXPECT_FALSE(h.has_pool_uuid());
       },
       {}},
      {"the file reference gets \"None\"", [] { return std::make_unique<GslbGeoDbFile>(); },
       [](const auto& m) { EXPECT_EQ(dynamic_cast<const GslbGeoDbFile&>(m).file_id(), "None"); }, {}},
      {"a present empty file reference stays",
       [] {
         // Differs from the previous case only in that the field is present. Empty text counts as
         // a value, so "None" must not replace it.
         auto f = std::make_unique<GslbGeoDbFile>();
         f->set_file_id("");
         return f;
       },
       [](const auto& m) {
         const auto& f = dynamic_cast<const GslbGeoDbFile&>(m);
         EXPECT_TRUE(f.has_file_id());
         EXPECT_EQ(f.file_id(), "");
       },
       {}},
      {"a reference with an empty declared default is not looked up",
       [] {
         auto v = std::make_unique<VlanInterface>();
         v->set_if_name("eth1");
         return v;
       },
       [](const auto& m) {
         const auto& v = dynamic_cast<const VlanInterface&>(m);
         // The field becomes present with empty text, which is its declared default. There is no
         // name to look up, hence the empty list of lookups.
         EXPECT_TRUE(v.has_vrf_uuid());
         EXPECT_EQ(v.vrf_uuid(), "");
       },
       {}},
      {"a sub-message of a type without a member gets no tenant",
       [] {
         auto r = std::make_unique<RPCRequestResource>();
         r->mutable_ip_addr_group()->set_name("g");
         return r;
       },
       [](const auto& m) {
         // A pool or network in the same kind of request does get "admin", so the sub-message's
         // type makes the difference here, not the request.
         EXPECT_FALSE(dynamic_cast<const RPCRequestResource&>(m).ip_addr_group().has_tenant_uuid());
       },
       {}},
      {"a type without a member gets no tenant on its own either",
       [] {
         auto g = std::make_unique<IpAddrGroup>();
         g->set_name("g");
         return g;
       },
       [](const auto& m) { EXPECT_FALSE(dynamic_cast<const IpAddrGroup&>(m).has_tenant_uuid()); }, {}},
      {"a deprecated field's Gslb is filled plainly, a Gslb in a oneof not at all",
       [] {
         // One message holds the same type in two places. The deprecated field still gets schema
         // defaults such as send_interval but no tenant, while the oneof member gets neither.
         auto ops = std::make_unique<GslbSiteOps>();
         ops->mutable_glb()->set_name("deprecated");
         ops->add_objs()->mutable_glb()->set_name("in a oneof");
         return ops;
       },
       [](const auto& m) {
         const auto& ops = dynamic_cast<const GslbSiteOps&>(m);
         EXPECT_FALSE(ops.glb().has_tenant_uuid());
         EXPECT_TRUE(ops.glb().has_send_interval());
         EXPECT_FALSE(ops.objs(0).glb().has_tenant_uuid());
         EXPECT_FALSE(ops.objs(0).glb().has_send_interval());
         EXPECT_TRUE(ops.objs(0).has_status());  // the element itself is filled plainly
       },
       {}},
      {"a deprecated field's AbPool gets no member",
       [] {
         // The analytics profile and the cloud are set beforehand because the pool would otherwise
         // look both up, and this case expects no lookups.
         auto p = std::make_unique<Pool>();
         p->set_analytics_profile_uuid("a");
         p->set_cloud_uuid("c");
         p->mutable_ab_pool()->set_pool_uuid("p");
         return p;
       },
       [](const auto& m) { EXPECT_TRUE(dynamic_cast<const Pool&>(m).ab_pool().has_ratio()); }, {}},
      {"no SNMP pass phrases, the declared types",
       [] {
         auto s = std::make_unique<SnmpV3UserParams>();
         s->set_username("u");
         return s;
       },
       [](const auto& m) {
         const auto& s = dynamic_cast<const SnmpV3UserParams&>(m);
         // The pass phrases stay absent, while the two type fields are filled from their declared
         // defaults.
         EXPECT_FALSE(s.has_auth_passphrase());
         EXPECT_FALSE(s.has_priv_passphrase());
         EXPECT_EQ(s.auth_type(), SNMP_V3_AUTH_MD5);
         EXPECT_TRUE(s.has_auth_type());
         EXPECT_TRUE(s.has_priv_type());
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh table for each case keeps the record of calls to that case alone.
    TableLookup lookup;
    KnowSystemObjects(lookup);
    auto msg = c.make();
    SetDefaultValues(msg.get(), "", kDb);
    c.check(*msg);
    std::vector<std::string> models;
    // Only the models are compared, in call order; names, tenant and handle are covered by the
    // tests above.
    for (const LookupCall& call : lookup.calls) models.push_back(call.model);
    EXPECT_EQ(models, c.lookups);
  }
}

TEST(DefaultsTest, EveryElementOfARepeatedSubMessageIsFilled) {
  TableLookup lookup;
  KnowSystemObjects(lookup);
  VirtualService vs;
  for (int i = 0; i < 3; ++i) vs.add_vip()->set_vip_id(std::to_string(i));
  // The middle element is set to false explicitly, so the fill has to decide element by element:
  // the first and third become true, and this one keeps its value.
  vs.mutable_vip(1)->set_enabled(false);
  SetDefaultValues(&vs, "", kDb);
  ASSERT_EQ(vs.vip_size(), 3);
  EXPECT_TRUE(vs.vip(0).has_enabled() && vs.vip(0).enabled());
  EXPECT_FALSE(vs.vip(1).enabled());
  EXPECT_TRUE(vs.vip(2).has_enabled() && vs.vip(2).enabled());
}

// No table is declared here, so references fall back to their default names, as they do after a
// failed lookup. The tenant needs no lookup and is set as usual.
TEST(DefaultsTest, WithoutAnInstalledLookupEveryReferenceKeepsItsName) {
  VirtualService vs;
  SetDefaultValues(&vs, "", kDb);
  EXPECT_EQ(vs.application_profile_uuid(), "System-HTTP");
  EXPECT_EQ(vs.cloud_uuid(), "Default-Cloud");
  EXPECT_EQ(vs.tenant_uuid(), "admin");
}

}  // namespace
}  // namespace kuv::ext
