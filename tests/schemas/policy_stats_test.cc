// Policy rule statistics (policy_stats) and the per-SE records that carry
// them (application_policy_runtime, l4_policy_runtime,
// network_policy_runtime): file frames, worked encodings, how a missing
// required field travels up the nesting, and the options of the L4 records.

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "application_policy_runtime.pb.h"
#include "l4_policy_runtime.pb.h"
#include "network_policy_runtime.pb.h"
#include "options.pb.h"
#include "policy_stats.pb.h"
#include "tests/schemas/schema_test_support.h"

namespace {

using namespace kuv::testing::schema;

// Tests the statistics records through their descriptors and through their encoded bytes. The
// PolicyStatsFiles tests compare file contents and options with fixed tables, while the others
// build records and follow them through serialization, parsing, merging and the required-field
// check. Rule supplies an element with the four fields that check needs; the tests copy it into
// lists, or clear one field to see the failure rise through the enclosing records. Every test
// builds its own messages and needs no other to run first.
RuleStats Rule(int index, const std::string& name) {
  RuleStats r;
  r.set_index(index);
  r.set_name(name);
  r.set_hits(1);
  r.set_evaluated(2);
  return r;
}

TEST(PolicyStatsFiles, FramesAndDeclarationOrder) {
  struct FileEntry {
    const char* name;
    std::vector<std::string> imports;
    std::vector<std::string> messages;
  };
  const FileEntry files[] = {
      {"policy_stats.proto",
       {"options.proto"},
       {"RuleStats", "HTTPSecurityPolicyStat", "HTTPRequestPolicyStat", "HTTPResponsePolicyStat",
        "L4ConnectionPolicyStat", "HTTPPolicySetStat", "L4PolicySetStat"}},
      {"application_policy_runtime.proto", {"policy_stats.proto"}, {"HTTPPolicySetStats"}},
      {"l4_policy_runtime.proto", {"options.proto", "policy_stats.proto"}, {"L4PolicySetStats"}},
      {"network_policy_runtime.proto",
       {"options.proto", "policy_stats.proto", "network_policy.proto"},
       {"NetworkSecurityPolicyStats", "NetworkSecurityPolicyDetail"}},
  };
  for (const FileEntry& e : files) {
    SCOPED_TRACE(e.name);
    const FileDescriptor* f = DescriptorPool::generated_pool()->FindFileByName(e.name);
    // ASSERT ends the test here, so no later line uses a null file and the remaining files are not
    // checked.
    ASSERT_NE(f, nullptr);
    std::vector<std::string> imports, messages;
    for (int i = 0; i < f->dependency_count(); ++i) imports.push_back(f->dependency(i)->name());
    for (int i = 0; i < f->message_type_count(); ++i) {
      const Descriptor* d = f->message_type(i);
      messages.push_back(d->name());
      EXPECT_EQ(d->nested_type_count(), 0);
      std::vector<const FieldDescriptor*> set;
      // ListFields gives the options that are set, extensions included, so an empty result means
      // that the message has no option at all.
      d->options().GetReflection()->ListFields(d->options(), &set);
      EXPECT_TRUE(set.empty()) << d->name();
      // Starts at 1 to compare each field with the one declared before it. Field numbers must rise
      // in declaration order, though gaps are allowed.
      for (int j = 1; j < d->field_count(); ++j) {
        EXPECT_LT(d->field(j - 1)->number(), d->field(j)->number()) << d->name();
      }
    }
    EXPECT_EQ(imports, e.imports);
    EXPECT_EQ(messages, e.messages);
    EXPECT_EQ(f->enum_type_count(), 0);
    EXPECT_EQ(f->service_count(), 0);
    EXPECT_EQ(f->options().ByteSizeLong(), 0u);
  }

  // se_uuid and proc_id are fields 3 and 4 of the detail record, after policy.
  const Descriptor* detail = NetworkSecurityPolicyDetail::descriptor();
  // field takes a position and not a field number, so position 2 holds number 3.
  EXPECT_EQ(detail->field(2)->name(), "se_uuid");
  EXPECT_EQ(detail->field(2)->number(), 3);
  EXPECT_EQ(detail->field(0)->message_type()->full_name(), "NetworkSecurityPolicy");
  // The first declared field of this record has number 3. Numbers 1 and 2 are free in it, and
  // WorkedEncodings uses them as unknown fields.
  EXPECT_EQ(HTTPPolicySetStat::descriptor()->field(0)->number(), 3);
}

TEST(PolicyStatsFiles, Options) {
  // action_hits declares its default 0; nothing else in these files has one.
  const FieldDescriptor* action_hits = RuleStats::descriptor()->FindFieldByName("action_hits");
  // A uint64 reads 0 with or without a declaration, so only has_default_value proves that the
  // schema declares it.
  EXPECT_TRUE(action_hits->has_default_value());
  EXPECT_EQ(action_hits->default_value_uint64(), 0u);

  // Every field of the L4 records appeared in 17.2.7 and has a help text.
  for (const Descriptor* d : {L4ConnectionPolicyStat::descriptor(), L4PolicySetStat::descriptor(),
                              L4PolicySetStats::descriptor()}) {
    // Covers every field of the three L4 types. A field added to one of them needs both options,
    // and its exact wording belongs in the table below.
    for (int i = 0; i < d->field_count(); ++i) {
      const auto& o = d->field(i)->options();
      EXPECT_EQ(o.GetExtension(introduced_in), "17.2.7") << d->field(i)->full_name();
      EXPECT_TRUE(o.HasExtension(f_description)) << d->field(i)->full_name();
    }
  }
  struct Help {
    const Descriptor* type;
    const char* field;
    const char* text;
  };
  const Help helps[] = {
      {L4ConnectionPolicyStat::descriptor(), "rule_stats", "Statistics for the L4 Connection Policy"},
      {L4PolicySetStat::descriptor(), "uuid", "ID of the L4 Policy Set"},
      {L4PolicySetStat::descriptor(), "name", "Name of the L4 Policy Set"},
      {L4PolicySetStat::descriptor(), "l4_connection_policy_stat", "Statistics for the L4 Policy Set"},
      {L4PolicySetStats::descriptor(), "se_uuid", "Statistics for L4PolicySet(s) for this SE"},
      {L4PolicySetStats::descriptor(), "proc_id",
       "CPU core-id of a specific se_dp process or aggregate for SE"},
      {L4PolicySetStats::descriptor(), "l4_policy_set_stat", "Statistics for an L4PolicySet"},
  };
  for (const Help& h : helps) {
    EXPECT_EQ(h.type->FindFieldByName(h.field)->options().GetExtension(f_description), h.text)
        << h.type->name() << "." << h.field;
  }

  // f_mandatory marks uuid and name without making them required.
  for (const char* name : {"uuid", "name"}) {
    const FieldDescriptor* f = L4PolicySetStat::descriptor()->FindFieldByName(name);
    EXPECT_TRUE(f->options().GetExtension(f_mandatory)) << name;
    // is_optional is what the required-field check goes by. A record without uuid and name
    // therefore passes, whatever the option says.
    EXPECT_TRUE(f->is_optional()) << name;
  }
  EXPECT_FALSE(L4PolicySetStat::descriptor()
                   ->FindFieldByName("l4_connection_policy_stat")
                   ->options()
                   .HasExtension(f_mandatory));

  // Only policy of the detail record carries an option.
  const Descriptor* detail = NetworkSecurityPolicyDetail::descriptor();
  for (int i = 0; i < detail->field_count(); ++i) {
    std::vector<const FieldDescriptor*> set;
    const auto& o = detail->field(i)->options();
    o.GetReflection()->ListFields(o, &set);
    // Position 0 is policy, which must have exactly one option set. The other fields must have
    // none. Counting catches options of any kind, and the check after the loop says which one it
    // is.
    EXPECT_EQ(set.size(), i == 0 ? 1u : 0u) << detail->field(i)->name();
  }
  EXPECT_EQ(detail->field(0)->options().GetExtension(aggregate), AGGREGATE_TYPE_ALL);
}

TEST(PolicyStatsWire, WorkedEncodings) {
  RuleStats rule;
  rule.set_index(1);
  rule.set_name("r1");
  rule.set_hits(5);
  rule.set_evaluated(7);
  // 08 01 is index 1, 12 02 72 31 the two letters r1, 18 05 the hits and 20 07 the evaluations.
  // action_hits reads 0 but was not set, so it has no bytes.
  EXPECT_EQ(Wire(rule), "08 01 12 02 72 31 18 05 20 07");
  EXPECT_EQ(rule.action_hits(), 0u);
  // Setting the default value makes the field present and adds 28 00. A reader can tell a reported
  // zero from no report.
  rule.set_action_hits(0);
  EXPECT_EQ(Wire(rule), "08 01 12 02 72 31 18 05 20 07 28 00");

  RuleStats negative;
  negative.set_index(-1);
  // A negative int32 is sign-extended to 64 bits before encoding. At 7 bits a byte that takes ten
  // bytes after the tag, so -1 costs far more than a small positive index.
  EXPECT_EQ(Wire(negative), "08 FF FF FF FF FF FF FF FF FF 01");
  RuleStats back;
  ASSERT_TRUE(back.ParsePartialFromString(negative.SerializePartialAsString()));
  EXPECT_EQ(back.index(), -1);

  L4PolicySetStat l4;
  EXPECT_TRUE(l4.IsInitialized());
  EXPECT_EQ(Wire(l4), "");
  l4.set_uuid("u");
  l4.set_name("n");
  EXPECT_EQ(Wire(l4), "0A 01 75 12 01 6E");

  HTTPPolicySetStat http;
  http.set_uuid("u");
  http.set_name("n");
  // Creates an empty statistics list. It is written as 2A 00 and holds no rule that could fail the
  // check.
  http.mutable_security_policy_stat();
  EXPECT_TRUE(http.IsInitialized());
  EXPECT_EQ(Wire(http), "1A 01 75 22 01 6E 2A 00");

  NetworkSecurityPolicyDetail detail;
  detail.set_match_ms(true);
  detail.set_se_uuid("s");
  detail.set_proc_id("p");
  // policy is unset and leaves no bytes, so the output starts with field 2. The explicit false
  // further down is still written, as 10 00.
  EXPECT_EQ(Wire(detail), "10 01 1A 01 73 22 01 70");
  detail.set_match_ms(false);
  EXPECT_EQ(Wire(detail), "10 00 1A 01 73 22 01 70");

  // Fields 1 and 2 of a policy-set record are unknown and come back after 7.
  HTTPPolicySetStat with_unknown;
  // 08 05 is field 1, which the record does not declare, and 3A 00 is an empty field 7. Known
  // fields are written first, so 08 05 moves from the front to the end.
  ASSERT_TRUE(with_unknown.ParseFromString(Unhex("08 05 1A 01 75 22 01 6E 3A 00")));
  EXPECT_EQ(Wire(with_unknown), "1A 01 75 22 01 6E 3A 00 08 05");
}

TEST(PolicyStatsWire, TheFourRuleListsShareOneEncoding) {
  HTTPSecurityPolicyStat security;
  *security.add_rule_stats() = Rule(1, "a");
  *security.add_rule_stats() = Rule(2, "b");
  // The encoding holds field numbers and wire types but no type name. Bytes of one list type
  // therefore parse as any of the other three as long as they all number rule_stats alike.
  const std::string wire = security.SerializeAsString();
  HTTPRequestPolicyStat request;
  HTTPResponsePolicyStat response;
  L4ConnectionPolicyStat connection;
  for (Message* m : std::vector<Message*>{&request, &response, &connection}) {
    ASSERT_TRUE(m->ParseFromString(wire)) << m->GetTypeName();
    EXPECT_EQ(m->SerializeAsString(), wire) << m->GetTypeName();
  }
  ASSERT_EQ(connection.rule_stats_size(), 2);
  EXPECT_EQ(connection.rule_stats(1).name(), "b");

  // Merging appends without matching rules by index or name.
  HTTPSecurityPolicyStat more;
  *more.add_rule_stats() = Rule(1, "a");
  // The added rule has the same index and name as the first, yet the list grows from 2 to 3.
  // Adding up counts per rule is left to the caller.
  security.MergeFrom(more);
  ASSERT_EQ(security.rule_stats_size(), 3);
  EXPECT_EQ(security.rule_stats(2).index(), 1);
}

TEST(PolicyStatsRules, MissingRequiredFieldsTravelUp) {
  RuleStats incomplete = Rule(1, "r");
  // One absent required field is enough. The record is then copied into several parents, and each
  // copy is independent of this one.
  incomplete.clear_evaluated();
  EXPECT_FALSE(incomplete.IsInitialized());

  L4ConnectionPolicyStat list;
  *list.add_rule_stats() = incomplete;
  EXPECT_FALSE(list.IsInitialized());
  L4PolicySetStat l4;
  *l4.mutable_l4_connection_policy_stat() = list;
  EXPECT_FALSE(l4.IsInitialized());
  L4PolicySetStats per_se;
  per_se.set_se_uuid("se");
  per_se.set_proc_id("");  // present, although empty
  EXPECT_TRUE(per_se.IsInitialized());
  *per_se.add_l4_policy_set_stat() = l4;
  EXPECT_FALSE(per_se.IsInitialized());
  // Repairs the copy that per_se owns, while list and l4 keep their incomplete ones. Zero will do,
  // because the field only has to be present.
  per_se.mutable_l4_policy_set_stat(0)->mutable_l4_connection_policy_stat()->mutable_rule_stats(0)
      ->set_evaluated(0);
  EXPECT_TRUE(per_se.IsInitialized());
  // An element with no field set is initialized.
  per_se.add_l4_policy_set_stat();
  EXPECT_TRUE(per_se.IsInitialized());

  HTTPPolicySetStats http_se;
  http_se.set_se_uuid("se");
  http_se.set_proc_id("0");
  // The enclosing record has its own fields, so the failure below comes from the name this element
  // lacks.
  http_se.add_http_policy_set_stat()->set_uuid("u");
  EXPECT_FALSE(http_se.IsInitialized());  // the set lacks its name
  http_se.mutable_http_policy_set_stat(0)->set_name("n");
  EXPECT_TRUE(http_se.IsInitialized());
  *http_se.mutable_http_policy_set_stat(0)->mutable_response_policy_stat()->add_rule_stats() =
      incomplete;
  EXPECT_FALSE(http_se.IsInitialized());

  NetworkSecurityPolicyStats nsp;
  nsp.set_se_uuid("se");
  nsp.set_proc_id("0");
  nsp.set_uuid("networksecuritypolicy-1");
  EXPECT_FALSE(nsp.IsInitialized());  // no name, even with no rules
  // An empty name satisfies the check just as the empty proc_id did above: the field is present.
  nsp.set_name("");
  EXPECT_TRUE(nsp.IsInitialized());
  *nsp.add_rule_stats() = incomplete;
  EXPECT_FALSE(nsp.IsInitialized());

  NetworkSecurityPolicyDetail detail;
  detail.set_se_uuid("se");
  detail.set_proc_id("0");
  EXPECT_TRUE(detail.IsInitialized());
  // Reading the unset policy does not create it, so the record stays complete. Calling
  // mutable_policy next does create it, and from then on the required uuid of the policy counts.
  EXPECT_FALSE(detail.policy().has_uuid());
  detail.mutable_policy()->set_name("p");
  EXPECT_FALSE(detail.IsInitialized());
  detail.mutable_policy()->set_uuid("networksecuritypolicy-1");
  EXPECT_TRUE(detail.IsInitialized());
}

TEST(PolicyStatsRules, MergingSourcesAppendsAndOverwrites) {
  HTTPPolicySetStats a, b;
  a.set_se_uuid("se-a");
  a.set_proc_id("0");
  a.add_http_policy_set_stat()->set_uuid("set-1");
  b.set_se_uuid("se-b");
  b.set_proc_id("1");
  b.add_http_policy_set_stat()->set_uuid("set-1");
  // The single fields take the values of the source merged last, so the result names se-b and
  // process 1 although its list holds entries from both. The two entries for set-1 are not
  // combined.
  a.MergeFrom(b);
  EXPECT_EQ(a.se_uuid(), "se-b");
  EXPECT_EQ(a.proc_id(), "1");
  EXPECT_EQ(a.http_policy_set_stat_size(), 2);

  // The policies of two detail records merge field by field; rules append.
  NetworkSecurityPolicyDetail d1, d2;
  d1.mutable_policy()->set_uuid("p");
  d1.mutable_policy()->set_name("first");
  d1.mutable_policy()->add_rules()->set_name("r1");
  d2.mutable_policy()->set_description("second");
  d2.mutable_policy()->add_rules()->set_name("r2");
  // d2 sets no name, so first survives, and its description is added to the same policy. The rules
  // lack required fields, which merging does not check.
  d1.MergeFrom(d2);
  EXPECT_EQ(d1.policy().name(), "first");
  EXPECT_EQ(d1.policy().description(), "second");
  ASSERT_EQ(d1.policy().rules_size(), 2);
  EXPECT_EQ(d1.policy().rules(1).name(), "r2");
}

}  // namespace
