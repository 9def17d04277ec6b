// EC2 records as the cloud connector reads them from EC2 Query replies, and
// their decoders. Missing elements read as empty texts, 0 or false.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace pugi {
class xml_node;
}  // namespace pugi

namespace kuv::controller::cloudconnector::aws {

struct Tag {
  std::string key, value;
};

struct Vpc {
  std::string vpc_id, cidr_block, instance_tenancy;
};

struct Subnet {
  std::string subnet_id, vpc_id, cidr_block, availability_zone, state;
  std::vector<Tag> tags;
};

struct PrivateIp {
  std::string private_ip_address;
  bool primary = false;
};

struct NetworkInterface {
  std::string network_interface_id, subnet_id, vpc_id, description, mac_address, private_ip_address;
  std::vector<PrivateIp> private_ip_addresses;
  std::vector<Tag> tags;
};

struct GroupRef {
  std::string group_id, group_name;
};

struct Instance {
  std::string instance_id, vpc_id, availability_zone, state_name;
  int64_t state_code = 0;
  std::vector<Tag> tags;
  std::vector<NetworkInterface> network_interfaces;
  std::vector<GroupRef> security_groups;
};

struct IpPermission {
  std::string ip_protocol;
  int64_t from_port = 0, to_port = 0;
  std::vector<std::string> cidr_ips;  // IPv4 ranges only
};

struct SecurityGroup {
  std::string group_id, group_name, description, vpc_id;
  std::vector<Tag> tags;
  std::vector<IpPermission> ip_permissions;
};

struct RouteTable {
  struct Association {
    bool main = false;
    std::string subnet_id;
  };
  struct Route {
    std::string destination_cidr_block, gateway_id, instance_id, network_interface_id, vpc_peering_connection_id;
  };
  std::string route_table_id, vpc_id;
  std::vector<Association> associations;
  std::vector<Route> routes;
};

struct Address {
  std::string public_ip, allocation_id, association_id, network_interface_id, private_ip_address, domain;
  std::vector<Tag> tags = {};
};

struct AllocatedAddress {
  std::string allocation_id, public_ip;
};

struct AvailabilityZone {
  std::string zone_name, zone_state;
};

std::vector<Tag> DecodeTags(const pugi::xml_node& node);
Vpc DecodeVpc(const pugi::xml_node& item);
Subnet DecodeSubnet(const pugi::xml_node& item);
NetworkInterface DecodeNetworkInterface(const pugi::xml_node& item);
Instance DecodeInstance(const pugi::xml_node& item);
SecurityGroup DecodeSecurityGroup(const pugi::xml_node& item);
RouteTable DecodeRouteTable(const pugi::xml_node& item);
Address DecodeAddress(const pugi::xml_node& item);

AvailabilityZone DecodeAvailabilityZone(const pugi::xml_node& item);

// Walks the <item> children of the child element named set ("subnetSet")
// of node in order, handing each to `each` with a bound of what its record
// takes once decoded (DecodedBound, below), so that a caller may count it
// before it decodes; false, at once, when `each` refuses one.
bool EachItem(const pugi::xml_node& node, const char* set,
              const std::function<bool(const pugi::xml_node& item, size_t bound)>& each);
// The same over the instances of every reservation of a DescribeInstances
// reply.
bool EachInstance(const pugi::xml_node& root, const std::function<bool(const pugi::xml_node& item, size_t bound)>& each);

// The records of a reply's item lists: each <item> of the child element
// named set of root, decoded.
template <typename T>
std::vector<T> DecodeItems(const pugi::xml_node& root, const char* set, T (*decode)(const pugi::xml_node&));
extern template std::vector<Vpc> DecodeItems(const pugi::xml_node&, const char*, Vpc (*)(const pugi::xml_node&));
extern template std::vector<Subnet> DecodeItems(const pugi::xml_node&, const char*,
                                                Subnet (*)(const pugi::xml_node&));
extern template std::vector<NetworkInterface> DecodeItems(const pugi::xml_node&, const char*,
                                                          NetworkInterface (*)(const pugi::xml_node&));
extern template std::vector<SecurityGroup> DecodeItems(const pugi::xml_node&, const char*,
                                                       SecurityGroup (*)(const pugi::xml_node&));
extern template std::vector<RouteTable> DecodeItems(const pugi::xml_node&, const char*,
                                                    RouteTable (*)(const pugi::xml_node&));
extern template std::vector<Address> DecodeItems(const pugi::xml_node&, const char*,
                                                 Address (*)(const pugi::xml_node&));
// The instances of every reservation of a DescribeInstances reply.
std::vector<Instance> DecodeReservations(const pugi::xml_node& root);
// The zones of a DescribeAvailabilityZones reply.
std::vector<AvailabilityZone> DecodeAvailabilityZones(const pugi::xml_node& root);

// The memory a decoded record takes: its own size and what its texts and
// lists hold beyond it.
size_t Footprint(const Vpc& r);
size_t Footprint(const Subnet& r);
size_t Footprint(const NetworkInterface& r);
size_t Footprint(const Instance& r);
size_t Footprint(const SecurityGroup& r);
size_t Footprint(const RouteTable& r);
size_t Footprint(const Address& r);
size_t Footprint(const AvailabilityZone& r);
// About the most memory the record decoded from an element takes, for a
// charge made before it is decoded: kLargestRecord for each element within
// (no record is larger) and its texts' lengths.
inline constexpr size_t kLargestRecord = 256;
size_t DecodedBound(const pugi::xml_node& element);

// The value of the tag named key; "" without one.
std::string TagValue(const std::vector<Tag>& tags, const std::string& key);

}  // namespace kuv::controller::cloudconnector::aws
