/*
 * Turns EC2 Query replies, already parsed by pugixml, into plain records, and estimates the memory
 * such records take. The decoders read named child elements through Text and EachChild, and larger
 * records are built from smaller decoders, so an instance decodes its own interfaces and tags.
 * EachItem and EachInstance walk the item lists of a reply and hand out each element with its
 * DecodedBound before anything is decoded; DecodeItems and DecodeReservations build whole vectors
 * on top of them. Footprint measures a finished record through the HeapOf overloads. Nothing here
 * keeps state between calls.
 */
#include "controller/cloudconnector/aws/api/aws_types.h"

#include <pugixml.hpp>

namespace kuv::controller::cloudconnector::aws {

namespace {

// child() of a missing element gives a null node, whose text() yields the default, so callers
// chain look-ups without testing for presence.
std::string Text(const pugi::xml_node& n, const char* name) { return n.child(name).text().as_string(); }

// Looks only at direct children: the set element, then its item elements. A missing or empty set
// runs f zero times and leaves the caller's list empty.
template <typename F>
void EachChild(const pugi::xml_node& n, const char* set, F f) {
  for (pugi::xml_node item : n.child(set).children("item")) f(item);
}

}  // namespace

// Order and duplicate keys are kept as the reply has them; TagValue then takes the first match.
std::vector<Tag> DecodeTags(const pugi::xml_node& node) {
  std::vector<Tag> out;
  EachChild(node, "tagSet", [&](const pugi::xml_node& i) { out.push_back({Text(i, "key"), Text(i, "value")}); });
  return out;
}

// Filled by position, so these texts must follow the field order of the struct. As the fields are
// all strings, a swapped pair would still compile. The same holds for the subnet, route, address
// and zone decoders.
Vpc DecodeVpc(const pugi::xml_node& item) {
  return {Text(item, "vpcId"), Text(item, "cidrBlock"), Text(item, "instanceTenancy")};
}

Subnet DecodeSubnet(const pugi::xml_node& item) {
  return {Text(item, "subnetId"), Text(item, "vpcId"), Text(item, "cidrBlock"), Text(item, "availabilityZone"),
          Text(item, "state"), DecodeTags(item)};
}

// Serves both a listed interface and one nested in an instance, since both are read from their own
// item element.
NetworkInterface DecodeNetworkInterface(const pugi::xml_node& item) {
  NetworkInterface e;
  e.network_interface_id = Text(item, "networkInterfaceId");
  e.subnet_id = Text(item, "subnetId");
  e.vpc_id = Text(item, "vpcId");
  e.description = Text(item, "description");
  e.mac_address = Text(item, "macAddress");
  e.private_ip_address = Text(item, "privateIpAddress");
  EachChild(item, "privateIpAddressesSet", [&](const pugi::xml_node& i) {
    // as_bool goes by the first character, so "true" and "1" read as true and a missing element as
    // false.
    e.private_ip_addresses.push_back({Text(i, "privateIpAddress"), i.child("primary").text().as_bool()});
  });
  e.tags = DecodeTags(item);
  return e;
}

Instance DecodeInstance(const pugi::xml_node& item) {
  Instance i;
  i.instance_id = Text(item, "instanceId");
  i.vpc_id = Text(item, "vpcId");
  // The state is one level down:
  // <instanceState><code>16</code><name>running</name></instanceState> gives state_code 16 and
  // state_name "running".
  i.state_code = item.child("instanceState").child("code").text().as_llong();
  i.state_name = Text(item.child("instanceState"), "name");
  i.availability_zone = Text(item.child("placement"), "availabilityZone");
  i.tags = DecodeTags(item);
  // Each interface reads the tagSet directly under its own item, so its tags do not mix with those
  // of the instance.
  EachChild(item, "networkInterfaceSet",
           [&](const pugi::xml_node& n) { i.network_interfaces.push_back(DecodeNetworkInterface(n)); });
  EachChild(item, "groupSet",
           [&](const pugi::xml_node& g) { i.security_groups.push_back({Text(g, "groupId"), Text(g, "groupName")}); });
  return i;
}

SecurityGroup DecodeSecurityGroup(const pugi::xml_node& item) {
  SecurityGroup g;
  g.group_id = Text(item, "groupId");
  g.group_name = Text(item, "groupName");
  // The element is named groupDescription here, unlike the description element of an interface.
  g.description = Text(item, "groupDescription");
  g.vpc_id = Text(item, "vpcId");
  g.tags = DecodeTags(item);
  EachChild(item, "ipPermissions", [&](const pugi::xml_node& p) {
    IpPermission perm;
    perm.ip_protocol = Text(p, "ipProtocol");
    // EC2 leaves the ports out for protocol "-1" (all traffic), and they then read as 0 to 0. Look
    // at ip_protocol before taking the ports as a range.
    perm.from_port = p.child("fromPort").text().as_llong();
    perm.to_port = p.child("toPort").text().as_llong();
    EachChild(p, "ipRanges", [&](const pugi::xml_node& r) { perm.cidr_ips.push_back(Text(r, "cidrIp")); });
    g.ip_permissions.push_back(std::move(perm));
  });
  return g;
}

RouteTable DecodeRouteTable(const pugi::xml_node& item) {
  RouteTable t;
  t.route_table_id = Text(item, "routeTableId");
  t.vpc_id = Text(item, "vpcId");
  EachChild(item, "associationSet", [&](const pugi::xml_node& a) {
    // The main association of a table names no subnet, so main may be true with an empty
    // subnet_id.
    t.associations.push_back({a.child("main").text().as_bool(), Text(a, "subnetId")});
  });
  EachChild(item, "routeSet", [&](const pugi::xml_node& r) {
    // A route's target shows in whichever id is filled; the others stay empty. The VPC's own route
    // has "local" as its gateway_id.
    t.routes.push_back({Text(r, "destinationCidrBlock"), Text(r, "gatewayId"), Text(r, "instanceId"),
                        Text(r, "networkInterfaceId"), Text(r, "vpcPeeringConnectionId")});
  });
  return t;
}

Address DecodeAddress(const pugi::xml_node& item) {
  return {Text(item, "publicIp"),           Text(item, "allocationId"),     Text(item, "associationId"),
          Text(item, "networkInterfaceId"), Text(item, "privateIpAddress"), Text(item, "domain"),
          DecodeTags(item)};
}

AvailabilityZone DecodeAvailabilityZone(const pugi::xml_node& item) {
  return {Text(item, "zoneName"), Text(item, "zoneState")};
}

// The false of a refusal is the only sign that the walk was cut short; a missing set returns true
// like a completed one.
bool EachItem(const pugi::xml_node& node, const char* set,
              const std::function<bool(const pugi::xml_node& item, size_t bound)>& each) {
  for (pugi::xml_node item : node.child(set).children("item")) {
    // The bound comes from a walk over the item's whole subtree, made for each item even when the
    // callback ignores it, as DecodeItems does.
    if (!each(item, DecodedBound(item))) return false;
  }
  return true;
}

// Instances lie two lists deep, reservationSet/item/instancesSet/item. Two reservations holding 2
// and 1 instances give three calls of each, and a refusal inside one reservation must end the
// outer loop as well.
bool EachInstance(const pugi::xml_node& root,
                  const std::function<bool(const pugi::xml_node& item, size_t bound)>& each) {
  for (pugi::xml_node reservation : root.child("reservationSet").children("item")) {
    if (!EachItem(reservation, "instancesSet", each)) return false;
  }
  return true;
}

// T is deduced from the decoder passed in. The body is visible only in this source file, so other
// callers link against the instantiations below.
template <typename T>
std::vector<T> DecodeItems(const pugi::xml_node& root, const char* set, T (*decode)(const pugi::xml_node&)) {
  std::vector<T> out;
  EachItem(root, set, [&](const pugi::xml_node& item, size_t) {
    out.push_back(decode(item));
    return true;
  });
  return out;
}
// These pair with the extern template lines of the header. A new record type used from another
// source file needs a line in both places, or it fails to link.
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
  EachInstance(root, [&](const pugi::xml_node& item, size_t) {
    out.push_back(DecodeInstance(item));
    return true;
  });
  return out;
}

