// action.proto and rate.proto: the HTTP actions of policy rules and the rate
// profiles. Worked encodings, declared defaults and what unset fields read,
// unknown enum numbers, the required-field rules and the option values.

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "action.pb.h"
#include "common.pb.h"
#include "options.pb.h"
#include "rate.pb.h"
#include "schema_test_support.h"

namespace {

using namespace kuv::testing::schema;

// Both files of this suite must pass the same three extra checks, so the wrapper fixes the flags
// and leaves only the expected frame to the caller. The frame is given in a fixed order: file
// name, imports, messages, enums.
void ExpectShape(const FileFrame& want) {
  ExpectFileFrame(want, {.no_file_options = true, .no_nested_enums = true, .no_oneofs = true});
}

// ---- The files as a whole --------------------------------------------------------------------

TEST(ActionRateFiles, ImportsAndDeclarationOrder) {
  // The message list follows declaration order, with URIParamToken first. ActionOptions further
  // down depends on that position: its loop starts at index 1 to step over this message.
  ExpectShape({"action.proto",
               {"common.proto", "options.proto"},
               {"URIParamToken", "URIParam", "URIParamQuery", "HTTPRedirectAction", "HTTPHdrValue",
                "HTTPHdrData", "HTTPCookieData", "HTTPHdrAction", "HTTPRewriteURLAction",
                "PoolServer", "HTTPSwitchingAction", "HTTPRewriteLocHdrAction"},
               {"URIParamType", "URITokenType", "HTTPHdrActionType", "HTTPSwitchingActionType"}});
  ExpectShape({"rate.proto",
               {"common.proto", "options.proto", "action.proto"},
               {"RateProfile", "RateLimiterAction", "RateLimiterProfile", "EquivalentLabels"},
               {"RateLimiterActionType"}});
}

// The enums are closed, as in proto2: the parser stores a number only if the matching IsValid
// function accepts it. The IsValid checks at the end therefore decide which input ends up in the
// unknown fields in the encoding tests below.
TEST(ActionRateFiles, EnumNumbers) {
  EXPECT_EQ(Numbers(URIParamType_descriptor()), std::vector<int>({1}));
  EXPECT_EQ(Numbers(URITokenType_descriptor()), std::vector<int>({0, 1, 2, 3, 4}));
  EXPECT_EQ(Numbers(HTTPHdrActionType_descriptor()), std::vector<int>({1, 2, 3}));
  // Numbers() yields bare numbers, so two names that swapped values would still pass the list
  // checks. Single names are tied to their numbers for that reason.
  EXPECT_EQ(HTTP_REMOVE_HDR, 2);
  EXPECT_EQ(HTTP_REPLACE_HDR, 3);
  EXPECT_EQ(Numbers(HTTPSwitchingActionType_descriptor()), std::vector<int>({1, 2, 3}));
  EXPECT_EQ(HTTP_SWITCHING_SELECT_POOLGROUP, 3);
  EXPECT_EQ(Numbers(RateLimiterActionType_descriptor()), std::vector<int>({0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(RL_ACTION_REDIRECT, 5);
  EXPECT_FALSE(URIParamType_IsValid(0));
  EXPECT_FALSE(URIParamType_IsValid(2));
  EXPECT_FALSE(HTTPHdrActionType_IsValid(0));
  EXPECT_FALSE(HTTPHdrActionType_IsValid(4));
  EXPECT_FALSE(RateLimiterActionType_IsValid(6));
}

// The maps are compared as a whole, so a default that is added, dropped or changed in the schema
// fails here. HTTPSwitchingAction.status_code is not listed although it reads 200 when unset: that
// value comes from the enum's first entry, not from a declaration.
TEST(ActionRateFiles, DeclaredDefaultsAreExactlyTheListedOnes) {
  const std::map<std::string, std::string> action = {
      {"URIParamQuery.keep_query", "true"},
      {"HTTPRedirectAction.keep_query", "true"},
      {"HTTPRedirectAction.status_code", "HTTP_REDIRECT_STATUS_CODE_302"},
      {"HTTPRewriteLocHdrAction.keep_query", "true"},
  };
  EXPECT_EQ(DeclaredDefaults("action.proto"), action);
  // Several entries, such as count with 0 or fine_grain with false, declare what the type would
  // read anyway. They still belong in the map, because it records declarations and not just values
  // that differ from the type's own default.
  const std::map<std::string, std::string> rate = {
      {"RateProfile.count", "0"},
      {"RateProfile.burst_sz", "0"},
      {"RateProfile.period", "1"},
      {"RateProfile.explicit_tracking", "false"},
      {"RateProfile.fine_grain", "false"},
      {"RateLimiterAction.type", "RL_ACTION_NONE"},
      {"RateLimiterAction.status_code", "HTTP_LOCAL_RESPONSE_STATUS_CODE_429"},
  };
  EXPECT_EQ(DeclaredDefaults("rate.proto"), rate);
}

// ---- Actions ---------------------------------------------------------------------------------

TEST(ActionDefaults, UnsetFieldsReadDefaultsAndClearRestoresThem) {
  HTTPRedirectAction redirect;
  EXPECT_EQ(redirect.protocol(), HTTP);
  EXPECT_EQ(redirect.port(), 0u);
  EXPECT_TRUE(redirect.keep_query());
  EXPECT_EQ(redirect.status_code(), HTTP_REDIRECT_STATUS_CODE_302);
  EXPECT_FALSE(redirect.has_keep_query());
  EXPECT_FALSE(redirect.has_status_code());
  // The partial form is needed because protocol is required and still unset; SerializeAsString
  // expects an initialized message. Reading protocol() above returned HTTP without making the
  // field present, which is why IsInitialized() stays false.
  EXPECT_EQ(redirect.SerializePartialAsString(), "");
  EXPECT_FALSE(redirect.IsInitialized());
  // Both fields get values other than their defaults before Clear(). The checks after it then show
  // that Clear() goes back to the declared true and 302, and not to false or to the enum's first
  // entry by type.
  redirect.set_keep_query(false);
  redirect.set_status_code(HTTP_REDIRECT_STATUS_CODE_307);
  redirect.Clear();
  EXPECT_TRUE(redirect.keep_query());
  EXPECT_EQ(redirect.status_code(), HTTP_REDIRECT_STATUS_CODE_302);

  HTTPSwitchingAction switching;
  switching.set_action(HTTP_SWITCHING_SELECT_LOCAL);
  switching.set_status_code(HTTP_LOCAL_RESPONSE_STATUS_CODE_404);
  switching.Clear();
  // Neither field has a declared default, so after Clear() each reads the first value of its enum:
  // SELECT_POOL for the action and 200 for the status.
  EXPECT_EQ(switching.action(), HTTP_SWITCHING_SELECT_POOL);
  EXPECT_EQ(switching.status_code(), HTTP_LOCAL_RESPONSE_STATUS_CODE_200);
  // The enum numbers are the HTTP status codes themselves, so the value can be cast directly and
  // the varint on the wire is the code.
  EXPECT_EQ(static_cast<int>(switching.status_code()), 200);

  // Each accessor is called on a fresh temporary, so these lines show what a reader gets from an
  // unset field. For the required ones, such as HTTPHdrAction.action, a plausible value here does
  // not mean the message is complete.
  EXPECT_EQ(HTTPHdrValue().var(), HTTP_POLICY_VAR_CLIENT_IP);
  EXPECT_EQ(URIParamToken().type(), URI_TOKEN_TYPE_HOST);
  EXPECT_EQ(URIParam().type(), URI_PARAM_TYPE_TOKENIZED);
  EXPECT_EQ(HTTPHdrAction().action(), HTTP_ADD_HDR);
  EXPECT_TRUE(URIParamQuery().keep_query());
  EXPECT_TRUE(HTTPRewriteLocHdrAction().keep_query());
}

// Each expected string starts a field with a tag byte, the field number times 8 plus the wire
// type. For example 0x08 is field 1 as a varint, 0x30 is field 6 as a varint and 0x22 is field 4
// with a length.
TEST(ActionEncoding, WorkedExamples) {
  struct Case {
    const char* what;
    std::string got;
    std::string want;
  };
  HTTPRedirectAction https;
  https.set_protocol(HTTPS);
  // Presence is tracked, so a value that was set is written even when it equals the default. The
  // status becomes 0x30 and then 302 as a varint: 0xAE 0x02 is 46 + 2 * 128.
  HTTPRedirectAction explicit_302;
  explicit_302.set_protocol(HTTP);
  explicit_302.set_status_code(HTTP_REDIRECT_STATUS_CODE_302);
  // HTTP is number 0 and is still written, as 08 00, because the field was set. A false keep_query
  // has to be written as well, since a reader takes a missing field for true.
  HTTPRedirectAction no_query;
  no_query.set_protocol(HTTP);
  no_query.set_keep_query(false);
  HTTPRewriteLocHdrAction loc_no_query;
  loc_no_query.set_protocol(HTTP);
  loc_no_query.set_keep_query(false);
  // keep_query is field 1 here but field 5 in the redirect and location messages, so the same
  // setting gives 08 00 instead of 28 00.
  URIParamQuery query;
  query.set_keep_query(false);
  // The status 200 needs two varint bytes, 0xC8 0x01, which is 72 + 1 * 128. It is written
  // although an unset status would read the same.
  HTTPSwitchingAction local;
  local.set_action(HTTP_SWITCHING_SELECT_LOCAL);
  local.set_status_code(HTTP_LOCAL_RESPONSE_STATUS_CODE_200);
  URIParamToken token;
  token.set_type(URI_TOKEN_TYPE_PATH);
  // The largest value that the field's options describe takes three varint bytes: 0xFF 0xFF 0x03
  // is 127 + 127 * 128 + 3 * 16384 = 65535.
  token.set_end_index(65535);
  // Set out of number order; written protocol, port, host, path, keep_query.
  HTTPRewriteLocHdrAction loc;
  // The setters run from the highest field number to the lowest to show that call order has no
  // effect on the bytes. Port 8443 is 0xFB 0x41, that is 123 + 65 * 128, and each sub-message is
  // two bytes long, 08 01.
  loc.set_keep_query(true);
  loc.mutable_path()->set_type(URI_PARAM_TYPE_TOKENIZED);
  loc.mutable_host()->set_type(URI_PARAM_TYPE_TOKENIZED);
  loc.set_port(8443);
  loc.set_protocol(HTTPS);
  // Here host is field 2 and port is field 3, while the location message has port 2 and host 3.
  // The two messages are therefore not interchangeable on the wire, even with equal content.
  HTTPRedirectAction redirect;  // the same content, other numbers
  redirect.set_keep_query(true);
  redirect.mutable_path()->set_type(URI_PARAM_TYPE_TOKENIZED);
  redirect.mutable_host()->set_type(URI_PARAM_TYPE_TOKENIZED);
  redirect.set_port(8443);
  redirect.set_protocol(HTTPS);

  const Case cases[] = {
      {"redirect with protocol HTTPS", https.SerializeAsString(), Bytes({0x08, 0x01})},
      {"status_code equal to its default", explicit_302.SerializeAsString(),
       Bytes({0x08, 0x00, 0x30, 0xAE, 0x02})},
      {"redirect keep_query false", no_query.SerializeAsString(),
       Bytes({0x08, 0x00, 0x28, 0x00})},
      {"location keep_query false", loc_no_query.SerializeAsString(),
       Bytes({0x08, 0x00, 0x28, 0x00})},
      {"query keep_query false", query.SerializeAsString(), Bytes({0x08, 0x00})},
      {"local response 200", local.SerializeAsString(), Bytes({0x08, 0x02, 0x18, 0xC8, 0x01})},
      {"end_index 65535", token.SerializeAsString(), Bytes({0x08, 0x01, 0x18, 0xFF, 0xFF, 0x03})},
      {"location header rewrite", loc.SerializeAsString(),
       Bytes({0x08, 0x01, 0x10, 0xFB, 0x41, 0x1A, 0x02, 0x08, 0x01, 0x22, 0x02, 0x08, 0x01, 0x28,
              0x01})},
      {"redirect", redirect.SerializeAsString(),
       Bytes({0x08, 0x01, 0x12, 0x02, 0x08, 0x01, 0x18, 0xFB, 0x41, 0x22, 0x02, 0x08, 0x01, 0x28,
              0x01})},
  };
  // The bytes are hard to read in a failure, so the label says which case broke.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(ActionEncoding, UndefinedEnumNumbersStayUnknown) {
  // The message is held by pointer so that the loop can treat different types alike through
  // reflection, while the typed checks after the loop still see what was parsed.
  struct Case {
    const char* what;
    google::protobuf::Message* message;
    std::string in;
    const char* field;
    int number;
    std::string out;  // the unknown number comes back after the known fields
  };
  HTTPRedirectAction redirect;
  HTTPSwitchingAction switching;
  HTTPHdrAction hdr0, hdr4;
  URIParam param0, param2;
  URIParamToken token;
  // Where the input holds two fields, the order of the output shows the rule. For the token, the
  // unknown type 5 is field 1 but comes after str_value, which is field 4. The status cases put
  // the unknown number first in the input and get it back last: 308 is 0xB4 0x02, or 52 + 2 * 128.
  const Case cases[] = {
      {"redirect status 308", &redirect, Bytes({0x30, 0xB4, 0x02, 0x08, 0x00}), "status_code", 6,
       Bytes({0x08, 0x00, 0x30, 0xB4, 0x02})},
      {"local response 500", &switching, Bytes({0x18, 0xF4, 0x03, 0x08, 0x02}), "status_code", 3,
       Bytes({0x08, 0x02, 0x18, 0xF4, 0x03})},
      {"header action 0", &hdr0, Bytes({0x08, 0x00}), "action", 1, Bytes({0x08, 0x00})},
      {"header action 4", &hdr4, Bytes({0x08, 0x04}), "action", 1, Bytes({0x08, 0x04})},
      {"uri param type 0", &param0, Bytes({0x08, 0x00}), "type", 1, Bytes({0x08, 0x00})},
      {"uri param type 2", &param2, Bytes({0x08, 0x02}), "type", 1, Bytes({0x08, 0x02})},
      {"token type 5", &token, Bytes({0x08, 0x05, 0x22, 0x01, 's'}), "type", 1,
       Bytes({0x22, 0x01, 's', 0x08, 0x05})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A full parse would fail in the cases where the undefined number stood in a required field.
    // The partial parse succeeds, so a true result says nothing about whether the message is
    // complete.
    ASSERT_TRUE(c.message->ParsePartialFromString(c.in));
    const FieldDescriptor* f = c.message->GetDescriptor()->FindFieldByName(c.field);
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(c.message->GetReflection()->HasField(*c.message, f));
    // This must be an ASSERT, because the next line reads element 0, which has to exist.
    ASSERT_EQ(Unknown(*c.message).field_count(), 1);
    EXPECT_EQ(Unknown(*c.message).field(0).number(), c.number);
    EXPECT_EQ(c.message->SerializePartialAsString(), c.out);
  }
  // The accessor falls back to the declared 302 although the wire held 308. Code that looks only
  // at status_code() cannot see the difference; has_status_code() or the unknown fields show it.
  EXPECT_EQ(redirect.status_code(), HTTP_REDIRECT_STATUS_CODE_302);
  // Only the optional status was lost here. The input also carried 08 00, so the required protocol
  // is present.
  EXPECT_TRUE(redirect.IsInitialized());
  EXPECT_EQ(switching.status_code(), HTTP_LOCAL_RESPONSE_STATUS_CODE_200);
  // In these messages the undefined number stood in the required field itself, so that field
  // counts as missing. An undefined number thus has the same effect as leaving the field out.
  for (const auto* m : {&hdr0, &hdr4}) EXPECT_FALSE(m->IsInitialized());
  for (const auto* m : {&param0, &param2}) EXPECT_FALSE(m->IsInitialized());
  EXPECT_FALSE(token.IsInitialized());
}

TEST(ActionInitialization, RequiredFieldsAndTheSubMessagesTheyReach) {
  HTTPHdrAction hdr;
  hdr.set_action(HTTP_REMOVE_HDR);
  EXPECT_TRUE(hdr.IsInitialized());  // neither hdr nor cookie needed

  URIParam param;
  param.set_type(URI_PARAM_TYPE_TOKENIZED);
  EXPECT_TRUE(param.IsInitialized());  // min_elements is not enforced
  // IsInitialized() descends into repeated elements. The token has a string but no type, so one
  // incomplete element makes the whole URIParam incomplete until its type is set.
  param.add_tokens()->set_str_value("s");
  EXPECT_FALSE(param.IsInitialized());
  param.mutable_tokens(0)->set_type(URI_TOKEN_TYPE_STRING);
  EXPECT_TRUE(param.IsInitialized());

  HTTPRedirectAction redirect;
  redirect.set_protocol(HTTP);
  // Calling mutable_host() is enough to make the sub-message present. It is an empty URIParam
  // without its required type, so the redirect fails even though protocol is set.
  redirect.mutable_host();
  EXPECT_FALSE(redirect.IsInitialized());
  HTTPRewriteURLAction rewrite;
  EXPECT_TRUE(rewrite.IsInitialized());
  // An empty query passes because URIParamQuery has no required field. An empty path fails because
  // it is a URIParam, which needs a type. Whether touching a sub-message matters depends on that
  // sub-message's own rules.
  rewrite.mutable_query();
  EXPECT_TRUE(rewrite.IsInitialized());
  rewrite.mutable_path();
  EXPECT_FALSE(rewrite.IsInitialized());

  HTTPSwitchingAction switching;
  switching.set_action(HTTP_SWITCHING_SELECT_POOL);
  switching.set_pool_uuid("p");
  switching.set_pool_group_uuid("g");  // any combination is accepted
  EXPECT_TRUE(switching.IsInitialized());
  // The next cases start from copies of a message that is already complete, so each failure comes
  // from the one sub-message that was added: a server without an ip, an ip without a type, a file
  // with only its content type.
  HTTPSwitchingAction no_ip = switching;
  no_ip.mutable_server()->set_port(80);
  EXPECT_FALSE(no_ip.IsInitialized());
  HTTPSwitchingAction no_type = switching;
  no_type.mutable_server()->mutable_ip()->set_addr("10.0.0.1");
  EXPECT_FALSE(no_type.IsInitialized());
  // Adding the address type is the only change, which shows that it was the last thing missing.
  // Port and hostname of the server are still unset.
  no_type.mutable_server()->mutable_ip()->set_type(V4);
  EXPECT_TRUE(no_type.IsInitialized());
  HTTPSwitchingAction half_file = switching;
  half_file.mutable_file()->set_content_type("text/html");
  EXPECT_FALSE(half_file.IsInitialized());

  // None of these four has a required field of its own, so an empty one can be attached to a
  // parent without making that parent incomplete.
  for (const Descriptor* d : {URIParamQuery::descriptor(), HTTPHdrValue::descriptor(),
                              HTTPHdrData::descriptor(), HTTPCookieData::descriptor()}) {
    for (int i = 0; i < d->field_count(); ++i) EXPECT_FALSE(d->field(i)->is_required());
  }
}

TEST(ActionMerge, TokensAppendInOrder) {
  URIParam a;
  a.set_type(URI_PARAM_TYPE_TOKENIZED);
  a.add_tokens()->set_str_value("1");
  URIParam b;
  // b has no type, and MergeFrom accepts that. Set scalar fields of the source replace those of
  // the target, unset ones leave it alone, and repeated fields are appended: {1} and {2, 3} give
  // {1, 2, 3}.
  b.add_tokens()->set_str_value("2");
  b.add_tokens()->set_str_value("3");
  a.MergeFrom(b);
  ASSERT_EQ(a.tokens_size(), 3);
  EXPECT_EQ(a.tokens(0).str_value(), "1");
  EXPECT_EQ(a.tokens(2).str_value(), "3");
  URIParam copy;
  // The partial calls are needed on both sides because the tokens carry no type and would fail the
  // required-field check.
  ASSERT_TRUE(copy.ParsePartialFromString(a.SerializePartialAsString()));
  EXPECT_EQ(copy.tokens(1).str_value(), "2");
}

TEST(ActionOptions, ValuesTheConfigurationLayerReads) {
  EXPECT_EQ(URIParamToken::descriptor()->options().GetExtension(m_default),
            "URIParamTokenDefault");
  const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName("action.proto");
  ASSERT_NE(file, nullptr);
  // Index 0 is URIParamToken, which has the message option checked above. All later messages must
  // have none, so the loop starts at 1 and relies on the declaration order.
  for (int i = 1; i < file->message_type_count(); ++i) {
    EXPECT_EQ(file->message_type(i)->options().ByteSizeLong(), 0u)
        << file->message_type(i)->name();
  }

  const auto& end_index = Opts(URIParamToken::descriptor(), "end_index");
  // The range stops one short of 65535, which has a meaning of its own in special_values. Both are
  // plain strings to protobuf: nothing in the generated code checks a value against them, just as
  // min_elements does not stop an empty token list.
  EXPECT_EQ(end_index.GetExtension(range), "0-65534");
  EXPECT_EQ(end_index.GetExtension(special_values), "{ 65535 : 'end of string' }");
  EXPECT_EQ(Opts(URIParam::descriptor(), "tokens").GetExtension(min_elements), 1);
  const auto& pool = Opts(HTTPSwitchingAction::descriptor(), "pool_uuid");
  EXPECT_EQ(pool.GetExtension(refers_to), "Pool");
  EXPECT_EQ(Opts(HTTPSwitchingAction::descriptor(), "pool_group_uuid")
                .GetExtension(refers_to),
            "PoolGroup");
  // An unset port reads 0, which lies outside this range. Code that applies the range should look
  // at presence first.
  for (const auto& [d, f] : std::vector<std::pair<const Descriptor*, const char*>>{
           {HTTPRedirectAction::descriptor(), "port"},
           {HTTPRewriteLocHdrAction::descriptor(), "port"},
           {PoolServer::descriptor(), "port"}}) {
    EXPECT_EQ(Opts(d, f).GetExtension(range), "1-65535") << d->name();
  }
  // Texts kept as the system has them: the doubled blank and "poool".
  EXPECT_EQ(Opts(PoolServer::descriptor(), "hostname").GetExtension(f_description),
            "DNS resolvable name of the server.  May be used in place of the IP address.");
  EXPECT_EQ(Opts(PoolServer::descriptor(), "ip").GetExtension(f_description),
            "IP address of the server in the poool");
  EXPECT_EQ(Opts(HTTPHdrAction::descriptor(), "action").GetExtension(f_description),
            "ADD: A new header with the new value is added irrespective of the existence of an "
            "HTTP header of the given name. REPLACE: A new header with the new value is added if "
            "no header of the given name exists, else existing headers with the given name are "
            "removed and a new header with the new value is added. REMOVE: All the headers of "
            "the given name are removed.");

  struct ValueCase {
    const EnumDescriptor* e;
    const char* value;
    const char* text;  // nullptr: absent
    const char* e_description;
  };
  // One value is picked from each enum, chosen to cover the combinations: no option at all, a
  // description alone, and both texts together.
  const ValueCase values[] = {
      {URIParamType_descriptor(), "URI_PARAM_TYPE_TOKENIZED", nullptr, nullptr},
      {URITokenType_descriptor(), "URI_TOKEN_TYPE_STRING_GROUP", nullptr,
       "Use result of StringGroup lookup as a token"},
      {HTTPHdrActionType_descriptor(), "HTTP_REMOVE_HDR", "Remove header",
       "All the headers of the given name are removed."},
      {HTTPSwitchingActionType_descriptor(), "HTTP_SWITCHING_SELECT_LOCAL", nullptr,
       "Send local response to the request"},
      {RateLimiterActionType_descriptor(), "RL_ACTION_RESET_CONN", nullptr,
       "Drop rate limited syns and send a reset in case of TCP."},
  };
  for (const ValueCase& c : values) {
    SCOPED_TRACE(c.value);
    const auto* v = c.e->FindValueByName(c.value);
    ASSERT_NE(v, nullptr);
    // Presence is compared before the value, because GetExtension on an absent option returns a
    // default instead of reporting that the option is missing.
    EXPECT_EQ(v->options().HasExtension(text), c.text != nullptr);
    if (c.text != nullptr) EXPECT_EQ(v->options().GetExtension(text), c.text);
    EXPECT_EQ(v->options().HasExtension(e_description), c.e_description != nullptr);
    if (c.e_description != nullptr) {
      EXPECT_EQ(v->options().GetExtension(e_description), c.e_description);
    }
  }
}

// ---- Rates -----------------------------------------------------------------------------------

TEST(RateDefaults, UnsetFieldsReadDefaultsAndAreNeverWritten) {
  RateProfile profile;
  EXPECT_EQ(profile.count(), 0);
  EXPECT_EQ(profile.burst_sz(), 0);
  EXPECT_EQ(profile.period(), 1);
  EXPECT_FALSE(profile.explicit_tracking());
  EXPECT_FALSE(profile.fine_grain());
  EXPECT_EQ(profile.http_header(), "");
  EXPECT_EQ(profile.http_cookie(), "");
  EXPECT_FALSE(profile.has_action());
  // With no action set, action() returns the shared default instance. The nested defaults can be
  // read through it without creating a sub-message, and the presence check below confirms that.
  EXPECT_EQ(profile.action().type(), RL_ACTION_NONE);
  EXPECT_EQ(profile.action().status_code(), HTTP_LOCAL_RESPONSE_STATUS_CODE_429);
  EXPECT_FALSE(profile.has_action());  // reading sets no presence
  EXPECT_EQ(profile.SerializeAsString(), "");

  // Setting the default value still marks the field as present, so period 1 is written as 18 01,
  // field 3. After Clear() it reads 1 again but is no longer present.
  profile.set_period(1);
  EXPECT_EQ(profile.SerializeAsString(), Bytes({0x18, 0x01}));
  profile.set_period(60);
  profile.Clear();
  EXPECT_EQ(profile.period(), 1);
  EXPECT_FALSE(profile.has_period());

  RateLimiterAction action;
  action.set_status_code(HTTP_LOCAL_RESPONSE_STATUS_CODE_404);
  action.Clear();
  // The default 429 is declared on this field. HTTPSwitchingAction uses the same enum without a
  // declaration and reads 200, so the two must not be assumed to agree.
  EXPECT_EQ(action.status_code(), HTTP_LOCAL_RESPONSE_STATUS_CODE_429);
  EXPECT_EQ(static_cast<int>(action.status_code()), 429);
}

TEST(RateEncoding, WorkedExamples) {
  // A negative int32 is sign-extended to 64 bits before it is encoded. The low seven bits of -5
  // are 0x7B, giving 0xFB with the continuation bit, then eight 0xFF bytes and a final 0x01 for
  // the top bit. The range option of count does not prevent this.
  RateProfile negative;
  negative.set_count(-5);  // stored unchecked, ten-byte varint
  EXPECT_EQ(negative.SerializeAsString(),
            Bytes({0x08, 0xFB, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
  RateProfile back;
  ASSERT_TRUE(back.ParseFromString(negative.SerializeAsString()));
  EXPECT_EQ(back.count(), -5);

  // Field 11 after every element of field 10.
  RateLimiterProfile limits;
  limits.mutable_custom_requests_rate_limit();
  limits.add_http_header_rate_limits()->set_count(1);
  // An empty element still counts and is written as 52 00, so the list keeps its length. The first
  // element is 52 02 08 01, and the empty custom limit follows as 5A 00 although it was created
  // first.
  limits.add_http_header_rate_limits();
  EXPECT_EQ(limits.SerializeAsString(),
            Bytes({0x52, 0x02, 0x08, 0x01, 0x52, 0x00, 0x5A, 0x00}));

  RateLimiterProfile merged;
  merged.add_http_header_rate_limits()->set_http_header("a");
  // The element already in the target stays at index 0 and the two from limits follow, so the
  // element with count 1 moves from index 0 to index 1.
  merged.MergeFrom(limits);
  ASSERT_EQ(merged.http_header_rate_limits_size(), 3);
  EXPECT_EQ(merged.http_header_rate_limits(0).http_header(), "a");
  EXPECT_EQ(merged.http_header_rate_limits(1).count(), 1);

  EquivalentLabels labels;
  ASSERT_TRUE(labels.ParseFromString(Bytes({0x0A, 0x01, 'b', 0x0A, 0x01, 'a', 0x0A, 0x01, 'b'})));
  // Order and the repeated "b" both survive. The field is a list, so a reader that needs distinct
  // labels has to remove duplicates itself.
  EXPECT_THAT(labels.labels(), ElementsAre("b", "a", "b"));
}

TEST(RateEncoding, UndefinedActionTypeGoesToUnknownFields) {
  RateLimiterAction action;
  // Type 7 is not defined, while 0xAD 0x03 is 45 + 3 * 128 = 429. The status is therefore present
  // although it equals its default, and on output it comes before the unknown type.
  ASSERT_TRUE(action.ParseFromString(Bytes({0x08, 0x07, 0x18, 0xAD, 0x03})));
  EXPECT_FALSE(action.has_type());
  EXPECT_EQ(action.type(), RL_ACTION_NONE);
  EXPECT_EQ(action.status_code(), HTTP_LOCAL_RESPONSE_STATUS_CODE_429);
  EXPECT_TRUE(action.has_status_code());
  EXPECT_EQ(action.SerializeAsString(), Bytes({0x18, 0xAD, 0x03, 0x08, 0x07}));

  RateLimiterAction bad_status;
  // Status 500 is not in the enum, yet the full parse succeeds because this message has no
  // required field. The lost value shows only in has_status_code() and in the unknown fields.
  ASSERT_TRUE(bad_status.ParseFromString(Bytes({0x18, 0xF4, 0x03})));
  EXPECT_FALSE(bad_status.has_status_code());
  ASSERT_EQ(Unknown(bad_status).field_count(), 1);
  EXPECT_EQ(Unknown(bad_status).field(0).number(), 3);
}

TEST(RateInitialization, OnlyEmbeddedRequiredFieldsCanFail) {
  const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName("rate.proto");
  ASSERT_NE(file, nullptr);
  // This loop proves that no field declared in rate.proto is required. The failures below can
  // therefore only come from messages embedded in it.
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    EXPECT_EQ(d->options().ByteSizeLong(), 0u) << d->name();
    for (int j = 0; j < d->field_count(); ++j) {
      EXPECT_FALSE(d->field(j)->is_required()) << d->field(j)->full_name();
    }
  }

  RateLimiterAction action;
  action.set_type(RL_ACTION_REDIRECT);
  // The type says redirect but no redirect is attached, and the message still passes: protobuf
  // does not check one field against another.
  EXPECT_TRUE(action.IsInitialized());
  action.mutable_redirect()->set_port(443);  // no protocol
  EXPECT_FALSE(action.IsInitialized());
  // The incomplete redirect is carried upwards one level at a time, into a profile, then into a
  // single field and a list of the limiter profile. The check has to find it at each depth.
  RateProfile profile;
  *profile.mutable_action() = action;
  EXPECT_FALSE(profile.IsInitialized());
  RateLimiterProfile in_single;
  *in_single.mutable_uri_scanners_requests_rate_limit() = profile;
  EXPECT_FALSE(in_single.IsInitialized());
  RateLimiterProfile in_list;
  *in_list.add_http_header_rate_limits() = profile;
  EXPECT_FALSE(in_list.IsInitialized());

  RateLimiterAction file_action;
  file_action.mutable_file()->set_file_content("x");
  EXPECT_FALSE(file_action.IsInitialized());
  EXPECT_TRUE(EquivalentLabels().IsInitialized());
}

TEST(RateOptions, ValuesTheConfigurationLayerReads) {
  const auto& count = Opts(RateProfile::descriptor(), "count");
  EXPECT_EQ(count.GetExtension(range), "1-2500");
  // Zero lies outside the range and is the declared default, so an unset count reads as the value
  // that special_values calls unlimited. burst_sz works the same way with automatic.
  EXPECT_EQ(count.GetExtension(special_values), "{ 0: 'unlimited' }");
  const auto& burst = Opts(RateProfile::descriptor(), "burst_sz");
  EXPECT_EQ(burst.GetExtension(range), "10-2500");
  EXPECT_EQ(burst.GetExtension(special_values), "{ 0: 'automatic' }");
  const auto& period = Opts(RateProfile::descriptor(), "period");
  EXPECT_EQ(period.GetExtension(range), "1-300");
  // Presence is tested separately because GetExtension would return the enum's default for a
  // missing option.
  EXPECT_TRUE(period.HasExtension(units));
  EXPECT_EQ(period.GetExtension(units), SEC);
  // The option marks the action as mandatory, but the field is not required in the schema: an
  // empty RateProfile serializes without complaint. Enforcing it is left to whoever reads the
  // option.
  EXPECT_TRUE(Opts(RateProfile::descriptor(), "action").GetExtension(f_mandatory));
  for (const char* f : {"http_header", "http_cookie"}) {
    EXPECT_EQ(Opts(RateProfile::descriptor(), f).GetExtension(introduced_in), "17.1.1") << f;
  }
  EXPECT_EQ(Opts(RateLimiterProfile::descriptor(), "http_header_rate_limits")
                .GetExtension(introduced_in),
            "17.1.1");
  EXPECT_EQ(Opts(RateLimiterProfile::descriptor(), "custom_requests_rate_limit")
                .GetExtension(introduced_in),
            "17.2.13,18.1.3");
  // The older limits carry no release marker at all, so absence is what has to be tested here.
  EXPECT_FALSE(Opts(RateLimiterProfile::descriptor(), "uri_requests_rate_limit")
                   .HasExtension(introduced_in));

  // The help texts of fields 5 to 7 end in a blank; those of 8 and 9 do not.
  for (const char* f : {"client_ip_failed_requests_rate_limit", "uri_failed_requests_rate_limit",
                        "client_ip_to_uri_failed_requests_rate_limit"}) {
    const std::string help =
        Opts(RateLimiterProfile::descriptor(), f).GetExtension(f_description);
    // The matcher includes the final blank, so trimming the help text would fail the test.
    EXPECT_THAT(help, ::testing::EndsWith("mark failed requests. ")) << f;
  }
  const std::string scanners = Opts(RateLimiterProfile::descriptor(),
                                         "client_ip_scanners_requests_rate_limit")
                                   .GetExtension(f_description);
  EXPECT_THAT(scanners, ::testing::StartsWith("Automatically track clients and classify them"));
  EXPECT_THAT(scanners, ::testing::EndsWith("traffic patterns through the ADC."));

  // No field of the schema refers to another object.
  const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName("rate.proto");
  ASSERT_NE(file, nullptr);
  // The scan covers each message and field instead of a list of names, so a reference added later
  // anywhere in rate.proto is noticed.
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    for (int j = 0; j < d->field_count(); ++j) {
      EXPECT_FALSE(d->field(j)->options().HasExtension(refers_to)) << d->field(j)->full_name();
    }
  }
}

}  // namespace
