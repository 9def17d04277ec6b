// The cloud connector's events reaching a stand-in event listener, its
// replaceable hooks, and its view of the notification infrastructure and
// the upgrade state.

#include "controller/cloudconnector/events.h"

#include <google/protobuf/text_format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "alert/event_api.h"
#include "cloud_events.pb.h"
#include "controller/cloudconnector/notification.h"
#include "infra/service_state_info.h"
#include "infra/transaction.h"
#include "se_log.pb.h"
#include "tests/cloudconnector/adapters/fixture.h"
#include "vrf.pb.h"

namespace kuv::cc_adapters_test {
namespace {

namespace cc = controller::cloudconnector;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

class EventsTest : public Stack {
 protected:
  // An empty function restores the built-in behaviour. Doing it here also covers a test that stops
  // at a failed ASSERT, whose hook would otherwise go on holding references to that test's local
  // variables.
  void TearDown() override {
    cc::SetEventGenerator({});
    cc::SetClusterUuid({});
  }

  // The next event record the listener gets after the `seen` it had.
  static std::optional<::EventLog> NextEvent(size_t seen) {
    // `seen` is a count and so also the index of the next frame: with 3 seen it waits for 4 and
    // reads frames[3]. If nothing arrives in ten seconds, the size check below returns nullopt.
    const auto frames = listener_->WaitForFrames(seen + 1, 10s);
    if (frames.size() <= seen) return std::nullopt;
    EXPECT_EQ(frames.size(), seen + 1) << "more events than sent";
    ::LogMessage message;
    EXPECT_TRUE(message.ParseFromString(frames[seen]));
    EXPECT_EQ(message.eventlogs_size(), 1);
    // The check above does not stop the function, so this guards the access to element 0.
    if (message.eventlogs_size() < 1) return std::nullopt;
    return message.eventlogs(0);
  }
};

// The type of the details message decides which field of the event it fills: CloudIpChange goes to
// cc_ip_details and AWSSetup to aws_infra_details. A type with no field there, or null, still
// sends the event, with its details left empty.
TEST_F(EventsTest, EventsCarryTheirDetailsToTheListener) {
  const auto ip = Text<::CloudIpChange>(
      R"(cc_id: "cloud-1" ip { addr: "10.0.0.9" type: V4 } se_vm_uuid: "se-1" mac_addr: "0a:00:00:00:00:01")");
  const auto aws = Text<::AWSSetup>(R"(cc_id: "cloud-1" region: "eu-west-1" vpc_id: "vpc-1" error_string: "denied")");
  const auto unrelated = Text<::VrfContext>(R"(uuid: "vrf-1" name: "global")");
  const struct {
    ::EventId event;
    const google::protobuf::Message* details;
    bool ip_details;
    bool aws_details;
  } cases[] = {
      {::CC_IP_ATTACHED, &ip, true, false},
      {::AWS_ACCESS_FAILURE, &aws, false, true},
      {::CC_IP_DETACHED, &unrelated, false, false},
      {::CC_IP_DETACH_FAILURE, nullptr, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::EventId_Name(c.event));
    // Must be read before the event is sent, or the new frame could already be counted and
    // NextEvent would wait for one more.
    const size_t seen = listener_->Frames().size();
    const uint64_t before = alert::GetCurrTimestamp();
    cc::LogEvent(c.event, c.details, "vs-name", "vs-uuid", "tenant-1", ::CLOUDCONNECTOR, {"se-1", "cloud-1"});
    const auto log = NextEvent(seen);
    const uint64_t after = alert::GetCurrTimestamp();
    ASSERT_TRUE(log.has_value());
    EXPECT_EQ(log->event_id(), c.event);
    // The module is not among the arguments of LogEvent, so it is set by the connector itself,
    // unlike the object type checked next.
    EXPECT_EQ(log->module(), ::CLOUD_CONNECTOR);
    EXPECT_EQ(log->obj_type(), ::CLOUDCONNECTOR);
    EXPECT_EQ(log->obj_name(), "vs-name");
    EXPECT_EQ(log->obj_uuid(), "vs-uuid");
    EXPECT_EQ(log->tenant(), "tenant-1");
    EXPECT_THAT(log->related_uuids(), ElementsAre("se-1", "cloud-1"));
    // The low 32 bits are zero, and the value must still lie between the two clock readings around
    // the call, so the event and GetCurrTimestamp have to use the same scale.
    EXPECT_EQ(log->report_timestamp() & 0xffffffffu, 0u);
    EXPECT_GE(log->report_timestamp(), before);
    EXPECT_LE(log->report_timestamp(), after);
    ASSERT_TRUE(log->has_event_details());
    EXPECT_EQ(log->event_details().has_cc_ip_details(), c.ip_details);
    EXPECT_EQ(log->event_details().has_aws_infra_details(), c.aws_details);
    if (c.ip_details) EXPECT_EQ(log->event_details().cc_ip_details().DebugString(), ip.DebugString());
    if (c.aws_details) EXPECT_EQ(log->event_details().aws_infra_details().DebugString(), aws.DebugString());
    // The details field is present, as asserted above, but encodes to zero bytes: nothing of the
    // unrelated message is carried over.
    if (!c.ip_details && !c.aws_details) EXPECT_EQ(log->event_details().ByteSizeLong(), 0u);
  }
}

TEST_F(EventsTest, HooksReplaceAndRestore) {
  struct Raised {
    ::EventId event;
    std::string obj_uuid;
  };
  std::mutex mu;
  std::vector<Raised> raised;
  cc::SetEventGenerator([&](::EventId event, const google::protobuf::Message*, const std::string&,
                            const std::string& obj_uuid, const std::string&, ::KuvObjectType,
                            const std::vector<std::string>&) {
    std::lock_guard lock(mu);
    raised.push_back({event, obj_uuid});
  });
  // Counted before the replaced event and not after it. Had that event reached the listener,
  // NextEvent would return it first and the check for "restored" would fail.
  const size_t seen = listener_->Frames().size();
  cc::EventGenerator(::CC_IP_ATTACH_FAILURE, nullptr, "n", "replaced", "t", ::CLOUDCONNECTOR, {});
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(raised[0].event, ::CC_IP_ATTACH_FAILURE);
    EXPECT_EQ(raised[0].obj_uuid, "replaced");
  }
  // Restored: the next event is the listener's, and the replaced one never
  // reached it.
  cc::SetEventGenerator({});
  cc::EventGenerator(::CC_IP_ATTACHED, nullptr, "n", "restored", "t", ::CLOUDCONNECTOR, {});
  const auto log = NextEvent(seen);
  ASSERT_TRUE(log.has_value());
  EXPECT_EQ(log->obj_uuid(), "restored");
  // Still one: after the restore the old hook is no longer called.
  EXPECT_EQ(raised.size(), 1u);