// This type needs no explicit instantiation, because its only DecodeItems call is made here, where
// the body is visible.
std::vector<AvailabilityZone> DecodeAvailabilityZones(const pugi::xml_node& root) {
  return DecodeItems(root, "availabilityZoneInfo", &DecodeAvailabilityZone);
}

namespace {

// What a text holds beyond the string itself (nothing while it is short
// enough to be kept inside it).
size_t HeapOf(const std::string& s) {
  // The capacity of an empty string is what fits inside the object, 15 with libstdc++. There a
  // text of capacity 21 counts 22 bytes, with its terminator, and one of 10 characters counts 0.
  static const size_t kInside = std::string().capacity();
  return s.capacity() > kInside ? s.capacity() + 1 : 0;
}
size_t HeapOf(const Tag& t) { return HeapOf(t.key) + HeapOf(t.value); }
size_t HeapOf(const PrivateIp& p) { return HeapOf(p.private_ip_address); }
size_t HeapOf(const GroupRef& g) { return HeapOf(g.group_id) + HeapOf(g.group_name); }
size_t HeapOf(const RouteTable::Association& a) { return HeapOf(a.subnet_id); }
size_t HeapOf(const RouteTable::Route& r) {
  return HeapOf(r.destination_cidr_block) + HeapOf(r.gateway_id) + HeapOf(r.instance_id) +
         HeapOf(r.network_interface_id) + HeapOf(r.vpc_peering_connection_id);
}
// Declared ahead because the interface overload below calls it for its lists, while the body needs
// the overloads of the element types.
template <typename T>
size_t HeapOf(const std::vector<T>& v);
size_t HeapOf(const NetworkInterface& e) {
  return HeapOf(e.network_interface_id) + HeapOf(e.subnet_id) + HeapOf(e.vpc_id) + HeapOf(e.description) +
         HeapOf(e.mac_address) + HeapOf(e.private_ip_address) + HeapOf(e.private_ip_addresses) + HeapOf(e.tags);
}
size_t HeapOf(const IpPermission& p) { return HeapOf(p.ip_protocol) + HeapOf(p.cidr_ips); }
// The array is counted by capacity, which includes the elements' own sizes, so the HeapOf of an
// element must add only what lies outside it. An overload for a new element type belongs above
// this body.
template <typename T>
size_t HeapOf(const std::vector<T>& v) {
  size_t n = v.capacity() * sizeof(T);
  for (const T& x : v) n += HeapOf(x);
  return n;
}

}  // namespace

