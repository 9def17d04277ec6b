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
// A batch's group opens what its attaches and syncs name and closes
// nothing else: the view may be behind, or being refilled, and another run
// may have attached a service to the SE a moment ago, so neither it nor
// the ledger (which lives in the process) may close a port on its word. A
// detach closes its own service's ports that no other known use needs: no
// attach or sync of the batch, no use the ledger knows on the SE, and no
// other service of the view whose runtime places it on the SE or on no SE
// yet (it may be being attached there by another run), unless its use of
// the SE is known ended; nothing when the view could not be read. A
// reconcile programs every SE it manages, also one that serves nothing
// now; it revokes the rules no use needs only when its view proves enough
// (the holders of the addresses on an SE's interfaces use it, whatever
// their runtime says yet), and otherwise only the ports of uses it knows
// ended that no other use needs, by the detach's rule.
//
// Thread-safe as used: the functions run on a cloud's scheduler loop, one
// batch of a cloud at a time; the ledger is thread-safe.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "controller/cloudconnector/agent_log.h"
#include "controller/cloudconnector/cloudtask/aws_tasks.h"
#include "controller/cloudconnector/cloudtask/se_uses.h"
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
  // Whether the latest request of some service is a detach.
  bool Detaches() const;
};

// The programs of the SEs the batch names: each admits the ports of the
// batch's attaches and syncs of the SE and revokes at most the ports its
// detaches give up (`gone`). `view` is none when the view was not read (it
// is needed only by a batch that detaches); a detach then closes nothing.
// Notes the batch's attaches and detaches and what the view shows in the
// ledger.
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

// The programs of a reconcile: of every SE of `managed` and of `placed`
// (SE -> the addresses on its interfaces), and every SE the view or the
// ledger shows in use or whose use ended now. Judges the ledger's uses the
// view does not show (reading their virtual services through `ds`) and
// notes what the view shows.
std::map<std::string, SeProgram> ReconcilePrograms(const std::string& cloud, const ReconcileVipInfoMap& view,
                                                   const std::set<std::string>& managed,
                                                   const std::map<std::string, std::set<std::string>>& placed,
                                                   const ViewTrust& trust, DatastoreClient& ds, VipLedger& ledger);

// Judges the uses that attaches of any process recorded in the objects
// store for the cloud's SEs (`stored`, read before the view) and drops
// those found ended, logging each to `log`: a use of a service whose delete
// was announced at once; another once reconciles whose views can judge it
// found its service off the SE at two in a row, as for the ledger's uses
// (the view shows the service, on other SEs only, or the service reads
// "not found" or no longer holds the VIP in the cloud), counted only once
// this process has known the use a reconcile's length, so that an attach
// of another process still under way when the use was first read is not
// taken for one that ended (a sync's use, of no service, goes so too). A
// use the view shows (its service's runtime names the SE, or its VIP is on
// the SE's interfaces) keeps. Nothing is judged by a view that cannot
// judge, and what was found starts again.
void JudgeStoredUses(const std::string& cloud, const std::vector<StoredSeUseEntry>& stored,
                     const ReconcileVipInfoMap& view, const std::map<std::string, std::set<std::string>>& placed,
                     const ViewTrust& trust, DatastoreClient& ds, VipLedger& ledger, AgentLog& log);

// The services the ledger knows the SE (any form of its id) serves: of the
// uses an attach made or a view showed and that have not ended, those of
// services whose delete was not announced.
std::vector<::VsProtocol> ServicesInUse(const std::string& cloud, const std::string& se, const VipLedger& ledger);

// The ports without repeats, in their first order.
void Dedupe(std::vector<SePort>* ports);

}  // namespace kuv::controller::cloudconnector