  cc::SetClusterUuid([] { return std::string("cluster-under-test"); });
  EXPECT_EQ(cc::ClusterUuid(), "cluster-under-test");
  // With the hook cleared, the id is read from the stack's root directory again.
  cc::SetClusterUuid({});
  EXPECT_EQ(cc::ClusterUuid(), "cluster-6f1e2a3b-0000-4000-8000-000000000001");  // the stack's cluster file
}

TEST_F(EventsTest, NotificationInfraAndUpgradeMode) {
  infra::ServiceStateInfo::Options o;
  o.local_host = "127.0.0.1";
  o.port = stack_->state().port();
  auto state = infra::ServiceStateInfo::Create(o);
  ASSERT_TRUE(state.ok()) << state.status();
  cc::CcNotificationInfraImpl impl(*notif_, state->get());
  // Compares addresses: it must hand out the process's own object, since a copy would not share
  // its registrations.
  EXPECT_EQ(&impl.GetInfra(), notif_);

  // Tables registered through it reach the process's handler.
  impl.GetInfra().Register({"vrfcontext"});
  auto vrf = std::make_unique<::VrfContext>(Text<::VrfContext>(R"(uuid: "vrf-n" name: "global" tenant_uuid: "admin")"));
  auto pair = infra::GetDatastoreObject(*common_, "vrf-n", std::move(vrf), nullptr);
  // Saving through the pair announces the change, which a plain Put does not. The table has to be
  // registered before this, as the fixture follows vimgrsevm alone.
  ASSERT_TRUE(pair.pair->Save().ok());
  auto n = inbox_->Take();
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->table, "vrfcontext");
  EXPECT_EQ(n->uuid, "vrf-n");
  EXPECT_EQ(n->type, "CREATE");

  // The upgrade state as the cluster records it.
  infra::RedisClient& cluster = Raw(stack_->state());
  // "20" shows that the whole value counts and not its first digit, and "x" that text which is no
  // number reads as not upgrading.
  const struct {
    const char* state;
    bool upgrading;
  } cases[] = {{"3", true}, {"1", true}, {"2", true}, {"20", false}, {"x", false}};
  for (const auto& c : cases) {
    // The same field is overwritten each round, so the answer has to follow the store on every
    // call and not stay at the first value read.
    ASSERT_TRUE(cluster.Do({"HSET", "upgrade_journal", "state", c.state}).ok());
    EXPECT_EQ(impl.GetUpgradeMode(), c.upgrading) << c.state;
  }
  // A missing journal means no upgrade. Deleting it also cleans up, as SetUp flushes the objects
  // and locks stores but not this one.
  ASSERT_TRUE(cluster.Do({"DEL", "upgrade_journal"}).ok());
  EXPECT_FALSE(impl.GetUpgradeMode());
}

}  // namespace
}  // namespace kuv::cc_adapters_test
