// The plan of the REST JSON form, built from the descriptors of the messages
// reachable from the REST object types, their custom field options and the
// exception tables below.
#include "sdk/models/rest_plan.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>

#include <algorithm>
#include <deque>
#include <span>

#include "absl/strings/ascii.h"
#include "absl/strings/str_replace.h"
#include "options.pb.h"
#include "sdk/models/object_types.h"
#include "sdk/models/rest_object.h"
#include "sdk/models/texts.h"

namespace kuv::sdk::models {
namespace {

namespace pb = google::protobuf;

// A field named by its message (compared without regard to letter case and
// underscores) and its key.
struct FieldName {
  // Compared through NormalName on both sides, so an entry may write "DNSConfig" for a message
  // spelled "DnsConfig".
  std::string_view message;
  // Compared exactly. Whether it is the schema name ("obj_uuid") or the key in the REST form
  // ("pool_ref") depends on the list, and so on whether BySchemaName or ByKey resolves it.
  std::string_view key;
};

// The REST form describes the API as of this version: later fields are not
// part of it.
constexpr int kFormVersion[] = {17, 2, 8};

// References that keep their schema name and their uuid value.
constexpr FieldName kKeepUuid[] = {
    {"Alert", "obj_uuid"}, {"Alert", "related_uuids"}, {"EventLog", "related_uuids"},
    {"MetricsDataHeader", "entity_uuid"}, {"MetricsDataHeader", "pool_uuid"},
    {"MetricsDataHeader", "serviceengine_uuid"}, {"MetricsDataHeader", "tenant_uuid"},
    {"MetricsQueryResponse", "entity_uuid"}, {"ServerAutoScaleOutCompleteInfo", "launch_config_uuid"},
    {"VirtualService", "vh_parent_vs_uuid"},
};

// Fields without a reference option that the REST form carries as references
// (named here by their "..._ref" key).
constexpr FieldName kReferenceAnyway[] = {
    {"AWSASGNotifDetails", "pool_ref"}, {"AutoScaleMgrDebugFilter", "pool_ref"}, {"BgpPeer", "network_ref"},
    {"DebugVirtualServiceSeParams", "se_refs"}, {"IpamDnsGCPProfile", "usable_network_refs"},
    {"IpamDnsInternalProfile", "dns_virtualservice_ref"}, {"IpamDnsInternalProfile", "usable_network_refs"},
    {"LinuxServerHost", "se_group_ref"}, {"OpenStackConfiguration", "se_group_ref"},
    {"PoolDeploymentFailureInfo", "curr_in_service_pool_ref"},
    {"PoolDeploymentSuccessInfo", "prev_in_service_pool_ref"}, {"PoolGroup", "deployment_policy_ref"},
    {"PoolGroupDeploymentPolicy", "webhook_ref"}, {"ServerAutoScaleFailedInfo", "pool_ref"},
    {"ServerAutoScaleInCompleteInfo", "pool_ref"}, {"ServerAutoScaleInInfo", "alertconfig_ref"},
    {"ServerAutoScaleInInfo", "pool_ref"}, {"ServerAutoScaleOutCompleteInfo", "pool_ref"},
    {"ServerAutoScaleOutInfo", "alertconfig_ref"}, {"ServerAutoScaleOutInfo", "pool_ref"},
    {"StateCacheMgrDebugFilter", "pool_ref"}, {"StateCacheMgrDebugFilter", "vs_ref"},
    {"SystemConfiguration", "dns_virtualservice_refs"}, {"VIMgrSEVMRuntime", "segroup_ref"},
    {"VirtualServiceRuntime", "vh_child_vs_ref"},
};

// Fields in the form although introduced after its version (by schema name).
constexpr FieldName kPresentAnyway[] = {
    {"GatewayMonitor", "subnet"}, {"IPNetworkSubnet", "subnet6"}, {"IPNetworkSubnet", "subnet6_uuid"},
    {"Vip", "ip6_address"}, {"Vip", "subnet6_uuid"}, {"Vip", "subnet6"}, {"Vip", "floating_ip6"},
    {"Vip", "floating_subnet6_uuid"},
};

// Fields not in the form although they carry no version (by schema name).
constexpr FieldName kAbsentAnyway[] = {
    {"EventDetails", "vcenter_network_limit"}, {"EventDetails", "vip_autoscale"},
    {"EventDetails", "se_vnic_up_event_details"}, {"EventDetails", "se_vs_fault_event_details"},
    {"EventDetails", "se_ip6_dad_failed_event_details"}, {"EventDetails", "pool_deployment_update_info"},
    {"EventDetails", "oci_info"}, {"PoolDeploymentFailureInfo", "curr_in_service_pool_name"},
    {"RmBindVsSeEventDetails", "ip6"}, {"RmUnbindVsSeEventDetails", "ip6"},
    {"SeGroupStatus", "se_upgrade_suspended"}, {"SeGroupStatus", "se_upgrade_skip_suspended"},
    {"SeHmEventVsDetails", "vip6_address"}, {"SeUpgradeParams", "resume_from_suspend"},
    {"SeUpgradeParams", "skip_suspended"}, {"SeUpgradeStatusSummary", "se_upgrade_suspended"},
    {"SeUpgradeStatusSummary", "se_upgrade_skip_suspended"}, {"SeVipInterfaceList", "vip_intf_ip6"},
    {"ServerConfig", "hostname"}, {"SwitchoverEventDetails", "ip6"}, {"SwitchoverFailEventDetails", "ip6"},
    {"VinfraVcenterBadCredentials", "user"}, {"VinfraVcenterBadCredentials", "vcenter_object"},
    {"VinfraVcenterBadCredentials", "previous_count"}, {"VsErrorEventDetails", "ip6"},
    {"VsMigrateEventDetails", "ip6"}, {"VsScaleInEventDetails", "ip6"}, {"VsScaleOutEventDetails", "ip6"},
};

// Optional fields written even when unset or at their zero value (by key).
constexpr FieldName kAlwaysWritten[] = {
    {"BgpPeer", "peer_ip"}, {"BgpPeer", "subnet"}, {"ClientLogStreamingConfig", "external_server"},
    {"CustomIpamDnsProfile", "name"}, {"CustomIpamDnsProfile", "script_uri"}, {"DNSConfig", "domain_name"},
    {"DnsClientIpMatch", "client_ip"}, {"DnsGeoLocationMatch", "match_criteria"},
    {"DnsPolicies", "dns_policy_ref"}, {"DnsPolicies", "index"}, {"DnsPolicy", "name"},
    {"DnsQueryNameMatch", "match_criteria"}, {"DnsQueryTypeMatch", "match_criteria"}, {"DnsRule", "index"},
    {"DnsRule", "name"}, {"DnsRuleActionGslbSiteSelection", "site_name"},
    {"DnsTransportProtocolMatch", "match_criteria"}, {"DnsTransportProtocolMatch", "protocol"},
    {"ErrorPageBody", "name"}, {"ErrorPageProfile", "name"}, {"Gslb", "leader_cluster_uuid"},
    {"GslbClientIpAddrGroup", "type"}, {"GslbGeoDbEntry", "file"}, {"GslbGeoLocation", "source"},
    {"GslbPool", "algorithm"}, {"GslbPool", "name"}, {"GslbServiceDownResponse", "type"},
    {"GslbSite", "cluster_uuid"}, {"GslbSite", "name"}, {"GslbSite", "password"}, {"GslbSite", "username"},
    {"GslbSiteDnsVs", "dns_vs_uuid"}, {"GslbThirdPartySite", "name"}, {"HSMSafenetLunaServer", "index"},
    {"HealthMonitorSIP", "sip_request_code"}, {"HealthMonitorSSLAttributes", "ssl_profile_ref"},
    {"L4Policies", "index"}, {"L4Policies", "l4_policy_set_ref"}, {"L4PolicySet", "name"}, {"L4Rule", "index"},
    {"L4Rule", "name"}, {"L4RuleActionSelectPool", "action_type"}, {"L4RulePortMatch", "match_criteria"},
    {"L4RuleProtocolMatch", "match_criteria"}, {"L4RuleProtocolMatch", "protocol"},
    {"MatchReplacePair", "match_string"}, {"MetricsQueryResponse", "entity_uuid"},
    {"MetricsQueryResponse", "limit"}, {"MetricsQueryResponse", "metric_entity"},
    {"MetricsQueryResponse", "metric_id"}, {"MetricsQueryResponse", "start"}, {"MetricsQueryResponse", "step"},
    {"MetricsQueryResponse", "stop"}, {"MicroServiceMatch", "group_ref"}, {"NTPAuthenticationKey", "key"},
    {"NTPAuthenticationKey", "key_number"}, {"NTPServer", "server"}, {"NsxConfiguration", "kuv_nsx_prefix"},
    {"NsxConfiguration", "nsx_manager_name"}, {"NsxConfiguration", "nsx_manager_password"},
    {"NsxConfiguration", "nsx_manager_username"}, {"NsxConfiguration", "nsx_poll_time"},
    {"OshiftSharedVirtualService", "virtualservice_name"}, {"SamlSettings", "sp"}, {"Vip", "vip_id"},
    {"VipSeAssigned", "connected"}, {"VsMigrateParams", "vip_id"}, {"VsScaleinParams", "vip_id"},
    {"VsScaleoutParams", "vip_id"}, {"WafConfig", "request_body_default_action"},
    {"WafConfig", "request_hdr_default_action"}, {"WafConfig", "response_body_default_action"},
    {"WafConfig", "response_hdr_default_action"}, {"WafDataFile", "data"}, {"WafDataFile", "name"},
    {"WafExclusionType", "match_case"}, {"WafExclusionType", "match_op"}, {"WafPolicy", "mode"},
    {"WafPolicy", "waf_profile_ref"}, {"WafProfile", "config"}, {"WafRule", "enable"}, {"WafRule", "rule"},
    {"WafRuleGroup", "enable"}, {"WafRuleGroup", "name"},
};

// The same for the two object types that have no schema message.
constexpr FieldName kAlwaysWrittenSchemaless[] = {
    {"GslbApplicationPersistenceProfile", "name"}, {"GslbHealthMonitor", "name"}, {"GslbHealthMonitor", "type"},
};

// Key material that carries no sensitive option but must not reach a log in
// clear all the same (by schema name).
constexpr FieldName kSecretAnyway[] = {
    {"NTPAuthenticationKey", "key"},
    {"HttpCookiePersistenceKey", "aes_key"}, {"HttpCookiePersistenceKey", "hmac_key"},
    {"TLSTicket", "aes_key"}, {"TLSTicket", "hmac_key"},
    {"AppCookiePersistenceProfile", "encryption_key"}, {"HttpCookiePersistenceProfile", "encryption_key"},
    {"Webhook", "verification_token"},
    {"UserActivity", "previous_password"},
};

// A text field that the REST form carries as a signed 32-bit number.
constexpr FieldName kNumberText[] = {{"ApplicationLog", "request_id"}};

// A field of a message without fields that holds any JSON value.
constexpr FieldName kAnyJson[] = {{"EventDetails", "cluster_warm_reboot_details"}};

// Drops underscores and lowers ASCII letters, so "PKI_Profile" and "PKIprofile" both give
// "pkiprofile". The keys of the by_name map and the names looked up in it must both pass through
// here, or entries stop matching.
std::string NormalName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name)
    if (c != '_') out.push_back(absl::ascii_tolower(static_cast<unsigned char>(c)));
  return out;
}

