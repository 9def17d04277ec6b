// The references ComputeRefs finds in whole messages: order (own references
// before nested ones, declaration order over field numbers, elements in list
// order, depth-first), duplicates and empty values kept, the option sets, the
// fields and types that are never entered, and the shape of each kind.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "protobuf-ext/ref.h"
#include "protobuf-ext/registry.h"
#include "tests/support/text_proto.h"
#include "utils/string_set.h"

namespace kuv::ext {
namespace {

using google::protobuf::Message;
using testing::TextAs;

// R builds an ordinary reference, with the file name left empty, and File builds one that has
// nothing but a file name. Comparison covers all three texts, so an expected list also fails when
// a reference carries text in the wrong slot.
Ref R(std::string model, std::string uuid) { return Ref{std::move(model), std::move(uuid), ""}; }
Ref File(std::string name) { return Ref{"", "", std::move(name)}; }

// Used in failure messages alone. The file part is printed when it is not empty, so R("Tenant",
// "") shows as "(Tenant,)", File("f1") as "(,,file f1)", and File("") as "(,)".
std::string Show(const std::vector<Ref>& refs) {
  std::string out;
  for (const Ref& r : refs)
    out += "(" + r.Model + "," + r.Uuid + (r.FileName.empty() ? "" : ",file " + r.FileName) + ") ";
  return out;
}

// Both sets are copied during static initialization, before SetUpTestSuite calls Init, so the two
// functions must be able to answer without it. The first holds six option names. The second holds
// four, leaving out se_refers_to and file_refers_to.
const utils::StringSet kAll = AllRefTypes();
const utils::StringSet kNoSe = NoSeRefTypes();

// One message in text form, the option names to look for, and the exact list expected, order and
// repeats included. The text is a bare pointer: a string built at run time has to stay alive until
// Run returns, which holds for a named local and for a temporary inside the Run call itself.
struct Case {
  const char* name;
  const char* type;
  const char* text;
  utils::StringSet kinds;
  std::vector<Ref> want;
};

// Each test hands a table to Run, so the tests differ in their data and not in how they check it.
class RefWalkTest : public ::testing::Test {
 protected:
  // Init runs once, ahead of the first test of the suite, so that ComputeRefs finds its types
  // registered.
  static void SetUpTestSuite() { Init(); }

  // The case name goes into the trace, because every failure is reported from the same few lines
  // and could not otherwise be told apart.
  static void Run(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto m = TextAs(c.type, c.text);
      // A text that yields no message ends Run here, and the cases after it are not tried. A wrong
      // list only marks its case as failed, and the loop goes on.
      ASSERT_NE(m, nullptr);
      const std::vector<Ref> got = ComputeRefs(m.get(), c.kinds);
      EXPECT_EQ(got, c.want) << "got " << Show(got) << "\nwant " << Show(c.want);
    }
  }
};

// The two top-level references stand last in the text but come first in the results, because a
// message's own references precede those of its sub-messages. The empty second vip adds nothing.
// The first gives its own network, then the one under discovered_networks, then the one under
// ipam_network_subnet.
constexpr char kVsVip[] = R"(
  vip { network_uuid: "network-1" discovered_networks { network_uuid: "network-2" }
        ipam_network_subnet { network_uuid: "network-3" } }
  vip { }
  vrf_context_uuid: "vrfcontext-1" tenant_uuid: "tenant-1")";

