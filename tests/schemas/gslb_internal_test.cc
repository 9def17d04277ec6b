// gslb_internal.proto: the GSLB site exchange (operations, headers, per-object
// operations with their oneof, site verification), the two read filters and
// the service engines' GSLB and geo reports. File frame, declared defaults and
// what unset fields read, the oneof's selection rules on the wire and through
// the accessors, required fields through nesting, unknown numbers, and the
// option values that stand out.

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "gslb.pb.h"
#include "gslb_internal.pb.h"
#include "gslb_runtime.pb.h"
#include "options.pb.h"
#include "schema_test_support.h"
#include "syserr.pb.h"

namespace {

using namespace kuv::testing::schema;

// ---- The file as a whole -----------------------------------------------------------------------

TEST(GslbInternalFile, ImportsDeclarationOrderAndFileOptions) {
  // The last, empty list is the file's own enums: GslbOps, GslbMsgType and GslbRole, which its
  // messages use, are declared in gslb_runtime.proto. The order of the names counts as well as
  // their presence, so a new message has to be entered here at its place in the .proto.
  ExpectFileFrame({"gslb_internal.proto",
                   {"common.proto", "options.proto", "syserr.proto", "vs.proto", "ssl.proto",
                    "gslb.proto", "vs_internal.proto", "pool_runtime.proto", "pool_internal.proto",
                    "gslb_runtime.proto", "health_monitor.proto",
                    "application_persistence_profile.proto"},
                   {"GlbParamsFilter", "GSParamsFilter", "GslbHdr", "GslbSiteOpsObj", "GslbSiteOps",
                    "GslbSiteOpsVerify", "GslbServiceInternal", "GslbSiteEntry", "GslbSiteInternal",
                    "GeoLocationInfoEntry", "GeoLocationInfo", "GeoLocationFilter", "GeoDbEntry",
                    "GeoDbInternal"},
                   {}},
                  {.proto2 = true, .no_nested_enums = true, .fields_in_number_order = true});
  const FileDescriptor* file = File("gslb_internal.proto");
  // ASSERT ends the test here, because the lines below dereference the pointer.
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(file->options().cc_generic_services());
  EXPECT_TRUE(file->options().py_generic_services());
  // The Java option is tested for presence, not value: an unset bool option also reads false, so
  // reading it could not tell "left out" from "set to false". The two options above read true,
  // which is possible only if the file sets them.
  EXPECT_FALSE(file->options().has_java_generic_services());
  // GslbSiteOpsObj holds the file's only oneof.
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    // Printing the message name on failure shows which message gained or lost a oneof, as the loop
    // gives no other hint.
    EXPECT_EQ(d->oneof_decl_count(), d->name() == "GslbSiteOpsObj" ? 1 : 0) << d->name();
  }
}

TEST(GslbInternalFile, DeclaredDefaultsAreExactlyTheListedOnes) {
  // The maps are compared whole, so a default added to the .proto without an entry here fails just
  // like a removed one. GslbSiteOpsObj.status declares the value it would read anyway as the first
  // of its enum; reading the field cannot reveal that declaration, only the descriptor can.
  const std::map<std::string, std::string> want = {
      {"GSParamsFilter.sp_status", "true"},
      {"GslbSiteOpsObj.status", "SYSERR_SUCCESS"},
      {"GslbSiteOps.skip_remote", "false"},
      {"GslbSiteOpsVerify.port", "443"},
  };
  EXPECT_EQ(DeclaredDefaults("gslb_internal.proto"), want);
}

