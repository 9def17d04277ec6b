// DatastoreClient: what the cloud connector reads from the datastore
// (configuration and runtime objects of SEs, SE groups, clouds, network
// profiles, the system configuration, virtual services and VRFs) and its one
// write, the power state of an SE VM. Agents and tasks use the interface, so
// that they can run against another implementation; DatastoreClientImpl is
// the one the worker runs, over a Datastore.
//
// Thread-safe: DatastoreClientImpl holds no state of its own besides its
// Datastore, which is used in direct mode only (never inside a pipelined
// transaction), so any number of threads may call it at once.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "cloud_objects.pb.h"
#include "controller/cloudconnector/vs_ip_source.h"
#include "infra/datastore.h"
#include "infra/transaction.h"
#include "network_profile.pb.h"
#include "se.pb.h"
#include "se_group.pb.h"
#include "se_res_mgr.pb.h"
#include "se_runtime.pb.h"
#include "system.pb.h"
#include "vi_mgr_runtime.pb.h"
#include "vs.pb.h"

namespace kuv::controller::cloudconnector {

// The datastore's view of one VIP for a reconcile: the services of every
// virtual service that holds it and the SEs that serve it.
struct ReconcileVipInfo {
  std::string Vip;                       // the VIP address
  std::string Fip;                       // its floating address: the first a holder names
  std::set<std::string> Fips;            // every floating address its holders name
  std::vector<::VsProtocol> Services;    // without repeats
  std::vector<::SeList> SeList;          // neither standby nor being deleted
  std::set<std::string> Holders;         // uuids of the virtual services that hold it
  std::map<std::string, std::string> FipOf;  // holder -> the floating address it names, if any
  // Holder -> its own services, and the SEs that serve the VIP for it (as
  // its runtime names them; neither standby nor being deleted).
  std::map<std::string, std::vector<::VsProtocol>> ServicesOf;
  std::map<std::string, std::vector<std::string>> SesOf;
};
// VIP address to its view.
using ReconcileVipInfoMap = std::map<std::string, ReconcileVipInfo>;

// An SE's configuration and runtime objects.
struct SeObjects {
  ::ServiceEngine config;
  ::ServiceEngineRuntime runtime;
};

class DatastoreClient : public VsIpSource {
 public:
  ~DatastoreClient() override = default;

  // The cloud's configuration; the read error (logged) otherwise.
  virtual absl::StatusOr<::Cloud> DsGetCloud(const std::string& uuid) = 0;
  // The network profile; none when it cannot be read (logged).
  virtual std::optional<::NetworkProfile> DsGetNwProfile(const std::string& uuid) = 0;
  // One virtual service's configuration. A missing object is NotFound (an
  // expected answer, not logged); any other failure is logged and returned.
  virtual absl::StatusOr<::VirtualService> DsGetVs(const std::string& /*uuid*/) {
    return absl::UnimplementedError("virtual services are not read here");
  }
  // The VIPs of the cloud's virtual services. A failed listing, or a
  // virtual service that cannot be read, is returned as the error, never
  // as a map without it: a reconcile that took it for "no VIP" would
  // unassign live ones.
  virtual absl::StatusOr<ReconcileVipInfoMap> DsGetReconcileVipInfo(const std::string& cloud_uuid) = 0;
  // Who uses which public and VIP addresses, from one listing of the
  // virtual services: each floating address any of them names (whatever
  // its cloud), with the services that name it and, for each, the VIPs of
  // the cloud it names it on; each VIP of the cloud with the services that
  // hold it. A failed listing, a virtual service that cannot be read, or a
  // store without the cloud's object (back empty), is the error: an address
  // a service may use is not known to be free. One gone between the
  // listing and its read uses nothing.
  struct AddressUse {
    // floating address -> service -> VIPs of the cloud it names it on
    std::map<std::string, std::map<std::string, std::set<std::string>>> naming;
    // VIP of the cloud -> services that hold it
    std::map<std::string, std::set<std::string>> holding;
    // Each service read (of any cloud) -> the version of its object as
    // read: what orders its state against an act on its addresses.
    std::map<std::string, int64_t> versions;
  };
  virtual absl::StatusOr<AddressUse> DsGetAddressUse(const std::string& /*cloud_uuid*/) {
    return absl::UnimplementedError("virtual services are not read here");
  }
  // The version of one virtual service's object (0: the store holds none).
  virtual absl::StatusOr<int64_t> DsGetVsVersion(const std::string& /*uuid*/) {
    return absl::UnimplementedError("virtual services are not read here");
  }
  // Owed releases of elastic IPs that could not carry their mark (a user's
  // own address, one that refuses tags): kept in the objects store, where
  // every run of the role finds them, by allocation id with the value
  // ReleaseOwedValue gives. Without a store they cannot be kept.
  virtual absl::Status DsKeepOwedRelease(const std::string& /*cloud_uuid*/, const std::string& /*allocation*/,
                                         const std::string& /*value*/) {
    return absl::UnimplementedError("owed releases are not kept here");
  }
  // The cloud's kept owed releases: allocation id -> value.
  virtual absl::StatusOr<std::map<std::string, std::string>> DsOwedReleases(const std::string& /*cloud_uuid*/) {
    return std::map<std::string, std::string>{};
  }
  virtual absl::Status DsDropOwedRelease(const std::string& /*cloud_uuid*/, const std::string& /*allocation*/) {
    return absl::OkStatus();
  }
  // SEs whose security group owes a program (a revoke refused halfway),
  // kept likewise: SE uuid -> value.
  virtual absl::Status DsKeepOwedGroup(const std::string& /*cloud_uuid*/, const std::string& /*se_uuid*/,
                                       const std::string& /*value*/) {
    return absl::UnimplementedError("owed programs are not kept here");
  }
  virtual absl::StatusOr<std::map<std::string, std::string>> DsOwedGroups(const std::string& /*cloud_uuid*/) {
    return std::map<std::string, std::string>{};
  }
  virtual absl::Status DsDropOwedGroup(const std::string& /*cloud_uuid*/, const std::string& /*se_uuid*/) {
    return absl::OkStatus();
  }
  // The SE's configuration and runtime; the read error (logged) otherwise.
  virtual absl::StatusOr<SeObjects> DsGetSe(const std::string& uuid) = 0;
  virtual absl::StatusOr<::ServiceEngineGroup> DsGetSeGroup(const std::string& uuid) = 0;
  // The SE VM's runtime object, keyed by its datastore id ("sevm-...").
  // A record that does not parse is InvalidArgument, left to the caller to
  // say (the reads of every reconcile would repeat it); any other failure
  // is logged.
  virtual absl::StatusOr<::VIMgrSEVMRuntime> DsGetSeVM(const std::string& uuid) = 0;
  // The first system configuration that reads; none when the listing fails
  // or none reads (each failure logged).
  virtual std::optional<::SystemConfiguration> DsGetSysConfig() = 0;
  // The VRF in which next hops of the tenant are resolved in the cloud: the
  // tenant's own VRF of the cloud, else the admin tenant's "global" VRF of
  // the cloud, else empty.
  virtual std::string DsGetTenantVrfContext(const std::string& cloud_uuid, const std::string& tenant_uuid) = 0;
  // Writes the SE VM's power state under the lock of its runtime object;
  // an empty power state deletes the object. The outcome is only logged.
  virtual void DsSevmUpdate(const std::string& vm_id, const std::string& power_state) = 0;
  // The table's keys, as the Datastore lists them.
  virtual absl::StatusOr<std::vector<std::string>> GetAllKeys(const std::string& table) = 0;
  // The VIP addresses of every virtual service of every cloud. A failed
  // listing is the error; an object that cannot be read is logged and named
  // in `unreadable`.
  absl::StatusOr<VsIps> GetallVsIps() override = 0;
};

class DatastoreClientImpl : public DatastoreClient {
 public:
  // `ds` is the process's Datastore (direct mode). The power-state write
  // takes its lock as `txn` says, over the clients of `ds` unless `txn`
  // names others.
  explicit DatastoreClientImpl(std::shared_ptr<infra::Datastore> ds, infra::TransactionOptions txn = {});

