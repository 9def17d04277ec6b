// System error codes: the numbering of Syserr, the texts, categories and
// recommendations carried as value options, and the SyserrMsg records.

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "options.pb.h"
#include "schema_test_support.h"
#include "syserr.pb.h"

namespace {

using namespace kuv::testing::schema;

// A missing name fails the test through EXPECT_NE but does not stop it: the default instance is
// returned, so callers can go on reading options without a null pointer. The reference points at
// data held by the descriptor or at the shared default instance, so nothing needs to be freed.
const EnumValueOptions& Opts(const char* name) {
  const EnumValueDescriptor* v = Syserr_descriptor()->FindValueByName(name);
  EXPECT_NE(v, nullptr) << name;
  return v != nullptr ? v->options() : EnumValueOptions::default_instance();
}

// Every run of consecutive numbers, in declaration order.
struct NumberRun {
  // Both ends are inclusive, so a run holds last - first + 1 values; a single number has first
  // equal to last and the same name twice.
  int first;
  int last;
  const char* first_name;
  const char* last_name;
};
// Order matters here: the rows follow the declaration order of the enum, because one running index
// walks them and the descriptor together. A new value has to extend a row or add one at its
// declared place, and the totals 362 and 33 below change with it. Neighbouring rows may touch, as
// 999 and 1000 do.
const NumberRun kRuns[] = {
    {0, 17, "SYSERR_SUCCESS", "SYSERR_CONFIG_PARAM_MISSING"},
    {900, 900, "SYSERR_BAD_REQUEST", "SYSERR_BAD_REQUEST"},
    {998, 999, "SYSERR_TEST1", "SYSERR_TEST2"},
    {1000, 1001, "SYSERR_QUEUE_TRANSPORT_FAILURE", "SYSERR_QUEUE_RETRY_TASK"},
    {2000, 2006, "SYSERR_DATASTORE_TRANSPORT_FAILURE", "SYSERR_DATASTORE_TBL_NOT_EXIST"},
    {3000, 3010, "SYSERR_SVC_COMMON_OBJECT_NOT_IN_CACHED_VIEW", "SYSERR_ALREADY_REGISTERED"},
    {4000, 4006, "SYSERR_INVALID_METHOD", "SYSERR_ADD_HM_PHM_OBJECT_NOT_FOUND"},
    {5000, 5014, "SYSERR_VS_INVALID_METHOD", "SYSERR_VS_INTERNAL_ERROR"},
    {5020, 5033, "SYSERR_VS_SCALEOUT_ERROR", "SYSERR_VS_STATS_INDEX_NOT_AVAILABLE"},
    {6000, 6006, "SYSERR_SE_MGR_VNIC_ALLOC_FAIL", "SYSERR_SE_NOT_CONNECTED"},
    {7000, 7078, "SYSERR_RM_RES_UNAVAIL", "SYSERR_RM_VS_SE_ATTACH_IP_IN_PROG"},
    {7080, 7080, "SYSERR_RM_RES_SWTICHOVER_FORCE", "SYSERR_RM_RES_SWTICHOVER_FORCE"},
    {8001, 8035, "SYSERR_VI_MGR_SEVM_VNIC_SUCCESS", "SYSERR_VI_MGR_SEVM_VNIC_FAILURE_QUESTION"},
    {8800, 8802, "SYSERR_VI_MGR_LOGIN_FAIL_NO_VCENTER", "SYSERR_VI_MGR_VCENTER_VERSION_MISMATCH"},
    {9000, 9001, "SYSERR_DB_CACHE_TBL_NOT_FOUND", "SYSERR_DB_CACHE_OBJ_NOT_FOUND"},
    {10000, 10003, "SYSERR_DB_QUERY_QUEUED", "SYSERR_DB_QUERY_FAILED"},
    {11001, 11006, "SYSERR_OS_AGENT_Q_FULL", "SYSERR_OS_AGENT_INVALID_DATA"},
    {11100, 11127, "SYSERR_CC_SVC_Q_FULL", "SYSERR_CC_AGENT_SCALE_OUT_FAILED"},
    {11197, 11199, "SYSERR_CC_AGENT_NOT_IMPLEMENTED", "SYSERR_CC_AGENT_GENERIC_FAILURE"},
    {12001, 12004, "SYSERR_RUM_TOOMANYSAMPLES", "SYSERR_ANOMALYZER_NOT_ENOUGH_SAMPLES"},
    {13001, 13003, "SYSERR_AUTOSCALE_REASON_INTELLIGENT_AUTOSCALE",
     "SYSERR_AUTOSCALE_REASON_POOL_STATE_CHANGE"},
    {13005, 13014, "SYSERR_AUTOSCALE_REASON_ALERT", "SYSERR_AUTOSCALE_POLICY_NOT_FOUND"},
    {14000, 14013, "SYSERR_SEAGENT_OBJ_INACTIVE", "SYSERR_SEDP_PARENT_VS_NOT_EXIST_FOR_CHILD"},
    {15000, 15051, "SYSERR_GSLB_INVALID_MTYPE", "SYSERR_GSLB_INVALID_OBJECT"},
    {15500, 15501, "SYSERR_DNS_POLICY_CREATE_FAIL", "SYSERR_DNS_POLICY_UPDATE_FAIL"},
    {16000, 16004, "SYSERR_LCM_CORE_NOT_COPIED_DUE_TO_MAX_LIMIT", "SYSERR_LCM_STOP"},
    {17001, 17007, "SYSERR_POOL_SERVER_CAPEST_BREACHED", "SYSERR_POOL_UPDATE_LB_ALGO_NO_STATE"},
    {18000, 18002, "SYSERR_SE_RPC_PROXY_STREAM_NOT_CONNECTED",
     "SYSERR_SE_RPC_PROXY_UNABLE_TO_FIND_SYNC_RPC"},
    {19000, 19004, "SYSERR_PRST_PROF_OBJECT_TYPE_MISMATCH", "SYSERR_PRST_PROF_OBJECT_PRESENT"},
    {19100, 19102, "SYSERR_MS_SHM_INS_FAILED", "SYSERR_MS_OBJECT_NOT_FOUND"},
    {19200, 19202, "SYSERR_MS_GRP_OBJECT_EXISTS", "SYSERR_MS_GRP_OBJECT_NOT_FOUND"},
    {19300, 19303, "SYSERR_HTTP_POLICY_CREATE_FAILED", "SYSERR_HTTP_POLICY_UPDATE_FAILED"},
    {19400, 19401, "SYSERR_STR_GRP_REGISTER_INVAL", "SYSERR_STR_GRP_DEREGISTER_INVAL"},
};

// Walks the table and the enum side by side, so a missing, extra, renumbered or reordered value
// shows up as a mismatch at its position.
TEST(SyserrNumbering, RunsCoverExactlyTheValuesInDeclarationOrder) {
  const auto* e = Syserr_descriptor();
  ASSERT_EQ(e->value_count(), 362);
  ASSERT_EQ(std::size(kRuns), 33u);
  // Position in the descriptor, carried over from run to run and not reset. The first run uses 0
  // to 17, so number 900 is expected at position 18 and number 998 at position 19.
  int index = 0;
  for (const NumberRun& r : kRuns) {
    SCOPED_TRACE(r.first_name);
    EXPECT_EQ(e->value(index)->name(), r.first_name);
    // The number and the position advance together; this is what makes each run gapless in
    // declaration order as well as in numbering.
    for (int n = r.first; n <= r.last; ++n, ++index) {
      // Fatal, because value() must not be called with a position past the end.
      ASSERT_LT(index, e->value_count());
      EXPECT_EQ(e->value(index)->number(), n);
      EXPECT_TRUE(Syserr_IsValid(n)) << n;
    }
    // The loop leaves index one past the run, hence the step back: after the first run it is 18,
    // and position 17 must hold the last name.
    EXPECT_EQ(e->value(index - 1)->name(), r.last_name);
  }
  // With the value count asserted above, this closes the other direction: the runs add up to 362,
  // so no enum value is left outside the table.
  EXPECT_EQ(index, 362);
  // Without allow_alias the protobuf compiler rejects two names for one number, so 362 values also
  // means 362 different numbers.
  EXPECT_FALSE(e->options().has_allow_alias());
}

// Probes mostly the numbers right beside the runs, where a wrongly added value would be likeliest
// to land: 5015 and 5019 enclose the gap before 5020, while 7079 and 13004 are holes of a single
// number. Negative and very large numbers are tried as well.
TEST(SyserrNumbering, NumbersBetweenTheRunsAreNotValues) {
  for (int n : {18, 899, 997, 1002, 5015, 5019, 7079, 7081, 8000, 8036, 8799, 8803, 11000, 11007,
                11099, 11128, 11196, 11200, 12000, 13000, 13004, 13015, 15052, 15499, 15502,
                17000, 19005, 19099, 19402, 20000, -1, -1000, 1 << 30}) {
    EXPECT_FALSE(Syserr_IsValid(n)) << n;
  }
  // The generated bounds are pinned both as plain numbers and as names. A value added above 19401
  // therefore fails here as well as in the count.
  EXPECT_EQ(Syserr_MIN, 0);
  EXPECT_EQ(Syserr_MAX, 19401);
  EXPECT_EQ(Syserr_MIN, SYSERR_SUCCESS);
  EXPECT_EQ(Syserr_MAX, SYSERR_STR_GRP_DEREGISTER_INVAL);
}

// Checks the lookup both ways for a sample: name to number through Syserr_Parse, then number back
// to name through Syserr_Name.
TEST(SyserrNumbering, NamesAndNumbers) {
  const std::vector<std::pair<const char*, int>> cases = {
      {"SYSERR_SUCCESS", 0},
      {"SYSERR_BAD_REQUEST", 900},
      {"SYSERR_RPC_TIMED_OUT", 3002},
      {"SYSERR_RM_STATIC_NO_POOL", 7023},
      {"SYSERR_RM_RES_SWTICHOVER_FORCE", 7080},  // spelt as the peers spell it
      {"SYSERR_VI_MGR_SEVM_VNIC_SUCCESS", 8001},
      {"SYSERR_CC_AGENT_VNIC_FAILURE", 11124},
      {"SYSERR_GSLB_SERVICE_CTRL_STATUS_UNAVAILABLE", 15034},
      {"SYSERR_GSLB_INVALID_OBJECT", 15051},
  };
  for (const auto& [name, number] : cases) {
    Syserr v;
    // Fatal, since v is left without a value when the name is not found and the next lines would
    // read it.
    ASSERT_TRUE(Syserr_Parse(name, &v)) << name;
    EXPECT_EQ(v, number) << name;
    EXPECT_EQ(Syserr_Name(v), name);
  }
  Syserr v;
  // The conventionally spelt name must stay unknown. Renaming the value would break peers that
  // exchange it by name, even though its number stayed 7080.
  EXPECT_FALSE(Syserr_Parse("SYSERR_RM_RES_SWITCHOVER_FORCE", &v));
  // A number without a value gives an empty name and not an error; 18 is the first number after
  // the opening run.
  EXPECT_EQ(Syserr_Name(static_cast<Syserr>(18)), "");
}

// Compares the stored option text character by character. The single quotes are part of that text,
// so an expectation with quotes and one without are different strings.
TEST(SyserrTexts, GivenTexts) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"SYSERR_FAILURE", "'A failure occured'"},
      {"SYSERR_OUT_OF_MEMORY", "'Out of memory'"},
      {"SYSERR_IO", "'IO error'"},
      {"SYSERR_TRY_AGAIN", "'Not done, Try Again'"},
      {"SYSERR_EVENT_GEN_FAILURE",
       "'Event Generation Failed. Log Manager connection failed for the past 25 events'"},
      {"SYSERR_BAD_REQUEST", "Bad Request"},
      {"SYSERR_TEST1", "'Success code %s' % pb.code"},
      {"SYSERR_DATASTORE_LOCK_FAILURE", "'Unable to acquire all the locks - retry again'"},
      {"SYSERR_RPC_TIMED_OUT", "'RPC timed out'"},
      {"SYSERR_RPC_CANCELED_BY_TRANSACTION_CLEANUP",
       "'RPC implicitly cancelled by transaction cleanup'"},
      {"SYSERR_ALREADY_REGISTERED", "'Service Engine already registered with the Controller'"},
      {"SYSERR_VI_MGR_VCENTER_VERSION_MISMATCH",
       "'The vCenter API version is not supported by Kuv Controller'"},
      {"SYSERR_CC_AGENT_UNINITIALIZED", "'CloudConnector agent not initialized.'"},
      {"SYSERR_SEAGENT_VS_SELIST_LIMIT_ERROR",
       "'VS Scaledout on too many Service Engines. Max Limit is 64'"},
      {"SYSERR_GSLB_INVALID_MTYPE", "Invalid Message Received"},
      {"SYSERR_SE_RPC_PROXY_UNABLE_TO_FIND_SYNC_RPC", "'Could not find SE => Controller RPC entry'"},
      {"SYSERR_RM_MGMT_DHCP_FAILURE",
       "'Service Engine management network configured for DHCP but Service Engine is not "
       "connecting to Controller'"},
      // Codes that share one text.
      {"SYSERR_QUEUE_TRANSPORT_FAILURE", "'Transport failure'"},
      {"SYSERR_DATASTORE_TRANSPORT_FAILURE", "'Transport failure'"},
      {"SYSERR_INVALID_METHOD", "'Invalid method'"},
      {"SYSERR_VS_INVALID_METHOD", "'Invalid method'"},
      {"SYSERR_GSLB_SERVICE_NON_KUV_VIP_INFO_UNAVAILABLE", "Info unavailable"},
      {"SYSERR_GSLB_SERVICE_CTRL_STATUS_UNAVAILABLE", "Info unavailable"},
      {"SYSERR_OS_AGENT_TENANT_ABSENT", "'Tenant not created.'"},
      {"SYSERR_CC_AGENT_TENANT_ABSENT", "'Tenant not created.'"},
      // Codes without a settled wording: the name in plain words.
      {"SYSERR_RM_NO_SUITABLE_HOST", "'Rm no suitable host'"},
      {"SYSERR_GSLB_INVALID_OBJECT", "'Gslb invalid object'"},
      {"SYSERR_GSLB_SERVICE_SP_NO_CONFIGURED_SERVERS", "Gslb service sp no configured servers"},
      {"SYSERR_VS_RUNTIME_ABSENT", "Vs runtime absent"},
  };
  for (const auto& [name, text] : cases) {
    EXPECT_EQ(Opts(name).GetExtension(e_format_str), text) << name;
  }
}

