// The uses of SEs' ports that attaches record in the objects store, so that
// every process of the role knows them, not only the one that made the
// attach: any process of the role may program an SE's security group (each
// serves the shared queue and reconciles every cloud), and what one knows
// in memory of the services on an SE (VipLedger) the others do not. An
// attach records its service's use of the SE (the service, its VIP and its
// ports) before its SE's group is programmed and before it is reported
// done, and a sync the SE's ports as a use of no service and no VIP; a revoke on that group, by any process, reads the SE's recorded
// uses right before it and right after it, and keeps, or admits again, the
// rule of a port a use names. A recorded use is a reason to keep a port,
// never one to revoke it.
//
// Kept per cloud and SE (the SE in the one form "se-<id>"): one entry per
// use and writing process, named afresh by each write (which replaces the
// entry the same process wrote of the use before, in the same round trip),
// so that a drop takes only the entries it judged and never a use written
// again since; the cloud's SEs that hold entries are named in a set of the
// cloud. A use goes with its service's
// detach from the SE or the delete of its VIP, or once reconciles find its
// service off the SE (se_ports.h).
//
// Thread-safe: the functions keep no state of their own (what a process
// wrote is kept in its ledger); the datastore client may be called from any
// thread.
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "controller/cloudconnector/cloudtask/aws_tasks.h"
#include "controller/cloudconnector/datastore_client.h"
#include "controller/cloudconnector/vip_ledger.h"

namespace kuv::controller::cloudconnector {

// One service's use of an SE's ports for one of its VIPs (both empty: a
// sync's, of the SE's services).
struct StoredSeUse {
  std::string vs;
  std::string vip;
  std::vector<SePort> ports;
  std::chrono::system_clock::time_point when{};  // of its write, for the eye
};

// An entry's value, and its reading (false: not the value of a use).
std::string StoredSeUseValue(const StoredSeUse& use);
bool ParseStoredSeUse(const std::string& value, StoredSeUse* use);
// The ports, for a line.
std::string SePortsText(const std::vector<SePort>& ports);

// A service and its VIP.
using ServiceVip = std::pair<std::string, std::string>;

// Whether this run may write what others rely on now: its lease, asked as
// for an EC2 change (the client's fence; none: it may), so that a run taken
// over, or resumed from a stall past its lease, drops no use a live run
// recorded since. The fence's refusal otherwise.
absl::Status RunMayWrite(const AwsClient& client);

// Records the uses of the SE (stamped with the time of the write), in
// place of the entries this process recorded of the same uses before
// (`ledger` keeps their names), in one write. An entry another process
// wrote of the same use stays beside it until the use goes. The error of a
// write that failed: the uses are not known recorded then.
absl::Status RecordSeUses(DatastoreClient& ds, VipLedger& ledger, const std::string& cloud, const std::string& se,
                          const std::vector<StoredSeUse>& uses);
// Drops the recorded uses of the services and VIPs on the SE, whichever
// process wrote them.
absl::Status DropSeUses(DatastoreClient& ds, VipLedger& ledger, const std::string& cloud, const std::string& se,
                        const std::set<ServiceVip>& of);
// Drops the service's recorded uses of the VIP on every SE of the cloud.
absl::Status DropServiceUses(DatastoreClient& ds, VipLedger& ledger, const std::string& cloud, const ServiceVip& of);
// The ports the SE's recorded uses name; the read's error otherwise.
absl::StatusOr<std::vector<SePort>> StoredSePorts(DatastoreClient& ds, const std::string& cloud,
                                                  const std::string& se);

// One entry of the recorded uses of a cloud's SE, with its use when it
// reads as one.
struct StoredSeUseEntry {
  std::string se;
  std::string entry;
  std::optional<StoredSeUse> use;
};
// Every entry of the cloud's SEs. An SE left without entries is taken out
// of the cloud's set on the way. The first read's error otherwise.
absl::StatusOr<std::vector<StoredSeUseEntry>> StoredSeUsesOf(DatastoreClient& ds, const std::string& cloud);

}  // namespace kuv::controller::cloudconnector
