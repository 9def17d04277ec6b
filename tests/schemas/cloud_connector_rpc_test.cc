// The cloud connector RPC schemas (cloud_connector_rpc, cloud_connector_go_rpc):
// file frames, declared defaults and field options, worked encodings,
// undeclared enum numbers, the required-field rules down the nested records,
// and the two generic services with their queues, time-outs and flags, their
// default bodies, dispatch, prototypes and stubs.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <google/protobuf/service.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cloud_connector_go_rpc.pb.h"
#include "cloud_connector_rpc.pb.h"
#include "common.pb.h"
#include "options.pb.h"
#include "rpc_common.pb.h"
#include "schema_test_support.h"
#include "service_doubles.h"
#include "syserr.pb.h"

namespace {

using namespace kuv::testing::schema;

using google::protobuf::Closure;
using google::protobuf::RpcController;
using google::protobuf::Service;

// A Syserr number that the enum does not declare.
constexpr int kNoSyserr = 100;

// --------------------------------------------------------------------------
// Servers for the generic-service tests

class BareConnector : public ::CloudConnectorService {};
// Overrides nothing, so a call on it ends in the generated default body. That works because those
// bodies are virtual but not pure, and the class can be instantiated as it stands.
class BareGoConnector : public ::CloudConnectorGoService {};

// Implements the two methods that share cc_vm_stop_req, to tell them apart.
class VmStopServer : public ::CloudConnectorService {
 public:
  // Stores the two pointers and never dereferences them, so null request and response are
  // acceptable here; done must be a real closure, because it is run before the method returns.
  void cc_vm_disable(RpcController*, const ::cc_vm_stop_req* request, ::cc_rsp* response,
                     Closure* done) override {
    // The name is written out by hand instead of being taken from a descriptor. It therefore shows
    // which override ran, even if the dispatch picked the wrong one.
    calls.push_back("cc_vm_disable");
    last_request = request;
    last_response = response;
    done->Run();
  }
  // Leaves last_request and last_response alone. After a disable followed by a stop, they still
  // hold the pointers of the disable call.
  void cc_vm_stop(RpcController*, const ::cc_vm_stop_req*, ::cc_rsp*, Closure* done) override {
    calls.push_back("cc_vm_stop");
    done->Run();
  }
  // Handler names in the order of the calls, so a test can check the order and the number of calls
  // with one comparison.
  std::vector<std::string> calls;
  // Neither pointer is owned. They are kept for address comparison, which proves that the dispatch
  // hands over the caller's own object and not a copy.
  const ::cc_vm_stop_req* last_request = nullptr;
  // Starts as null like last_request, so a check for null says something only after an earlier
  // call has stored a non-null address.
  const ::cc_rsp* last_response = nullptr;
};

// --------------------------------------------------------------------------
// File frames

const std::vector<std::string> kMessages = {
    "cc_verify_login_req",
    "cc_req",
    "cc_rsp",
    "cc_internals_req",
    "cc_internals_rsp",
    "cc_configure_req",
    "cc_deconfigure_req",
    "cc_discover_rsp",
    "cc_lookup_network_ip",
    "cc_lookup_nw_req",
    "cc_ip_network",
    "cc_lookup_nw_rsp",
    "cc_vip_info",
    "cc_update_vip_req",
    "cc_update_vip_rsp",
    "cc_delete_vip_req",
    "cc_create_se_req",
    "cc_create_se_rsp",
    "cc_delete_se_req",
    "cc_check_se_status_req",
    "cc_check_se_status_rsp",
    "cc_se_action_req",
    "cc_add_vnics_req",
    "cc_add_vnics_rsp",
    "cc_del_vnics_req",
    "cc_attach_ip_req",
    "cc_detach_ip_req",
    "cc_nw_runtime_req",
    "cc_nw_runtime_rsp",
    "cc_vm_runtime_req",
    "cc_vm_runtime_rsp",
    "cc_lbprov_plugin_req",
    "cc_lbprov_plugin_rsp",
    "cc_lbprov_plugin_status_req",
    "cc_lbprov_plugin_status_rsp",
    "cc_lbprov_audit_req",
    "cc_lbprov_audit_rsp",
    "cc_lbprov_audit_status_rsp",
    "cc_sync_services_req",
    "cc_zone_req",
    "cc_zone_rsp",
    "cc_flavor_req",
    "cc_flavor_rsp",
    "cc_securitygroup_req",
    "cc_securitygroup_rsp",
    "cc_gc_req",
    "cc_status_rsp",
    "cc_webhook_mesos_req",
    "cc_webhook_marathon_req",
    "cc_mesos_serviceengine_req",
    "cc_vm_launch_req",
    "cc_vm_stop_req",
    "cc_dns_domain_req",
    "cc_dns_domain_rsp",
    "cc_health_req",
    "cc_dns_info_req",
    "cc_autoscale_servers_info_req",
    "cc_autoscale_servers_info_rsp",
    "cc_autoscale_group_info",
    "cc_autoscale_group_info_req",
    "cc_autoscale_group_info_rsp",
    "cc_availability_zones_req",
    "cc_availability_zones_rsp",
};

// Builds the expected options as bytes. The two flags are fields 16 and 18 of FileOptions, so the
// result is 80 01 01 90 01 01. Comparing bytes instead of the two flags also catches a further
// file option that someone adds later.
std::string GenericServicesBoth() {
  google::protobuf::FileOptions want;
  want.set_cc_generic_services(true);
  want.set_py_generic_services(true);
  return want.SerializeAsString();
}

// Pins the outline of the schema file. A message, enum, service, import or file option that is
// added, removed or moved has to be matched by a change here.
TEST(CloudConnectorRpcFile, ImportsDeclarationsAndFileOptions) {
  // The lookup can yield null and the lines below dereference the result, hence the fatal
  // assertion after it.
  const FileDescriptor* f = File("cloud_connector_rpc.proto");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->package(), "");
  EXPECT_EQ(f->syntax(), FileDescriptor::SYNTAX_PROTO2);
  // ElementsAre compares position by position, so reordering the imports fails as surely as adding
  // or dropping one.
  EXPECT_THAT(Imports(f),
              ElementsAre("common.proto", "options.proto", "rpc_common.proto", "cloud_objects.proto",
                          "syserr.proto", "se_res_mgr.proto", "vi_mgr_runtime.proto",
                          "cloud_connector_message.proto", "cloud_properties.proto",
                          "os_lbprov_plugin.proto", "se.proto", "server_autoscale.proto",
                          "ipam_profile.proto", "dns.proto", "pool.proto"));
  // Compares order as well as content: a new message goes into kMessages at the place where the
  // schema declares it. The field-order test walks the same list, so a message left out there
  // would escape that test too.
  EXPECT_EQ(MessageNames(f), kMessages);
  // Fatal, because enum_type(0) is read next and would be out of range if the file had no enum.
  // The service count below is fatal for the same reason.
  ASSERT_EQ(f->enum_type_count(), 1);
  EXPECT_EQ(f->enum_type(0)->name(), "cc_sevm_action");
  ASSERT_EQ(f->service_count(), 1);
  EXPECT_EQ(f->service(0)->name(), "CloudConnectorService");
  EXPECT_EQ(f->extension_count(), 0);
  EXPECT_EQ(f->options().SerializeAsString(), GenericServicesBoth());

  // Only field options are used: no message options, no enum-value options,
  // no nested types or oneofs.
  for (int i = 0; i < f->message_type_count(); ++i) {
    const Descriptor* d = f->message_type(i);
    // A size of zero means that no option is present at all. In proto2 an option set explicitly to
    // its default still takes up bytes, so it would show here as well.
    EXPECT_EQ(d->options().ByteSizeLong(), 0u) << d->name();
    EXPECT_EQ(d->nested_type_count(), 0) << d->name();
    EXPECT_EQ(d->enum_type_count(), 0) << d->name();
    EXPECT_EQ(d->oneof_decl_count(), 0) << d->name();
  }
  const auto* action = f->enum_type(0);
  EXPECT_EQ(action->options().ByteSizeLong(), 0u);
  for (int i = 0; i < action->value_count(); ++i) {
    EXPECT_EQ(action->value(i)->options().ByteSizeLong(), 0u) << action->value(i)->name();
  }

  // Compares addresses, not contents: the factory's prototype for a generated type is the default
  // instance of the compiled class itself.
  EXPECT_EQ(MessageFactory::generated_factory()->GetPrototype(::cc_req::descriptor()),
            &::cc_req::default_instance());
  EXPECT_EQ(::cc_availability_zones_rsp::descriptor()->file(), f);
}

// The file contributes a service and nothing else. Its request and reply types come in through the
// imports, which is why both services can be compared by descriptor address further down.
TEST(CloudConnectorGoRpcFile, OneServiceAndNoTypesOfItsOwn) {
  const FileDescriptor* f = File("cloud_connector_go_rpc.proto");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->package(), "");
  EXPECT_EQ(f->syntax(), FileDescriptor::SYNTAX_PROTO2);
  EXPECT_THAT(Imports(f), ElementsAre("options.proto", "cloud_connector_rpc.proto"));
  EXPECT_EQ(f->message_type_count(), 0);
  EXPECT_EQ(f->enum_type_count(), 0);
  EXPECT_EQ(f->extension_count(), 0);
  ASSERT_EQ(f->service_count(), 1);
  EXPECT_EQ(f->service(0)->name(), "CloudConnectorGoService");
  // The descriptor found through the file and the one the generated class returns must be the same
  // object, which shows that the class and the registered schema belong together.
  EXPECT_EQ(f->service(0), ::CloudConnectorGoService::descriptor());
  EXPECT_EQ(f->options().SerializeAsString(), GenericServicesBoth());
}

