// The resource monitor's RPC schema (res_monitor_rpc): the file frame,
// DisableSeReq with its enum field, and the three services with their
// request and reply types, queues, time-outs and generic-service behaviour.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <google/protobuf/service.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common.pb.h"
#include "options.pb.h"
#include "res_monitor_rpc.pb.h"
#include "schema_test_support.h"
#include "service_doubles.h"

namespace {

using namespace kuv::testing::schema;

// The Bare classes override nothing, so a call on one of them runs the body generated in its
// service base class. DefaultBodiesAndPrototypes relies on this.
class BareUpgrade : public ::ResMonUpgradeService {};
class BareResMon : public ::ResMonService {};
class BareWorker : public ::ResMonWorkerService {};

TEST(ResMonitorRpcFile, ImportsDeclarationsAndFileOptions) {
  const FileDescriptor* f = google::protobuf::DescriptorPool::generated_pool()->FindFileByName("res_monitor_rpc.proto");
  // The lookup yields null for a name that is not registered, so the test has to stop here before
  // f is dereferenced.
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->package(), "");
  EXPECT_EQ(f->syntax(), FileDescriptor::SYNTAX_PROTO2);
  EXPECT_THAT(Imports(f), ElementsAre("common.proto", "options.proto", "rebalance.proto", "rpc_common.proto",
                                      "se.proto", "upgrade.proto"));
  EXPECT_THAT(MessageNames(f), ElementsAre("DisableSeReq"));
  EXPECT_EQ(f->enum_type_count(), 0);
  EXPECT_EQ(f->extension_count(), 0);
  ASSERT_EQ(f->service_count(), 3);
  // A descriptor exists once per pool, so equal addresses mean the same service. The index is the
  // place in the file, which makes reordering the services fail here too.
  EXPECT_EQ(f->service(0), ::ResMonUpgradeService::descriptor());
  EXPECT_EQ(f->service(1), ::ResMonService::descriptor());
  EXPECT_EQ(f->service(2), ::ResMonWorkerService::descriptor());
  // Comparing serialized options is stricter than reading the two flags: any other file option
  // that was set would add bytes and break the equality.
  google::protobuf::FileOptions want;
  want.set_cc_generic_services(true);
  want.set_py_generic_services(true);
  EXPECT_EQ(f->options().SerializeAsString(), want.SerializeAsString());

  const google::protobuf::Descriptor* d = ::DisableSeReq::descriptor();
  EXPECT_EQ(d->options().ByteSizeLong(), 0u);
  for (int i = 0; i < d->field_count(); ++i) {
    // With no required field, a DisableSeReq is complete even when empty, which the wire test
    // below confirms through IsInitialized().
    EXPECT_FALSE(d->field(i)->is_required()) << d->field(i)->name();
    EXPECT_FALSE(d->field(i)->has_default_value()) << d->field(i)->name();
    EXPECT_EQ(d->field(i)->options().ByteSizeLong(), 0u) << d->field(i)->name();
  }
}

TEST(ResMonitorRpcWire, DisableSeReqEncodingAndUndeclaredStates) {
  ::DisableSeReq empty;
  EXPECT_EQ(empty.SerializeAsString(), "");
  EXPECT_TRUE(empty.IsInitialized());
  // An unset proto2 enum without a declared default reads as the first value its enum lists, so
  // this getter alone cannot tell unset from enabled.
  EXPECT_EQ(empty.enable_state(), ::SE_STATE_ENABLED);

  ::DisableSeReq req;
  req.set_enable_state(::SE_STATE_DISABLED_FORCE);
  // Key 18 is field 3 as a varint (3 * 8 + 0), and 03 is the number of the enum value.
  EXPECT_EQ(Hex(req.SerializeAsString()), "18 03");
  req.set_se_uuid("se-1");
  req.set_se_group_uuid("g");
  // The strings were set after the enum but go out first, because fields are written by number: 0A
  // 04 is field 1 with four bytes, 12 01 is field 2 with one.
  EXPECT_EQ(Hex(req.SerializeAsString()), "0A 04 73 65 2D 31 12 01 67 18 03");

  // 7 is no enable state: the field stays unset and the number is kept.
  auto m = Parse("DisableSeReq", "18 07");
  // The typed accessors need the generated class, and the cast gives null if Parse built some
  // other message class.
  auto* d = dynamic_cast<::DisableSeReq*>(m.get());
  ASSERT_NE(d, nullptr);
  EXPECT_FALSE(d->has_enable_state());
  EXPECT_EQ(d->enable_state(), ::SE_STATE_ENABLED);
  EXPECT_THAT(UnknownVarints(*d, 3), ElementsAre(7u));
  EXPECT_EQ(Wire(*d), "18 07");
}

