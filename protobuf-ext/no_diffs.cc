/*
 * Turns a message name into dotted field paths by walking a table of entries that refer to one
 * another by name. The constructor indexes the entries by message name, and Paths starts a
 * recursive expansion that carries the path so far down as a prefix and appends a finished path at
 * each leaf. The built-in table is made once and shared by all callers, while the free function at
 * the end is the short way to query it with no prefix. Nothing is cached between queries, so
 * shared entries are expanded again for each path that leads to them.
 */
#include "protobuf-ext/no_diffs.h"

namespace kuv::ext {

// The index holds positions in entries_, which therefore must not be reordered or shrunk
// afterwards. Its keys are views of the callers' text, as are the names in the entries, so that
// text must outlive the object; string literals do. When two entries share a message name, emplace
// keeps the first: the later one still shows in entries() but no path goes through it.
NoDiffMappings::NoDiffMappings(std::vector<NoDiffEntry> entries) : entries_(std::move(entries)) {
  for (size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].message, i);
}

// The result may hold the same path twice if the table leads to it twice; nothing is sorted or
// removed.
std::vector<std::string> NoDiffMappings::Paths(std::string_view message, std::string_view prefix) const {
  std::vector<std::string> out;
  Expand(message, prefix, 0, &out);
  return out;
}

// Appends to `out` the paths of one entry, calling itself for each item that names another. From
// "VirtualServiceRuntime" it goes through vip_runtime to "VipRuntime", then through se_list to
// "SeList", whose three leaves give "vip_runtime.se_list.attach_ip_success" and two more. A name
// without an entry returns before anything is added, so the field that led there leaves no trace
// in the result.
void NoDiffMappings::Expand(std::string_view message, std::string_view prefix, size_t depth,
                            std::vector<std::string>* out) const {
  auto it = index_.find(message);
  // A chain longer than the table can only be a loop in a hand-made table.
  if (it == index_.end() || depth > entries_.size()) return;
  // The dot is added once here for all items of the entry, and not for an empty prefix, so
  // top-level paths do not start with a dot.
  std::string base(prefix);
  if (!base.empty()) base.push_back('.');
  for (const NoDiffItem& item : entries_[it->second].items) {
    // An item without an entry name is a leaf. To leave out a field whose type has its own entry,
    // naming that entry gives the paths beneath the field, not the field itself.
    if (item.entry.empty()) {
      out->push_back(base + std::string(item.field));
    } else {
      // Looked up now, not when the table was made: an entry may descend
      // into one listed after it.
      Expand(item.entry, base + std::string(item.field), depth + 1, out);
    }
  }
}

