// The cloud agent of an AWS cloud: the EC2 client built from the cloud's
// credentials, the VPC's range and tenancy, the expiry of temporary
// credentials, the management subnet of each configured zone and the cache
// of the subnets' VIP parking interfaces. It initialises itself when made
// and when refreshed (a failed agent, or a ready one whose credentials
// expire within 30 minutes), reports the outcome as the cloud's state and
// an access event, answers the direct requests (network lookup, SE power
// actions and status, inventory) and makes the task generator of its cloud.
//
// Thread-safe: initialisations are serialised by init_mu_; what they
// publish (client, expiry, VPC range and tenancy, zone map) is replaced in
// one section under state_mu_ and read under it; the parking cache is a
// map under its own lock whose entries never change. The configuration and
// identity are fixed before the agent is published.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "absl/status/statusor.h"
#include "cloud_objects.pb.h"
#include "controller/cloudconnector/aws/api/aws_access.h"
#include "controller/cloudconnector/aws/api/aws_client.h"
#include "controller/cloudconnector/cloud_agent.h"
#include "controller/cloudconnector/cloudconnector.h"
#include "controller/cloudconnector/cloudtask/aws_tasks.h"
#include "se_group.pb.h"

namespace kuv::controller::cloudconnector {

// What the AWS task generator and tasks need of the agent.
class AWSAgentInterface {
 public:
  virtual ~AWSAgentInterface() = default;
  struct Access {
    ::SecurityGroupIngressAccess data = ::SG_INGRESS_ACCESS_ALL;
    ::SecurityGroupIngressAccess mgmt = ::SG_INGRESS_ACCESS_ALL;
  };
  // The data and management ingress access of the SE's group; the read
  // error when the SE or its group cannot be read (nothing is then opened).
  virtual absl::StatusOr<Access> GetAccessInfo(const std::string& se_uuid) = 0;
  virtual std::shared_ptr<AgentLogger> GetAgentLogger() const = 0;
  virtual std::shared_ptr<const AwsClient> GetAwsClient() const = 0;
  virtual std::shared_ptr<DatastoreClient> GetDSClient() const = 0;
  virtual std::shared_ptr<const std::map<std::string, std::string>> GetMgmtNW() const = 0;
  virtual std::string GetParkingnic(const std::string& ip) = 0;
  virtual std::string GetVpcCidr() const = 0;
  virtual std::string GetVpcid() const = 0;
  virtual bool GetfreeelasticIPs() const = 0;
  virtual void UpdateCache(const std::string& subnet_id, const std::string& nic_id) = 0;
  // The parking interface recorded for the subnet; "" when none is.
  virtual std::string CachedParking(const std::string& subnet_id) const = 0;
  virtual AwsTaskTiming GetTaskTiming() const = 0;
};

struct AwsAgentOptions {
  // Where and how the account is reached (endpoints, authorities).
  AwsAccessOptions access;
  // The pause after each failed access attempt.
  std::chrono::milliseconds access_retry_wait{5000};
  // The pauses of the tasks' checks.
  AwsTaskTiming task_timing;
  // How long a call of an initialisation that gives way may still take
  // for its answer (see AgentFactory).
  std::chrono::milliseconds yield_grace{1000};
  // How long after the process met the cloud first its parking clean-up
  // spares every parked address: what the process before a restart handed
  // out lately is not known.
  std::chrono::milliseconds parking_hold_after_start = std::chrono::minutes(10);
};

class AwsAgent : public CloudAgentBase,
                 public AWSAgentInterface,
                 public UpdateVipResponder,
                 public std::enable_shared_from_this<AwsAgent> {
 public:
  explicit AwsAgent(AwsAgentOptions options = {});

  // CloudAgent.
  absl::StatusOr<::cc_check_se_status_rsp> CcCheckSeStatus(const ::cc_check_se_status_req& req) override;
  absl::StatusOr<::cc_flavor_rsp> CcGetFlavors(const ::cc_flavor_req& req) override;
  absl::StatusOr<::cc_securitygroup_rsp> CcGetSecuritygroups(const ::cc_securitygroup_req& req) override;
  absl::StatusOr<::cc_zone_rsp> CcGetZones(const ::cc_zone_req& req) override;
  absl::StatusOr<::cc_lookup_nw_rsp> CcLookupNw(const ::cc_lookup_nw_req& req) override;
  absl::StatusOr<::cc_nw_runtime_rsp> CcNwRuntime(const ::cc_nw_runtime_req& req) override;
  absl::StatusOr<::cc_rsp> CcSeAction(const ::cc_se_action_req& req) override;
  absl::StatusOr<::cc_vm_runtime_rsp> CcVmRuntime(const ::cc_vm_runtime_req& req) override;
  void Deconfigure() override {}
  void GetInternals() override;
  std::shared_ptr<TaskGenerator> GetTaskGenerator() override;
  bool Initialize(const ::Cloud& cloud, std::shared_ptr<DatastoreClient> ds,
                  std::shared_ptr<CCRpcCaller> rpc) override;
  void Refresh(bool force, std::stop_token stop = {}, std::stop_token yield = {}) override;
  bool HeardFromCloud() const override { return heard_.load(); }

  // AWSAgentInterface.
  absl::StatusOr<Access> GetAccessInfo(const std::string& se_uuid) override;
  std::shared_ptr<AgentLogger> GetAgentLogger() const override { return CloudAgentBase::GetAgentLogger(); }
  std::shared_ptr<const AwsClient> GetAwsClient() const override;
  std::shared_ptr<DatastoreClient> GetDSClient() const override { return CloudAgentBase::GetDSClient(); }
  std::shared_ptr<const std::map<std::string, std::string>> GetMgmtNW() const override;
  std::string GetParkingnic(const std::string& ip) override;
  std::string GetVpcCidr() const override;
  std::string GetVpcid() const override { return vpc_id_; }
  bool GetfreeelasticIPs() const override;
  void UpdateCache(const std::string& subnet_id, const std::string& nic_id) override;
  std::string CachedParking(const std::string& subnet_id) const override;
  AwsTaskTiming GetTaskTiming() const override { return options_.task_timing; }

  // UpdateVipResponder.
  void FillVipLocation(const ::cc_vip_info& vip_info, ::cc_update_vip_rsp* rsp) override;

  // An initialisation (the factory makes the first). A stop request, or
  // the process's stop, ends it early: then nothing is published and no
  // access event is sent. A yield request ends it so too, once the call
  // in flight has its answer or its grace passed.
  void AttemptInit(std::stop_token stop = {}, std::stop_token yield = {});

  // The expiry of the current credentials (zero: they do not expire).
  std::chrono::system_clock::time_point Expiry() const;

 private:
  struct AccessOutcome {
    std::shared_ptr<AwsClient> client;
    std::chrono::system_clock::time_point expiry{};
    absl::Status error;
    bool heard = false;  // some attempt had an answer of the account
  };
  // `ended`: stopped or giving way; `access` carries the calls' own ends.
  AccessOutcome AttemptAwsInit(std::stop_token ended, AwsAccessOptions access);
  // The zone map and whether every configured zone has its subnet.
  std::pair<std::shared_ptr<std::map<std::string, std::string>>, bool> AttemptMgmtnwInit(const AwsClient& client);
  void GenerateEvent(::EventId event, const absl::Status& error);

  // A snapshot of what the last initialisation published.
  struct Snapshot {
    std::shared_ptr<AwsClient> client;
    std::string vpccidr;
    std::string vpctype;
  };
  Snapshot Published() const;

  // Network lookup steps (see the .cc).
  struct LookupContext;
  // The listing's failure when the interfaces could not be listed.
  absl::Status LookupNwPort(LookupContext& c);
  void LookupNwAwsRt(LookupContext& c);
  void LookupNwSubnet(LookupContext& c);
  void LookupNwKuvRt(LookupContext& c);
  // The instance described for an SE, or the reply's failure.
  absl::StatusOr<std::vector<aws::Instance>> DescribeSe(const AwsClient& client, const std::string& instance);

  const AwsAgentOptions options_;
  std::optional<::AwsConfiguration> awscfg_;
  std::string vpc_id_;

  std::mutex init_mu_;
  // Of the last initialisation (see HeardFromCloud).
  std::atomic<bool> heard_{true};
  mutable std::shared_mutex state_mu_;
  std::shared_ptr<AwsClient> vpconn_;
  std::chrono::system_clock::time_point expire_{};
  std::string vpccidr_;
  std::string vpctype_;
  std::shared_ptr<const std::map<std::string, std::string>> mgmt_nw_ =
      std::make_shared<const std::map<std::string, std::string>>();

  mutable std::mutex cache_mu_;
  std::map<std::string, std::string> aws_cache_;
};

// The factory of AWS agents for the cloud connector service: the agent made
// for the cloud and initialised once before it is returned (unless the
// stop cut that short: then still in progress, having published nothing).
AgentFactory AwsAgentFactory(AwsAgentOptions options = {});

}  // namespace kuv::controller::cloudconnector
