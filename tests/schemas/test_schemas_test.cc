// The reference test schema (unittest) and the fault-injection schema
// (fault_injection): frames, reference options, encodings, completeness and
// the one generic service.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <google/protobuf/service.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fault_injection.pb.h"
#include "options.pb.h"
#include "schema_test_support.h"
#include "service_doubles.h"
#include "unittest.pb.h"

namespace {

using namespace kuv::testing::schema;

// --------------------------------------------------------------------------
// unittest

TEST(ReferenceTestSchema, FrameAndReferenceOptions) {
  const FileDescriptor* f = File("unittest.proto");
  ASSERT_NE(f, nullptr);
  EXPECT_THAT(Imports(f), ElementsAre("options.proto"));
  EXPECT_EQ(f->options().ByteSizeLong(), 0u);
  EXPECT_EQ(f->service_count(), 0);
  EXPECT_THAT(MessageNames(f),
              ElementsAre("Referencable", "NonReferencable", "NonReferencable2", "MostDifficultObjectEver",
                          "HasSingleReferencable", "HasOptionalReferencable", "HasMultipleReferencable",
                          "HasSingleNonReferencable", "HasOptionalNonReferencable", "HasRepeatedNonReferencable",
                          "UltimateTest", "UltimateTestRepeated", "IsOwnedReference", "HasOwnedReferences"));
  EXPECT_THAT(EnumNames(f), ElementsAre("SampleEnum"));
  EXPECT_EQ(ValidIn(::SampleEnum_IsValid, -1, 2), (std::vector<int>{0, 1}));
  EXPECT_TRUE(DeclaredDefaults(f).empty());

  // Every option of the file: belongs_to on the eleven tenants, refers_to on
  // nine reference fields, nothing else.
  std::map<std::string, std::string> options;
  for (int i = 0; i < f->message_type_count(); ++i) {
    const google::protobuf::Descriptor* d = f->message_type(i);
    EXPECT_EQ(d->options().ByteSizeLong(), 0u) << d->name();
    for (int j = 0; j < d->field_count(); ++j) {
      const std::string o = AllOptions(d->field(j)->options());
      if (!o.empty()) options[d->field(j)->full_name()] = o;
    }
  }
  size_t tenants = 0, refs = 0;
  for (const auto& [field, o] : options) {
    SCOPED_TRACE(field);
    if (field.ends_with(".tenant_uuid")) {
      EXPECT_EQ(o, "belongs_to=Tenant");
      ++tenants;
    } else {
      EXPECT_EQ(o, "refers_to=Referencable");
      ++refs;
    }
  }
  EXPECT_EQ(tenants, 11u);
  EXPECT_EQ(refs, 9u);
  EXPECT_EQ(options.count("Referencable.uuid"), 0u);
  EXPECT_EQ(options.count("MostDifficultObjectEver.repeated_uuids"), 1u);
  EXPECT_EQ(options.count("HasMultipleReferencable.referencable_uuids"), 1u);

  // tenant_uuid (100) is declared third in every object.
  EXPECT_THAT(DeclaredNumbers(Type("Referencable")), ElementsAre(1, 2, 100, 3, 4, 5, 6));
  EXPECT_THAT(DeclaredNumbers(Type("HasOwnedReferences")), ElementsAre(1, 2, 100, 5));
}

TEST(ReferenceTestSchema, EncodingsAndCompleteness) {
  auto all = Make("Referencable",
                  "uuid: 'u' name: 'n' tenant_uuid: 't' string_data: 's' int_data: 1 bool_data: true "
                  "enum_data: VALUE_ONE");
  EXPECT_TRUE(all->IsInitialized());
  EXPECT_EQ(Wire(*all), "0A 01 75 12 01 6E 1A 01 73 20 01 28 01 30 01 A2 06 01 74");
  EXPECT_FALSE(Make("Referencable", "uuid: 'u' name: 'n' tenant_uuid: 't' string_data: 's' int_data: 1 bool_data: true")
                   ->IsInitialized());

  auto bad_enum = Parse("Referencable", "30 02 A2 06 01 74");
  EXPECT_EQ(dynamic_cast<const ::Referencable&>(*bad_enum).enum_data(), ::VALUE_ZERO);
  EXPECT_FALSE(bad_enum->IsInitialized());
  EXPECT_EQ(Wire(*bad_enum), "A2 06 01 74 30 02");

  ::HasOwnedReferences owned;
  owned.set_tenant_uuid("t");
  owned.add_multiple_ref();
  EXPECT_EQ(Wire(owned), "2A 00 A2 06 01 74");
  auto misplaced = Parse("HasOwnedReferences", "1A 00");
  EXPECT_EQ(dynamic_cast<const ::HasOwnedReferences&>(*misplaced).multiple_ref_size(), 0);
  EXPECT_EQ(Wire(*misplaced), "1A 00");

  const std::string nonref2 = "string_data: 's' int_data: 1 bool_data: true enum_data: VALUE_ZERO ref_uuid: 'r'";
  const std::string most = "string_data: 's' int_data: 1 bool_data: true enum_data: VALUE_ZERO ref_uuid: 'r' "
                           "nonref_2 { " + nonref2 + " }";
  const std::string object = "uuid: 'u' name: 'n' tenant_uuid: 't' ";
  EXPECT_TRUE(Make("UltimateTest", object + "most_difficult { " + most + " }")->IsInitialized());
  EXPECT_FALSE(Make("UltimateTest", object + "most_difficult { " + most +
                                        " repeated_nonref_2 { string_data: 's' int_data: 1 bool_data: true "
                                        "enum_data: VALUE_ZERO } }")
                   ->IsInitialized());
  EXPECT_FALSE(Make("UltimateTest", object + "most_difficult { " + most + " optional_nonref_2 {} }")->IsInitialized());
  EXPECT_FALSE(Make("IsOwnedReference", object + "data { string_data: 's' int_data: 1 enum_data: VALUE_ZERO }")
                   ->IsInitialized());

  ::UltimateTest fresh;
  EXPECT_FALSE(fresh.has_most_difficult());
  EXPECT_FALSE(fresh.most_difficult().nonref_2().has_ref_uuid());
  ::HasOptionalReferencable optional;
  optional.set_referencable_uuid("");
  EXPECT_TRUE(optional.has_referencable_uuid());
  EXPECT_EQ(Wire(optional), "1A 00");
}

// --------------------------------------------------------------------------
// fault_injection

TEST(FaultInjectionSchema, FrameDefaultsAndService) {
  const FileDescriptor* f = File("fault_injection.proto");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->dependency_count(), 0);
  google::protobuf::FileOptions generic;
  generic.set_cc_generic_services(true);
  generic.set_py_generic_services(true);
  EXPECT_EQ(f->options().SerializeAsString(), generic.SerializeAsString());
  EXPECT_THAT(MessageNames(f), ElementsAre("FiuModuleExchange", "FiuFilter", "FiuConfig", "FiuConfigUpdate",
                                           "FiuConfigRsp", "FiuConfigUpdateRsp"));
  EXPECT_THAT(EnumNames(f), ElementsAre("FiuPrecannedAction"));
  EXPECT_EQ(ValidIn(::FiuPrecannedAction_IsValid, -1, 3), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(DeclaredDefaults(f), (std::map<std::string, std::string>{
                                     {"FiuModuleExchange.controller", "\"fiu_mod_controller_exchange\""},
                                     {"FiuModuleExchange.dp", "\"fiu_mod_dataplane_exchange\""},
                                     {"FiuModuleExchange.seagent", "\"fiu_mod_seagent_exchange\""},
                                     {"FiuConfig.enable", "true"},
                                     {"FiuConfig.probability", "100"},
                                     {"FiuConfig.fiu_action", "FIU_ACTION_NONE"}}));
  ASSERT_EQ(f->service_count(), 1);
  const google::protobuf::ServiceDescriptor* s = f->service(0);
  EXPECT_EQ(s->name(), "FaultInjectionService");
  EXPECT_EQ(s->options().ByteSizeLong(), 0u);
  ASSERT_EQ(s->method_count(), 1);
  EXPECT_EQ(s->method(0)->full_name(), "FaultInjectionService.Update");
  EXPECT_EQ(s->method(0)->input_type()->name(), "FiuConfigUpdate");
  EXPECT_EQ(s->method(0)->output_type()->name(), "FiuConfigUpdateRsp");
  EXPECT_EQ(s->method(0)->options().ByteSizeLong(), 0u);
}

TEST(FaultInjectionSchema, MessageBehaviour) {
  ::FiuConfig config;
  EXPECT_EQ(Wire(config), "");
  EXPECT_TRUE(config.enable());
  EXPECT_EQ(config.probability(), 100);
  EXPECT_EQ(config.fiu_action(), ::FIU_ACTION_NONE);
  EXPECT_FALSE(config.IsInitialized());
  config.set_name("x");
  EXPECT_EQ(Wire(config), "0A 01 78");
  config.set_probability(100);
  EXPECT_EQ(Wire(config), "0A 01 78 18 64");
  config.set_probability(-1);
  EXPECT_EQ(Wire(config), "0A 01 78 18 FF FF FF FF FF FF FF FF FF 01");

  auto action = Parse("FiuConfig", "28 07 0A 01 78");
  EXPECT_FALSE(dynamic_cast<const ::FiuConfig&>(*action).has_fiu_action());
  EXPECT_THAT(UnknownVarints(*action, 5), ElementsAre(7u));
  EXPECT_EQ(Wire(*action), "0A 01 78 28 07");

  ::FiuModuleExchange exchange;
  EXPECT_EQ(exchange.controller(), "fiu_mod_controller_exchange");
  EXPECT_EQ(exchange.seagent(), "fiu_mod_seagent_exchange");
  exchange.set_dp("a");
  exchange.Clear();
  EXPECT_FALSE(exchange.has_dp());
  EXPECT_EQ(exchange.dp(), "fiu_mod_dataplane_exchange");

  EXPECT_FALSE(Make("FiuConfigUpdate", "fiu_configs {}")->IsInitialized());
  EXPECT_TRUE(Make("FiuConfigUpdate", "")->IsInitialized());
  EXPECT_FALSE(Make("FiuConfig", "name: 'x' fiu_filters { key: 'k' }")->IsInitialized());
  EXPECT_FALSE(Make("FiuConfigRsp", "name: 'x'")->IsInitialized());
}

class BareFaultInjection : public ::FaultInjectionService {};

TEST(FaultInjectionSchema, ServiceAndStub) {
  BareFaultInjection service;
  ::FiuConfigUpdate request;
  ::FiuConfigUpdateRsp response;
  FakeController controller;
  CountingClosure done;
  service.CallMethod(::FaultInjectionService::descriptor()->method(0), &controller, &request, &response, &done);
  EXPECT_EQ(controller.ErrorText(), "Method Update() not implemented.");
  EXPECT_EQ(done.runs, 1);
  EXPECT_EQ(response.fiu_config_rsps_size(), 0);
  EXPECT_EQ(&service.GetRequestPrototype(::FaultInjectionService::descriptor()->method(0)),
            &::FiuConfigUpdate::default_instance());

  int destroyed = 0;
  {
    auto* channel = new RecordingChannel(&destroyed);
    ::FaultInjectionService_Stub stub(channel, google::protobuf::Service::STUB_OWNS_CHANNEL);
    stub.Update(&controller, &request, &response, &done);
    EXPECT_THAT(channel->MethodNames(), ElementsAre("FaultInjectionService.Update"));
    EXPECT_EQ(done.runs, 1);
  }
  EXPECT_EQ(destroyed, 1);
  {
    RecordingChannel channel(&destroyed);
    ::FaultInjectionService_Stub stub(&channel);
  }
  EXPECT_EQ(destroyed, 2);
}

}  // namespace