// Made on the first call, which the language guards against concurrent first calls, and never
// deleted, so the reference stays valid even while other static objects are destroyed at exit.
// Small entries multiply: "SeAgentGraphDBRuntime" has 25 fields leading to
// "SeAgentGraphDBNodeInfo", which yields 5 paths (3 through se_list, 2 through servers), so it
// gives 125.
const NoDiffMappings& BuiltinNoDiffMappings() {
  // Items are in the order their paths come out, which is not always the
  // order the schema declares the fields in.
  static const auto* table = new NoDiffMappings({
      {"Alert", {{"events", "EventLog"}}},
      {"VirtualServiceSe", {{"se_list", "SeList"}}},
      {"ServerInternal", {{"server_config", "Server"}}},
      {"cc_autoscale_group_info", {{"servers", "Server"}}},
      {"SeAgentDpMsg", {{"rpc", "SeAgentTaskRequest"}}},
      {"RPCRequestResource", {{"pool", "Pool"}}},
      {"RPCResponse", {{"resource", "RPCResponseResource"}}},
      {"SeAgentGraphDBNodeInfo", {{"obj", "SeAgentGraphDBNodeObject"}}},
      {"SeAgentGraphDBNodeObject", {{"config", "SeAgentGraphDBNodeConfig"}}},
      {"AlertScriptParam", {{"events", "EventLogAlertScriptParams"}}},
      {"SeReservedVs", {{"internal", "VirtualServiceInternal"}}},
      {"VirtualServiceInternal", {{"virtualservice_runtime", "VirtualServiceRuntime"}}},
      {"PoolInternal", {{"pool_config", "Pool"}}},
      {"GslbServiceInternal",
       {{"vs_internal", "VirtualServiceInternal"},
        {"pool_internal", "PoolInternal"},
        {"server_internal", "ServerInternal"}}},
      {"RelRsrcUpdRequest", {{"old_resource", "RPCRequestResource"}, {"new_resource", "RPCRequestResource"}}},
      {"SeDatastoreObject", {{"virtualservicese_object", "VirtualServiceSe"}, {"pool_object", "Pool"}}},
      {"VipDbExtension",
       {
           {"first_se_assigned_time"},
           {"se_list", "SeList"},
           {"num_additional_se"},
           {"requested_resource"},
       }},
      {"cc_autoscale_servers_info_rsp", {{"servers", "Server"}}},
      {"cc_autoscale_group_info_rsp", {{"group_info", "cc_autoscale_group_info"}}},
      {"GslbStateChange", {{"states", "GslbStateInfo"}}},
      {"SeAgentGraphDBRuntime",
       {
           {"analyticsprofile", "SeAgentGraphDBNodeInfo"},
           {"httprequestpolicy", "SeAgentGraphDBNodeInfo"},
           {"sslprofile", "SeAgentGraphDBNodeInfo"},
           {"serviceenginegroup", "SeAgentGraphDBNodeInfo"},
           {"gslb", "SeAgentGraphDBNodeInfo"},
           {"microservice", "SeAgentGraphDBNodeInfo"},
           {"httpsecuritypolicy", "SeAgentGraphDBNodeInfo"},
           {"httpresponsepolicy", "SeAgentGraphDBNodeInfo"},
           {"gslbhealthmonitor", "SeAgentGraphDBNodeInfo"},
           {"gslbgeodbprofile", "SeAgentGraphDBNodeInfo"},
           {"virtualservice", "SeAgentGraphDBNodeInfo"},
           {"stringgroup", "SeAgentGraphDBNodeInfo"},
           {"ipaddrgroup", "SeAgentGraphDBNodeInfo"},
           {"networkprofile", "SeAgentGraphDBNodeInfo"},
           {"applicationpersistenceprofile", "SeAgentGraphDBNodeInfo"},
           {"applicationprofile", "SeAgentGraphDBNodeInfo"},
           {"tenant", "SeAgentGraphDBNodeInfo"},
           {"pool", "SeAgentGraphDBNodeInfo"},
           {"l4connectionpolicy", "SeAgentGraphDBNodeInfo"},
           {"vsdatascriptset", "SeAgentGraphDBNodeInfo"},
           {"cloud", "SeAgentGraphDBNodeInfo"},
           {"networksecuritypolicy", "SeAgentGraphDBNodeInfo"},
           {"gslbservice", "SeAgentGraphDBNodeInfo"},
           {"sslkeyandcertificate", "SeAgentGraphDBNodeInfo"},
           {"healthmonitor", "SeAgentGraphDBNodeInfo"},
       }},
      {"EventDetails", {{"vs_fsm_details", "VsFsmEventDetails"}}},
      {"VipRuntime", {{"se_list", "SeList"}}},
      {"SeDatastoreNotification", {{"object", "SeDatastoreObject"}}},
      {"KuvIpcHdr", {{"vsse_upd_hdr", "KuvVsseUpdHdr"}}},
      {"EventLogAlertScriptParams", {{"event_details", "EventDetails"}}},
      {"Server", {{"vm_uuid"}, {"nw_uuid"}}},
      {"AutoScaleRuntime", {{"notifn", "ServerAutoScaleNotifn"}}},
      {"ServerAutoScaleNotifn", {{"alert", "Alert"}}},
      {"VsFsmEventDetails", {{"vs_rt", "VirtualServiceRuntime"}}},
      {"VirtualServiceDbExtension",
       {
           {"lif"},
           {"vip_runtime", "VipDbExtension"},
           {"apic_extension"},
           {"vh_child_vs_uuid"},
       }},
      {"RPCRequest", {{"resource", "RPCRequestResource"}}},
      {"SeList", {{"attach_ip_success"}, {"attach_ip_status"}, {"admin_down_requested"}}},
      {"Pool", {{"servers", "Server"}}},
      {"KuvVsseUpdHdr", {{"vsse_upd", "VirtualServiceSe"}}},
      {"SeAgentTaskRequest", {{"virtualservicese_object", "VirtualServiceSe"}, {"pool_object", "Pool"}}},
      {"SeDatastoreStatus", {{"objects", "SeDatastoreObject"}}},
      {"VirtualServiceRuntime", {{"vip_runtime", "VipRuntime"}}},
      {"EventLog", {{"event_details", "EventDetails"}}},
      {"SeAgentGraphDBNodeConfig", {{"virtual_service_se", "VirtualServiceSe"}, {"pool", "Pool"}}},
      {"VirtualServiceSeConfig", {{"virtualservicese_object", "VirtualServiceSe"}, {"pool_object", "Pool"}}},
      {"GslbStateInfo", {{"rsp", "RPCResponse"}}},
      {"LogMessage", {{"eventlogs", "EventLog"}}},
      {"RPCResponseResource",
       {
           {"se_agent_graphdb_runtime", "SeAgentGraphDBRuntime"},
           {"se_reserved_vs", "SeReservedVs"},
           {"se_datastore_status", "SeDatastoreStatus"},
           {"pool_internal", "PoolInternal"},
           {"server_internal", "ServerInternal"},
           {"gs_internal", "GslbServiceInternal"},
           {"virtual_service_internal", "VirtualServiceInternal"},
       }},
      {"VirtualServiceConfig", {{"pool_object", "Pool"}}},
  });
  return *table;
}

// For "Pool" this gives "servers.vm_uuid" and "servers.nw_uuid", in that order. The caller owns
// the strings, which are copies and do not point into the table.
std::vector<std::string> GetNoDiffMappings(std::string_view message) {
  return BuiltinNoDiffMappings().Paths(message, "");
}

}  // namespace kuv::ext