// Sorts the texts into two forms, wrapped in single quotes or bare, and checks that the bare ones
// are exactly those listed. A new code falls under the quoted rule unless its name is added to the
// set.
TEST(SyserrTexts, QuotedAndBareForms) {
  // Seven names are listed by hand; the loop below adds the 51 numbers from 15000 to 15050.
  std::set<std::string> bare = {
      "SYSERR_BAD_REQUEST",
      "SYSERR_VS_RUNTIME_ABSENT",
      "SYSERR_VS_STATEDB_ERR",
      "SYSERR_SE_NOT_CONNECTED",
      "SYSERR_CC_AGENT_SCALE_IN_FAILED",
      "SYSERR_CC_AGENT_DS_FAILED",
      "SYSERR_CC_AGENT_SCALE_OUT_FAILED",
  };
  // Every GSLB code but the last.
  for (int n = 15000; n <= 15050; ++n) bare.insert(Syserr_Name(static_cast<Syserr>(n)));
  // 7 + 51 = 58. The set merges equal names, and numbers without a value would all give the same
  // empty name, so the full size shows that each number in the loop produced a name of its own.
  ASSERT_EQ(bare.size(), 58u);

  int quoted = 0, unquoted = 0;
  const auto* e = Syserr_descriptor();
  for (int i = 0; i < e->value_count(); ++i) {
    const EnumValueDescriptor* v = e->value(i);
    SCOPED_TRACE(v->name());
    const EnumValueOptions& o = v->options();
    // The two values without a text are skipped and counted in neither total: success has none,
    // and the second test value names a function instead.
    if (v->number() == SYSERR_SUCCESS || v->number() == SYSERR_TEST2) {
      EXPECT_FALSE(o.HasExtension(e_format_str));
      continue;
    }
    // HasExtension is needed here because reading an unset string option would just give its
    // default, which hides the difference between missing and empty.
    ASSERT_TRUE(o.HasExtension(e_format_str));
    EXPECT_FALSE(o.HasExtension(e_format_func));
    const std::string& t = o.GetExtension(e_format_str);
    // Two quotes and at least one character between them. The check is fatal because front() and
    // back() may not be called on an empty string.
    ASSERT_GE(t.size(), 3u);
    if (bare.count(v->name())) {
      EXPECT_NE(t.front(), '\'');
      EXPECT_NE(t.back(), '\'');
      ++unquoted;
    } else {
      EXPECT_EQ(t.front(), '\'');
      // Only the test format continues after its closing quote.
      if (v->number() != SYSERR_TEST1) EXPECT_EQ(t.back(), '\'');
      ++quoted;
    }
  }
  // 362 values less the 2 skipped and the 58 bare ones leaves 302. The totals also catch a name in
  // the set that the loop never met.
  EXPECT_EQ(quoted, 302);
  EXPECT_EQ(unquoted, 58);
}