  absl::StatusOr<::Cloud> DsGetCloud(const std::string& uuid) override;
  std::optional<::NetworkProfile> DsGetNwProfile(const std::string& uuid) override;
  absl::StatusOr<::VirtualService> DsGetVs(const std::string& uuid) override;
  absl::StatusOr<ReconcileVipInfoMap> DsGetReconcileVipInfo(const std::string& cloud_uuid) override;
  absl::StatusOr<AddressUse> DsGetAddressUse(const std::string& cloud_uuid) override;
  absl::StatusOr<int64_t> DsGetVsVersion(const std::string& uuid) override;
  absl::Status DsKeepOwedRelease(const std::string& cloud_uuid, const std::string& allocation,
                                 const std::string& value) override;
  absl::StatusOr<std::map<std::string, std::string>> DsOwedReleases(const std::string& cloud_uuid) override;
  absl::Status DsDropOwedRelease(const std::string& cloud_uuid, const std::string& allocation) override;
  absl::Status DsKeepOwedGroup(const std::string& cloud_uuid, const std::string& se_uuid,
                               const std::string& value) override;
  absl::StatusOr<std::map<std::string, std::string>> DsOwedGroups(const std::string& cloud_uuid) override;
  absl::Status DsDropOwedGroup(const std::string& cloud_uuid, const std::string& se_uuid) override;
  absl::StatusOr<SeObjects> DsGetSe(const std::string& uuid) override;
  absl::StatusOr<::ServiceEngineGroup> DsGetSeGroup(const std::string& uuid) override;
  absl::StatusOr<::VIMgrSEVMRuntime> DsGetSeVM(const std::string& uuid) override;
  std::optional<::SystemConfiguration> DsGetSysConfig() override;
  std::string DsGetTenantVrfContext(const std::string& cloud_uuid, const std::string& tenant_uuid) override;
  void DsSevmUpdate(const std::string& vm_id, const std::string& power_state) override;
  absl::StatusOr<std::vector<std::string>> GetAllKeys(const std::string& table) override;
  absl::StatusOr<VsIps> GetallVsIps() override;

  // One service entry per service of the virtual service, in order, with
  // the protocol of its network profile (the service's override, else the
  // virtual service's).
  std::vector<::VsProtocol> GetVsServices(const ::VirtualService& vs);
  // The protocol type of the network profile; TCP proxy when the profile
  // cannot be read or has none.
  ::ProtocolType GetProtoType(const std::string& network_profile_uuid);

 private:
  // Get of (table, key) into the messages; a failure is logged as a failed
  // fetch and returned.
  absl::Status Fetch(const char* table, const std::string& key, google::protobuf::Message* config,
                     google::protobuf::Message* runtime);

  const std::shared_ptr<infra::Datastore> ds_;
  const infra::TransactionOptions txn_;
};

}  // namespace kuv::controller::cloudconnector
