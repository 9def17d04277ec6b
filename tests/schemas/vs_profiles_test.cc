// The objects that a virtual service names or holds besides its own schema:
// RaviZevizo sets, the content rewrite profile, error pages and the traffic
// clone profile.

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "content_rewrite_profile.pb.h"
#include "error_page.pb.h"
#include "match.pb.h"
#include "options.pb.h"
#include "schema_test_support.h"
#include "traffic_clone_profile.pb.h"
#include "vs_ravizevizo.pb.h"

namespace {

using namespace kuv::testing::schema;

// Nine bytes of 0xFF carry seven one-bits each, 63 in total, and the final 0x01 supplies the 64th.
// That is how protobuf writes a negative int32: it is sign-extended to 64 bits first, so -1 takes
// ten bytes, not five. The index checks of VSRaviZevizos and ErrorPage put the key byte in front
// of it.
std::string TenBytesMinusOne() { return Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}); }

TEST(VsProfileSchemas, FileLayouts) {
  // A row holds the file name, its imports, its messages and its enums. A message or enum added to
  // one of these files has to be added to its row as well.
  const FileFrame layouts[] = {
      {"vs_ravizevizo.proto", {"options.proto"}, {"VSRaviZevizo", "VSRaviZevizoSet", "VSRaviZevizos"},
       {"VSRaviZevizoEvent"}},
      {"content_rewrite_profile.proto", {"options.proto"},
       {"ReplaceStringVar", "MatchReplacePair", "ContentRewriteProfile"}, {"ReplaceStringType"}},
      {"error_page.proto", {"options.proto", "match.proto"}, {"ErrorPageBody", "ErrorPage", "ErrorPageProfile"}, {}},
      {"traffic_clone_profile.proto", {"options.proto"}, {"CloneServer", "TrafficCloneProfile"}, {}},
  };
  for (const FileFrame& l : layouts) {
    // One set of flags serves the whole table, so a file that needs a different flag cannot simply
    // be added as another row.
    ExpectFileFrame(l, {.proto2 = true, .no_file_options = true, .flat_messages = false});
  }
}

// ---- vs_ravizevizo.proto ------------------------------------------------------------

TEST(RaviZevizoSet, EventNumbersAndDescriptions) {
  // The accepted numbers have gaps: 6 to 20, 22 to 35 and 38 to 49 are not events.
  const std::set<int> valid = {0, 1, 2, 3, 4, 5, 21, 36, 37, 50};
  // Running from -2 to 60 probes both ends and the gaps. For n = 21 both sides are true, for n =
  // 22 both are false; an event added anywhere in this span breaks the equality.
  for (int n = -2; n <= 60; ++n) EXPECT_EQ(VSRaviZevizoEvent_IsValid(n), valid.count(n) == 1) << n;
  // The loop sees numbers, not names. A second name for an existing number would pass it and show
  // up here as an eleventh value.
  EXPECT_EQ(VSRaviZevizoEvent_descriptor()->value_count(), 10);
  EXPECT_EQ(VS_RAVIZEVIZO_EVT_TCP_CLIENT_ACCEPT, 21);
  EXPECT_EQ(VS_RAVIZEVIZO_EVT_DNS_RESP, 37);

  const auto* max = VSRaviZevizoEvent_descriptor()->FindValueByName("VS_RAVIZEVIZO_EVT_MAX");
  ASSERT_NE(max, nullptr);
  EXPECT_EQ(max->number(), 50);
  // Presence is tested because an absent string option would still read as some text, so
  // GetExtension alone could not show that the value has no description.
  EXPECT_FALSE(max->options().HasExtension(e_description));
  EXPECT_EQ(VSRaviZevizoEvent_descriptor()
                ->FindValueByNumber(VS_RAVIZEVIZO_EVT_HTTP_LB_FAILED)
                ->options()
                .GetExtension(e_description),
            "This event is deprecated. Event triggers when server selection for load balancing the HTTP request "
            "fails");
  EXPECT_EQ(VSRaviZevizoEvent_descriptor()
                ->FindValueByNumber(VS_RAVIZEVIZO_EVT_DNS_REQ)
                ->options()
                .GetExtension(e_description),
            "Event triggers when DNS request received from the client is parsed successfully");
}