// Counts the presence of any of the four options; the value an option carries is not looked at.
bool IsReferenceOption(const pb::FieldOptions& o) {
  return o.HasExtension(::refers_to) || o.HasExtension(::weak_refers_to) || o.HasExtension(::belongs_to) ||
         o.HasExtension(::hyperlink_to);
}

// The reference key of a schema name: every "uuid" becomes "ref".
std::string ReferenceKey(const std::string& name) { return absl::StrReplaceAll(name, {{"uuid", "ref"}}); }

// Folds the wire encodings of a field into the kind of its value: int32, sint32 and sfixed32
// differ only on the wire and share one kind. This is the kind by schema type alone; BuildPlans
// replaces it for the fields listed in kNumberText and kAnyJson.
ValueKind KindOf(const pb::FieldDescriptor& f) {
  switch (f.type()) {
    case pb::FieldDescriptor::TYPE_STRING: return ValueKind::kString;
    case pb::FieldDescriptor::TYPE_BYTES: return ValueKind::kBytes;
    case pb::FieldDescriptor::TYPE_BOOL: return ValueKind::kBool;
    case pb::FieldDescriptor::TYPE_INT32:
    case pb::FieldDescriptor::TYPE_SINT32:
    case pb::FieldDescriptor::TYPE_SFIXED32: return ValueKind::kInt32;
    case pb::FieldDescriptor::TYPE_UINT32:
    case pb::FieldDescriptor::TYPE_FIXED32: return ValueKind::kUint32;
    case pb::FieldDescriptor::TYPE_INT64:
    case pb::FieldDescriptor::TYPE_SINT64:
    case pb::FieldDescriptor::TYPE_SFIXED64: return ValueKind::kInt64;
    case pb::FieldDescriptor::TYPE_UINT64:
    case pb::FieldDescriptor::TYPE_FIXED64: return ValueKind::kUint64;
    case pb::FieldDescriptor::TYPE_DOUBLE: return ValueKind::kDouble;
    case pb::FieldDescriptor::TYPE_FLOAT: return ValueKind::kFloat;
    case pb::FieldDescriptor::TYPE_ENUM: return ValueKind::kEnum;
    case pb::FieldDescriptor::TYPE_MESSAGE:
    case pb::FieldDescriptor::TYPE_GROUP: return ValueKind::kMessage;
  }
  // Reached only for a type value outside the cases above; the switch has no default, so compiler
  // warnings can still point out a missing enumerator.
  return ValueKind::kString;
}