// Three messages declare fields out of number order; all others declare in
// number order.
TEST(CloudConnectorRpcFile, DeclarationOrderOfFields) {
  // The exact declared sequences of the exceptions. In the first two, number 6 is declared first;
  // in cc_vm_launch_req that is cc_id, as its encoding 32 01 63 further down shows (0x32 = 6 * 8 +
  // 2).
  const std::map<std::string, std::vector<int>> out_of_order = {
      {"cc_vm_launch_req", {6, 1, 2, 3, 4, 5, 7}},
      {"cc_vm_stop_req", {6, 1, 2, 3, 4, 5, 7}},
      {"cc_autoscale_group_info_req", {1, 3, 2}},
  };
  for (const std::string& name : kMessages) {
    SCOPED_TRACE(name);
    // The numbers are taken in declaration order; sorting them beforehand would make both branches
    // below pointless.
    std::vector<int> numbers = DeclaredNumbers(Type(name));
    auto it = out_of_order.find(name);
    if (it != out_of_order.end()) {
      // An exact match, so an entry also fails once its message is put back into number order. An
      // entry whose name is not in kMessages would go unnoticed, since the loop runs over that
      // list.
      EXPECT_EQ(numbers, it->second);
    } else {
      // Gaps in the numbering are fine, because only the order is checked: 1, 2, 5 passes and 1,
      // 3, 2 does not.
      EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
    }
  }
  // The field spelled new_ in C++ keeps its schema name and number.
  const auto* new_field = ::cc_update_vip_req::descriptor()->FindFieldByNumber(5);
  // Looked up by number instead of name, so that the name check below can fail by itself if the
  // field is renamed. The assertion guards the two dereferences that follow.
  ASSERT_NE(new_field, nullptr);
  EXPECT_EQ(new_field->name(), "new");
  EXPECT_EQ(new_field->message_type(), ::cc_vip_info::descriptor());
}

// Every declared default of the file, and no others: "cloud-0" on 30
// requests, none on the five cc_id fields that read empty.
TEST(CloudConnectorRpcFile, DeclaredDefaults) {
  // Keys are "Message.field". Defaults such as false and 0 are listed although a field without a
  // declared default would read the same, because what counts is that the schema declares them.
  // String values carry their quotes, which tells the text "current" from a bare word.
  std::map<std::string, std::string> want = {
      {"cc_req.quiet", "false"},
      {"cc_internals_req.quiet", "false"},
      {"cc_internals_rsp.num_rsp_unexp", "0"},
      {"cc_internals_rsp.num_rsp_miss", "0"},
      {"cc_internals_rsp.num_txq_full", "0"},
      {"cc_internals_rsp.num_rxq_tmo", "0"},
      {"cc_internals_rsp.num_rxq_full", "0"},
      {"cc_gc_req.force", "false"},
      {"cc_gc_req.cleanup", "false"},
      {"cc_health_req.extensions", "false"},
      {"cc_health_req.ssh_checks", "false"},
      {"cc_lookup_network_ip.verify_network", "true"},
      {"cc_lookup_network_ip.only_direct", "false"},
      {"cc_vm_runtime_req.nw_nics_only", "true"},
      {"cc_update_vip_req.free_old", "true"},
      {"cc_create_se_req.vcpus", "2"},
      {"cc_create_se_req.ram", "2048"},
      {"cc_create_se_req.disk_gb", "10"},
      {"cc_check_se_status_req.num_hb_miss", "1"},
      {"cc_zone_req.unavail", "false"},
      {"cc_flavor_req.private", "true"},
      {"cc_flavor_req.generation", "\"current\""},
      {"cc_dns_domain_req.inc_public", "true"},
      {"cc_vm_stop_req.delete", "true"},
      {"cc_autoscale_group_info_req.include_servers", "false"},
  };
  const char* cloud_0[] = {
      "cc_req",
      "cc_deconfigure_req",
      "cc_lookup_nw_req",
      "cc_update_vip_req",
      "cc_delete_vip_req",
      "cc_create_se_req",
      "cc_delete_se_req",
      "cc_check_se_status_req",
      "cc_se_action_req",
      "cc_add_vnics_req",
      "cc_del_vnics_req",
      "cc_attach_ip_req",
      "cc_detach_ip_req",
      "cc_nw_runtime_req",
      "cc_vm_runtime_req",
      "cc_lbprov_plugin_req",
      "cc_lbprov_plugin_status_req",
      "cc_lbprov_audit_req",
      "cc_sync_services_req",
      "cc_zone_req",
      "cc_flavor_req",
      "cc_securitygroup_req",
      "cc_gc_req",
      "cc_webhook_mesos_req",
      "cc_webhook_marathon_req",
      "cc_mesos_serviceengine_req",
      "cc_vm_launch_req",
      "cc_vm_stop_req",
      "cc_dns_domain_req",
      "cc_dns_info_req",
  };
  // Guards the list against a lost or doubled entry: a repeated name would otherwise collapse
  // silently into one map key.
  ASSERT_EQ(std::size(cloud_0), 30u);
  // Adds 30 entries to the 25 above, giving 55. None of the 25 is a cc_id field, so nothing is
  // overwritten.
  for (const char* m : cloud_0) want[std::string(m) + ".cc_id"] = "\"cloud-0\"";
  // Map equality works in both directions: a default missing from the schema fails, and so does
  // one that the schema declares and this map does not know.
  EXPECT_EQ(DeclaredDefaults("cloud_connector_rpc.proto"), want);

  // The five requests without a cc_id default read it as the empty string.
  for (const char* m : {"cc_internals_req", "cc_health_req", "cc_autoscale_servers_info_req",
                        "cc_autoscale_group_info_req", "cc_availability_zones_req"}) {
    const auto* f = Type(m)->FindFieldByName("cc_id");
    ASSERT_NE(f, nullptr) << m;
    // Reading "" alone would not prove that a default is absent, since a declared empty default
    // reads the same. The presence flag settles it.
    EXPECT_FALSE(f->has_default_value()) << m;
    EXPECT_EQ(f->default_value_string(), "") << m;
  }
}

// Every field option of the file ("Message.field" -> options in number
// order); f_description and introduced_in are the only ones used.
TEST(CloudConnectorRpcFile, FieldOptions) {
  // Where a field has both options, the expected text joins them with a comma and a space. A
  // description that ends in a full stop therefore gives "preserve., introduced_in=17.1.3"; that
  // punctuation belongs to the schema text and must stay.
  const std::map<std::string, std::string> want = {
      {"cc_deconfigure_req.delete", "f_description=True if deleted, else only deconfigure (no-access)"},
      {"cc_discover_rsp.discovered",
       "f_description=True if something was discovered or errored during discovery"},
      {"cc_gc_req.force", "f_description=force a garbage collect"},
      {"cc_gc_req.cleanup", "f_description=cleanup and delete owned objects as well"},
      {"cc_health_req.extensions", "f_description=For OpenStack cloud, check nova extensions"},
      {"cc_health_req.ssh_checks",
       "f_description=For Container clouds with SSH based SE deployment, force SSH connectivity check to "
       "hosts"},
      {"cc_vip_info.vip_subnet", "f_description=subnet name/id/cidr associated with vip"},
      {"cc_vip_info.port_uuid", "f_description=port associated with the vip"},
      {"cc_vip_info.vip6_subnet", "f_description=subnet id associated with vip6"},
      {"cc_vip_info.fip6_subnet", "f_description=subnet id associated with fip6"},
      {"cc_update_vip_req.free_old",
       "f_description=if True, free old vip info, else preserve., introduced_in=17.1.3"},
      {"cc_update_vip_rsp.port_uuid", "f_description=port associated with the vip"},
      {"cc_update_vip_rsp.fip_subnet", "f_description=subnet id associated with fip"},
      {"cc_update_vip_rsp.vip_subnet", "f_description=subnet id associated with vip"},
      {"cc_update_vip_rsp.vip_network", "f_description=network id associated with vip"},
      {"cc_update_vip_rsp.vip6_subnet", "f_description=subnet id associated with vip6"},
      {"cc_update_vip_rsp.fip6_subnet", "f_description=subnet id associated with fip6"},
      {"cc_update_vip_rsp.vip6_subnet_prefix",
       "f_description=Network prefix for IPv6 subnet associated with vip6, introduced_in=18.1.1"},
      {"cc_lookup_nw_req.availability_zone", "f_description=AWS: lookup with-respect-to AZ"},
      {"cc_ip_network.availability_zone", "f_description=AWS zone"},
      {"cc_nw_runtime_req.fip_capable",
       "f_description=If true, list only FIP capable networks, If false, list only non-FIP capable "
       "networks. If none, list all"},
      {"cc_nw_runtime_req.tenant_only", "f_description=If true, list only tenant networks, else list all"},
      {"cc_nw_runtime_req.preferred_nw_type",
       "f_description=List networks based on preferred type. IPv4 or IPv6 or dual stack networks., "
       "introduced_in=18.1.1"},
      {"cc_vm_runtime_req.nw_nics_only", "f_description=Include only nics matching network or all nics"},
      {"cc_create_se_req.availability_zone",
       "f_description=OS: single AZ for placement. AWS: the AZ is determined by the VIP subnet"},
      {"cc_attach_ip_req.azure_info", "f_description=Azure cloud info for this SE instance"},
      {"cc_detach_ip_req.azure_info", "f_description=Azure cloud info for this SE instance"},
      {"cc_zone_req.unavail", "f_description=include unavailable zones"},
      {"cc_zone_req.search", "f_description=filter by zones for service"},
      {"cc_zone_req.detail", "f_description=verbose detail of the zone hosts and services"},
      {"cc_flavor_req.private", "f_description=include private flavors"},
      {"cc_flavor_req.search", "f_description=filter by flavor prefix"},
      {"cc_flavor_req.generation", "f_description=AWS: generation of instances"},
      {"cc_flavor_req.tenant_uuid",
       "f_description=OS: if present, only tenant accessible flavors, else all flavors"},
      {"cc_securitygroup_req.tenant_uuid", "f_description=filter by tenant"},
      {"cc_securitygroup_req.search", "f_description=filter by search regex"},
      {"cc_dns_domain_req.inc_public", "f_description=include public domains"},
      {"cc_dns_domain_req.search", "f_description=filter by domain name"},
      {"cc_availability_zones_req.cc_id",
       "f_description=Returns the availability zones for this cloud, introduced_in=17.2.10"},
      {"cc_availability_zones_req.se_group_uuid",
       "f_description=Returns the availability zones for this se group, introduced_in=17.2.10"},
      {"cc_availability_zones_rsp.ret_status", "introduced_in=17.2.10"},
      {"cc_availability_zones_rsp.ret_string", "introduced_in=17.2.10"},
      {"cc_availability_zones_rsp.availability_zones", "introduced_in=17.2.10"},
      {"cc_autoscale_group_info.group_name", "introduced_in=17.1.2"},
      {"cc_autoscale_group_info.group_uuid", "introduced_in=17.1.2"},
      {"cc_autoscale_group_info.default_size", "introduced_in=17.1.2"},
      {"cc_autoscale_group_info.min_size", "introduced_in=17.1.2"},
      {"cc_autoscale_group_info.max_size", "introduced_in=17.1.2"},
      {"cc_autoscale_group_info.zones", "introduced_in=17.1.2"},
      {"cc_autoscale_group_info.servers", "introduced_in=17.1.2"},
      {"cc_autoscale_group_info_req.cc_id",
       "f_description=returns the aws autoscaling groups within this cloud uuid, introduced_in=17.1.2"},
      {"cc_autoscale_group_info_req.include_servers",
       "f_description=Servers information along with the AWS group info. It is only supported when single "
       "group is requested."},
      {"cc_autoscale_group_info_req.group_name",
       "f_description=if no group name then it returns all the ASG in the cloud, introduced_in=17.1.2"},
      {"cc_autoscale_group_info_rsp.ret_status", "introduced_in=17.1.2"},
      {"cc_autoscale_group_info_rsp.ret_string", "introduced_in=17.1.2"},
      {"cc_autoscale_group_info_rsp.group_info", "introduced_in=17.1.2"},
  };
  std::map<std::string, std::string> got;
  const FileDescriptor* f = File("cloud_connector_rpc.proto");
  ASSERT_NE(f, nullptr);
  for (int i = 0; i < f->message_type_count(); ++i) {
    const Descriptor* d = f->message_type(i);
    for (int j = 0; j < d->field_count(); ++j) {
      const auto& opts = d->field(j)->options();
      // Fields without options stay out of the result. Together with the map comparison at the
      // end, this proves that a field not listed above has no option.
      if (opts.ByteSizeLong() == 0) continue;
      got[d->name() + "." + d->field(j)->name()] = AllOptions(opts);
      // Nothing besides the two custom options.
      google::protobuf::FieldOptions rest;
      // Works on a copy, because the descriptor's options are const and shared by the whole
      // process.
      rest.CopyFrom(opts);
      rest.ClearExtension(f_description);
      rest.ClearExtension(introduced_in);
      // After the two known extensions are cleared, nothing may remain. The size also covers
      // unknown fields, so an option that this program has no definition for would be noticed too.
      EXPECT_EQ(rest.ByteSizeLong(), 0u) << d->field(j)->full_name();
    }
  }
  EXPECT_EQ(got, want);
}