// Covers the two values that the text test passes over, and shows what each carries in place of a
// text.
TEST(SyserrOptions, ValuesWithoutAFormat) {
  const EnumValueOptions& test2 = Opts("SYSERR_TEST2");
  EXPECT_EQ(test2.GetExtension(e_format_func), "syserr_test2_format_func");
  EXPECT_FALSE(test2.HasExtension(e_format_str));
  EXPECT_FALSE(test2.HasExtension(error_type));

  // Success has no text but the non-recoverable mark, and nothing else.
  const EnumValueOptions& success = Opts("SYSERR_SUCCESS");
  // ListFields returns only the fields that are set, extensions included. That makes it possible
  // to say that nothing else is there, without naming each option that should be absent.
  std::vector<const FieldDescriptor*> set;
  success.GetReflection()->ListFields(success, &set);
  // Fatal, as the next line takes the first element.
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0]->name(), "error_type");
  EXPECT_EQ(success.GetExtension(error_type), VINFRA_NON_RECOVERABLE);
  // The number is pinned besides the name, because the number is what an encoded option holds.
  EXPECT_EQ(static_cast<int>(success.GetExtension(error_type)), 2);
  // An option that the linked schema does not know would be kept here and would not appear in
  // ListFields, so both have to be looked at.
  EXPECT_TRUE(success.unknown_fields().empty());
}