// The field must be a float or a double: any other type would end in default_value_float, which
// protobuf does not allow for it. Callers check the kind first. A default declared as 0 counts as
// no default.
bool NonZeroDefault(const pb::FieldDescriptor& f) {
  if (!f.has_default_value()) return false;
  return f.cpp_type() == pb::FieldDescriptor::CPPTYPE_DOUBLE ? f.default_value_double() != 0
                                                              : f.default_value_float() != 0;
}

// Resolves the exception tables against the reachable messages, collecting
// the fields each names and every entry that names none.
class Tables {
 public:
  // Keeps a reference to the map, which must outlive this object. BuildPlans declares the map
  // first and fills it completely before the first list is resolved.
  explicit Tables(const absl::flat_hash_map<std::string, const pb::Descriptor*>& by_name) : by_name_(by_name) {}

  // Entries naming a field by its schema name; `fits` tells whether the
  // field is of the kind the list is about.
  absl::flat_hash_set<const pb::FieldDescriptor*> BySchemaName(
      std::string_view list, std::span<const FieldName> entries,
      bool (*fits)(const pb::FieldDescriptor&) = nullptr) {
    absl::flat_hash_set<const pb::FieldDescriptor*> out;
    for (const FieldName& e : entries) {
      const pb::Descriptor* d = Lookup(e.message);
      const pb::FieldDescriptor* f = d ? d->FindFieldByName(std::string(e.key)) : nullptr;
      // A field that exists but is of the wrong kind is reported just like a missing one, so an
      // entry that the schema has outgrown shows up among the unmatched instead of taking effect
      // on an unfit field.
      if (f && (!fits || fits(*f)))
        out.insert(f);
      else
        unmatched_.push_back(texts::Cat({list, ": ", e.message, ".", e.key}));
    }
    return out;
  }