// --------------------------------------------------------------------------
// Encodings

TEST(CloudConnectorRpcWire, GenericRequestAndReply) {
  ::cc_req req;
  // Empty input is a valid message here because cc_req has no required field; cc_rsp, which has
  // one, rejects the same input below.
  ASSERT_TRUE(req.ParseFromString(""));
  EXPECT_EQ(req.cc_id(), "cloud-0");
  // Reading a default does not set the field. Code that has to know whether the sender gave a
  // cloud must ask has_cc_id(), since cc_id() reads "cloud-0" in either case.
  EXPECT_FALSE(req.has_cc_id());
  EXPECT_FALSE(req.quiet());
  EXPECT_EQ(Wire(req), "");

  req.set_quiet(true);  // written after cc_id whatever the order of the writes
  req.set_cc_id("abc");
  // Each tag is number * 8 + wire type. 0A is field 1 with a length, 03 the length and 61 62 63
  // the text "abc"; 10 is field 2 as a varint with the value 01.
  EXPECT_EQ(Wire(req), "0A 03 61 62 63 10 01");
  req.clear_quiet();
  EXPECT_EQ(Wire(req), "0A 03 61 62 63");
  req.Clear();
  // Clear() brings back the declared default, not the empty string.
  EXPECT_EQ(req.cc_id(), "cloud-0");
  EXPECT_FALSE(req.has_cc_id());

  // A value equal to the default is still written once set.
  req.set_cc_id("cloud-0");
  EXPECT_EQ(Wire(req), "0A 07 63 6C 6F 75 64 2D 30");

  // The last of two occurrences wins; a varint under number 1 is kept aside.
  auto twice = Parse("cc_req", "0A 01 61 0A 01 62");
  // The cast is unchecked, so the type name handed to Parse and the class named here have to
  // agree.
  EXPECT_EQ(static_cast<const ::cc_req&>(*twice).cc_id(), "b");
  auto wrong_type = Parse("cc_req", "08 05");
  // 08 announces a varint under number 1, while cc_id is a string and expects 0A. The parser does
  // not fail on such a mismatch; it files the value 5 under the unknown fields and leaves cc_id
  // unset.
  EXPECT_FALSE(static_cast<const ::cc_req&>(*wrong_type).has_cc_id());
  EXPECT_THAT(UnknownVarints(*wrong_type, 1), ElementsAre(5u));

  ::cc_rsp rsp;
  EXPECT_FALSE(rsp.ParseFromString(""));  // ret_status is required
  rsp.set_ret_status(SYSERR_SUCCESS);
  // The status is written even though its value is 0, because in proto2 presence decides what is
  // written. Without these two bytes the receiver could not parse the reply.
  EXPECT_EQ(Wire(rsp), "08 00");
  EXPECT_TRUE(rsp.IsInitialized());

  // cc_id of cc_internals_req has no default.
  EXPECT_EQ(::cc_internals_req().cc_id(), "");
  EXPECT_EQ(::cc_health_req().cc_id(), "");
}

// Shows what a reader sees when the peer sends a status number newer than its own schema: no
// status at all, and thus an incomplete message, with the number preserved for whoever gets the
// message next.
TEST(CloudConnectorRpcWire, UndeclaredSyserrStaysAsideAndIsWrittenBack) {
  // The premise of the whole test. If the enum ever gains this number, kNoSyserr has to move to
  // one that is still free.
  ASSERT_FALSE(Syserr_IsValid(kNoSyserr));
  // ret_string "x", then ret_status 100.
  for (const char* type : {"cc_rsp", "cc_status_rsp", "cc_update_vip_rsp", "cc_zone_rsp",
                           "cc_autoscale_group_info_rsp", "cc_lbprov_audit_status_rsp"}) {
    SCOPED_TRACE(type);
    // 12 01 78 is field 2 with the text "x"; 08 64 is field 1 with 0x64 = 100. The names
    // ret_status and ret_string are not on the wire, so the same bytes serve all the listed types.
    auto m = Parse(type, "12 01 78 08 64");
    const auto* status = m->GetDescriptor()->FindFieldByName("ret_status");
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->number(), 1);
    EXPECT_EQ(status->enum_type(), Syserr_descriptor());
    EXPECT_FALSE(m->GetReflection()->HasField(*m, status));
    // The unset field reads as the enum's first value, which here means success. A caller that
    // skips the presence check would take an unknown status for a good one.
    EXPECT_EQ(m->GetReflection()->GetEnumValue(*m, status), SYSERR_SUCCESS);
    EXPECT_THAT(UnknownVarints(*m, 1), ElementsAre(static_cast<uint64_t>(kNoSyserr)));
    // ret_status is required, and a value set aside as unknown does not count as present.
    EXPECT_FALSE(m->IsInitialized());
    // Unknown fields are written after the known ones. The bytes match exactly only because the
    // input already had the status last; with the status first, the two fields would come back
    // swapped.
    EXPECT_EQ(Wire(*m), "12 01 78 08 64");
  }
  // 11101 is declared, so it is taken.
  auto agent = Parse("cc_autoscale_group_info_rsp", "08 DD 56");
  // DD 56 is a two-byte varint: 0xDD gives 0x5D = 93, 0x56 = 86 counts 128-fold, and 93 + 86 * 128
  // = 11101.
  EXPECT_EQ(static_cast<const ::cc_autoscale_group_info_rsp&>(*agent).ret_status(),
            SYSERR_CC_AGENT_UNINITIALIZED);
  EXPECT_TRUE(agent->IsInitialized());
}