// sizeof r already holds the string and vector objects themselves; HeapOf adds only their separate
// storage.
size_t Footprint(const Vpc& r) {
  return sizeof r + HeapOf(r.vpc_id) + HeapOf(r.cidr_block) + HeapOf(r.instance_tenancy);
}
size_t Footprint(const Subnet& r) {
  return sizeof r + HeapOf(r.subnet_id) + HeapOf(r.vpc_id) + HeapOf(r.cidr_block) + HeapOf(r.availability_zone) +
         HeapOf(r.state) + HeapOf(r.tags);
}
size_t Footprint(const NetworkInterface& r) { return sizeof r + HeapOf(r); }
size_t Footprint(const Instance& r) {
  return sizeof r + HeapOf(r.instance_id) + HeapOf(r.vpc_id) + HeapOf(r.availability_zone) + HeapOf(r.state_name) +
         HeapOf(r.tags) + HeapOf(r.network_interfaces) + HeapOf(r.security_groups);
}
size_t Footprint(const SecurityGroup& r) {
  return sizeof r + HeapOf(r.group_id) + HeapOf(r.group_name) + HeapOf(r.description) + HeapOf(r.vpc_id) +
         HeapOf(r.tags) + HeapOf(r.ip_permissions);
}
size_t Footprint(const RouteTable& r) {
  return sizeof r + HeapOf(r.route_table_id) + HeapOf(r.vpc_id) + HeapOf(r.associations) + HeapOf(r.routes);
}
size_t Footprint(const Address& r) {
  return sizeof r + HeapOf(r.public_ip) + HeapOf(r.allocation_id) + HeapOf(r.association_id) +
         HeapOf(r.network_interface_id) + HeapOf(r.private_ip_address) + HeapOf(r.domain);
}
size_t Footprint(const AvailabilityZone& r) { return sizeof r + HeapOf(r.zone_name) + HeapOf(r.zone_state); }

// For <item><vpcId>vpc-1</vpcId></item> this gives 2 * 256 for the elements and 5 + 1 for the
// text, 518 in all. Nested records are covered because their elements count too.
size_t DecodedBound(const pugi::xml_node& element) {
  // A record that outgrows kLargestRecord stops the build here, since the charge per element would
  // no longer cover it.
  static_assert(sizeof(Instance) <= kLargestRecord && sizeof(NetworkInterface) <= kLargestRecord &&
                sizeof(SecurityGroup) <= kLargestRecord && sizeof(RouteTable) <= kLargestRecord &&
                sizeof(Subnet) <= kLargestRecord && sizeof(Address) <= kLargestRecord);
  // Walked without recursion: an element may nest deeply.
  size_t n = 0;
  pugi::xml_node at = element;
  for (;;) {
    if (at.type() == pugi::node_element) {
      n += kLargestRecord;
    } else if (at.type() == pugi::node_pcdata || at.type() == pugi::node_cdata) {
      n += std::char_traits<char>::length(at.value()) + 1;
    }
    if (pugi::xml_node child = at.first_child()) {
      at = child;
      continue;
    }
    while (at != element && !at.next_sibling()) at = at.parent();
    // The climb stops at element itself, so its siblings are never counted. An element without
    // children ends here on the first pass.
    if (at == element) return n;
    at = at.next_sibling();
  }
}

// A tag with an empty value and a missing tag give the same answer.
std::string TagValue(const std::vector<Tag>& tags, const std::string& key) {
  for (const auto& t : tags) {
    if (t.key == key) return t.value;
  }
  return std::string();
}

}  // namespace kuv::controller::cloudconnector::aws