  // Entries naming a field by a key that `key_of` gives it.
  template <class KeyOf>
  absl::flat_hash_set<const pb::FieldDescriptor*> ByKey(std::string_view list, std::span<const FieldName> entries,
                                                        KeyOf key_of) {
    absl::flat_hash_set<const pb::FieldDescriptor*> out;
    for (const FieldName& e : entries) {
      const pb::Descriptor* d = Lookup(e.message);
      const pb::FieldDescriptor* hit = nullptr;
      // A null descriptor skips the loop, and the search ends at the first field whose key fits.
      // The key is computed per field, because the form's key can differ from the schema name and
      // FindFieldByName would miss it.
      for (int i = 0; d && i < d->field_count() && !hit; ++i)
        if (key_of(*d->field(i)) == e.key) hit = d->field(i);
      if (hit)
        out.insert(hit);
      else
        unmatched_.push_back(texts::Cat({list, ": ", e.message, ".", e.key}));
    }
    return out;
  }

  // Moves the list out, so it is to be called once, after the last list has been resolved.
  std::vector<std::string> TakeUnmatched() { return std::move(unmatched_); }

 private:
  // Null when no reachable message has the name; the callers then record the entry as unmatched.
  const pb::Descriptor* Lookup(std::string_view message) const {
    auto it = by_name_.find(NormalName(message));
    return it == by_name_.end() ? nullptr : it->second;
  }

