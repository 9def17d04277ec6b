// Service-engine properties schema (se_properties): the file frame and
// declaration order, the declared defaults (and which zero and false defaults
// are declared), the required-field rules down the nested groups, worked
// encodings, undeclared enum numbers and the option values that the
// configuration layer reads from the descriptors.

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "options.pb.h"
#include "schema_test_support.h"
#include "se_properties.pb.h"

namespace {

using namespace kuv::testing::schema;

// --------------------------------------------------------------------------
// File frame

TEST(SePropertiesFile, ImportsDeclarationOrderAndMessageOptions) {
  // The generated pool knows the schemas linked into this binary and finds one by its registered
  // file name. The assertion has to come before anything else, because every later check
  // dereferences the pointer and a null file would crash the test instead of failing it.
  const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName("se_properties.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "");
  EXPECT_EQ(file->enum_type_count(), 0);
  EXPECT_EQ(file->service_count(), 0);

  // Dependencies are listed in the order of the import statements and ElementsAre is
  // order-sensitive, so swapping two imports fails here as surely as adding or dropping one.
  std::vector<std::string> imports;
  for (int i = 0; i < file->dependency_count(); ++i) imports.push_back(file->dependency(i)->name());
  EXPECT_THAT(imports, ElementsAre("options.proto", "common.proto", "dos.proto"));

  std::vector<std::string> messages;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    messages.push_back(d->name());
    // ListFields reports only the options that are set, custom extensions included, so the
    // vector's size is the number of options a message carries. SeProperties must have exactly one
    // and the others none. The size is asserted before set[0] is read, since an empty vector has
    // no element to index.
    std::vector<const FieldDescriptor*> set;
    d->options().GetReflection()->ListFields(d->options(), &set);
    if (d->name() == "SeProperties") {
      ASSERT_EQ(set.size(), 1u);
      EXPECT_EQ(set[0]->name(), "db_notification");
      EXPECT_TRUE(d->options().GetExtension(db_notification));
    } else {
      EXPECT_THAT(set, IsEmpty()) << d->name();
    }
  }
  EXPECT_THAT(messages,
              ElementsAre("SeBootupCompressionProperties", "SeBootupProperties", "AppHdr",
                          "SeRuntimeCompressionProperties", "SeRateLimiters",
                          "SeRuntimeProperties", "SeAgentProperties", "SeProperties"));

  // These totals catch an added or removed field. The 108 for the runtime group is also the sum
  // that the per-type tallies in the next test must reach, so a new runtime field means changing
  // both tests.
  EXPECT_EQ(SeRuntimeProperties::descriptor()->field_count(), 108);
  EXPECT_EQ(SeAgentProperties::descriptor()->field_count(), 30);
  EXPECT_EQ(SeBootupProperties::descriptor()->field_count(), 35);
}

TEST(SePropertiesFile, RuntimeFieldsKeepSchemaShape) {
  const Descriptor* d = SeRuntimeProperties::descriptor();
  // Numbers 9 to 15 are neither used nor reserved; fields are declared in
  // ascending order, so 8 is followed by 16.
  for (int n = 9; n <= 15; ++n) EXPECT_EQ(d->FindFieldByNumber(n), nullptr) << n;
  // field() takes a zero-based declaration index, not a field number. With ascending numbers,
  // index 7 carrying number 8 means that 1 to 8 are all in use, and index 8 then jumps to 16.
  EXPECT_EQ(d->field(7)->number(), 8);
  EXPECT_EQ(d->field(8)->number(), 16);
  EXPECT_EQ(d->field(d->field_count() - 1)->name(), "se_dump_core_on_assert");

  int uint32s = 0, bools = 0, int32s = 0, uint64s = 0, floats = 0, messages = 0;
  for (int i = 0; i < d->field_count(); ++i) {
    // Strings, enums and other kinds have no tally of their own. They land in the default branch,
    // which fails with the field's full name but lets the loop go on, so one run reports each such
    // field.
    switch (d->field(i)->type()) {
      case FieldDescriptor::TYPE_UINT32: ++uint32s; break;
      case FieldDescriptor::TYPE_BOOL: ++bools; break;
      case FieldDescriptor::TYPE_INT32: ++int32s; break;
      case FieldDescriptor::TYPE_UINT64: ++uint64s; break;
      case FieldDescriptor::TYPE_FLOAT: ++floats; break;
      case FieldDescriptor::TYPE_MESSAGE: ++messages; break;
      default: ADD_FAILURE() << d->field(i)->full_name();
    }
  }
  // The six tallies add up to the field count checked above: 63 + 24 + 12 + 2 + 1 + 6 = 108.
  // Changing a field's type moves one unit between two tallies and leaves the sum alone, which the
  // plain count would not notice.
  EXPECT_EQ(uint32s, 63);
  EXPECT_EQ(bools, 24);
  EXPECT_EQ(int32s, 12);
  EXPECT_EQ(uint64s, 2);
  EXPECT_EQ(floats, 1);
  EXPECT_EQ(messages, 6);

  EXPECT_EQ(FieldOf(d, "app_headers")->message_type()->name(), "AppHdr");
  EXPECT_EQ(FieldOf(d, "dos_profile")->message_type()->full_name(), "DosThresholdProfile");
  EXPECT_EQ(FieldOf(d, "service_port_ranges")->message_type()->full_name(), "PortRange");
  EXPECT_EQ(FieldOf(d, "service_ip_subnets")->message_type()->full_name(), "IpAddrPrefix");
  EXPECT_TRUE(FieldOf(d, "service_ip_subnets")->is_repeated());
}

// --------------------------------------------------------------------------
// Defaults

TEST(SePropertiesDefaults, UnsetGroupsReadTheirDefaults) {
  SeProperties props;
  // Reading an unset field yields its declared default without setting it, so value and presence
  // have to be checked separately. This holds for the required uuid too: it reads "default" and
  // still counts as missing.
  EXPECT_EQ(props.uuid(), "default");
  EXPECT_FALSE(props.has_uuid());
  EXPECT_FALSE(props.has_se_bootup_properties());

  // The const accessor of an absent group returns that type's default instance and creates
  // nothing, which is why nested reads such as se_dp_compression() work here. Switching to a
  // mutable_ accessor would make the group present and break the empty encoding expected at the
  // end of this test.
  const SeBootupProperties& boot = props.se_bootup_properties();
  EXPECT_EQ(boot.tcp_syncache_hashsize(), 8192u);
  EXPECT_EQ(boot.se_pcap_pkt_sz(), 65536u);
  EXPECT_EQ(boot.docker_backend_portstart(), 20480u);
  EXPECT_EQ(boot.docker_backend_portend(), 30720u);
  EXPECT_EQ(boot.ssl_sess_cache_timeout(), 86400u);
  EXPECT_TRUE(boot.log_agent_trace_enabled());
  EXPECT_TRUE(boot.se_log_buffer_events_blocking_dequeue());
  // A zero read here does not tell whether the schema declares it. These three fields have no
  // declared default and merely fall back to the type's zero; the next test tells the two cases
  // apart.
  EXPECT_EQ(boot.se_dpdk_pmd(), 0u);
  EXPECT_EQ(boot.se_tunnel_mode(), 0u);
  EXPECT_EQ(boot.se_use_dpdk(), 0u);
  EXPECT_EQ(boot.geo_db_granularity(), 1u);
  EXPECT_EQ(boot.se_dp_compression().buf_num(), 128);
  EXPECT_EQ(boot.se_dp_compression().hash_size(), 16384);
  EXPECT_EQ(boot.se_dp_compression().level_aggressive(), 5);

  const SeRuntimeProperties& rt = props.se_runtime_properties();
  EXPECT_EQ(rt.upstream_connect_timeout(), 3600000u);
  EXPECT_EQ(rt.downstream_send_timeout(), 3600000u);
  EXPECT_EQ(rt.upstream_connpool_strategy(), -1);
  EXPECT_EQ(rt.upstream_connpool_conn_life_tmo(), -1);
  EXPECT_FLOAT_EQ(rt.log_agent_max_storage_ignore_percent(), 20.0f);
  EXPECT_EQ(rt.flow_table_max_entries_deprecated(), 100000000u);
  EXPECT_EQ(rt.se_metrics_interval(), 60000u);
  EXPECT_EQ(rt.log_agent_unknown_vs_timer(), 1800u);
  EXPECT_EQ(rt.lbaction_rq_per_request_max_retries(), 22u);
  EXPECT_EQ(rt.se_hb_persist_fudge_bits(), 3u);
  EXPECT_FALSE(rt.mcache_enabled());
  EXPECT_EQ(rt.global_mtu(), 0u);
  EXPECT_EQ(rt.log_agent_export_msg_buffer_size(), 524288u);
  EXPECT_EQ(rt.se_dp_compression().min_length(), 128);
  EXPECT_EQ(rt.se_dp_compression().max_low_rtt(), 10);
  EXPECT_EQ(rt.se_dp_compression().min_high_rtt(), 200);
  EXPECT_EQ(rt.se_dp_compression().mobile_str_size(), 0);
  EXPECT_EQ(rt.dos_profile().thresh_period(), 5);
  EXPECT_EQ(rt.dos_profile().thresh_info_size(), 0);

  const SeRateLimiters& rl = rt.se_rate_limiters();
  // Collecting the six limits in one vector makes a failure print them side by side. Four of them
  // are 100, so the 500 for icmp_rsp_rl and the 250 for flow_probe_rl are what would reveal
  // swapped accessors.
  EXPECT_THAT((std::vector<uint32_t>{rl.icmp_rl(), rl.icmp_rsp_rl(), rl.arp_rl(), rl.rst_rl(),
                                     rl.flow_probe_rl(), rl.default_rl()}),
              ElementsAre(100u, 500u, 100u, 100u, 250u, 100u));
  EXPECT_FALSE(rt.has_se_rate_limiters());

  const SeAgentProperties& agent = props.se_agent_properties();
  EXPECT_EQ(agent.controller_heartbeat_timeout_sec(), 12u);
  EXPECT_EQ(agent.controller_heartbeat_miss_limit(), 6u);
  EXPECT_EQ(agent.controller_echo_rpc_timeout(), 2000u);
  EXPECT_EQ(agent.controller_echo_miss_limit(), 4u);
  EXPECT_EQ(agent.controller_echo_rpc_aggressive_timeout(), 2000u);
  EXPECT_EQ(agent.controller_echo_miss_aggressive_limit(), 2u);
  EXPECT_EQ(agent.send_se_ready_timeout(), 300u);
  EXPECT_EQ(agent.states_flush_interval(), 100u);
  EXPECT_EQ(agent.headless_timeout_sec(), 0u);
  EXPECT_FALSE(agent.debug_mode());
  EXPECT_TRUE(agent.ignore_docker_mac_change());

  // Nothing of the above is present, so nothing is written.
  EXPECT_EQ(Wire(props), "");
  // The result is empty although props lacks its required uuid, so Wire must go on accepting
  // messages that are not initialized. A mutable_ call slipped in above would show up here as a
  // tag with a zero length.
  EXPECT_EQ(Wire(SeRuntimeProperties()), "");
}

TEST(SePropertiesDefaults, WhichZeroAndFalseDefaultsAreDeclared) {
  // Each row pairs a field with the expected answer to whether the schema writes out a default for
  // it. Apart from uuid, the rows are fields whose reading is zero, false or empty in both cases.
  struct Case {
    const Descriptor* type;
    const char* field;
    bool declared;
  };
  const Case cases[] = {
      {SeBootupProperties::descriptor(), "se_emulated_cores", true},
      {SeBootupProperties::descriptor(), "log_agent_debug_enabled", true},
      {SeBootupProperties::descriptor(), "se_ip_encap_ipc", true},
      {SeBootupProperties::descriptor(), "se_dpdk_pmd", false},
      {SeBootupProperties::descriptor(), "se_tunnel_mode", false},
      {SeBootupProperties::descriptor(), "se_use_dpdk", false},
      {SeRuntimeProperties::descriptor(), "persistence_mem_max", true},
      {SeRuntimeProperties::descriptor(), "upstream_keepalive", true},
      {SeRuntimeProperties::descriptor(), "se_dp_hm_drops", true},
      {SeRuntimeProperties::descriptor(), "mcache_store_se_max_size", true},
      {SeRuntimeProperties::descriptor(), "global_mtu", true},
      {SeRuntimeProperties::descriptor(), "mcache_enabled", false},
      {SeRuntimeProperties::descriptor(), "mcache_max_cache_size", false},
      {SeRuntimeProperties::descriptor(), "mcache_store_in_max_size", false},
      {SeRuntimeCompressionProperties::descriptor(), "mobile_str", false},
      {SeAgentProperties::descriptor(), "debug_mode", true},
      {SeAgentProperties::descriptor(), "headless_timeout_sec", true},
      {SeProperties::descriptor(), "uuid", true},
  };
  // has_default_value() is true when the schema spells out a default, even one equal to the type's
  // own zero. Thus global_mtu answers true and mcache_max_cache_size false, although reading
  // either gives 0. The loop uses EXPECT, so one wrong row does not hide the next.
  for (const Case& c : cases) {
    EXPECT_EQ(FieldOf(c.type, c.field)->has_default_value(), c.declared)
        << c.type->name() << "." << c.field;
  }
  // Every field of the agent group declares its default; none of AppHdr's does.
  for (int i = 0; i < SeAgentProperties::descriptor()->field_count(); ++i)
    EXPECT_TRUE(SeAgentProperties::descriptor()->field(i)->has_default_value()) << i;
  for (int i = 0; i < AppHdr::descriptor()->field_count(); ++i)
    EXPECT_FALSE(AppHdr::descriptor()->field(i)->has_default_value()) << i;
  // The descriptor's default is compared with the same -1 that the generated accessor returned
  // earlier, tying the two together. default_value_int32() may be called only on an int32 field;
  // on another type protobuf aborts the process.
  EXPECT_EQ(FieldOf(SeRuntimeProperties::descriptor(), "upstream_connpool_strategy")
                ->default_value_int32(),
            -1);
}

TEST(SePropertiesDefaults, ClearRestoresDefaultsAndUnsets) {
  SeProperties props;
  props.set_uuid("seproperties-1");
  // Going through mutable_ is what makes each group present. Both values differ from their
  // defaults (9000 against 0, true against false), so a Clear that left them behind would be
  // visible.
  props.mutable_se_runtime_properties()->set_global_mtu(9000);
  props.mutable_se_agent_properties()->set_debug_mode(true);
  props.Clear();
  EXPECT_EQ(props.uuid(), "default");
  EXPECT_FALSE(props.has_uuid());
  EXPECT_FALSE(props.has_se_runtime_properties());
  EXPECT_FALSE(props.has_se_agent_properties());
  // A cleared message may keep its nested objects for reuse, so a false has_ bit alone would not
  // prove that the old 9000 is gone. Reading through the unset group has to give the default
  // again.
  EXPECT_EQ(props.se_runtime_properties().global_mtu(), 0u);
}

// --------------------------------------------------------------------------
// Required fields

TEST(SePropertiesRequired, PathsOfMissingFields) {
  // Only uuid is reported, because the check descends into groups that are present and skips
  // absent ones. Required fields deeper in the tree matter only once their parent exists.
  SeProperties props;
  EXPECT_FALSE(props.IsInitialized());
  EXPECT_EQ(props.InitializationErrorString(), "uuid");

  props.set_uuid("seproperties-1");
  // The mutable_ calls create empty but present groups. The message stays initialized, which shows
  // that none of these groups has a required field of its own.
  props.mutable_se_bootup_properties();
  props.mutable_se_agent_properties();
  props.mutable_se_runtime_properties()->mutable_se_rate_limiters();
  EXPECT_TRUE(props.IsInitialized());

  // The header gets two of its three required fields, so the error names the third with its full
  // path and its index in the repeated field. Setting hdr_string_op afterwards completes the
  // message again.
  AppHdr* hdr = props.mutable_se_runtime_properties()->add_app_headers();
  hdr->set_hdr_name("User-Agent");
  hdr->set_hdr_match_case(INSENSITIVE);
  EXPECT_EQ(props.InitializationErrorString(), "se_runtime_properties.app_headers[0].hdr_string_op");
  hdr->set_hdr_string_op(BEGINS_WITH);
  EXPECT_TRUE(props.IsInitialized());

  // Adding an entry makes dos_profile present, so its required thresh_period is now missing, even
  // though reading it would give the default 5. The match is on a substring because the empty
  // entry may contribute missing paths of its own.
  props.mutable_se_runtime_properties()->mutable_dos_profile()->add_thresh_info();
  EXPECT_FALSE(props.IsInitialized());
  EXPECT_THAT(props.InitializationErrorString(),
              ::testing::HasSubstr("se_runtime_properties.dos_profile.thresh_period"));

  // A runtime group checked on its own gives paths without the se_runtime_properties prefix. The
  // port range is completed before the subnet is added; otherwise the second error string would
  // name two fields instead of one.
  SeRuntimeProperties rt;
  rt.add_service_port_ranges()->set_start(80);
  EXPECT_EQ(rt.InitializationErrorString(), "service_port_ranges[0].end");
  rt.mutable_service_port_ranges(0)->set_end(80);
  rt.add_service_ip_subnets()->set_mask(24);
  EXPECT_EQ(rt.InitializationErrorString(), "service_ip_subnets[0].ip_addr");
}

// --------------------------------------------------------------------------
// Encodings

TEST(SePropertiesEncoding, WorkedByteStrings) {
  // Tag 10 is field 2 as a varint. 20000 splits into seven-bit groups 32, 28 and 1, lowest first;
  // all but the last get the high bit, which gives A0 9C 01.
  SeRuntimeProperties rt;
  rt.set_persistence_entries_low_watermark(20000);  // equal to its default, still written
  EXPECT_EQ(Wire(rt), "10 A0 9C 01");

  rt.Clear();
  // F8 01 is 248, or 31 * 8 + 0: field 31 as a varint. An int32 of -1 is sign-extended to 64 bits
  // first, and 64 bits in groups of seven take ten bytes. The parse back shows that the extra bits
  // are dropped cleanly.
  rt.set_upstream_connpool_strategy(-1);
  EXPECT_EQ(Wire(rt), "F8 01 FF FF FF FF FF FF FF FF FF 01");
  SeRuntimeProperties back;
  ASSERT_TRUE(back.ParseFromString(Unhex(Wire(rt))));
  EXPECT_EQ(back.upstream_connpool_strategy(), -1);

  rt.Clear();
  // B5 01 is 181, or 22 * 8 + 5: field 22 with four fixed bytes. 20.0f has the bit pattern
  // 41A00000, written with the low byte first.
  rt.set_log_agent_max_storage_ignore_percent(20.0f);
  EXPECT_EQ(Wire(rt), "B5 01 00 00 A0 41");

  rt.Clear();
  // The last field is set before the first, yet the output follows field numbers. 98 07 is 920, or
  // 115 * 8, so field 115 comes second, and its explicit false is written as 00 because presence
  // decides, not the value.
  rt.set_se_dump_core_on_assert(false);
  rt.set_persistence_mem_max(1);
  EXPECT_EQ(Wire(rt), "08 01 98 07 00");

  SeBootupCompressionProperties comp;
  comp.set_buf_num(-1);
  EXPECT_EQ(Wire(comp), "08 FF FF FF FF FF FF FF FF FF 01");

  SeAgentProperties agent;
  // F0 01 is 240, or 30 * 8: field 30 as a varint, followed by 100 as hex 64. As with the
  // watermark above, the value equals the default and is written all the same.
  agent.set_states_flush_interval(100);
  EXPECT_EQ(Wire(agent), "F0 01 64");
}

TEST(SePropertiesEncoding, UndeclaredEnumNumberStaysUnknown) {
  // AppHdr { hdr_name "a", hdr_match_case 2, hdr_string_op 1 }
  AppHdr hdr;
  // The partial parse is needed because the match case ends up unset and is required, so a full
  // parse would return false. In proto2 an undeclared enum number is not stored in the field but
  // goes to the unknown fields.
  ASSERT_TRUE(hdr.ParsePartialFromString(Unhex("0A 01 61 10 02 18 01")));
  EXPECT_FALSE(hdr.has_hdr_match_case());
  EXPECT_EQ(hdr.hdr_match_case(), SENSITIVE);
  EXPECT_FALSE(hdr.IsInitialized());
  ASSERT_EQ(hdr.GetReflection()->GetUnknownFields(hdr).field_count(), 1);
  EXPECT_EQ(hdr.GetReflection()->GetUnknownFields(hdr).field(0).number(), 2);
  // Unknown fields are written after the known ones, so the pair 10 02 moves from the middle of
  // the input to the end. No data is lost, but the bytes are not in their original order.
  EXPECT_EQ(Wire(hdr), "0A 01 61 18 01 10 02");
  // StringOperation has no value 0: an unset operation reads BEGINS_WITH.
  EXPECT_EQ(AppHdr().hdr_string_op(), BEGINS_WITH);
}

// --------------------------------------------------------------------------
// Field options

TEST(SePropertiesOptions, ValuesSingledOut) {
  const Descriptor* rt = SeRuntimeProperties::descriptor();
  const FieldOptions& thr = Opts(rt, "max_throughput");
  EXPECT_TRUE(thr.GetExtension(f_immutable));
  EXPECT_EQ(thr.GetExtension(units), MBPS);
  EXPECT_EQ(thr.GetExtension(deprecated_in), "17.1.1");
  EXPECT_EQ(thr.GetExtension(f_description), "Deprecated");

  const FieldOptions& subnets = Opts(rt, "service_ip_subnets");
  // GetExtension on an unset integer option can read 0 as well, so the presence check is what
  // proves that the schema writes a minimum of 0 for this field.
  EXPECT_TRUE(subnets.HasExtension(min_elements));
  EXPECT_EQ(subnets.GetExtension(min_elements), 0);
  EXPECT_EQ(subnets.GetExtension(max_elements), 128);
  // The range option is plain text, as are the introduced_in lists below. They are compared
  // character by character, so different spacing or a reordered version list fails.
  EXPECT_EQ(Opts(rt, "persistence_mem_max").GetExtension(range), "0-33554432");
  EXPECT_EQ(Opts(rt, "se_hb_persist_fudge_bits").GetExtension(range), "0-7");
  EXPECT_EQ(Opts(rt, "enable_hsm_log").GetExtension(introduced_in), "16.4.8, 17.1.11, 17.2.3");
  EXPECT_EQ(Opts(rt, "log_agent_log_storage_min_sz").GetExtension(units), MB);
  EXPECT_EQ(Opts(rt, "se_rate_limiters").GetExtension(f_description), "SE rate limiters");

  int immutable = 0, deprecated = 0, introduced = 0;
  for (int i = 0; i < rt->field_count(); ++i) {
    const FieldOptions& o = rt->field(i)->options();
    // HasExtension returns a bool that adds 0 or 1. What is counted is the presence of an option,
    // so a field that spelled out f_immutable as false would be counted too.
    immutable += o.HasExtension(f_immutable);
    deprecated += o.HasExtension(deprecated_in);
    introduced += o.HasExtension(introduced_in);
  }
  EXPECT_EQ(immutable, 1);
  EXPECT_EQ(deprecated, 10);
  EXPECT_EQ(introduced, 12);

  const Descriptor* agent = SeAgentProperties::descriptor();
  const FieldOptions& ready = Opts(agent, "send_se_ready_timeout");
  EXPECT_EQ(ready.GetExtension(units), SECONDS);
  EXPECT_EQ(ready.GetExtension(range), "10-600");
  EXPECT_EQ(ready.GetExtension(introduced_in), "17.2.13, 18.1.3");
  // SEC and SECONDS are separate enumerators, and this message uses both. Code that reads the
  // units option has to handle each of them.
  EXPECT_EQ(Opts(agent, "controller_registration_timeout_sec").GetExtension(units), SEC);
  EXPECT_EQ(Opts(agent, "states_flush_interval").GetExtension(introduced_in), "17.2.14, 18.1.5");

  const Descriptor* boot = SeBootupProperties::descriptor();
  EXPECT_EQ(Opts(boot, "geo_db_granularity").GetExtension(range), "1-20");
  EXPECT_EQ(Opts(boot, "se_log_buffer_applog_size").GetExtension(units), WORD);
  EXPECT_EQ(Opts(boot, "distribute_queues").GetExtension(deprecated_in), "17.2.8");
}

TEST(SePropertiesOptions, HelpTextsKeepTheirBlanksAndSomeFieldsHaveNone) {
  // Adjacent literals are joined before the comparison, so the runs of blanks inside them are part
  // of the expected text. Reflowing these lines is harmless only while each blank survives.
  EXPECT_EQ(Opts(SeBootupProperties::descriptor(), "se_tunnel_mode").GetExtension(f_description),
            "Determines if DSR from secondary SE is active or not:     0      : Automatically "
            "determine based on hypervisor type    1      : Disable DSR unconditionally    ~[0,1] "
            ": Enable DSR unconditionally");
  EXPECT_EQ(Opts(SeBootupProperties::descriptor(), "se_l3_encap_ipc").GetExtension(f_description),
            "Determines if SE-SE IPC messages use SE interface IP instead of VIP  :     0      : "
            "Automatically determine based on hypervisor type    1      : Use SE interface IP "
            "unconditionally    ~[0,1] : Don't use SE interface IP");
  EXPECT_EQ(Opts(SeRuntimeProperties::descriptor(), "feproxy_vips_enable_proxy_arp")
                .GetExtension(f_description),
            "Enable proxy ARP from Host interface for Front End  proxies");

  // Fields without a help text carry no f_description at all.
  struct Case {
    const Descriptor* type;
    const char* field;
  };
  const Case none[] = {
      {SeProperties::descriptor(), "uuid"},
      {SeBootupProperties::descriptor(), "l7_conns_per_core"},
      {SeBootupProperties::descriptor(), "se_dp_compression"},
      {SeRuntimeProperties::descriptor(), "upstream_keepalive"},
      {SeRuntimeProperties::descriptor(), "upstream_connpool_strategy"},
      {SeRuntimeProperties::descriptor(), "dos_profile"},
      {SeAgentProperties::descriptor(), "debug_mode"},
      {AppHdr::descriptor(), "hdr_name"},
  };
  // Presence is tested rather than an empty text, because a field with an empty f_description
  // would read the same as one without the option.
  for (const Case& c : none)
    EXPECT_FALSE(Opts(c.type, c.field).HasExtension(f_description)) << c.type->name() << "." << c.field;
}

}  // namespace