// Spreads the ranges into one expected category per number, then checks the whole enum against it,
// including the values that must carry no category.
TEST(SyserrOptions, ErrorTypeByRange) {
  struct Range {
    // Inclusive on both ends: 8001 to 8007 stands for seven codes, and 8018 to 8018 for one.
    int first;
    int last;
    VinfraErrCategory category;
  };
  const Range ranges[] = {
      {8001, 8007, VINFRA_RECOVERABLE},      {8009, 8016, VINFRA_RECOVERABLE},
      {8018, 8018, VINFRA_RECOVERABLE},      {8020, 8020, VINFRA_RECOVERABLE},
      {8028, 8029, VINFRA_RECOVERABLE},      {8033, 8034, VINFRA_RECOVERABLE},
      {11124, 11124, VINFRA_RECOVERABLE},    {0, 0, VINFRA_NON_RECOVERABLE},
      {3, 3, VINFRA_NON_RECOVERABLE},        {8, 8, VINFRA_NON_RECOVERABLE},
      {7036, 7036, VINFRA_NON_RECOVERABLE},  {8008, 8008, VINFRA_NON_RECOVERABLE},
      {8017, 8017, VINFRA_NON_RECOVERABLE},  {8019, 8019, VINFRA_NON_RECOVERABLE},
      {8021, 8027, VINFRA_NON_RECOVERABLE},  {8030, 8032, VINFRA_NON_RECOVERABLE},
      {8035, 8035, VINFRA_NON_RECOVERABLE},  {11001, 11006, VINFRA_NON_RECOVERABLE},
      {11100, 11123, VINFRA_NON_RECOVERABLE}, {11125, 11127, VINFRA_NON_RECOVERABLE},
      {11197, 11199, VINFRA_NON_RECOVERABLE},
  };
  std::map<int, VinfraErrCategory> expected;
  for (const Range& r : ranges) {
    for (int n = r.first; n <= r.last; ++n) {
      // emplace reports false when the number is already there, so overlapping ranges fail at once
      // and cannot settle silently on the first category.
      ASSERT_TRUE(expected.emplace(n, r.category).second) << n;
    }
  }
  ASSERT_EQ(expected.size(), 76u);

  const auto* e = Syserr_descriptor();
  int marked = 0;
  for (int i = 0; i < e->value_count(); ++i) {
    const EnumValueDescriptor* v = e->value(i);
    SCOPED_TRACE(v->name());
    const auto it = expected.find(v->number());
    if (it == expected.end()) {
      // The other 286 values must leave the option unset. Presence is tested because reading an
      // unset enum option still returns a category, its default.
      EXPECT_FALSE(v->options().HasExtension(error_type));
    } else {
      ASSERT_TRUE(v->options().HasExtension(error_type));
      EXPECT_EQ(v->options().GetExtension(error_type), it->second);
      ++marked;
    }
  }
  // Proves that each expected number was met in the enum. A range that ran over an unused number
  // would otherwise go unnoticed, since the loop visits only existing values.
  EXPECT_EQ(marked, 76);
}

