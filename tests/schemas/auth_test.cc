// auth.proto: LDAP, TACACS+ and SAML settings, the authentication profile, the
// HTTP client authentication of a virtual service and the mapping rules.
// Worked encodings, the many declared defaults, unknown enum numbers, the
// required-field rules and the option values (secrets, references, texts).

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "auth.pb.h"
#include "infra/logging.h"
#include "match.pb.h"
#include "options.pb.h"
#include "schema_test_support.h"
#include "tests/support/log_capture.h"

namespace {

using namespace kuv::testing::schema;

const FileDescriptor* AuthFile() {
  return DescriptorPool::generated_pool()->FindFileByName("auth.proto");
}

// ---- The file as a whole ---------------------------------------------------------------------

TEST(AuthFile, ImportsAndDeclarationOrder) {
  const FileDescriptor* file = AuthFile();
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "");
  ASSERT_EQ(file->dependency_count(), 2);
  EXPECT_EQ(file->dependency(0)->name(), "options.proto");
  EXPECT_EQ(file->dependency(1)->name(), "match.proto");
  EXPECT_EQ(file->service_count(), 0);
  EXPECT_EQ(file->extension_count(), 0);
  EXPECT_EQ(file->options().ByteSizeLong(), 0u);

  const std::vector<std::string> messages = {
      "LdapDirectorySettings",       "LdapUserBindSettings",
      "LdapAuthSettings",            "AuthProfileHTTPClientParams",
      "AuthTacacsPlusAttributeValuePair", "TacacsPlusAuthSettings",
      "SamlServiceProviderNode",     "SamlServiceProviderSettings",
      "SamlIdentityProviderSettings", "SamlSettings",
      "AuthProfile",                 "HTTPClientAuthenticationParams",
      "AuthMatchGroupMembership",    "AuthMatchAttribute",
      "AuthMappingRule"};
  std::vector<std::string> declared;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    declared.push_back(d->name());
    EXPECT_EQ(d->nested_type_count() + d->enum_type_count() + d->oneof_decl_count(), 0)
        << d->name();
  }
  EXPECT_EQ(declared, messages);
  const std::vector<std::string> enums = {
      "AuthProfileType",    "AuthLdapSecurityMode",         "AuthLdapSearchScope",
      "AuthTacacsPlusService", "AuthSamlEntityType",        "HTTPClientAuthenticationType",
      "AuthMatchOperation", "AuthRuleAssignment"};
  declared.clear();
  for (int i = 0; i < file->enum_type_count(); ++i) declared.push_back(file->enum_type(i)->name());
  EXPECT_EQ(declared, enums);
}

