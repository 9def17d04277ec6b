// An XML reply of the cloud's EC2 and STS APIs, decoded the way the cloud
// connector decodes each reply it asks for: as a success body by every
// reply decoder (items of each set, reservations, zones, assumed-role
// credentials and their expiry), and as an error body.
#include <pugixml.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "controller/cloudconnector/aws/api/aws_api.h"
#include "controller/cloudconnector/aws/api/aws_types.h"
#include "fuzz/common.h"

namespace aws = kuv::controller::cloudconnector::aws;

namespace {

template <typename T>
void Items(const pugi::xml_node& root, const char* set, T (*decode)(const pugi::xml_node&)) {
  std::vector<T> out;
  for (pugi::xml_node item : root.child(set).children("item")) out.push_back(decode(item));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kuv::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body = kuv::fuzz::AsText(data, size);
  (void)aws::IsRetryable(aws::ParseErrorBody(body, 400));
  (void)aws::IsRetryable(aws::ParseErrorBody(body, 503));
  absl::StatusOr<aws::XmlReply> reply = aws::XmlReply::Parse(body);
  if (!reply.ok()) return 0;
  const pugi::xml_node root = reply->root();
  Items(root, "addressesSet", &aws::DecodeAddress);
  Items(root, "vpcSet", &aws::DecodeVpc);
  Items(root, "subnetSet", &aws::DecodeSubnet);
  Items(root, "networkInterfaceSet", &aws::DecodeNetworkInterface);
  Items(root, "securityGroupInfo", &aws::DecodeSecurityGroup);
  Items(root, "routeTableSet", &aws::DecodeRouteTable);
  std::vector<aws::Instance> instances;
  for (pugi::xml_node res : root.child("reservationSet").children("item")) {
    for (pugi::xml_node inst : res.child("instancesSet").children("item")) {
      instances.push_back(aws::DecodeInstance(inst));
    }
  }
  std::vector<aws::AvailabilityZone> zones;
  for (pugi::xml_node z : root.child("availabilityZoneInfo").children("item")) {
    zones.push_back({aws::ChildText(z, "zoneName"), aws::ChildText(z, "zoneState")});
  }
  const pugi::xml_node creds = root.child("AssumeRoleResult").child("Credentials");
  (void)aws::ChildText(creds, "AccessKeyId");
  (void)aws::ParseRfc3339(aws::ChildText(creds, "Expiration"));
  return 0;
}