// The map is the complete list: a value outside it fails if it has a recommendation, and a value
// in it fails if the wording differs.
TEST(SyserrOptions, RecommendationsOnlyOnTheResourceManagerValues) {
  const std::map<std::string, std::string> expected = {
      {"SYSERR_RM_VNIC_IP_FAILURE", "Please diagnose IP allocation failure"},
      {"SYSERR_RM_STATIC_NO_POOL", "Please add static IP addresses to pool server network"},
      {"SYSERR_RM_STATIC_POOL_EXHAUSTED",
       "Please add more static IP addresses to pool server network"},
      {"SYSERR_RM_VIP_MULT_NETWORKS", "Please resolve network/subnet for the virtual service IP"},
      {"SYSERR_RM_SRVR_MULT_NETWORKS", "Please resolve network(s)/subnet(s) for pool servers"},
      {"SYSERR_RM_VIP_NO_NETWORK", "Please add network/subnet for the virtual service IP"},
      {"SYSERR_RM_SRVR_NO_NETWORK", "Please add network(s)/subnet(s) for pool servers"},
      {"SYSERR_RM_MULT_SE_CRASH",
       "Please diagnose Service Engine crash and disable/enable virtual service"},
      {"SYSERR_RM_SE_MGMT_NO_STATIC_IPS_CONFIGURED",
       "Please add static IP addresses to Service Engine management network"},
      {"SYSERR_RM_SE_MGMT_STATIC_IPS_EXHAUSTED",
       "Please add more static IP addresses to Service Engine management network"},
      {"SYSERR_RM_MGMT_DHCP_FAILURE",
       "Please check if Service Engine management should be DHCP or static IP allocation"},
      {"SYSERR_RM_DATA_DHCP_FAILURE", "Please diagnose DHCP IP allocation failure"},
  };
  const auto* e = Syserr_descriptor();
  int with = 0, with_func = 0;
  for (int i = 0; i < e->value_count(); ++i) {
    const EnumValueDescriptor* v = e->value(i);
    SCOPED_TRACE(v->name());
    const auto it = expected.find(v->name());
    if (it == expected.end()) {
      EXPECT_FALSE(v->options().HasExtension(e_recommendation));
    } else {
      // No presence check is needed: an unset option would read as its default, which does not
      // match the wording expected here.
      EXPECT_EQ(v->options().GetExtension(e_recommendation), it->second);
      ++with;
    }
    if (v->options().HasExtension(e_format_func)) ++with_func;
    // Checked for all values, so an option that options.proto does not define cannot slip in on
    // any of them.
    EXPECT_TRUE(v->options().unknown_fields().empty());
  }
  // A misspelt key in the map matches no value and would raise no failure in the loop; the count
  // of 12 reveals it.
  EXPECT_EQ(with, 12);
  EXPECT_EQ(with_func, 1);
  // The recommendation comes in addition to the text and does not replace it: the same value
  // carries the cause in one option and the advice in the other.
  EXPECT_EQ(Opts("SYSERR_RM_STATIC_NO_POOL").GetExtension(e_format_str),
            "'No pool of IP addresses configured'");
  EXPECT_EQ(Opts("SYSERR_RM_DATA_DHCP_FAILURE").GetExtension(e_format_str),
            "'Failed to acquire IP address from DHCP on SE data vNIC'");
}

