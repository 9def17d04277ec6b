// An XML reply of the cloud's EC2 and STS APIs, decoded the way the cloud
// connector decodes each reply it asks for: as a success body by every
// reply decoder (items of each set, reservations, zones, assumed-role
// credentials and their expiry), and as an error body.
#include <pugixml.hpp>

#include <cstddef>
#include <cstdint>

#include "controller/cloudconnector/aws/api/aws_api.h"
#include "controller/cloudconnector/aws/api/aws_types.h"
#include "fuzz/common.h"

namespace aws = kuv::controller::cloudconnector::aws;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kuv::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body = kuv::fuzz::AsText(data, size);
  (void)aws::IsRetryable(aws::ParseErrorBody(body, 400));
  (void)aws::IsRetryable(aws::ParseErrorBody(body, 503));
  // Taken as the answer its root element names, so that every decoder
  // below sees it; the check of the root against the operation is the
  // parse's own.
  std::string_view root_name = aws::RootElementName(body).value_or("");
  root_name = root_name.substr(root_name.find(':') == std::string_view::npos ? 0 : root_name.find(':') + 1);
  (void)aws::XmlReply::Parse(body, "DescribeVpcsResponse");
  absl::StatusOr<aws::XmlReply> reply = aws::XmlReply::Parse(body, root_name);
  if (!reply.ok()) return 0;
  const pugi::xml_node root = reply->root();
  (void)aws::DecodeItems(root, "addressesSet", &aws::DecodeAddress);
  (void)aws::DecodeItems(root, "vpcSet", &aws::DecodeVpc);
  (void)aws::DecodeItems(root, "subnetSet", &aws::DecodeSubnet);
  (void)aws::DecodeItems(root, "networkInterfaceSet", &aws::DecodeNetworkInterface);
  (void)aws::DecodeItems(root, "securityGroupInfo", &aws::DecodeSecurityGroup);
  (void)aws::DecodeItems(root, "routeTableSet", &aws::DecodeRouteTable);
  (void)aws::DecodeReservations(root);
  (void)aws::DecodeAvailabilityZones(root);
  (void)aws::DecodeAssumedRole(root);
  return 0;
}
