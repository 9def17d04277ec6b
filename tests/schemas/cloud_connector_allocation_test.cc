// Allocation through a prototype and the cached size of the cloud connector
// message classes: code that holds any instance through the base class, most
// often a default instance, makes fresh objects of the same class from it.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "cloud_connector_message.pb.h"
#include "tests/schemas/schema_test_support.h"

namespace {

using namespace kuv::testing::schema;

// Walks the generated descriptors of cloud_connector_message.proto by index and checks that New(),
// called through the Message base, yields empty objects of the same dynamic class. The list holds
// the message names in declaration order, so position i must match message_type(i); adding,
// removing or moving a message means editing it. The later tests take concrete classes to show
// that New() leaves its source alone and that GetCachedSize() follows ByteSizeLong(), not the
// setters.
const std::vector<std::string> kClasses = {
    "OpenstackLogin",  "AWSLogin",          "CloudStackLogin", "MarathonLogin",
    "MesosLogin",      "DockerLogin",       "OShiftK8SLogin",  "RancherLogin",
    "VCALogin",        "CloudHostSvc",      "CloudHost",       "CloudAZ",
    "CloudRegion",     "CC_Notifier",       "CC_RefCnt",       "CC_Image",
    "CC_Init",         "CC_Cron",           "CC_Tenant",       "CC_Discovery",
    "CC_Service_Health", "CC_Health",       "CC_BGTask",       "CC_BGWorker",
    "CC_AsyncTask",    "CC_Async",          "CC_Format",       "CC_MgmtNw",
    "CC_ParkIntf",     "CC_Host",           "CC_OpenStack",    "CC_AWS",
    "CC_CloudStack",   "CC_VCloudAir",      "CC_Mesos",        "CC_Docker",
    "CC_Rancher",      "CC_OShiftK8S",      "CC_IpamInfo",     "CC_DnsInfo",
    "CC_SshInfo",      "CC_LinuxServer",    "CC_AgentFlags",   "CC_Ports",
    "CC_AgentInternal", "CC_Azure",         "CC_VnicInfo",     "CloudSecurityGroup",
    "CloudConnectorStatus",
};

TEST(CloudConnectorAllocation, EveryClassMakesFreshObjectsOfItsOwnClass) {
  const auto* file = DescriptorPool::generated_pool()->FindFileByName("cloud_connector_message.proto");
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(file->message_type_count(), static_cast<int>(kClasses.size()));
  for (size_t i = 0; i < kClasses.size(); ++i) {
    SCOPED_TRACE(kClasses[i]);
    const auto* type = file->message_type(static_cast<int>(i));
    ASSERT_EQ(type->name(), kClasses[i]);
    // The factory keeps ownership of the prototype, so it stays a raw pointer, while each New()
    // result belongs to the caller and goes into a unique_ptr.
    const Message* prototype = MessageFactory::generated_factory()->GetPrototype(type);
    ASSERT_NE(prototype, nullptr);

    std::unique_ptr<Message> a(prototype->New());
    std::unique_ptr<Message> b(prototype->New());
    ASSERT_NE(a, nullptr);
    EXPECT_NE(a.get(), prototype);
    EXPECT_NE(a.get(), b.get());
    EXPECT_EQ(typeid(*a), typeid(*prototype));
    EXPECT_EQ(a->GetDescriptor(), type);
    // Read before serializing, because SerializePartialAsString computes the size and stores it in
    // the cache. The partial form is used since several of these classes have required fields that
    // a fresh object lacks.
    EXPECT_EQ(a->GetCachedSize(), 0);
    EXPECT_EQ(a->SerializePartialAsString(), "");
    EXPECT_TRUE(a->GetReflection()->GetUnknownFields(*a).empty());
  }
}

TEST(CloudConnectorAllocation, NewNeitherCopiesNorTouchesTheSource) {
  const Message& prototype = ::CC_VnicInfo::default_instance();
  std::unique_ptr<Message> made(prototype.New());
  auto* vnic = dynamic_cast<::CC_VnicInfo*>(made.get());
  ASSERT_NE(vnic, nullptr);
  vnic->set_network_uuid("network-1");
  EXPECT_FALSE(::CC_VnicInfo::default_instance().has_network_uuid());
  EXPECT_EQ(::CC_VnicInfo::default_instance().SerializePartialAsString(), "");

  ::CloudSecurityGroup group;
  // The source has fields set here, unlike the default instance above, so empty fields in the new
  // object show that New() takes the class and not the contents.
  group.set_id("sg-1");
  group.set_name("web");
  std::unique_ptr<::CloudSecurityGroup> fresh(group.New());
  EXPECT_FALSE(fresh->has_id());
  EXPECT_FALSE(fresh->has_name());
  EXPECT_EQ(fresh->SerializePartialAsString(), "");
  EXPECT_EQ(group.id(), "sg-1");
}

TEST(CloudConnectorAllocation, CachedSizeIsTheLastComputedSize) {
  // The cached size changes only when the size is computed again.
  ::CloudConnectorStatus status;
  EXPECT_EQ(status.GetCachedSize(), 0);
  status.set_uuid("cloud-1");  // 2 + 7 bytes
  EXPECT_EQ(status.GetCachedSize(), 0);
  EXPECT_EQ(status.ByteSizeLong(), 9u);
  EXPECT_EQ(status.GetCachedSize(), 9);
  status.set_uuid("cloud-12");
  EXPECT_EQ(status.GetCachedSize(), 9);
  // One more character makes 2 + 8 = 10 bytes; until this call the cache still holds 9.
  EXPECT_EQ(status.ByteSizeLong(), 10u);
  EXPECT_EQ(status.GetCachedSize(), 10);

  ::CC_VnicInfo vnic;
  vnic.set_network_uuid("n");
  EXPECT_EQ(vnic.GetCachedSize(), 0);
  const size_t size = vnic.ByteSizeLong();
  EXPECT_EQ(vnic.GetCachedSize(), static_cast<int>(size));
  // Clearing the field would bring the size to 0, yet the cache keeps the earlier value because
  // nothing has computed the size since.
  vnic.clear_network_uuid();
  EXPECT_EQ(vnic.GetCachedSize(), static_cast<int>(size));

  ::CloudSecurityGroup group;
  group.set_id("sg");
  EXPECT_EQ(group.GetCachedSize(), 0);
  // A tag byte, a length byte and the two characters of "sg".
  EXPECT_EQ(group.ByteSizeLong(), 4u);
  EXPECT_EQ(group.GetCachedSize(), 4);
}

}  // namespace