// The kinds split the same five references: belongs_to takes the tenant, and weak_refers_to with
// hyperlink_to takes the other four. None is a refers_to, so that set gives an empty list. The
// full and the no-SE sets agree because this text has no SE or file reference.
TEST_F(RefWalkTest, VsVipWithEachSetOfKinds) {
  // Presence decides, not content. In kVsVip the cloud field is absent and gives no reference;
  // here it is present with empty text and gives R("Cloud", ""), placed after the tenant and
  // before the nested networks.
  const std::string with_empty_cloud = std::string(kVsVip) + R"( cloud_uuid: "")";
  Run({
      {"all",
       "VsVip",
       kVsVip,
       kAll,
       {R("VrfContext", "vrfcontext-1"), R("Tenant", "tenant-1"), R("Network", "network-1"), R("Network", "network-2"),
        R("Network", "network-3")}},
      {"no SE",
       "VsVip",
       kVsVip,
       kNoSe,
       {R("VrfContext", "vrfcontext-1"), R("Tenant", "tenant-1"), R("Network", "network-1"), R("Network", "network-2"),
        R("Network", "network-3")}},
      {"belongs_to", "VsVip", kVsVip, {"belongs_to"}, {R("Tenant", "tenant-1")}},
      {"weak and hyperlink",
       "VsVip",
       kVsVip,
       {"weak_refers_to", "hyperlink_to"},
       {R("VrfContext", "vrfcontext-1"), R("Network", "network-1"), R("Network", "network-2"),
        R("Network", "network-3")}},
      {"refers_to", "VsVip", kVsVip, {"refers_to"}, {}},
      {"empty cloud, all",
       "VsVip",
       with_empty_cloud.c_str(),
       kAll,
       {R("VrfContext", "vrfcontext-1"), R("Tenant", "tenant-1"), R("Cloud", ""), R("Network", "network-1"),
        R("Network", "network-2"), R("Network", "network-3")}},
      {"empty cloud, belongs_to",
       "VsVip",
       with_empty_cloud.c_str(),
       {"belongs_to"},
       {R("Tenant", "tenant-1"), R("Cloud", "")}},
  });
}

// The last two lines of the text set network names that must not show up in any result, so an
// entry starting with "net-" or "dnet-" means that a field was read that should have been passed
// over.
constexpr char kVs[] = R"(
  uuid: "vs-1" name: "vs"
  pool_uuid: "pool-1" se_group_uuid: "seg-1" tenant_uuid: "tenant-1" vsvip_uuid: "vsvip-1"
  http_policies { http_policy_set_uuid: "hps-1" } http_policies { http_policy_set_uuid: "hps-2" }
  network_uuid: "net-x" discovered_network_uuid: "dnet-x"
  ipam_network_subnet { network_uuid: "net-y" })";

// Each single kind picks its share of one message: three for refers_to and one each for
// weak_refers_to, belongs_to and hyperlink_to, which together make the six of the full list.
// Filtering drops entries but does not reorder the ones that stay.
TEST_F(RefWalkTest, VirtualServiceWithEachSetOfKinds) {
  // Shared by the first two cases, because kVs sets no field that only the SE or file options
  // would select. The two policy sets close the list as they are nested, and they keep their
  // element order.
  const std::vector<Ref> no_se = {R("Pool", "pool-1"),   R("ServiceEngineGroup", "seg-1"), R("Tenant", "tenant-1"),
                                  R("VsVip", "vsvip-1"), R("HTTPPolicySet", "hps-1"),      R("HTTPPolicySet", "hps-2")};
  // The later cases write their fields in another order than the expected one. With equal
  // profiles, the application profile is written last but reported first, and both "np-1" entries
  // are kept. In the nested case the cloud is written last and comes first as the message's own
  // reference, while l4_policies is written first and comes last.
  Run({
      {"no SE", "VirtualService", kVs, kNoSe, no_se},
      {"all", "VirtualService", kVs, kAll, no_se},
      {"refers_to",
       "VirtualService",
       kVs,
       {"refers_to"},
       {R("Pool", "pool-1"), R("HTTPPolicySet", "hps-1"), R("HTTPPolicySet", "hps-2")}},
      {"weak_refers_to", "VirtualService", kVs, {"weak_refers_to"}, {R("ServiceEngineGroup", "seg-1")}},
      {"belongs_to", "VirtualService", kVs, {"belongs_to"}, {R("Tenant", "tenant-1")}},
      // The deprecated network fields and the top-level subnet name no network.
      {"hyperlink_to", "VirtualService", kVs, {"hyperlink_to"}, {R("VsVip", "vsvip-1")}},
      {"empty tenant", "VirtualService", R"(tenant_uuid: "")", {"belongs_to"}, {R("Tenant", "")}},
      {"equal profiles stay adjacent",
       "VirtualService",
       R"(network_profile_uuid: "np-1" server_network_profile_uuid: "np-1" application_profile_uuid: "ap-1")",
       {"refers_to"},
       {R("ApplicationProfile", "ap-1"), R("NetworkProfile", "np-1"), R("NetworkProfile", "np-1")}},
      {"nested kinds in the order of the nested fields",
       "VirtualService",
       R"(l4_policies { l4_policy_set_uuid: "l4-1" }
          vip { network_uuid: "net-1" }
          content_rewrite { rewritable_content_uuid: "sg-1" }
          services { override_network_profile_uuid: "np-2" }
          vs_datascripts { vs_ravizevizo_set_uuid: "ds-1" }
          cloud_uuid: "cloud-1")",
       kAll,
       {R("Cloud", "cloud-1"), R("NetworkProfile", "np-2"), R("VSRaviZevizoSet", "ds-1"), R("StringGroup", "sg-1"),
        R("Network", "net-1"), R("L4PolicySet", "l4-1")}},
  });
}