TEST(GslbInternalFile, UnsetFieldsReadTheFirstEnumValueOrTheDefault) {
  GslbSiteOpsVerify verify;
  // The getter returns 443 while has_port() stays false, so code that must know whether a port was
  // sent has to ask has_port().
  EXPECT_EQ(verify.port(), 443u);
  EXPECT_FALSE(verify.has_port());
  // GSLB_LEADER is number 0 and the first value of GslbRole, and site_role declares no default
  // here. A request that never set the role therefore reads as leader; only has_site_role() tells
  // the two apart.
  EXPECT_EQ(verify.site_role(), GSLB_LEADER);
  EXPECT_EQ(GslbHdr().mtype(), GSLB_SITE_NONE);
  EXPECT_EQ(GslbSiteOps().ops(), GSLB_NONE);
  EXPECT_FALSE(GslbSiteOps().skip_remote());
  EXPECT_EQ(GslbSiteOpsObj().ops(), GSLB_NONE);
  EXPECT_EQ(GslbSiteOpsObj().status(), SYSERR_SUCCESS);
  EXPECT_EQ(GeoDbInternal().error(), NO_ERROR);

  // A default is written only once set, also when set to its own value.
  GSParamsFilter filter;
  EXPECT_TRUE(filter.sp_status());
  EXPECT_EQ(Hex(filter.SerializeAsString()), "");
  filter.set_sp_status(true);
  EXPECT_EQ(Hex(filter.SerializeAsString()), "08 01");
  // Clear() goes back to the declared default, true, and not to the false of a plain bool.
  filter.Clear();
  EXPECT_TRUE(filter.sp_status());
  EXPECT_FALSE(filter.has_sp_status());
  EXPECT_EQ(Hex(filter.SerializeAsString()), "");

  GslbSiteOps ops;
  // uuid is required, and SerializeAsString() checks required fields in debug builds, so it is set
  // before writing.
  ops.set_uuid("a");
  ops.set_skip_remote(false);
  // The key of skip_remote takes two bytes: 80 02 is 0 + 2 * 128 = 256, and 256 >> 3 gives field
  // 32 with wire type 0 (varint). The false that follows is written because it was set explicitly.
  EXPECT_EQ(Hex(ops.SerializeAsString()), "0A 01 61 80 02 00");
}

// ---- GslbSiteOpsObj and its oneof --------------------------------------------------------------

TEST(GslbSiteOpsObjOneof, MembersAreTheObjectKindsAndTheBareUuid) {
  const Descriptor* d = GslbSiteOpsObj::descriptor();
  // ASSERT, since oneof_decl(0) below is valid only if a oneof exists.
  ASSERT_EQ(d->oneof_decl_count(), 1);
  EXPECT_EQ(d->oneof_decl(0)->name(), "obj");
  std::vector<std::string> members;
  for (int i = 0; i < d->oneof_decl(0)->field_count(); ++i) {
    const FieldDescriptor* f = d->oneof_decl(0)->field(i);
    members.push_back(std::to_string(f->number()) + " " + f->name());
  }
  // Number and name are joined into one string so that one comparison pins both, along with the
  // order of declaration.
  EXPECT_THAT(members, ::testing::ElementsAre("10 glb", "11 uuid", "12 gs", "13 pki", "14 hm",
                                              "15 geo", "16 app"));
  // A null containing_oneof() means that the field can be set together with whichever member is
  // selected, and survives a change of selection.
  for (const char* plain : {"ds_name", "ops", "status", "reason"}) {
    EXPECT_EQ(d->FindFieldByName(plain)->containing_oneof(), nullptr) << plain;
  }
  // Numbers 5 to 9 are unassigned; the oneof starts at 10.
  EXPECT_EQ(DeclaredNumbers(d), (std::vector<int>{1, 2, 3, 4, 10, 11, 12, 13, 14, 15, 16}));
}

