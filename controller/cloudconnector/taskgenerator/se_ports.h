// The ports an SE's security group admits, worked out for a batch of
// requests or for a reconcile from what the batch's requests name, the
// objects store's view of the cloud's VIPs and what the ledger (VipLedger)
// learnt of which service uses which SE.
//
// An attach names the ports of its service on the SE, a detach those its
// service gives up there, a sync ports the SE serves. Of one service's
// requests for one VIP and SE in a batch the latest holds; the attaches and
// syncs of an SE are kept side by side. The view shows what the cloud's
// services use, but may be one change behind: a service attached a moment
// ago, whose runtime is not saved yet, is not on its SE there, and one
// detached a moment ago still is. So the ledger keeps what an attach or a
// detach made until a view agrees, and what views showed until the service
// is known gone from the SE: its delete announced, or, at two reconciles in
// a row whose views could judge it, read "not found" or shown off the SE.
//
// A batch's group admits what its requests, the view and the ledger name
// and revokes the rest, as long as the view could be read (otherwise it
// revokes nothing). A reconcile programs every SE it manages, also one that
// serves nothing now; it revokes the rules no use needs only when its view
// proves enough, and otherwise only the ports of uses it knows ended.
//
// Thread-safe as used: the functions run on a cloud's scheduler loop, one
// batch of a cloud at a time; the ledger is thread-safe.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "controller/cloudconnector/cloudtask/aws_tasks.h"
#include "controller/cloudconnector/datastore_client.h"
#include "controller/cloudconnector/requests.h"
#include "controller/cloudconnector/vip_ledger.h"

namespace kuv::controller::cloudconnector {

// The one form in which an SE is keyed, whichever form a request, a record
// or the view names it by ("i-x", "se-i-x", "sevm-i-x").
std::string SeKey(const std::string& id);

// What one SE's security group is to admit, and which of the rules it does
// not need it may revoke.
struct SeProgram {
  std::vector<SePort> ports;  // without repeats
  enum class Revoke {
    kStale,  // every rule no port needs (but management access)
    kGone,   // only the rules of `gone`
    kNone,
  };
  Revoke revoke = Revoke::kStale;
  std::vector<SePort> gone;  // with kGone: ports that only uses known ended needed
  std::string why;           // with kGone or kNone: why no more is revoked
};

// The requests of one batch that name SEs' services, in their order.
struct BatchSeUses {
  struct Latest {
    bool attach = false;
    std::vector<::VsProtocol> services;
  };
  // Of each service, VIP and SE, its latest attach or detach.
  std::map<VipLedger::SeUse, Latest> latest;
  // SE -> the services its syncs name.
  std::map<std::string, std::vector<::VsProtocol>> synced;
  // Every SE a request names, and those an attach or sync names.
  std::set<std::string> ses;
  std::set<std::string> admitting;

  // An attach, detach or sync; requests of other kinds are passed over.
  void Add(const VipFipRequest& r);
};

// The programs of the SEs the batch names. `view` is none when the view
// could not be read: the groups then admit what the batch and the ledger
// name and revoke nothing. Notes the batch's attaches and detaches and what
// the view shows in the ledger.
std::map<std::string, SeProgram> BatchPrograms(const std::string& cloud, const BatchSeUses& batch,
                                               const ReconcileVipInfoMap* view, VipLedger& ledger);

// How far a reconcile's view may be believed: whether it can judge that a
// use has ended (a use it does not show counts towards the row), and
// whether it proves enough to revoke every rule no use needs; `why` when
// it does not.
struct ViewTrust {
  bool judges = false;
  bool revokes_stale = false;
  std::string why;
};

// The programs of a reconcile: of every SE of `managed` and every SE the
// view or the ledger shows in use or whose use ended now. Judges the
// ledger's uses the view does not show (reading their virtual services
// through `ds`) and notes what the view shows.
std::map<std::string, SeProgram> ReconcilePrograms(const std::string& cloud, const ReconcileVipInfoMap& view,
                                                   const std::set<std::string>& managed, const ViewTrust& trust,
                                                   DatastoreClient& ds, VipLedger& ledger);

// The services the ledger knows the SE (any form of its id) serves: of the
// uses an attach made or a view showed and that have not ended, those of
// services whose delete was not announced.
std::vector<::VsProtocol> ServicesInUse(const std::string& cloud, const std::string& se, const VipLedger& ledger);

// The ports without repeats, in their first order.
void Dedupe(std::vector<SePort>* ports);

}  // namespace kuv::controller::cloudconnector