// Covers the requests about SE VMs: declared defaults against what is written, repeated fields,
// undeclared actions and a field number that is not in use.
TEST(CloudConnectorRpcWire, SeVmRequests) {
  ::cc_create_se_req create;
  EXPECT_EQ(create.cc_id(), "cloud-0");
  EXPECT_EQ(create.vcpus(), 2u);
  EXPECT_EQ(create.ram(), 2048u);
  EXPECT_EQ(create.disk_gb(), 10u);
  // This field has no declared default, as the defaults test shows, so it reads the first value of
  // its enum.
  EXPECT_EQ(create.hypervisor(), DEFAULT);
  EXPECT_FALSE(create.has_vcpus() || create.has_ram() || create.has_disk_gb() || create.has_hypervisor());
  // The request is still incomplete, yet it can be encoded for inspection. Defaults that are
  // merely read leave no trace in the bytes.
  EXPECT_EQ(Wire(create), "");
  EXPECT_FALSE(create.IsInitialized());

  create.set_vcpus(2);
  // 28 is field 5 as a varint. The value equals the default of 2 and is written all the same,
  // because it was set.
  EXPECT_EQ(Wire(create), "28 02");
  create.Clear();
  create.set_segroup_uuid("g");
  // Field numbers from 16 up need a two-byte tag: 82 01 is 2 + 128 = 130 = 16 * 8 + 2, so field 16
  // with a length.
  EXPECT_EQ(Wire(create), "82 01 01 67");
  create.Clear();
  create.set_disk_gb(10);
  // 90 01 is 16 + 128 = 144 = 18 * 8, so field 18 as a varint, followed by 0A = 10.
  EXPECT_EQ(Wire(create), "90 01 0A");
  create.Clear();
  create.add_vs_uuids("a");
  create.add_vs_uuids("a");
  // 8A 01 is 138 = 17 * 8 + 2, so field 17. A repeated field does not weed out duplicates: the
  // same uuid added twice is sent twice.
  EXPECT_EQ(Wire(create), "8A 01 01 61 8A 01 01 61");

  ::cc_check_se_status_req status;
  status.set_se_vm_uuid("s");
  // se_vm_uuid alone completes the request; cc_id and num_hb_miss have defaults to fall back on.
  EXPECT_TRUE(status.IsInitialized());
  EXPECT_EQ(status.num_hb_miss(), 1u);
  EXPECT_EQ(Wire(status), "12 01 73");
  status.set_num_hb_miss(5);
  status.Clear();
  // After Clear() the count is 1 again and not 0, because the generated code restores the declared
  // default.
  EXPECT_EQ(status.num_hb_miss(), 1u);
  EXPECT_EQ(status.cc_id(), "cloud-0");

  // action 0 or 4: not an action; kept aside and written back after the rest.
  for (const char* hex : {"0A 01 63 12 01 73 18 00", "0A 01 63 12 01 73 18 04"}) {
    SCOPED_TRACE(hex);
    auto m = Parse("cc_se_action_req", hex);
    const auto& action = static_cast<const ::cc_se_action_req&>(*m);
    EXPECT_FALSE(action.has_action());
    // With 0 or 4 on the wire the getter still answers power-off. Whoever acts on this field has
    // to check has_action() or IsInitialized() first, otherwise an unknown action reads as an
    // order to switch the VM off.
    EXPECT_EQ(action.action(), CC_SEVM_ACTION_POWEROFF);
    EXPECT_EQ(UnknownVarints(*m, 3).size(), 1u);
    EXPECT_FALSE(m->IsInitialized());
    // The round trip is exact because the undeclared action stood last in the input, where unknown
    // fields are written anyway.
    EXPECT_EQ(Wire(*m), hex);
  }
  auto later = Parse("cc_se_action_req", "12 01 73 18 02 18 09");
  // The rule that the last occurrence wins applies to values the enum knows. Here 2 is stored, the
  // later 9 goes to the unknown fields, and the action stays power-on.
  EXPECT_EQ(static_cast<const ::cc_se_action_req&>(*later).action(), CC_SEVM_ACTION_POWERON);
  EXPECT_THAT(UnknownVarints(*later, 3), ElementsAre(9u));
  EXPECT_TRUE(later->IsInitialized());

  // Number 3 of cc_add_vnics_req is unused: kept and written back.
  auto vnics = Parse("cc_add_vnics_req", "12 01 73 18 07");
  EXPECT_THAT(UnknownVarints(*vnics, 3), ElementsAre(7u));
  // 18 is field 3 as a varint. Since the number is preserved and not rejected, giving it a meaning
  // later would make readers see whatever old senders put there.
  EXPECT_EQ(Wire(*vnics), "12 01 73 18 07");
}

// The two requests look alike but number their fields differently. Bytes of one therefore parse as
// the other without an error and yield wrong values, so the types must not be swapped.
TEST(CloudConnectorRpcWire, AttachAndDetachDoNotShareNumbers) {
  auto attach = Make("cc_attach_ip_req", R"(mac_addr: "m" se_vm_uuid: "s" is_primary: true)");
  // 12 is field 2 (mac_addr), 1A is field 3 (se_vm_uuid) and 28 is field 5 (is_primary).
  EXPECT_EQ(Wire(*attach), "12 01 6D 1A 01 73 28 01");
  ::cc_detach_ip_req detach;
  ASSERT_TRUE(detach.ParsePartialFromString(Partial(*attach)));
  // The MAC address arrives as the VM's uuid, because number 2 means mac_addr in one message and
  // se_vm_uuid in the other. Number 3 shifts in the same way on the next line.
  EXPECT_EQ(detach.se_vm_uuid(), "m");
  EXPECT_EQ(detach.os_port_uuid(), "s");
  EXPECT_FALSE(detach.has_tenant_uuid());  // number 5 is a string here
  EXPECT_THAT(UnknownVarints(detach, 5), ElementsAre(1u));
  // Two misread strings and one unknown varint still produce the original bytes, so a relay using
  // the wrong type would not be noticed on the wire.
  EXPECT_EQ(Wire(detach), "12 01 6D 1A 01 73 28 01");

  ::cc_detach_ip_req empty;
  // Unlike the attach request, detach has no required field. An empty message is valid and refers
  // to "cloud-0".
  EXPECT_TRUE(empty.IsInitialized());
  EXPECT_EQ(Wire(empty), "");
  EXPECT_EQ(empty.cc_id(), "cloud-0");

  auto fip6 = Make("cc_attach_ip_req", R"(fip6 { addr: "a" type: V6 })");
  // 82 01 is field 16 with a length and 05 the size of the nested record: 0A 01 61 is its address
  // "a", 10 02 its type V6 = 2. The required mac_addr and se_vm_uuid are missing, which does not
  // hinder this encoding.
  EXPECT_EQ(Wire(*fip6), "82 01 05 0A 01 61 10 02");
}

// For optional fields three states have to be told apart: unset, set to the default, and set to
// something else. The cases below show which of them reach the wire.
TEST(CloudConnectorRpcWire, QueryDefaultsAndExplicitValues) {
  ::cc_zone_req zone;
  EXPECT_FALSE(zone.unavail());
  EXPECT_FALSE(zone.detail());
  zone.set_unavail(true);
  EXPECT_EQ(Wire(zone), "10 01");
  zone.set_detail(false);
  // 20 00 is field 4 set to false. Although false is also what an unset detail reads, setting it
  // explicitly adds two bytes.
  EXPECT_EQ(Wire(zone), "10 01 20 00");

  ::cc_flavor_req flavor;
  // The trailing underscore comes from the C++ generator, since "private" is a keyword; the schema
  // name has none.
  EXPECT_TRUE(flavor.private_());
  EXPECT_EQ(flavor.generation(), "current");
  EXPECT_EQ(Wire(flavor), "");
  flavor.set_generation("current");
  EXPECT_EQ(Wire(flavor), "22 07 63 75 72 72 65 6E 74");
  flavor.set_generation("");
  // An empty string that was set differs from an unset field: it is sent with length 0 and read
  // back as "", whereas an unset generation reads "current". To return to the default one must
  // clear the field and not assign "".
  EXPECT_EQ(Wire(flavor), "22 00");
  flavor.set_private_(false);
  flavor.Clear();
  // Both private_ and generation were changed before Clear(), so this shows a real return to the
  // defaults and not untouched values.
  EXPECT_TRUE(flavor.private_());
  EXPECT_EQ(flavor.generation(), "current");
  EXPECT_FALSE(flavor.has_generation());

  ::cc_dns_domain_req domain;
  EXPECT_TRUE(domain.inc_public());
  EXPECT_EQ(Wire(domain), "");

  ::cc_lookup_network_ip ip;
  EXPECT_TRUE(ip.verify_network());
  EXPECT_FALSE(ip.only_direct());
  ::cc_vm_runtime_req vms;
  EXPECT_TRUE(vms.nw_nics_only());
  ::cc_nw_runtime_req nws;
  // No default is declared for this field, so the value comes from the first entry of its enum.
  EXPECT_EQ(nws.preferred_nw_type(), V4_ONLY);
  nws.set_fip_capable(false);
  // 30 is field 6. False must reach the wire, because according to the field's description it asks
  // for networks that are not FIP capable, while an unset field asks for all of them.
  EXPECT_EQ(Wire(nws), "30 00");

  ::cc_update_vip_req vip;
  EXPECT_TRUE(vip.free_old());
  vip.set_free_old(false);
  // Here the default is true, so false is the value that has to be sent. Dropping it as a zero
  // value would make the receiver free the old VIP info.
  EXPECT_EQ(Wire(vip), "30 00");
  vip.Clear();
  EXPECT_TRUE(vip.free_old());
  vip.mutable_new_()->set_alloc_vip(true);
  // Calling the mutable accessor is what marks the nested record as present. 2A 02 is field 5 with
  // two bytes, and 18 01 is its field 3, alloc_vip, set to true.
  EXPECT_EQ(Wire(vip), "2A 02 18 01");

  ::cc_vm_stop_req stop;
  // A stop request deletes unless told otherwise; a caller that wants to keep the VMs has to set
  // this field to false.
  EXPECT_TRUE(stop.delete_());
  EXPECT_EQ(stop.cc_id(), "cloud-0");
  ::cc_availability_zones_req zones;
  EXPECT_EQ(zones.cc_id(), "");
}

TEST(CloudConnectorRpcWire, EncodingFollowsNumbersNotDeclarations) {
  auto launch = Make("cc_vm_launch_req", R"(cc_id: "c" pool_uuid: "p" autoscale_launch_config_uuid: "l"
                                            autoscale_networks: "n" nscaleout: 1 total_instances: 2
                                            external_autoscale_group: "g")");
  // The text above starts with cc_id, yet its bytes 32 01 63 come sixth, between total_instances
  // (28 02) and the group (3A 01 67), because cc_id has number 6.
  EXPECT_EQ(Wire(*launch), "0A 01 70 12 01 6C 1A 01 6E 20 01 28 02 32 01 63 3A 01 67");
  EXPECT_TRUE(launch->IsInitialized());

  auto group = Make("cc_autoscale_group_info_req", R"(include_servers: true group_name: "g")");
  // group_name is field 2 and include_servers field 3, so the name is written first although both
  // the schema and the text above put it second.
  EXPECT_EQ(Wire(*group), "12 01 67 18 01");

  auto internals = Make("cc_internals_rsp", R"(up_time: "u" num_rxq_full: 0 num_txq_full: 0
                                               ret_status: SYSERR_SUCCESS reactor_work_pids: "r")");
  // The tags climb from 1 to 51: 08 is field 1, 62 field 12, A8 01 = 168 field 21, F8 01 = 248
  // field 31, and 9A 03 = 26 + 3 * 128 = 410 = 51 * 8 + 2 field 51. The two queue counters are
  // written as 00 because they were set.
  EXPECT_EQ(Wire(*internals), "08 00 62 01 72 A8 01 00 F8 01 00 9A 03 01 75");

  auto mesos = Make("cc_webhook_mesos_req", R"(response: "x" status_code: 0 response_uuid: "r")");
  // Number order again: response_uuid is 2, status_code 3 and response 4. The status code of 0 is
  // kept because it was given.
  EXPECT_EQ(Wire(*mesos), "12 01 72 18 00 22 01 78");
}