  const absl::flat_hash_map<std::string, const pb::Descriptor*>& by_name_;
  std::vector<std::string> unmatched_;
};

// Fills two parallel lists: names[i] is the object type whose class has descriptor out[i].
// BuildPlans pairs them by index when it registers the types, so neither list may be sorted or
// filtered alone.
std::vector<const pb::Descriptor*> ObjectTypeDescriptors(std::vector<std::string>* names) {
  std::vector<const pb::Descriptor*> out;
#define KUV_REST_TYPE_DESCRIPTOR_(Name, Class) \
  names->push_back(#Name);                     \
  out.push_back(Class::descriptor());
  KUV_REST_OBJECT_TYPES(KUV_REST_TYPE_DESCRIPTOR_)
#undef KUV_REST_TYPE_DESCRIPTOR_
  return out;
}

}  // namespace

// Reads a comma-separated list of dotted versions and returns the lowest valid one as numbers, or
// an empty vector when there is none. "17.2.3, 16.4" gives {16, 4}. Comparing numbers instead of
// text puts 17.9 before 17.10.
std::vector<int> EarliestVersion(std::string_view introduced_in) {
  std::vector<int> earliest;
  size_t start = 0;
  // With <= an empty text still makes one pass, and so does the empty entry after a trailing
  // comma; both are rejected below. After the last entry start is size + 1, which ends the loop.
  while (start <= introduced_in.size()) {
    size_t end = introduced_in.find(',', start);
    if (end == std::string_view::npos) end = introduced_in.size();
    std::string_view entry = introduced_in.substr(start, end - start);
    start = end + 1;
    while (!entry.empty() && absl::ascii_isspace(static_cast<unsigned char>(entry.front()))) entry.remove_prefix(1);
    while (!entry.empty() && absl::ascii_isspace(static_cast<unsigned char>(entry.back()))) entry.remove_suffix(1);
    // Dotted decimal numbers, nothing else.
    std::vector<int> v;
    bool ok = !entry.empty();
    // -1 means that the current component has no digit yet, which tells a missing number from a
    // real 0.
    int n = -1;
    for (char c : entry) {
      if (c == '.') {
        // Catches a leading dot and a doubled one: in "17..2" the second dot finds n at -1.
        // Parsing goes on, but the entry is dropped at the end.
        if (n < 0) ok = false;
        v.push_back(n);
        n = -1;
      } else if (c >= '0' && c <= '9' && n < 100000) {
        // The limit on n in the condition keeps this from overflowing: n is at most 99999 before
        // the step and 999999 after it. A seventh significant digit falls to the branch below and
        // spoils the entry.
        n = (n < 0 ? 0 : n * 10) + (c - '0');
      } else {
        ok = false;
      }
    }
    // Rejects an entry that ends in a dot, such as "17.2.", and an empty one.
    if (n < 0) ok = false;
    v.push_back(n);
    // Vectors compare element by element, and a prefix sorts before its extensions: {17, 2} comes
    // before {17, 2, 1}. An invalid entry is skipped without spoiling the others in the list.
    if (ok && (earliest.empty() || v < earliest)) earliest = std::move(v);
  }
  return earliest;
}