// Compares the schema as it was compiled in, through its descriptors, so that a change of name,
// number, label or type is noticed even where the C++ code would still build.
TEST(SyserrSchema, FileAndMessageLayout) {
  const auto* file = DescriptorPool::generated_pool()->FindFileByName("syserr.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "");
  EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO2);
  ASSERT_EQ(file->dependency_count(), 1);
  EXPECT_EQ(file->dependency(0)->name(), "options.proto");
  ASSERT_EQ(file->message_type_count(), 3);
  EXPECT_EQ(file->message_type(0)->name(), "SyserrTest1Info");
  EXPECT_EQ(file->message_type(1)->name(), "SyserrInfo");
  EXPECT_EQ(file->message_type(2)->name(), "SyserrMsg");
  ASSERT_EQ(file->enum_type_count(), 1);
  EXPECT_EQ(file->enum_type(0)->name(), "Syserr");
  // options() returns a default object when the file sets none, so it cannot tell unset from
  // empty. The copied proto keeps that difference.
  google::protobuf::FileDescriptorProto proto;
  file->CopyTo(&proto);
  EXPECT_FALSE(proto.has_options());

  struct Field {
    const google::protobuf::Descriptor* message;
    const char* name;
    int number;
    FieldDescriptor::Label label;
    FieldDescriptor::Type type;
    // Empty for the string fields, where no type name is compared.
    const char* type_name;
  };
  const auto kOpt = FieldDescriptor::LABEL_OPTIONAL;
  const Field fields[] = {
      {SyserrTest1Info::descriptor(), "code", 1, kOpt, FieldDescriptor::TYPE_STRING, ""},
      {SyserrInfo::descriptor(), "syserr_test1_info", 1, kOpt, FieldDescriptor::TYPE_MESSAGE,
       "SyserrTest1Info"},
      {SyserrMsg::descriptor(), "type", 1, FieldDescriptor::LABEL_REQUIRED,
       FieldDescriptor::TYPE_ENUM, "Syserr"},
      {SyserrMsg::descriptor(), "str", 2, kOpt, FieldDescriptor::TYPE_STRING, ""},
      {SyserrMsg::descriptor(), "info", 3, kOpt, FieldDescriptor::TYPE_MESSAGE, "SyserrInfo"},
  };
  // Counts per message how many table rows have been seen. A message starts at 0 on first use, so
  // SyserrMsg takes positions 0, 1 and 2 and ends with a count of 3.
  std::map<const google::protobuf::Descriptor*, int> index;
  for (const Field& f : fields) {
    SCOPED_TRACE(f.name);
    const int i = index[f.message]++;
    ASSERT_LT(i, f.message->field_count());
    const FieldDescriptor* d = f.message->field(i);  // declaration order
    EXPECT_EQ(d->name(), f.name);
    EXPECT_EQ(d->number(), f.number);
    EXPECT_EQ(d->label(), f.label);
    EXPECT_EQ(d->type(), f.type);
    EXPECT_FALSE(d->has_default_value());
    EXPECT_FALSE(d->has_json_name());
    // message_type() and enum_type() are null for fields of other types, so each is read only
    // under its own type.
    if (f.type == FieldDescriptor::TYPE_MESSAGE) EXPECT_EQ(d->message_type()->full_name(), f.type_name);
    if (f.type == FieldDescriptor::TYPE_ENUM) EXPECT_EQ(d->enum_type()->full_name(), f.type_name);
    EXPECT_EQ(d->options().ByteSizeLong(), 0u);
  }
  for (const auto& [message, count] : index) {
    // The counts left by the loop must equal the real field counts, otherwise a field added to a
    // schema but not to the table would pass.
    EXPECT_EQ(message->field_count(), count) << message->name();
    EXPECT_EQ(message->options().ByteSizeLong(), 0u) << message->name();
  }
}