// The service table declares cc_rsp as the reply of cc_lbprov_plugin and cc_req as the request of
// cc_lbprov_plugin_status, although messages with matching names exist. This test shows how far
// the paired types can read each other's bytes.
TEST(CloudConnectorRpcWire, PluginRepliesRequireTheirText) {
  auto status = Make("cc_lbprov_plugin_status_rsp", "ret_status: SYSERR_SUCCESS");
  EXPECT_FALSE(status->IsInitialized());
  auto with_text = Make("cc_lbprov_plugin_status_rsp", R"(ret_status: SYSERR_SUCCESS ret_string: "")");
  // The required text may be empty. What counts is that it was set, which puts 12 00 on the wire.
  EXPECT_TRUE(with_text->IsInitialized());
  EXPECT_EQ(Wire(*with_text), "08 00 12 00");

  // A cc_rsp without text is no complete plug-in reply; a plug-in reply reads
  // as a cc_rsp, its data kept aside.
  ::cc_lbprov_plugin_rsp plugin;
  // The bytes themselves are well formed; the parse fails only because ret_string is required here
  // and optional in cc_rsp.
  EXPECT_FALSE(plugin.ParseFromString(Unhex("08 00")));
  // The partial parse skips the check for required fields, so the status can be read even from an
  // incomplete reply.
  EXPECT_TRUE(plugin.ParsePartialFromString(Unhex("08 00")));
  EXPECT_EQ(plugin.ret_status(), SYSERR_SUCCESS);
  ::cc_rsp rsp;
  ASSERT_TRUE(rsp.ParseFromString(Unhex("08 01 12 01 78 1A 00")));
  EXPECT_EQ(rsp.ret_status(), SYSERR_FAILURE);
  EXPECT_EQ(rsp.ret_string(), "x");
  // 1A 00 is field 3 with an empty body. cc_rsp does not know that number, so it becomes the one
  // unknown field.
  EXPECT_EQ(rsp.GetReflection()->GetUnknownFields(rsp).field_count(), 1);

  ::cc_req req;
  ASSERT_TRUE(req.ParseFromString(Unhex("0A 01 78")));  // a cc_lbprov_plugin_status_req
  EXPECT_EQ(req.cc_id(), "x");
  EXPECT_FALSE(req.quiet());
}

// --------------------------------------------------------------------------
// Required fields, down the nested records

TEST(CloudConnectorRpcInit, RequiredFieldsAndNestedRecords) {
  // Each row gives a type, a text-format body and whether the message is complete. A nested record
  // that is absent demands nothing; one that is present must itself be complete, at whatever
  // depth. For example, cc_zone_req passes when empty, while cc_zone_rsp with "zones { hosts {} }"
  // fails two levels down although its own ret_status is set.
  const struct {
    const char* type;
    // The text may leave out required fields on purpose, so it has to be parsed leniently and
    // judged afterwards. An empty string as a value counts as set, which the rows with "" rely on.
    const char* text;
    bool initialized;
  } cases[] = {
      {"cc_req", "", true},
      {"cc_rsp", "", false},
      {"cc_rsp", "ret_status: SYSERR_SUCCESS", true},
      // cc_verify_login_req: vtype, and whichever login records are present.
      {"cc_verify_login_req", R"(vtype: CLOUD_AWS os_login { username: "u" password: "p" })", true},
      {"cc_verify_login_req", R"(vtype: CLOUD_AWS os_login { username: "u" })", false},
      {"cc_verify_login_req", R"(os_login { username: "u" password: "p" })", false},
      {"cc_verify_login_req", "vtype: CLOUD_NONE", true},
      {"cc_verify_login_req",
       "vtype: CLOUD_AZURE aws_login {} docker_login {} oshiftk8s_login {} rancher_login {}", true},
      {"cc_verify_login_req", "vtype: CLOUD_AZURE azure_login {}", false},
      {"cc_verify_login_req", "vtype: CLOUD_MESOS ms_login {}", false},
      {"cc_configure_req", R"(cc_config { uuid: "u" name: "n" vtype: CLOUD_AWS tenant_uuid: "t" })", true},
      {"cc_configure_req",
       R"(cc_config { uuid: "u" name: "n" vtype: CLOUD_AWS tenant_uuid: "t" }
          cc_old_config { name: "n" vtype: CLOUD_AWS tenant_uuid: "t" })",
       false},
      {"cc_status_rsp", "ret_status: SYSERR_SUCCESS agents {} agents {}", true},
      {"cc_internals_rsp",
       R"(ret_status: SYSERR_SUCCESS node_uuid: "n" service_pid: "cloudconnectorgo"
          worker_pid: "cloudconnectorgo")",
       true},
      {"cc_internals_rsp", R"(ret_status: SYSERR_SUCCESS node_uuid: "n" service_pid: "s")", false},
      {"cc_internals_rsp",
       R"(ret_status: SYSERR_SUCCESS node_uuid: "n" service_pid: "s" worker_pid: "w" notifiers {})", false},
      {"cc_discover_rsp", "ret_status: SYSERR_SUCCESS discovered: false", true},
      {"cc_discover_rsp", "ret_status: SYSERR_SUCCESS", false},
      {"cc_deconfigure_req", "", true},
      {"cc_gc_req", "", true},
      {"cc_health_req", "", true},
      {"cc_internals_req", "", true},
      // VIPs and DNS records.
      {"cc_update_vip_req", R"(tenant_uuid: "" vs_uuid: "")", true},
      {"cc_update_vip_req", R"(tenant_uuid: "t")", false},
      {"cc_update_vip_req", R"(tenant_uuid: "t" vs_uuid: "v" new { vip { addr: "a" } })", false},
      {"cc_vip_info", "dns_info { cname {} }", false},
      {"cc_vip_info", R"(dns_info { cname { cname: "c" } } fip6 { addr: "a" type: V6 })", true},
      {"cc_delete_vip_req", R"(tenant_uuid: "t" vs_uuid: "v" old { fip { type: V4 } })", false},
      {"cc_update_vip_rsp", "ret_status: SYSERR_SUCCESS vip6_subnet_prefix { mask: 64 }", false},
      {"cc_dns_info_req", "", true},
      // Networks.
      {"cc_lookup_nw_req", R"(tenant_uuid: "t")", true},
      {"cc_lookup_nw_req", R"(tenant_uuid: "t" ips {})", false},
      {"cc_ip_network", R"(ip { addr: "a" type: V4 })", true},
      {"cc_ip_network", R"(ip { addr: "a" type: V4 } subnet_prefix { ip_addr { addr: "a" type: V4 } })", false},
      {"cc_nw_runtime_req", "", false},
      {"cc_vm_runtime_req", R"(tenant_uuid: "")", true},
      {"cc_nw_runtime_rsp", R"(ret_status: SYSERR_SUCCESS nwruntime { uuid: "u" })", false},
      {"cc_vm_runtime_rsp", R"(ret_status: SYSERR_SUCCESS vmruntime { uuid: "u" })", false},
      // SE VMs and vNICs.
      {"cc_create_se_req", "", false},
      {"cc_create_se_req", R"(name: "" cookie: "" controller_ip_addr: "" tenant_uuid: "")", true},
      {"cc_create_se_rsp", "ret_status: SYSERR_SUCCESS", false},
      {"cc_delete_se_req", R"(se_vm_uuid: "s")", true},
      {"cc_se_action_req", R"(se_vm_uuid: "s")", false},
      {"cc_se_action_req", R"(se_vm_uuid: "s" action: CC_SEVM_ACTION_REBOOT)", true},
      {"cc_add_vnics_req", R"(se_vm_uuid: "s")", true},
      {"cc_add_vnics_req", R"(se_vm_uuid: "s" vnics {})", false},
      {"cc_add_vnics_rsp", "ret_status: SYSERR_SUCCESS vnics {}", false},
      {"cc_add_vnics_rsp", "ret_status: SYSERR_SUCCESS cc_vnics {}", false},
      {"cc_del_vnics_req", "", false},
      // Attach, detach, sync.
      {"cc_attach_ip_req", R"(cc_id: "c")", false},
      {"cc_attach_ip_req", R"(mac_addr: "" se_vm_uuid: "")", true},
      {"cc_attach_ip_req", R"(mac_addr: "" se_vm_uuid: "" services { service_port: 80 })", false},
      {"cc_attach_ip_req", R"(mac_addr: "" se_vm_uuid: "" se_intfs {} azure_info {})", true},
      {"cc_attach_ip_req", R"(mac_addr: "" se_vm_uuid: "" se_intfs { ip { addr: "a" } })", false},
      {"cc_attach_ip_req", R"(mac_addr: "" se_vm_uuid: "" ip_pfx {})", false},
      {"cc_detach_ip_req", "ip6_pfx {}", false},
      {"cc_sync_services_req", "", false},
      // Inventory.
      {"cc_securitygroup_req", "", false},
      {"cc_securitygroup_req", R"(tenant_uuid: "")", true},
      {"cc_zone_req", "", true},
      {"cc_zone_rsp", "ret_status: SYSERR_SUCCESS zones { hosts {} }", false},
      {"cc_flavor_rsp", R"(ret_status: SYSERR_SUCCESS flavors { id: "i" })", false},
      {"cc_securitygroup_rsp", R"(ret_status: SYSERR_SUCCESS securitygroups { name: "n" })", false},
      {"cc_dns_domain_rsp", "ret_status: SYSERR_SUCCESS zdomains {}", false},
      {"cc_availability_zones_rsp", R"(ret_status: SYSERR_SUCCESS availability_zones: "a")", true},
      {"cc_availability_zones_rsp", R"(availability_zones: "a")", false},
      // Autoscale.
      {"cc_vm_launch_req", R"(pool_uuid: "p" autoscale_launch_config_uuid: "l" nscaleout: 1)", false},
      {"cc_vm_stop_req", R"(pool_uuid: "p" total_instances: 1 nscalein: 1)", true},
      {"cc_vm_stop_req", R"(pool_uuid: "p" total_instances: 1 nscalein: 1 servers { ip { addr: "a" type: V4 } })",
       false},
      {"cc_autoscale_group_info_rsp", "ret_status: SYSERR_CC_AGENT_UNINITIALIZED", true},
      {"cc_autoscale_group_info_rsp", "ret_status: SYSERR_SUCCESS group_info { servers {} }", false},
      {"cc_autoscale_servers_info_rsp", "ret_status: SYSERR_SUCCESS servers {}", false},
      {"cc_autoscale_servers_info_req", "", true},
      {"cc_autoscale_group_info_req", "", true},
      // Container platforms.
      {"cc_webhook_mesos_req", R"(response_uuid: "r")", true},
      {"cc_webhook_marathon_req", "", false},
      {"cc_mesos_serviceengine_req", R"(action: "" host: "")", true},
      {"cc_mesos_serviceengine_req", R"(host: "h")", false},
      // Load-balancer plug-in.
      {"cc_lbprov_plugin_req",
       R"(form { neutron_host_ip { addr: "a" type: V4 } neutron_host_user: "u" neutron_host_passwd: "p" })",
       false},
      {"cc_lbprov_plugin_req",
       R"(form { neutron_host_ip { addr: "a" type: V4 } neutron_host_user: "u" neutron_host_passwd: "p"
                 op_type: POT_GET })",
       true},
      {"cc_lbprov_plugin_req",
       R"(form { neutron_host_ip { addr: "a" } neutron_host_user: "u" neutron_host_passwd: "p"
                 op_type: POT_GET })",
       false},
      {"cc_lbprov_plugin_status_req", "", true},
      {"cc_lbprov_audit_req", "", false},
      {"cc_lbprov_audit_req", R"(form { user: "u" tenant: "t" })", true},
      {"cc_lbprov_plugin_rsp", R"(ret_status: SYSERR_SUCCESS ret_string: "" data {})", false},
      {"cc_lbprov_plugin_status_rsp", R"(ret_status: SYSERR_SUCCESS ret_string: "" status {})", false},
      {"cc_lbprov_audit_rsp", R"(ret_status: SYSERR_SUCCESS ret_string: "" data { job_ts: "t" })", false},
      {"cc_lbprov_audit_status_rsp", R"(ret_status: SYSERR_SUCCESS ret_string: "")", true},
      {"cc_lbprov_audit_status_rsp", "ret_status: SYSERR_SUCCESS", false},
  };
  for (const auto& c : cases) {
    // Puts the row into the failure message; without it, a failure in this long table would not
    // say which case it was.
    SCOPED_TRACE(std::string(c.type) + " { " + c.text + " }");
    auto m = Make(c.type, c.text);
    EXPECT_EQ(m->IsInitialized(), c.initialized);
    // The whole-message parse agrees.
    auto again = New(c.type);
    // Starts from a fresh object and parses strictly, so the verdict has to come out the same by a
    // second route. The bytes come from a partial encoding, since the rows expected to fail are
    // incomplete.
    EXPECT_EQ(again->ParseFromString(Partial(*m)), c.initialized);
  }
}