bool IntroducedByFormVersion(std::string_view introduced_in) {
  // A text that names no version cannot be placed: the field is left out
  // rather than sent to a server that may not know it.
  std::vector<int> v = EarliestVersion(introduced_in);
  return !v.empty() && !(std::vector<int>(std::begin(kFormVersion), std::end(kFormVersion)) < v);
}

// Works in an order that later steps rely on: collect the reachable messages, index them by name,
// resolve the exception tables, build one plan per message, link the plans to each other, then
// register the object types. The reference tables have to be resolved before the always-written
// ones, because those are looked up by final key, and the final key depends on which fields are
// references.
Plans BuildPlans() {
  Plans plans;
  std::vector<std::string> type_names;
  const std::vector<const pb::Descriptor*> roots = ObjectTypeDescriptors(&type_names);

  // Every message reachable from an object type, through any field.
  std::vector<const pb::Descriptor*> reachable;
  // A message is marked when it is queued, not when it is taken out, so it enters the queue once
  // even if many fields use it, and messages that contain themselves do not loop.
  absl::flat_hash_set<const pb::Descriptor*> seen;
  std::deque<const pb::Descriptor*> queue;
  for (const pb::Descriptor* d : roots)
    if (seen.insert(d).second) queue.push_back(d);
  while (!queue.empty()) {
    const pb::Descriptor* d = queue.front();
    queue.pop_front();
    reachable.push_back(d);
    for (int i = 0; i < d->field_count(); ++i) {
      // Null for a field that holds no message.
      const pb::Descriptor* sub = d->field(i)->message_type();
      if (sub && seen.insert(sub).second) queue.push_back(sub);
    }
  }
  // Indexed by the bare name without the package, which is how the tables find GslbHealthMonitor
  // of kuv::sdk::rest. If two names normalize alike, emplace keeps the one reached first, and
  // object types are reached before nested messages.
  absl::flat_hash_map<std::string, const pb::Descriptor*> by_name;
  for (const pb::Descriptor* d : reachable) by_name.emplace(NormalName(d->name()), d);

  Tables tables(by_name);
  auto is_uuid_reference = [](const pb::FieldDescriptor& f) {
    return IsReferenceOption(f.options()) && f.name().find("uuid") != std::string::npos;
  };
  // The + turns the captureless lambda into the plain function pointer that BySchemaName takes.
  // Passing it as the filter means an entry for a field that is no uuid reference by its options
  // is reported.
  const auto keep_uuid = tables.BySchemaName("keep uuid", kKeepUuid, +is_uuid_reference);
  const auto reference_anyway =
      tables.ByKey("reference anyway", kReferenceAnyway, [](const pb::FieldDescriptor& f) -> std::string {
        // A field that already is a reference by option, or has no "uuid" in its name, gets an
        // empty key, which no entry has. A needless entry is therefore reported as unmatched. A
        // plain pool_uuid gives "pool_ref" and can match.
        if (IsReferenceOption(f.options()) || f.name().find("uuid") == std::string::npos) return {};
        return ReferenceKey(f.name());
      });
  const auto present_anyway = tables.BySchemaName("present anyway", kPresentAnyway);
  const auto absent_anyway = tables.BySchemaName("absent anyway", kAbsentAnyway);
  // The C++ string type covers both text and bytes fields, so raw key material can be listed as
  // well.
  const auto secret_anyway = tables.BySchemaName("secret anyway", kSecretAnyway, [](const pb::FieldDescriptor& f) {
    return f.cpp_type() == pb::FieldDescriptor::CPPTYPE_STRING;
  });
  const auto number_text = tables.BySchemaName("number text", kNumberText, [](const pb::FieldDescriptor& f) {
    return f.type() == pb::FieldDescriptor::TYPE_STRING && !f.is_repeated();
  });
  const auto any_json = tables.BySchemaName("any JSON", kAnyJson, [](const pb::FieldDescriptor& f) {
    return f.message_type() != nullptr && f.message_type()->field_count() == 0 && !f.is_repeated();
  });

  // A field is a reference if it is listed in kReferenceAnyway, if it has a reference option and a
  // uuid name not listed in kKeepUuid, or if it has the option and no "uuid" in its name.
  auto is_reference = [&](const pb::FieldDescriptor& f) {
    return reference_anyway.contains(&f) || (is_uuid_reference(f) && !keep_uuid.contains(&f)) ||
           (IsReferenceOption(f.options()) && f.name().find("uuid") == std::string::npos);
  };
  // Gives the key used for the field in the form. A reference named pool_uuid becomes "pool_ref",
  // while Alert's related_uuids is listed in kKeepUuid and keeps its name. A reference without
  // "uuid" in its name keeps that name but is still marked as a reference below.
  auto key_of = [&](const pb::FieldDescriptor& f) -> std::string {
    if (f.name().find("uuid") != std::string::npos && is_reference(f)) return ReferenceKey(f.name());
    return f.name();
  };
  const auto always_written = tables.ByKey("always written", kAlwaysWritten, key_of);
  const auto always_schemaless = tables.ByKey("always written", kAlwaysWrittenSchemaless, key_of);

  for (const pb::Descriptor* d : reachable) {
    auto plan = std::make_unique<MessagePlan>();
    plan->descriptor = d;
    for (int i = 0; i < d->field_count(); ++i) {
      const pb::FieldDescriptor* f = d->field(i);
      const pb::FieldOptions& o = f->options();
      const std::string key = key_of(*f);
      // f_sensitive counts by its value, unlike the reference options, which count by presence.
      const bool secret = o.GetExtension(::f_sensitive) || key == texts::kPasswordKey || secret_anyway.contains(f);
      // Keys of later fields count too: a newer server's reply may carry them.
      if (secret) plans.secret_keys_.insert(key);
      // A field without the option belongs to the form. The two exception lists then overrule the
      // version, and the absent list comes last, so it would win for a field named in both.
      bool present = !o.HasExtension(::introduced_in) || IntroducedByFormVersion(o.GetExtension(::introduced_in));
      if (present_anyway.contains(f)) present = true;
      if (absent_anyway.contains(f)) present = false;
      if (!present) continue;

      FieldPlan fp;
      fp.field = f;
      fp.key = key;
      fp.kind = KindOf(*f);
      if (number_text.contains(f)) fp.kind = ValueKind::kNumberText;
      // Leaving kMessage here also keeps the linking pass below from giving the field a nested
      // plan; such a field is handled as free JSON.
      if (any_json.contains(f)) fp.kind = ValueKind::kAnyJson;
      fp.repeated = f->is_repeated();
      fp.reference = is_reference(*f);
      const bool floating = fp.kind == ValueKind::kDouble || fp.kind == ValueKind::kFloat;
      // An object's uuid and tenant are required in the schema, but one not
      // yet created has neither: both are left out while empty.
      const bool identity = fp.key == "uuid" || fp.key == "tenant_ref";
      // The identity exception applies only to the schema's required mark; a field named in an
      // always-written list is written whatever its key.
      fp.always = (f->is_required() && !identity) || always_written.contains(f) || always_schemaless.contains(f);
      if (fp.always) {
        // Decides what stands for a missing value. A message has no zero to write and gets null,
        // and so does a required float or double. An optional double that is merely listed gets
        // zero instead.
        const bool null_form = fp.kind == ValueKind::kMessage || fp.kind == ValueKind::kAnyJson ||
                               (floating && f->is_required());
        fp.unset = null_form ? WhenUnset::kNull : WhenUnset::kZero;
      }
      // protobuf returns the schema default for an unset field. With a default of 0.5, unset reads
      // as 0.5 and a 0 that was set is a different state, so these fields are marked. The kind is
      // tested first because NonZeroDefault accepts floating fields only.
      fp.optional_number = floating && f->is_optional() && NonZeroDefault(*f);
      fp.secret = secret;
      plan->fields.push_back(std::move(fp));
    }
    plans.messages_.emplace(d, std::move(plan));
  }
  // Nested plans and key indexes, once every plan has its final address.
  for (auto& [d, plan] : plans.messages_) {
    // From here on plan->fields must not grow or be reordered, because by_key holds pointers to
    // its elements.
    for (FieldPlan& fp : plan->fields) {
      // at() cannot miss: the walk above followed every message field of every reachable message,
      // and each of them received a plan.
      if (fp.kind == ValueKind::kMessage) fp.nested = plans.messages_.at(fp.field->message_type()).get();
      // If two fields of a message shared a key, the first one in descriptor order would keep it
      // for lookups.
      plan->by_key.emplace(fp.key, &fp);
    }
  }
  for (size_t i = 0; i < roots.size(); ++i) {
    TypePlan t;
    t.name = type_names[i];
    t.message = plans.messages_.at(roots[i]).get();
    // Generated descriptors are unique, so comparing addresses identifies the type. Of JobEntry's
    // extra texts only owner and type are listed here; url and cookie are not.
    if (roots[i] == ::JobEntry::descriptor()) t.always_extras = {texts::kOwnerKey, texts::kTypeKey};
    plans.types_.emplace(t.name, std::move(t));
  }
  // Added by hand so that both keys count as secret even if no schema field brings them in.
  plans.secret_keys_.insert(texts::kPasswordKey);
  plans.secret_keys_.insert(texts::kTokenKey);
  plans.unmatched_ = tables.TakeUnmatched();
  // Moving the result keeps the links valid: nested, by_key and the types' message pointers refer
  // to plans held through unique_ptr, and those stay where they are on the heap.
  return plans;
}

