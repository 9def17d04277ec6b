// application_policy.proto, l4_policy.proto and network_policy.proto: the HTTP
// policy sets, the L4 policy sets and the network security policies. Worked
// encodings, declared defaults, the required-field rules down the object tree,
// unknown enum numbers and field numbers, and the option values.

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "action.pb.h"
#include "application_policy.pb.h"
#include "common.pb.h"
#include "l4_policy.pb.h"
#include "match.pb.h"
#include "network_policy.pb.h"
#include "options.pb.h"
#include "rate.pb.h"
#include "schema_test_support.h"

namespace {

using namespace kuv::testing::schema;

// Checks the generated protobuf classes and their descriptors from two sides. The PolicySetFiles
// tests walk descriptors and compare whole lists, so an added, dropped or reordered entry fails as
// well as a changed one. The HttpPolicySet, L4PolicySet and NetworkSecurityPolicy tests build
// messages or parse hand-written bytes, then look at presence, the required-field check and the
// exact output. Each test makes its own messages, so none relies on another having run.
// ExpectShape applies one set of strict file rules to every file it is given, and
// MessageOptionTexts turns message options into comparable text.
void ExpectShape(const FileFrame& want) {
  ExpectFileFrame(want, {.no_file_options = true, .no_nested_enums = true, .no_oneofs = true});
}

// Message options as "name=value" in field-number order, for comparison.
std::vector<std::string> MessageOptionTexts(const Descriptor* d) {
  // The order of the checks below fixes the order of the result, and the expected lists in
  // MessageOptions must follow it. An option that is not set adds no entry, so HTTPSecurityRule
  // gives exactly key=name and unique=index.
  std::vector<std::string> out;
  const auto& o = d->options();
  if (o.HasExtension(key)) out.push_back("key=" + o.GetExtension(key));
  if (o.HasExtension(unique)) out.push_back("unique=" + o.GetExtension(unique));
  if (o.HasExtension(m_must)) out.push_back("m_must=" + o.GetExtension(m_must));
  if (o.HasExtension(m_transform)) out.push_back("m_transform=" + o.GetExtension(m_transform));
  if (o.HasExtension(m_default)) out.push_back("m_default=" + o.GetExtension(m_default));
  // Only the presence of this option is recorded, without its value.
  if (o.HasExtension(db_notification)) out.push_back("db_notification");
  return out;
}

// ---- The files as a whole --------------------------------------------------------------------

TEST(PolicySetFiles, ImportsAndDeclarationOrder) {
  ExpectShape({"application_policy.proto",
               {"common.proto", "options.proto", "match.proto", "action.proto", "rate.proto"},
               {"HTTPSecurityAction", "HTTPSecurityRule", "HTTPSecurityPolicy", "HTTPRequestRule",
                "HTTPRequestPolicy", "HTTPResponseRule", "HTTPResponsePolicy", "HTTPPolicySet",
                "HTTPPolicies"},
               {"HTTPSecurityActionType"}});
  ExpectShape({"l4_policy.proto",
               {"common.proto", "options.proto", "match.proto"},
               {"L4RulePortMatch", "L4RuleProtocolMatch", "L4RuleMatchTarget",
                "L4RuleActionSelectPool", "L4RuleAction", "L4Rule", "L4ConnectionPolicy",
                "L4PolicySet", "L4Policies"},
               {"L4RuleActionSelectPoolType"}});
  ExpectShape({"network_policy.proto",
               {"match.proto", "options.proto"},
               {"NetworkSecurityPolicyActionRLParam", "NetworkSecurityMatchTarget",
                "NetworkSecurityRule", "NetworkSecurityPolicy", "NetworkSecurityRuleDos",
                "NetworkSecurityPolicyDos", "NetworkSecurityPolicyDosUnblock",
                "NetworkSecurityPolicyDosInfo"},
               {"NetworkSecurityPolicyActionType"}});
}

TEST(PolicySetFiles, EnumNumbers) {
  // These lists pin the numbers alone. The checks that tie a single name to its number are there
  // because a list of numbers cannot show that two names were swapped.
  EXPECT_EQ(Numbers(HTTPSecurityActionType_descriptor()), std::vector<int>({1, 2, 3, 4, 5}));
  EXPECT_EQ(HTTP_SECURITY_ACTION_RATE_LIMIT, 5);
  EXPECT_EQ(Numbers(L4RuleActionSelectPoolType_descriptor()), std::vector<int>({1, 2}));
  EXPECT_EQ(Numbers(NetworkSecurityPolicyActionType_descriptor()), std::vector<int>({1, 2, 3}));
  EXPECT_EQ(NETWORK_SECURITY_POLICY_ACTION_TYPE_RATE_LIMIT, 3);
  // Probes the numbers just outside each range, here 0 and 6 around 1 to 5. No enum here defines
  // 0, so an unset field cannot read as 0 and reads the first declared value instead.
  for (int n : {0, 6}) EXPECT_FALSE(HTTPSecurityActionType_IsValid(n)) << n;
  for (int n : {0, 3}) EXPECT_FALSE(L4RuleActionSelectPoolType_IsValid(n)) << n;
  for (int n : {0, 4}) EXPECT_FALSE(NetworkSecurityPolicyActionType_IsValid(n)) << n;
}

TEST(PolicySetFiles, DeclaredDefaultsAreExactlyTheListedOnes) {
  // The whole map is compared, so a default that is added without an entry here fails too.
  // Declared values such as false and 0 equal what the type reads anyway. Reading a field could
  // not tell them from having no declaration, which is why they are listed from the descriptor.
  EXPECT_EQ(DeclaredDefaults("application_policy.proto"),
            (std::map<std::string, std::string>{
                {"HTTPSecurityRule.enable", "true"},
                {"HTTPRequestRule.enable", "true"},
                {"HTTPResponseRule.enable", "true"},
                {"HTTPPolicySet.is_internal_policy", "false"},
            }));
  EXPECT_EQ(DeclaredDefaults("l4_policy.proto"),
            (std::map<std::string, std::string>{
                {"L4Rule.enable", "true"},
                {"L4PolicySet.is_internal_policy", "false"},
            }));
  EXPECT_EQ(DeclaredDefaults("network_policy.proto"),
            (std::map<std::string, std::string>{
                {"NetworkSecurityPolicyActionRLParam.burst_size", "0"},
                {"NetworkSecurityRule.log", "false"},
                {"NetworkSecurityRule.age", "0"},
                {"NetworkSecurityRuleDos.log", "false"},
                {"NetworkSecurityRuleDos.age", "0"},
                {"NetworkSecurityPolicyDosInfo.ip_count", "0"},
            }));
}

TEST(PolicySetFiles, MessageOptions) {
  // An empty options list is a check in itself: the message must carry none of the options that
  // MessageOptionTexts knows.
  struct Case {
    const Descriptor* message;
    std::vector<std::string> options;
  };
  const Case cases[] = {
      {HTTPSecurityAction::descriptor(), {}},
      {HTTPSecurityRule::descriptor(), {"key=name", "unique=index"}},
      {HTTPSecurityPolicy::descriptor(), {}},
      {HTTPRequestRule::descriptor(), {"key=name", "unique=index"}},
      {HTTPRequestPolicy::descriptor(), {}},
      {HTTPResponseRule::descriptor(), {"key=name", "unique=index"}},
      {HTTPResponsePolicy::descriptor(), {}},
      {HTTPPolicySet::descriptor(),
       {"m_must=HTTPPolicySetCheck", "m_transform=HTTPPolicySetTransform",
        "m_default=HTTPPolicySetDefault"}},
      {HTTPPolicies::descriptor(), {"key=http_policy_set_uuid", "unique=index"}},
      {L4Rule::descriptor(), {"key=index", "unique=name"}},
      {L4PolicySet::descriptor(), {"m_must=L4PolicySetCheck", "m_default=L4PolicySetDefault"}},
      {L4Policies::descriptor(), {"key=index", "unique=index"}},
      {NetworkSecurityRule::descriptor(), {"key=index"}},
  };
  for (const Case& c : cases) EXPECT_EQ(MessageOptionTexts(c.message), c.options) << c.message->name();
  // Every other message of the L4 and network files carries no message option.
  for (const char* name : {"l4_policy.proto", "network_policy.proto"}) {
    // Only the L4 and network files are swept here, because the table above already names all nine
    // messages of application_policy.proto.
    const FileDescriptor* file = File(name);
    // ASSERT leaves the test at once, which keeps the loop below from using a null descriptor. An
    // EXPECT would carry on.
    ASSERT_NE(file, nullptr);
    for (int i = 0; i < file->message_type_count(); ++i) {
      const Descriptor* d = file->message_type(i);
      // These four messages do carry options and were compared in the table. A message of these
      // two files that gains an option must be added both there and to this condition.
      if (d == L4Rule::descriptor() || d == L4PolicySet::descriptor() ||
          d == L4Policies::descriptor() || d == NetworkSecurityRule::descriptor()) {
        continue;
      }
      // An encoded size of zero rules out every option, including kinds that MessageOptionTexts
      // has no line for.
      EXPECT_EQ(d->options().ByteSizeLong(), 0u) << d->name();
    }
  }
}

TEST(PolicySetFiles, ReferencesOwnersAndOrdering) {
  // Each row names one field and the one option to look at. The option is given as text because
  // the extension identifiers differ in kind and are picked further down.
  struct Case {
    const Descriptor* message;
    const char* field;
    const char* option;  // refers_to, belongs_to or ordered_by
    const char* value;
  };
  const Case cases[] = {
      {HTTPPolicySet::descriptor(), "tenant_uuid", "belongs_to", "Tenant"},
      {HTTPPolicies::descriptor(), "http_policy_set_uuid", "refers_to", "HTTPPolicySet"},
      {HTTPSecurityPolicy::descriptor(), "rules", "ordered_by", "index"},
      {HTTPRequestPolicy::descriptor(), "rules", "ordered_by", "index"},
      {HTTPResponsePolicy::descriptor(), "rules", "ordered_by", "index"},
      {L4PolicySet::descriptor(), "tenant_uuid", "belongs_to", "Tenant"},
      {L4RuleActionSelectPool::descriptor(), "pool_uuid", "refers_to", "Pool"},
      {L4RuleActionSelectPool::descriptor(), "pool_group_uuid", "refers_to", "PoolGroup"},
      {L4Policies::descriptor(), "l4_policy_set_uuid", "refers_to", "L4PolicySet"},
      {L4ConnectionPolicy::descriptor(), "rules", "ordered_by", "index"},
      {NetworkSecurityPolicy::descriptor(), "tenant_uuid", "belongs_to", "Tenant"},
      {NetworkSecurityPolicy::descriptor(), "rules", "ordered_by", "index"},
  };
  for (const Case& c : cases) {
    // Names the row, for example HTTPPolicySet.tenant_uuid, in any failure, since the checks in
    // this loop share the same source lines for all rows.
    SCOPED_TRACE(std::string(c.message->name()) + "." + c.field);
    const auto& o = Opts(c.message, c.field);
    // Copying into a std::string makes the comparisons below compare characters. Two const char
    // pointers would be compared by address.
    const std::string option = c.option;
    // Exactly one of these three branches runs for each row of the table. Another kind of option
    // needs its own branch here as well as its rows.
    if (option == "refers_to") EXPECT_EQ(o.GetExtension(refers_to), c.value);
    if (option == "belongs_to") EXPECT_EQ(o.GetExtension(belongs_to), c.value);
    if (option == "ordered_by") EXPECT_EQ(o.GetExtension(ordered_by), c.value);
  }
}

// ---- HTTP policy sets ------------------------------------------------------------------------

TEST(HttpPolicySet, UnsetFieldsReadTheirDefaults) {
  HTTPSecurityAction action;
  // Nothing has been set, so the getter gives the first declared enum value. A caller that must
  // tell a chosen CLOSE_CONN from an absent action has to ask has_action.
  EXPECT_EQ(action.action(), HTTP_SECURITY_ACTION_CLOSE_CONN);
  EXPECT_EQ(action.status_code(), HTTP_LOCAL_RESPONSE_STATUS_CODE_200);
  EXPECT_EQ(action.https_port(), 0u);
  // The partial form is needed because action is required and still unset. It skips the
  // required-field check and shows that defaults being read are not written.
  EXPECT_EQ(action.SerializePartialAsString(), "");
  action.set_action(HTTP_SECURITY_ACTION_ALLOW);
  action.set_https_port(443);
  // Clear drops presence along with the value, so both fields go back to reading their defaults
  // rather than keeping 443 or ALLOW.
  action.Clear();
  EXPECT_EQ(action.action(), HTTP_SECURITY_ACTION_CLOSE_CONN);
  EXPECT_FALSE(action.has_https_port());

  HTTPRequestRule request;
  EXPECT_TRUE(request.enable());
  // The getter says true while the field is absent. The default belongs to the reader and is not
  // part of the message, so the encoding below stays empty.
  EXPECT_FALSE(request.has_enable());
  EXPECT_EQ(request.index(), 0);
  EXPECT_FALSE(request.log());
  EXPECT_FALSE(request.all_headers());
  EXPECT_EQ(request.SerializePartialAsString(), "");
  EXPECT_TRUE(HTTPResponseRule().enable());
  EXPECT_TRUE(HTTPSecurityRule().enable());

  const HTTPPolicySet set;
  EXPECT_FALSE(set.is_internal_policy());
  EXPECT_FALSE(set.has_http_request_policy());
  // Reading an unset embedded message gives a shared empty instance. It does not create the
  // policy, which is why this works on a const object.
  EXPECT_EQ(set.http_request_policy().rules_size(), 0);
}

TEST(HttpPolicySet, RulesNeedNameIndexAndEnablePresent) {
  HTTPSecurityRule rule;
  rule.set_name("r");
  rule.set_index(1);
  // The required-field check looks at presence and not at values, so a declared default does not
  // satisfy it.
  EXPECT_FALSE(rule.IsInitialized());  // enable reads true but is unset
  rule.set_enable(true);
  EXPECT_TRUE(rule.IsInitialized());

  // An encoded rule without field 3 reads enable true and still fails.
  HTTPResponseRule parsed;
  // 0A is field 1 with a length, here one byte holding r, and 10 is field 2 as a varint, here
  // index 1. ParseFromString would return false for these bytes because enable is required, so the
  // partial parse is used to get at the message.
  ASSERT_TRUE(parsed.ParsePartialFromString(Bytes({0x0A, 0x01, 'r', 0x10, 0x01})));
  EXPECT_TRUE(parsed.enable());
  EXPECT_FALSE(parsed.IsInitialized());
}

TEST(HttpPolicySet, RequiredFieldCheckReachesEveryEmbeddedLevel) {
  // Supplies enough top-level fields for the check to pass. Each failing case below can then be
  // put down to the one nested field it leaves out.
  auto base = [] {
    HTTPPolicySet set;
    set.set_uuid("u");
    set.set_name("n");
    set.set_tenant_uuid("t");
    return set;
  };
  // Adds a rule that is complete by itself and returns a pointer into the given set. The set owns
  // the rule, so the pointer may be used only while that set lives.
  auto request_rule = [](HTTPPolicySet& set) {
    HTTPRequestRule* r = set.mutable_http_request_policy()->add_rules();
    r->set_name("r");
    r->set_index(1);
    r->set_enable(true);
    return r;
  };
  HTTPPolicySet good = base();
  // The control case: it has to pass, or the failures collected below would say nothing about the
  // nested fields.
  request_rule(good);
  EXPECT_TRUE(good.IsInitialized());
  EXPECT_FALSE(HTTPPolicySet().IsInitialized());

  std::vector<std::pair<const char*, HTTPPolicySet>> failing;
  {
    // Every case works on a set local to its block. The vector takes a copy, so nothing is shared
    // between cases and the local may go away.
    HTTPPolicySet s = base();
    request_rule(s)->clear_index();
    failing.emplace_back("rule without index", s);
  }
  {
    HTTPPolicySet s = base();
    // The gap sits below set, request policy, rule, match and path. Giving the path a string to
    // match makes it present but does not replace its required match_criteria.
    request_rule(s)->mutable_match()->mutable_path()->add_match_str("/a");
    failing.emplace_back("path without match_criteria", s);
  }
  {
    HTTPPolicySet s = base();
    // Setting the port creates the redirect action. From then on its required protocol counts,
    // although the rule is valid with no redirect at all.
    request_rule(s)->mutable_redirect_action()->set_port(443);
    failing.emplace_back("redirect without protocol", s);
  }
  {
    HTTPPolicySet s = base();
    // The element comes from a repeated field, so this case shows that the check visits list
    // elements as well as single embedded messages.
    request_rule(s)->add_hdr_action()->mutable_hdr()->set_name("X-A");
    failing.emplace_back("header action without action", s);
  }
  {
    HTTPPolicySet s = base();
    HTTPSecurityRule* r = s.mutable_http_security_policy()->add_rules();
    r->set_name("s");
    r->set_index(1);
    r->set_enable(true);
    // The security action's own required field is filled in, which leaves the file below it as the
    // only incomplete part.
    r->mutable_action()->set_action(HTTP_SECURITY_ACTION_SEND_RESPONSE);
    r->mutable_action()->mutable_file()->set_content_type("text/html");
    failing.emplace_back("security file without file_content", s);
  }
  {
    HTTPPolicySet s = base();
    HTTPSecurityRule* r = s.mutable_http_security_policy()->add_rules();
    r->set_name("s");
    r->set_index(1);
    r->set_enable(true);
    r->mutable_action()->set_action(HTTP_SECURITY_ACTION_RATE_LIMIT);
    // The last call sets no value. Asking for the mutable redirect is enough to make it present
    // and so bring its required protocol into force. This is the deepest case: security policy,
    // rule, action, rate limit, its action, redirect.
    r->mutable_action()->mutable_rate_limit()->mutable_action()->mutable_redirect();
    failing.emplace_back("rate limit redirect without protocol", s);
  }
  {
    HTTPPolicySet s = base();
    HTTPResponseRule* r = s.mutable_http_response_policy()->add_rules();
    r->set_name("p");
    r->set_index(1);
    r->set_enable(true);
    r->mutable_loc_hdr_action()->set_port(8080);
    failing.emplace_back("location rewrite without protocol", s);
  }
  // The label is printed on failure, because all cases share this one line.
  for (const auto& [what, set] : failing) EXPECT_FALSE(set.IsInitialized()) << what;

  HTTPPolicies entry;
  // An entry needs both its index and the uuid it refers to. The check wants the uuid present and
  // does not look for a policy set that has it.
  entry.set_index(1);
  EXPECT_FALSE(entry.IsInitialized());
  entry.set_http_policy_set_uuid("httppolicyset-1");
  EXPECT_TRUE(entry.IsInitialized());
}

TEST(HttpPolicySet, Encodings) {
  // The setters run from the highest field number to the lowest on purpose of the comparison
  // below: the output follows field numbers and not the order of the calls.
  HTTPPolicySet set;
  set.set_tenant_uuid("t");
  set.set_description("d");
  set.set_is_internal_policy(true);
  set.set_name("n");
  set.set_uuid("u");
  // Field numbers from 16 up take a two-byte tag. D0 05 is 0x50 plus 5 times 128, or 720, which is
  // field 90 with wire type 0. In the same way 9A 06 is field 99 and A2 06 is field 100, both with
  // a length.
  EXPECT_EQ(set.SerializeAsString(),
            Bytes({0x0A, 0x01, 'u', 0x12, 0x01, 'n', 0xD0, 0x05, 0x01, 0x9A, 0x06, 0x01, 'd', 0xA2,
                   0x06, 0x01, 't'}));

  // Rules keep their order and duplicates, whatever their index.
  HTTPRequestPolicy policy;
  for (int index : {5, 1, 5}) {
    HTTPRequestRule* r = policy.add_rules();
    // Equal names and a repeated index go against the key and unique options of the rule. Protobuf
    // carries these options as metadata and does not enforce them, nor does it sort by ordered_by.
    r->set_name("same");
    r->set_index(index);
    r->set_enable(true);
  }
  HTTPRequestPolicy back;
  ASSERT_TRUE(back.ParseFromString(policy.SerializeAsString()));
  ASSERT_EQ(back.rules_size(), 3);
  EXPECT_EQ(back.rules(0).index(), 5);
  EXPECT_EQ(back.rules(1).index(), 1);
  EXPECT_EQ(back.rules(2).index(), 5);

  // Fields 1 and 2 of a policy are not declared: they come back after the rules.
  HTTPSecurityPolicy security;
  // 08 01 is field 1 as a varint, 12 00 an empty field 2 and 1A 00 one empty rule in field 3. That
  // rule lacks its required fields, hence the partial calls for both parsing and writing.
  ASSERT_TRUE(security.ParsePartialFromString(Bytes({0x08, 0x01, 0x12, 0x00, 0x1A, 0x00})));
  EXPECT_EQ(Unknown(security).field_count(), 2);
  EXPECT_EQ(security.SerializePartialAsString(), Bytes({0x1A, 0x00, 0x08, 0x01, 0x12, 0x00}));

  HTTPSecurityAction port;
  port.set_action(HTTP_SECURITY_ACTION_REDIRECT_TO_HTTPS);
  port.set_https_port(70000);  // the range is the API layer's business
  HTTPSecurityAction port_back;
  // The full parse accepts 70000 because only presence is checked. The range option on https_port
  // is text that a caller must apply.
  ASSERT_TRUE(port_back.ParseFromString(port.SerializeAsString()));
  EXPECT_EQ(port_back.https_port(), 70000u);
}

TEST(HttpPolicySet, UndefinedEnumNumbersStayUnknown) {
  for (int n : {0, 6}) {
    HTTPSecurityAction action;
    // 08 is the tag of action. A number the enum does not define goes to the unknown fields, so
    // the required action counts as absent and a full parse would fail.
    ASSERT_TRUE(action.ParsePartialFromString(Bytes({0x08, n})));
    EXPECT_FALSE(action.has_action()) << n;
    EXPECT_EQ(action.action(), HTTP_SECURITY_ACTION_CLOSE_CONN);
    EXPECT_FALSE(action.IsInitialized());
    // The number is not lost: writing the message gives back the same two bytes, so a program with
    // an older enum can pass on a newer value.
    EXPECT_EQ(action.SerializePartialAsString(), Bytes({0x08, n}));
  }
  HTTPSecurityAction status;
  // F4 03 is 0x74 plus 3 times 128, or 500, sent as status_code. The action that follows is valid,
  // so the message is complete even though the status stays unknown.
  ASSERT_TRUE(status.ParsePartialFromString(Bytes({0x10, 0xF4, 0x03, 0x08, 0x02})));
  EXPECT_FALSE(status.has_status_code());
  EXPECT_EQ(status.status_code(), HTTP_LOCAL_RESPONSE_STATUS_CODE_200);
  ASSERT_EQ(Unknown(status).field_count(), 1);
  EXPECT_EQ(Unknown(status).field(0).number(), 2);
  // Known fields are written first and unknown ones after them. The status was read before the
  // action and now comes behind it.
  EXPECT_EQ(status.SerializeAsString(), Bytes({0x08, 0x02, 0x10, 0xF4, 0x03}));
  // These codes are defined in the enum, so they survive the round trip as a real status_code,
  // unlike 500 above.
  for (int code : {403, 404, 429}) {
    HTTPSecurityAction ok;
    ok.set_action(HTTP_SECURITY_ACTION_SEND_RESPONSE);
    ok.set_status_code(static_cast<HTTPLocalResponseStatusCode>(code));
    HTTPSecurityAction back;
    ASSERT_TRUE(back.ParseFromString(ok.SerializeAsString()));
    EXPECT_EQ(static_cast<int>(back.status_code()), code);
  }
}

TEST(HttpPolicySet, MergeOverwritesScalarsMergesPoliciesAndAppendsRules) {
  HTTPPolicySet target;
  target.set_name("old");
  target.set_created_by("me");
  // The rules in this test lack required fields. That does no harm here, as merging does not run
  // the required-field check and nothing is serialized.
  target.mutable_http_request_policy()->add_rules()->set_name("a");
  HTTPPolicySet source;
  source.set_name("new");
  source.mutable_http_request_policy()->add_rules()->set_name("b");
  source.mutable_http_response_policy()->add_rules()->set_name("c");
  // Only fields that are set in the source take part. name is overwritten, created_by stays
  // because the source has none, and rule b goes behind rule a instead of replacing it.
  target.MergeFrom(source);
  EXPECT_EQ(target.name(), "new");
  EXPECT_EQ(target.created_by(), "me");
  ASSERT_EQ(target.http_request_policy().rules_size(), 2);
  EXPECT_EQ(target.http_request_policy().rules(1).name(), "b");
  // The target had no response policy before, so the merge creates one.
  EXPECT_TRUE(target.has_http_response_policy());
}

TEST(HttpPolicySet, FieldTexts) {
  EXPECT_EQ(Opts(HTTPSecurityAction::descriptor(), "https_port").GetExtension(range),
            "1-65535");
  EXPECT_EQ(Opts(HTTPPolicySet::descriptor(), "is_internal_policy").ByteSizeLong(), 0u);
  EXPECT_EQ(Opts(HTTPPolicySet::descriptor(), "description").ByteSizeLong(), 0u);
  // tenant_uuid does carry an option, belongs_to, so a size of zero would be the wrong check here.
  // Only the absence of a description is tested.
  EXPECT_FALSE(Opts(HTTPPolicySet::descriptor(), "tenant_uuid").HasExtension(f_description));
  EXPECT_EQ(Opts(HTTPPolicySet::descriptor(), "cloud_config_cksum")
                .GetExtension(f_description),
            "Checksum of cloud configuration for Pool. Internally set by cloud connector");
  const auto* redirect =
      HTTPSecurityActionType_descriptor()->FindValueByName("HTTP_SECURITY_ACTION_REDIRECT_TO_HTTPS");
  ASSERT_NE(redirect, nullptr);
  EXPECT_EQ(redirect->options().GetExtension(e_description),
            "Redirect the HTTP request to SSL/TLS port");
  EXPECT_FALSE(redirect->options().HasExtension(text));
  // The response rule numbers the shared fields differently from the request rule.
  EXPECT_EQ(HTTPRequestRule::descriptor()->FindFieldByName("hdr_action")->number(), 6);
  // A header action is field 6 in a request rule but 5 in a response rule. Encoded bytes of one
  // rule type must therefore not be parsed as the other.
  EXPECT_EQ(HTTPResponseRule::descriptor()->FindFieldByName("hdr_action")->number(), 5);
  EXPECT_EQ(HTTPResponseRule::descriptor()->FindFieldByName("log")->number(), 7);
}

// ---- L4 policy sets --------------------------------------------------------------------------

TEST(L4PolicySet, NoFieldIsRequiredAndEveryFieldNamesItsRelease) {
  const FileDescriptor* file = File("l4_policy.proto");
  ASSERT_NE(file, nullptr);
  // Sweeps every field of the file instead of a list, so a field added later is held to both rules
  // without a change to this test.
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    for (int j = 0; j < d->field_count(); ++j) {
      const FieldDescriptor* f = d->field(j);
      EXPECT_FALSE(f->is_required()) << f->full_name();
      EXPECT_EQ(f->options().GetExtension(introduced_in), "17.2.7") << f->full_name();
    }
  }
  const auto* group = L4RuleActionSelectPoolType_descriptor()->FindValueByName(
      "L4_RULE_ACTION_SELECT_POOLGROUP");
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->options().GetExtension(text), "Pool Group");
  EXPECT_EQ(group->options().GetExtension(e_description),
            "Select a pool group to serve client connect request");
  // f_mandatory marks what the API layer asks for.
  for (const auto& [d, f] : std::vector<std::pair<const Descriptor*, const char*>>{
           {L4RulePortMatch::descriptor(), "match_criteria"},
           {L4RuleProtocolMatch::descriptor(), "match_criteria"},
           {L4RuleProtocolMatch::descriptor(), "protocol"},
           {L4RuleActionSelectPool::descriptor(), "action_type"},
           {L4Rule::descriptor(), "name"},
           {L4Rule::descriptor(), "index"},
           {L4PolicySet::descriptor(), "uuid"},
           {L4PolicySet::descriptor(), "name"},
           {L4PolicySet::descriptor(), "tenant_uuid"},
           {L4Policies::descriptor(), "index"},
           {L4Policies::descriptor(), "l4_policy_set_uuid"}}) {
    // These same fields passed the not-required check above. The mark is only an option, so
    // protobuf accepts a message without them, and a caller has to enforce it.
    EXPECT_TRUE(Opts(d, f).GetExtension(f_mandatory)) << d->name() << "." << f;
  }
  EXPECT_FALSE(Opts(L4Rule::descriptor(), "enable").HasExtension(f_mandatory));
  // A result of 0 could also come from an option that is not set. The presence check that follows
  // shows that 0 was written in the schema.
  EXPECT_EQ(Opts(L4RulePortMatch::descriptor(), "port_ranges").GetExtension(min_elements),
            0);
  EXPECT_TRUE(
      Opts(L4RulePortMatch::descriptor(), "port_ranges").HasExtension(min_elements));
  EXPECT_EQ(Opts(L4PolicySet::descriptor(), "is_internal_policy").GetExtension(introduced_in),
            "17.2.7");
  EXPECT_FALSE(Opts(L4PolicySet::descriptor(), "description").HasExtension(f_description));
}

