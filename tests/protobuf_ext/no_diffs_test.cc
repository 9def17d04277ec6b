// The no-diff table: the paths per message, the prefix, descents looked up
// when asked, and agreement with the f_nodiff marks of the schemas.
#include "protobuf-ext/no_diffs.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_split.h"
#include "infra/diff.h"
#include "options.pb.h"
#include "pool.pb.h"
#include "protobuf/schema_files.h"

namespace kuv::ext {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using Strings = std::vector<std::string>;

TEST(NoDiffTest, PathsPerMessage) {
  // The vectors are compared element by element, so the order of the paths is part of what these
  // expectations fix, not just their presence.
  EXPECT_EQ(GetNoDiffMappings("SeList"),
            (Strings{"attach_ip_success", "attach_ip_status", "admin_down_requested"}));
  EXPECT_EQ(GetNoDiffMappings("cc_autoscale_group_info"), (Strings{"servers.vm_uuid", "servers.nw_uuid"}));
  // A descent puts its field name and a dot before each path of the entry it leads to:
  // "group_info" before "servers.vm_uuid" gives "group_info.servers.vm_uuid".
  EXPECT_EQ(GetNoDiffMappings("cc_autoscale_group_info_rsp"),
            (Strings{"group_info.servers.vm_uuid", "group_info.servers.nw_uuid"}));
  // Keyed by the schema's own name, not the type name.
  EXPECT_TRUE(GetNoDiffMappings("CcAutoscaleGroupInfo").empty());
  // An unknown or empty message name gives an empty list, not an error, so a caller cannot tell it
  // from a message that has no such paths.
  EXPECT_TRUE(GetNoDiffMappings("NoSuchMsg").empty());
  EXPECT_TRUE(GetNoDiffMappings("").empty());
  // The paths of a descent are put in at the place of its field: the three below se_list stand
  // between first_se_assigned_time and num_additional_se instead of being gathered at the end.
  EXPECT_EQ(GetNoDiffMappings("VipDbExtension"),
            (Strings{"first_se_assigned_time", "se_list.attach_ip_success", "se_list.attach_ip_status",
                     "se_list.admin_down_requested", "num_additional_se", "requested_resource"}));
  // The six paths of VipDbExtension return here in the same order, each behind "vip_runtime.",
  // between this message's own lif and apic_extension. A change to the SeList or VipDbExtension
  // entry therefore shows up in this list too.
  EXPECT_EQ(GetNoDiffMappings("VirtualServiceDbExtension"),
            (Strings{"lif", "vip_runtime.first_se_assigned_time", "vip_runtime.se_list.attach_ip_success",
                     "vip_runtime.se_list.attach_ip_status", "vip_runtime.se_list.admin_down_requested",
                     "vip_runtime.num_additional_se", "vip_runtime.requested_resource", "apic_extension",
                     "vh_child_vs_uuid"}));
  EXPECT_EQ(GetNoDiffMappings("GslbServiceInternal"),
            (Strings{"vs_internal.virtualservice_runtime.vip_runtime.se_list.attach_ip_success",
                     "vs_internal.virtualservice_runtime.vip_runtime.se_list.attach_ip_status",
                     "vs_internal.virtualservice_runtime.vip_runtime.se_list.admin_down_requested",
                     "pool_internal.pool_config.servers.vm_uuid", "pool_internal.pool_config.servers.nw_uuid",
                     "server_internal.server_config.vm_uuid", "server_internal.server_config.nw_uuid"}));
  // Two fields that lead to the same paths each contribute a full set; nothing is merged, so two
  // paths below old_resource and two below new_resource make four.
  EXPECT_EQ(GetNoDiffMappings("RelRsrcUpdRequest"),
            (Strings{"old_resource.pool.servers.vm_uuid", "old_resource.pool.servers.nw_uuid",
                     "new_resource.pool.servers.vm_uuid", "new_resource.pool.servers.nw_uuid"}));
}

TEST(NoDiffTest, TheLargestEntries) {
  const Strings rpc = GetNoDiffMappings("RPCResponse");
  // Must stop the test on a wrong size, since front() and back() on an empty vector are undefined.
  ASSERT_EQ(rpc.size(), 147u);
  EXPECT_EQ(rpc.front(),
            "resource.se_agent_graphdb_runtime.analyticsprofile.obj.config.virtual_service_se.se_list.attach_"
            "ip_success");
  EXPECT_EQ(
      rpc.back(),
      "resource.virtual_service_internal.virtualservice_runtime.vip_runtime.se_list.admin_down_requested");

  const Strings graph = GetNoDiffMappings("SeAgentGraphDBRuntime");
  ASSERT_EQ(graph.size(), 125u);
  EXPECT_EQ(graph.back(), "healthmonitor.obj.config.pool.servers.nw_uuid");

  const Strings gslb = GetNoDiffMappings("GslbStateChange");
  // A descent lengthens the paths it takes over but adds none of its own, which is how the count
  // can stay at 147 while the prefix grows to "states.rsp.resource.".
  EXPECT_EQ(gslb.size(), 147u);
  for (const std::string& p : gslb) EXPECT_TRUE(absl::StartsWith(p, "states.rsp.resource.")) << p;
  for (const char* same : {"RPCResponseResource", "GslbStateInfo"})
    EXPECT_EQ(GetNoDiffMappings(same).size(), 147u);
}

TEST(NoDiffTest, PrefixAndDescentsLookedUpWhenAsked) {
  const NoDiffMappings& table = BuiltinNoDiffMappings();
  EXPECT_EQ(table.entries().size(), 45u);
  // The prefix is joined to each path with a dot and may itself have several parts. The empty
  // prefix used further down adds no leading dot.
  EXPECT_EQ(table.Paths("Server", "a.b"), (Strings{"a.b.vm_uuid", "a.b.nw_uuid"}));
  EXPECT_EQ(table.Paths("Server", "servers"), (Strings{"servers.vm_uuid", "servers.nw_uuid"}));

  // The same table without SeList: its descents add nothing, the rest stays.
  std::vector<NoDiffEntry> entries;
  for (const NoDiffEntry& e : table.entries()) {
    if (e.message != "SeList") entries.push_back(e);
  }
  const NoDiffMappings without(entries);
  // VipDbExtension still lists its se_list descent, but SeList is looked up only when Paths runs
  // and is no longer found, so three of the six paths drop out and the other three keep their
  // order.
  EXPECT_EQ(without.Paths("VipDbExtension", ""),
            (Strings{"first_se_assigned_time", "num_additional_se", "requested_resource"}));
  EXPECT_TRUE(without.Paths("SeList", "").empty());

  // A loop in a hand-made table ends instead of recursing for ever.
  const NoDiffMappings loop({{"A", {{"b", "B"}, {"x"}}}, {"B", {{"a", "A"}}}});
  // Entry A also has the plain item x, so a result with no paths would be wrong. Only the return
  // of the call and a non-empty list are fixed here, not the point at which the expansion stops.
  EXPECT_FALSE(loop.Paths("A", "").empty());
}

// The f_nodiff marks of the library, closed over message fields: per message,
// its marked fields and the message fields leading to another such message.
std::map<std::string, std::set<std::pair<std::string, std::string>>> DerivedFromMarks() {
  std::vector<const Descriptor*> types;
  // A std::function because the lambda calls itself: messages declared inside other messages can
  // carry marks as well, at any depth.
  std::function<void(const Descriptor*)> add = [&](const Descriptor* d) {
    types.push_back(d);
    for (int i = 0; i < d->nested_type_count(); ++i) add(d->nested_type(i));
  };
  for (const auto& f : schema::LibrarySchemaFiles()) {
    for (int i = 0; i < f.file->message_type_count(); ++i) add(f.file->message_type(i));
  }
  std::set<const Descriptor*> reaching;
  // Works towards a fixed point: a type can be listed before the type through which it reaches a
  // mark, so a single pass could miss it. With SeList marked, VipDbExtension joins through
  // se_list, and then VirtualServiceDbExtension through vip_runtime. The set only grows and is
  // bounded by `types`, so the loop ends even when message types refer to each other in a circle.
  for (bool grew = true; grew;) {
    grew = false;
    for (const Descriptor* d : types) {
      if (reaching.contains(d)) continue;
      for (int i = 0; i < d->field_count(); ++i) {
        const FieldDescriptor* f = d->field(i);
        if (f->options().GetExtension(f_nodiff) ||
            (f->message_type() && reaching.contains(f->message_type()))) {
          reaching.insert(d);
          grew = true;
          break;
        }
      }
    }
  }
  std::map<std::string, std::set<std::pair<std::string, std::string>>> out;
  // The set is ordered by pointer, which can differ from run to run; collecting into a map keyed
  // by name keeps that order out of the result.
  for (const Descriptor* d : reaching) {
    auto& items = out[d->full_name()];
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      // The mark is tested first, so a marked message field is recorded as the end of a path, with
      // an empty second part, even if its own type reaches further marks.
      if (f->options().GetExtension(f_nodiff)) {
        items.insert({f->name(), ""});
      } else if (f->message_type() && reaching.contains(f->message_type())) {
        items.insert({f->name(), f->message_type()->full_name()});
      }
    }
  }
  return out;
}