// The order of the input text has no effect on the result. In the certificate case the module
// group "G" is written last and reported first, and the two ca_certs elements move behind the
// three own references while keeping their order, A1 before A2.
TEST_F(RefWalkTest, DeclarationOrderBeatsFieldNumbers) {
  // In the metrics header the own references come out as pool, entity, tenant and SE, the reverse
  // of how they are written, and the repeated dimension_data follows although it is written first.
  // Their model is the literal text "auto": the walk does not try to work out a concrete type from
  // the value.
  Run({
      {"certificate",
       "SSLKeyAndCertificate",
       R"(ca_certs { ca_uuid: "A1" } ca_certs { ca_uuid: "A2" } certificate_management_profile_uuid: "P"
          tenant_uuid: "T" hardwaresecuritymodulegroup_uuid: "G")",
       kAll,
       {R("HardwareSecurityModuleGroup", "G"), R("Tenant", "T"), R("CertificateManagementProfile", "P"),
        R("SSLKeyAndCertificate", "A1"), R("SSLKeyAndCertificate", "A2")}},
      // vrfcontext_object (1510) and serviceenginegroup_object (1504) are
      // declared after pool_object (1002), in that order of declaration.
      {"SE agent task",
       "SeAgentTaskRequest",
       R"(vrfcontext_object { tenant_uuid: "t-vrf" } serviceenginegroup_object { tenant_uuid: "t-seg" }
          pool_object { tenant_uuid: "t-pool" })",
       kAll,
       {R("Tenant", "t-pool"), R("Tenant", "t-seg"), R("Tenant", "t-vrf")}},
      {"metrics header",
       "MetricsDataHeader",
       R"(dimension_data { dimension_id: "dim1" } dimension_data { dimension_id: "dim2" }
          serviceengine_uuid: "se" tenant_uuid: "tenant" entity_uuid: "entity" pool_uuid: "pool")",
       kAll,
       {R("auto", "pool"), R("auto", "entity"), R("auto", "tenant"), R("auto", "se"), R("auto", "dim1"),
        R("auto", "dim2")}},
  });
}

