// Texts of the AWS cloud agent, its task generator and its tasks: log lines,
// reply and error texts, tag names. Callers and tests compare them byte for
// byte.
#pragma once

namespace kuv::controller::cloudconnector {

// Agent: access and initialisation.
inline constexpr char kMissingAwsCfg[] = "Missing awscfg or region";
inline constexpr char kAttemptingAccess[] = "Attempting AWS access";
inline constexpr char kAccessSuccess[] = "AWS access success";
inline constexpr char kAccessFailedAttempt[] = "Failed to access AWS : %s";
inline constexpr char kAccessFailed[] = "Attempting AWS failed";
inline constexpr char kMgmtNwNotFound[] = "Management network for AZ %s not found";
inline constexpr char kSubnetListFailed[] = "subnets of vpc %s could not be listed: %s";
inline constexpr char kForceRefresh[] = "Force is set, re initializing the cloud";
inline constexpr char kInitStopped[] = "initialization stopped before its end (superseded or stopping): nothing changed";
inline constexpr char kRefreshToken[] = "refresh token running on %s, curr time %s, expire time %s, diff time %s";
inline constexpr char kUpdatingCache[] = "Updating cache entry for key %s with value %s";
inline constexpr char kInternalsCfg[] = "awscfg: %s, vpcid %s, vpcidr %s";
inline constexpr char kInternalsExpire[] = "tokens expire time %s";
inline constexpr char kInternalsCache[] = "Aws cache %s, mgmtnw id %s";
inline constexpr char kInternalsAgent[] = "agent: %s";
inline constexpr char kAccessInfoUnreadable[] = "access settings of SE %s could not be read: %s";
inline constexpr char kEventTenant[] = "admin";

// A call sent at most once whose connection closed before its reply: its
// outcome is not known.
inline constexpr char kNotSentAgain[] =
    "RequestError: send request failed: the connection closed before the reply came; not sent again";

// Listings read page by page (the action, the pages read).
inline constexpr char kListingTokenRepeated[] = "listing %s failed: page %d handed out a token seen before";
inline constexpr char kListingTooLong[] = "listing %s failed: more than %d pages";
// (the action, the pages read, the bytes its records would hold with the
// next, why there was no room)
inline constexpr char kListingTooLarge[] =
    "listing %s failed: the records of its %d pages read need %d bytes, more than its cloud's replies may hold: %s";

// Parking interfaces.
inline constexpr char kParkingTagFilter[] = "tag:Name";
// The clean-up after an allocation: parked addresses handed out lately, left
// on the interface (the list in square brackets, the interface id).
inline constexpr char kSparedRecentVips[] = "Recently alloced IPs %s kept on ENI %s";
// A parking interface whose making's reply did not come, found made by its
// tags (the interface, the failure).
inline constexpr char kParkingFoundAfterLostReply[] =
    "parking nic %s found by its tags after its creation's reply did not come (%s)";
inline constexpr char kParkingNotCleaned[] =
    "parking interface %s not cleaned: virtual services %s could not be read";

// Network lookup.
inline constexpr char kFoundEni[] = "Found eni %s subnet %s %s for IP %s";
inline constexpr char kUsePreResolved[] = "Use pre-resolved network/subnet %s for IP %s";
inline constexpr char kRouteResult[] = "result rtab %s pfx %s nhop %s in subnet %s for IP %s";
inline constexpr char kBadRoutePrefix[] = "route prefix %s of table %s does not parse";
inline constexpr char kFoundDirect[] = "Found directly connected network/subnet %s for IP %s";
inline constexpr char kNoDirect[] = "No directly connected network/subnet for IP %s";
inline constexpr char kNextHopResult[] = "next hop result %s";
inline constexpr char kNoStaticNhop[] = "No static NHop config for ip %s";
inline constexpr char kGotStaticNhop[] = "Got static NHop %s for %s via subnet %s";
inline constexpr char kStaticNhopOutside[] = "Static NHop %s not in any active network/subnet: ip %s";
inline constexpr char kNextHopFailed[] = "next hops could not be looked up: %s";
inline constexpr char kFoundIndirect[] = "Found indirectly connected network/subnet %s nhop local for IP %s";
inline constexpr char kFoundViaIgw[] = "Found NHop via 1st subnet %s using igw for IP %s";
inline constexpr char kNoIgwNetwork[] = "Could not find any valid network with igw set for IPs %s";
inline constexpr char kNoMatchingNetwork[] = "Cannot find a matching network/subnet for IP %s";

// SE actions and status.
inline constexpr char kSeNotFound[] = "SE Instance %s not found in AWS";
inline constexpr char kSeNotFoundStatus[] = "SE Instance not found in AWS";
inline constexpr char kCannotPerformOp[] = "Cannot perform %s op on VM in %s state";
inline constexpr char kSeOutsideVpc[] = "SE Instance %s is in vpc %s, not in the cloud's vpc %s";
inline constexpr char kSeAction[] = "%s of SE instance %s";
inline constexpr char kPoweredOn[] = "poweredOn";
inline constexpr char kPoweredOff[] = "poweredOff";

// Task generator.
inline constexpr char kConsolidated[] = "consolidated request: %s, sePorts: %s, allocVipFips: %s requestObjId: %s";
inline constexpr char kUnexpectedVipRequest[] = "Unexpected VIP request received: %s";
inline constexpr char kUnexpectedUpdateRequest[] = "Unexpected Update VIP request received: %s";
inline constexpr char kSeTasksLine[] = "seTasks: %s";
inline constexpr char kAllocTaskLine[] = "AllocTask: %s";
inline constexpr char kMergingVip[] = "Merging vip %s to existing task %s";
inline constexpr char kVipTasksLine[] = "vipTasks: %s, seTasks: %s, fipTasks: %s";
inline constexpr char kSeIdEmpty[] = "SE id '%s' names no instance: refused";
inline constexpr char kNotSeOfCloud[] = "instance %s is not an SE of cloud %s: refused";
inline constexpr char kInstanceNotFoundCode[] = "InvalidInstanceID.NotFound";
inline constexpr char kNoClientForBatch[] = "cloud %s has no EC2 client: the batch's requests fail";
inline constexpr char kForeignInterface[] =
    "VIP %s not removed: interface %s is not one of this cloud's SE data or parking interfaces";
// The sweep of stale addresses (cloud, count held, why).
inline constexpr char kSweepHeld[] = "reconcile of cloud %s: sweep of %d secondary addresses held, none removed: %s";
inline constexpr char kStoreHoldsNoCloud[] = "the objects store holds no object of the cloud";
inline constexpr char kCloudUnreadable[] = "the cloud's object could not be read: ";
inline constexpr char kStoreHoldsNoVs[] =
    "the objects store holds none of the virtual services on the cloud's interfaces";
// (count free by reads, count on the interfaces)
inline constexpr char kShareAboveQuarter[] =
    "%d of the %d secondary addresses on the cloud's interfaces are held by no virtual service of the objects "
    "store, more than a quarter";
// (cloud, address, interface, virtual services, how they are known to be gone)
inline constexpr char kSweepRemoving[] =
    "reconcile of cloud %s: removing VIP %s from interface %s of virtual service %s: %s";
// (cloud, address, interface, why)
inline constexpr char kSweepRemovingUnowned[] = "reconcile of cloud %s: removing VIP %s from interface %s: %s";
// An interface tagged as the cloud's data interface that the sweep leaves
// out (cloud, interface, why).
inline constexpr char kSweepLeavesOut[] =
    "reconcile of cloud %s: interface %s carries the cloud's data interface tags but %s: its addresses are left out "
    "of the sweep";
inline constexpr char kEniOutsideVpc[] = "lies in vpc %s, not in the cloud's vpc %s";
inline constexpr char kEniOfNoSe[] = "belongs to no SE of cloud %s";
// (cloud, the error)
inline constexpr char kSweepListFailed[] =
    "reconcile of cloud %s: sweep skipped: the cloud's data interfaces could not be listed: %s";
inline constexpr char kGoneAnnounced[] = "its delete was announced";
inline constexpr char kGoneNotFound[] = "the objects store answers not found";
inline constexpr char kGoneMoved[] = "it no longer holds the address";
inline constexpr char kGoneUnowned[] = "no virtual service of the objects store holds it";
inline constexpr char kTwiceInARow[] = ", at two reconciles in a row";
// (cloud, count, the addresses)
inline constexpr char kSweepKept[] =
    "reconcile of cloud %s: %d secondary addresses kept: their virtual services hold them or could not be read: %s";
inline constexpr char kSweepPending[] =
    "reconcile of cloud %s: %d secondary addresses held by no virtual service of the objects store, removed at the "
    "next reconcile that finds the same: %s";
// After the first addresses of a long list (the count of the others).
inline constexpr char kMoreAddresses[] = " and %d more";
inline constexpr char kReconcileReadFailed[] = "reconcile of cloud %s skipped: the VIPs could not be read: %s";
// (SE, the store's error)
inline constexpr char kSeVmUnreadable[] =
    "the security group of SE %s is not programmed: its VM record could not be read (%s)";
// Why a reconcile's groups close only the ports of uses known ended.
inline constexpr char kInterfacesUnlisted[] = "the cloud's data interfaces could not be listed";
// (count)
inline constexpr char kPortsAddressesPending[] =
    "%d secondary addresses on the cloud's interfaces are held by no virtual service of the view, to be confirmed "
    "by the next reconcile";

// Address assignment tasks.
inline constexpr char kDeleteVipExecuting[] = "Delete vip task executing for vip %s on nic %s: %s";
inline constexpr char kNicNotFoundForIp[] = "Nic not found for the Ip %s";
inline constexpr char kNicNotFoundForMac[] = "Nic not found for the Mac %s";
inline constexpr char kDetachExecuting[] = "Detach task executing for vip %s on nic %s from %s: %s";
inline constexpr char kAttachExecuting[] = "Attach task executing for vip %s on nic %s from %s: %s";
inline constexpr char kIpMoveFailed[] = "IP move failed on ";
inline constexpr char kNoParkingNic[] = "no parking interface known for vip %s";
// The attach's look-up of its SE's interface (the VIP, the MAC, the error).
inline constexpr char kSeInterfaceLookupFailed[] = "attach of vip %s: the interface of MAC %s was not looked up: %s";
// (the MAC, the cloud's VPC)
inline constexpr char kNoSeInterface[] = "no interface with MAC %s in the cloud's vpc %s";
// A MAC of a request that does not name an interface of the request's SE
// (the MAC, the interface it names, the SE, the cloud).
inline constexpr char kNotSeInterface[] =
    "MAC %s names interface %s, which is not an interface of SE %s of cloud %s: refused";

// Elastic IP release tasks.
inline constexpr char kFloatingIpFound[] = "floating IP found %s";
inline constexpr char kReleasedFport[] = "released fport %s";
inline constexpr char kFipAssociatedElsewhere[] = "Floating IP %s associated with addr %s, cannot disassociate";
// An elastic IP made by an act whose next write failed (public address,
// allocation id; the cloud).
inline constexpr char kFipReleaseWhat[] = "release of elastic IP %s (%s)";
// Of an act that takes the address off its VIP without releasing it.
inline constexpr char kFipOffWhat[] = "taking elastic IP %s (%s) off its VIP";
inline constexpr char kFipMarkClearWhat[] = "removal of the owed-release mark of elastic IP %s (%s)";
// An association whose reply did not come (public address, allocation id,
// the VIP; and the error of the call, that of the look-up).
inline constexpr char kFipFoundAssociated[] =
    "elastic IP %s (%s): its association's reply was lost; EC2 shows it associated with VIP %s as asked";
inline constexpr char kFipOutcomeUnknown[] =
    "elastic IP %s (%s) allocated for it: the outcome of its association is not known (%s) and could not be looked "
    "up (%s); the address is marked as owing its look-up, settled by a later reconcile";
// A named address's association, its reply lost and the look-up failed
// (public address, allocation id, the call's error, the look-up's).
inline constexpr char kFipAssociationUnknown[] =
    "elastic IP %s (%s): the outcome of its association is not known (%s) and could not be looked up (%s)";
// (public address, allocation id, EC2's error)
inline constexpr char kFipUndoDisassociateOwed[] =
    "elastic IP %s (%s) allocated for it is associated otherwise than asked: its disassociation failed (%s); it "
    "and the release are owed";
inline constexpr char kFipUndone[] = "elastic IP %s (%s) allocated for it was released";
inline constexpr char kFipUndoOwed[] =
    "elastic IP %s (%s) allocated for it is not associated: its release is owed, made once this run's lease is "
    "confirmed";
// (public address, allocation id, EC2's error)
inline constexpr char kFipUndoFailed[] =
    "elastic IP %s (%s) allocated for it is not associated: its release failed at EC2 (%s); it is owed and tried "
    "again";
// (public address, allocation id, the read's error; the services naming it)
inline constexpr char kFipUndoUnread[] =
    "elastic IP %s (%s) allocated for it is not associated: the virtual services that may name it could not be read "
    "(%s); its release is owed";
inline constexpr char kFipUndoKept[] =
    "elastic IP %s (%s) allocated for it is not associated and not released: virtual service %s names it";
inline constexpr char kFipUndoLeft[] =
    "elastic IP %s (%s) allocated for it is not associated: another run took the lease over; it is tagged as cloud "
    "%s's for that run's reconcile";
// The reconcile's take-up of what acts refused halfway left (cloud, public
// address, allocation id; cloud, interface).
// (cloud, public address, allocation id, when its release became owed)
inline constexpr char kTakeUpFipReleased[] =
    "reconcile of cloud %s: released elastic IP %s (%s), its release owed since %s, associated with nothing and "
    "named by no virtual service";
// An owed release given up: the address is in use again (cloud, public
// address, allocation id, why).
inline constexpr char kTakeUpFipOweDropped[] =
    "reconcile of cloud %s: owed release of elastic IP %s (%s) dropped and its mark removed: %s";
// (private address)
inline constexpr char kFipAssociatedNow[] = "it is associated with %s";
// Held while the view proves too little (cloud, count, why).
inline constexpr char kTakeUpFipHeld[] =
    "reconcile of cloud %s: release of %d elastic IPs whose release is owed held, none released: %s";
// The store's floating addresses could not be read (cloud, count, error).
inline constexpr char kTakeUpFipUnread[] =
    "reconcile of cloud %s: release of %d elastic IPs whose release is owed held, none released: the floating "
    "addresses the virtual services name could not be read: %s";
inline constexpr char kStoreHoldsNoVsOfCloud[] = "the objects store holds no virtual service of the cloud";
// (count)
inline constexpr char kListingLeftOut[] =
    "%d secondary addresses on the cloud's interfaces are held by virtual services that the objects store's listing "
    "left out or that could not be read";
inline constexpr char kTakeUpParkingDeleted[] =
    "reconcile of cloud %s: deleted parking interface %s, one more than its subnet's, empty";
// Disassociated, its release refused while the lease is not known.
inline constexpr char kFipReleaseOwed[] =
    "Floating IP %s (%s): its release is owed (%s), made once this run's lease is confirmed or EC2 takes it";
// Its disassociation failed for now, and the act does not release it.
inline constexpr char kFipOffOwed[] =
    "Floating IP %s (%s): taking it off its VIP is owed (%s), made once this run's lease is confirmed or EC2 takes it";
// An owed release whose address could not carry its mark (public address,
// allocation id, cloud, why the mark failed; and why the store failed).
inline constexpr char kOwedReleaseKept[] =
    "release of elastic IP %s (%s) of cloud %s owed; its mark could not be written (%s): kept in the objects store "
    "for any run of the cloud connector";
inline constexpr char kOwedReleaseNowhere[] =
    "release of elastic IP %s (%s) of cloud %s owed; its mark could not be written (%s) nor the owe kept in the "
    "objects store (%s): only this run makes it";
// A try of an owed release that is kept in the objects store (public
// address, allocation id, cloud).
inline constexpr char kOwedReleaseTry[] =
    "owed release of elastic IP %s (%s) of cloud %s, kept in the objects store: tried";
// (cloud, VIP, each holder and the address it names, the one the VIP keeps)
inline constexpr char kVipFipsDisagree[] =
    "reconcile of cloud %s: the virtual services holding VIP %s name different public addresses (%s); it keeps %s, "
    "the others are not associated";
// (cloud, public address, the services naming it for the VIP, the VIP, the
// VIP that holds it, the services naming it there)
inline constexpr char kVipFipHeldElsewhere[] =
    "reconcile of cloud %s: elastic IP %s, named by %s for VIP %s, stays with VIP %s, whose %s names it too";
// (cloud, public address, VIP, the store's error)
inline constexpr char kVipFipHolderUnread[] =
    "reconcile of cloud %s: elastic IP %s not associated with VIP %s: whether a service names it where it is could "
    "not be read (%s)";
// (cloud, public address, VIP, interface, the outcome)
inline constexpr char kVipFipRepaired[] = "reconcile of cloud %s: elastic IP %s associated with VIP %s on %s: %s";
// (VIP, task)
inline constexpr char kDeleteVipKept[] =
    "VIP %s stays: another virtual service holds it, or none could be read (task %s)";
// An address an act on a VIP leaves associated with it, a holder of the VIP
// naming it (public address, VIP, the act, its service, the services
// naming the address on the VIP, those holding the VIP).
inline constexpr char kFipKeptInUse[] =
    "elastic IP %s of VIP %s kept at the %s of virtual service %s: still named by %s; the VIP held by %s";
// An address the act names taken off its VIP and kept allocated: another
// service names it, none of the VIP's holders (public address, VIP, the
// act, its service, the services naming it).
inline constexpr char kFipKeptOffVip[] =
    "elastic IP %s taken off VIP %s at the %s of virtual service %s and kept allocated: named by %s, by none of the "
    "VIP's holders";
// An address no other service names taken off a VIP another service holds
// (public address, VIP, the act, its service, the VIP's holders).
inline constexpr char kFipOffHeldVip[] =
    "elastic IP %s of VIP %s named by no other virtual service: taken off it at the %s of virtual service %s; the "
    "VIP stays, held by %s";
// An address the act did not name, found on a VIP another service holds
// (public address, VIP, the act, its service, the VIP's holders).
inline constexpr char kFipUnnamedKept[] =
    "elastic IP %s on VIP %s, not named by the %s of virtual service %s, stays with the VIP, held by %s";
// Asked right before the release: a service names the address now (public
// address, VIP, the act, its service, the services naming it).
inline constexpr char kFipNamedAtRelease[] =
    "elastic IP %s of VIP %s not released at the %s of virtual service %s: named by %s when its release was to be "
    "made; it stays allocated";
// The act's words in the lines above.
inline constexpr char kActDelete[] = "delete";
inline constexpr char kActUpdate[] = "update";
// The act itself and the version of its service's object then, in its
// mark ("delete@12", "update@7"; "-" for a version not known).
inline constexpr char kActVersionMark = '@';
inline constexpr char kActVersionUnknown[] = "-";
// An owe's act held back by its own service's state (public address, VIP,
// service, its version now, the act's version).
inline constexpr char kFipHeldBackUpdate[] =
    "elastic IP %s of VIP %s kept at the update of virtual service %s: the objects store shows the service still "
    "using what the act takes off at version %d, not saved after the act (version %s); the act's rest is owed and "
    "looked at again";
// (public address, VIP, service, its version now)
inline constexpr char kFipHeldBackDelete[] =
    "elastic IP %s of VIP %s kept at the delete of virtual service %s: the objects store still holds the service "
    "(version %d); the act's rest is owed and looked at again until the store shows it deleted";
// Such an owe held longer than a reconcile (public address, allocation id,
// cloud, seconds held, looks that found it so, why).
inline constexpr char kOwedReleaseHeldLong[] =
    "owed release of elastic IP %s (%s) of cloud %s held for %d s (%d looks), neither made nor dropped: %s; looked "
    "at again";
// Why (service, its version now, the act's version).
inline constexpr char kHeldByUpdate[] =
    "virtual service %s still uses what its update takes off as the objects store shows it at version %d, not "
    "saved after the act (version %s)";
// (service, its version now, the act's version)
inline constexpr char kHeldByDelete[] =
    "virtual service %s, deleted by the act (version %s), is still held by the objects store (version %d)";
// Why an owe of an update is dropped, its service having given the address
// back (service, its version now, the act's version).
inline constexpr char kFipGivenBack[] = "virtual service %s names it again, saved at version %d after the act (version %s)";
// Whether the owed act releases the address, in its mark.
inline constexpr char kActReleases[] = "release";
inline constexpr char kActKeeps[] = "keep";
// Why an owe of an act that does not release goes once its rest is made.
inline constexpr char kActDoesNotRelease[] = "its act does not release it";
// The rest of such an owe made by a reconcile (cloud, public address,
// allocation id).
inline constexpr char kTakeUpFipOffMade[] =
    "reconcile of cloud %s: owed rest of the act on elastic IP %s (%s) made; it stays allocated, its act does not "
    "release it";
// (public address, VIP, the read's error)
inline constexpr char kFipKeptUnread[] =
    "elastic IP %s of VIP %s kept, and the VIP: the virtual services that may still use them could not be read (%s)";
// Why an owed release is dropped (the services, or the VIP and its holders).
inline constexpr char kFipNamedBy[] = "virtual service %s names it";
inline constexpr char kFipNamedOnVipBy[] = "virtual service %s names it on its VIP %s";
// Why an owed release is dropped with its mark (why).
inline constexpr char kOwedReleaseInUse[] = "%s: its owe dropped and its mark removed";
// The VIP an owed release removes with it (VIP, interface, public address).
inline constexpr char kOwedVipRemoved[] = "VIP %s removed from interface %s with the owed release of elastic IP %s";
// (VIP)
inline constexpr char kOwedVipRecent[] =
    "VIP %s not removed yet: an allocation may have handed it out lately, and only the objects store names its owe";
// A store-only owe of an address that is not this cloud's (cloud, public
// address, allocation id).
inline constexpr char kTakeUpFipStoreRefused[] =
    "reconcile of cloud %s: owed release of elastic IP %s (%s), kept only in the objects store, refused and its "
    "entry dropped: the address carries neither this cloud's tag nor its mark; it stays allocated";

// Security group tasks.
// A write refused halfway: the rest owed (SE, group, the refusal).
inline constexpr char kSgRestOwed[] =
    "security group %s of SE %s: the rest of its program is owed (%s), worked out again from the SE's services "
    "when made";
inline constexpr char kSgProgramWhat[] = "program of the security group of SE %s (%s)";
// (SE, the store's error)
inline constexpr char kSgOwedNotKept[] =
    "owed program of the security group of SE %s could not be kept in the objects store (%s): a later run's "
    "reconcile programs it only if the SE serves a VIP";
// (group, SE)
inline constexpr char kSgAddOnly[] =
    "security group %s of SE %s: the SE's other services could not be read; its ports are admitted and no rule is "
    "revoked";
// (group, SE, why)
inline constexpr char kSgRevokesGoneOnly[] =
    "security group %s of SE %s: only the ports of services known gone from the SE are revoked: %s";
// (cloud, the store's error)
inline constexpr char kSgViewUnread[] =
    "cloud %s: the services of the batch's SEs could not be read (%s); their groups admit the requests' ports and "
    "revoke nothing";
// (rule, group, SE)
inline constexpr char kSgRevokeHeld[] =
    "rule %s of security group %s stays: a service of SE %s uses its port now";
inline constexpr char kSgRevokeUndone[] =
    "rule %s of security group %s admitted again: a service of SE %s came to use its port while it was revoked";
// (SE, cloud)
inline constexpr char kSgOwedGroupGone[] =
    "owed program of the security group of SE %s of cloud %s dropped: the SE has no security group any more";
inline constexpr char kSeSgTagPrefix[] = "kuv-se-";
inline constexpr char kAnyCidr[] = "0.0.0.0/0";
inline constexpr char kSkipRule[] = "skip";
inline constexpr char kAllTraffic[] = "-1";
inline constexpr char kIcmp[] = "icmp";
inline constexpr char kSgNotFound[] = "Security group not found for vm ";
inline constexpr char kSgNotFoundLog[] = "Security group not found for vm %s";
inline constexpr char kRulesFromSg[] = "Rules from SG %s";
inline constexpr char kRuleLine[] = "%s";
inline constexpr char kRuleProgramming[] = "rule %s is programming on sgid %s\n";
inline constexpr char kDeletingRule[] = "deleting rule %s on %s\n";
inline constexpr char kSgUpdateFailed[] = "SG group update failed on ";
inline constexpr char kFallbackGroup[] = "group %s is not the SE's own group: rules are added, none revoked";

// Allocation task.
inline constexpr char kAllocateVips[] = "Allocate %d number of Vips on subnet %s";
inline constexpr char kNoMgmtNetwork[] = "Cannot create VIP in AZ %s without a configured management network";
inline constexpr char kAllocateFailed[] = "Failed to allocate IP for Virtualservice, please try again";
inline constexpr char kAllocateFip[] = "Allocate fip and associate with vip %s";
inline constexpr char kNicOrVipNotFound[] = "Nic or Vip not found for allocating Fip";
inline constexpr char kCallersGone[] = "%d allocations on vip subnet %s not carried out: their callers stopped waiting";
inline constexpr char kReplyAbandoned[] = "reply for vip subnet %s not taken: its caller stopped waiting";

}  // namespace kuv::controller::cloudconnector