TEST(L4PolicySet, UnsetFieldsReadTheirDefaults) {
  L4Rule rule;
  EXPECT_TRUE(rule.enable());
  EXPECT_EQ(rule.index(), 0);
  EXPECT_EQ(rule.name(), "");
  EXPECT_FALSE(rule.has_enable());
  // The full serialization works on an empty rule because nothing in it is required. The HTTP rule
  // needs the partial form for the same step.
  EXPECT_EQ(rule.SerializeAsString(), "");
  rule.set_enable(false);
  // Clear returns enable to its declared default true, not to false, the zero value of its type.
  rule.Clear();
  EXPECT_TRUE(rule.enable());

  // With no default declared, an unset enum reads its first declared value. has_ tells this apart
  // from a value that was really sent.
  EXPECT_EQ(L4RuleProtocolMatch().match_criteria(), IS_IN);
  EXPECT_EQ(L4RuleProtocolMatch().protocol(), PROTOCOL_ICMP);
  EXPECT_EQ(L4RuleActionSelectPool().action_type(), L4_RULE_ACTION_SELECT_POOL);
  EXPECT_FALSE(L4PolicySet().is_internal_policy());
  EXPECT_EQ(L4PolicySet().SerializeAsString(), "");
}

TEST(L4PolicySet, RequiredFieldsOfEmbeddedTypesDecide) {
  EXPECT_TRUE(L4PolicySet().IsInitialized());
  // One set is built up step by step. Each addition starts from a state that passes, or is
  // repaired before the next, so a change in the result comes from the latest step.
  L4PolicySet set;
  L4Rule* rule = set.mutable_l4_connection_policy()->add_rules();
  EXPECT_TRUE(set.IsInitialized());  // a rule without match
  rule->mutable_action();
  rule->mutable_match()->mutable_protocol();
  EXPECT_TRUE(set.IsInitialized());  // empty action and protocol hold nothing required
  // A port range needs both ends. With start alone the whole set fails, even though no L4 message
  // declares a required field itself.
  rule->mutable_match()->mutable_port()->add_port_ranges()->set_start(80);
  EXPECT_FALSE(set.IsInitialized());
  rule->mutable_match()->mutable_port()->mutable_port_ranges(0)->set_end(90);
  EXPECT_TRUE(set.IsInitialized());
  // An empty client_ip is enough to fail, in contrast to the empty protocol match above, because
  // its type has a required field.
  rule->mutable_match()->mutable_client_ip();
  EXPECT_FALSE(set.IsInitialized());
}