// Separates what the getter returns from what is present: the unset field reads as success, so
// has_type() is the only way to tell a real success from a missing code.
TEST(SyserrMsgRecord, TypeIsRequiredAndReadsSuccessWhenUnset) {
  SyserrMsg msg;
  EXPECT_FALSE(msg.has_type());
  EXPECT_EQ(msg.type(), SYSERR_SUCCESS);
  EXPECT_FALSE(msg.IsInitialized());
  // The partial form skips the check for required fields; here it shows that nothing is written
  // for an unset type.
  EXPECT_EQ(msg.SerializePartialAsString(), "");

  msg.set_type(SYSERR_SUCCESS);  // the zero value still counts as present
  EXPECT_TRUE(msg.has_type());
  EXPECT_TRUE(msg.IsInitialized());
  EXPECT_EQ(msg.SerializeAsString(), Bytes({0x08, 0x00}));

  SyserrMsg only_str;
  only_str.set_str("'Timeout'");
  EXPECT_FALSE(only_str.IsInitialized());
  // 0x12 is number 2 with a length, and 9 is the seven letters plus the two quotes.
  EXPECT_EQ(only_str.SerializePartialAsString(), Bytes({0x12, 9}) + "'Timeout'");

  SyserrMsg only_info;
  // The mutable accessors create both nested records on the way, so info is present although type
  // is not.
  only_info.mutable_info()->mutable_syserr_test1_info()->set_code("7");
  EXPECT_FALSE(only_info.IsInitialized());
  EXPECT_THAT(only_info.InitializationErrorString(), ::testing::HasSubstr("type"));
  // Parsing enforces the required field too: the bytes are well formed, yet the result is false
  // because type is missing.
  EXPECT_FALSE(SyserrMsg().ParseFromString(only_info.SerializePartialAsString()));

  EXPECT_TRUE(SyserrInfo().IsInitialized());
  EXPECT_TRUE(SyserrTest1Info().IsInitialized());
}