TEST(RaviZevizoSet, UnknownEventStaysUnknownAndTheScriptUninitialized) {
  // 0x08 is the key of field 1 as a varint and 7 falls in a gap of the event enum; 0x12 0x01 'x'
  // is field 2, the script text, one byte long.
  const std::string wire = Bytes({0x08, 0x07, 0x12, 0x01, 'x'});
  VSRaviZevizo script;
  // A proto2 enum is closed, so the 7 does not count as evt. The required field is then missing
  // and the full parse fails. A temporary takes this attempt, which leaves script untouched for
  // the partial parse.
  EXPECT_FALSE(VSRaviZevizo().ParseFromString(wire));
  ASSERT_TRUE(script.ParsePartialFromString(wire));
  EXPECT_FALSE(script.has_evt());
  // The getter falls back to the default. Code that reads evt() without asking has_evt() would
  // treat the unknown event as an HTTP request event.
  EXPECT_EQ(script.evt(), VS_RAVIZEVIZO_EVT_HTTP_REQ);
  EXPECT_FALSE(script.IsInitialized());
  // The 7 comes back after the listed field.
  EXPECT_EQ(script.SerializePartialAsString(), Bytes({0x12, 0x01, 'x', 0x08, 0x07}));
  // Clear has to drop the kept 7 along with the known fields, otherwise a reused object would
  // write a stale event into its next record.
  script.Clear();
  EXPECT_TRUE(script.unknown_fields().empty());
  EXPECT_EQ(script.SerializePartialAsString(), "");
}

TEST(RaviZevizoSet, RequiredFieldsAndWireOrder) {
  VSRaviZevizoSet set;
  EXPECT_FALSE(set.IsInitialized());
  // The setters run from the highest field number down to the lowest, so the ascending order of
  // the bytes below can come only from the serializer and not from the order of the calls.
  set.set_tenant_uuid("t");
  set.set_description("d");
  set.set_created_by("c");
  set.add_string_group_uuids("s");
  set.add_ipgroup_uuids("i");
  set.add_pool_group_uuids("g");
  set.add_pool_uuids("p");
  set.set_name("n");
  set.set_uuid("u");
  EXPECT_TRUE(set.IsInitialized());
  // Adding an entry turns a complete set into an incomplete one, because the check descends into
  // the list and the new script has neither its event nor its text.
  auto* script = set.add_ravizevizo();
  script->set_evt(VS_RAVIZEVIZO_EVT_HTTP_RESP);
  EXPECT_FALSE(set.IsInitialized());  // script text missing
  script->set_script("s");
  ASSERT_TRUE(set.IsInitialized());
  // Keys of field 16 and above take two bytes. 0x9A 0x03 is 0x1A + 3 * 128 = 410 = 51 * 8 + 2, so
  // pool_uuids is field 51, length-delimited. In the same way 0xA2 0x06 gives 802, which is field
  // 100, the tenant.
  EXPECT_EQ(set.SerializeAsString(),
            Bytes({0x0A, 0x01, 'u', 0x12, 0x01, 'n', 0x1A, 0x05, 0x08, 0x01, 0x12, 0x01, 's', 0x9A, 0x03, 0x01,
                   'p', 0xA2, 0x03, 0x01, 'g', 0xAA, 0x03, 0x01, 'i', 0xB2, 0x03, 0x01, 's', 0xBA, 0x03, 0x01,
                   'c', 0x9A, 0x06, 0x01, 'd', 0xA2, 0x06, 0x01, 't'}));

  VSRaviZevizos entry;
  entry.set_index(-1);
  entry.set_vs_ravizevizo_set_uuid("x");
  // The entry is 14 bytes long: one key byte, ten for the index -1, and three for the set uuid.
  // Parsing narrows the 64-bit value to 32 bits again, which restores -1.
  const std::string wire = Bytes({0x08}) + TenBytesMinusOne() + Bytes({0x12, 0x01, 'x'});
  EXPECT_EQ(entry.SerializeAsString(), wire);
  VSRaviZevizos back;
  ASSERT_TRUE(back.ParseFromString(wire));
  EXPECT_EQ(back.index(), -1);
}

