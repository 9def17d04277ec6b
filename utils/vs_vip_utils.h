// The VIP data of a virtual service kept in its VsVip object, copied into a
// VirtualService message before the message is sent. Stateless; thread-safe.
#pragma once

class VirtualService;

namespace kuv::utils {

// Replaces vip, dns_info and east_west_placement of vs with those of the
// VsVip named by its vsvip_uuid. Nothing happens for a null message or an
// empty vsvip_uuid; a VsVip that cannot be read leaves vs unchanged (logged).
// Nothing is saved.
void MergeVsVipProtobuf(VirtualService* vs);

}  // namespace kuv::utils