TEST(SyserrMsgRecord, Encodings) {
  SyserrMsg msg;
  msg.set_type(SYSERR_TEST1);
  msg.set_str("x");
  msg.mutable_info()->mutable_syserr_test1_info()->set_code("7");
  // 998 is 7 * 128 + 102, so its varint is 0xE6 (102 with the continuation bit) followed by 0x07.
  // The info record takes 5 bytes, of which 3 are the inner record with its one-letter code.
  const std::string wire =
      Bytes({0x08, 0xE6, 0x07, 0x12, 0x01, 'x', 0x1A, 0x05, 0x0A, 0x03, 0x0A, 0x01, '7'});
  EXPECT_EQ(msg.SerializeAsString(), wire);

  SyserrMsg back;
  ASSERT_TRUE(back.ParseFromString(wire));
  EXPECT_EQ(back.type(), SYSERR_TEST1);
  EXPECT_EQ(back.info().syserr_test1_info().code(), "7");

  SyserrMsg highest;
  // 0xC9 0x97 0x01 reads as 73 + 23 * 128 + 1 * 16384 = 19401, the highest number in use.
  ASSERT_TRUE(highest.ParseFromString(Bytes({0x08, 0xC9, 0x97, 0x01})));
  EXPECT_EQ(highest.type(), SYSERR_STR_GRP_DEREGISTER_INVAL);

  // An empty formatting record is still written as present.
  SyserrMsg empty_info;
  empty_info.set_type(SYSERR_RPC_TIMED_OUT);
  empty_info.mutable_info();
  // 3002 is 23 * 128 + 58, giving 0xBA 0x17. The closing 0x1A 0x00 is field 3 with length zero.
  EXPECT_EQ(empty_info.SerializeAsString(), Bytes({0x08, 0xBA, 0x17, 0x1A, 0x00}));
}

// Enums in proto2 are closed: a number without a value is not stored in the field but kept aside
// with its field number. The code is then missing as far as the required check is concerned, yet
// survives being written again.
TEST(SyserrMsgRecord, NumbersOutsideTheEnumStayUnknown) {
  struct Case {
    int number;
    std::string wire;
  };
  // One number just past the first run, one just past the highest, and one negative. -1 takes ten
  // bytes because enum numbers are sign-extended to 64 bits.
  const Case cases[] = {
      {18, Bytes({0x08, 0x12})},
      {19402, Bytes({0x08, 0xCA, 0x97, 0x01})},
      {-1, Bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    SyserrMsg msg;
    // The partial parse is needed to get at the result, as the full one reports failure once type
    // is missing; the last line of the loop shows that.
    ASSERT_TRUE(msg.ParsePartialFromString(c.wire));
    EXPECT_FALSE(msg.has_type());
    EXPECT_FALSE(msg.IsInitialized());
    const UnknownFieldSet& unknown = msg.GetReflection()->GetUnknownFields(msg);
    ASSERT_EQ(unknown.field_count(), 1);
    EXPECT_EQ(unknown.field(0).number(), 1);
    // The unknown value is held as 64 unsigned bits; narrowing it to int brings -1 back.
    EXPECT_EQ(static_cast<int>(unknown.field(0).varint()), c.number);
    EXPECT_EQ(msg.SerializePartialAsString(), c.wire);
    EXPECT_FALSE(SyserrMsg().ParseFromString(c.wire));
  }
}

}  // namespace