const Plans& GetPlans() {
  // Built on the first call, once even if several threads arrive together, as the language
  // guarantees for local statics. The object is never deleted, so references to it hold until the
  // process ends, also in destructors of other statics.
  static const Plans* plans = new Plans(BuildPlans());
  return *plans;
}

// Null for an unknown name. The name must match the type table exactly: "Pool" is found, "pool" is
// not.
const TypePlan* Plans::Type(std::string_view name) const {
  auto it = types_.find(absl::string_view(name.data(), name.size()));
  return it == types_.end() ? nullptr : &it->second;
}

// Null for a message that cannot be reached from any object type.
const MessagePlan* Plans::Message(const google::protobuf::Descriptor* d) const {
  auto it = messages_.find(d);
  return it == messages_.end() ? nullptr : it->second.get();
}

// The first call may build all the plans. The key is the one in the JSON form, so a renamed field
// is found under its "ref" name.
bool IsSecretKey(std::string_view key) { return GetPlans().IsSecretKey(key); }

// Reads a repeated enum or integer field into one common width, so that callers can treat the five
// kinds alike. The field must be repeated and kind must fit its type, since protobuf reflection
// aborts on a mismatched getter. Enums come as their numbers. Any other kind gives an empty list,
// even if the field has elements.
std::vector<int64_t> ListElements(const pb::Message& m, const pb::FieldDescriptor* f, ValueKind kind) {
  const pb::Reflection& r = *m.GetReflection();
  std::vector<int64_t> out;
  const int n = r.FieldSize(m, f);
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    switch (kind) {
      case ValueKind::kEnum: out.push_back(r.GetRepeatedEnumValue(m, f, i)); break;
      case ValueKind::kInt32: out.push_back(r.GetRepeatedInt32(m, f, i)); break;
      case ValueKind::kUint32: out.push_back(r.GetRepeatedUInt32(m, f, i)); break;
      case ValueKind::kInt64: out.push_back(r.GetRepeatedInt64(m, f, i)); break;
      // Values above the int64 maximum turn negative: 18446744073709551615 is stored as -1.
      // Casting back to uint64_t restores the value, so a caller has to remember the kind.
      case ValueKind::kUint64: out.push_back(static_cast<int64_t>(r.GetRepeatedUInt64(m, f, i))); break;
      default: break;
    }
  }
  return out;
}

}  // namespace kuv::sdk::models