TEST(RaviZevizoSet, Options) {
  const auto& set = VSRaviZevizoSet::descriptor()->options();
  EXPECT_EQ(set.GetExtension(m_must), "VSRaviZevizoSetCheck");
  EXPECT_EQ(set.GetExtension(m_transform), "VSRaviZevizoSetTransform");
  EXPECT_EQ(VSRaviZevizos::descriptor()->options().GetExtension(key), "index");
  // The key option sits on the list entry that carries an index, not on the script with its event.
  // The check is for presence, since reading an absent option would return a default.
  EXPECT_FALSE(VSRaviZevizo::descriptor()->options().HasExtension(key));

  struct Ref {
    const Descriptor* d;
    const char* field;
    const char* refers;
  };
  const Ref refs[] = {
      {VSRaviZevizoSet::descriptor(), "pool_uuids", "Pool"},
      {VSRaviZevizoSet::descriptor(), "pool_group_uuids", "PoolGroup"},
      {VSRaviZevizoSet::descriptor(), "ipgroup_uuids", "IpAddrGroup"},
      {VSRaviZevizoSet::descriptor(), "string_group_uuids", "StringGroup"},
      // The set is referred to by its message name; derived keys map it elsewhere.
      {VSRaviZevizos::descriptor(), "vs_ravizevizo_set_uuid", "VSRaviZevizoSet"},
  };
  // GetExtension returns a std::string here, so comparing it with the const char* from the table
  // compares the characters and not the pointers.
  for (const Ref& r : refs) EXPECT_EQ(Opts(r.d, r.field).GetExtension(refers_to), r.refers) << r.field;

  const auto& tenant = Opts(VSRaviZevizoSet::descriptor(), "tenant_uuid");
  EXPECT_EQ(tenant.GetExtension(belongs_to), "Tenant");
  EXPECT_TRUE(tenant.GetExtension(f_aci_skip));
  // A null result means that the message has no such field. The set belongs to a tenant but has no
  // cloud, unlike TrafficCloneProfile further down.
  EXPECT_EQ(VSRaviZevizoSet::descriptor()->FindFieldByName("cloud_uuid"), nullptr);
  const auto& text_field = Opts(VSRaviZevizo::descriptor(), "script");
  EXPECT_TRUE(text_field.GetExtension(f_skip_input_check));
  EXPECT_TRUE(text_field.GetExtension(f_stdin));
  EXPECT_EQ(text_field.GetExtension(f_description), "Ravizevizo to execute when the event triggers");
  // The release option is plain text and may list several releases. It is compared as a whole, so
  // the comma without a space is part of the expectation.
  EXPECT_EQ(Opts(VSRaviZevizoSet::descriptor(), "created_by").GetExtension(introduced_in), "17.1.11,17.2.4");
  EXPECT_FALSE(Opts(VSRaviZevizoSet::descriptor(), "description").HasExtension(f_description));
}

// ---- content_rewrite_profile.proto --------------------------------------------------

TEST(ContentRewriteProfile, ReplaceStringTypeNumbersAndTexts) {
  // The numbering starts at 1, which makes 0 as invalid as 4. UnknownReplacementTypeIsKept relies
  // on these two neighbours of the valid range.
  for (int n = -1; n <= 5; ++n) EXPECT_EQ(ReplaceStringType_IsValid(n), n >= 1 && n <= 3) << n;
  struct Case {
    int number;
    const char* text;
    const char* description;
  };
  const Case cases[] = {
      {RAVIZEVIZO_VAR, "Ravizevizo variable",
       "The variable exposed in datascript to be used as the replacement string in content rewrite."},
      {HTTP_HEADER_VAR, "HTTP header", "The HTTP header to be used as the replacement string in content rewrite."},
      {LITERAL_STRING, "Literal String",
       "The literal string to be used as the replacement string in content rewrite."},
  };
  for (const Case& c : cases) {
    const auto& opts = ReplaceStringType_descriptor()->FindValueByNumber(c.number)->options();
    // The bare name text is the option extension; the member of the same name is reached only
    // through c.
    EXPECT_EQ(opts.GetExtension(text), c.text);
    EXPECT_EQ(opts.GetExtension(e_description), c.description);
  }
}