TEST(AuthFile, EnumNumbers) {
  EXPECT_EQ(Numbers(AuthProfileType_descriptor()), std::vector<int>({1, 2, 3}));
  EXPECT_EQ(Numbers(AuthLdapSecurityMode_descriptor()), std::vector<int>({1, 2}));
  EXPECT_EQ(Numbers(AuthLdapSearchScope_descriptor()), std::vector<int>({1, 2, 3}));
  EXPECT_EQ(Numbers(AuthTacacsPlusService_descriptor()),
            std::vector<int>({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(Numbers(AuthSamlEntityType_descriptor()), std::vector<int>({1, 2}));
  EXPECT_EQ(Numbers(HTTPClientAuthenticationType_descriptor()), std::vector<int>({1}));
  EXPECT_EQ(Numbers(AuthMatchOperation_descriptor()), std::vector<int>({1, 2, 3}));
  EXPECT_EQ(Numbers(AuthRuleAssignment_descriptor()), std::vector<int>({1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(AUTH_LDAP_SCOPE_SUBTREE, 3);
  EXPECT_EQ(AUTH_TACACS_PLUS_SERVICE_FWPROXY, 9);
  EXPECT_EQ(ASSIGN_MATCHING_ATTRIBUTE_REGEX, 6);
  EXPECT_FALSE(AuthLdapSearchScope_IsValid(0));
  EXPECT_FALSE(AuthTacacsPlusService_IsValid(10));
}

TEST(AuthFile, DeclaredDefaultsAreExactlyTheListedOnes) {
  const std::map<std::string, std::string> expected = {
      {"LdapDirectorySettings.user_search_scope", "AUTH_LDAP_SCOPE_ONE"},
      {"LdapDirectorySettings.group_member_attribute", "\"member\""},
      {"LdapDirectorySettings.group_search_scope", "AUTH_LDAP_SCOPE_SUBTREE"},
      {"LdapDirectorySettings.group_member_is_full_dn", "true"},
      {"LdapDirectorySettings.group_filter", "\"(objectClass=*)\""},
      {"LdapDirectorySettings.ignore_referrals", "false"},
      {"LdapUserBindSettings.token", "\"<user>\""},
      {"LdapAuthSettings.port", "389"},
      {"LdapAuthSettings.bind_as_administrator", "true"},
      {"LdapAuthSettings.email_attribute", "\"email\""},
      {"LdapAuthSettings.full_name_attribute", "\"name\""},
      {"AuthProfileHTTPClientParams.cache_expiration_time", "5"},
      {"AuthProfileHTTPClientParams.group_member_is_full_dn", "false"},
      {"TacacsPlusAuthSettings.port", "49"},
      {"TacacsPlusAuthSettings.service", "AUTH_TACACS_PLUS_SERVICE_LOGIN"},
      {"SamlServiceProviderSettings.saml_entity_type", "AUTH_SAML_CLUSTER_VIP"},
  };
  std::map<std::string, std::string> declared;
  const FileDescriptor* file = AuthFile();
  ASSERT_NE(file, nullptr);
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    for (int j = 0; j < d->field_count(); ++j) {
      if (d->field(j)->has_default_value()) {
        declared[d->name() + "." + d->field(j)->name()] = DefaultText(d->field(j));
      }
    }
  }
  EXPECT_EQ(declared, expected);
}

// ---- LDAP and TACACS+ ------------------------------------------------------------------------

TEST(AuthLdapTacacs, NewMessagesReadTheirDefaultsAndWriteNothing) {
  const LdapDirectorySettings dir;
  EXPECT_EQ(dir.user_search_scope(), AUTH_LDAP_SCOPE_ONE);
  EXPECT_EQ(dir.group_search_scope(), AUTH_LDAP_SCOPE_SUBTREE);
  EXPECT_TRUE(dir.group_member_is_full_dn());
  EXPECT_FALSE(dir.ignore_referrals());
  EXPECT_EQ(dir.group_member_attribute(), "member");
  EXPECT_EQ(dir.group_filter(), "(objectClass=*)");
  EXPECT_EQ(dir.admin_bind_dn(), "");
  EXPECT_EQ(dir.password(), "");
  EXPECT_EQ(dir.user_attributes_size(), 0);
  EXPECT_EQ(dir.SerializeAsString(), "");

  EXPECT_EQ(LdapUserBindSettings().token(), "<user>");
  EXPECT_EQ(LdapUserBindSettings().SerializeAsString(), "");

  const LdapAuthSettings ldap;
  EXPECT_EQ(ldap.port(), 389u);
  EXPECT_TRUE(ldap.bind_as_administrator());
  EXPECT_EQ(ldap.security_mode(), AUTH_LDAP_SECURE_NONE);
  EXPECT_EQ(ldap.email_attribute(), "email");
  EXPECT_EQ(ldap.full_name_attribute(), "name");
  EXPECT_EQ(ldap.base_dn(), "");
  EXPECT_EQ(ldap.settings().group_filter(), "(objectClass=*)");
  EXPECT_EQ(ldap.user_bind().token(), "<user>");
  EXPECT_FALSE(ldap.has_settings());
  EXPECT_FALSE(ldap.has_user_bind());
  EXPECT_EQ(ldap.SerializeAsString(), "");

  const TacacsPlusAuthSettings tacacs;
  EXPECT_EQ(tacacs.port(), 49u);
  EXPECT_EQ(tacacs.service(), AUTH_TACACS_PLUS_SERVICE_LOGIN);
  EXPECT_EQ(tacacs.password(), "");
  EXPECT_FALSE(AuthTacacsPlusAttributeValuePair().mandatory());

  // The same field name keeps a different default in the two messages.
  EXPECT_TRUE(LdapDirectorySettings().group_member_is_full_dn());
  EXPECT_FALSE(AuthProfileHTTPClientParams().group_member_is_full_dn());
}

TEST(AuthLdapTacacs, ClearRestoresEveryDefault) {
  LdapAuthSettings ldap;
  ldap.set_port(636);
  ldap.set_bind_as_administrator(false);
  ldap.set_security_mode(AUTH_LDAP_SECURE_USE_LDAPS);
  ldap.set_email_attribute("mail");
  ldap.mutable_settings()->set_group_filter("(cn=x)");
  ldap.add_server("10.0.0.1");
  ldap.Clear();
  EXPECT_EQ(ldap.port(), 389u);
  EXPECT_TRUE(ldap.bind_as_administrator());
  EXPECT_EQ(ldap.email_attribute(), "email");
  EXPECT_FALSE(ldap.has_settings());
  EXPECT_EQ(ldap.settings().group_filter(), "(objectClass=*)");
  EXPECT_EQ(ldap.server_size(), 0);
  EXPECT_EQ(ldap.ByteSizeLong(), 0u);

  TacacsPlusAuthSettings tacacs;
  tacacs.set_service(AUTH_TACACS_PLUS_SERVICE_PPP);
  tacacs.set_port(4949);
  tacacs.Clear();
  EXPECT_EQ(tacacs.service(), AUTH_TACACS_PLUS_SERVICE_LOGIN);
  EXPECT_EQ(tacacs.port(), 49u);
  EXPECT_FALSE(tacacs.has_port());
}

TEST(AuthLdapTacacs, Encodings) {
  LdapAuthSettings ldap;
  ldap.set_port(389);  // equal to the default, still written
  EXPECT_EQ(ldap.SerializeAsString(), Bytes({0x10, 0x85, 0x03}));

  TacacsPlusAuthSettings none;
  ASSERT_TRUE(none.ParseFromString(Bytes({0x20, 0x00})));
  EXPECT_TRUE(none.has_service());
  EXPECT_EQ(none.service(), AUTH_TACACS_PLUS_SERVICE_NONE);

  struct Case {
    const char* what;
    google::protobuf::Message* message;
    std::string in;
    const char* field;
    std::string out;
  };
  TacacsPlusAuthSettings service10;
  LdapDirectorySettings scope0, scope4, group_scope;
  LdapAuthSettings mode0, mode3;
  const Case cases[] = {
      {"service 10", &service10, Bytes({0x20, 0x0A, 0x10, 0x31}), "service",
       Bytes({0x10, 0x31, 0x20, 0x0A})},
      {"user_search_scope 0", &scope0, Bytes({0x20, 0x00}), "user_search_scope",
       Bytes({0x20, 0x00})},
      {"user_search_scope 4", &scope4, Bytes({0x20, 0x04, 0x0A, 0x01, 'a'}), "user_search_scope",
       Bytes({0x0A, 0x01, 'a', 0x20, 0x04})},
      {"group_search_scope 0", &group_scope, Bytes({0x48, 0x00}), "group_search_scope",
       Bytes({0x48, 0x00})},
      {"security_mode 0", &mode0, Bytes({0x18, 0x00}), "security_mode", Bytes({0x18, 0x00})},
      {"security_mode 3", &mode3, Bytes({0x18, 0x03, 0x10, 0x85, 0x03}), "security_mode",
       Bytes({0x10, 0x85, 0x03, 0x18, 0x03})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.message->ParseFromString(c.in));
    const FieldDescriptor* f = c.message->GetDescriptor()->FindFieldByName(c.field);
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(c.message->GetReflection()->HasField(*c.message, f));
    ASSERT_EQ(Unknown(*c.message).field_count(), 1);
    EXPECT_EQ(Unknown(*c.message).field(0).number(), f->number());
    EXPECT_EQ(c.message->SerializeAsString(), c.out);
  }
  EXPECT_EQ(service10.service(), AUTH_TACACS_PLUS_SERVICE_LOGIN);
  EXPECT_EQ(scope4.user_search_scope(), AUTH_LDAP_SCOPE_ONE);
  EXPECT_EQ(mode3.security_mode(), AUTH_LDAP_SECURE_NONE);
}

TEST(AuthLdapTacacs, AlwaysInitializedAndListsKeepOrderAndDuplicates) {
  EXPECT_TRUE(LdapAuthSettings().IsInitialized());  // no server: min_elements is not enforced
  EXPECT_TRUE(TacacsPlusAuthSettings().IsInitialized());
  for (const Descriptor* d :
       {LdapDirectorySettings::descriptor(), LdapUserBindSettings::descriptor(),
        LdapAuthSettings::descriptor(), AuthTacacsPlusAttributeValuePair::descriptor(),
        TacacsPlusAuthSettings::descriptor()}) {
    for (int i = 0; i < d->field_count(); ++i) {
      EXPECT_FALSE(d->field(i)->is_required()) << d->field(i)->full_name();
    }
  }

  TacacsPlusAuthSettings a;
  a.add_server("s1");
  a.add_server("s1");
  a.add_authorization_attrs()->set_name("x");
  TacacsPlusAuthSettings b;
  b.add_server("s0");
  b.add_authorization_attrs()->set_name("y");
  a.MergeFrom(b);
  EXPECT_THAT(a.server(), ElementsAre("s1", "s1", "s0"));
  ASSERT_EQ(a.authorization_attrs_size(), 2);
  EXPECT_EQ(a.authorization_attrs(1).name(), "y");

  LdapAuthSettings target;
  target.mutable_settings()->set_admin_bind_dn("cn=admin");
  LdapAuthSettings source;
  source.mutable_settings()->add_user_attributes("mail");
  source.mutable_user_bind()->set_dn_template("uid=<user>");
  target.MergeFrom(source);
  EXPECT_EQ(target.settings().admin_bind_dn(), "cn=admin");
  EXPECT_THAT(target.settings().user_attributes(), ElementsAre("mail"));
  EXPECT_TRUE(target.has_user_bind());
}

// ---- SAML ------------------------------------------------------------------------------------

TEST(AuthSaml, DefaultsRequiredNodeNameAndEncodings) {
  SamlServiceProviderSettings sp;
  EXPECT_EQ(sp.saml_entity_type(), AUTH_SAML_CLUSTER_VIP);
  EXPECT_FALSE(sp.has_saml_entity_type());
  EXPECT_EQ(sp.SerializeAsString(), "");
  sp.set_saml_entity_type(AUTH_SAML_DNS_FQDN);
  sp.Clear();
  EXPECT_EQ(sp.saml_entity_type(), AUTH_SAML_CLUSTER_VIP);

  const SamlSettings empty;
  EXPECT_TRUE(empty.IsInitialized());
  EXPECT_EQ(empty.SerializeAsString(), "");
  EXPECT_EQ(empty.sp().saml_entity_type(), AUTH_SAML_CLUSTER_VIP);

  SamlServiceProviderSettings two;
  two.add_sp_nodes()->set_name("a");
  two.add_sp_nodes()->set_name("b");  // the one-node bound is the API layer's
  SamlServiceProviderSettings two_back;
  ASSERT_TRUE(two_back.ParseFromString(two.SerializeAsString()));
  ASSERT_EQ(two_back.sp_nodes_size(), 2);
  EXPECT_EQ(two_back.sp_nodes(1).name(), "b");
  two.add_sp_nodes()->set_entity_id("e");
  EXPECT_FALSE(two.IsInitialized());
  SamlSettings saml;
  *saml.mutable_sp() = two;
  EXPECT_FALSE(saml.IsInitialized());
  saml.mutable_idp()->set_metadata("<md/>");
  EXPECT_FALSE(saml.IsInitialized());
  saml.clear_sp();
  EXPECT_TRUE(saml.IsInitialized());

  for (int n : {0, 3}) {
    SamlServiceProviderSettings odd;
    ASSERT_TRUE(odd.ParseFromString(Bytes({0x08, n, 0x12, 0x01, 'f'})));
    EXPECT_FALSE(odd.has_saml_entity_type()) << n;
    EXPECT_EQ(odd.SerializeAsString(), Bytes({0x12, 0x01, 'f', 0x08, n}));
  }

  SamlSettings target;
  target.mutable_sp()->set_org_name("o");
  SamlSettings source;
  source.mutable_idp()->set_metadata("m");
  target.MergeFrom(source);
  EXPECT_EQ(target.sp().org_name(), "o");
  EXPECT_EQ(target.idp().metadata(), "m");

  // The signing key is text carried unchanged.
  SamlServiceProviderNode node;
  node.set_name("n");
  node.set_signing_key("-----BEGIN PRIVATE KEY-----\nAB==\n-----END PRIVATE KEY-----\n");
  const std::string wire = node.SerializeAsString();
  SamlServiceProviderNode node_back;
  ASSERT_TRUE(node_back.ParseFromString(wire));
  EXPECT_EQ(node_back.SerializeAsString(), wire);
  EXPECT_EQ(node_back.signing_key(), node.signing_key());
}

// ---- Authentication profile ------------------------------------------------------------------

TEST(AuthProfileRecord, RequiredFieldsAndTheSamlNodesTheyReach) {
  AuthProfile profile;
  EXPECT_FALSE(profile.IsInitialized());
  EXPECT_EQ(profile.type(), AUTH_PROFILE_LDAP);
  profile.set_uuid("authprofile-1");
  profile.set_name("p");
  profile.set_tenant_uuid("admin");
  EXPECT_FALSE(profile.IsInitialized());  // type reads LDAP but is unset
  profile.set_type(AUTH_PROFILE_SAML);
  EXPECT_TRUE(profile.IsInitialized());

  AuthProfile with_bad_node = profile;
  with_bad_node.mutable_saml()->mutable_sp()->add_sp_nodes()->set_entity_id("e");
  EXPECT_FALSE(with_bad_node.IsInitialized());
  EXPECT_THAT(with_bad_node.InitializationErrorString(),
              ::testing::HasSubstr("saml.sp.sp_nodes[0].name"));

  // Nothing ties the sub-messages to type.
  AuthProfile both = profile;
  both.mutable_ldap()->add_server("10.0.0.1");
  both.mutable_saml()->mutable_idp()->set_metadata("m");
  both.mutable_http()->set_cache_expiration_time(0);
  both.mutable_tacacs_plus();
  AuthProfile both_back;
  ASSERT_TRUE(both_back.ParseFromString(both.SerializeAsString()));
  EXPECT_TRUE(both_back.has_ldap());
  EXPECT_TRUE(both_back.has_saml());
  EXPECT_EQ(both_back.http().cache_expiration_time(), 0);

  // A type number outside 1 to 3 leaves the required field unset.
  const std::string wire = Bytes({0x0A, 0x01, 'u', 0x12, 0x01, 'n', 0x18, 0x04, 0xA2, 0x06, 0x01,
                                  't'});
  EXPECT_FALSE(AuthProfile().ParseFromString(wire));
  AuthProfile partial;
  ASSERT_TRUE(partial.ParsePartialFromString(wire));
  EXPECT_FALSE(partial.has_type());
  EXPECT_EQ(partial.SerializePartialAsString(),
            Bytes({0x0A, 0x01, 'u', 0x12, 0x01, 'n', 0xA2, 0x06, 0x01, 't', 0x18, 0x04}));
}

TEST(AuthProfileRecord, EncodingsAndClear) {
  AuthProfile profile;
  profile.set_tenant_uuid("t");
  profile.set_description("d");
  profile.mutable_saml();
  profile.set_type(AUTH_PROFILE_TACACS_PLUS);
  profile.set_name("n");
  profile.set_uuid("u");
  EXPECT_EQ(profile.SerializeAsString(),
            Bytes({0x0A, 0x01, 'u', 0x12, 0x01, 'n', 0x18, 0x02, 0x3A, 0x00, 0x9A, 0x06, 0x01, 'd',
                   0xA2, 0x06, 0x01, 't'}));
  profile.mutable_ldap()->set_port(1);
  profile.Clear();
  EXPECT_EQ(profile.type(), AUTH_PROFILE_LDAP);
  EXPECT_EQ(profile.uuid(), "");
  EXPECT_FALSE(profile.has_ldap());
  EXPECT_FALSE(profile.has_saml());
  EXPECT_EQ(profile.ByteSizeLong(), 0u);

  const AuthProfileHTTPClientParams http;
  EXPECT_EQ(http.cache_expiration_time(), 5);
  EXPECT_FALSE(http.has_cache_expiration_time());
  EXPECT_FALSE(http.group_member_is_full_dn());
  EXPECT_EQ(http.SerializeAsString(), "");
  for (int v : {0, 31, -1}) {
    AuthProfileHTTPClientParams odd;
    odd.set_cache_expiration_time(v);
    AuthProfileHTTPClientParams back;
    ASSERT_TRUE(back.ParseFromString(odd.SerializeAsString()));
    EXPECT_EQ(back.cache_expiration_time(), v);
  }
}

TEST(AuthProfileRecord, HttpClientAuthentication) {
  HTTPClientAuthenticationParams params;
  EXPECT_EQ(params.type(), HTTP_BASIC_AUTH);
  EXPECT_TRUE(params.IsInitialized());
  params.mutable_request_uri_path()->add_match_str("/secure");
  EXPECT_FALSE(params.IsInitialized());  // StringMatch needs match_criteria
  params.clear_request_uri_path();
  EXPECT_TRUE(params.IsInitialized());

  // Numbers 4 and 5 are not declared; they come back after field 6.
  HTTPClientAuthenticationParams unknown;
  ASSERT_TRUE(unknown.ParseFromString(
      Bytes({0x22, 0x01, 'x', 0x28, 0x01, 0x32, 0x01, 'r', 0x08, 0x01})));
  EXPECT_EQ(unknown.realm(), "r");
  EXPECT_EQ(unknown.SerializeAsString(),
            Bytes({0x08, 0x01, 0x32, 0x01, 'r', 0x22, 0x01, 'x', 0x28, 0x01}));

  HTTPClientAuthenticationParams basic;
  ASSERT_TRUE(basic.ParseFromString(Bytes({0x08, 0x02})));
  EXPECT_FALSE(basic.has_type());
  EXPECT_EQ(basic.type(), HTTP_BASIC_AUTH);
  EXPECT_EQ(Unknown(basic).field(0).number(), 1);
}

// ---- Mapping rules ---------------------------------------------------------------------------

TEST(AuthMapping, PresenceDecidesAndUnsetAssignmentsReadTheFirstValue) {
  AuthMappingRule rule;
  EXPECT_FALSE(rule.IsInitialized());
  rule.set_index(0);
  EXPECT_TRUE(rule.IsInitialized());
  EXPECT_EQ(rule.assign_tenant(), ASSIGN_ALL);
  EXPECT_FALSE(rule.has_assign_tenant());
  EXPECT_EQ(rule.assign_role(), ASSIGN_ALL);
  EXPECT_FALSE(rule.is_superuser());
  EXPECT_EQ(AuthMatchGroupMembership().criteria(), AUTH_MATCH_CONTAINS);
  EXPECT_TRUE(AuthMatchGroupMembership().IsInitialized());
  EXPECT_TRUE(AuthMatchAttribute().IsInitialized());
}

TEST(AuthMapping, Encodings) {
  AuthMappingRule rule;
  rule.set_is_superuser(true);
  rule.add_role_uuids("r1");
  rule.add_tenant_uuids("t2");
  rule.add_tenant_uuids("t1");
  rule.add_tenant_uuids("t2");
  rule.set_assign_role(ASSIGN_FROM_SELECT_LIST);
  rule.set_assign_tenant(ASSIGN_MATCHING_GROUP_REGEX);
  rule.set_index(7);
  EXPECT_EQ(rule.SerializeAsString(),
            Bytes({0x10, 0x07, 0x28, 0x05, 0x3A, 0x02, 't', '2', 0x3A, 0x02, 't', '1', 0x3A, 0x02,
                   't', '2', 0x40, 0x02, 0x52, 0x02, 'r', '1', 0x58, 0x01}));
  AuthMappingRule back;
  ASSERT_TRUE(back.ParseFromString(rule.SerializeAsString()));
  EXPECT_THAT(back.tenant_uuids(), ElementsAre("t2", "t1", "t2"));

  // Field 1 is not declared: parsed into the unknown fields, written after 11.
  AuthMappingRule one;
  ASSERT_TRUE(one.ParseFromString(Bytes({0x08, 0x01, 0x10, 0x02, 0x58, 0x00})));
  EXPECT_EQ(one.SerializeAsString(), Bytes({0x10, 0x02, 0x58, 0x00, 0x08, 0x01}));

  // assign_role 7 is no assignment: back under 8 after the known fields.
  AuthMappingRule seven;
  ASSERT_TRUE(seven.ParseFromString(Bytes({0x40, 0x07, 0x10, 0x01})));
  EXPECT_FALSE(seven.has_assign_role());
  EXPECT_EQ(seven.SerializeAsString(), Bytes({0x10, 0x01, 0x40, 0x07}));
  AuthMatchAttribute criteria;
  ASSERT_TRUE(criteria.ParseFromString(Bytes({0x08, 0x04})));
  EXPECT_FALSE(criteria.has_criteria());

  AuthMappingRule target;
  target.set_index(1);
  target.mutable_attribute_match()->set_name("memberOf");
  target.mutable_group_match()->add_groups("g1");
  AuthMappingRule source;
  source.mutable_group_match()->add_groups("g2");
  target.MergeFrom(source);
  EXPECT_EQ(target.attribute_match().name(), "memberOf");
  EXPECT_THAT(target.group_match().groups(), ElementsAre("g1", "g2"));
}

TEST(AuthUtf8, InvalidTextIsReportedUnderTheFieldNameAndKept) {
  kuv::infra::RouteProtobufLog();
  kuv::testing::LogCapture capture;
  const std::string wire = Bytes({0x10, 0x01, 0x3A, 0x01, 0xFF});
  AuthMappingRule rule;
  ASSERT_TRUE(rule.ParseFromString(wire));
  EXPECT_TRUE(capture.Contains(google::GLOG_ERROR, "AuthMappingRule.tenant_uuids"));
  EXPECT_EQ(rule.SerializeAsString(), wire);
}

// ---- Option values ---------------------------------------------------------------------------

TEST(AuthOptions, SecretsAreExactlyTheThreeSensitiveFields) {
  std::set<std::string> sensitive;
  const FileDescriptor* file = AuthFile();
  ASSERT_NE(file, nullptr);
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    for (int j = 0; j < d->field_count(); ++j) {
      const auto& o = d->field(j)->options();
      if (o.HasExtension(f_sensitive)) {
        EXPECT_TRUE(o.GetExtension(f_sensitive));
        sensitive.insert(d->field(j)->full_name());
      }
    }
  }
  EXPECT_EQ(sensitive, (std::set<std::string>{"LdapDirectorySettings.password",
                                               "TacacsPlusAuthSettings.password",
                                               "SamlServiceProviderNode.signing_key"}));
}

TEST(AuthOptions, MessageOptions) {
  const auto& profile = AuthProfile::descriptor()->options();
  EXPECT_EQ(profile.GetExtension(m_must), "AuthProfileCheck");
  EXPECT_EQ(profile.GetExtension(m_default), "AuthProfileDefault");
  EXPECT_EQ(profile.GetExtension(m_resolve), "AuthProfileResolve");
  EXPECT_FALSE(profile.HasExtension(db_notification));
  EXPECT_EQ(LdapAuthSettings::descriptor()->options().GetExtension(m_must),
            "LdapAuthSettingsCheck");
  EXPECT_EQ(TacacsPlusAuthSettings::descriptor()->options().GetExtension(m_must),
            "TacacsPlusAuthSettingsCheck");
  EXPECT_EQ(SamlServiceProviderNode::descriptor()->options().GetExtension(key), "name");
  const auto& rule = AuthMappingRule::descriptor()->options();
  EXPECT_EQ(rule.GetExtension(key), "index");
  EXPECT_FALSE(rule.HasExtension(unique));

  const std::set<std::string> with_options = {"LdapAuthSettings", "TacacsPlusAuthSettings",
                                              "SamlServiceProviderNode", "AuthProfile",
                                              "AuthMappingRule"};
  const FileDescriptor* file = AuthFile();
  ASSERT_NE(file, nullptr);
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    EXPECT_EQ(d->options().ByteSizeLong() > 0, with_options.count(d->name()) == 1) << d->name();
  }
}

TEST(AuthOptions, FieldOptions) {
  // References and the owner.
  const auto& tenant = Opts(AuthProfile::descriptor(), "tenant_uuid");
  EXPECT_EQ(tenant.GetExtension(belongs_to), "Tenant");
  EXPECT_TRUE(tenant.GetExtension(f_aci_skip));
  EXPECT_FALSE(tenant.HasExtension(f_description));
  EXPECT_EQ(Opts(AuthProfile::descriptor(), "description").ByteSizeLong(), 0u);
  EXPECT_EQ(Opts(HTTPClientAuthenticationParams::descriptor(), "auth_profile_uuid")
                .GetExtension(refers_to),
            "AuthProfile");
  EXPECT_EQ(Opts(AuthMappingRule::descriptor(), "tenant_uuids").GetExtension(refers_to),
            "Tenant");
  EXPECT_EQ(Opts(AuthMappingRule::descriptor(), "role_uuids").GetExtension(refers_to),
            "Role");
  for (const char* f : {"index", "group_match", "attribute_match", "assign_tenant",
                        "tenant_attribute_name", "assign_role", "role_attribute_name",
                        "is_superuser"}) {
    EXPECT_EQ(Opts(AuthMappingRule::descriptor(), f).ByteSizeLong(), 0u) << f;
  }
  EXPECT_EQ(Opts(AuthMatchAttribute::descriptor(), "criteria").GetExtension(f_description),
            "rule match criteria");
  EXPECT_EQ(Opts(AuthMatchAttribute::descriptor(), "values").ByteSizeLong(), 0u);
  EXPECT_EQ(Opts(AuthMatchGroupMembership::descriptor(), "groups").ByteSizeLong(), 0u);

  // Every SAML field names its release.
  for (const Descriptor* d :
       {SamlServiceProviderNode::descriptor(), SamlServiceProviderSettings::descriptor(),
        SamlIdentityProviderSettings::descriptor(), SamlSettings::descriptor()}) {
    for (int i = 0; i < d->field_count(); ++i) {
      EXPECT_EQ(d->field(i)->options().GetExtension(introduced_in), "17.2.3")
          << d->field(i)->full_name();
    }
  }
  EXPECT_EQ(Opts(AuthProfile::descriptor(), "saml").GetExtension(introduced_in), "17.2.3");
  EXPECT_FALSE(Opts(AuthProfile::descriptor(), "ldap").HasExtension(introduced_in));
  const auto& nodes = Opts(SamlServiceProviderSettings::descriptor(), "sp_nodes");
  EXPECT_TRUE(nodes.GetExtension(f_immutable));
  EXPECT_EQ(nodes.GetExtension(min_elements), 1);
  EXPECT_EQ(nodes.GetExtension(max_elements), 1);
  EXPECT_TRUE(Opts(SamlSettings::descriptor(), "sp").GetExtension(f_mandatory));
  EXPECT_TRUE(Opts(SamlIdentityProviderSettings::descriptor(), "metadata")
                  .GetExtension(f_skip_input_check));
  EXPECT_TRUE(Opts(LdapUserBindSettings::descriptor(), "token").GetExtension(
      f_skip_input_check));
  EXPECT_EQ(Opts(LdapAuthSettings::descriptor(), "server").GetExtension(min_elements), 1);

  const auto& cache = Opts(AuthProfileHTTPClientParams::descriptor(), "cache_expiration_time");
  EXPECT_TRUE(cache.HasExtension(units));
  EXPECT_EQ(cache.GetExtension(units), SEC);
  EXPECT_EQ(cache.GetExtension(range), "1-30");

  // Texts with blanks that are easy to lose, and the system's own misspelling.
  EXPECT_EQ(Opts(SamlServiceProviderSettings::descriptor(), "fqdn")
                .GetExtension(f_description),
            "FQDN if entity type is DNS_FQDN ");
  EXPECT_EQ(Opts(AuthProfileHTTPClientParams::descriptor(), "request_header")
                .GetExtension(f_description),
            "Insert an HTTP header.  This field is used to define the header name.  The value of "
            "the header is set to the client's HTTP Auth user ID.");
  EXPECT_EQ(Opts(HTTPClientAuthenticationParams::descriptor(), "request_uri_path")
                .GetExtension(f_description),
            "Rrequest URI path when the authentication applies");
  EXPECT_EQ(Opts(LdapDirectorySettings::descriptor(), "group_filter")
                .GetExtension(f_description),
            "Group filter is used to identify groups during search");
}

TEST(AuthOptions, EnumValueTexts) {
  struct Case {
    const EnumDescriptor* e;
    const char* value;
    const char* text;  // nullptr: absent
    const char* e_description;
  };
  const Case cases[] = {
      {AuthProfileType_descriptor(), "AUTH_PROFILE_TACACS_PLUS", "TACACS_PLUS",
       "Auth server type: TACACS+"},
      {AuthLdapSecurityMode_descriptor(), "AUTH_LDAP_SECURE_USE_LDAPS", "LDAPS",
       "Auth server security type: ldaps"},
      {AuthLdapSearchScope_descriptor(), "AUTH_LDAP_SCOPE_BASE", "Scope Base",
       "Ldap search at base"},
      {AuthTacacsPlusService_descriptor(), "AUTH_TACACS_PLUS_SERVICE_FWPROXY", "FWDPROXY",
       "Auth Tacacs+ service: FWDPROXY"},
      {AuthSamlEntityType_descriptor(), "AUTH_SAML_DNS_FQDN", "Use DNS FQDN", "Use DNS FQDN"},
      {HTTPClientAuthenticationType_descriptor(), "HTTP_BASIC_AUTH", nullptr, "HTTP Basic Auth"},
      {AuthMatchOperation_descriptor(), "AUTH_MATCH_REGEX", "Regex",
       "match succeeds if regex matches any substring of attribute or group"},
      {AuthRuleAssignment_descriptor(), "ASSIGN_FROM_SELECT_LIST", "assign selected",
       "assign selected"},
      {AuthRuleAssignment_descriptor(), "ASSIGN_MATCHING_GROUP_REGEX",
       "assign matching group regex", "assign matching group value from regex"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const auto* v = c.e->FindValueByName(c.value);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->options().HasExtension(text), c.text != nullptr);
    if (c.text != nullptr) EXPECT_EQ(v->options().GetExtension(text), c.text);
    EXPECT_EQ(v->options().GetExtension(e_description), c.e_description);
  }
}

}  // namespace
