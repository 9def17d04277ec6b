// The reconcile's sweep of stale VIP addresses: which secondary addresses of
// a cloud's data interfaces, held by no virtual service of the datastore's
// view, may be removed. An address is removed only when every virtual
// service known to have held it is known to be gone: its delete was
// announced through the datastore, or a read of that object answers "not
// found" (or shows it no longer holds the address) from a store that still
// holds the cloud and others of the virtual services on the cloud's
// interfaces. A listing that came back empty or short proves nothing, and a
// store that lost its state (no cloud object, or none of those virtual
// services) holds every sweep.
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
    std::string vs;   // the virtual services that held it, comma-separated
    std::string why;  // how they are known to be gone
  };
  std::vector<Removal> remove;
  // Held by a virtual service that still holds it or could not be read.
  std::vector<std::string> kept;
  // Held by no virtual service this process has learnt of.
  std::vector<std::string> unowned;
  // Nothing may be removed: why (empty when the sweep may run), and the
  // number of addresses held.
  std::string held_because;
  size_t held = 0;
};

// The plan for the addresses on the cloud's data interfaces (`on_interfaces`)
// given the reconcile's view. Reads the cloud and the virtual services the
// ledger names for unknown addresses; records the view in the ledger and
// forgets addresses neither on the interfaces nor in the view.
SweepPlan PlanSweep(const std::string& cloud, const ReconcileVipInfoMap& view,
                    const std::set<std::string>& on_interfaces, DatastoreClient& ds, VipLedger& ledger);

}  // namespace kuv::controller::cloudconnector