TEST(ContentRewriteProfile, DefaultsAndPresence) {
  ContentRewriteProfile p;
  EXPECT_EQ(p.rewritable_content_uuid(), "System-Rewritable-Content-Types");
  EXPECT_FALSE(p.request_rewrite_enabled());
  EXPECT_FALSE(p.response_rewrite_enabled());
  EXPECT_TRUE(p.IsInitialized());
  // Defaults belong to the schema and not to the record, so a profile that reads a non-empty uuid
  // still serializes to nothing.
  EXPECT_EQ(p.SerializeAsString(), "");
  // A bool reads false with or without a declared default. The descriptor is what tells the two
  // apart, which the getters above cannot do.
  for (const char* f : {"rewritable_content_uuid", "request_rewrite_enabled", "response_rewrite_enabled"}) {
    EXPECT_TRUE(ContentRewriteProfile::descriptor()->FindFieldByName(f)->has_default_value()) << f;
  }

  p.set_rewritable_content_uuid("System-Rewritable-Content-Types");
  // Proto2 tracks presence, so a value equal to the default is written once it has been set. 0x1F
  // is 31, the length of the text.
  EXPECT_EQ(p.SerializeAsString(), Bytes({0x0A, 0x1F}) + "System-Rewritable-Content-Types");
  // A value other than the default goes in before Clear. Otherwise the check could not tell a
  // restored default from a value that was left behind.
  p.set_rewritable_content_uuid("stringgroup-1");
  p.Clear();
  EXPECT_FALSE(p.has_rewritable_content_uuid());
  EXPECT_EQ(p.rewritable_content_uuid(), "System-Rewritable-Content-Types");

  ReplaceStringVar var;
  EXPECT_EQ(var.type(), RAVIZEVIZO_VAR);
  var.set_val("v");
  EXPECT_EQ(var.SerializeAsString(), Bytes({0x12, 0x01, 'v'}));
  MatchReplacePair pair;
  // Reading an absent submessage yields its default instance, so the nested default is visible
  // although the pair holds no replacement string.
  EXPECT_EQ(pair.replacement_string().type(), RAVIZEVIZO_VAR);
  EXPECT_TRUE(pair.IsInitialized());  // match_string is mandatory only for the configuration layer
  EXPECT_EQ(MatchReplacePair::descriptor()->options().GetExtension(key), "match_string");
  EXPECT_TRUE(Opts(MatchReplacePair::descriptor(), "match_string").GetExtension(f_mandatory));
  EXPECT_EQ(Opts(ContentRewriteProfile::descriptor(), "rewritable_content_uuid").GetExtension(refers_to),
            "StringGroup");
}

TEST(ContentRewriteProfile, UnknownReplacementTypeIsKept) {
  // 0 and 4 lie just outside the valid range 1 to 3. ReplaceStringVar has no required field, so
  // the full parse succeeds here, unlike the one for an unknown script event.
  for (int n : {0, 4}) {
    SCOPED_TRACE(n);
    ReplaceStringVar var;
    ASSERT_TRUE(var.ParseFromString(Bytes({0x08, n, 0x12, 0x01, 'v'})));
    EXPECT_FALSE(var.has_type());
    EXPECT_EQ(var.type(), RAVIZEVIZO_VAR);
    // The unknown type moves behind val, because unknown fields are written after the known ones.
    // The number itself survives, so a reader that knows it can still decode it.
    EXPECT_EQ(var.SerializeAsString(), Bytes({0x12, 0x01, 'v', 0x08, n}));
  }
}