// The service's own options, then its methods.
void ExpectMethods(const ServiceDescriptor* s, const char* service_options, const std::vector<MethodRow>& rows) {
  // Checked apart from the rows because the queue name belongs to the service, not to a method.
  EXPECT_EQ(AllOptions(s->options()), service_options) << s->name();
  // The qualification is needed: in ordinary lookup this function's own name hides the shared
  // two-argument helper.
  kuv::testing::schema::ExpectMethods(s, rows);
}

TEST(ResMonitorServices, MethodsQueuesAndTimeouts) {
  // A row reads method name, request type, reply type, method options. Rows follow declaration
  // order, which the prototype checks below also use as method index.
  ExpectMethods(::ResMonUpgradeService::descriptor(), "service_q_name=res_monitor_upgrade",
                {
                    {"GetSeUpgradePreview", "NullObj", "SeUpgradePreview", "method_rpc_timeout=60"},
                    {"GetSeUpgradeStatus", "NullObj", "SeUpgradeStatusSummary", "method_rpc_timeout=60"},
                    {"SeGroupUpgradeResumeRpc", "SeGroupUpgradeResumeParams", "RPCResponse", ""},
                });
  ExpectMethods(::ResMonService::descriptor(), "service_q_name=res_monitor",
                {
                    {"SeGroupCreate", "RPCRequest", "RPCResponse", ""},
                    {"SeGroupUpdate", "RPCRequest", "RPCResponse", ""},
                    {"SeGroupDelete", "RPCRequest", "RPCResponse", ""},
                    {"SeUpgradeRpc", "SeUpgradeParams", "VoidResponse", ""},
                    {"SeRebalanceRpc", "RebalanceParams", "VoidResponse", ""},
                });
  // This service shares SeUpgradeParams and RebalanceParams with ResMonService but has its own
  // method names and queue.
  ExpectMethods(::ResMonWorkerService::descriptor(), "service_q_name=res_monitor_worker",
                {
                    {"SeGroupUpgradeRpc", "SeUpgradeParams", "VoidResponse", ""},
                    {"SeGroupPreviewUpgradeRpc", "RPCRequest", "SeUpgradeStatusDetail", ""},
                    {"SeGroupRebalanceRpc", "RebalanceParams", "VoidResponse", ""},
                    {"SeMigrateRpc", "DisableSeReq", "VoidResponse", ""},
                });
}

TEST(ResMonitorServices, DefaultBodiesAndPrototypes) {
  BareUpgrade upgrade;
  BareResMon resmon;
  BareWorker worker;
  ExpectDefaultBodies(upgrade);
  ExpectDefaultBodies(resmon);
  ExpectDefaultBodies(worker);
  FakeController ctrl;
  CountingClosure done;
  ::NullObj null;
  ::SeUpgradePreview preview;
  upgrade.GetSeUpgradePreview(&ctrl, &null, &preview, &done);
  // The controller is reused without a reset, so the later check for SeMigrateRpc shows that the
  // newer failure text replaced this one.
  EXPECT_EQ(ctrl.ErrorText(), "Method GetSeUpgradePreview() not implemented.");
  ::DisableSeReq disable;
  ::VoidResponse none;
  worker.SeMigrateRpc(&ctrl, &disable, &none, &done);
  EXPECT_EQ(ctrl.ErrorText(), "Method SeMigrateRpc() not implemented.");
  // Two calls, two runs: a default body completes the closure even though it reports failure, so a
  // caller waiting on it is released.
  EXPECT_EQ(done.runs, 2);

  const ServiceDescriptor* w = ::ResMonWorkerService::descriptor();
  // Prototypes are the shared default instances, hence the comparison by address. Index 1 is
  // SeGroupPreviewUpgradeRpc, the one worker method whose reply is not VoidResponse; index 3 is
  // SeMigrateRpc.
  EXPECT_EQ(&worker.GetResponsePrototype(w->method(1)), &::SeUpgradeStatusDetail::default_instance());
  EXPECT_EQ(&worker.GetResponsePrototype(w->method(3)), &::VoidResponse::default_instance());
  const ServiceDescriptor* u = ::ResMonUpgradeService::descriptor();
  EXPECT_EQ(&upgrade.GetRequestPrototype(u->method(0)), &::NullObj::default_instance());
  EXPECT_EQ(&upgrade.GetRequestPrototype(u->method(1)), &::NullObj::default_instance());
}

}  // namespace
