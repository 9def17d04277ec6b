/*
 * Answers the cloud connector's questions from the datastore and records a few facts of its own.
 * Single-object reads go to the shared Datastore, mostly through Fetch, which logs a failure;
 * table-wide reads list the keys first and then read object by object, so one can vanish in
 * between. Some of these skip an unreadable object and others fail as a whole, depending on what a
 * partial answer would cause. Owed releases and groups are kept in Redis hashes, one per cloud,
 * and the power state of an SE VM is written in a locked transaction.
 */
#include "controller/cloudconnector/datastore_client.h"

#include <glog/logging.h>

#include <utility>

#include "absl/strings/str_format.h"
#include "controller/cloudconnector/cc_utils.h"
#include "controller/cloudconnector/texts.h"
#include "infra/redis_client.h"
#include "utils/log_safe.h"
#include "vrf.pb.h"
#include "vs_runtime.pb.h"

namespace kuv::controller::cloudconnector {

namespace {

infra::TransactionOptions WithClients(infra::TransactionOptions txn, const infra::Datastore& ds) {
  // Clients the caller named are kept; only an unset pointer is filled in from the Datastore.
  if (txn.common == nullptr) txn.common = ds.common();
  return txn;
}

}  // namespace

// The members are initialized in declaration order, ds_ before txn_, so `*ds_` is already valid
// here while the parameter `ds` has been moved from. Swapping the two declarations would
// dereference an unset pointer. `ds` must not be null.
DatastoreClientImpl::DatastoreClientImpl(std::shared_ptr<infra::Datastore> ds, infra::TransactionOptions txn)
    : ds_(std::move(ds)), txn_(WithClients(std::move(txn), *ds_)) {}

// Callers pass nullptr for the half of the object they do not want. NotFound is logged like any
// other failure, so methods for which a missing object is a normal answer call Get themselves.
absl::Status DatastoreClientImpl::Fetch(const char* table, const std::string& key,
                                        google::protobuf::Message* config, google::protobuf::Message* runtime) {
  auto read = ds_->Get(table, key, config, runtime);
  if (read.ok()) return absl::OkStatus();
  LOG(ERROR) << absl::StrFormat(kDsFetchFailed, utils::LogSafe(key), LogSafeError(read.status()));
  return read.status();
}

absl::StatusOr<SeObjects> DatastoreClientImpl::DsGetSe(const std::string& uuid) {
  SeObjects se;
  if (absl::Status st = Fetch(kSeTable, uuid, &se.config, &se.runtime); !st.ok()) return st;
  return se;
}

absl::StatusOr<::VIMgrSEVMRuntime> DatastoreClientImpl::DsGetSeVM(const std::string& uuid) {
  ::VIMgrSEVMRuntime runtime;
  auto read = ds_->GetParseUnlogged(kSeVmTable, uuid, nullptr, &runtime);
  if (read.ok()) return runtime;
  if (!absl::IsInvalidArgument(read.status())) {
    LOG(ERROR) << absl::StrFormat(kDsFetchFailed, utils::LogSafe(uuid), LogSafeError(read.status()));
  }
  return read.status();
}

absl::StatusOr<::ServiceEngineGroup> DatastoreClientImpl::DsGetSeGroup(const std::string& uuid) {
  ::ServiceEngineGroup group;
  if (absl::Status st = Fetch(kSeGroupTable, uuid, &group, nullptr); !st.ok()) return st;
  return group;
}

absl::StatusOr<::Cloud> DatastoreClientImpl::DsGetCloud(const std::string& uuid) {
  ::Cloud cloud;
  if (absl::Status st = Fetch(kCloudTable, uuid, &cloud, nullptr); !st.ok()) return st;
  return cloud;
}

// The reason for a failure ends in the log: callers see one nullopt for a missing profile and for
// a failed read, and GetProtoType turns both into its default.
std::optional<::NetworkProfile> DatastoreClientImpl::DsGetNwProfile(const std::string& uuid) {
  ::NetworkProfile profile;
  if (!Fetch(kNetworkProfileTable, uuid, &profile, nullptr).ok()) return std::nullopt;
  return profile;
}

absl::StatusOr<::VirtualService> DatastoreClientImpl::DsGetVs(const std::string& uuid) {
  ::VirtualService vs;
  auto read = ds_->Get(kVirtualServiceTable, uuid, &vs, nullptr);
  if (read.ok()) return vs;
  if (!absl::IsNotFound(read.status())) {
    LOG(ERROR) << absl::StrFormat(kDsFetchFailed, utils::LogSafe(uuid), LogSafeError(read.status()));
  }
  return read.status();
}

absl::StatusOr<std::vector<std::string>> DatastoreClientImpl::GetAllKeys(const std::string& table) {
  return ds_->GetAllKeys(table);
}

std::optional<::SystemConfiguration> DatastoreClientImpl::DsGetSysConfig() {
  auto keys = ds_->GetAllKeys(kSysConfigTable);
  if (!keys.ok()) return std::nullopt;
  // An unreadable entry does not end the search: with keys A and B where A fails, B is returned.
  // The order is that of the listing.
  for (const std::string& key : *keys) {
    ::SystemConfiguration config;
    if (Fetch(kSysConfigTable, key, &config, nullptr).ok()) return config;
  }
  return std::nullopt;
}

absl::StatusOr<VsIps> DatastoreClientImpl::GetallVsIps() {
  auto keys = ds_->GetAllKeys(kVirtualServiceTable);
  if (!keys.ok()) return keys.status();
  VsIps out;
  for (const std::string& key : *keys) {
    ::VirtualService vs;
    // An unreadable service is reported by key instead of failing the call, so a caller must look
    // at `unreadable` before it takes an address absent from `ips` as unused.
    if (!Fetch(kVirtualServiceTable, key, &vs, nullptr).ok()) {
      out.unreadable.push_back(key);
      continue;
    }
    for (const ::Vip& vip : vs.vip()) out.ips.insert(vip.ip_address().addr());
  }
  return out;
}

::ProtocolType DatastoreClientImpl::GetProtoType(const std::string& network_profile_uuid) {
  const std::optional<::NetworkProfile> profile = DsGetNwProfile(network_profile_uuid);
  // An unreadable profile and one without its inner profile message both give TCP proxy, so a
  // service always gets a type.
  if (!profile.has_value() || !profile->has_profile()) return ::PROTOCOL_TYPE_TCP_PROXY;
  return profile->profile().type();
}

std::vector<::VsProtocol> DatastoreClientImpl::GetVsServices(const ::VirtualService& vs) {
  std::vector<::VsProtocol> out;
  out.reserve(vs.services_size());
  for (const ::Service& service : vs.services()) {
    ::VsProtocol p;
    p.set_service_port(static_cast<int32_t>(service.port()));
    p.set_service_port_end(static_cast<int32_t>(service.port_range_end()));
    // The override wins when it is set. Each service looks its profile up anew, so three services
    // on one profile cost three reads.
    p.set_type(GetProtoType(service.override_network_profile_uuid().empty() ? vs.network_profile_uuid()
                                                                             : service.override_network_profile_uuid()));
    out.push_back(std::move(p));
  }
  return out;
}

// Builds the map by VIP address, not by service: services that share an address are merged into
// one entry, while the per-holder maps keep what each contributed. If A names floating address F1
// and B names F2 on the same VIP, Fip is F1 (A listed first), Fips holds both, and FipOf maps A to
// F1 and B to F2.
absl::StatusOr<ReconcileVipInfoMap> DatastoreClientImpl::DsGetReconcileVipInfo(const std::string& cloud_uuid) {
  auto keys = ds_->GetAllKeys(kVirtualServiceTable);
  if (!keys.ok()) return keys.status();
  ReconcileVipInfoMap out;
  for (const std::string& key : *keys) {
    ::VirtualService vs;
    ::VirtualServiceRuntime runtime;
    // A virtual service that cannot be read may hold any of the cloud's
    // addresses: a view without it would have the sweep unassign its VIP.
    if (absl::Status st = Fetch(kVirtualServiceTable, key, &vs, &runtime); !st.ok()) {
      return absl::Status(st.code(), absl::StrFormat(kVsUnreadable, utils::LogSafe(key), st.message()));
    }
    // The cloud is known only once the object is read, so an unreadable service of another cloud
    // fails the call too.
    if (vs.cloud_uuid() != cloud_uuid || vs.vip_size() == 0) continue;
    const std::vector<::VsProtocol> services = GetVsServices(vs);
    // The index matters: vip(i) is paired with vip_runtime(i) below, so the two lists are taken to
    // be in the same order.
    for (int i = 0; i < vs.vip_size(); ++i) {
      const ::Vip& vip = vs.vip(i);
      const std::string& addr = vip.ip_address().addr();
      auto [it, added] = out.try_emplace(addr);
      ReconcileVipInfo& info = it->second;
      if (added) info.Vip = addr;
      // Every holder's floating address: one that a later holder names is
      // as much in use as the first one's.
      if (const std::string& fip = vip.floating_ip().addr(); !fip.empty()) {
        if (info.Fip.empty()) info.Fip = fip;
        info.Fips.insert(fip);
        info.FipOf.emplace(key, fip);
      }
      info.Holders.insert(key);
      info.ServicesOf[key] = services;
      // Creates the holder's entry even if no SE is added, so a holder without a serving SE shows
      // as an empty list rather than as a missing key.
      std::vector<std::string>& ses = info.SesOf[key];
      // The list is moved out, extended and stored back without repeats, so `info.Services` is
      // empty until the assignment below.
      std::vector<::VsProtocol> all = std::move(info.Services);
      all.insert(all.end(), services.begin(), services.end());
      info.Services = GetUniqueServices(all);
      // The runtime may list fewer VIPs than the configuration. Such a VIP stays in the map with
      // its holders and services, just without SEs from this one.
      if (i >= runtime.vip_runtime_size()) continue;
      for (const ::SeList& se : runtime.vip_runtime(i).se_list()) {
        if (se.is_standby() || se.delete_in_progress()) continue;
        // Not deduplicated: an SE that serves the VIP for two holders appears twice here, and once
        // under each holder in SesOf.
        info.SeList.push_back(se);
        ses.push_back(se.se_uuid());
      }
    }
  }
  return out;
}

absl::StatusOr<DatastoreClient::AddressUse> DatastoreClientImpl::DsGetAddressUse(const std::string& cloud_uuid) {
  // A store back empty lists no service that uses an address: one that
  // lost the cloud's own object proves nothing free.
  ::Cloud cloud;
  auto held = ds_->Get(kCloudTable, cloud_uuid, &cloud, nullptr);
  // NotFound is turned into Unavailable so that the caller sees a store that cannot answer now,
  // not a cloud without addresses in use.
  if (absl::IsNotFound(held.status())) {
    return absl::UnavailableError(absl::StrFormat(kAddressUseNoCloud, utils::LogSafe(cloud_uuid)));
  }
  if (!held.ok()) return held.status();
  auto keys = ds_->GetAllKeys(kVirtualServiceTable);
  if (!keys.ok()) return keys.status();
  AddressUse out;
  for (const std::string& key : *keys) {
    ::VirtualService vs;
    auto read = ds_->Get(kVirtualServiceTable, key, &vs, nullptr);
    if (absl::IsNotFound(read.status())) continue;  // deleted since the listing
    if (!read.ok()) {
      LOG(ERROR) << absl::StrFormat(kDsFetchFailed, utils::LogSafe(key), LogSafeError(read.status()));
      return absl::Status(read.status().code(),
                          absl::StrFormat(kVsUnreadable, utils::LogSafe(key), read.status().message()));
    }
    // A successful Get yields the object's version. It is recorded before the cloud is compared,
    // so services of other clouds have one too.
    out.versions[key] = *read;
    const bool of_cloud = vs.cloud_uuid() == cloud_uuid;
    for (const ::Vip& v : vs.vip()) {
      const std::string& vip = v.ip_address().addr();
      if (const std::string& fip = v.floating_ip().addr(); !fip.empty()) {
        // Indexing creates the service's entry even when nothing is inserted. A service of another
        // cloud that names F1 thus appears as naming[F1][service] with an empty set, which still
        // marks F1 as used.
        std::set<std::string>& on = out.naming[fip][key];
        if (of_cloud && !vip.empty()) on.insert(vip);
      }
      if (of_cloud && !vip.empty()) out.holding[vip].insert(key);
    }
  }
  return out;
}

absl::StatusOr<int64_t> DatastoreClientImpl::DsGetVsVersion(const std::string& uuid) {
  return ds_->GetVer(kVirtualServiceTable, uuid);
}

namespace {

std::string OwedReleasesKey(const std::string& cloud_uuid) { return kOwedReleasesKeyPrefix + cloud_uuid; }

// A command can fail in two ways: the call itself fails, or Redis answers with an error reply.
// Both become a non-OK status, so callers may read the reply's elements after OK.
absl::Status ReplyStatus(const absl::StatusOr<infra::RedisReply>& reply) {
  if (!reply.ok()) return reply.status();
  if (reply->kind == infra::RedisReply::Kind::kError) return absl::UnavailableError(reply->str);
  return absl::OkStatus();
}

// HSET overwrites, so keeping the same field again replaces its value. The count Redis returns is
// not looked at.
absl::Status KeepIn(infra::RedisClient& redis, const std::string& key, const std::string& field,
                    const std::string& value) {
  return ReplyStatus(redis.Do({"HSET", key, field, value}));
}

absl::StatusOr<std::map<std::string, std::string>> ReadFrom(infra::RedisClient& redis, const std::string& key) {
  auto reply = redis.Do({"HGETALL", key});
  if (absl::Status st = ReplyStatus(reply); !st.ok()) return st;
  std::map<std::string, std::string> out;
  // HGETALL answers with a flat list of alternating fields and values: [a, 1, b, 2] becomes {a: 1,
  // b: 2}. A missing key gives an empty list and so an empty map, not an error. The `i + 1` bound
  // keeps an unpaired last element from being read past the end.
  for (size_t i = 0; i + 1 < reply->elements.size(); i += 2) out[reply->elements[i].str] = reply->elements[i + 1].str;
  return out;
}

// HDEL of an absent field is no error in Redis, so a drop can be repeated.
absl::Status DropFrom(infra::RedisClient& redis, const std::string& key, const std::string& field) {
  return ReplyStatus(redis.Do({"HDEL", key, field}));
}

}  // namespace

absl::Status DatastoreClientImpl::DsKeepOwedRelease(const std::string& cloud_uuid, const std::string& allocation,
                                                    const std::string& value) {
  return KeepIn(ds_->common()->objects(), OwedReleasesKey(cloud_uuid), allocation, value);
}

absl::StatusOr<std::map<std::string, std::string>> DatastoreClientImpl::DsOwedReleases(const std::string& cloud_uuid) {
  return ReadFrom(ds_->common()->objects(), OwedReleasesKey(cloud_uuid));
}

absl::Status DatastoreClientImpl::DsDropOwedRelease(const std::string& cloud_uuid, const std::string& allocation) {
  return DropFrom(ds_->common()->objects(), OwedReleasesKey(cloud_uuid), allocation);
}

// Uses the same hash helpers as the owed releases under a prefix of its own, with the SE uuid as
// the field.
absl::Status DatastoreClientImpl::DsKeepOwedGroup(const std::string& cloud_uuid, const std::string& se_uuid,
                                                  const std::string& value) {
  return KeepIn(ds_->common()->objects(), kOwedGroupsKeyPrefix + cloud_uuid, se_uuid, value);
}

absl::StatusOr<std::map<std::string, std::string>> DatastoreClientImpl::DsOwedGroups(const std::string& cloud_uuid) {
  return ReadFrom(ds_->common()->objects(), kOwedGroupsKeyPrefix + cloud_uuid);
}

absl::Status DatastoreClientImpl::DsDropOwedGroup(const std::string& cloud_uuid, const std::string& se_uuid) {
  return DropFrom(ds_->common()->objects(), kOwedGroupsKeyPrefix + cloud_uuid, se_uuid);
}

std::string DatastoreClientImpl::DsGetTenantVrfContext(const std::string& cloud_uuid,
                                                       const std::string& tenant_uuid) {
  auto keys = ds_->GetAllKeys(kVrfContextTable);
  // A failed listing looks the same to the caller as a cloud without a matching VRF.
  if (!keys.ok()) return "";
  std::string global;
  for (const std::string& key : *keys) {
    ::VrfContext vrf;
    if (!Fetch(kVrfContextTable, key, &vrf, nullptr).ok()) continue;
    if (vrf.cloud_uuid() != cloud_uuid) continue;
    // Admin VRFs are handled before the tenant is compared, so when the admin tenant itself is
    // asked for, only its global VRF can be returned. The global one is merely remembered, since
    // the tenant's own VRF may come later in the listing and returns at once.
    if (vrf.tenant_uuid() == kAdminTenant) {
      if (vrf.name() == kGlobalVrf) global = vrf.uuid();
      continue;
    }
    if (vrf.tenant_uuid() == tenant_uuid) return vrf.uuid();
  }
  return global;
}

void DatastoreClientImpl::DsSevmUpdate(const std::string& vm_id, const std::string& power_state) {
  const std::string id = Sevmuuid(vm_id);
  const absl::Status st = infra::DatastoreTransactionWithLock(
      kSeVmLockResource, id,
      [&](infra::Transaction& txn) -> absl::Status {
        // Read inside the transaction, under the lock, so that the comparison and the write below
        // act on the same state of the object.
        infra::PairRead read = infra::GetDatastoreObject(id, nullptr, std::make_unique<::VIMgrSEVMRuntime>(), &txn);
        if (!read.status.ok()) {
          LOG(ERROR) << absl::StrFormat(kDsFetchFailed, utils::LogSafe(id), LogSafeError(read.status));
          return read.status;
        }
        // Deletion comes after the read, so deleting an object that cannot be read ends as a
        // failure.
        if (power_state.empty()) {
          LOG(INFO) << absl::StrFormat(kDeletingSeVm, utils::LogSafe(vm_id));
          return read.pair->Delete();
        }
        // The cast holds because the runtime passed to the read above was created as this type.
        auto* runtime = static_cast<::VIMgrSEVMRuntime*>(read.pair->runtime());
        // An unchanged state is a success without a write or a log line.
        if (runtime->powerstate() == power_state) return absl::OkStatus();
        runtime->set_powerstate(power_state);
        LOG(INFO) << absl::StrFormat(kSeVmPowerUpdated, utils::LogSafe(vm_id), utils::LogSafe(power_state));
        return read.pair->Save();
      },
      txn_);
  if (!st.ok()) {
    LOG(ERROR) << absl::StrFormat(kSeVmUpdateFailed, utils::LogSafe(vm_id), utils::LogSafe(power_state),
                                  LogSafeError(st));
  }
}

}  // namespace kuv::controller::cloudconnector