TEST(ContentRewriteProfile, PairsKeepTheirOrderAndMergeAppends) {
  ContentRewriteProfile p;
  // The response pair is added first but has the higher field number, 5 against 4, so it is
  // written last. Order is kept within a list, not between two lists.
  p.add_rsp_match_replace_pair()->set_match_string("r");
  auto* a = p.add_req_match_replace_pair();
  a->set_match_string("m");
  a->mutable_replacement_string()->set_type(HTTP_HEADER_VAR);
  // A second pair with the same match_string is stored as a separate entry. The key option on that
  // field does not make the message reject or join duplicates.
  p.add_req_match_replace_pair()->set_match_string("m");
  p.set_response_rewrite_enabled(true);
  // False equals the default, yet setting it explicitly puts 0x10 0x00 on the wire and lets the
  // merge below carry it over.
  p.set_request_rewrite_enabled(false);
  p.set_rewritable_content_uuid("g");
  // Number order: field 1, both switches, the request pairs, then the response pairs.
  const std::string wire = Bytes({0x0A, 0x01, 'g', 0x10, 0x00, 0x18, 0x01, 0x22, 0x07, 0x0A, 0x01, 'm', 0x12, 0x02,
                                  0x08, 0x02, 0x22, 0x03, 0x0A, 0x01, 'm', 0x2A, 0x03, 0x0A, 0x01, 'r'});
  EXPECT_EQ(p.SerializeAsString(), wire);
  ContentRewriteProfile back;
  ASSERT_TRUE(back.ParseFromString(wire));
  ASSERT_EQ(back.req_match_replace_pair_size(), 2);
  EXPECT_EQ(back.req_match_replace_pair(1).match_string(), "m");

  ContentRewriteProfile to;
  to.add_req_match_replace_pair()->set_match_string("first");
  to.MergeFrom(back);
  // One own pair plus two merged ones make three, and the target's own pair stays in front.
  ASSERT_EQ(to.req_match_replace_pair_size(), 3);
  EXPECT_EQ(to.req_match_replace_pair(0).match_string(), "first");
  EXPECT_EQ(to.rewritable_content_uuid(), "g");
  EXPECT_TRUE(to.has_request_rewrite_enabled());

  MatchReplacePair into, from;
  into.mutable_replacement_string()->set_val("keep");
  from.mutable_replacement_string()->set_type(LITERAL_STRING);
  // A singular submessage merges field by field: the type from the source joins the val that the
  // target already had, instead of the whole replacement string being exchanged.
  into.MergeFrom(from);
  EXPECT_EQ(into.replacement_string().val(), "keep");
  EXPECT_EQ(into.replacement_string().type(), LITERAL_STRING);
}

// ---- error_page.proto ---------------------------------------------------------------

TEST(ErrorPageProfile, DefaultsAndClear) {
  ErrorPageProfile p;
  EXPECT_TRUE(p.IsInitialized());
  EXPECT_EQ(p.SerializeAsString(), "");
  EXPECT_EQ(p.company_name(), "Kuv Networks");
  EXPECT_EQ(p.app_name(), "VS Name");
  EXPECT_EQ(p.host_name(), "Host Header");
  p.set_company_name("Example");
  p.Clear();
  EXPECT_EQ(p.company_name(), "Kuv Networks");
  EXPECT_FALSE(p.has_company_name());

  ErrorPage page;
  // The record holds index 5 and nothing else, so enable reads true purely from its declared
  // default. A page counts as enabled unless false is written.
  ASSERT_TRUE(page.ParseFromString(Bytes({0x08, 0x05})));
  EXPECT_TRUE(page.enable());
  EXPECT_FALSE(page.has_enable());
  EXPECT_TRUE(ErrorPage::descriptor()->FindFieldByName("enable")->has_default_value());
  EXPECT_FALSE(ErrorPage::descriptor()->FindFieldByName("index")->has_default_value());
}

TEST(ErrorPageProfile, PagesNeedACompleteMatchOnly) {
  ErrorPageProfile p;
  auto* page = p.add_error_pages();
  page->set_error_page_body_uuid("errorpagebody-1");
  page->set_error_redirect("http://x/");  // both answers at once are accepted
  EXPECT_TRUE(p.IsInitialized());
  page->mutable_match()->add_status_codes(404);
  EXPECT_FALSE(p.IsInitialized());  // match_criteria is required
  page->mutable_match()->set_match_criteria(IS_IN);
  EXPECT_TRUE(p.IsInitialized());
  // Clearing removes the presence of the match, not just its contents. An empty match that was
  // still present would lack match_criteria and keep the profile incomplete.
  page->clear_match();
  EXPECT_FALSE(page->has_match());
  EXPECT_TRUE(p.IsInitialized());

  ErrorPage negative;
  negative.set_index(-1);
  EXPECT_EQ(negative.SerializeAsString(), Bytes({0x08}) + TenBytesMinusOne());

  // Pages are written in list order whatever their index.
  ErrorPageProfile two;
  two.add_error_pages()->set_index(2);
  two.add_error_pages()->set_index(1);
  two.set_name("n");
  // 0x3A is 7 * 8 + 2, the key of error_pages. The name is field 2, so it comes first although it
  // was set last.
  EXPECT_EQ(two.SerializeAsString(), Bytes({0x12, 0x01, 'n', 0x3A, 0x02, 0x08, 0x02, 0x3A, 0x02, 0x08, 0x01}));
}