TEST(NoDiffTest, TableEqualsWhatTheMarksGive) {
  std::map<std::string, std::set<std::pair<std::string, std::string>>> table;
  for (const NoDiffEntry& e : BuiltinNoDiffMappings().entries()) {
    auto& items = table[std::string(e.message)];
    // Items become (field, entry) pairs as in DerivedFromMarks, where an empty entry stands for a
    // marked field and any other for a descent. Sets drop the order, which PathsPerMessage checks
    // instead.
    for (const NoDiffItem& i : e.items) items.insert({std::string(i.field), std::string(i.entry)});
    // A repeated item collapses in the set, so the set would come out smaller than the list.
    EXPECT_EQ(items.size(), e.items.size()) << e.message << " lists an item twice";
  }
  EXPECT_EQ(table, DerivedFromMarks());
}

// Each path names fields of the schema down to a field marked f_nodiff.
TEST(NoDiffTest, EveryPathEndsAtAMarkedField) {
  for (const NoDiffEntry& e : BuiltinNoDiffMappings().entries()) {
    const Descriptor* top =
        google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(std::string(e.message));
    ASSERT_NE(top, nullptr) << e.message;
    for (const std::string& path : GetNoDiffMappings(e.message)) {
      const Descriptor* d = top;
      const FieldDescriptor* f = nullptr;
      for (const std::string& part : std::vector<std::string>(absl::StrSplit(path, '.'))) {
        // After a scalar field `d` is null, so a path that goes on past one fails here instead of
        // dereferencing null on the next line.
        ASSERT_NE(d, nullptr) << path;
        f = d->FindFieldByName(part);
        ASSERT_NE(f, nullptr) << e.message << ": " << path;
        d = f->message_type();
      }
      // `f` is set by now: splitting gives at least one part even for an empty path, and each part
      // was asserted to name a field.
      EXPECT_TRUE(f->options().GetExtension(f_nodiff)) << e.message << ": " << path;
    }
  }
}

