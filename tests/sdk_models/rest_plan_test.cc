// The plan behind the REST form: the exception tables against the schemas,
// the version cut-off, keys, and the secret member names.
#include "sdk/models/rest_plan.h"

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk/models/object_types.h"
#include "sdk/models/rest_object.h"

namespace {

namespace pb = google::protobuf;
using kuv::sdk::models::EarliestVersion;
using kuv::sdk::models::FieldPlan;
using kuv::sdk::models::GetPlans;
using kuv::sdk::models::IntroducedByFormVersion;
using kuv::sdk::models::MessagePlan;
using ::testing::IsEmpty;

// The plan of a schema field by its message and schema name; null when the
// form does not carry the field.
const FieldPlan* PlanOf(const std::string& message, const std::string& field) {
  // The pool knows only messages whose generated code is linked into this binary, and it looks
  // them up by full name. A message in a package therefore needs its package in the table below,
  // as in kuv.sdk.rest.GslbHealthMonitor.
  const pb::Descriptor* d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(message);
  // ASSERT_NE can't be used in a function that returns a value, so each lookup pairs an EXPECT
  // with a null return. The EXPECT also keeps a misspelled name from passing as a field that the
  // form leaves out, since both give null.
  EXPECT_NE(d, nullptr) << message;
  if (d == nullptr) return nullptr;
  const pb::FieldDescriptor* f = d->FindFieldByName(field);
  EXPECT_NE(f, nullptr) << message << "." << field;
  const MessagePlan* plan = GetPlans().Message(d);
  EXPECT_NE(plan, nullptr) << message << " is not reachable from any object type";
  if (plan == nullptr) return nullptr;
  // A pool holds one descriptor per field, so comparing pointers is enough. The result points into
  // the plan's own list and is not a copy.
  for (const FieldPlan& fp : plan->fields)
    if (fp.field == f) return &fp;
  return nullptr;
}

TEST(ExceptionTables, EveryEntryNamesAFieldOfTheSchemas) {
  // Lists "table: Message.key" for every entry that names no field (or a
  // field of the wrong kind for its table).
  EXPECT_THAT(GetPlans().unmatched(), IsEmpty());
}

TEST(ExceptionTables, EntriesTakeEffect) {
  // When key is nullptr the row expects no plan at all, and always and reference are not looked
  // at.
  struct Row {
    const char* message;
    const char* field;  // schema name
    const char* key;    // nullptr: not in the form
    bool always;
    bool reference;
  };
  // For example, pool_uuid must come out under the key pool_ref with reference set, while
  // vh_parent_vs_uuid is an exception that keeps its schema name and is no reference.
  const Row rows[] = {
      // Rule 2 and its exceptions.
      {"VirtualService", "pool_uuid", "pool_ref", false, true},
      {"VirtualService", "ssl_key_and_certificate_uuids", "ssl_key_and_certificate_refs", false, true},
      {"SeHBEventDetails", "se_uuid1", "se_ref1", false, true},
      {"VipSeAssigned", "uuid", "ref", false, true},
      {"VirtualService", "vh_parent_vs_uuid", "vh_parent_vs_uuid", false, false},
      {"Alert", "related_uuids", "related_uuids", false, false},
      {"ServerAutoScaleOutCompleteInfo", "launch_config_uuid", "launch_config_uuid", false, false},
      {"PoolGroup", "deployment_policy_uuid", "deployment_policy_ref", false, true},
      {"SystemConfiguration", "dns_virtualservice_uuids", "dns_virtualservice_refs", false, true},
      {"VIMgrSEVMRuntime", "segroup_uuid", "segroup_ref", false, true},
      {"VirtualService", "port_uuid", "port_uuid", false, false},  // no reference option
      // Required fields are always written, but not the identity and tenant.
      {"HealthMonitor", "name", "name", true, false},
      {"HealthMonitor", "uuid", "uuid", false, false},
      {"HealthMonitor", "tenant_uuid", "tenant_ref", false, true},
      // Always written although optional (named by key).
      {"DNSConfig", "domain_name", "domain_name", true, false},
      {"HSMSafenetLunaServer", "index", "index", true, false},
      {"DnsPolicies", "dns_policy_uuid", "dns_policy_ref", true, true},
      {"MetricsQueryResponse", "entity_uuid", "entity_uuid", true, false},
      {"GslbSite", "password", "password", true, false},
      {"kuv.sdk.rest.GslbHealthMonitor", "type", "type", true, false},
      // The version cut-off and its exceptions.
      {"VirtualService", "apic_contract_graph", nullptr, false, false},     // 17.2.12,18.1.2
      {"VirtualService", "traffic_enabled", "traffic_enabled", false, false},  // 17.2.8
      {"VirtualService", "bulk_sync_kvcache", "bulk_sync_kvcache", false, false},  // 17.2.7, 18.1.1
      {"JobEntry", "name", nullptr, false, false},
      {"Vip", "subnet6_uuid", "subnet6_uuid", false, false},
      {"IPNetworkSubnet", "subnet6", "subnet6", false, false},
      {"GatewayMonitor", "subnet", "subnet", false, false},
      {"ServerConfig", "hostname", nullptr, false, false},
      {"EventDetails", "oci_info", nullptr, false, false},
      {"VinfraVcenterBadCredentials", "previous_count", nullptr, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.message) + "." + row.field);
    const FieldPlan* fp = PlanOf(row.message, row.field);
    // This has to come before the ASSERT below, which would fail on the null that such a row
    // expects.
    if (row.key == nullptr) {
      EXPECT_EQ(fp, nullptr);
      continue;
    }
    // ASSERT leaves the whole test, so the rows after a missing plan go unchecked in that run; the
    // mismatches below let the loop go on.
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(fp->key, row.key);
    EXPECT_EQ(fp->always, row.always);
    EXPECT_EQ(fp->reference, row.reference);
  }
}