TEST(GslbSiteOpsObjOneof, TheLastMemberOnTheWireRemains) {
  // One wire input and the member that must be selected after parsing it.
  struct Case {
    const char* what;
    const char* wire;
    GslbSiteOpsObj::ObjCase selected;
  };
  // 52 = glb (10), 62 = gs (12), 5A = uuid (11); Gslb.uuid and GslbService.uuid are field 1.
  const Case cases[] = {
      {"glb then gs", "52 00 62 00", GslbSiteOpsObj::kGs},
      {"uuid then glb", "5A 01 61 52 00", GslbSiteOpsObj::kGlb},
      {"glb then uuid", "52 00 5A 01 61", GslbSiteOpsObj::kUuid},
      {"empty uuid", "5A 00", GslbSiteOpsObj::kUuid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GslbSiteOpsObj obj;
    // A partial parse is needed because an empty gs lacks its required fields, which would make
    // the full parse return false before the selection could be checked.
    ASSERT_TRUE(obj.ParsePartialFromString(Unhex(c.wire)));
    EXPECT_EQ(obj.obj_case(), c.selected);
  }

  GslbSiteOpsObj twice;
  // For a string member a repeated occurrence replaces the earlier one, "a" then "b", whereas the
  // message member below is merged.
  ASSERT_TRUE(twice.ParsePartialFromString(Unhex("5A 01 61 5A 01 62")));
  EXPECT_EQ(twice.uuid(), "b");

  // Two occurrences of the same message member merge.
  GslbSiteOpsObj merged;
  // Each 52 03 opens a three-byte glb: the first holds field 1 (uuid "a"), the second field 2
  // (name "n"). Both survive because the second occurrence finds glb already selected and is
  // parsed into the same object. A different member in between would have destroyed the first.
  ASSERT_TRUE(merged.ParsePartialFromString(Unhex("52 03 0A 01 61 52 03 12 01 6E")));
  ASSERT_EQ(merged.obj_case(), GslbSiteOpsObj::kGlb);
  EXPECT_EQ(merged.glb().uuid(), "a");
  EXPECT_EQ(merged.glb().name(), "n");

  // A selected member is written even when empty.
  GslbSiteOpsObj empty_uuid;
  empty_uuid.set_uuid("");
  EXPECT_EQ(Hex(empty_uuid.SerializeAsString()), "5A 00");
  GslbSiteOpsObj empty_hm;
  // Calling the mutable accessor is enough to select hm, even though nothing is set in it. 72 is
  // 14 << 3 | 2, and 00 is the length of the empty message.
  empty_hm.mutable_hm();
  EXPECT_EQ(Hex(empty_hm.SerializePartialAsString()), "72 00");
}

TEST(GslbSiteOpsObjOneof, AccessorsAndMergeFollowTheSelection) {
  GslbSiteOpsObj obj;
  obj.mutable_glb()->set_name("g");
  obj.clear_gs();  // not selected: nothing changes
  EXPECT_EQ(obj.obj_case(), GslbSiteOpsObj::kGlb);
  // The setter first clears the oneof, whichever member is selected, and then selects gs only for
  // a non-null pointer. Passing null thus drops glb, unlike clear_gs() above, which acts only on
  // its own member.
  obj.set_allocated_gs(nullptr);
  EXPECT_EQ(obj.obj_case(), GslbSiteOpsObj::OBJ_NOT_SET);
  EXPECT_FALSE(obj.has_glb());
  // Reading an unselected message member yields the default instance; it does not select anything.
  EXPECT_EQ(obj.glb().name(), "");

  GslbSiteOpsObj target;
  target.mutable_hm()->set_name("h");
  target.set_ds_name("HealthMonitor");
  GslbSiteOpsObj source;
  source.set_uuid("u");
  // The source has uuid selected, so the merge destroys the target's hm and selects uuid. ds_name
  // lies outside the oneof and is not set in the source, so it keeps its value.
  target.MergeFrom(source);
  EXPECT_EQ(target.obj_case(), GslbSiteOpsObj::kUuid);
  EXPECT_EQ(target.uuid(), "u");
  EXPECT_EQ(target.ds_name(), "HealthMonitor");

  GslbSiteOpsObj no_member;
  no_member.set_reason("r");
  // A source without a selected member leaves the target's selection alone and only brings in its
  // plain fields.
  target.MergeFrom(no_member);
  EXPECT_EQ(target.obj_case(), GslbSiteOpsObj::kUuid);
  EXPECT_EQ(target.reason(), "r");

  target.set_status(SYSERR_RPC_TIMED_OUT);
  target.Clear();
  EXPECT_EQ(target.obj_case(), GslbSiteOpsObj::OBJ_NOT_SET);
  EXPECT_EQ(target.status(), SYSERR_SUCCESS);
  EXPECT_EQ(target.ops(), GSLB_NONE);
}

TEST(GslbSiteOpsObjOneof, OnlyASelectedMessageMemberDecidesInitialization) {
  GslbSiteOpsObj obj;
  EXPECT_TRUE(obj.IsInitialized());
  // A string member is complete as soon as it is selected, whatever its length.
  obj.set_uuid("");
  EXPECT_TRUE(obj.IsInitialized());
  obj.mutable_pki();  // PKIProfile has required fields
  EXPECT_FALSE(obj.IsInitialized());
  obj.set_uuid("x");  // destroys pki
  EXPECT_TRUE(obj.IsInitialized());
}

// ---- GslbSiteOps -------------------------------------------------------------------------------

TEST(GslbSiteOps, UuidIsRequiredAndNestedOperationsCount) {
  GslbSiteOps ops;
  EXPECT_FALSE(ops.IsInitialized());
  ops.set_uuid("a");
  EXPECT_TRUE(ops.IsInitialized());
  EXPECT_EQ(Hex(ops.SerializeAsString()), "0A 01 61");
  ops.mutable_hdr();  // GslbHdr has no required field
  EXPECT_TRUE(ops.IsInitialized());
  ops.add_objs()->mutable_gs();  // GslbService lacks its required fields
  EXPECT_FALSE(ops.IsInitialized());
  // The error string gives the path to the missing field, including the list index. Only the
  // prefix is matched, so the test does not depend on which fields GslbService requires.
  EXPECT_THAT(ops.InitializationErrorString(), ::testing::HasSubstr("objs[0].gs."));
}

TEST(GslbSiteOps, OldAndNewFormsTravelTogetherAndUnassignedNumbersAreKept) {
  GslbSiteOps ops;
  ops.set_uuid("a");
  // This adds an empty GslbService, which lacks required fields; from here on, the message can
  // only be written and parsed with the partial calls.
  ops.add_gs_add();
  ops.add_objs()->set_uuid("x");
  ops.add_gs_del_v2("d");
  // Field 11 is not assigned: kept and written back after the known fields.
  std::string wire = ops.SerializePartialAsString() + Unhex("58 07");
  GslbSiteOps parsed;
  ASSERT_TRUE(parsed.ParsePartialFromString(wire));
  EXPECT_EQ(parsed.gs_add_size(), 1);
  EXPECT_EQ(parsed.objs_size(), 1);
  EXPECT_EQ(UnknownVarints(parsed, 11), std::vector<uint64_t>{7});
  EXPECT_EQ(parsed.SerializePartialAsString(), wire);

  // The merge needs a separate copy, as a message must not be merged into itself. Repeated fields
  // are appended, giving two of each, while the singular uuid is overwritten with the same value.
  GslbSiteOps twice = parsed;
  twice.MergeFrom(parsed);
  EXPECT_EQ(twice.gs_add_size(), 2);
  EXPECT_EQ(twice.objs_size(), 2);
  EXPECT_EQ(twice.gs_del_v2_size(), 2);
  EXPECT_EQ(twice.uuid(), "a");
}

TEST(GslbSiteOps, MessageAndFieldOptions) {
  EXPECT_EQ(OptionText(GslbSiteOps::descriptor()->options(), "m_transform"),
            "GslbSiteOpsTransform");
  // gs_del was retired earlier than the other per-kind fields, ghm_del_v2 never.
  EXPECT_EQ(FieldOption("GslbSiteOps", "gs_del", "deprecated_in"), "17.1.1");
  EXPECT_EQ(FieldOption("GslbSiteOps", "gs_del_v2", "deprecated_in"), "17.2.7");
  // nullopt means that the option is not set at all, which differs from an option holding an empty
  // string.
  EXPECT_EQ(FieldOption("GslbSiteOps", "ghm_del_v2", "deprecated_in"), std::nullopt);
  EXPECT_EQ(FieldOption("GslbSiteOps", "gpki_add", "introduced_in"), "17.1.3");
  EXPECT_EQ(FieldOption("GslbSiteOps", "uuid", "f_description"), std::nullopt);
  EXPECT_EQ(FieldOption("GslbSiteOps", "hs", "f_description"), std::nullopt);
  // Help texts keep their doubled and trailing blanks.
  EXPECT_EQ(FieldOption("GslbSiteOps", "ghm_table", "f_description"),
            "Current ghm-config version @ leader for config-push.  In 17.2.7, this table is "
            "replaced by GslbSiteOpsObj construct.");
  EXPECT_EQ(FieldOption("GslbHdr", "timestamp", "f_description"),
            "Timestamp is used as txn-id to identify a txn.  Responses will contain the same "
            "txn-id for id.  ");
  EXPECT_EQ(FieldOption("GslbSiteOpsObj", "uuid", "f_description"),
            "obj's uuid in case of delete or declarative operations.");
  EXPECT_EQ(FieldOption("GslbSiteInternal", "clear_on_max_retries", "f_description"),
            "Max retries after which the remote site is treatedas a fresh start. In fresh start "
            "all the configsare downloaded.");
}

// ---- GslbSiteOpsVerify -------------------------------------------------------------------------

TEST(GslbSiteOpsVerify, CredentialsAreRequiredAndTheirOptions) {
  GslbSiteOpsVerify verify;
  verify.set_username("admin");
  EXPECT_FALSE(verify.IsInitialized());
  // The whole string is compared, so password is the only required field still missing;
  // ip_addresses and port are not required.
  EXPECT_EQ(verify.InitializationErrorString(), "password");
  verify.set_password("secret");
  EXPECT_TRUE(verify.IsInitialized());

  // CustomOptions() leaves out help texts when called this way: password does have an
  // f_description, checked separately below, yet only f_sensitive is listed.
  EXPECT_THAT(CustomOptions(Type("GslbSiteOpsVerify")->FindFieldByName("password")->options()),
              ::testing::ElementsAre("f_sensitive=true"));
  EXPECT_EQ(FieldOption("GslbSiteOpsVerify", "password", "f_description"),
            "site controller credentials: password. ");
  EXPECT_EQ(FieldOption("GslbSiteOpsVerify", "username", "f_description"),
            "site controller credentials: username. ");
  EXPECT_THAT(CustomOptions(Type("GslbSiteOpsVerify")->FindFieldByName("ip_addresses")->options()),
              ::testing::ElementsAre("max_elements=3", "min_elements=1"));
  EXPECT_THAT(CustomOptions(Type("GslbSiteOpsVerify")->FindFieldByName("port")->options()),
              ::testing::ElementsAre("range=1-65535"));

  // The range is schema data only: an out-of-range port is carried unchanged.
  verify.set_port(70000);
  GslbSiteOpsVerify back;
  // The parse also succeeds without any ip_addresses although that field carries min_elements=1. A
  // receiver has to check such limits itself.
  ASSERT_TRUE(back.ParseFromString(verify.SerializeAsString()));
  EXPECT_EQ(back.port(), 70000u);
}

// ---- Service engine reports --------------------------------------------------------------------

TEST(GslbReports, UnknownFailureReasonIsKeptAfterTheKnownFields) {
  GeoDbInternal db;
  // 38 05 is field 7 (error) with number 5, which its enum does not declare. A proto2 enum field
  // is closed, so the pair moves to the unknown fields: has_error() stays false and the getter
  // reads NO_ERROR. Code that looks only at error() would miss that a reason was sent.
  ASSERT_TRUE(db.ParseFromString(Unhex("38 05 0A 01 73")));
  EXPECT_FALSE(db.has_error());
  EXPECT_EQ(db.error(), NO_ERROR);
  EXPECT_EQ(UnknownVarints(db, 7), std::vector<uint64_t>{5});
  EXPECT_EQ(Hex(db.SerializeAsString()), "0A 01 73 38 05");
}

TEST(GslbReports, BoolsReadAnyNonZeroVarintAndWriteOne) {
  GslbSiteEntry entry;
  // The values are 2, 255 (FF 01), 1 and 128 (80 01). The low seven bits of 128 are zero, so a
  // decoder that judged only the first byte would read false.
  ASSERT_TRUE(entry.ParseFromString(Unhex("18 02 28 FF 01 30 01 38 80 01")));
  EXPECT_TRUE(entry.enabled());
  EXPECT_TRUE(entry.is_leader());
  EXPECT_TRUE(entry.is_third_party());
  EXPECT_TRUE(entry.no_hm());
  // The original numbers are lost: each true is written back as 01, so parsing and writing again
  // need not reproduce the input bytes.
  EXPECT_EQ(Hex(entry.SerializeAsString()), "18 01 28 01 30 01 38 01");

  GeoDbInternal db;
  ASSERT_TRUE(db.ParseFromString(Unhex("28 07")));
  EXPECT_EQ(Hex(db.SerializeAsString()), "28 01");
}

TEST(GslbReports, CompletenessComesFromTheHeldAddresses) {
  // entries[1].ip lacks its required type: 1A 00 is the first (empty) entry,
  // 1A 05 0A 03 0A 01 31 the second with ip { addr: "1" }.
  const std::string wire = Unhex("1A 00 1A 05 0A 03 0A 01 31");
  GeoLocationInfo info;
  // The full parse checks required fields once the bytes are read and returns false; the partial
  // parse takes the same bytes without that check.
  EXPECT_FALSE(info.ParseFromString(wire));
  ASSERT_TRUE(info.ParsePartialFromString(wire));
  EXPECT_EQ(info.entries_size(), 2);
  EXPECT_EQ(info.InitializationErrorString(), "entries[1].ip.type");
  // An absent optional message needs no required fields, so removing the incomplete ip completes
  // the whole report.
  info.mutable_entries(1)->clear_ip();
  EXPECT_TRUE(info.IsInitialized());

  GeoLocationFilter filter;
  // An address needs both addr and type; one alone leaves the filter incomplete.
  filter.mutable_start_ip()->set_addr("10.0.0.1");
  EXPECT_FALSE(filter.IsInitialized());
  filter.mutable_start_ip()->set_type(V4);
  EXPECT_TRUE(filter.IsInitialized());

  GslbServiceInternal gs;
  gs.set_name("n");
  // IsInitialized() looks at presence only, so a byte that is not valid UTF-8 makes no difference.
  gs.set_se_uuid("\xFF");
  EXPECT_TRUE(gs.IsInitialized());
  gs.add_pool_internal();
  EXPECT_TRUE(gs.IsInitialized());
  gs.add_server_internal();  // ServerInternal has required fields
  EXPECT_FALSE(gs.IsInitialized());
}

TEST(GslbReports, MergeAppendsListsAndMergesLocations) {
  GslbSiteInternal target;
  target.set_se_uuid("se-1");
  target.add_sites()->set_name("a");
  GslbSiteInternal source;
  source.add_sites()->set_name("b");
  source.set_send_interval(15);
  // sites is repeated, so the source's entry goes behind the target's; se_uuid stays because the
  // source never set it.
  target.MergeFrom(source);
  ASSERT_EQ(target.sites_size(), 2);
  EXPECT_EQ(target.sites(0).name(), "a");
  EXPECT_EQ(target.sites(1).name(), "b");
  EXPECT_EQ(target.se_uuid(), "se-1");
  EXPECT_EQ(target.send_interval(), 15u);

  GslbSiteEntry with_latitude;
  with_latitude.mutable_location()->set_latitude(1.5);
  GslbSiteEntry with_name;
  with_name.mutable_location()->set_name("x");
  // Both sides have a location, and the merge goes into it field by field instead of replacing it,
  // so latitude survives next to the new name.
  with_latitude.MergeFrom(with_name);
  EXPECT_FLOAT_EQ(with_latitude.location().latitude(), 1.5f);
  EXPECT_EQ(with_latitude.location().name(), "x");
}

}  // namespace