TEST(L4PolicySet, Encodings) {
  L4PolicySet set;
  set.set_tenant_uuid("t");
  set.set_description("d");
  // Setting false explicitly still makes the field present, so it is written as D0 05 00. Leaving
  // it unset would write nothing.
  set.set_is_internal_policy(false);
  set.set_created_by("c");
  // Creates the policy without any content, which appears in the output as 1A 00: field 3 with
  // length zero.
  set.mutable_l4_connection_policy();
  set.set_name("n");
  set.set_uuid("u");
  EXPECT_EQ(set.SerializeAsString(),
            Bytes({0x0A, 0x01, 'u', 0x12, 0x01, 'n', 0x1A, 0x00, 0x32, 0x01, 'c', 0xD0, 0x05, 0x00,
                   0x9A, 0x06, 0x01, 'd', 0xA2, 0x06, 0x01, 't'}));

  // ports: unpacked and packed mixed, written unpacked.
  L4RulePortMatch ports;
  // 10 50 is one unpacked element, 80. 12 02 16 17 is the same field 2 in packed form, two bytes
  // holding 22 and 23. The parser takes both forms and appends in the order read.
  ASSERT_TRUE(ports.ParseFromString(Bytes({0x10, 0x50, 0x12, 0x02, 0x16, 0x17})));
  EXPECT_THAT(ports.ports(), ElementsAre(80u, 22u, 23u));
  EXPECT_EQ(ports.SerializeAsString(), Bytes({0x10, 0x50, 0x10, 0x16, 0x10, 0x17}));

  struct Case {
    const char* what;
    // Points at the messages declared below and not at copies, so they still hold their parsed
    // content after the loop.
    google::protobuf::Message* message;
    std::string in;
    std::string out;
  };
  L4RuleProtocolMatch protocol;
  L4RuleActionSelectPool select;
  L4RulePortMatch criteria;
  L4PolicySet unused;
  L4ConnectionPolicy policy;
  // The first three rows send an enum number that is not defined, the last two send undeclared
  // field numbers. Both end up as unknown fields. In the first row protocol 2 is unknown, so the
  // valid match_criteria moves ahead of it in the output.
  const Case cases[] = {
      {"protocol 2", &protocol, Bytes({0x10, 0x02, 0x08, 0x01}), Bytes({0x08, 0x01, 0x10, 0x02})},
      {"action_type 3", &select, Bytes({0x08, 0x03, 0x12, 0x01, 'p'}),
       Bytes({0x12, 0x01, 'p', 0x08, 0x03})},
      {"match_criteria 2", &criteria, Bytes({0x08, 0x02, 0x10, 0x50}),
       Bytes({0x10, 0x50, 0x08, 0x02})},
      {"L4PolicySet fields 4 and 5", &unused, Bytes({0x22, 0x00, 0x28, 0x01, 0x0A, 0x01, 'u'}),
       Bytes({0x0A, 0x01, 'u', 0x22, 0x00, 0x28, 0x01})},
      {"L4ConnectionPolicy fields 1 and 2", &policy, Bytes({0x08, 0x01, 0x12, 0x00, 0x1A, 0x00}),
       Bytes({0x1A, 0x00, 0x08, 0x01, 0x12, 0x00})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The full parse succeeds even for the row with an empty rule, as an L4 rule requires nothing.
    ASSERT_TRUE(c.message->ParseFromString(c.in));
    EXPECT_FALSE(Unknown(*c.message).empty());
    EXPECT_EQ(c.message->SerializeAsString(), c.out);
  }
  // Reads the messages the loop has filled: the undefined numbers left these enum fields unset.
  EXPECT_FALSE(protocol.has_protocol());
  EXPECT_EQ(protocol.protocol(), PROTOCOL_ICMP);
  EXPECT_FALSE(select.has_action_type());
  EXPECT_FALSE(criteria.has_match_criteria());
}

TEST(L4PolicySet, RulesKeepTheirOrderAndMergeAppends) {
  L4PolicySet target;
  target.set_name("a");
  target.mutable_l4_connection_policy()->add_rules()->set_index(9);
  L4PolicySet source;
  source.set_name("b");
  source.mutable_l4_connection_policy()->add_rules()->set_index(1);
  // Index 9 stays ahead of index 1. The merge appends the source list and leaves any ordering by
  // index to the caller.
  target.MergeFrom(source);
  EXPECT_EQ(target.name(), "b");
  ASSERT_EQ(target.l4_connection_policy().rules_size(), 2);
  EXPECT_EQ(target.l4_connection_policy().rules(0).index(), 9);
  EXPECT_EQ(target.l4_connection_policy().rules(1).index(), 1);
}

// ---- Network security policies ---------------------------------------------------------------

TEST(NetworkSecurityPolicy, RuleDefaultsAndRequiredFields) {
  NetworkSecurityRule rule;
  EXPECT_EQ(rule.name(), "");
  EXPECT_EQ(rule.index(), 0u);
  // No default is declared for enable in this rule, so it reads false when unset. The HTTP and L4
  // rules read true.
  EXPECT_FALSE(rule.enable());
  EXPECT_EQ(rule.action(), NETWORK_SECURITY_POLICY_ACTION_TYPE_ALLOW);
  EXPECT_FALSE(rule.log());
  EXPECT_EQ(rule.age(), 0u);
  EXPECT_FALSE(rule.IsInitialized());
  rule.set_name("r");
  rule.set_index(1);
  // An explicit false satisfies the required field, and the empty match created next does the same
  // for match. Presence is all that counts.
  rule.set_enable(false);
  rule.mutable_match();
  rule.set_action(NETWORK_SECURITY_POLICY_ACTION_TYPE_DENY);
  EXPECT_TRUE(rule.IsInitialized());

  NetworkSecurityPolicy policy;
  policy.set_uuid("u");
  // A policy needs only its uuid to pass. It may have no name, no tenant and no rules.
  EXPECT_TRUE(policy.IsInitialized());
  EXPECT_EQ(policy.SerializeAsString(), Bytes({0x0A, 0x01, 'u'}));
  *policy.add_rules() = rule;
  EXPECT_TRUE(policy.IsInitialized());
  policy.mutable_rules(0)->mutable_rl_param()->set_max_rate(10);  // no burst_size
  EXPECT_FALSE(policy.rules(0).IsInitialized());
  EXPECT_FALSE(policy.IsInitialized());
  // Zero equals the declared default, yet setting it changes the result, because burst_size is
  // required and was absent until now.
  policy.mutable_rules(0)->mutable_rl_param()->set_burst_size(0);
  EXPECT_TRUE(policy.IsInitialized());
  // The empty microservice match lacks a required field of its own, and the failure rises through
  // match and rule to the policy.
  policy.mutable_rules(0)->mutable_match()->mutable_microservice();
  EXPECT_FALSE(policy.IsInitialized());

  NetworkSecurityRuleDos dos;
  dos.set_enable(true);
  dos.set_action(NETWORK_SECURITY_POLICY_ACTION_TYPE_RATE_LIMIT);
  EXPECT_FALSE(dos.IsInitialized());  // match is required
  dos.mutable_match();
  EXPECT_TRUE(dos.IsInitialized());
  NetworkSecurityPolicyDos per_vs;
  *per_vs.add_rules() = dos;
  EXPECT_FALSE(per_vs.IsInitialized());  // vs_name
  per_vs.set_vs_name("vs");
  EXPECT_TRUE(per_vs.IsInitialized());

  NetworkSecurityPolicyDosUnblock unblock;
  unblock.set_vs_name("vs");
  EXPECT_FALSE(unblock.IsInitialized());
  // Fills the required ips with match_criteria set, which completes the record without listing a
  // single address.
  unblock.mutable_ips()->set_match_criteria(IS_IN);
  EXPECT_TRUE(unblock.IsInitialized());

  const NetworkSecurityPolicyDosInfo info;
  EXPECT_TRUE(info.IsInitialized());
  EXPECT_EQ(info.ip_count(), 0);
  // ip_count declares the default 0 but was never set, so the message still encodes to nothing.
  EXPECT_EQ(info.SerializeAsString(), "");
}

TEST(NetworkSecurityPolicy, Encodings) {
  NetworkSecurityPolicy policy;
  policy.set_uuid("u");
  policy.set_tenant_uuid("t");
  policy.set_description("d");
  policy.set_cloud_config_cksum("c");
  // The tag 2A is field 5 with a length. It comes before the description and the tenant, fields 99
  // and 100, although it was set last.
  EXPECT_EQ(policy.SerializeAsString(), Bytes({0x0A, 0x01, 'u', 0x2A, 0x01, 'c', 0x9A, 0x06, 0x01,
                                               'd', 0xA2, 0x06, 0x01, 't'}));

  NetworkSecurityPolicyActionRLParam rl;
  rl.set_max_rate(4294967295u);
  rl.set_burst_size(0);
  // The largest 32-bit value needs five varint bytes: four carry 7 bits each, 28 in all, and 0F
  // holds the remaining 4. The burst size of 0 is written because it was set.
  EXPECT_EQ(rl.SerializeAsString(), Bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x10, 0x00}));
  NetworkSecurityPolicyActionRLParam rl_back;
  ASSERT_TRUE(rl_back.ParseFromString(rl.SerializeAsString()));
  EXPECT_EQ(rl_back.max_rate(), 4294967295u);

  // action 4 is no action type: kept unknown, the rule fails the check.
  const std::string wire = Bytes({0x28, 0x04, 0x0A, 0x01, 'r', 0x10, 0x01, 0x18, 0x01, 0x22, 0x00});
  // The bytes supply name, index, enable and an empty match. 28 04 is the action, whose undefined
  // number does not fill the required field, so the full parse reports failure.
  EXPECT_FALSE(NetworkSecurityRule().ParseFromString(wire));
  NetworkSecurityRule rule;
  ASSERT_TRUE(rule.ParsePartialFromString(wire));
  EXPECT_FALSE(rule.has_action());
  EXPECT_EQ(rule.action(), NETWORK_SECURITY_POLICY_ACTION_TYPE_ALLOW);
  EXPECT_FALSE(rule.IsInitialized());
  // The action was first in the input and is last here, since unknown fields follow the known
  // ones.
  EXPECT_EQ(rule.SerializePartialAsString(),
            Bytes({0x0A, 0x01, 'r', 0x10, 0x01, 0x18, 0x01, 0x22, 0x00, 0x28, 0x04}));
  NetworkSecurityRuleDos dos;
  // 18 00 sends action 0 to field 3 of this rule type, where the other rule type has action in
  // field 5. The number 0 is not defined either and stays unknown.
  ASSERT_TRUE(dos.ParsePartialFromString(Bytes({0x18, 0x00, 0x08, 0x01})));
  EXPECT_FALSE(dos.has_action());
  EXPECT_EQ(dos.SerializePartialAsString(), Bytes({0x08, 0x01, 0x18, 0x00}));

  // Rules keep their given order through serialization, parse and merge.
  NetworkSecurityPolicy a;
  a.set_uuid("a");
  for (unsigned index : {3u, 1u}) {
    NetworkSecurityRule* r = a.add_rules();
    r->set_name("r");
    r->set_index(index);
    r->set_enable(true);
    r->mutable_match();
    r->set_action(NETWORK_SECURITY_POLICY_ACTION_TYPE_ALLOW);
  }
  NetworkSecurityPolicy b;
  ASSERT_TRUE(b.ParseFromString(a.SerializeAsString()));
  // Target and source hold the same two rules. Merging does not match them by index, so the result
  // is 3, 1, 3, 1 and not two updated rules.
  b.MergeFrom(a);
  ASSERT_EQ(b.rules_size(), 4);
  EXPECT_EQ(b.rules(0).index(), 3u);
  EXPECT_EQ(b.rules(1).index(), 1u);
  EXPECT_EQ(b.rules(2).index(), 3u);
}

