// Application profile schemas: network, compression and persistence profiles,
// micro services and analytics policies. Covers what a transcription can get
// wrong beyond names and numbers: declared defaults, declaration order,
// required fields, enum number sets, option values and worked encodings.

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "analytics_policy.pb.h"
#include "application_persistence_profile.pb.h"
#include "compression_profile.pb.h"
#include "micro_service.pb.h"
#include "network_profile.pb.h"
#include "options.pb.h"
#include "schema_test_support.h"

namespace {

using namespace kuv::testing::schema;

// One enum under test. accepted holds the numbers the enum should declare, and probe_from to
// probe_to is an inclusive window that should reach past both ends of that list so rejected
// neighbours are tried too. min, max and array_size carry the generated _MIN, _MAX and _ARRAYSIZE
// constants, not the expected ones. Callers fill it by position, so the order of the members
// matters.
struct EnumCase {
  const EnumDescriptor* descriptor;
  bool (*is_valid)(int);
  std::vector<int> accepted;
  int probe_from;
  int probe_to;
  int min, max, array_size;
};

// Compares a generated enum with hand-written numbers. The min, max and array_size arguments are
// the expectations, while the members of the same names in c are what the generated header says.
// Failures carry the enum's name through the scoped trace.
void ExpectEnumNumbers(const EnumCase& c, int min, int max, int array_size) {
  SCOPED_TRACE(c.descriptor->name());
  // Both ends are probed. With accepted {1, 2} and a window of -1 to 4, the numbers -1, 0, 3 and 4
  // must be rejected, while 1 and 2 must be valid.
  for (int n = c.probe_from; n <= c.probe_to; ++n) {
    const bool want = std::find(c.accepted.begin(), c.accepted.end(), n) != c.accepted.end();
    EXPECT_EQ(c.is_valid(n), want) << n;
  }
  // The loop cannot see a value declared outside the window, nor an alias that reuses a number,
  // but either would raise value_count above the length of accepted. A failed ASSERT here leaves
  // only this helper, so the calling test goes on with its next enum.
  ASSERT_EQ(c.descriptor->value_count(), static_cast<int>(c.accepted.size()));
  EXPECT_EQ(c.min, min);
  EXPECT_EQ(c.max, max);
  EXPECT_EQ(c.array_size, array_size);
}

// Finds a varint that the parser kept in the unknown field set, which is where proto2 puts an enum
// number the schema does not declare. The first entry with the right number and wire type wins.
int UnknownVarint(const Message& m, int number) {
  const UnknownFieldSet& u = m.GetReflection()->GetUnknownFields(m);
  for (int i = 0; i < u.field_count(); ++i) {
    // The type check has to come before varint() is read, because an unknown field with the same
    // number may hold another wire type.
    if (u.field(i).number() == number && u.field(i).type() == google::protobuf::UnknownField::TYPE_VARINT) {
      return static_cast<int>(u.field(i).varint());
    }
  }
  // -1 means nothing was found. It cannot be told from a stored varint that casts to -1, so
  // callers should look for small non-negative numbers, as the tests below do.
  return -1;
}

// ---- file frames ------------------------------------------------------------------

TEST(ApplicationProfileFiles, ImportsAndDeclarationOrder) {
  // Expected outline of one .proto file. In the rows below, names lists the messages in
  // declaration order and then the enums, and imports keeps the order of the import statements, so
  // swapping two imports in a file fails the test.
  struct Frame {
    const char* file;
    std::vector<std::string> imports;
    std::vector<std::string> names;
  };
  const Frame frames[] = {
      {"network_profile.proto",
       {"common.proto", "options.proto"},
       {"UDPFastPathProfile", "UDPProxyProfile", "TCPFastPathProfile", "TCPProxyProfile",
        "NetworkProfileUnion", "NetworkProfile", "IdleConnectionType", "CongestionAlgo"}},
      {"compression_profile.proto",
       {"options.proto", "common.proto"},
       {"CompressionFilter", "CompressionProfile", "CompressionFilterLevel", "CompressionType"}},
      {"application_persistence_profile.proto",
       {"options.proto"},
       {"IPPersistenceProfile", "HttpCookiePersistenceKey", "HttpCookiePersistenceProfile",
        "AppCookiePersistenceProfile", "HdrPersistenceProfile", "ApplicationPersistenceProfile",
        "PersistenceProfileType", "PersistentServerHMDownRecovery"}},
      {"micro_service.proto", {"options.proto"}, {"MicroServiceContainer", "MicroService"}},
      {"analytics_policy.proto",
       {"options.proto", "match.proto"},
       {"ClientLogFilter", "FullClientLogs", "MetricsRealTimeUpdate", "ClientInsightsSampling",
        "AnalyticsPolicy", "PoolAnalyticsPolicy", "MetricsMgrPorts", "ClientInsights"}},
  };
  for (const auto& f : frames) {
    SCOPED_TRACE(f.file);
    // The generated pool knows a file by the path given to protoc, so these names must match that
    // path exactly. The ASSERT ends the whole test at the first file it cannot find, which also
    // protects the dereferences below.
    const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName(f.file);
    ASSERT_NE(file, nullptr);
    // With an empty package the generated classes land in the global namespace, which is why the
    // tests name them without a qualifier.
    EXPECT_EQ(file->package(), "");
    EXPECT_EQ(Imports(file), f.imports);
    EXPECT_EQ(Names(file), f.names);
    EXPECT_EQ(file->service_count(), 0);
    // A size of zero means that no file option is set at all, custom ones included.
    EXPECT_EQ(file->options().ByteSizeLong(), 0u);
  }
}

// Descriptors list fields as they were declared, whereas the serializer goes by field number.
// Reordering fields in a .proto therefore leaves the encoded bytes alone and would slip past the
// encoding tests; only a check on the descriptor catches it.
TEST(ApplicationProfileFiles, FieldsOutOfNumberOrderKeepTheirDeclarationOrder) {
  struct Order {
    const Descriptor* message;
    std::vector<int> numbers;
  };
  // Each list reads from top to bottom of the message. TCPProxyProfile, for example, declares
  // fields 13 and 14 straight after 1, and NetworkProfile declares 4 last, after 99 and 100.
  const Order orders[] = {
      {TCPProxyProfile::descriptor(), {1, 13, 14, 4, 5, 6, 7, 9, 15, 10, 11, 12, 16, 17, 18, 19, 20, 21, 22}},
      {NetworkProfile::descriptor(), {1, 2, 3, 99, 100, 4}},
      {CompressionFilter::descriptor(), {1, 2, 3, 4, 10, 9, 8, 5, 7, 6}},
      {CompressionProfile::descriptor(), {1, 2, 3, 4, 5}},
      {ApplicationPersistenceProfile::descriptor(), {1, 2, 7, 4, 5, 6, 8, 9, 98, 99, 100}},
      {AnalyticsPolicy::descriptor(), {1, 2, 8, 10, 3, 5, 7, 4, 11}},
      {MicroService::descriptor(), {1, 2, 3, 4, 5, 6, 7, 8, 99, 100}},
  };
  for (const auto& o : orders) {
    EXPECT_EQ(DeclaredNumbers(o.message), o.numbers) << o.message->name();
  }
}

// Checks defaults through the descriptor because a getter cannot show whether one was declared: a
// bool with no default reads false, just like one declared false. The expected text uses value
// names for enums and keeps the quotes around strings. An empty list stands for a message that
// declares no defaults.
TEST(ApplicationProfileFiles, DeclaredDefaults) {
  ExpectDeclaredDefaults(UDPFastPathProfile::descriptor(),
                         {{"session_idle_timeout", "10"}, {"per_pkt_loadbalance", "false"}, {"snat", "true"}});
  ExpectDeclaredDefaults(UDPProxyProfile::descriptor(), {{"session_idle_timeout", "10"}});
  ExpectDeclaredDefaults(TCPFastPathProfile::descriptor(),
                         {{"session_idle_timeout", "300"}, {"enable_syn_protection", "false"}});
  ExpectDeclaredDefaults(TCPProxyProfile::descriptor(),
                         {{"automatic", "true"},
                          {"idle_connection_type", "KEEP_ALIVE"},
                          {"idle_connection_timeout", "600"},
                          {"ignore_time_wait", "false"},
                          {"time_wait_delay", "2000"},
                          {"max_retransmissions", "8"},
                          {"max_syn_retransmissions", "8"},
                          {"receive_window", "64"},
                          {"use_interface_mtu", "true"},
                          {"nagles_algorithm", "false"},
                          {"ip_dscp", "0"},
                          {"cc_algo", "CC_ALGO_NEW_RENO"},
                          {"aggressive_congestion_avoidance", "false"},
                          {"slow_start_scaling_factor", "4"},
                          {"congestion_recovery_scaling_factor", "2"},
                          {"reassembly_queue_size", "0"}});
  ExpectDeclaredDefaults(NetworkProfileUnion::descriptor(), {{"type", "PROTOCOL_TYPE_TCP_PROXY"}});
  ExpectDeclaredDefaults(NetworkProfile::descriptor(), {{"connection_mirror", "false"}});

  ExpectDeclaredDefaults(CompressionFilter::descriptor(), {{"match", "IS_IN"}, {"level", "NORMAL_COMPRESSION"}});
  ExpectDeclaredDefaults(CompressionProfile::descriptor(),
                         {{"compression", "false"},
                          {"remove_accept_encoding_header", "true"},
                          {"compressible_content_uuid", "\"System-Compressible-Content-Types\""},
                          {"type", "AUTO_COMPRESSION"}});

  ExpectDeclaredDefaults(IPPersistenceProfile::descriptor(), {{"ip_persistent_timeout", "5"}});
  ExpectDeclaredDefaults(HttpCookiePersistenceKey::descriptor(), {});
  ExpectDeclaredDefaults(HttpCookiePersistenceProfile::descriptor(), {{"always_send_cookie", "false"}});
  ExpectDeclaredDefaults(AppCookiePersistenceProfile::descriptor(), {{"timeout", "20"}});
  ExpectDeclaredDefaults(HdrPersistenceProfile::descriptor(), {});
  ExpectDeclaredDefaults(ApplicationPersistenceProfile::descriptor(),
                         {{"server_hm_down_recovery", "HM_DOWN_PICK_NEW_SERVER"},
                          {"persistence_type", "PERSISTENCE_TYPE_CLIENT_IP_ADDRESS"},
                          {"is_federated", "false"}});

  ExpectDeclaredDefaults(MicroServiceContainer::descriptor(), {});
  ExpectDeclaredDefaults(MicroService::descriptor(), {});

  ExpectDeclaredDefaults(ClientLogFilter::descriptor(),
                         {{"all_headers", "false"}, {"enabled", "false"}, {"duration", "30"}});
  ExpectDeclaredDefaults(FullClientLogs::descriptor(),
                         {{"enabled", "false"}, {"duration", "30"}, {"throttle", "10"}});
  ExpectDeclaredDefaults(MetricsRealTimeUpdate::descriptor(), {{"enabled", "false"}, {"duration", "30"}});
  ExpectDeclaredDefaults(ClientInsightsSampling::descriptor(), {});
  ExpectDeclaredDefaults(AnalyticsPolicy::descriptor(),
                         {{"udf_log_throttle", "10"},
                          {"significant_log_throttle", "10"},
                          {"client_insights", "NO_INSIGHTS"},
                          {"all_headers", "false"},
                          {"enabled", "true"}});
  ExpectDeclaredDefaults(PoolAnalyticsPolicy::descriptor(), {{"enable_realtime_metrics", "false"}});
}

// Each window starts below the lowest number and ends above the highest, and the three trailing
// arguments are the expected minimum, maximum and array size. The array size is the maximum plus
// one, not the count of values: CongestionAlgo has a maximum of 3 and a size of 4.
TEST(ApplicationProfileFiles, EnumNumberSets) {
  ExpectEnumNumbers({IdleConnectionType_descriptor(), IdleConnectionType_IsValid, {1, 2}, -1, 4,
                     IdleConnectionType_MIN, IdleConnectionType_MAX, IdleConnectionType_ARRAYSIZE},
                    1, 2, 3);
  ExpectEnumNumbers({CongestionAlgo_descriptor(), CongestionAlgo_IsValid, {1, 2, 3}, -1, 5, CongestionAlgo_MIN,
                     CongestionAlgo_MAX, CongestionAlgo_ARRAYSIZE},
                    1, 3, 4);
  ExpectEnumNumbers({CompressionFilterLevel_descriptor(), CompressionFilterLevel_IsValid, {1, 2, 3}, -1, 5,
                     CompressionFilterLevel_MIN, CompressionFilterLevel_MAX, CompressionFilterLevel_ARRAYSIZE},
                    1, 3, 4);
  ExpectEnumNumbers({CompressionType_descriptor(), CompressionType_IsValid, {1, 2}, -1, 4, CompressionType_MIN,
                     CompressionType_MAX, CompressionType_ARRAYSIZE},
                    1, 2, 3);
  ExpectEnumNumbers({PersistenceProfileType_descriptor(), PersistenceProfileType_IsValid, {1, 2, 3, 4, 5, 6, 7}, -1,
                     9, PersistenceProfileType_MIN, PersistenceProfileType_MAX, PersistenceProfileType_ARRAYSIZE},
                    1, 7, 8);
  ExpectEnumNumbers({PersistentServerHMDownRecovery_descriptor(), PersistentServerHMDownRecovery_IsValid,
                     {1, 2, 3}, -1, 5, PersistentServerHMDownRecovery_MIN, PersistentServerHMDownRecovery_MAX,
                     PersistentServerHMDownRecovery_ARRAYSIZE},
                    1, 3, 4);
  // Sparse numbers: four values spread over 5009 to 5034. The window of 5000 to 5040 also probes
  // the gap from 5010 to 5031, and the array size is 5035 although only four values exist.
  ExpectEnumNumbers({MetricsMgrPorts_descriptor(), MetricsMgrPorts_IsValid, {5009, 5032, 5033, 5034}, 5000,
                     5040, MetricsMgrPorts_MIN, MetricsMgrPorts_MAX, MetricsMgrPorts_ARRAYSIZE},
                    5009, 5034, 5035);
  // The set has a hole at 1, which must be rejected although it lies between the minimum and the
  // maximum. Zero is a declared value here, so the window starts at -2.
  ExpectEnumNumbers({ClientInsights_descriptor(), ClientInsights_IsValid, {0, 2, 3}, -2, 5, ClientInsights_MIN,
                     ClientInsights_MAX, ClientInsights_ARRAYSIZE},
                    0, 3, 4);
  // A field of MetricsMgrPorts without a default reads the first value.
  EXPECT_EQ(MetricsMgrPorts_descriptor()->value(0)->number(), 5009);
}

// ---- network_profile.proto ------------------------------------------------------------

TEST(NetworkProfileSchema, EmptyProfilesReadTheirDefaultsAndWriteNothing) {
  TCPProxyProfile tcp;
  // Proto2 writes a field only when it has been set, so the defaults read below come from the
  // generated code and take no bytes on the wire.
  EXPECT_EQ(tcp.SerializeAsString(), "");
  EXPECT_TRUE(tcp.automatic());
  EXPECT_EQ(tcp.idle_connection_type(), KEEP_ALIVE);
  EXPECT_EQ(tcp.idle_connection_timeout(), 600);
  EXPECT_EQ(tcp.time_wait_delay(), 2000);
  EXPECT_EQ(tcp.max_retransmissions(), 8);
  EXPECT_EQ(tcp.max_syn_retransmissions(), 8);
  EXPECT_EQ(tcp.receive_window(), 64);
  EXPECT_TRUE(tcp.use_interface_mtu());
  // This field declares no default, so it reads as the type's zero. The same holds for
  // reorder_threshold and min_rexmt_timeout below.
  EXPECT_EQ(tcp.max_segment_size(), 0);
  EXPECT_EQ(tcp.cc_algo(), CC_ALGO_NEW_RENO);
  EXPECT_EQ(tcp.reorder_threshold(), 0u);
  EXPECT_EQ(tcp.min_rexmt_timeout(), 0u);
  EXPECT_EQ(tcp.slow_start_scaling_factor(), 4u);
  EXPECT_EQ(tcp.congestion_recovery_scaling_factor(), 2u);
  EXPECT_EQ(TCPFastPathProfile().session_idle_timeout(), 300);
  EXPECT_EQ(UDPFastPathProfile().session_idle_timeout(), 10);
  EXPECT_TRUE(UDPFastPathProfile().snat());
  EXPECT_EQ(UDPProxyProfile().session_idle_timeout(), 10);

  // A field set to its default is present and written.
  tcp.set_automatic(true);
  tcp.set_idle_connection_timeout(600);
  // 0x08 is the tag of field 1 with value 1. 0x70 is the tag of field 14 (14 * 8 + 0), and 600 is
  // 4 * 128 + 88, giving 0xD8 (88 with the continuation bit) and then 0x04.
  EXPECT_EQ(tcp.SerializeAsString(), Bytes({0x08, 0x01, 0x70, 0xD8, 0x04}));
  // A negative ip_dscp takes ten bytes.
  TCPProxyProfile dscp;
  // The number is sign-extended to 64 bits before it is encoded. Nine bytes of 0xFF carry 63 bits
  // and the final 0x01 carries the last one; 0x60 in front is the tag of field 12.
  dscp.set_ip_dscp(-1);
  EXPECT_EQ(dscp.SerializeAsString(),
            Bytes({0x60, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
}

TEST(NetworkProfileSchema, UnionTypeIsRequiredAndSubProfilesCoexist) {
  NetworkProfileUnion u;
  EXPECT_EQ(u.type(), PROTOCOL_TYPE_TCP_PROXY);
  // Reading type() yields the default, but a required field counts as present only after it has
  // been set, even if it is set to that same default.
  EXPECT_FALSE(u.IsInitialized());
  u.set_type(PROTOCOL_TYPE_TCP_PROXY);
  EXPECT_TRUE(u.IsInitialized());
  // The value is zero, yet it is written, because presence and not the value decides what goes on
  // the wire.
  EXPECT_EQ(u.SerializeAsString(), Bytes({0x08, 0x00}));

  // Every sub-profile may be present whatever the type; changing type drops none.
  u.mutable_tcp_proxy_profile();
  u.mutable_tcp_fast_path_profile();
  u.mutable_udp_fast_path_profile();
  u.mutable_udp_proxy_profile();
  u.set_type(PROTOCOL_TYPE_UDP_PROXY);
  // The sub-profiles are separate optional messages and not members of a oneof, so setting one
  // clears no other. Code that reads a union has to go by type and cannot infer it from which
  // sub-profile is present.
  EXPECT_TRUE(u.has_tcp_proxy_profile() && u.has_tcp_fast_path_profile() && u.has_udp_fast_path_profile() &&
              u.has_udp_proxy_profile());
  // Type 3 comes first, followed by four empty messages: tags 0x12, 0x1A, 0x22 and 0x2A are fields
  // 2 to 5, each with length zero.
  EXPECT_EQ(u.SerializeAsString(), Bytes({0x08, 0x03, 0x12, 0x00, 0x1A, 0x00, 0x22, 0x00, 0x2A, 0x00}));

  // An undeclared type number leaves the union (and the profile) uninitialized.
  NetworkProfile p;
  // Everything required is there except a usable type: uuid "u", name "n", a two-byte profile
  // holding type = 4, and tenant_uuid "t" as field 100 (tag 802, encoded 0xA2 0x06). The partial
  // parse is needed because the checking one would return false.
  ASSERT_TRUE(p.ParsePartialFromString(
      Bytes({0x0A, 0x01, 'u', 0x12, 0x01, 'n', 0x1A, 0x02, 0x08, 0x04, 0xA2, 0x06, 0x01, 't'})));
  EXPECT_FALSE(p.profile().has_type());
  // The getter falls back to the default, which looks like a real choice of TCP proxy. Only
  // has_type() and the unknown field tell that another number arrived.
  EXPECT_EQ(p.profile().type(), PROTOCOL_TYPE_TCP_PROXY);
  EXPECT_EQ(UnknownVarint(p.profile(), 1), 4);
  EXPECT_FALSE(p.IsInitialized());
  EXPECT_THAT(p.InitializationErrorString(), ::testing::HasSubstr("profile.type"));
}

TEST(NetworkProfileSchema, ProfileWritesInNumberOrder) {
  // The setters run in reverse of the expected output, so the bytes show that the serializer
  // orders by field number and not by the order of the calls.
  NetworkProfile p;
  p.set_connection_mirror(true);
  p.set_tenant_uuid("t");
  p.set_description("d");
  p.mutable_profile()->set_type(PROTOCOL_TYPE_TCP_FAST_PATH);
  p.set_name("n");
  p.set_uuid("u");
  ASSERT_TRUE(p.IsInitialized());
  // connection_mirror is declared last but has number 4 (0x20), so it comes before description
  // (99, tag 0x9A 0x06) and tenant_uuid (100, tag 0xA2 0x06).
  EXPECT_EQ(p.SerializeAsString(), Bytes({0x0A, 0x01, 'u', 0x12, 0x01, 'n', 0x1A, 0x02, 0x08, 0x01, 0x20, 0x01,
                                          0x9A, 0x06, 0x01, 'd', 0xA2, 0x06, 0x01, 't'}));
  for (const char* missing : {"uuid", "name", "profile", "tenant_uuid"}) {
    // Each round works on a fresh copy of the complete profile, so exactly one field is absent and
    // a failure points to that field.
    NetworkProfile q = p;
    q.GetReflection()->ClearField(&q, NetworkProfile::descriptor()->FindFieldByName(missing));
    EXPECT_FALSE(q.IsInitialized()) << missing;
  }
}

TEST(NetworkProfileSchema, Options) {
  const auto& np = NetworkProfile::descriptor()->options();
  EXPECT_EQ(np.GetExtension(m_must), "NetworkProfileCheck");
  EXPECT_EQ(np.GetExtension(m_aci_schema_tag), ACI_MDEVCFG);
  EXPECT_TRUE(np.GetExtension(db_notification));
  EXPECT_TRUE(NetworkProfileUnion::descriptor()->options().GetExtension(m_union));
  EXPECT_EQ(TCPProxyProfile::descriptor()->options().GetExtension(m_default), "TCPProxyProfileDefault");
  for (const Descriptor* d : {UDPFastPathProfile::descriptor(), UDPProxyProfile::descriptor(),
                              TCPFastPathProfile::descriptor()}) {
    // Options count as unset only if their encoded size is zero. That covers every option at once,
    // so adding any option to one of these messages fails here.
    EXPECT_EQ(d->options().ByteSizeLong(), 0u) << d->name();
  }

  const struct {
    const char* field;
    const char* value;
  } unions[] = {
      {"tcp_proxy_profile", "ProtocolType:PROTOCOL_TYPE_TCP_PROXY"},
      {"tcp_fast_path_profile", "ProtocolType:PROTOCOL_TYPE_TCP_FAST_PATH"},
      {"udp_fast_path_profile", "ProtocolType:PROTOCOL_TYPE_UDP_FAST_PATH"},
      {"udp_proxy_profile", "ProtocolType:PROTOCOL_TYPE_UDP_PROXY"},
  };
  for (const auto& u : unions) {
    // Each sub-profile is tied to its type value by a string of the form EnumName:VALUE_NAME.
    // Nothing in protobuf checks that string against the enum, so renaming a value means changing
    // the option and this table as well.
    EXPECT_EQ(Field(NetworkProfileUnion::descriptor(), u.field)->options().GetExtension(union_enum), u.value);
  }
  const auto* type = Field(NetworkProfileUnion::descriptor(), "type");
  EXPECT_TRUE(type->options().GetExtension(f_immutable));

  EXPECT_TRUE(Field(NetworkProfile::descriptor(), "uuid")->options().GetExtension(f_aci_skip));
  const auto& tenant = Field(NetworkProfile::descriptor(), "tenant_uuid")->options();
  EXPECT_EQ(tenant.GetExtension(belongs_to), "Tenant");
  EXPECT_TRUE(tenant.GetExtension(f_aci_skip));
  // HasExtension asks whether the option was written at all. GetExtension would return the
  // extension's default for an unset option and could not tell that from an explicit false.
  EXPECT_FALSE(Field(NetworkProfile::descriptor(), "name")->options().HasExtension(f_aci_skip));

  // Texts with doubled blanks and a missing blank after a full stop.
  EXPECT_EQ(Field(TCPProxyProfile::descriptor(), "ip_dscp")->options().GetExtension(f_description),
            "Controls the value of the Differentiated Services Code Point field inserted in the IP header.  This "
            "has two options:  Set to a specific value, or Pass Through, which uses the incoming DSCP value.");
  EXPECT_EQ(Field(TCPProxyProfile::descriptor(), "ip_dscp")->options().GetExtension(special_values),
            "{ MAX : 'Passthrough' }");
  EXPECT_EQ(Field(NetworkProfile::descriptor(), "connection_mirror")->options().GetExtension(f_description),
            "When enabled, Kuv mirrors all TCP fastpath connections to standby.Applicable only in Legacy HA Mode.");
  const auto& idle = Field(TCPProxyProfile::descriptor(), "idle_connection_timeout")->options();
  EXPECT_EQ(idle.GetExtension(units), SEC);
  EXPECT_EQ(idle.GetExtension(range), "5-3600");
  EXPECT_EQ(Field(TCPProxyProfile::descriptor(), "time_wait_delay")->options().GetExtension(units), MILLISECONDS);
  EXPECT_EQ(Field(TCPProxyProfile::descriptor(), "receive_window")->options().GetExtension(units), KB);
  EXPECT_EQ(Field(TCPProxyProfile::descriptor(), "max_segment_size")->options().GetExtension(units), BYTES);
  EXPECT_EQ(Field(UDPProxyProfile::descriptor(), "session_idle_timeout")->options().GetExtension(introduced_in),
            "17.2.8, 18.1.3");
}

// ---- compression_profile.proto --------------------------------------------------------

TEST(CompressionProfileSchema, PresenceNotValueMakesAProfileInitialized) {
  CompressionProfile p;
  EXPECT_FALSE(p.compression());
  EXPECT_TRUE(p.remove_accept_encoding_header());
  EXPECT_EQ(p.type(), AUTO_COMPRESSION);
  EXPECT_EQ(p.compressible_content_uuid(), "System-Compressible-Content-Types");
  EXPECT_FALSE(p.has_compressible_content_uuid());
  // Nothing has been set yet, so the profile is incomplete although each getter above returned a
  // usable value.
  EXPECT_FALSE(p.IsInitialized());
  p.set_compression(false);
  p.set_remove_accept_encoding_header(true);
  // Two of the three required fields are now present, both holding their default values; type is
  // still missing.
  EXPECT_FALSE(p.IsInitialized());
  p.set_type(AUTO_COMPRESSION);
  EXPECT_TRUE(p.IsInitialized());
  // Field 3 is absent from the output because compressible_content_uuid has only been read, never
  // set. The remaining pairs are compression = 0, remove_accept_encoding_header = 1 and type = 1.
  EXPECT_EQ(p.SerializeAsString(), Bytes({0x08, 0x00, 0x10, 0x01, 0x20, 0x01}));

  // The built-in name set explicitly is present and written as field 3.
  p.set_compressible_content_uuid("System-Compressible-Content-Types");
  const std::string with_name = p.SerializeAsString();
  // The six bytes from before, plus a tag and a length byte, plus the 33 characters of the name.
  ASSERT_EQ(with_name.size(), 6u + 2u + 33u);
  // Field 3 falls between fields 2 and 4, so it starts at offset 4, after two pairs of two bytes.
  // 0x1A is its tag (3 * 8 + 2) and 33 its length.
  EXPECT_EQ(with_name.substr(4, 2), Bytes({0x1A, 33}));
  p.clear_compressible_content_uuid();
  p.set_compressible_content_uuid("x");
  p.Clear();
  // Clearing a string with a declared default brings that default back and does not leave the
  // string empty, even after another value was held.
  EXPECT_EQ(p.compressible_content_uuid(), "System-Compressible-Content-Types");

  // A filter lacking a required field, or holding an address without its type,
  // leaves the whole profile uninitialized.
  p.set_compression(true);
  p.set_remove_accept_encoding_header(false);
  p.set_type(CUSTOM_COMPRESSION);
  // The profile owns the filter, and f stays usable while p is being checked. Each change made
  // through f shows up in the next p.IsInitialized(), which descends into every message that is
  // present.
  CompressionFilter* f = p.add_filter();
  f->set_name("f");
  f->set_index(1);
  EXPECT_EQ(f->level(), NORMAL_COMPRESSION);
  // level reads NORMAL_COMPRESSION but has not been set, and it is required in a filter, so the
  // profile containing that filter is incomplete.
  EXPECT_FALSE(p.IsInitialized());
  f->set_level(NORMAL_COMPRESSION);
  EXPECT_TRUE(p.IsInitialized());
  f->add_ip_addrs()->set_addr("10.0.0.1");
  EXPECT_FALSE(p.IsInitialized());
  // The error text gives the path with list positions, so it shows that the check reached two
  // levels down and that type is what is missing.
  EXPECT_THAT(p.InitializationErrorString(), ::testing::HasSubstr("filter[0].ip_addrs[0].type"));
  f->mutable_ip_addrs(0)->set_type(V4);
  EXPECT_TRUE(p.IsInitialized());
}

TEST(CompressionProfileSchema, FilterWritesInNumberOrderAndKeepsUnknownLevels) {
  CompressionFilter f;
  f.add_ip_addrs()->set_addr("a");
  f.mutable_ip_addrs(0)->set_type(V4);
  f.add_ip_addr_ranges();
  f.add_ip_addr_prefixes();
  f.add_user_agent("u");
  f.set_devices_uuid("d");
  f.set_level(AGGRESSIVE_COMPRESSION);
  f.set_ip_addrs_uuid("g");
  f.set_match(IS_NOT_IN);
  f.set_index(-1);
  f.set_name("n");
  // Fields 1 to 10 appear in ascending order although they were set in roughly the opposite order.
  // index = -1 takes ten bytes after its tag 0x10, and the last entry, field 10 (0x52), holds a
  // five-byte address. The partial form skips the check for required fields, so the empty range
  // and prefix entries may stay incomplete.
  EXPECT_EQ(f.SerializePartialAsString(),
            Bytes({0x0A, 0x01, 'n', 0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x18, 0x01,
                   0x22, 0x01, 'g', 0x2A, 0x01, 'd', 0x30, 0x01, 0x3A, 0x01, 'u', 0x42, 0x00, 0x4A, 0x00, 0x52,
                   0x05, 0x0A, 0x01, 'a', 0x10, 0x00}));

  // 0 and 4 are the nearest numbers on either side of the declared levels 1 to 3.
  for (int level : {0, 4}) {
    CompressionFilter g;
    ASSERT_TRUE(g.ParsePartialFromString(Bytes({0x0A, 0x01, 'n', 0x10, 0x01, 0x30, level})));
    EXPECT_FALSE(g.has_level()) << level;
    EXPECT_EQ(g.level(), NORMAL_COMPRESSION);
    EXPECT_FALSE(g.IsInitialized());
    // The undeclared number survives a round trip. Unknown fields are written after the known
    // ones, and level (6) already followed name (1) and index (2), so the output equals the input
    // byte for byte.
    EXPECT_EQ(g.SerializePartialAsString(), Bytes({0x0A, 0x01, 'n', 0x10, 0x01, 0x30, level}));
  }
  CompressionFilter m;
  ASSERT_TRUE(m.ParsePartialFromString(Bytes({0x18, 0x02})));
  EXPECT_FALSE(m.has_match());
  EXPECT_EQ(UnknownVarint(m, 3), 2);
  CompressionProfile t;
  // type = 3 lies just past the declared 1 and 2. The other two required fields are present, so
  // the unrecognized type alone keeps the profile incomplete.
  ASSERT_TRUE(t.ParsePartialFromString(Bytes({0x08, 0x01, 0x10, 0x01, 0x20, 0x03})));
  EXPECT_FALSE(t.has_type());
  EXPECT_FALSE(t.IsInitialized());
}

TEST(CompressionProfileSchema, Options) {
  const auto& fo = CompressionFilter::descriptor()->options();
  EXPECT_EQ(fo.GetExtension(key), "index");
  EXPECT_EQ(fo.GetExtension(unique), "name");
  EXPECT_EQ(CompressionProfile::descriptor()->options().ByteSizeLong(), 0u);
  EXPECT_EQ(Field(CompressionFilter::descriptor(), "ip_addrs_uuid")->options().GetExtension(refers_to), "IpAddrGroup");
  EXPECT_EQ(Field(CompressionFilter::descriptor(), "devices_uuid")->options().GetExtension(refers_to), "StringGroup");
  EXPECT_EQ(Field(CompressionProfile::descriptor(), "compressible_content_uuid")->options().GetExtension(refers_to),
            "StringGroup");
  EXPECT_EQ(Field(CompressionProfile::descriptor(), "filter")->options().GetExtension(ordered_by), "index");
  EXPECT_EQ(Field(CompressionProfile::descriptor(), "remove_accept_encoding_header")
                ->options()
                .GetExtension(f_description),
            "Offload compression from the servers to KUV. Saves compute cycles on the servers.");
  // These fields carry no option of any kind, so a help text or unit added to one of them has to
  // be reflected here.
  for (const char* bare : {"name", "index", "ip_addrs", "ip_addr_ranges", "ip_addr_prefixes", "user_agent", "level"}) {
    EXPECT_EQ(Field(CompressionFilter::descriptor(), bare)->options().ByteSizeLong(), 0u) << bare;
  }

  const struct {
    const EnumDescriptor* e;
    const char* value;
    const char* text_;
    const char* description;
  } values[] = {
      {CompressionFilterLevel_descriptor(), "AGGRESSIVE_COMPRESSION", "Aggressive",
       "Aggressive compression will use more Kuv CPU, but will provide slightly improved compression percentage"},
      {CompressionFilterLevel_descriptor(), "NORMAL_COMPRESSION", "Normal",
       "Normal compression level uses some Kuv CPU, and provides good compression"},
      {CompressionFilterLevel_descriptor(), "NO_COMPRESSION", "None", "No compression"},
      {CompressionType_descriptor(), "AUTO_COMPRESSION", "Auto",
       "Compression actions based on SE state and Content properties"},
      {CompressionType_descriptor(), "CUSTOM_COMPRESSION", "Custom",
       "Compression actions based on custom compression rules"},
  };
  for (const auto& v : values) {
    const auto* ev = v.e->FindValueByName(v.value);
    // Stops before the lookups below, which would dereference a null pointer if the value name did
    // not exist.
    ASSERT_NE(ev, nullptr) << v.value;
    EXPECT_EQ(ev->options().GetExtension(text), v.text_) << v.value;
    EXPECT_EQ(ev->options().GetExtension(e_description), v.description) << v.value;
  }
}

// ---- application_persistence_profile.proto ----------------------------------------------

TEST(PersistenceProfileSchema, RequiredFieldsAndDefaults) {
  ApplicationPersistenceProfile p;
  EXPECT_EQ(p.persistence_type(), PERSISTENCE_TYPE_CLIENT_IP_ADDRESS);
  EXPECT_EQ(p.server_hm_down_recovery(), HM_DOWN_PICK_NEW_SERVER);
  EXPECT_FALSE(p.is_federated());
  // Reading through an unset sub-message returns a shared default instance and creates nothing, as
  // the has_ check at the end of this block confirms.
  EXPECT_EQ(p.ip_persistence_profile().ip_persistent_timeout(), 5);
  EXPECT_EQ(p.app_cookie_persistence_profile().timeout(), 20);
  // The two cookie profiles differ here: this timeout declares no default and reads 0, while the
  // one in the app cookie profile declares 20.
  EXPECT_EQ(p.http_cookie_persistence_profile().timeout(), 0);
  EXPECT_FALSE(p.http_cookie_persistence_profile().always_send_cookie());
  EXPECT_FALSE(p.has_ip_persistence_profile());

  p.set_uuid("u");
  p.set_name("n");
  EXPECT_FALSE(p.IsInitialized());  // the declared default does not count
  p.set_persistence_type(PERSISTENCE_TYPE_CLIENT_IP_ADDRESS);
  EXPECT_TRUE(p.IsInitialized());
  // Calling a mutable_ accessor is enough to make a sub-message present, and from then on its own
  // required fields count towards the parent. An absent sub-message is not checked.
  p.mutable_hdr_persistence_profile();  // prst_hdr_name optional here
  EXPECT_TRUE(p.IsInitialized());
  p.mutable_app_cookie_persistence_profile();  // ...but required here
  EXPECT_FALSE(p.IsInitialized());
  p.mutable_app_cookie_persistence_profile()->set_prst_hdr_name("JSESSIONID");
  EXPECT_TRUE(p.IsInitialized());

  // Written in number order: 4 before 7 although 7 is declared first.
  ApplicationPersistenceProfile w;
  w.set_server_hm_down_recovery(HM_DOWN_ABORT_CONNECTION);
  w.set_persistence_type(PERSISTENCE_TYPE_TLS);
  w.set_is_federated(false);
  // persistence_type = 3 under tag 0x20, server_hm_down_recovery = 2 under 0x38, then is_federated
  // as field 98 (tag 784, encoded 0x90 0x06) with an explicit zero. uuid and name are missing,
  // hence the partial form.
  EXPECT_EQ(w.SerializePartialAsString(), Bytes({0x20, 0x03, 0x38, 0x02, 0x90, 0x06, 0x00}));

  // Key records keep their order; merging appends.
  HttpCookiePersistenceProfile a;
  a.add_key()->set_name("k2");
  a.mutable_key(0)->set_aes_key(Bytes({0x00, 0xFF}));
  HttpCookiePersistenceProfile b;
  b.add_key()->set_name("k1");
  // Merging a repeated field adds the other list at the end. It neither sorts nor compares names,
  // so "k2" stays ahead of "k1".
  a.MergeFrom(b);
  ASSERT_EQ(a.key_size(), 2);
  EXPECT_EQ(a.key(0).name(), "k2");
  EXPECT_EQ(a.key(1).name(), "k1");
}

TEST(PersistenceProfileSchema, UndeclaredEnumNumbersStayUnknown) {
  // The neighbours of the declared range 1 to 7. uuid and name are supplied so that
  // persistence_type is the only thing that can keep the message incomplete.
  for (int n : {0, 8}) {
    ApplicationPersistenceProfile p;
    ASSERT_TRUE(p.ParsePartialFromString(Bytes({0x0A, 0x01, 'u', 0x12, 0x01, 'n', 0x20, n})));
    EXPECT_FALSE(p.has_persistence_type()) << n;
    EXPECT_EQ(UnknownVarint(p, 4), n);
    EXPECT_FALSE(p.IsInitialized());
    EXPECT_EQ(p.SerializePartialAsString(), Bytes({0x0A, 0x01, 'u', 0x12, 0x01, 'n', 0x20, n}));
  }
  ApplicationPersistenceProfile r;
  // 0x38 is field 7, and 4 is one past the highest recovery value.
  ASSERT_TRUE(r.ParsePartialFromString(Bytes({0x38, 0x04})));
  EXPECT_FALSE(r.has_server_hm_down_recovery());
  EXPECT_EQ(UnknownVarint(r, 7), 4);
}

TEST(PersistenceProfileSchema, Options) {
  const auto& mo = ApplicationPersistenceProfile::descriptor()->options();
  EXPECT_TRUE(mo.GetExtension(db_notification));
  EXPECT_EQ(mo.GetExtension(m_must), "ApplicationPersistenceProfileCheck");
  EXPECT_EQ(mo.GetExtension(m_resolve), "ApplicationPersistenceProfileResolve");
  const auto* d = ApplicationPersistenceProfile::descriptor();
  EXPECT_TRUE(Field(d, "persistence_type")->options().GetExtension(f_immutable));
  EXPECT_TRUE(Field(d, "is_federated")->options().GetExtension(f_immutable));
  EXPECT_EQ(Field(d, "tenant_uuid")->options().GetExtension(belongs_to), "Tenant");
  // Optional here, whereas NetworkProfile and MicroService require their tenant_uuid; code shared
  // between these objects cannot count on it being present.
  EXPECT_FALSE(Field(d, "tenant_uuid")->is_required());
  // The help text ends with two blanks.
  EXPECT_EQ(Field(d, "is_federated")->options().GetExtension(f_description),
            "This field describes the object's replication scope. If the field is set to false, then the object is "
            "visible within the controller-cluster and its associated service-engines.  If the field is set to "
            "true, then the object is replicated across the federation.  ");
  EXPECT_EQ(Field(HttpCookiePersistenceProfile::descriptor(), "encryption_key")->options().GetExtension(string_length),
            1024u);
  EXPECT_EQ(Field(HttpCookiePersistenceProfile::descriptor(), "timeout")->options().GetExtension(special_values),
            "{ 0: 'No Timeout' }");
  EXPECT_EQ(Field(IPPersistenceProfile::descriptor(), "ip_persistent_timeout")->options().GetExtension(units), MIN);
  // No field of the file is marked sensitive, key material included.
  const FileDescriptor* file = d->file();
  // Walks the top-level messages through the descriptor, so a field added later is covered without
  // touching the test. Presence is what is tested: even an explicit false would fail.
  for (int m = 0; m < file->message_type_count(); ++m) {
    for (int i = 0; i < file->message_type(m)->field_count(); ++i) {
      EXPECT_FALSE(file->message_type(m)->field(i)->options().HasExtension(f_sensitive))
          << file->message_type(m)->field(i)->full_name();
    }
  }
  EXPECT_EQ(PersistenceProfileType_descriptor()->FindValueByNumber(7)->options().GetExtension(e_description),
            "Persist based on site session identififer.");
}

// ---- micro_service.proto ------------------------------------------------------------------

TEST(MicroServiceSchema, ContainersNeedACompleteAddress) {
  MicroService s;
  // Checks the required label field by field, because the IsInitialized() checks further down
  // cannot say which missing field made them fail.
  for (const char* f : {"uuid", "name", "orchestrator_name", "application_name", "tenant_uuid"}) {
    EXPECT_TRUE(Field(MicroService::descriptor(), f)->is_required()) << f;
  }
  s.set_uuid("u");
  s.set_name("n");
  s.set_orchestrator_name("o");
  s.set_application_name("a");
  EXPECT_FALSE(s.IsInitialized());
  s.set_tenant_uuid("t");
  EXPECT_TRUE(s.IsInitialized());  // an empty container list is fine

  MicroServiceContainer* c = s.add_containers();
  c->set_task_id("task");
  // task_id alone is not enough: the container also needs its ip, and that address in turn needs
  // both addr and type. The next steps supply them one at a time.
  EXPECT_FALSE(s.IsInitialized());
  c->mutable_ip()->set_addr("10.1.1.1");
  EXPECT_FALSE(s.IsInitialized());
  c->mutable_ip()->set_type(V4);
  EXPECT_TRUE(s.IsInitialized());

  // Containers with the same key fields both stay.
  *s.add_containers() = *c;
  MicroService t;
  t.MergeFrom(s);
  t.MergeFrom(s);
  // Two containers merged twice make four. The key option on the message is only an annotation,
  // and protobuf does not use it to drop or combine equal entries.
  EXPECT_EQ(t.containers_size(), 4);
  // tenant_uuid (100) is written after the containers (6).
  const std::string bytes = s.SerializeAsString();
  // The tail is the two-byte tag of field 100, the length 1 and "t", which shows that nothing is
  // written after it.
  EXPECT_EQ(bytes.substr(bytes.size() - 4), Bytes({0xA2, 0x06, 0x01, 't'}));
}

TEST(MicroServiceSchema, Options) {
  EXPECT_EQ(MicroServiceContainer::descriptor()->options().GetExtension(key), "ip,task_id,container_id");
  EXPECT_TRUE(MicroService::descriptor()->options().GetExtension(db_notification));
  EXPECT_EQ(Field(MicroService::descriptor(), "tenant_uuid")->options().GetExtension(belongs_to), "Tenant");
  EXPECT_EQ(Field(MicroService::descriptor(), "ip_list")->options().GetExtension(f_description),
            "Flag to indicate if container IP list is provided by cloud connectorThis is applicable for overlay "
            "cases.");
  EXPECT_EQ(Field(MicroServiceContainer::descriptor(), "port")->options().GetExtension(f_description),
            "Port nunber of the instance");
  EXPECT_EQ(Field(MicroService::descriptor(), "cloud_config_cksum")->options().GetExtension(introduced_in), "17.2.8");
}

// ---- analytics_policy.proto ---------------------------------------------------------------

TEST(AnalyticsPolicySchema, EmptyPolicyReadsItsDefaults) {
  AnalyticsPolicy p;
  EXPECT_TRUE(p.enabled());
  EXPECT_EQ(p.client_insights(), NO_INSIGHTS);
  EXPECT_EQ(p.udf_log_throttle(), 10u);
  EXPECT_EQ(p.significant_log_throttle(), 10u);
  EXPECT_FALSE(p.all_headers());
  // The nested switches default to off while the policy's own enabled defaults to on, so an empty
  // policy reads as enabled with full client logs disabled.
  EXPECT_FALSE(p.full_client_logs().enabled());
  EXPECT_EQ(p.full_client_logs().duration(), 30u);
  EXPECT_EQ(p.full_client_logs().throttle(), 10u);
  EXPECT_FALSE(p.metrics_realtime_update().enabled());
  EXPECT_EQ(p.metrics_realtime_update().duration(), 30u);
  EXPECT_EQ(ClientLogFilter().duration(), 30u);
  // The sub-messages have required fields of their own, but those count only once the sub-message
  // is present, so the empty policy is complete.
  EXPECT_TRUE(p.IsInitialized());
  EXPECT_EQ(p.SerializeAsString(), "");
  EXPECT_TRUE(PoolAnalyticsPolicy().IsInitialized());

  // Both values differ from their defaults, so the reads after Clear() show that the defaults
  // really came back and that presence was dropped too.
  p.set_enabled(false);
  p.set_udf_log_throttle(0);
  p.Clear();
  EXPECT_TRUE(p.enabled());
  EXPECT_EQ(p.udf_log_throttle(), 10u);
  EXPECT_FALSE(p.has_enabled());
}

TEST(AnalyticsPolicySchema, RequiredFieldsBelowThePolicy) {
  AnalyticsPolicy p;
  ClientLogFilter* f = p.add_client_log_filters();
  f->set_index(1);
  f->set_name("f");
  EXPECT_FALSE(p.IsInitialized());  // enabled is required even though it defaults to false
  f->set_enabled(false);
  EXPECT_TRUE(p.IsInitialized());
  f->mutable_uri();
  EXPECT_FALSE(p.IsInitialized());  // StringMatch needs match_criteria
  f->mutable_uri()->set_match_criteria(BEGINS_WITH);
  EXPECT_TRUE(p.IsInitialized());

  p.mutable_full_client_logs()->set_duration(0);
  // Setting duration made full_client_logs present, and with that its missing enabled became a gap
  // in the policy.
  EXPECT_FALSE(p.IsInitialized());
  p.mutable_full_client_logs()->set_enabled(true);
  p.mutable_metrics_realtime_update();
  // full_client_logs is complete by now; the empty metrics_realtime_update just created is what
  // fails, for lack of its own enabled.
  EXPECT_FALSE(p.IsInitialized());
  p.mutable_metrics_realtime_update()->set_enabled(true);
  p.mutable_client_insights_sampling()->mutable_client_ip();
  EXPECT_FALSE(p.IsInitialized());
  p.mutable_client_insights_sampling()->mutable_client_ip()->set_match_criteria(IS_IN);
  EXPECT_TRUE(p.IsInitialized());

  // Bytes holding a FullClientLogs without enabled fail the checking parse only.
  const std::string bytes = Bytes({0x0A, 0x02, 0x10, 0x00});
  EXPECT_FALSE(AnalyticsPolicy().ParseFromString(bytes));
  AnalyticsPolicy partial;
  EXPECT_TRUE(partial.ParsePartialFromString(bytes));
  // An explicit zero on the wire overrides the declared default of 30, so a reader must keep
  // "zero" and "unset" apart.
  EXPECT_EQ(partial.full_client_logs().duration(), 0u);
}

TEST(AnalyticsPolicySchema, WireOrderAndUnknownInsights) {
  AnalyticsPolicy p;
  p.set_enabled(true);
  p.set_significant_log_throttle(0);
  p.set_udf_log_throttle(5);
  p.mutable_client_insights_sampling();
  p.mutable_metrics_realtime_update()->set_enabled(false);
  p.set_all_headers(true);
  p.set_client_insights(ACTIVE);
  p.mutable_full_client_logs()->set_enabled(true);
  // The output runs through fields 1, 3, 4, 5, 7, 8, 10 and 11, whatever the order of the setters
  // or the declaration. Zeros and empty messages that were set are kept: 0x3A 0x00 is the empty
  // sampling message and 0x50 0x00 the zero significant_log_throttle.
  EXPECT_EQ(p.SerializeAsString(), Bytes({0x0A, 0x02, 0x08, 0x01, 0x18, 0x03, 0x20, 0x01, 0x2A, 0x02, 0x08, 0x00,
                                          0x3A, 0x00, 0x40, 0x05, 0x50, 0x00, 0x58, 0x01}));

  // 1 is the hole in the declared set 0, 2, 3 and 4 is one past its end. client_insights is not
  // required, so the checking parse succeeds here.
  for (int n : {1, 4}) {
    AnalyticsPolicy q;
    ASSERT_TRUE(q.ParseFromString(Bytes({0x18, n, 0x58, 0x00})));
    EXPECT_FALSE(q.has_client_insights()) << n;
    EXPECT_EQ(q.client_insights(), NO_INSIGHTS);
    EXPECT_EQ(UnknownVarint(q, 3), n);
    // The known field 11 now comes first and the unknown field 3 last, the reverse of the input.
    // Parsing and writing keeps the unrecognized number but does not always return identical
    // bytes.
    EXPECT_EQ(q.SerializeAsString(), Bytes({0x58, 0x00, 0x18, n}));
  }
}

TEST(AnalyticsPolicySchema, Options) {
  for (int i = 0; i < AnalyticsPolicy::descriptor()->file()->message_type_count(); ++i) {
    const Descriptor* d = AnalyticsPolicy::descriptor()->file()->message_type(i);
    EXPECT_EQ(d->options().ByteSizeLong(), 0u) << d->name();
  }
  // An empty help text is still a declared option.
  const auto& sampling = Field(AnalyticsPolicy::descriptor(), "client_insights_sampling")->options();
  // Presence has to be asserted first, because comparing the text alone would not tell an empty
  // option from one that was left out.
  ASSERT_TRUE(sampling.HasExtension(f_description));
  EXPECT_EQ(sampling.GetExtension(f_description), "");
  EXPECT_EQ(Field(AnalyticsPolicy::descriptor(), "client_log_filters")->options().GetExtension(ordered_by), "index");
  EXPECT_EQ(Field(AnalyticsPolicy::descriptor(), "udf_log_throttle")->options().GetExtension(units), PER_SECOND);
  EXPECT_EQ(Field(FullClientLogs::descriptor(), "all_headers")->options().GetExtension(deprecated_in), "18.1.4");
  // The field is marked only by the custom deprecated_in option. The built-in deprecated flag
  // stays off, so protobuf itself does not treat the field as deprecated.
  EXPECT_FALSE(Field(FullClientLogs::descriptor(), "all_headers")->options().deprecated());
  const auto& duration = Field(ClientLogFilter::descriptor(), "duration")->options();
  EXPECT_EQ(duration.GetExtension(units), MIN);
  EXPECT_EQ(duration.GetExtension(special_values), "{ 0 : 'infinite' }");
  EXPECT_FALSE(duration.HasExtension(f_description));
  EXPECT_EQ(Field(FullClientLogs::descriptor(), "enabled")->options().GetExtension(f_description),
            "Capture all client logs including connections and requests.  When disabled, only errors will be logged.");

  const struct {
    ClientInsights value;
    const char* text_;
  } texts[] = {{NO_INSIGHTS, "No Insights"}, {PASSIVE, "Passive"}, {ACTIVE, "Active"}};
  for (const auto& t : texts) {
    // The lookup result is used without a null check; that holds because the table is built from
    // generated constants, which are declared values.
    EXPECT_EQ(ClientInsights_descriptor()->FindValueByNumber(t.value)->options().GetExtension(text), t.text_);
  }
  // The port values carry no display text or description, so code that looks up such a text for
  // them gets only the extension's default.
  for (int i = 0; i < MetricsMgrPorts_descriptor()->value_count(); ++i) {
    EXPECT_EQ(MetricsMgrPorts_descriptor()->value(i)->options().ByteSizeLong(), 0u);
  }
}

}  // namespace
