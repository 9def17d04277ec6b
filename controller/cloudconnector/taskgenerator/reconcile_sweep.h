// The reconcile's sweep of stale VIP addresses: which secondary addresses of
// a cloud's data interfaces, held by no virtual service of the datastore's
// view, may be removed.
//
// An address whose virtual services were all announced deleted goes at
// once. Any other address that the view does not show is free only by what
// reads tell: its known virtual services read "not found" or no longer
// hold it, or no virtual service is known to hold it (all of them, after a
// restart). A store being refilled tells exactly that of every object not
// back yet, so such an address goes only while the addresses found free by
// reads are at most a quarter of the secondary addresses on the cloud's
// interfaces, and only when the previous reconcile found it free too, within
// that share. Above that share, or when the store holds none of the virtual
// services on the interfaces, the sweep by reads is held, and the count
// starts again at the next reconcile that finds few enough. A store without
// the cloud's object, or whose cloud cannot be read, holds every sweep. A
// listing that came back short proves nothing: a virtual service known to
// hold the address that still reads holding it keeps it.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "controller/cloudconnector/datastore_client.h"
#include "controller/cloudconnector/vip_ledger.h"

namespace kuv::controller::cloudconnector {

struct SweepPlan {
  struct Removal {
    std::string addr;
    std::string vs;   // the virtual services that held it, comma-separated (empty: none known)
    std::string why;  // how they are known to be gone
    bool by_reads = false;  // known only by reads (not by announced deletes)
  };
  std::vector<Removal> remove;
  // Held by a virtual service that still holds it or could not be read.
  std::vector<std::string> kept;
  // Found free by reads for the first time: removed at the next reconcile
  // that finds the same.
  std::vector<std::string> pending;
  // The sweep by reads is held (every sweep, announced deletes too, when
  // the cloud's object is missing or unreadable): why (empty when it may
  // run), and the number of addresses held.
  std::string held_because;
  size_t held = 0;
  // The cloud's object was read from the objects store for this plan.
  bool cloud_read = false;
  // Why the view may lack services of the cloud although it was read
  // whole (records that do not parse; empty when it lacks none). Holds
  // every sweep as a short view does, but only for what that leaves out.
  std::string view_lacks;
};

// The plan for the addresses on the cloud's data interfaces (`on_interfaces`)
// given the reconcile's view. Reads the cloud and the virtual services the
// ledger names for unknown addresses; records the view and the addresses
// found free by reads in the ledger, and forgets addresses neither on the
// interfaces nor in the view. A view that lacks what records that do not
// parse may name (`view_lacks`, why) removes nothing it does not show.
SweepPlan PlanSweep(const std::string& cloud, const ReconcileVipInfoMap& view,
                    const std::set<std::string>& on_interfaces, DatastoreClient& ds, VipLedger& ledger,
                    const std::string& view_lacks = "");

// Why the view proves too little for a removal that cannot be undone of
// what it does not name beside the sweep (an elastic IP no VIP of the view
// names, say): empty when such a removal may go by the view. It may only
// when the sweep by reads could run (see `plan`), the view lacks no record
// that does not parse, holds a virtual service of the cloud, the cloud's
// object reads, and no address on the interfaces is held by a virtual
// service the listing left out (a listing that came back short).
std::string ViewProvesTooLittle(const std::string& cloud, const ReconcileVipInfoMap& view, const SweepPlan& plan,
                                DatastoreClient& ds);

}  // namespace kuv::controller::cloudconnector