// Many of these cases expect an empty list although the text is full of uuid values. What matters
// is where a field sits: under a deprecated field, inside a oneof, or in a type whose walk does
// not read it.
TEST_F(RefWalkTest, FieldsAndTypesThatAreNeverEntered) {
  // Shared by two cases, so that the same inner message is reached once through
  // RPCResponseResource and once through GslbSiteOps.
  constexpr char kHs[] = R"(controller_gsinfo { services { override_network_profile_uuid: "np-hs" } })";
  // The two branches carry different names, np-old under gs_ops and np-hs under gs_ops_v2, so the
  // result shows which branch was walked. With equal names, a walk of the wrong branch would look
  // the same.
  const std::string both = std::string(R"(gs_ops { hs { controller_gsinfo { services {
                                 override_network_profile_uuid: "np-old" } } } }
                              gs_ops_v2 { hs { )") +
                           kHs + " } }";
  // vh_child_vs_uuid appears in three message types with different outcomes: nothing for the
  // runtime, two references for the summary, and one for the detail. The outcome therefore hangs
  // on how each type declares the field, not on the field's name. The launch config gives nothing
  // even on its own, so its empty result inside a request does not come from the oneof alone.
  Run({
      {"gs_ops is deprecated, gs_ops_v2 is walked",
       "RPCResponseResource",
       both.c_str(),
       kAll,
       {R("NetworkProfile", "np-hs")}},
      {"site ops without hs",
       "GslbSiteOps",
       R"(glb { tenant_uuid: "t-glb" } gs_add { tenant_uuid: "t-gs" } gs_del { tenant_uuid: "t-del" }
          objs { })",
       kAll,
       {}},
      {"site ops with hs",
       "GslbSiteOps",
       (std::string("hs { ") + kHs + " } glb { tenant_uuid: \"t\" }").c_str(),
       kAll,
       {R("NetworkProfile", "np-hs")}},
      {"launch config holds a oneof",
       "RPCRequestResource",
       R"(auto_scale_launch_config { tenant_uuid: "t-1" })",
       kAll,
       {}},
      {"launch config alone", "AutoScaleLaunchConfig", R"(tenant_uuid: "t-1")", kAll, {}},
      {"runtime child list is display-only", "VirtualServiceRuntime", R"(vh_child_vs_uuid: "c-1")", kAll, {}},
      {"summary child list",
       "VirtualServiceRuntimeSummary",
       R"(vh_child_vs_uuid: "c-1" vh_child_vs_uuid: "c-2")",
       kAll,
       {R("VirtualService", "c-1"), R("VirtualService", "c-2")}},
      {"detail child list",
       "VirtualServiceRuntimeDetail",
       R"(vh_child_vs_uuid: "c-1")",
       {"hyperlink_to"},
       {R("VirtualService", "c-1")}},
      {"debug SE params",
       "DebugVirtualService",
       R"(se_params { se_uuids: "se-1" } tenant_uuid: "t")",
       kAll,
       {R("Tenant", "t")}},
      {"graph database: only the deprecated node info",
       "SeAgentGraphDBRuntime",
       R"(se_uuid: "se-1" gslbhealthmonitor { obj { config { pool { tenant_uuid: "t" } } } })",
       kAll,
       {R("ServiceEngine", "se-1")}},
  });
}

// This covers how option names select references and how a file reference differs from the others:
// its model and uuid are empty, and the field's text goes into the file name.
TEST_F(RefWalkTest, KindsAndTheirShapes) {
  // All three fields are SE references, so se_refers_to alone returns the whole list and the no-SE
  // set returns nothing.
  constexpr char kGslbObj[] = R"(gslb_uuid: "g" gslb_service_uuid: "gs" gslb_geo_db_profile_uuid: "geo")";
  // Option names must match exactly. "refers" and "BELONGS_TO" select nothing, and neither does
  // disp_hyperlink_to. An unknown name is ignored without spoiling its neighbours: "nonsense" next
  // to "belongs_to" still gives the tenant. An empty file name is kept, just like an empty uuid,
  // and an empty set of kinds gives an empty list.
  Run({
      {"file reference with file_refers_to", "GslbGeoDbFile", R"(file_id: "f1")", {"file_refers_to"}, {File("f1")}},
      {"file reference with all", "GslbGeoDbFile", R"(file_id: "f1")", kAll, {File("f1")}},
      {"file reference without file_refers_to", "GslbGeoDbFile", R"(file_id: "f1")", kNoSe, {}},
      {"empty file name", "GslbGeoDbFile", R"(file_id: "")", kAll, {File("")}},
      {"file reference nested",
       "GslbGeoDbProfile",
       R"(entries { file { file_id: "f2" } } tenant_uuid: "t")",
       kAll,
       {R("Tenant", "t"), File("f2")}},
      {"SE references with se_refers_to",
       "GslbObj",
       kGslbObj,
       {"se_refers_to"},
       {R("Gslb", "g"), R("GslbService", "gs"), R("GslbGeoDbProfile", "geo")}},
      {"SE references without it", "GslbObj", kGslbObj, kNoSe, {}},
      {"auto stays auto",
       "ServerAutoScaleOutCompleteInfo",
       R"(launch_config_uuid: "lc-1" pool_uuid: "p-1")",
       kAll,
       {R("auto", "lc-1")}},
      {"empty set", "VsVip", kVsVip, {}, {}},
      {"display-only name", "VsVip", kVsVip, {"disp_hyperlink_to"}, {}},
      {"unknown names", "VsVip", kVsVip, {"Tenant", "refers", "BELONGS_TO", ""}, {}},
      {"unknown names beside a kind", "VsVip", kVsVip, {"nonsense", "belongs_to"}, {R("Tenant", "tenant-1")}},
      {"no reference entry", "IpAddr", R"(addr: "10.0.0.1")", kAll, {}},
  });
}