TEST(NoDiffTest, DiffsLeaveTheMarkedFieldsOut) {
  Pool old_pool;
  old_pool.set_uuid("pool-1");
  old_pool.set_name("p");
  auto* server = old_pool.add_servers();
  server->mutable_ip()->set_addr("10.0.0.1");
  server->mutable_ip()->set_type(V4);
  server->set_vm_uuid("vm-1");
  Pool new_pool = old_pool;
  // Both edits touch marked fields of Server only, one changing a value and one setting a field
  // that was unset, so the diff must come back OK but without a value.
  new_pool.mutable_servers(0)->set_vm_uuid("vm-2");
  new_pool.mutable_servers(0)->set_nw_uuid("nw-2");
  auto none = infra::MakeDiff("Pool", "pool-1", &old_pool, &new_pool);
  ASSERT_TRUE(none.ok()) << none.status();
  EXPECT_FALSE(none->has_value());

  // The two server edits stay in place while an unmarked field changes as well. The payload must
  // then name the one and leave out the other, which shows that marked fields are dropped even
  // when there is a diff to report.
  new_pool.set_name("q");
  auto some = infra::MakeDiff("Pool", "pool-1", &old_pool, &new_pool);
  ASSERT_TRUE(some.ok()) << some.status();
  ASSERT_TRUE(some->has_value());
  // The quotes are part of the search, so a longer path that merely starts with root.name does not
  // match.
  EXPECT_NE((*some)->payload.find("\"root.name\""), std::string::npos) << (*some)->payload;
  EXPECT_EQ((*some)->payload.find("vm_uuid"), std::string::npos) << (*some)->payload;
}

}  // namespace
}  // namespace kuv::ext