TEST(ErrorPageProfile, Options) {
  EXPECT_EQ(ErrorPageBody::descriptor()->options().GetExtension(m_must), "ErrorPageBodyCheck");
  EXPECT_EQ(ErrorPageProfile::descriptor()->options().GetExtension(m_must), "ErrorPageProfileCheck");
  EXPECT_EQ(ErrorPage::descriptor()->options().GetExtension(key), "index");
  // The tenant is field 3 in both objects, and neither has a cloud.
  for (const Descriptor* d : {ErrorPageBody::descriptor(), ErrorPageProfile::descriptor()}) {
    EXPECT_EQ(d->FindFieldByName("tenant_uuid")->number(), 3) << d->name();
    EXPECT_EQ(Opts(d, "tenant_uuid").GetExtension(belongs_to), "Tenant");
    EXPECT_EQ(d->FindFieldByName("cloud_uuid"), nullptr);
    EXPECT_TRUE(Opts(d, "uuid").GetExtension(f_mandatory));
    EXPECT_TRUE(Opts(d, "name").GetExtension(f_mandatory));
  }
  const Descriptor* p = ErrorPageProfile::descriptor();
  EXPECT_EQ(Opts(p, "company_name").GetExtension(string_length), 128u);
  EXPECT_EQ(Opts(p, "host_name").GetExtension(string_length), 128u);
  // This text has no declared length limit, in contrast to its two neighbours, and presence shows
  // that without relying on what an absent number reads.
  EXPECT_FALSE(Opts(p, "app_name").HasExtension(string_length));
  for (const char* f : {"company_name", "app_name", "host_name"}) {
    EXPECT_EQ(Opts(p, f).GetExtension(deprecated_in), "18.1.1") << f;
  }
  // The option is mere metadata to protobuf. The test above shows index 2 being written before
  // index 1, so any sorting has to happen elsewhere.
  EXPECT_EQ(Opts(p, "error_pages").GetExtension(ordered_by), "index");
  EXPECT_EQ(Opts(ErrorPage::descriptor(), "error_page_body_uuid").GetExtension(refers_to), "ErrorPageBody");
  // The braces build a list of copied option messages that lives until the loop ends, so the
  // reference o stays valid in the body.
  for (const auto& o : {Opts(ErrorPageBody::descriptor(), "error_page_body"), Opts(ErrorPage::descriptor(), "error_redirect")}) {
    EXPECT_TRUE(o.GetExtension(f_skip_input_check));
    EXPECT_TRUE(o.GetExtension(f_stdin));
  }
}

// ---- traffic_clone_profile.proto ----------------------------------------------------

TEST(TrafficCloneProfile, DefaultsPresenceAndWireOrder) {
  TrafficCloneProfile p;
  EXPECT_EQ(p.cloud_uuid(), "Default-Cloud");
  EXPECT_FALSE(p.IsInitialized());
  // The partial form is needed while required fields are missing. The default cloud is readable at
  // this point but is not written.
  EXPECT_EQ(p.SerializePartialAsString(), "");
  p.set_cloud_uuid("cloud-2");
  p.Clear();
  EXPECT_FALSE(p.has_cloud_uuid());
  EXPECT_EQ(p.cloud_uuid(), "Default-Cloud");

  p.set_preserve_client_ip(false);
  EXPECT_EQ(p.SerializePartialAsString(), Bytes({0x20, 0x00}));

  // preserve_client_ip is still set from the step above, which is why 0x20 0x00 appears between
  // the servers and the tenant in the bytes below.
  p.set_cloud_uuid("c");
  p.set_tenant_uuid("t");
  p.add_clone_servers()->set_mac("m");
  p.set_name("n");
  p.set_uuid("u");
  ASSERT_TRUE(p.IsInitialized());
  EXPECT_EQ(p.SerializeAsString(), Bytes({0x0A, 0x01, 'u', 0x12, 0x01, 'n', 0x1A, 0x03, 0x12, 0x01, 'm', 0x20,
                                          0x00, 0xA2, 0x06, 0x01, 't', 0xAA, 0x06, 0x01, 'c'}));

  CloneServer s;
  s.set_network_uuid("w");
  s.mutable_subnet()->set_mask(24);
  s.mutable_ip_address()->set_addr("1.1.1.1");
  s.set_mac("m");
  // Neither the address nor the subnet is complete, hence the partial form. 0x0A 0x09 opens an
  // address of nine bytes: key, length 7 and the seven characters. 0x10 0x18 is the mask, 24.
  EXPECT_EQ(s.SerializePartialAsString(),
            Bytes({0x0A, 0x09, 0x0A, 0x07, '1', '.', '1', '.', '1', '.', '1', 0x12, 0x01, 'm', 0x1A, 0x02, 0x10, 0x18,
                   0x22, 0x01, 'w'}));
}

