#include "controller/cloudconnector/aws/api/aws_types.h"

#include <pugixml.hpp>

namespace kuv::controller::cloudconnector::aws {

namespace {

std::string Text(const pugi::xml_node& n, const char* name) { return n.child(name).text().as_string(); }

template <typename F>
void EachItem(const pugi::xml_node& n, const char* set, F f) {
  for (pugi::xml_node item : n.child(set).children("item")) f(item);
}

}  // namespace

std::vector<Tag> DecodeTags(const pugi::xml_node& node) {
  std::vector<Tag> out;
  EachItem(node, "tagSet", [&](const pugi::xml_node& i) { out.push_back({Text(i, "key"), Text(i, "value")}); });
  return out;
}

Vpc DecodeVpc(const pugi::xml_node& item) {
  return {Text(item, "vpcId"), Text(item, "cidrBlock"), Text(item, "instanceTenancy")};
}

Subnet DecodeSubnet(const pugi::xml_node& item) {
  return {Text(item, "subnetId"), Text(item, "vpcId"), Text(item, "cidrBlock"), Text(item, "availabilityZone"),
          Text(item, "state"), DecodeTags(item)};
}

NetworkInterface DecodeNetworkInterface(const pugi::xml_node& item) {
  NetworkInterface e;
  e.network_interface_id = Text(item, "networkInterfaceId");
  e.subnet_id = Text(item, "subnetId");
  e.vpc_id = Text(item, "vpcId");
  e.description = Text(item, "description");
  e.mac_address = Text(item, "macAddress");
  e.private_ip_address = Text(item, "privateIpAddress");
  EachItem(item, "privateIpAddressesSet", [&](const pugi::xml_node& i) {
    e.private_ip_addresses.push_back({Text(i, "privateIpAddress"), i.child("primary").text().as_bool()});
  });
  e.tags = DecodeTags(item);
  return e;
}

Instance DecodeInstance(const pugi::xml_node& item) {
  Instance i;
  i.instance_id = Text(item, "instanceId");
  i.vpc_id = Text(item, "vpcId");
  i.state_code = item.child("instanceState").child("code").text().as_llong();
  i.state_name = Text(item.child("instanceState"), "name");
  i.availability_zone = Text(item.child("placement"), "availabilityZone");
  i.tags = DecodeTags(item);
  EachItem(item, "networkInterfaceSet",
           [&](const pugi::xml_node& n) { i.network_interfaces.push_back(DecodeNetworkInterface(n)); });
  EachItem(item, "groupSet",
           [&](const pugi::xml_node& g) { i.security_groups.push_back({Text(g, "groupId"), Text(g, "groupName")}); });
  return i;
}

SecurityGroup DecodeSecurityGroup(const pugi::xml_node& item) {
  SecurityGroup g;
  g.group_id = Text(item, "groupId");
  g.group_name = Text(item, "groupName");
  g.description = Text(item, "groupDescription");
  g.vpc_id = Text(item, "vpcId");
  g.tags = DecodeTags(item);
  EachItem(item, "ipPermissions", [&](const pugi::xml_node& p) {
    IpPermission perm;
    perm.ip_protocol = Text(p, "ipProtocol");
    perm.from_port = p.child("fromPort").text().as_llong();
    perm.to_port = p.child("toPort").text().as_llong();
    EachItem(p, "ipRanges", [&](const pugi::xml_node& r) { perm.cidr_ips.push_back(Text(r, "cidrIp")); });
    g.ip_permissions.push_back(std::move(perm));
  });
  return g;
}

RouteTable DecodeRouteTable(const pugi::xml_node& item) {
  RouteTable t;
  t.route_table_id = Text(item, "routeTableId");
  t.vpc_id = Text(item, "vpcId");
  EachItem(item, "associationSet", [&](const pugi::xml_node& a) {
    t.associations.push_back({a.child("main").text().as_bool(), Text(a, "subnetId")});
  });
  EachItem(item, "routeSet", [&](const pugi::xml_node& r) {
    t.routes.push_back({Text(r, "destinationCidrBlock"), Text(r, "gatewayId"), Text(r, "instanceId"),
                        Text(r, "networkInterfaceId"), Text(r, "vpcPeeringConnectionId")});
  });
  return t;
}

Address DecodeAddress(const pugi::xml_node& item) {
  return {Text(item, "publicIp"), Text(item, "allocationId"), Text(item, "associationId"),
          Text(item, "networkInterfaceId"), Text(item, "privateIpAddress"), Text(item, "domain")};
}

template <typename T>
std::vector<T> DecodeItems(const pugi::xml_node& root, const char* set, T (*decode)(const pugi::xml_node&)) {
  std::vector<T> out;
  EachItem(root, set, [&](const pugi::xml_node& item) { out.push_back(decode(item)); });
  return out;
}
template std::vector<Vpc> DecodeItems(const pugi::xml_node&, const char*, Vpc (*)(const pugi::xml_node&));
template std::vector<Subnet> DecodeItems(const pugi::xml_node&, const char*, Subnet (*)(const pugi::xml_node&));
template std::vector<NetworkInterface> DecodeItems(const pugi::xml_node&, const char*,
                                                   NetworkInterface (*)(const pugi::xml_node&));
template std::vector<SecurityGroup> DecodeItems(const pugi::xml_node&, const char*,
                                                SecurityGroup (*)(const pugi::xml_node&));
template std::vector<RouteTable> DecodeItems(const pugi::xml_node&, const char*,
                                             RouteTable (*)(const pugi::xml_node&));
template std::vector<Address> DecodeItems(const pugi::xml_node&, const char*, Address (*)(const pugi::xml_node&));

std::vector<Instance> DecodeReservations(const pugi::xml_node& root) {
  std::vector<Instance> out;
  EachItem(root, "reservationSet", [&](const pugi::xml_node& res) {
    EachItem(res, "instancesSet", [&](const pugi::xml_node& inst) { out.push_back(DecodeInstance(inst)); });
  });
  return out;
}

std::vector<AvailabilityZone> DecodeAvailabilityZones(const pugi::xml_node& root) {
  std::vector<AvailabilityZone> out;
  EachItem(root, "availabilityZoneInfo",
           [&](const pugi::xml_node& z) { out.push_back({Text(z, "zoneName"), Text(z, "zoneState")}); });
  return out;
}

std::string TagValue(const std::vector<Tag>& tags, const std::string& key) {
  for (const auto& t : tags) {
    if (t.key == key) return t.value;
  }
  return std::string();
}

}  // namespace kuv::controller::cloudconnector::aws