// --------------------------------------------------------------------------
// The enum

TEST(CloudConnectorRpcEnum, SevmActionHasNoZero) {
  // The listing fixes names, numbers and their order in one string, so renumbering an action fails
  // even if its name stays.
  EXPECT_EQ(EnumListing(cc_sevm_action_descriptor()),
            "CC_SEVM_ACTION_POWEROFF=1 CC_SEVM_ACTION_POWERON=2 CC_SEVM_ACTION_REBOOT=3");
  // Tries the numbers around the declared ones, including 0 and negatives. As 0 is not an action,
  // a sender that writes a plain zero ends up with an unset field.
  EXPECT_EQ(ValidIn(cc_sevm_action_IsValid, -2, 10), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(cc_sevm_action_MIN, CC_SEVM_ACTION_POWEROFF);
  EXPECT_EQ(cc_sevm_action_MAX, CC_SEVM_ACTION_REBOOT);
  EXPECT_EQ(cc_sevm_action_Name(CC_SEVM_ACTION_POWERON), "CC_SEVM_ACTION_POWERON");
  // Starts with a value other than the expected one, so a parse that reports success without
  // writing would be caught.
  cc_sevm_action parsed = CC_SEVM_ACTION_POWEROFF;
  EXPECT_TRUE(cc_sevm_action_Parse("CC_SEVM_ACTION_REBOOT", &parsed));
  EXPECT_EQ(parsed, CC_SEVM_ACTION_REBOOT);
  // An unset action reads the first value.
  EXPECT_EQ(::cc_se_action_req().action(), CC_SEVM_ACTION_POWEROFF);
  EXPECT_EQ(::cc_se_action_req::descriptor()->FindFieldByName("action")->enum_type(),
            cc_sevm_action_descriptor());
}

// --------------------------------------------------------------------------
// The services

struct MethodRow {
  // The schema's method name. The rows are matched by position as well, so it must stand at the
  // index where the service declares it.
  const char* name;
  const char* request;
  const char* reply;
  // The queue in force for the method, whether the method declares it or inherits it from the
  // service.
  const char* queue;
  // The time-out in force. 70 stands for the service's own value, so a row with 70 expects the
  // method to have no time-out option.
  int timeout;
  // Rows are filled by position, so swapping this flag with the next one compiles without
  // complaint. The order here also differs from the option order, in which expirable comes first.
  bool async;
  // Independent of async: MesosVerifyLogin is expirable but not asynchronous, and cc_update_vip of
  // the Go service is the reverse.
  bool expirable;
};

// The position in this table is the method's index. ExpectMethods and ExpectPrototypes compare row
// i with method(i), and the stub test expects the last of the 46 rows at index 45. A new method
// has to be inserted where the schema declares it.
const std::vector<MethodRow> kConnectorMethods = {
    {"cc_get_status", "cc_req", "cc_status_rsp", "cloud_connector_read", 70, true, true},
    {"cc_get_internals", "cc_internals_req", "cc_internals_rsp", "cloud_connector_read", 90, true, true},
    {"OsVerifyLogin", "OpenstackLogin", "RPCResponse", "cloud_connector", 70, false, false},
    {"AwsVerifyLogin", "AWSLogin", "RPCResponse", "cloud_connector", 70, false, false},
    {"AzureVerifyLogin", "CloudConnectorUser", "RPCResponse", "cloud_connector", 70, false, false},
    {"CsVerifyLogin", "CloudStackLogin", "RPCResponse", "cloud_connector", 70, false, false},
    {"VcaVerifyLogin", "VCALogin", "RPCResponse", "cloud_connector", 70, false, false},
    {"MesosVerifyLogin", "MesosLogin", "RPCResponse", "cloud_connector", 90, false, true},
    {"OshiftVerifyLogin", "OShiftK8SLogin", "RPCResponse", "cloud_connector", 90, false, true},
    {"cc_configure", "cc_configure_req", "cc_rsp", "cloud_connector", 70, false, false},
    {"cc_deconfigure", "cc_deconfigure_req", "cc_rsp", "cloud_connector", 300, false, false},
    {"cc_update_vip", "cc_update_vip_req", "cc_update_vip_rsp", "cloud_connector", 70, false, true},
    {"cc_delete_vip", "cc_delete_vip_req", "cc_rsp", "cloud_connector", 70, false, false},
    {"cc_create_se", "cc_create_se_req", "cc_create_se_rsp", "cloud_connector", 70, false, false},
    {"cc_delete_se", "cc_delete_se_req", "cc_rsp", "cloud_connector", 70, false, false},
    {"cc_check_se_status", "cc_check_se_status_req", "VoidResponse", "cloud_connector_read", 70, true, true},
    {"cc_se_action", "cc_se_action_req", "cc_rsp", "cloud_connector", 70, false, false},
    {"cc_add_vnics", "cc_add_vnics_req", "cc_add_vnics_rsp", "cloud_connector", 70, false, false},
    {"cc_del_vnics", "cc_del_vnics_req", "cc_rsp", "cloud_connector", 70, false, false},
    {"cc_attach_ip", "cc_attach_ip_req", "cc_rsp", "cloud_connector", 70, false, false},
    {"cc_detach_ip", "cc_detach_ip_req", "cc_rsp", "cloud_connector", 70, false, false},
    {"cc_lookup_nw", "cc_lookup_nw_req", "cc_lookup_nw_rsp", "cloud_connector_read", 70, true, true},
    {"cc_nw_runtime", "cc_nw_runtime_req", "cc_nw_runtime_rsp", "cloud_connector_read", 90, true, true},
    {"cc_vm_runtime", "cc_vm_runtime_req", "cc_vm_runtime_rsp", "cloud_connector_read", 90, true, true},
    {"cc_vm_launch", "cc_vm_launch_req", "cc_rsp", "cloud_connector", 70, false, false},
    {"cc_vm_disable", "cc_vm_stop_req", "cc_rsp", "cloud_connector", 70, false, false},
    {"cc_vm_stop", "cc_vm_stop_req", "cc_rsp", "cloud_connector", 70, false, false},
    {"cc_lbprov_plugin", "cc_lbprov_plugin_req", "cc_rsp", "cloud_connector", 70, false, false},
    {"cc_lbprov_plugin_status", "cc_req", "cc_lbprov_plugin_status_rsp", "cloud_connector", 70, false, false},
    {"cc_lbprov_audit", "cc_lbprov_audit_req", "cc_lbprov_audit_rsp", "cloud_connector", 70, false, false},
    {"cc_lbprov_audit_status", "cc_lbprov_audit_req", "cc_lbprov_audit_status_rsp", "cloud_connector", 70,
     false, false},
    {"cc_sync_services", "cc_sync_services_req", "cc_rsp", "cloud_connector", 70, false, false},
    {"cc_get_zones", "cc_zone_req", "cc_zone_rsp", "cloud_connector_read", 60, true, true},
    {"cc_get_flavors", "cc_flavor_req", "cc_flavor_rsp", "cloud_connector_read", 60, true, true},
    {"cc_get_securitygroups", "cc_securitygroup_req", "cc_securitygroup_rsp", "cloud_connector_read", 70, true,
     true},
    {"cc_garbage_collect", "cc_gc_req", "cc_rsp", "cloud_connector", 70, false, false},
    {"cc_health_check", "cc_health_req", "cc_rsp", "cloud_connector_read", 70, true, true},
    {"cc_webhook_mesos", "cc_webhook_mesos_req", "VoidResponse", "cloud_connector", 70, false, false},
    {"cc_mesos_serviceengine", "cc_mesos_serviceengine_req", "cc_rsp", "cloud_connector", 70, false, false},
    {"cc_webhook_marathon", "cc_webhook_marathon_req", "VoidResponse", "cloud_connector", 70, false, false},
    {"cc_get_domains", "cc_dns_domain_req", "cc_dns_domain_rsp", "cloud_connector_read", 70, true, true},
    {"cc_register_dns", "cc_dns_info_req", "cc_rsp", "cloud_connector", 70, false, false},
    {"cc_deregister_dns", "cc_dns_info_req", "cc_rsp", "cloud_connector", 70, false, false},
    {"cc_get_autoscale_servers_info", "cc_autoscale_servers_info_req", "cc_autoscale_servers_info_rsp",
     "cloud_connector_read", 70, true, true},
    {"cc_get_autoscale_group_info", "cc_autoscale_group_info_req", "cc_autoscale_group_info_rsp",
     "cloud_connector_read", 70, true, true},
    {"cc_get_availability_zones", "cc_availability_zones_req", "cc_availability_zones_rsp",
     "cloud_connector_read", 70, true, true},
};

// Twenty rows, again in declaration order. Sharing a name with the other service does not mean
// sharing its settings: cc_se_action is on the read queue and asynchronous only here, and
// cc_get_zones has 70 instead of 60.
const std::vector<MethodRow> kGoMethods = {
    {"cc_attach_ip", "cc_attach_ip_req", "cc_rsp", "cloud_connector_go", 70, false, false},
    {"cc_detach_ip", "cc_detach_ip_req", "cc_rsp", "cloud_connector_go", 70, false, false},
    {"cc_delete_vip", "cc_delete_vip_req", "cc_rsp", "cloud_connector_go", 70, false, false},
    {"cc_sync_services", "cc_sync_services_req", "cc_rsp", "cloud_connector_go", 70, false, false},
    {"cc_update_vip", "cc_update_vip_req", "cc_update_vip_rsp", "cloud_connector_go_read", 70, true, false},
    {"cc_get_internals", "cc_internals_req", "cc_internals_rsp", "cloud_connector_go_read", 90, true, true},
    {"cc_get_status", "cc_req", "cc_status_rsp", "cloud_connector_go_read", 70, true, true},
    {"cc_check_se_status", "cc_check_se_status_req", "cc_check_se_status_rsp", "cloud_connector_go_read", 70,
     true, true},
    {"cc_se_action", "cc_se_action_req", "cc_rsp", "cloud_connector_go_read", 70, true, true},
    {"cc_lookup_nw", "cc_lookup_nw_req", "cc_lookup_nw_rsp", "cloud_connector_go_read", 70, true, true},
    {"cc_nw_runtime", "cc_nw_runtime_req", "cc_nw_runtime_rsp", "cloud_connector_go_read", 90, true, true},
    {"cc_vm_runtime", "cc_vm_runtime_req", "cc_vm_runtime_rsp", "cloud_connector_go_read", 90, true, true},
    {"cc_get_zones", "cc_zone_req", "cc_zone_rsp", "cloud_connector_go_read", 70, true, true},
    {"cc_get_flavors", "cc_flavor_req", "cc_flavor_rsp", "cloud_connector_go_read", 70, true, true},
    {"cc_get_securitygroups", "cc_securitygroup_req", "cc_securitygroup_rsp", "cloud_connector_go_read", 70,
     true, true},
    {"cc_health_check", "cc_health_req", "cc_rsp", "cloud_connector_go_read", 70, true, true},
    {"cc_get_domains", "cc_dns_domain_req", "cc_dns_domain_rsp", "cloud_connector_go_read", 70, true, true},
    {"cc_get_autoscale_servers_info", "cc_autoscale_servers_info_req", "cc_autoscale_servers_info_rsp",
     "cloud_connector_go_read", 70, true, true},
    {"cc_get_autoscale_group_info", "cc_autoscale_group_info_req", "cc_autoscale_group_info_rsp",
     "cloud_connector_go_read", 70, true, true},
    {"cc_get_availability_zones", "cc_availability_zones_req", "cc_availability_zones_rsp",
     "cloud_connector_go_read", 70, true, true},
};

// The method options a row implies: only a queue or time-out that differs
// from the service's, and the flags that are set; in option-number order
// (queue, time-out, expirable, async).
std::string DeclaredMethodOptions(const MethodRow& row, const std::string& service_queue) {
  // For cc_get_zones of the connector service, all four parts apply:
  // "method_q_name=cloud_connector_read, method_rpc_timeout=60, method_expirable=true,
  // method_async=true". For cc_configure none does, and the result is the empty string.
  std::vector<std::string> parts;
  // One side is a std::string, so this compares the text and not the pointers.
  if (row.queue != service_queue) parts.push_back(std::string("method_q_name=") + row.queue);
  // The literal 70 has to agree with service_rpc_timeout, which ExpectMethods checks for both
  // services. A method that spelled out 70 itself would therefore be reported as a difference.
  if (row.timeout != 70) parts.push_back("method_rpc_timeout=" + std::to_string(row.timeout));
  if (row.expirable) parts.push_back("method_expirable=true");
  if (row.async) parts.push_back("method_async=true");
  std::string out;
  // The separator goes before each part except the first, when the result is still empty.
  for (const std::string& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

// Checks a service against its table in two ways: the options as written in the schema, and the
// values that result once the service's defaults are applied. The function returns void because
// the fatal assertions leave it by a plain return; the calling test then carries on.
void ExpectMethods(const ServiceDescriptor* service, const std::vector<MethodRow>& rows,
                   const std::string& queue) {
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(AllOptions(service->options()), "service_q_name=" + queue + ", service_rpc_timeout=70");
  // Has to hold before the loop, which uses the same index for the rows and the service's methods.
  ASSERT_EQ(service->method_count(), static_cast<int>(rows.size()));
  for (size_t i = 0; i < rows.size(); ++i) {
    const MethodRow& row = rows[i];
    const MethodDescriptor* m = service->method(static_cast<int>(i));
    SCOPED_TRACE(row.name);
    EXPECT_EQ(m->name(), row.name);
    EXPECT_EQ(m->input_type()->full_name(), row.request);
    EXPECT_EQ(m->output_type()->full_name(), row.reply);
    EXPECT_FALSE(m->client_streaming() || m->server_streaming());
    // Compares the complete option text, so an option outside the four known ones would fail here
    // as well.
    EXPECT_EQ(AllOptions(m->options()), DeclaredMethodOptions(row, queue));
    // The values in force: the method's own option, else the service's.
    const auto& o = m->options();
    // Presence is tested first because reading an absent extension gives that extension's own
    // default, which is not the service's queue.
    EXPECT_EQ(o.HasExtension(method_q_name) ? o.GetExtension(method_q_name)
                                            : service->options().GetExtension(service_q_name),
              row.queue);
    EXPECT_EQ(o.HasExtension(method_rpc_timeout) ? o.GetExtension(method_rpc_timeout)
                                                 : service->options().GetExtension(service_rpc_timeout),
              static_cast<uint32_t>(row.timeout));
    // Every method on the read queue is asynchronous, and no other.
    EXPECT_EQ(row.async, row.queue != queue);
  }
}

// The totals at the end do not depend on the schema. They catch a slip that was made in the table
// and the schema alike, which the row-by-row comparison would accept.
TEST(CloudConnectorService, MethodsQueuesTimeoutsAndFlags) {
  ExpectMethods(::CloudConnectorService::descriptor(), kConnectorMethods, "cloud_connector");
  EXPECT_EQ(::CloudConnectorService::descriptor()->file()->name(), "cloud_connector_rpc.proto");
  int read = 0, expirable = 0, own_timeout = 0;
  for (const MethodRow& r : kConnectorMethods) {
    // Adds a comparison result as 0 or 1. The conversion to std::string makes it compare text, as
    // r.queue is a bare pointer.
    read += std::string(r.queue) == "cloud_connector_read";
    expirable += r.expirable;
    own_timeout += r.timeout != 70;
  }
  EXPECT_EQ(read, 14);
  // The 14 read methods are expirable, and so are MesosVerifyLogin, OshiftVerifyLogin and
  // cc_update_vip, which gives 17.
  EXPECT_EQ(expirable, 17);
  // Three different values share these eight: 90 for five methods, 60 for cc_get_zones and
  // cc_get_flavors, and 300 for cc_deconfigure.
  EXPECT_EQ(own_timeout, 8);
}

TEST(CloudConnectorGoService, MethodsQueuesTimeoutsAndFlags) {
  ExpectMethods(::CloudConnectorGoService::descriptor(), kGoMethods, "cloud_connector_go");
  EXPECT_EQ(::CloudConnectorGoService::descriptor()->file()->name(), "cloud_connector_go_rpc.proto");
  int read = 0;
  for (const MethodRow& r : kGoMethods) read += std::string(r.queue) == "cloud_connector_go_read";
  // The remaining four of the twenty change something and stay on the service's own queue: attach,
  // detach, delete VIP and sync.
  EXPECT_EQ(read, 16);
}

// The worker's twenty methods stand in the connector service too, with the
// same request; only cc_check_se_status replies differently.
TEST(CloudConnectorGoService, MethodsMirrorTheConnectorService) {
  const ServiceDescriptor* go = ::CloudConnectorGoService::descriptor();
  const ServiceDescriptor* cc = ::CloudConnectorService::descriptor();
  for (int i = 0; i < go->method_count(); ++i) {
    const MethodDescriptor* g = go->method(i);
    SCOPED_TRACE(g->name());
    // Looked up by name, because the positions differ: cc_attach_ip is method 0 here and method 19
    // of the connector service.
    const MethodDescriptor* c = cc->FindMethodByName(g->name());
    ASSERT_NE(c, nullptr);
    // Comparing descriptor addresses is enough, as both services refer to the same imported types.
    // Queues, time-outs and flags are left out on purpose, since they do differ.
    EXPECT_EQ(g->input_type(), c->input_type());
    if (g->name() == "cc_check_se_status") {
      EXPECT_EQ(g->output_type(), ::cc_check_se_status_rsp::descriptor());
      EXPECT_EQ(c->output_type(), ::VoidResponse::descriptor());
    } else {
      EXPECT_EQ(g->output_type(), c->output_type());
    }
  }
}

// A method that a server does not implement must still finish the call: the controller gets an
// error and the closure runs. Without the latter, a caller waiting for completion would wait
// forever.
TEST(CloudConnectorServices, DefaultBodiesFailTheControllerAndComplete) {
  BareConnector connector;
  BareGoConnector go;
  ExpectDefaultBodies(connector);
  ExpectDefaultBodies(go);

  // Called directly, with the literal texts; the reply is left as it was.
  FakeController ctrl;
  CountingClosure done;
  ::cc_req req;
  ::cc_status_rsp rsp;
  // Puts a value into the reply beforehand, so that a body which cleared or overwrote it would be
  // noticed.
  rsp.set_ret_string("kept");
  connector.cc_get_status(&ctrl, &req, &rsp, &done);
  EXPECT_EQ(ctrl.ErrorText(), "Method cc_get_status() not implemented.");
  EXPECT_EQ(done.runs, 1);
  EXPECT_EQ(rsp.ret_string(), "kept");

  ::OpenstackLogin login;
  ::RPCResponse rpc_rsp;
  connector.OsVerifyLogin(&ctrl, &login, &rpc_rsp, &done);
  // The controller still carries the error of the previous call. The exact match shows that the
  // new text replaces it and is not appended.
  EXPECT_EQ(ctrl.ErrorText(), "Method OsVerifyLogin() not implemented.");

  ::cc_check_se_status_req se_req;
  ::cc_check_se_status_rsp se_rsp;
  go.cc_check_se_status(&ctrl, &se_req, &se_rsp, &done);
  EXPECT_EQ(ctrl.ErrorText(), "Method cc_check_se_status() not implemented.");
  // One closure serves all three direct calls, so it must not delete itself when run, as a
  // one-shot protobuf callback would.
  EXPECT_EQ(done.runs, 3);
}

// Takes the service by its base class, so the same check works for a bare server and for one with
// overrides. The table's type names are resolved to descriptors and then to the factory's
// prototypes.
void ExpectPrototypes(Service& server, const std::vector<MethodRow>& rows) {
  const ServiceDescriptor* d = server.GetDescriptor();
  ASSERT_EQ(d->method_count(), static_cast<int>(rows.size()));
  MessageFactory* factory = MessageFactory::generated_factory();
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(d->name() + "." + rows[i].name);
    const MethodDescriptor* m = d->method(static_cast<int>(i));
    // Compares addresses: a prototype has to be the type's shared default instance, from which a
    // server creates the request and reply objects. A merely equal copy would not pass.
    EXPECT_EQ(&server.GetRequestPrototype(m), factory->GetPrototype(Type(rows[i].request)));
    EXPECT_EQ(&server.GetResponsePrototype(m), factory->GetPrototype(Type(rows[i].reply)));
  }
}

TEST(CloudConnectorServices, CallMethodAndPrototypesDispatchByIndex) {
  VmStopServer server;
  const ServiceDescriptor* service = ::CloudConnectorService::descriptor();
  FakeController ctrl;
  CountingClosure done;
  ::cc_vm_stop_req req;
  ::cc_rsp rsp;
  // Both methods take cc_vm_stop_req and return cc_rsp, so the types cannot reveal a mix-up. Only
  // the method descriptor decides which override runs.
  server.CallMethod(service->FindMethodByName("cc_vm_disable"), &ctrl, &req, &rsp, &done);
  server.CallMethod(service->FindMethodByName("cc_vm_stop"), &ctrl, &req, &rsp, &done);
  EXPECT_THAT(server.calls, ElementsAre("cc_vm_disable", "cc_vm_stop"));
  // These addresses date from the first of the two calls, since cc_vm_stop does not record its
  // arguments.
  EXPECT_EQ(server.last_request, &req);
  EXPECT_EQ(server.last_response, &rsp);
  EXPECT_FALSE(ctrl.Failed());
  // Nulls pass through unchanged.
  server.CallMethod(service->FindMethodByName("cc_vm_disable"), &ctrl, nullptr, nullptr, &done);
  // The fields held non-null addresses until now, so null can only come from this last call.
  EXPECT_EQ(server.last_request, nullptr);
  EXPECT_EQ(server.last_response, nullptr);
  // Two calls with messages and one with nulls, each of which ran the closure once.
  EXPECT_EQ(done.runs, 3);

  BareGoConnector go;
  // Overriding two methods does not touch the prototypes, so the partly implemented server is as
  // good as a bare one here.
  ExpectPrototypes(server, kConnectorMethods);
  ExpectPrototypes(go, kGoMethods);

  // The replies singled out: cc_rsp for methods 1-4, 9 and 16 of the worker's
  // service; VoidResponse and RPCResponse on the connector's.
  const ServiceDescriptor* go_service = ::CloudConnectorGoService::descriptor();
  // The indexes count from 0, the numbers in the comment above from 1: 8 is cc_se_action and 15 is
  // cc_health_check.
  for (int i : {0, 1, 2, 3, 8, 15}) {
    EXPECT_EQ(&go.GetResponsePrototype(go_service->method(i)), &::cc_rsp::default_instance()) << i;
  }
  EXPECT_EQ(&go.GetResponsePrototype(go_service->FindMethodByName("cc_check_se_status")),
            &::cc_check_se_status_rsp::default_instance());
  EXPECT_EQ(&server.GetResponsePrototype(service->FindMethodByName("cc_webhook_marathon")),
            &::VoidResponse::default_instance());
  EXPECT_EQ(&server.GetResponsePrototype(service->FindMethodByName("AzureVerifyLogin")),
            &::RPCResponse::default_instance());
  // The method's name suggests cc_lbprov_plugin_status_req, but the schema declares the plain
  // cc_req. A server that cast the request to the other type would be wrong.
  EXPECT_EQ(&server.GetRequestPrototype(service->FindMethodByName("cc_lbprov_plugin_status")),
            &::cc_req::default_instance());
}

// A stub method does no work of its own; it passes its arguments and the matching method
// descriptor to the channel. The generated code finds that descriptor by index, so an index that
// is off by one would send the call to a neighbouring method.
TEST(CloudConnectorServices, StubsForwardWithTheMethodOfTheirIndex) {
  RecordingChannel channel;
  ::CloudConnectorService_Stub stub(&channel);
  EXPECT_EQ(stub.channel(), &channel);
  FakeController ctrl;
  CountingClosure done;
  ::cc_availability_zones_req req;
  ::cc_availability_zones_rsp rsp;
  stub.cc_get_availability_zones(&ctrl, &req, &rsp, &done);
  ASSERT_EQ(channel.calls.size(), 1u);
  // cc_get_availability_zones is the last of the 46 methods, which makes it sensitive to any shift
  // in the numbering.
  EXPECT_EQ(channel.calls[0].method, ::CloudConnectorService::descriptor()->method(45));
  EXPECT_EQ(channel.calls[0].controller, &ctrl);
  EXPECT_EQ(channel.calls[0].request, &req);
  EXPECT_EQ(channel.calls[0].response, &rsp);
  // The closure is handed on as it is, without a wrapper, so the channel completes the caller's
  // own object.
  EXPECT_EQ(channel.calls[0].done, &done);
  EXPECT_EQ(done.runs, 0);  // completion is the channel's business

  RecordingChannel go_channel;
  ::CloudConnectorGoService_Stub go_stub(&go_channel);
  go_stub.cc_get_availability_zones(&ctrl, &req, &rsp, &done);
  go_stub.cc_attach_ip(&ctrl, nullptr, nullptr, &done);
  ASSERT_EQ(go_channel.calls.size(), 2u);
  // The same method name has index 19 in this service and 45 in the other, so each stub has to use
  // its own service's descriptor. The call after it covers the lower end, index 0.
  EXPECT_EQ(go_channel.calls[0].method, ::CloudConnectorGoService::descriptor()->method(19));
  EXPECT_EQ(go_channel.calls[1].method, ::CloudConnectorGoService::descriptor()->method(0));

  // Every method, through CallMethod, reaches the channel with its own descriptor.
  for (auto [s, ch] : {std::pair<Service*, RecordingChannel*>{&stub, &channel},
                       std::pair<Service*, RecordingChannel*>{&go_stub, &go_channel}}) {
    const ServiceDescriptor* d = s->GetDescriptor();
    for (int i = 0; i < d->method_count(); ++i) {
      SCOPED_TRACE(d->method(i)->full_name());
      // Removes the records of the direct calls above and of the previous round, so that exactly
      // one entry is expected each time.
      ch->calls.clear();
      // A stub is a service as well: CallMethod dispatches to the stub's method, which then calls
      // the channel. The null messages are harmless because they are only passed on.
      s->CallMethod(d->method(i), &ctrl, nullptr, nullptr, &done);
      ASSERT_EQ(ch->calls.size(), 1u);
      EXPECT_EQ(ch->calls[0].method, d->method(i));
    }
  }
  EXPECT_FALSE(ctrl.Failed());

  // Shared by the two channels below, which take its address so that their destruction can be
  // counted.
  int destroyed = 0;
  { ::CloudConnectorService_Stub owner(new RecordingChannel(&destroyed), Service::STUB_OWNS_CHANNEL); }
  // The stub's scope has ended, and as the owner it deleted the channel that was allocated for it.
  EXPECT_EQ(destroyed, 1);
  {
    // Lives on the stack, so a stub that deleted it would be a serious error. Both borrowers end
    // before the check below: the first leaves ownership to the constructor's default, the second
    // states it.
    RecordingChannel kept(&destroyed);
    { ::CloudConnectorGoService_Stub borrower(&kept); }
    { ::CloudConnectorGoService_Stub borrower(&kept, Service::STUB_DOESNT_OWN_CHANNEL); }
    EXPECT_EQ(destroyed, 1);
  }
  // The second count comes from the end of the channel's own scope and not from either stub.
  EXPECT_EQ(destroyed, 2);
}

}  // namespace
