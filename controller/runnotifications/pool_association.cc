// Pool servers tied to the vCenter VMs that hold their addresses, from the
// pool side (a changed pool) and from the VM side (a changed or deleted VM
// runtime). Candidate rows are found by substring searches on the JSON text
// of one member, every value bound and its LIKE wildcards escaped, then
// compared exactly here.

#include <glog/logging.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "cloud_objects.pb.h"
#include "common.pb.h"
#include "controller/runnotifications/runnotifications.h"
#include "controller/runnotifications/texts.h"
#include "infra/db_cache.h"
#include "models/lookups.h"
#include "models/model.h"
#include "models/model_rows.h"
#include "network.pb.h"
#include "pool.pb.h"
#include "rpc/kuvrpc.h"
#include "utils/log_safe.h"
#include "vi_mgr_rpc.pb.h"
#include "vi_mgr_runtime.pb.h"

namespace kuv::controller::runnotifications {
namespace {

using models::Model;

// "%" + value + "%" with the value's "\", "%" and "_" escaped, so that it
// matches only itself as a substring.
std::string Contains(const std::string& value) {
  // For example, "50%_a" becomes "%50\%\_a%": the outer wildcards stay live while the inner "%"
  // and "_" are plain characters. The backslash works as the escape because AnyContains names it
  // in its ESCAPE clause.
  std::string out = "%";
  for (char c : value) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out + "%";
}

// A PostgreSQL text-array literal of the values, each quoted.
std::string TextArray(const std::vector<std::string>& values) {
  // Quotes let a value hold commas or braces without splitting the array, and an empty list gives
  // "{}", which ANY matches against nothing.
  std::vector<std::string> quoted;
  quoted.reserve(values.size());
  for (const auto& v : values) {
    std::string q = "\"";
    for (char c : v) {
      if (c == '\\' || c == '"') q += '\\';
      q += c;
    }
    quoted.push_back(q + "\"");
  }
  return "{" + absl::StrJoin(quoted, ",") + "}";
}

// "(<text> LIKE $k ESCAPE '\' OR ...)" over the non-empty values, their
// patterns appended to params; "" when no value is left.
std::string AnyContains(const std::string& member, const std::vector<std::string>& values,
                        std::vector<std::string>* params) {
  std::vector<std::string> terms;
  for (const auto& v : values) {
    // Skipping happens before the push, so the patterns and the placeholders stay in step.
    if (v.empty()) continue;  // an empty value would match every row
    params->push_back(Contains(v));
    // The size is taken after the push, so it is the 1-based number of the pattern just added. A
    // list shared by two calls keeps counting: two values in the first call take $1 and $2, and
    // the second call starts at $3. The member name goes into the SQL text as it is, so it must be
    // a fixed name from the code and not data.
    terms.push_back(absl::StrFormat("CAST(json_data -> '%s' AS text) LIKE $%d ESCAPE '\\'", member, params->size()));
  }
  // Callers that join two conditions with AND must check for this empty result first, or the SQL
  // would have a bare operand.
  if (terms.empty()) return "";
  return "(" + absl::StrJoin(terms, " OR ") + ")";
}

// The rows of a model matching the condition, in the order read.
absl::StatusOr<std::vector<std::unique_ptr<Model>>> ReadRows(const std::string& model_name, const std::string& where,
                                                             const std::vector<std::string>& params) {
  const models::ModelSpec* spec = models::FindModelSpec(model_name);
  if (spec == nullptr) return absl::NotFoundError("no model " + model_name);
  std::shared_ptr<infra::Db> db = infra::GetDb();
  if (db == nullptr) return absl::UnavailableError(kNoDatabase);
  auto txn = Writer::BeginRead(*db);
  if (!txn.ok()) return txn.status();
  // The condition is pasted in as SQL, so values may reach it only through params. The fixed order
  // by id also decides which row is handled last, and so which one wins where later matches
  // overwrite earlier ones.
  auto rows = txn->Query(
      "SELECT * FROM " + infra::DbTransaction::QuoteName(spec->Table()) + " WHERE " + where + " ORDER BY id", params);
  // The transaction only reads, so it is rolled back in either case, before the query's status is
  // looked at.
  txn->Rollback();
  if (!rows.ok()) return rows.status();
  std::vector<std::unique_ptr<Model>> out;
  for (const auto& row : *rows) {
    auto m = std::make_unique<Model>(*spec);
    // A row that cannot be loaded is logged and left out, so the result can be shorter than what
    // the query matched and one bad row does not hide the others.
    if (absl::Status s = m->FromRow(row); !s.ok()) {
      LOG(ERROR) << s.message();
      continue;
    }
    out.push_back(std::move(m));
  }
  return out;
}

// The model's message as a T, owned by the caller, or null when it is missing or of another type.
// The type is checked before release(), so a message of the wrong type is still freed by pb.
template <typename T>
std::unique_ptr<T> MessageOf(const Model& m) {
  std::unique_ptr<google::protobuf::Message> pb = m.Protobuf();
  if (dynamic_cast<T*>(pb.get()) == nullptr) return nullptr;
  return std::unique_ptr<T>(static_cast<T*>(pb.release()));
}

// Unassociated servers of a pool by address; the later of two wins.
std::map<std::string, Server*> GetServers(Pool& pool) {
  std::map<std::string, Server*> out;
  for (Server& s : *pool.mutable_servers()) {
    // Servers that already carry a VM uuid are left out, so the pool side does not move them to
    // another VM. The pointers lead into the pool's own list and hold only while that pool lives
    // and its servers are not added to or removed.
    if (s.vm_uuid().empty()) out[s.ip().addr()] = &s;
  }
  return out;
}

// Ties a server to a VM and to the network the address was found on. The hostname follows the VM's
// name unless the server is resolved by DNS, in which case it is left alone.
void Associate(Server& s, const VIMgrVMRuntime& vm, const std::string& nw) {
  s.set_vm_uuid(vm.uuid());
  s.set_nw_uuid(nw);
  if (!s.resolve_server_by_dns()) s.set_hostname(vm.name());
}

// Undoes Associate field by field, with the same exception for servers resolved by DNS, whose
// hostname was not taken from the VM.
void Release(Server& s) {
  s.clear_vm_uuid();
  s.clear_nw_uuid();
  if (!s.resolve_server_by_dns()) s.clear_hostname();
}

// Ties servers to the VMs holding their addresses and tells whether any pair matched. The servers
// are changed through the pointers in the map, so the pool they came from is what changes.
bool UpdateServersWithVms(const std::vector<VIMgrVMRuntime>& vms, const std::map<std::string, Server*>& servers,
                          const std::set<std::string>& networks) {
  bool changed = false;
  for (const auto& vm : vms) {
    for (const auto& nic : vm.guest_nic()) {
      // The network and the address must sit on the same NIC. The SQL search cannot tell: it also
      // finds a VM with the address on one NIC and a wanted network on another.
      if (!networks.contains(nic.network_uuid())) continue;
      for (const auto& ip : nic.guest_ip()) {
        auto it = servers.find(ip.prefix().ip_addr().addr());
        if (it == servers.end()) continue;
        // The map is not reduced after a match, so if two VMs report one address, the later VM in
        // the list overwrites the earlier one.
        Associate(*it->second, vm, nic.network_uuid());
        changed = true;
      }
    }
  }
  return changed;
}

// (address -> networks, networks of NICs with a new or changed pair).
std::pair<std::map<std::string, std::vector<std::string>>, std::vector<std::string>> GetIpsToUpdate(
    const VIMgrVMRuntime& vm, const VIMgrVMRuntime* previous) {
  // A VM seen for the first time or renamed has every address reported, since the servers'
  // hostnames follow its name. The test below relies on this flag too: held_before reads previous
  // and runs only when previous is not null.
  const bool details_changed = previous == nullptr || previous->name() != vm.name();
  std::map<std::string, std::vector<std::string>> ip_to_networks;
  std::vector<std::string> nw_uuids;
  auto held_before = [&](const std::string& nw, const std::string& addr) {
    for (const auto& nic : previous->guest_nic()) {
      if (nic.network_uuid() != nw) continue;
      for (const auto& ip : nic.guest_ip()) {
        if (ip.prefix().ip_addr().addr() == addr) return true;
      }
    }
    return false;
  };
  for (const auto& nic : vm.guest_nic()) {
    const std::string& nw = nic.network_uuid();
    bool any = false;
    for (const auto& ip : nic.guest_ip()) {
      const std::string& addr = ip.prefix().ip_addr().addr();
      if (!details_changed && held_before(nw, addr)) continue;
      ip_to_networks[addr].push_back(nw);
      any = true;
    }
    // A network is added once per NIC, so two NICs on one network list it twice; this only repeats
    // a value in the later ANY search.
    if (any) nw_uuids.push_back(nw);
  }
  return {ip_to_networks, nw_uuids};
}

// Looks up the VRF of each network, as a map and as a plain list for the pool search. A failed
// read and a read without rows both come back empty, which ends the caller's work.
std::pair<std::map<std::string, std::string>, std::vector<std::string>> GetNetworkToVrfs(
    const std::vector<std::string>& nw_uuids) {
  std::map<std::string, std::string> network_to_vrf;
  std::vector<std::string> vrfs;
  auto rows = ReadRows("Network", "uuid = ANY($1::text[])", {TextArray(nw_uuids)});
  if (!rows.ok()) {
    if (!infra::IsDbNotFound(rows.status())) Writer::LogFailure(rows.status(), std::string(rows.status().message()));
    return {};
  }
  for (const auto& row : *rows) {
    auto nw = MessageOf<Network>(*row);
    // A network whose message does not parse is kept with an empty VRF; AnyContains later drops
    // that empty value from the search.
    const std::string vrf = nw != nullptr ? nw->vrf_context_uuid() : "";
    network_to_vrf[row->GetUuid()] = vrf;
    vrfs.push_back(vrf);
  }
  return {network_to_vrf, vrfs};
}

std::vector<std::unique_ptr<Model>> GetPoolsByIp(const std::vector<std::string>& vrfs,
                                                 const std::map<std::string, std::vector<std::string>>& ips) {
  std::vector<std::string> params;
  const std::string by_vrf = AnyContains("vrf_ref", vrfs, &params);
  std::vector<std::string> addrs;
  for (const auto& [addr, nws] : ips) addrs.push_back(addr);
  const std::string by_addr = AnyContains("servers", addrs, &params);
  // Both conditions are needed; with either one missing the joined WHERE text would not be valid
  // SQL.
  if (by_vrf.empty() || by_addr.empty()) return {};
  auto rows = ReadRows("Pool", by_vrf + " AND " + by_addr, params);
  if (!rows.ok()) {
    if (!infra::IsDbNotFound(rows.status())) Writer::LogFailure(rows.status(), std::string(rows.status().message()));
    return {};
  }
  return std::move(*rows);
}

// The networks a server matches under the pool's VRF, in list order.
std::vector<std::string> Matches(const Pool& pool, const Server& s,
                                 const std::map<std::string, std::vector<std::string>>& ips,
                                 const std::map<std::string, std::string>& network_to_vrf) {
  std::vector<std::string> out;
  auto it = ips.find(s.ip().addr());
  if (it == ips.end()) return out;
  for (const auto& nw : it->second) {
    auto vrf = network_to_vrf.find(nw);
    // The same address can exist under several VRFs, so an equal address is not enough. A network
    // missing from the map is compared as if its VRF were empty.
    if (pool.vrf_uuid() == (vrf == network_to_vrf.end() ? "" : vrf->second)) out.push_back(nw);
  }
  return out;
}

// Changes the stored pool under its row lock, without a diff.
absl::Status ChangeStoredPool(const std::string& uuid, const std::function<void(Pool&)>& change) {
  std::shared_ptr<infra::Db> db = infra::GetDb();
  if (db == nullptr) {
    Writer::NoteFailure(absl::UnavailableError(kNoDatabase));
    return absl::UnavailableError(kNoDatabase);
  }
  infra::DbCache cache = infra::GetDbCache();
  Model model(*models::FindModelSpec("Pool"));
  // Declared outside the callback because the returned Messages holds only a raw pointer to it;
  // the message must live until the whole transaction call has ended.
  std::unique_ptr<Pool> stored;
  absl::Status st =
      infra::TransactForGetThenUpdate(*db, cache, model, uuid, false, true,
                                      [&](infra::DbTransaction&, infra::DbCache&) -> absl::StatusOr<infra::Messages> {
                                        stored = MessageOf<Pool>(model);
                                        if (stored == nullptr) return absl::DataLossError("stored pool does not parse");
                                        // The change is applied to the message read inside this
                                        // transaction, not to a copy the caller read earlier, so
                                        // edits made to the pool in between are kept.
                                        change(*stored);
                                        return infra::Messages{stored.get(), nullptr};
                                      },
                                      Writer::WriteOptions());
  // Both notes get the status whatever the outcome, so callers of this function need not record a
  // failed write again.
  Writer::NoteWritten(st);
  Writer::NoteFailure(st);
  return st;
}

// Ties the servers of existing pools to a VM whose addresses or name changed, going from changed
// addresses to networks, to their VRFs, to candidate pools. It stops as soon as one of these steps
// yields nothing.
void UpdateMatchingPools(const VIMgrVMRuntime& vm, const VIMgrVMRuntime* previous) {
  auto [ips, nw_uuids] = GetIpsToUpdate(vm, previous);
  if (ips.empty()) return;
  auto [network_to_vrf, vrfs] = GetNetworkToVrfs(nw_uuids);
  if (vrfs.empty()) return;
  auto pools = GetPoolsByIp(vrfs, ips);
  for (const auto& row : pools) {
    auto pool = MessageOf<Pool>(*row);
    if (pool == nullptr) continue;
    bool any = false;
    // This first check on the row as read spares pools without a real match a locked write.
    for (const auto& s : pool->servers()) any = any || !Matches(*pool, s, ips, network_to_vrf).empty();
    if (!any) continue;
    // A failed pool keeps its servers (and is tried again with the others
    // when the database could not be reached); the others are still handled.
    ChangeStoredPool(row->GetUuid(), [&, &ips = ips, &network_to_vrf = network_to_vrf](Pool& stored) {
      for (auto& s : *stored.mutable_servers()) {
        // With several matching networks the last in the list stays. Unlike the path through
        // GetServers, a server that already has a VM uuid is tied anew here.
        for (const auto& nw : Matches(stored, s, ips, network_to_vrf)) Associate(s, vm, nw);
      }
    }).IgnoreError();
  }
}

}  // namespace

// Pool side: finds the VMs holding the addresses of a changed pool's unassociated servers and
// stores the association. An empty result means nothing was associated, either because there was
// nothing to do or because a step failed.
UpdateResult Writer::PoolUpdate(Notification& n) {
  auto* pool = dynamic_cast<Pool*>(n.config.get());
  if (pool == nullptr) {
    LOG(ERROR) << absl::StrFormat(kWrongMessage, utils::LogSafe(n.type), utils::LogSafe(n.table),
                                  utils::LogSafe(n.uuid), "message", "Pool");
    return {};
  }
  std::shared_ptr<infra::Db> db = infra::GetDb();
  if (db == nullptr) {
    LogFailure(absl::UnavailableError(kNoDatabase), kNoDatabase);
    return {};
  }
  std::string cloud_uuid = pool->has_cloud_uuid() ? pool->cloud_uuid() : kDefaultCloud;
  {
    auto txn = Writer::BeginRead(*db);
    if (!txn.ok()) {
      LogFailure(txn.status(), absl::StrFormat(kReadFailed, utils::LogSafe(n.type), utils::LogSafe(n.table),
                                    utils::LogSafe(n.uuid), txn.status().message()));
      return {};
    }
    auto got = models::GetFromDb(*txn, n.table, n.uuid, n.config.get(), n.runtime.get(), n.is_runtime);
    if (!got.ok()) {
      txn->Rollback();
      LogFailure(got.status(), absl::StrFormat(kReadFailed, utils::LogSafe(n.type), utils::LogSafe(n.table),
                                               utils::LogSafe(n.uuid), got.status().message()));
      return {};
    }
    // The second value says that the notified pool equals the stored one, so there is nothing to
    // associate.
    if (got->second) {
      txn->Rollback();
      LOG(INFO) << kPoolUnchanged;
      return {};
    }
    Model cloud(*models::FindModelSpec("Cloud"));
    auto loaded = cloud.Load(*txn, cloud_uuid);
    // The cloud is the last thing read here, so the transaction ends before its status is checked
    // and both outcomes leave it closed.
    txn->Rollback();
    if (!loaded.ok()) {
      LogFailure(loaded.status(), std::string(loaded.status().message()));
      return {};
    }
    auto c = MessageOf<Cloud>(cloud);
    if (c == nullptr || c->vtype() != CLOUD_VCENTER) {
      LOG(INFO) << kNotVcenterCloud;
      return {};
    }
  }
  // Without a VRF no network could be chosen, and the search below would be left with an empty
  // WHERE condition.
  if (pool->vrf_uuid().empty()) {
    LOG(ERROR) << kPoolNoVrf;
    return {};
  }
  std::vector<std::string> params;
  // ReadRows takes params by reference, so it sees the pattern that AnyContains adds while the
  // arguments are being evaluated.
  auto networks_read = ReadRows("Network", AnyContains("vrf_context_ref", {pool->vrf_uuid()}, &params), params);
  std::set<std::string> networks;
  if (!networks_read.ok()) {
    // Finding no networks is not a failure: the set stays empty and the check further down ends
    // the run with its own message.
    if (!infra::IsDbNotFound(networks_read.status())) {
      LogFailure(networks_read.status(), absl::StrCat(kNetworksFailed, networks_read.status().message()));
      return {};
    }
  } else {
    // The search matches the VRF's uuid anywhere in the reference text, so
    // also a VRF whose uuid merely holds this one: only the pool's own VRF
    // counts, since another VRF may reuse the same addresses.
    for (const auto& row : *networks_read) {
      auto nw = MessageOf<Network>(*row);
      if (nw != nullptr && nw->vrf_context_uuid() == pool->vrf_uuid()) networks.insert(row->GetUuid());
    }
  }
  auto servers = GetServers(*pool);
  if (servers.empty()) {
    LOG(INFO) << kPoolNoServers;
    return {};
  }
  if (networks.empty()) {
    LOG(INFO) << kPoolNoNetworks;
    return {};
  }
  std::vector<std::string> addrs, nws(networks.begin(), networks.end());
  for (const auto& [addr, s] : servers) addrs.push_back(addr);
  // The network search used this list, so it is emptied to make numbering start at $1 again. With
  // two addresses and one network, the addresses take $1 and $2 and the network takes $3, all in
  // one list.
  params.clear();
  const std::string by_addr = AnyContains("guest_nic", addrs, &params);
  const std::string by_nw = AnyContains("guest_nic", nws, &params);
  std::vector<VIMgrVMRuntime> vms;
  if (!by_addr.empty() && !by_nw.empty()) {
    const std::string where = by_addr + " AND " + by_nw;
    auto rows = ReadRows("VIMgrVMRuntime", where, params);
    if (!rows.ok()) {
      if (!infra::IsDbNotFound(rows.status())) {
        LogFailure(rows.status(), absl::StrCat(where, " ", rows.status().message()));
        return {};
      }
    } else {
      for (const auto& row : *rows) {
        if (auto vm = MessageOf<VIMgrVMRuntime>(*row); vm != nullptr) vms.push_back(*vm);
      }
    }
  }
  // This pass works on the notification's own copy of the pool and serves to decide whether a
  // write is needed at all.
  if (!UpdateServersWithVms(vms, servers, networks)) {
    LOG(INFO) << kNoServersUpdated;
    return {};
  }
  Pool written;
  absl::Status st = ChangeStoredPool(pool->uuid(), [&](Pool& stored) {
    // The server map is built again because the earlier pointers lead into the notification's
    // pool. A server that was given a VM in the meantime is no longer in the new map and stays as
    // it is.
    UpdateServersWithVms(vms, GetServers(stored), networks);
    // Copied out because the stored message belongs to ChangeStoredPool and is gone once that
    // returns.
    written = stored;
  });
  if (!st.ok()) {
    LogFailure(st, std::string(st.message()));
    return {};
  }
  LOG(INFO) << kUpdatedPoolServers;
  VIInterestedVMs req;
  req.set_dc_uuid(kIgnoreDc);
  // Taken from the pool as written, so VMs tied earlier are sent along with the new ones.
  for (const auto& s : written.servers()) {
    if (!s.vm_uuid().empty()) req.add_vm_uuids(s.vm_uuid());
  }
  if (req.vm_uuids_size() > 0) {
    rpc::TaskqueueChannel channel;
    VIMgrService_Stub stub(&channel);
    rpc::ClientController ctl;
    VoidResponse rsp;
    stub.VIAddInterestedVMs(&ctl, &req, &rsp, nullptr);
    // The association is already stored by now, so a failed call is only logged and the update
    // still counts as done.
    if (ctl.Failed()) LOG(ERROR) << absl::StrFormat(kInterestFailed, ctl.ErrorText());
  }
  UpdateResult out;
  auto model = std::make_unique<Model>(*models::FindModelSpec("Pool"));
  if (auto txn = Writer::BeginRead(*db); txn.ok()) {
    // The result carries the pool as read back after the write, not the notification's copy.
    model->Load(*txn, pool->uuid()).IgnoreError();
    txn->Rollback();
  }
  out.model = std::move(model);
  return out;
}

// VM side of an update: remembers the VM as it was, stores the new one through BaseUpdate, then
// lets matching pools follow it. The old state must be read first, since the write replaces it.
UpdateResult Writer::VmUpdate(Notification& n) {
  if (dynamic_cast<VIMgrVMRuntime*>(n.runtime.get()) == nullptr) {
    LOG(ERROR) << absl::StrFormat(kWrongMessage, utils::LogSafe(n.type), utils::LogSafe(n.table),
                                  utils::LogSafe(n.uuid), "message", "VIMgrVMRuntime");
    return {};
  }
  std::shared_ptr<infra::Db> db = infra::GetDb();
  if (db == nullptr) {
    LogFailure(absl::UnavailableError(kNoDatabase), kNoDatabase);
    return {};
  }
  // The VM as stored before this notification's first write: a run after
  // one that wrote the VM and then lost the database finds its own write.
  RunState fallback;
  // When there is no current run the local fallback takes its place, so the code below works the
  // same but remembers nothing beyond this call.
  RunState& run = CurrentRun() != nullptr ? *CurrentRun() : fallback;
  if (!run.read_before) {
    auto txn = Writer::BeginRead(*db);
    if (!txn.ok()) {
      LogFailure(txn.status(), absl::StrFormat(kReadFailed, utils::LogSafe(n.type), utils::LogSafe(n.table),
                                    utils::LogSafe(n.uuid), txn.status().message()));
      return {};
    }
    auto got = models::GetFromDb(*txn, n.table, n.uuid, n.config.get(), n.runtime.get(), n.is_runtime);
    txn->Rollback();
    if (!got.ok()) {
      // Without the VM as it was, the pools that followed its old addresses
      // could not be released: the notification waits for a read.
      LogFailure(got.status(), absl::StrFormat(kReadFailed, utils::LogSafe(n.type), utils::LogSafe(n.table),
                                               utils::LogSafe(n.uuid), got.status().message()));
      return {};
    }
    auto& [stored, equal] = *got;
    if (equal) return {};
    // Set only after a read that succeeded, so a later run on the same state reads again after a
    // failure but does not replace the old VM with its own write.
    run.read_before = true;
    // If no VM was stored, run.before stays null, and GetIpsToUpdate then treats every address as
    // new.
    if (auto* m = dynamic_cast<Model*>(stored.get()); m != nullptr && !m->GetUuid().empty()) {
      run.before = MessageOf<VIMgrVMRuntime>(*m);
    }
  }
  // Points into the run's state, which keeps ownership.
  const auto* previous = dynamic_cast<const VIMgrVMRuntime*>(run.before.get());
  UpdateResult out = BaseUpdate(n);
  // Pools follow the VM only as the database holds it.
  if (out.model == nullptr || !out.stored) return out;
  // The pools are matched against the VM that BaseUpdate returned, not against the notification's
  // message.
  std::unique_ptr<VIMgrVMRuntime> now;
  if (auto* m = dynamic_cast<Model*>(out.model.get()); m != nullptr && !m->GetUuid().empty()) {
    now = MessageOf<VIMgrVMRuntime>(*m);
  }
  if (now == nullptr) return out;
  UpdateMatchingPools(*now, previous);
  return out;
}

// Deletes a VM and then releases the pool servers tied to it. The servers are found by the stored
// VM's uuid, so that has to be known before the delete.
void Writer::VmDelete(Notification& n) {
  // The stored VM's uuid, read before this notification's first delete: a
  // run after one that deleted the VM and then lost the database finds no
  // VM left to read.
  RunState fallback;
  RunState& run = CurrentRun() != nullptr ? *CurrentRun() : fallback;
  if (!run.read_before) {
    std::shared_ptr<infra::Db> db = infra::GetDb();
    if (db == nullptr) {
      LogFailure(absl::UnavailableError(kNoDatabase), kNoDatabase);
      return;
    }
    auto txn = Writer::BeginRead(*db);
    if (!txn.ok()) {
      LogFailure(txn.status(), absl::StrFormat(kReadFailed, utils::LogSafe(n.type), utils::LogSafe(n.table),
                                    utils::LogSafe(n.uuid), txn.status().message()));
      return;
    }
    // Only the stored row matters here, so no messages are passed to compare it with.
    auto got = models::GetFromDb(*txn, n.table, n.uuid, nullptr, nullptr, n.is_runtime);
    txn->Rollback();
    if (!got.ok()) {
      // "No VM to release" only from a read that found none.
      LogFailure(got.status(), absl::StrFormat(kReadFailed, utils::LogSafe(n.type), utils::LogSafe(n.table),
                                               utils::LogSafe(n.uuid), got.status().message()));
      return;
    }
    run.read_before = true;
    if (got->first != nullptr) run.before_uuid = got->first->GetUuid();
  }
  const std::string vm_uuid = run.before_uuid;
  BaseDelete(n);
  // An empty uuid would compare equal to that of every server without a VM, so the run must end
  // here.
  if (vm_uuid.empty()) {
    LOG(INFO) << absl::StrFormat(kNoVmToRelease, utils::LogSafe(n.uuid));
    return;
  }
  std::vector<std::string> params;
  // A substring search again, so a hit may come from any field of the servers' JSON; the loop
  // below checks the VM uuid field itself.
  auto rows = ReadRows("Pool", AnyContains("servers", {vm_uuid}, &params), params);
  if (!rows.ok()) {
    if (!infra::IsDbNotFound(rows.status())) LogFailure(rows.status(), std::string(rows.status().message()));
    return;
  }
  for (const auto& row : *rows) {
    auto pool = MessageOf<Pool>(*row);
    if (pool == nullptr) continue;
    bool holds = false;
    for (const auto& s : pool->servers()) holds = holds || s.vm_uuid() == vm_uuid;
    if (!holds) continue;
    ChangeStoredPool(row->GetUuid(), [&](Pool& stored) {
      for (auto& s : *stored.mutable_servers()) {
        // Tested again on the locked pool, so a server tied to another VM since the search keeps
        // its association.
        if (s.vm_uuid() == vm_uuid) Release(s);
      }
    }).IgnoreError();
  }
}

}  // namespace kuv::controller::runnotifications
