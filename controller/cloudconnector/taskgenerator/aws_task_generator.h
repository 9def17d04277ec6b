// AWSTaskGenerator: the task generator of an AWS cloud. A batch of requests
// of one object id is folded into one record per VIP, one program of ports
// per SE (se_ports.h) and at most one allocation record, and then becomes
// the batch's tasks: a security-group task per SE whose ports were touched
// and that has a group, one allocation task for the batch's VIP updates,
// and per VIP the assignment, elastic-IP release and notification tasks,
// ordered by dependencies. VIPs bound for one interface share one
// assignment task. A reconcile is folded from the datastore's view of the
// cloud's VIPs: it re-attaches them, re-associates moved elastic IPs on the
// spot, programs the group of every SE of the cloud, and deletes unknown
// secondary addresses of the cloud's data interfaces that the sweep
// (reconcile_sweep.h) finds free, but only when that view could be read
// whole.
//
// Thread-safe as used: GenerateTasks runs on the cloud's scheduler loop and
// keeps everything it builds private to the call.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "controller/cloudconnector/cloudtask/aws_tasks.h"
#include "controller/cloudconnector/datastore_client.h"
#include "controller/cloudconnector/requests.h"
#include "controller/cloudconnector/tasks.h"
#include "se_res_mgr.pb.h"

namespace kuv::controller::cloudconnector {

class AWSAgentInterface;
class CCRpcCaller;
class VipLedger;
struct SweepPlan;

// A request's services as SE ports.
std::vector<SePort> getSePorts(const std::vector<::VsProtocol>& services);

class AWSTaskGenerator : public TaskGenerator {
 public:
  // The sweep keeps what it learns in `ledger`, the process's ledger when
  // none is given; the ledger must outlive the generator.
  AWSTaskGenerator(std::string cloud_uuid, std::shared_ptr<AWSAgentInterface> agent,
                   std::shared_ptr<CCRpcCaller> rpc, VipLedger* ledger = nullptr);

  TaskList GenerateTasks(const std::vector<RequestPtr>& requests) override;
  // The VIPs' own tasks (assignments, releases) are started early: they go
  // to `start` before the SEs' records are read for the security-group
  // tasks.
  TaskList GenerateTasks(const std::vector<RequestPtr>& requests, const StartEarly& start) override;

 private:
  // Takes up what acts refused halfway left behind (see the .cc); false
  // when a look-up or a change it needed failed.
  // `plan`: the reconcile's sweep, whose view a release must trust.
  bool TakeUpLeftBehind(const AwsClient& client, const ReconcileVipInfoMap& view, const SweepPlan& plan,
                        const std::shared_ptr<AgentLogger>& log);
  // Marks the reconcile unfinished, saying what it missed.
  using Defer = std::function<void(const std::string& why)>;
  // Gives the VIP of a reconcile's view one public address among those its
  // holders name (see the .cc); `defer` marks the reconcile unfinished.
  void RepairPublicAddress(const AwsClient& client, const std::string& vpc, const ReconcileVipInfoMap& view,
                           const ReconcileVipInfo& v, AgentLog* log, const Defer& defer);
  // Adds the SEs of the cloud's VM records to `ses`, keeping the records
  // read in `vms`. A record that does not parse names no cloud: it is said
  // once (for every cloud's reconciles) and passed over; one whose read
  // failed for now defers the reconcile, as a listing that failed does.
  void ManagedSes(std::set<std::string>* ses, std::map<std::string, absl::StatusOr<::VIMgrSEVMRuntime>>* vms,
                  const Defer& defer);
  // Ends every request of a batch that cannot run with a failure: events
  // and statuses for attaches and detaches, the reply for allocations.
  void FailUnrunnable(const std::vector<RequestPtr>& requests, const std::string& text,
                      const std::shared_ptr<AgentLogger>& log);

  const std::string cloud_uuid_;
  const std::shared_ptr<AWSAgentInterface> agent_;
  const std::shared_ptr<CCRpcCaller> rpc_;
  VipLedger& ledger_;
};

}  // namespace kuv::controller::cloudconnector