TEST(TrafficCloneProfile, CloneServersAreCheckedOnlyForTheirAddresses) {
  TrafficCloneProfile p;
  p.set_uuid("trafficcloneprofile-1");
  p.set_name("clone");
  p.set_tenant_uuid("admin");
  auto* s = p.add_clone_servers();
  s->set_mac("00:11:22:33:44:55");
  EXPECT_TRUE(p.IsInitialized());
  // A server without an address is complete, but an address that has been started needs its type
  // too. The gap travels up through the server to the profile until the type is set.
  s->mutable_ip_address()->set_addr("10.0.0.9");
  EXPECT_FALSE(p.IsInitialized());
  s->mutable_ip_address()->set_type(V4);
  EXPECT_TRUE(p.IsInitialized());

  // The limit of 10 belongs to the configuration layer.
  for (int i = 0; i < 10; ++i) p.add_clone_servers()->set_mac(std::to_string(i));
  TrafficCloneProfile back;
  ASSERT_TRUE(back.ParseFromString(p.SerializeAsString()));
  // The first server plus the ten from the loop give 11, one more than max_elements names, and
  // both writing and parsing accept them.
  EXPECT_EQ(back.clone_servers_size(), 11);

  // A cleared subnet is reused by the mutable accessor, without its address.
  CloneServer c;
  c.mutable_subnet()->mutable_ip_addr()->set_addr("10.0.0.0");
  c.mutable_subnet()->set_mask(8);
  c.clear_subnet();
  EXPECT_FALSE(c.has_subnet());
  c.mutable_subnet()->set_mask(16);
  EXPECT_FALSE(c.subnet().has_ip_addr());
  // The mask alone does not complete a subnet. Had the old address survived the clear, it would
  // have been present again here.
  EXPECT_FALSE(c.IsInitialized());
}

TEST(TrafficCloneProfile, Options) {
  const Descriptor* p = TrafficCloneProfile::descriptor();
  EXPECT_EQ(p->options().GetExtension(m_must), "TrafficCloneProfileCheck");
  const auto& servers = Opts(p, "clone_servers");
  // Reading 0 would also be the result for an absent numeric option, so presence has to be checked
  // before the value means anything.
  EXPECT_TRUE(servers.HasExtension(min_elements));
  EXPECT_EQ(servers.GetExtension(min_elements), 0);
  EXPECT_EQ(servers.GetExtension(max_elements), 10);
  EXPECT_EQ(servers.GetExtension(ordered_by), "ip_address");
  EXPECT_FALSE(servers.HasExtension(f_description));
  EXPECT_EQ(Opts(p, "tenant_uuid").GetExtension(belongs_to), "Tenant");
  EXPECT_TRUE(Opts(p, "tenant_uuid").GetExtension(f_aci_skip));
  EXPECT_EQ(Opts(p, "cloud_uuid").GetExtension(belongs_to), "Cloud");
  EXPECT_TRUE(Opts(p, "cloud_uuid").GetExtension(f_immutable));
  EXPECT_EQ(Opts(CloneServer::descriptor(), "network_uuid").GetExtension(hyperlink_to), "Network");
  EXPECT_TRUE(p->FindFieldByName("preserve_client_ip")->has_default_value());
}

TEST(VsProfileSchemas, EveryFieldNamesItsRelease) {
  struct Case {
    const char* file;
    const char* release;
  };
  for (const Case& c : {Case{"traffic_clone_profile.proto", "17.1.1"}, Case{"error_page.proto", "17.2.4"}}) {
    const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName(c.file);
    // ASSERT leaves the whole test, so a file that is not found also keeps the rows after it from
    // being checked.
    ASSERT_NE(file, nullptr) << c.file;
    for (int m = 0; m < file->message_type_count(); ++m) {
      const Descriptor* d = file->message_type(m);
      for (int i = 0; i < d->field_count(); ++i) {
        // The rule covers the fields of top-level messages and allows one release per file. A
        // field that arrives in a later release needs an exception here.
        EXPECT_EQ(d->field(i)->options().GetExtension(introduced_in), c.release) << d->field(i)->full_name();
      }
    }
  }
}

}  // namespace