TEST(Plan, KeysAreUniqueAndLeaveRoomForTheObjectMembers) {
  for (const auto& [d, plan] : GetPlans().messages()) {
    SCOPED_TRACE(d->full_name());
    // by_key holds one entry per key, so two fields with the same key leave it smaller than
    // fields.
    EXPECT_EQ(plan->by_key.size(), plan->fields.size()) << "two fields share a key";
  }
  for (const auto& [name, type] : GetPlans().types()) {
    SCOPED_TRACE(name);
    // Only the messages of object types are checked, since these members are written beside the
    // message's own fields at the top level; nested messages may use the names.
    for (const char* extra : {"url", "cookie", "owner"}) EXPECT_EQ(type.message->Find(extra), nullptr) << extra;
    // The name type is kept free for JobEntry alone; other messages may have it as a field, as
    // kuv.sdk.rest.GslbHealthMonitor does in the table above.
    if (name == "JobEntry") {
      EXPECT_EQ(type.message->Find("type"), nullptr);
    }
  }
}

TEST(Plan, CoversEveryObjectType) {
  std::vector<std::string> missing;
  // Names are collected so that one run lists every missing type. A name that leads to another
  // class's descriptor counts as missing too.
  auto check = [&](const char* name, const google::protobuf::Descriptor* d) {
    const auto* t = GetPlans().Type(name);
    if (t == nullptr || t->message->descriptor != d) missing.push_back(name);
  };
// The list macro applies this one to each pair: #Name gives the text to look up and Class the
// descriptor it must lead to.
#define KUV_CHECK_TYPE_(Name, Class) check(#Name, Class::descriptor());
  KUV_REST_OBJECT_TYPES(KUV_CHECK_TYPE_)
#undef KUV_CHECK_TYPE_
  EXPECT_THAT(missing, IsEmpty());
  EXPECT_EQ(GetPlans().Type("pool"), nullptr);  // the REST API's spelling only
}

TEST(Versions, TheEarliestCountsAndComponentsCompareAsNumbers) {
  struct Row {
    const char* text;
    // Empty when the text holds no readable version.
    std::vector<int> earliest;
    bool in_form;
  };
  // The cut-off 17.2.8 is itself in the form. "18.1.3, 17.2.12" gives {17, 2, 12}, and 12 is above
  // 8, so it is out; {17, 2} is a prefix of {17, 2, 8}, sorts before it and is in. An unreadable
  // item is skipped when another can be read. With none readable the field stays out, although an
  // empty vector would compare as the smallest.
  const Row rows[] = {
      {"17.2.8", {17, 2, 8}, true},
      {"17.2.10", {17, 2, 10}, false},  // not before 17.2.8 although it sorts so as text
      {"17.2.12, 18.1.2", {17, 2, 12}, false},
      {"18.1.3, 17.2.12", {17, 2, 12}, false},
      {"18.1.5,17.2.7", {17, 2, 7}, true},
      {"16.4.8, 17.1.11, 17.2.3", {16, 4, 8}, true},
      {"17.1.1", {17, 1, 1}, true},
      {"17.3", {17, 3}, false},
      {"17.2", {17, 2}, true},
      {"", {}, false},
      {"later", {}, false},
      {"17..2", {}, false},
      {"17.2.x, 17.2.9", {17, 2, 9}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(EarliestVersion(row.text), row.earliest);
    EXPECT_EQ(IntroducedByFormVersion(row.text), row.in_form);
  }
}

TEST(SecretKeys, PasswordsTokensAndEverySensitiveFieldKey) {
  struct Row {
    const char* key;
    bool secret;
  };
  // The name is matched with its case, so "Password" is not secret. Only the key is passed, not
  // its message, so "key" counts as secret wherever it appears.
  const Row rows[] = {
      {"password", true},
      {"token", true},
      {"nsx_manager_password", true},  // sensitive option
      {"secret_access_key", true},
      {"community", true},
      {"md5_secret", true},
      {"key", true},  // NTPAuthenticationKey.key, SSLKeyAndCertificate.key
      {"hmac_key", true},
      {"name", false},
      {"uuid", false},
      {"pool_ref", false},
      {"username", false},
      {"Password", false},
      {"", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    EXPECT_EQ(kuv::sdk::models::IsSecretKey(row.key), row.secret);
  }
}

}  // namespace