// These are deep trees and repeated values. A sub-message is finished, with everything below it,
// before the walk moves to the next element or field, and no reference is dropped for being equal
// to an earlier one.
TEST_F(RefWalkTest, NestingAndDuplicates) {
  // Each level has an hs_entity and a score_data, numbered e0 to e4 by their place in the text.
  // The pool branch with e2 and e3 stands before the service engine branch with e4, which lets the
  // expected list tell a depth-first walk from one that goes level by level.
  constexpr char kAnomaly[] = R"(
    hs_entity { entity_uuid: "e0" pool_uuid: "p0" }
    score_data { uuid: "app"
      virtualservice_anomaly_scores {
        hs_entity { entity_uuid: "e1" pool_uuid: "p1" }
        score_data { uuid: "vs"
          pool_anomaly_scores {
            hs_entity { entity_uuid: "e2" pool_uuid: "p2" }
            score_data { uuid: "vs-p" pool_uuid: "pool"
              server_anomaly_scores {
                hs_entity { entity_uuid: "e3" pool_uuid: "p3" }
                score_data { uuid: "vs-s" } } } }
          serviceengine_anomaly_scores {
            hs_entity { entity_uuid: "e4" pool_uuid: "p4" }
            score_data { uuid: "se" } } } } })";
  // Sixteen entries: five hs_entity messages give two each, and the score_data messages add six. A
  // field called uuid stands for Application, VirtualService or ServiceEngine, depending on the
  // message that holds it. e3 comes before e4 because the whole pool branch is finished first.
  const std::vector<Ref> anomaly = {R("auto", "e0"),
                                    R("Pool", "p0"),
                                    R("Application", "app"),
                                    R("auto", "e1"),
                                    R("Pool", "p1"),
                                    R("VirtualService", "vs"),
                                    R("auto", "e2"),
                                    R("Pool", "p2"),
                                    R("VirtualService", "vs-p"),
                                    R("Pool", "pool"),
                                    R("auto", "e3"),
                                    R("Pool", "p3"),
                                    R("VirtualService", "vs-s"),
                                    R("auto", "e4"),
                                    R("Pool", "p4"),
                                    R("ServiceEngine", "se")};
  // The tenant is written last but is the outer message's own reference, so it leads the result.
  // R1 to R6 then follow in walk order: single, repeated, a nested message, and a repeated nested
  // message.
  constexpr char kUltimate[] = R"(
    most_difficult { ref_uuid: "R1" repeated_uuids: "R2" repeated_uuids: "R3"
                     nonref_2 { ref_uuid: "R4" optional_uuid: "R5" }
                     repeated_nonref_2 { ref_uuid: "R6" } }
    tenant_uuid: "T")";
  // The same list serves the full and the no-SE sets, since none of these references needs an SE
  // or file option.
  const std::vector<Ref> ultimate = {R("Tenant", "T"),        R("Referencable", "R1"), R("Referencable", "R2"),
                                     R("Referencable", "R3"), R("Referencable", "R4"), R("Referencable", "R5"),
                                     R("Referencable", "R6")};
  // In the owned references case the outer tenant and three elements give four equal entries.
  // Level0 keeps "X" twice and the empty third element. In the alert case E1 is followed by se-a
  // from inside the same event before E2 starts, and metric_info comes last although it is written
  // first. In the log message, eventlogs precedes alertconfigs, and obj_uuid "o1" adds nothing.
  Run({
      {"health score tree", "ApplicationAnomalyScore", kAnomaly, kAll, anomaly},
      {"ultimate, all", "UltimateTest", kUltimate, kAll, ultimate},
      {"ultimate, no SE", "UltimateTest", kUltimate, kNoSe, ultimate},
      {"owned references",
       "HasOwnedReferences",
       R"(tenant_uuid: "T" multiple_ref { tenant_uuid: "T" } multiple_ref { tenant_uuid: "T" }
          multiple_ref { tenant_uuid: "T" })",
       kNoSe,
       {R("Tenant", "T"), R("Tenant", "T"), R("Tenant", "T"), R("Tenant", "T")}},
      {"repeated with an empty element",
       "Level0",
       R"(level1_refs: "X" level1_refs: "X" level1_refs: "" tenant_uuid: "t" sec_uuid: "s")",
       kAll,
       {R("Level1", "X"), R("Level1", "X"), R("Level1", "")}},
      {"most difficult",
       "MostDifficultObjectEver",
       R"(ref_uuid: "A" optional_uuid: "B" repeated_uuids: "C" repeated_uuids: "D"
          nonref_2 { ref_uuid: "E" } optional_nonref_2 { ref_uuid: "F" repeated_uuids: "G" }
          repeated_nonref_2 { ref_uuid: "H" } repeated_nonref_2 { ref_uuid: "I" optional_uuid: "J" })",
       {"refers_to"},
       {R("Referencable", "A"), R("Referencable", "B"), R("Referencable", "C"), R("Referencable", "D"),
        R("Referencable", "E"), R("Referencable", "F"), R("Referencable", "G"), R("Referencable", "H"),
        R("Referencable", "I"), R("Referencable", "J")}},
      {"missing required tenant", "HasSingleReferencable", R"(referencable_uuid: "R")", kAll, {R("Referencable", "R")}},
      {"alert: own, then events, then metrics",
       "Alert",
       R"(metric_info { time_series { entity_uuid: "M1" } }
          events { related_uuids: "E1" event_details { se_hb_event_details { se_uuid1: "se-a" } } }
          events { related_uuids: "E2" }
          tenant_uuid: "T" related_uuids: "X" obj_uuid: "O" alert_config_uuid: "AC")",
       kAll,
       {R("AlertConfig", "AC"), R("auto", "O"), R("auto", "X"), R("Tenant", "T"), R("auto", "E1"),
        R("ServiceEngine", "se-a"), R("auto", "E2"), R("auto", "M1")}},
      {"log message",
       "LogMessage",
       R"(alertconfigs { tenant_uuid: "t1" action_group_uuid: "ag1" obj_uuid: "o1" }
          alertconfigs { action_group_uuid: "ag2" tenant_uuid: "t2" }
          eventlogs { related_uuids: "r1" })",
       kAll,
       {R("auto", "r1"), R("ActionGroupConfig", "ag1"), R("Tenant", "t1"), R("ActionGroupConfig", "ag2"),
        R("Tenant", "t2")}},
  });
}

// A null message is valid input and gives an empty list, whether or not any kinds are asked for.
TEST_F(RefWalkTest, AbsentMessageGivesNothing) {
  EXPECT_TRUE(ComputeRefs(nullptr, kAll).empty());
  EXPECT_TRUE(ComputeRefs(nullptr, {}).empty());
}

// The walk reads only what it is given: the message and the set come back
// unchanged, and two calls give equal lists.
TEST_F(RefWalkTest, WalkChangesNeitherArgument) {
  // kVs produces six references with the no-SE set, so the comparison below is made on a walk that
  // really finds something.
  auto m = TextAs("VirtualService", kVs);
  // The partial form does not check required fields, so the snapshot does not depend on kVs being
  // a complete message.
  const std::string before = m->SerializePartialAsString();
  // A local copy, so a change made to the argument would show in this variable. It starts with
  // four names and must still hold four after both calls.
  utils::StringSet kinds = NoSeRefTypes();
  const auto first = ComputeRefs(m.get(), kinds);
  EXPECT_EQ(ComputeRefs(m.get(), kinds), first);
  EXPECT_EQ(m->SerializePartialAsString(), before);
  EXPECT_EQ(kinds.size(), 4u);
}

}  // namespace
}  // namespace kuv::ext
