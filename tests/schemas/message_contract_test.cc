// How the generated message library behaves: registration under bare file
// names, wire encoding, unknown data, defaults and the fatal run-time checks.

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <string>

#include "infra/logging.h"
#include "options.pb.h"
#include "schema_manifest.h"
#include "schema_test_support.h"
#include "tests/support/log_capture.h"

namespace {

using namespace kuv::testing::schema;

// Walks the manifest and asks the generated pool for each file twice: by bare name, which must
// succeed, and with its directory in front, which must not. Imports resolve by the registered
// name, so a build that registered files under their paths would fail here.
TEST(Registration, EverySchemaFileLoadsUnderItsBareName) {
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  for (const auto& f : kuv::schemas::kSchemaFiles) {
    SCOPED_TRACE(std::string(f.name));
    const auto* file = pool->FindFileByName(std::string(f.name));
    // ASSERT because file is dereferenced below. It leaves the whole test, so manifest entries
    // after the first failure are not looked at.
    ASSERT_NE(file, nullptr) << "schema file did not build in the generated pool";
    EXPECT_EQ(pool->FindFileByName(std::string(f.dir) + "/" + std::string(f.name)), nullptr);
    // Every message type of the file has its generated prototype.
    for (int i = 0; i < file->message_type_count(); ++i) {
      EXPECT_NE(MessageFactory::generated_factory()->GetPrototype(file->message_type(i)), nullptr)
          << file->message_type(i)->full_name();
    }
  }
}

TEST(Registration, OptionsImportsOnlyTheDescriptorSchema) {
  const auto* file = DescriptorPool::generated_pool()->FindFileByName("options.proto");
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(file->dependency_count(), 1);
  EXPECT_EQ(file->dependency(0)->name(), "google/protobuf/descriptor.proto");
  EXPECT_EQ(file->package(), "");
  // Compares addresses, not contents: the factory must hand out the very object that
  // default_instance() returns.
  EXPECT_EQ(MessageFactory::generated_factory()->GetPrototype(IpAddr::descriptor()),
            &IpAddr::default_instance());
}

TEST(Encoding, KnownByteStrings) {
  IpAddr addr;
  addr.set_addr("10.0.0.1");
  addr.set_type(V4);
  // 0x0A is field 1, length-delimited (1<<3|2), followed by length 8. 0x10 is field 2 as a varint.
  // V4 is 0 and also the default, yet it is written because it was set: presence decides, not the
  // value.
  EXPECT_EQ(addr.SerializeAsString(),
            Bytes({0x0A, 0x08, '1', '0', '.', '0', '.', '0', '.', '1', 0x10, 0x00}));

  AlertOptions alert;
  alert.set_level(ALERT_HIGH);
  alert.set_name("System-VS-Alert");
  std::string wire = alert.SerializeAsString();
  // 0x22 is 4<<3|2, and 15 is the length of the name. threshold and cfg_scope were not set, so
  // their defaults stay off the wire.
  EXPECT_EQ(wire, Bytes({0x08, 0x03, 0x22, 15}) + "System-VS-Alert");  // fields 1 and 4 only

  MetricsRuleOptions rule;
  rule.add_high_wms(75.0);
  rule.add_high_wms(90.0);
  wire = rule.SerializeAsString();
  // Each record is one key byte plus an eight-byte double, so 2 * 9 = 18 and the second key sits
  // at offset 9. The key 0x19 is 3<<3|1, field 3 as fixed64. A packed list would have one key and
  // a length.
  ASSERT_EQ(wire.size(), 18u);  // two unpacked records
  EXPECT_EQ(static_cast<unsigned char>(wire[0]), 0x19);
  EXPECT_EQ(static_cast<unsigned char>(wire[9]), 0x19);

  MetricsOptions opts;
  opts.add_indexes(METRIC_TIMESTAMP);
  opts.add_indexes(POOL_KEY);
  EXPECT_EQ(opts.SerializeAsString(), Bytes({0x20, 0x01, 0x20, 0x03}));

  MetricsAnomalyzerOptions anomaly;
  anomaly.add_anomaly_model_opts()->set_anomaly_model(HOLTWINTERS_AT_AS);
  anomaly.add_anomaly_model_opts();
  anomaly.set_skip_eval_period(false);
  anomaly.set_anomaly_interpretation(COMBINE_MODELS_ALL);
  // The first element is 0A 02 08 04 and the untouched second one is 0A 00, so an empty element
  // still counts. The explicitly set false and the enum value 0 follow as 10 00 and 20 00.
  EXPECT_EQ(anomaly.SerializeAsString(),
            Bytes({0x0A, 0x02, 0x08, 0x04, 0x0A, 0x00, 0x10, 0x00, 0x20, 0x00}));

  IpAddrPrefix prefix;
  prefix.mutable_ip_addr()->set_addr("a");
  prefix.mutable_ip_addr()->set_type(DNS);
  prefix.set_mask(-1);  // a negative int32 takes ten bytes
  // The inner address takes five bytes (0A 01 'a' 10 01). The mask is sign-extended to 64 bits,
  // and seven bits per byte give nine FF bytes and a last 01 for the one remaining bit.
  EXPECT_EQ(prefix.SerializeAsString(),
            Bytes({0x0A, 0x05, 0x0A, 0x01, 'a', 0x10, 0x01, 0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                   0xFF, 0xFF, 0xFF, 0x01}));
}

TEST(Encoding, ParsingAcceptsAnyOrderLastValueWinsAndPackedRepeats) {
  IpAddr addr;
  // type first, addr twice: the last addr wins.
  ASSERT_TRUE(addr.ParseFromString(Bytes({0x10, 0x02, 0x0A, 0x01, 'x', 0x0A, 0x01, 'y'})));
  EXPECT_EQ(addr.addr(), "y");
  EXPECT_EQ(addr.type(), V6);

  MetricsOptions opts;  // packed form of indexes {1, 2}, then one unpacked 3
  // 0x22 is field 4 length-delimited, the packed form; 0x20 is the same field as a single varint.
  // The parser takes both for a repeated scalar and appends in arrival order, although the writer
  // emits the unpacked form.
  ASSERT_TRUE(opts.ParseFromString(Bytes({0x22, 0x02, 0x01, 0x02, 0x20, 0x03})));
  EXPECT_THAT(opts.indexes(), ::testing::ElementsAre(METRIC_TIMESTAMP, METRIC_PERIOD, POOL_KEY));
}

TEST(UnknownData, UnknownEnumNumbersAndFieldsAreKeptAndWrittenBack) {
  struct Case {
    const char* what;
    std::string wire;
  };
  // The keys decode as field 6 varint (0x30), field 111 varint (F8 06 is 888 = 111<<3) and field 7
  // fixed32 (0x3D). In each case the unknown part already comes last, which is why the output can
  // equal the input byte for byte.
  const Case cases[] = {
      {"table_id 40 is not a MetricsTableId", Bytes({0x30, 40})},
      {"field number of a newer schema", Bytes({0x08, 0x65, 0xF8, 0x06, 0x07})},
      {"known number with another wire type", Bytes({0x3D, 1, 2, 3, 4})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MetricsOptions opts;
    ASSERT_TRUE(opts.ParseFromString(c.wire));
    EXPECT_FALSE(opts.unknown_fields().empty());
    EXPECT_EQ(opts.SerializeAsString(), c.wire);
  }

  MetricsOptions opts;
  ASSERT_TRUE(opts.ParseFromString(Bytes({0x30, 40})));
  // An undeclared enum number leaves the field absent, so the getter falls back to the default.
  // The raw 40 can be reached through the unknown fields alone.
  EXPECT_FALSE(opts.has_table_id());
  EXPECT_EQ(opts.table_id(), METRICS_TABLE_NONE);
  const UnknownFieldSet& unknown = opts.GetReflection()->GetUnknownFields(opts);
  ASSERT_EQ(unknown.field_count(), 1);
  EXPECT_EQ(unknown.field(0).number(), 6);
  EXPECT_EQ(unknown.field(0).varint(), 40u);

  // A packed repeated enum with one invalid member keeps the valid ones.
  MetricsOptions packed;
  // Three one-byte varints: 1, 99 and 2. 99 leaves the list and becomes a separate varint of field
  // 4, so its position between the valid members is lost.
  ASSERT_TRUE(packed.ParseFromString(Bytes({0x22, 0x03, 0x01, 99, 0x02})));
  EXPECT_THAT(packed.indexes(), ::testing::ElementsAre(METRIC_TIMESTAMP, METRIC_PERIOD));
  const UnknownFieldSet& u2 = packed.GetReflection()->GetUnknownFields(packed);
  ASSERT_EQ(u2.field_count(), 1);
  EXPECT_EQ(u2.field(0).number(), 4);
  EXPECT_EQ(u2.field(0).varint(), 99u);
}

TEST(RequiredFields, InitializationFollowsTheRequiredFieldsOfTheTree) {
  IpAddr empty;
  // The partial parse skips the check for required fields; ParseFromString runs it after reading
  // and returns false, as the next check shows.
  ASSERT_TRUE(empty.ParsePartialFromString(""));
  EXPECT_FALSE(empty.IsInitialized());
  EXPECT_FALSE(IpAddr().ParseFromString(""));  // the checking parse fails
  MetricsOptions no_required;
  EXPECT_TRUE(no_required.ParseFromString(""));

  IpAddrPrefix prefix;
  prefix.set_mask(24);
  prefix.mutable_ip_addr()->set_addr("10.0.0.0");
  EXPECT_FALSE(prefix.IsInitialized());
  // The error text gives the dotted path from the outer message down to the missing field, so a
  // nested gap can be located.
  EXPECT_THAT(prefix.InitializationErrorString(), ::testing::HasSubstr("ip_addr.type"));

  // type 3 is no IpAddrType: the partial parse keeps it unknown, the checking
  // parse fails because type is required.
  const std::string wire = Bytes({0x0A, 0x01, 'h', 0x10, 0x03});
  IpAddr partial;
  ASSERT_TRUE(partial.ParsePartialFromString(wire));
  EXPECT_FALSE(partial.has_type());
  // The unknown type follows the known addr in the input, so writing known fields first and
  // unknown ones after gives the same bytes.
  EXPECT_EQ(partial.SerializePartialAsString(), wire);
  EXPECT_FALSE(IpAddr().ParseFromString(wire));

  MetricRespLatencyTimeInterval bucket;
  bucket.set_start(METRIC_RESP_TIME_400);
  EXPECT_FALSE(bucket.IsInitialized());
}

TEST(Defaults, UnsetFieldsReadTheirSchemaDefaults) {
  const AlertOptions alert;
  EXPECT_EQ(alert.level(), ALERT_LOW);
  EXPECT_EQ(alert.threshold(), 1u);
  EXPECT_EQ(alert.cfg_scope(), ALERT_CONFIG_SCOPE_TENANT);
  EXPECT_EQ(alert.name(), "System-Default");
  // A readable default does not satisfy a required field; IsInitialized() looks at presence.
  EXPECT_FALSE(alert.IsInitialized());
  AlertOptions named;
  named.set_name("x");
  named.clear_name();
  // Clearing a string brings back its schema default, not an empty string.
  EXPECT_EQ(named.name(), "System-Default");

  const MetricsAnomalyModelOptions model;
  EXPECT_EQ(model.anomaly_model(), EXPONENTIAL_WEIGHTED_MOVING_AVG);
  EXPECT_DOUBLE_EQ(model.alpha(), 0.22);
  EXPECT_DOUBLE_EQ(model.beta(), 0.00034);
  EXPECT_DOUBLE_EQ(model.gamma(), 0.22);
  EXPECT_DOUBLE_EQ(model.delta(), 0.22);
  EXPECT_EQ(model.seasonality(), 0);
  EXPECT_FALSE(model.has_alpha());

  const MetricsOptions opts;
  EXPECT_EQ(opts.metrics_obj_type(), METRICS_OBJ_TYPE_UNKNOWN);
  EXPECT_EQ(opts.archive_policy(), METRICS_DB_TABLE_ARCHIVE_ALL);
  EXPECT_EQ(opts.table_id(), METRICS_TABLE_NONE);

  EXPECT_TRUE(MetricsRuleOptions().only_positive_anomalies());
  EXPECT_EQ(MetricsRuleOptions().rule_type(), GENERATE_EVENT_WITH_LOW_WM);
  EXPECT_EQ(MetricIdOptions().metrics_obj_type(), 100);
  EXPECT_TRUE(MetricIdOptions().is_hs_contributor());
  EXPECT_EQ(IpAddr().type(), V4);
  EXPECT_EQ(IpAddr().addr(), "");
  // The partial form is used because required fields are unset. The empty result shows that
  // defaults are supplied by the reader and never sent.
  EXPECT_EQ(AlertOptions().SerializePartialAsString(), "");
}

TEST(Enums, ValidityAndLimitsFollowTheSchemaNumbers) {
  for (int n : {0, 1, 5, 60, 300, 3600, 7200, 86400, 604800, 2592000, 31556925}) {
    EXPECT_TRUE(MetricPeriod_IsValid(n)) << n;
  }
  // Validity is membership in the declared set, not a range test: 2 lies between the valid 1 and 5
  // and is still refused.
  for (int n : {2, 31536000, -1}) EXPECT_FALSE(MetricPeriod_IsValid(n)) << n;
  EXPECT_FALSE(MetricsObjType_IsValid(106));
  EXPECT_FALSE(MetricsTableId_IsValid(9));
  EXPECT_FALSE(MetricsDataObjIdType_IsValid(3));
  EXPECT_FALSE(AnomalyModels_IsValid(3));
  EXPECT_FALSE(VinfraErrCategory_IsValid(0));
  EXPECT_TRUE(AttackCategory_IsValid(1));
  EXPECT_FALSE(AggregateType_IsValid(102));
  EXPECT_EQ(MetricsObjType_MIN, 100);
  EXPECT_EQ(MetricsObjType_MAX, 140);
  // ARRAYSIZE is MAX + 1, the size of an array indexed directly by enum number. It does not count
  // the values: 106 lies inside the limits and is not declared.
  EXPECT_EQ(MetricsObjType_ARRAYSIZE, 141);
  EXPECT_EQ(MetricsIndexes_descriptor()->value_count(), 26);
  EXPECT_EQ(MetricsDerivationFn_descriptor()->value_count(), 45);
  EXPECT_EQ(MetricUnits_Name(SEC), "SEC");
  MetricsDerivationFn fn{};
  ASSERT_TRUE(MetricsDerivationFn_Parse("SUBSTRACT_ALL_FROM_FIRST", &fn));
  EXPECT_EQ(fn, 19);
}

TEST(Utf8, InvalidTextIsReportedUnderTheFieldNameAndKept) {
  // Routing and capture have to be in place before the parse, since the library logs the bad text
  // while parsing. Otherwise the ERROR line would not reach the capture.
  kuv::infra::RouteProtobufLog();
  kuv::testing::LogCapture capture;
  // The string holds FF FE, bytes that cannot occur in UTF-8. The trailing 10 00 supplies the
  // required type, so the checking parse can succeed in spite of the text.
  const std::string wire = Bytes({0x0A, 0x02, 0xFF, 0xFE, 0x10, 0x00});
  IpAddr addr;
  ASSERT_TRUE(addr.ParseFromString(wire));
  EXPECT_EQ(addr.addr(), Bytes({0xFF, 0xFE}));
  EXPECT_TRUE(capture.Contains(google::GLOG_ERROR, "IpAddr.addr"));
  EXPECT_EQ(addr.SerializeAsString(), wire);  // written unchanged
}

using ChecksDeathTest = ::testing::Test;

// The threadsafe style starts the test binary anew for each death statement, so log routing is set
// up inside the statements that expect the fatal exit status.
TEST_F(ChecksDeathTest, CallsOutsideTheContractEndTheProcess) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(
      {
        kuv::infra::RouteProtobufLog();
        IpAddr a;
        a.set_addr("x");
        a.MergeFrom(a);
      },
      ::testing::ExitedWithCode(kuv::infra::kFatalExitStatus), "CHECK failed");
  // EXPECT_DEATH accepts any abnormal end, unlike its neighbours, which demand kFatalExitStatus.
  // The pattern looks for the name of the validity check in the output.
  EXPECT_DEATH(
      {
        IpAddr a;
        a.set_type(static_cast<IpAddrType>(7));
      },
      "IsValid");
  // The list holds one element, so index 3 is out of range and the library's bounds check fires.
  EXPECT_EXIT(
      {
        kuv::infra::RouteProtobufLog();
        MetricsOptions o;
        o.add_indexes(METRIC_TIMESTAMP);
        (void)o.indexes(3);
      },
      ::testing::ExitedWithCode(kuv::infra::kFatalExitStatus), "CHECK failed");
}

}  // namespace