TEST(NetworkSecurityPolicy, FieldOptions) {
  for (const Descriptor* d : {NetworkSecurityRule::descriptor(), NetworkSecurityRuleDos::descriptor()}) {
    SCOPED_TRACE(d->name());
    const auto& age = Opts(d, "age");
    EXPECT_EQ(age.GetExtension(f_description), "Time in minutes after which rule will be deleted.");
    EXPECT_EQ(age.GetExtension(range), "1-4294967295");
    // The special value 0 lies outside the range checked above and is also the declared default of
    // age, so an unset age reads as that special case.
    EXPECT_EQ(age.GetExtension(special_values), "{ 0: 'blocked for ever' }");
    // Presence is checked apart from the value, so the test does not rest on what an unset units
    // option would read as.
    EXPECT_TRUE(age.HasExtension(units));
    EXPECT_EQ(age.GetExtension(units), MIN);
    for (const char* f : {"enable", "match", "action", "log", "rl_param"}) {
      // An encoded size of zero means that the field has no option of any kind, so adding one to
      // either rule type shows up here.
      EXPECT_EQ(Opts(d, f).ByteSizeLong(), 0u) << f;
    }
  }
  EXPECT_EQ(Opts(NetworkSecurityPolicyActionRLParam::descriptor(), "max_rate")
                .GetExtension(range),
            "1-4294967295");
  EXPECT_FALSE(Opts(NetworkSecurityPolicyActionRLParam::descriptor(), "burst_size")
                   .HasExtension(range));
  EXPECT_EQ(Opts(NetworkSecurityPolicy::descriptor(), "uuid").ByteSizeLong(), 0u);
  for (int i = 0; i < NetworkSecurityPolicyActionType_descriptor()->value_count(); ++i) {
    EXPECT_EQ(NetworkSecurityPolicyActionType_descriptor()->value(i)->options().ByteSizeLong(), 0u);
  }
}

}  // namespace
