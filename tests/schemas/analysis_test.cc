// analysis.proto: the analysis reports of virtual services, service engines
// and clouds. File frame and file options, the two enums without a value 0,
// the only declared defaults, the hyperlink options, what unset enum fields
// read, required fields deep in a report, unknown enum numbers and the field
// numbers that leave gaps.

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "analysis.pb.h"
#include "common.pb.h"
#include "options.pb.h"
#include "schema_test_support.h"
#include "se_runtime.pb.h"

namespace {

using namespace kuv::testing::schema;

TEST(AnalysisFile, FrameAndFileOptions) {
  ExpectFileFrame(
      {"analysis.proto",
       {"common.proto", "se_runtime.proto", "options.proto"},
       {"VsSePlacementAnalysis", "VipPlacementAnalaysis", "VsPlacementAnalysis", "ConfigAnalysis",
        "PoolOperationalAnalysis", "ServerOperationalAnalysis", "VsSeOperationalAnalysis",
        "VsOperationalAnalysis", "VsTrafficAnalysis", "VsSeMetricsAnalysis", "VsMetricsAnalysis",
        "VsAnalysisTask", "VirtualServiceAnalysis", "SeVsPlacementAnalysis", "SePlacementAnalysis",
        "SeVsOperationalAnalysis", "SeOperationalAnalysis", "SeTrafficAnalysis", "SeAnalysisTask",
        "ServiceEngineAnalysis", "VsPlacementAnalysisSummary", "VsConfigAnalysisSummary",
        "VsOperationalAnalysisSummary", "VirtualServiceAnalysisSummary",
        "SePlacementAnalysisSummary", "SeConfigAnalysisSummary", "SeOperationalAnalysisSummary",
        "ServiceEngineAnalysisSummary", "CloudSeAnalysis", "CloudHostAnalysis", "CloudAnalysis"},
       {"AnalysisType", "AnalysisStatus"}},
      {.proto2 = true, .no_nested_enums = true, .no_oneofs = true,
       .fields_in_number_order = true});

  // Generic services are switched on although the file has no service.
  const FileDescriptor* file = File("analysis.proto");
  // The assertion ends the test on null, because the next use of the pointer dereferences it. An
  // EXPECT would carry on and crash.
  ASSERT_NE(file, nullptr);
  // The expected options hold just these two flags, and the comparison is on serialized bytes. A
  // further file option, or one flag missing, therefore fails here. Even an option explicitly set
  // to its default would show, since proto2 writes every set field.
  google::protobuf::FileOptions want;
  want.set_cc_generic_services(true);
  want.set_py_generic_services(true);
  EXPECT_EQ(file->options().SerializeAsString(), want.SerializeAsString());
}

// Both enums start at 1, so a zero-filled or missing number is never a valid value. The order
// matters as well as the numbers: the first value listed is what an unset field reads.
TEST(AnalysisFile, EnumsHaveNoZero) {
  EXPECT_EQ(EnumListing(AnalysisType_descriptor()),
            "PLACEMENT_ANALYSIS=1 CONFIG_ANALYSIS=2 OPERATIONAL_ANALYSIS=3 TRAFFIC_ANALYSIS=4 "
            "METRICS_ANALYSIS=5");
  EXPECT_EQ(EnumListing(AnalysisStatus_descriptor()),
            "VS_LOOKS_GOOD=1 VS_HAS_ISSUES=2 VS_NO_STATUS=3 SE_LOOKS_GOOD=4 SE_HAS_ISSUES=5 "
            "SE_NO_STATUS=6 PASS=7 FAIL=8 NOT_AVAILABLE=9");
  // The probe starts below the enum and ends beyond its last value, so 0, -1 and the first number
  // after the end (6 here, 10 for the status) are shown to be rejected.
  EXPECT_EQ(ValidIn(AnalysisType_IsValid, -1, 12), std::vector<int>({1, 2, 3, 4, 5}));
  EXPECT_EQ(ValidIn(AnalysisStatus_IsValid, -1, 12), std::vector<int>({1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(AnalysisFile, OnlyTheTwoEastWestFlagsDeclareADefault) {
  const std::map<std::string, std::string> want = {
      {"VsPlacementAnalysis.east_west", "false"},
      {"SeVsPlacementAnalysis.east_west", "false"},
  };
  // Comparing whole maps catches a default that is lost as well as one added elsewhere. A declared
  // default of false reads the same as no default, so the descriptor is the place where the
  // difference can be seen.
  EXPECT_EQ(DeclaredDefaults("analysis.proto"), want);
}

// hyperlink_to is the file's only field option; the lists of host names and
// hostid carry none.
TEST(AnalysisFile, HyperlinkOptionsAreTheOnlyFieldOptions) {
  // Keys are "Message.field" and values name only the target type. The option name is put in front
  // further down, before the comparison.
  const std::map<std::string, std::string> want = {
      {"VsSePlacementAnalysis.se_uuid", "ServiceEngine"},
      {"PoolOperationalAnalysis.pool_uuid", "Pool"},
      {"ServerOperationalAnalysis.pool_uuid", "Pool"},
      {"VsSeOperationalAnalysis.se_uuid", "ServiceEngine"},
      {"VsSeMetricsAnalysis.se_uuid", "ServiceEngine"},
      {"SeVsPlacementAnalysis.vs_uuid", "VirtualService"},
      {"SeVsOperationalAnalysis.vs_uuid", "VirtualService"},
      {"VsPlacementAnalysisSummary.vs_not_placed_uuid", "VirtualService"},
      {"VsPlacementAnalysisSummary.vs_partially_placed_uuid", "VirtualService"},
      {"VsPlacementAnalysisSummary.vs_fully_placed_uuid", "VirtualService"},
      {"VsPlacementAnalysisSummary.eastwest_vs_not_placed_uuid", "VirtualService"},
      {"VsPlacementAnalysisSummary.eastwest_vs_partially_placed_uuid", "VirtualService"},
      {"VsPlacementAnalysisSummary.eastwest_vs_fully_placed_uuid", "VirtualService"},
      {"VsConfigAnalysisSummary.vs_config_inconsistent_uuid", "VirtualService"},
      {"VsConfigAnalysisSummary.eastwest_vs_config_inconsistent_uuid", "VirtualService"},
      {"VsOperationalAnalysisSummary.vs_with_oper_issues_uuid", "VirtualService"},
      {"VsOperationalAnalysisSummary.eastwest_vs_with_oper_issues_uuid", "VirtualService"},
      {"SePlacementAnalysisSummary.se_with_placement_issues_uuid", "ServiceEngine"},
      {"SeConfigAnalysisSummary.se_config_inconsistent_uuid", "ServiceEngine"},
      {"SeOperationalAnalysisSummary.se_with_oper_issues_uuid", "ServiceEngine"},
      {"CloudSeAnalysis.se_uuid", "ServiceEngine"},
      {"CloudAnalysis.se_down_uuid", "ServiceEngine"},
      {"CloudAnalysis.se_without_host", "ServiceEngine"},
  };
  std::map<std::string, std::string> got;
  const FileDescriptor* file = File("analysis.proto");
  ASSERT_NE(file, nullptr);
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    // Message-level options have no place in the expected map, so they are ruled out here, message
    // by message.
    EXPECT_EQ(AllOptions(d->options()), "") << d->name();
    for (int j = 0; j < d->field_count(); ++j) {
      const std::string options = AllOptions(d->field(j)->options());
      // Fields without options are left out of the result. An unlisted field that gains an option
      // is then an extra key, and a listed one that loses it is a missing key, so the final
      // comparison fails either way.
      if (!options.empty()) got[d->name() + "." + d->field(j)->name()] = options;
    }
  }
  // Expands each target to the text read from the descriptor, for example "Pool" to
  // "hyperlink_to=Pool". A second option on the same field would lengthen that text and break the
  // match.
  std::map<std::string, std::string> want_options;
  for (const auto& [field, target] : want) want_options[field] = "hyperlink_to=" + target;
  EXPECT_EQ(got, want_options);
}

// Neither enum field declares a default, so the getter returns the first enum value, which is 1. A
// reader cannot tell that from a value really set without asking has_task_type() or
// has_task_status().
TEST(AnalysisTask, UnsetEnumsReadTheFirstValueAndAreRequired) {
  VsAnalysisTask task;
  EXPECT_EQ(task.task_type(), PLACEMENT_ANALYSIS);
  EXPECT_EQ(task.task_status(), VS_LOOKS_GOOD);
  EXPECT_FALSE(task.has_task_type());
  EXPECT_FALSE(task.has_task_status());
  // Nothing is written although both getters return a value: proto2 serializes by presence, not by
  // what a getter reads.
  EXPECT_EQ(Partial(task), "");
  EXPECT_FALSE(task.IsInitialized());
  task.set_task_type(CONFIG_ANALYSIS);
  task.set_task_status(PASS);
  // The mutable accessor creates the traffic message and marks it present, which the encoding
  // below and the check after Clear() rely on.
  task.mutable_traffic()->add_notes("n");
  EXPECT_TRUE(task.IsInitialized());
  // 08 02 is field 1 with CONFIG_ANALYSIS, 10 07 is field 2 with PASS. 32 is field 6,
  // length-delimited, with 3 bytes inside: notes (0A), length 1, "n".
  EXPECT_EQ(Wire(task), "08 02 10 07 32 03 0A 01 6E");
  // Clear() takes the enum back to its first value, not to 0, and drops the submessage's presence.
  task.Clear();
  EXPECT_EQ(task.task_type(), PLACEMENT_ANALYSIS);
  EXPECT_FALSE(task.has_traffic());

  // An unset service engine result reads the virtual service value.
  ServiceEngineAnalysis se;
  // Virtual service and service engine results share one enum whose first value is VS_LOOKS_GOOD.
  // A missing engine result therefore reads as a good virtual service, so check presence before
  // using it.
  EXPECT_EQ(se.result(), VS_LOOKS_GOOD);
  EXPECT_FALSE(se.IsInitialized());
  SeAnalysisTask se_task;
  EXPECT_EQ(se_task.task_type(), PLACEMENT_ANALYSIS);
  EXPECT_EQ(se_task.task_status(), VS_LOOKS_GOOD);
  EXPECT_FALSE(VirtualServiceAnalysis().IsInitialized());
}

// Proto2 enums are closed: the parser does not store a number it does not know in the field. It
// moves the number to the unknown fields, so the data survives a rewrite while the field itself
// counts as absent.
TEST(AnalysisTask, EnumNumbersOutsideTheEnumGoToUnknownFields) {
  struct Case {
    const char* type;
    const char* hex;
    // Number of the enum field under test, used both to find the field and to look up the unknown
    // value.
    int field;
    uint64_t value;
    // Differs from the input when a declared field follows the rejected one, since unknown fields
    // are written after the declared fields.
    const char* written_back;
  };
  // In the first row task_type 6 is one past METRICS_ANALYSIS, so 08 06 becomes unknown and moves
  // behind the valid status 10 07. In the third row the rejected status already comes last, so the
  // bytes do not change.
  const Case cases[] = {
      {"VsAnalysisTask", "08 06 10 07", 1, 6, "10 07 08 06"},
      {"SeAnalysisTask", "08 06 10 07", 1, 6, "10 07 08 06"},
      {"VsAnalysisTask", "08 01 10 0A", 2, 10, "08 01 10 0A"},
      {"VirtualServiceAnalysis", "08 00", 1, 0, "08 00"},
      {"ServiceEngineAnalysis", "08 0A", 1, 10, "08 0A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + ": " + c.hex);
    auto m = Parse(c.type, c.hex);
    const google::protobuf::FieldDescriptor* f = m->GetDescriptor()->FindFieldByNumber(c.field);
    EXPECT_FALSE(m->GetReflection()->HasField(*m, f));
    // The value 1 fits each row because both enums begin at 1: the field reads its default, not
    // the rejected number.
    EXPECT_EQ(m->GetReflection()->GetEnumValue(*m, f), 1);
    EXPECT_EQ(UnknownVarints(*m, c.field), std::vector<uint64_t>({c.value}));
    // A number kept as unknown does not satisfy the required field it was sent for.
    EXPECT_FALSE(m->IsInitialized());
    EXPECT_EQ(Wire(*m), c.written_back);
  }
}

// Initialization checks descend into every submessage that is present, and a missing field is
// reported with its full path, list indexes included. A submessage that is absent is not searched.
TEST(AnalysisReports, RequiredFieldsDeepInAReport) {
  struct Case {
    const char* type;
    const char* text;
    // Compared with the complete error string, so each failing row must lack exactly one required
    // field.
    const char* missing;  // "" when initialized
  };
  // Two of the server rows show the difference in paths. Without server_ip the message itself is
  // reported; with an address but no type, the path goes one step deeper to server_ip.type.
  // VsSeMetricsAnalysis accepts the same text that VsSePlacementAnalysis refuses, as it does not
  // require se_uuid.
  const Case cases[] = {
      {"VsSePlacementAnalysis", "reason: 'r'", "se_uuid"},
      {"VsSeMetricsAnalysis", "reason: 'r'", ""},
      {"VirtualServiceAnalysis",
       "result: VS_HAS_ISSUES task { task_type: PLACEMENT_ANALYSIS task_status: FAIL "
       "placement { se_placement_issues { reason: 'r' } } }",
       "task[0].placement.se_placement_issues[0].se_uuid"},
      {"VirtualServiceAnalysis",
       "result: VS_HAS_ISSUES task { task_type: TRAFFIC_ANALYSIS task_status: FAIL "
       "traffic { notes: 'n' } metrics { se_metrics_issues { reason: 'r' } } }",
       ""},
      {"VsSeOperationalAnalysis", "se_uuid: 's' server { pool_uuid: 'p' server_port: 80 }",
       "server[0].server_ip"},
      {"VsSeOperationalAnalysis",
       "se_uuid: 's' server { pool_uuid: 'p' server_ip { addr: '10.0.0.1' } server_port: 80 }",
       "server[0].server_ip.type"},
      {"VsOperationalAnalysis", "aggregate_status { last_changed_time { secs: 1 } }",
       "aggregate_status.last_changed_time.usecs"},
      {"ServiceEngineAnalysis", "result: SE_HAS_ISSUES task { task_type: CONFIG_ANALYSIS }",
       "task[0].task_status"},
      {"SeAnalysisTask",
       "task_type: PLACEMENT_ANALYSIS task_status: FAIL placement { vs_on_se_not_on_controller "
       "{ east_west: true } }",
       "placement.vs_on_se_not_on_controller[0].vs_uuid"},
      {"SeAnalysisTask",
       "task_type: CONFIG_ANALYSIS task_status: PASS config { notes: 'c' } traffic { notes: 't' }",
       ""},
      {"CloudAnalysis", "se_issues { se_detail { vnic { if_name: 'eth0' } } }",
       "se_issues[0].se_detail.vnic[0].mac_addr"},
      {"CloudAnalysis", "se_issues { se_detail { name: 'se' } } host_issues { notes: 'h' }", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " { " + c.text + " }");
    auto m = Make(c.type, c.text);
    EXPECT_EQ(m->IsInitialized(), std::string(c.missing).empty());
    EXPECT_EQ(m->InitializationErrorString(), c.missing);
  }
}

TEST(AnalysisReports, KeysAroundUnusedNumbers) {
  struct Case {
    const char* type;
    const char* text;
    const char* wire;
  };
  // A key is the field number times 8 plus the wire type. 2A is 42 = 5 * 8 + 2, so reason sits at
  // number 5. For number 18 the key is 146, above 127, and needs two bytes: 92 01. The rows with
  // east_west set to false show that an explicitly set default is still written.
  const Case cases[] = {
      {"VsSeMetricsAnalysis", "reason: 'r'", "2A 01 72"},
      {"VsMetricsAnalysis", "notes: 'n'", "2A 01 6E"},
      {"SePlacementAnalysis", "num_vs_issues: 1 notes: 'n'", "38 01 5A 01 6E"},
      {"VirtualServiceAnalysisSummary", "num_eastwest_vs_all_good: 2 vs_placement_summary {}",
       "30 02 42 00"},
      {"CloudAnalysis", "se_without_host: 's' host_issues {} notes: 'n'",
       "72 01 73 92 01 00 9A 01 01 6E"},
      {"CloudHostAnalysis", "hostid: 'h' notes: 'n'", "0A 01 68 2A 01 6E"},
      {"VsPlacementAnalysis", "east_west: false", "08 00"},
      {"SeVsPlacementAnalysis", "vs_uuid: 'v' east_west: false", "0A 01 76 10 00"},
      {"VsPlacementAnalysisSummary", "num_vs_not_placed: 3", "08 03"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(Wire(*Make(c.type, c.text)), c.wire);
  }

  // Field 3 on the wire of a message that skips it is kept and written after
  // the declared fields.
  for (const char* type : {"VsSeMetricsAnalysis", "VsMetricsAnalysis", "CloudHostAnalysis"}) {
    SCOPED_TRACE(type);
    // 18 07 is field 3 as a varint and arrives first. On writing, the declared field 5 (2A) goes
    // before it.
    auto m = Parse(type, "18 07 2A 01 6E");
    EXPECT_EQ(UnknownVarints(*m, 3), std::vector<uint64_t>({7}));
    EXPECT_EQ(Wire(*m), "2A 01 6E 18 07");
  }
  // 50 is field 10 as a varint, one of the numbers between num_vs_issues (7) and notes (11).
  auto se_placement = Parse("SePlacementAnalysis", "50 01");
  EXPECT_EQ(UnknownVarints(*se_placement, 10), std::vector<uint64_t>({1}));
}

TEST(AnalysisReports, EastWestReadsFalseUntilSetAndMergeKeepsResultPresence) {
  VsPlacementAnalysis placement;
  EXPECT_FALSE(placement.east_west());
  EXPECT_FALSE(placement.has_east_west());

  // The source has no result at first. Merging must leave the target's value alone instead of
  // copying the default VS_LOOKS_GOOD that the source's getter would return.
  VirtualServiceAnalysis target;
  target.set_result(VS_HAS_ISSUES);
  // The tasks lack their required status on purpose or not, it makes no difference here: MergeFrom
  // does not check initialization.
  target.add_task()->set_task_type(PLACEMENT_ANALYSIS);
  VirtualServiceAnalysis source;
  source.add_task()->set_task_type(METRICS_ANALYSIS);
  target.MergeFrom(source);
  EXPECT_EQ(target.result(), VS_HAS_ISSUES);
  ASSERT_EQ(target.task_size(), 2);
  EXPECT_EQ(target.task(1).task_type(), METRICS_ANALYSIS);
  // Now the source's result is present and replaces the target's. Its single task is appended once
  // more, because merging never removes duplicates from a repeated field: 2 + 1 = 3.
  source.set_result(VS_NO_STATUS);
  target.MergeFrom(source);
  EXPECT_EQ(target.result(), VS_NO_STATUS);
  EXPECT_EQ(target.task_size(), 3);
}

}  // namespace
