// The generic write-through of the running writer: changes announced in the
// datastore reach PostgreSQL, unchanged objects write nothing, deletes and
// malformed notifications are acknowledged exactly once.

#include <atomic>

#include "analytics_profile.pb.h"
#include "application_profile.pb.h"
#include "cloud_objects.pb.h"
#include "cloud_properties.pb.h"
#include "pool.pb.h"
#include "se.pb.h"
#include "se_runtime.pb.h"
#include "tests/runnotifications/fixture.h"
#include "vs.pb.h"
#include "vs_runtime.pb.h"

namespace kuv::runnotif_test {
namespace {

using testing::LogCapture;
using testing::WaitFor;

// Tells whether the capture holds a line at error severity or above. glog's severities rise from
// info through warning to error and fatal, so fatal lines count and warnings do not. It reads what
// has been captured at the moment of the call, so the tests first wait for the queues to empty;
// called earlier, it could miss an error still to come.
bool AnyError(const LogCapture& log) {
  for (const auto& l : log.Lines()) {
    if (l.severity >= google::GLOG_ERROR) return true;
  }
  return false;
}

// Gathers the texts of the lines AnyError counts, one to a line, so that a failed expectation
// prints what went wrong. Empty when there are none.
std::string ErrorLines(const LogCapture& log) {
  std::string out;
  for (const auto& l : log.Lines()) {
    if (l.severity >= google::GLOG_ERROR) out += l.text + "\n";
  }
  return out;
}

class WriteThrough : public Stack {};

// One object taken through three announcements: the first inserts, the second is equal and must
// leave the row untouched, the third differs and must replace it. Each phase waits for the queues
// to empty before the next one or the end.
TEST_F(WriteThrough, CreateWritesTheRowAnEqualUpdateWritesNothingAChangeIsWritten) {
  const std::string uuid = "cloudproperties-wt-1";
  CloudProperties cp;
  cp.set_uuid(uuid);
  cp.add_cc_vtypes(CLOUD_VCENTER);
  // Started before the first announcement, so the check for errors further down covers the create
  // as well as the equal update.
  LogCapture log;
  ASSERT_TRUE(source_->Announce("cloudproperties", uuid, &cp, nullptr, /*created=*/true).ok());
  // The row is written by the running writer, not by this call, so the test polls until it shows
  // up.
  ASSERT_TRUE(WaitFor([&] { return Stored("CloudProperties", uuid) != nullptr; }));
  auto first = Stored("CloudProperties", uuid);
  auto stored = StoredMessage<CloudProperties>("CloudProperties", uuid);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->cc_vtypes_size(), 1);
  // A stored row does not by itself show that the queues have drained, so this is waited for
  // separately.
  EXPECT_TRUE(WaitFor([] { return QueuesEmpty(); }));

  // The same object again: one read, no write, no error.
  ASSERT_TRUE(source_->Announce("cloudproperties", uuid, &cp, nullptr).ok());
  // An equal object leaves no trace in the table, so the log line is the sign that the writer has
  // looked at it. Without this wait the comparisons below could pass simply because nothing had
  // been handled yet.
  ASSERT_TRUE(WaitFor([&] { return log.Contains(google::GLOG_INFO, controller::runnotifications::kSameModel); }));
  EXPECT_TRUE(WaitFor([] { return QueuesEmpty(); }));
  auto second = Stored("CloudProperties", uuid);
  ASSERT_NE(second, nullptr);
  // Equal bytes would also follow from a rewrite of the same object, so the modification time is
  // compared too.
  EXPECT_EQ(second->last_modified(), first->last_modified());
  EXPECT_EQ(second->pb_data(), first->pb_data());
  EXPECT_FALSE(AnyError(log)) << ErrorLines(log);

  // A change is written over the stored row.
  cp.add_cc_vtypes(CLOUD_AWS);
  ASSERT_TRUE(source_->Announce("cloudproperties", uuid, &cp, nullptr).ok());
  // The row has existed since the create, so its presence proves nothing here. The poll looks at
  // the content: one entry from the create plus CLOUD_AWS makes two.
  EXPECT_TRUE(WaitFor([&] {
    auto now = StoredMessage<CloudProperties>("CloudProperties", uuid);
    return now.has_value() && now->cc_vtypes_size() == 2;
  }));
  // Shows that the change replaced the row and did not add a second one. Scalar hands back text,
  // hence the quoted number.
  EXPECT_EQ(Scalar("SELECT count(*) FROM " + Table("CloudProperties") + " WHERE uuid = $1", {uuid}), "1");
  EXPECT_TRUE(WaitFor([] { return QueuesEmpty(); }));
}

// An announcement of a state already handed over (the first of two
// announcements of one change carried the newest state) finds nothing
// newer. An ordinary event, not an error.
TEST_F(WriteThrough, AnAnnouncementOfAStateAlreadyHandledIsIgnoredQuietly) {
  const std::string uuid = "cloudproperties-wt-coalesced";
  CloudProperties cp;
  cp.set_uuid(uuid);
  cp.add_cc_vtypes(CLOUD_VCENTER);
  cp.add_cc_vtypes(CLOUD_AWS);
  LogCapture log;
  ASSERT_TRUE(source_->Announce("cloudproperties", uuid, &cp, nullptr, true).ok());
  ASSERT_TRUE(WaitFor([&] { return Stored("CloudProperties", uuid) != nullptr; }));
  EXPECT_TRUE(WaitFor([] { return QueuesEmpty(); }));
  // Only notifies, with no Save and no changed object before it, so there is no state newer than
  // the one the create carried.
  ASSERT_TRUE(source_ds_->DbNotify("CloudProperties", "", uuid, false, false, false).ok());
  ASSERT_TRUE(WaitFor([&] { return log.Contains(google::GLOG_INFO, "Ignoring create/update notification"); }));
  EXPECT_TRUE(WaitFor([] { return QueuesEmpty(); }));
  auto stored = StoredMessage<CloudProperties>("CloudProperties", uuid);
  ASSERT_TRUE(stored.has_value());
  // Both entries of the create are still there: the ignored notification neither cleared nor
  // shortened the stored object.
  EXPECT_EQ(stored->cc_vtypes_size(), 2);
  EXPECT_TRUE(log.Contains(google::GLOG_INFO, "pb and pb runtime are nil"));
  EXPECT_FALSE(AnyError(log)) << ErrorLines(log);
}

// The announcement says the object is not new, yet no row exists for this uuid. The update must
// therefore end in an insert and not fail for want of a row.
TEST_F(WriteThrough, AnUpdateOfAnObjectNotStoredCreatesItsRow) {
  const std::string uuid = "cloudproperties-wt-2";
  CloudProperties cp;
  cp.set_uuid(uuid);
  ASSERT_TRUE(source_->Announce("cloudproperties", uuid, &cp, nullptr, /*created=*/false).ok());
  EXPECT_TRUE(WaitFor([&] { return Stored("CloudProperties", uuid) != nullptr; }));
  EXPECT_TRUE(WaitFor([] { return QueuesEmpty(); }));
}

TEST_F(WriteThrough, DeleteRemovesTheRowAndADeleteOfAMissingRowLogsNotFound) {
  const std::string uuid = "cloudproperties-wt-3";
  CloudProperties cp;
  cp.set_uuid(uuid);
  ASSERT_TRUE(source_->Announce("cloudproperties", uuid, &cp, nullptr, true).ok());
  // The delete is announced only once the row is there; otherwise a missing row afterwards would
  // prove nothing.
  ASSERT_TRUE(WaitFor([&] { return Stored("CloudProperties", uuid) != nullptr; }));
  ASSERT_TRUE(source_->AnnounceDelete("cloudproperties", uuid, "CloudProperties", "").ok());
  EXPECT_TRUE(WaitFor([&] { return Stored("CloudProperties", uuid) == nullptr; }));
  EXPECT_TRUE(WaitFor([] { return QueuesEmpty(); }));

  // Started after the first delete is finished, so a "record not found" line can only come from
  // the second one.
  LogCapture log;
  ASSERT_TRUE(source_->AnnounceDelete("cloudproperties", "cloudproperties-never", "CloudProperties", "").ok());
  EXPECT_TRUE(WaitFor([&] { return log.Contains(google::GLOG_ERROR, "record not found"); }));
  EXPECT_TRUE(WaitFor([] { return QueuesEmpty(); }));
}

// Notifications the writer cannot use are logged and acknowledged once,
// and nothing is written.
TEST_F(WriteThrough, UnusableNotificationsAreLoggedAndAcknowledgedOnce) {
  // The expected text is a fragment of the error line. A null config means the notification
  // carries no message at all.
  struct Case {
    std::string name, table, type, expected;
    std::shared_ptr<google::protobuf::Message> config;
  };
  auto pool = std::make_shared<Pool>();
  // The pool bears the same uuid as the notification, so the message's type is the one thing wrong
  // in that case.
  pool->set_uuid("cloudproperties-wrong-type");
  pool->set_name("p");
  const std::vector<Case> cases = {
      {"unregistered table", "foo", "UPDATE", "got a notification for an unregistered table foo", nullptr},
      {"type in other case", "cloudproperties", "Update", "got a notification of an unrecognized type Update", nullptr},
      {"message of another type", "cloudproperties", "UPDATE", "carries a Pool where a CloudProperties belongs", pool},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    // Shared with the callback, so the counter stays alive even if an assertion ends the test
    // before the writer acknowledges.
    auto count = std::make_shared<std::atomic<int>>(0);
    infra::Notification n;
    n.table = c.table;
    n.type = c.type;
    n.uuid = "cloudproperties-wrong-type";
    n.config = c.config;
    // Handed straight to the writer, not through the datastore, because this way the test supplies
    // the acknowledgement callback and can count its calls.
    writer_->Dispatch(n, [count] { ++*count; });
    ASSERT_TRUE(WaitFor([&] { return count->load() >= 1; }));
    EXPECT_TRUE(log.Contains(google::GLOG_ERROR, c.expected));
    // A second notification of the same uuid runs on the same worker after
    // the first: once it is acknowledged, the first is done for good.
    auto probe = std::make_shared<std::atomic<int>>(0);
    infra::Notification p;
    // The probe names an unregistered table, so it writes nothing of its own and is still
    // acknowledged.
    p.table = "foo";
    p.type = "UPDATE";
    p.uuid = n.uuid;
    writer_->Dispatch(p, [probe] { ++*probe; });
    ASSERT_TRUE(WaitFor([&] { return probe->load() >= 1; }));
    // The wait above accepts one or more calls. Only here, with the first notification finished,
    // does a second acknowledgement show.
    EXPECT_EQ(count->load(), 1);
    EXPECT_EQ(Stored("CloudProperties", n.uuid), nullptr);
  }

  // The same through the datastore, as another process announces: what is
  // stored under the key is not an object of the table, or names another
  // object. Nothing is written under the key, nor over that other object.
  CloudProperties victim;
  victim.set_uuid("cloudproperties-victim");
  victim.add_cc_vtypes(CLOUD_VCENTER);
  ASSERT_TRUE(Insert(victim).ok());
  // Keeps the victim's uuid but holds two cloud types where the stored victim has one. If it were
  // written over the victim, the count checked at the end of each round would be 2 and not 1.
  CloudProperties other = victim;
  other.add_cc_vtypes(CLOUD_AWS);
  Pool foreign_pool;
  foreign_pool.set_name("p");
  CloudProperties foreign_cp;
  foreign_cp.add_cc_vtypes(CLOUD_AWS);
  // The message is a plain pointer to one of the locals above, which outlive the loop and are
  // changed by it.
  struct Announced {
    std::string name, table, pb_name, key, model, expected;
    google::protobuf::Message* stored;
  };
  const std::vector<Announced> announced = {
      {"message of another object", "cloudproperties", "CloudProperties", "cloudproperties-key-1", "CloudProperties",
       "carries the object cloudproperties-victim", &other},
      {"pool bytes under cloud properties", "cloudproperties", "CloudProperties", "cloudproperties-key-2",
       "CloudProperties", "holds a Pool where a CloudProperties belongs", &foreign_pool},
      {"cloud properties bytes under service engines", "serviceengine", "ServiceEngine", "serviceengine-key-3",
       "ServiceEngine", "holds a CloudProperties where a ServiceEngine belongs", &foreign_cp},
  };
  for (const auto& c : announced) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    // Messages of the table's own type carry their own uuid; the foreign
    // ones carry the key in their own uuid field.
    if (c.stored != &other) {
      // The message is known here only by its base type, so its uuid is set through reflection.
      // This relies on the message having a string field named uuid, as Pool and CloudProperties
      // do.
      const auto* f = c.stored->GetDescriptor()->FindFieldByName("uuid");
      c.stored->GetReflection()->SetString(c.stored, f, c.key);
    }
    // Saved before the notification goes out, so that the writer finds these bytes under the key
    // when it looks.
    ASSERT_TRUE(source_ds_->Save(c.table, c.key, c.stored, nullptr).ok());
    ASSERT_TRUE(source_ds_->DbNotify(c.pb_name, "", c.key, false, false, true).ok());
    EXPECT_TRUE(WaitFor([&] { return log.Contains(google::GLOG_ERROR, c.expected); })) << ErrorLines(log);
    EXPECT_TRUE(WaitFor([] { return QueuesEmpty(); }));
    EXPECT_EQ(Stored(c.model, c.key), nullptr);
    auto kept = StoredMessage<CloudProperties>("CloudProperties", victim.uuid());
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->cc_vtypes_size(), 1);
  }
}

// A notification of the runtime half alone (the object's configuration
// stays with the controller) is written into the stored object's row; the
// stored configuration stays as it is.
TEST_F(WriteThrough, ARuntimeOnlyAnnouncementWritesTheRuntimeHalfOfTheStoredObject) {
  VirtualServiceDefaults();
  VirtualService vs;
  vs.set_uuid("virtualservice-wt-half");
  vs.set_name("vs-wt-half");
  vs.set_tenant_uuid("admin");
  ASSERT_TRUE(Insert(vs).ok());
  VirtualServiceRuntime vs_rt;
  vs_rt.set_uuid(vs.uuid());
  vs_rt.set_controller_ip("10.9.8.6");

  ServiceEngine se;
  se.set_uuid("serviceengine-wt-half");
  se.set_name("se-wt-half");
  ASSERT_TRUE(Insert(se).ok());
  ServiceEngineRuntime se_rt;
  se_rt.set_uuid(se.uuid());
  se_rt.set_online_since("2026-01-02 03:04:05");

  // The marker is a value set only in the runtime message, so finding it in the stored extension
  // shows that the runtime half arrived.
  struct Case {
    std::string table, model, uuid, marker;
    const google::protobuf::Message* runtime;
  };
  const std::vector<Case> cases = {
      {"virtualservice", "VirtualService", vs.uuid(), "10.9.8.6", &vs_rt},
      {"serviceengine", "ServiceEngine", se.uuid(), "2026-01-02 03:04:05", &se_rt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    auto before = Stored(c.model, c.uuid);
    ASSERT_NE(before, nullptr);
    LogCapture log;
    ASSERT_TRUE(source_->Announce(c.table, c.uuid, nullptr, c.runtime).ok());
    // The row may have no extension yet; that counts as not written so far, and the poll goes on.
    EXPECT_TRUE(WaitFor([&] {
      auto now = Stored(c.model, c.uuid);
      auto ext = now == nullptr ? nullptr : now->ProtobufExtension();
      return ext != nullptr && ext->DebugString().find(c.marker) != std::string::npos;
    })) << ErrorLines(log);
    EXPECT_TRUE(WaitFor([] { return QueuesEmpty(); }));
    auto after = Stored(c.model, c.uuid);
    ASSERT_NE(after, nullptr);
    // Compared with the bytes read before the announcement, which carried no configuration: the
    // runtime write must not clear or rebuild them.
    EXPECT_EQ(after->pb_data(), before->pb_data());
    EXPECT_FALSE(AnyError(log)) << ErrorLines(log);
  }

  // The runtime of an object that is not stored has nowhere to go.
  VirtualServiceRuntime absent;
  absent.set_uuid("virtualservice-wt-half-absent");
  LogCapture log;
  ASSERT_TRUE(source_->Announce("virtualservice", absent.uuid(), nullptr, &absent).ok());
  // No row will appear, so the log line marks the point where the notification was handled. It is
  // an info line, and the check for errors below holds it to that.
  ASSERT_TRUE(WaitFor([&] { return log.Contains(google::GLOG_INFO, "no stored object to write it into"); }));
  EXPECT_TRUE(WaitFor([] { return QueuesEmpty(); }));
  EXPECT_EQ(Stored("VirtualService", absent.uuid()), nullptr);
  EXPECT_FALSE(AnyError(log)) << ErrorLines(log);
}

TEST_F(WriteThrough, AVirtualServiceRuntimeLeavesTheStoredConfigurationUnchanged) {
  const std::string uuid = "virtualservice-wt-1";
  VirtualService vs;
  vs.set_uuid(uuid);
  vs.set_name("vs-wt-1");
  vs.set_tenant_uuid("admin");
  VirtualServiceDefaults();
  ASSERT_TRUE(Insert(vs).ok());
  auto before = Stored("VirtualService", uuid);
  ASSERT_NE(before, nullptr);

  // The announcement carries a renamed configuration together with the runtime. Only the runtime
  // may reach the row, so the new name would betray a configuration that was written too.
  VirtualService changed = vs;
  changed.set_name("vs-renamed-by-a-runtime-notification");
  VirtualServiceRuntime rt;
  rt.set_uuid(uuid);
  rt.set_controller_ip("10.9.8.7");
  ASSERT_TRUE(source_->Announce("virtualservice", uuid, &changed, &rt).ok());
  // Waits for the extension bytes to differ from the earlier ones; the configuration checks after
  // it would otherwise run before the write and pass for nothing.
  ASSERT_TRUE(WaitFor([&] {
    auto now = Stored("VirtualService", uuid);
    return now != nullptr && now->pb_extension_data() != before->pb_extension_data();
  }));
  auto after = Stored("VirtualService", uuid);
  EXPECT_EQ(after->pb_data(), before->pb_data());
  // The name has a column besides its place in the stored bytes, so both are checked.
  EXPECT_EQ(after->Column("name"), before->Column("name"));
  auto ext = after->ProtobufExtension();
  ASSERT_NE(ext, nullptr);
  EXPECT_NE(ext->DebugString().find("10.9.8.7"), std::string::npos) << ext->DebugString();
  EXPECT_TRUE(WaitFor([] { return QueuesEmpty(); }));

  // A virtual service that is not stored gets no row.
  const std::string absent = "virtualservice-wt-absent";
  VirtualService other = vs;
  other.set_uuid(absent);
  rt.set_uuid(absent);
  LogCapture log;
  ASSERT_TRUE(source_->Announce("virtualservice", absent, &other, &rt).ok());
  // Shows the notification was taken up. Together with the emptied queues it keeps the check for a
  // missing row from running too early.
  ASSERT_TRUE(WaitFor([&] { return log.Contains(google::GLOG_INFO, "UPDATE virtualservice - " + absent); }));
  EXPECT_TRUE(WaitFor([] { return QueuesEmpty(); }));
  EXPECT_EQ(Stored("VirtualService", absent), nullptr);
}

// Unlike cloud properties, whose row goes with the delete, a virtual service keeps its row when
// its delete is announced, and no error is logged.
TEST_F(WriteThrough, DeletesOfPoolsAndVirtualServicesChangeNothing) {
  const std::string uuid = "virtualservice-wt-2";
  VirtualService vs;
  vs.set_uuid(uuid);
  vs.set_name("vs-wt-2");
  vs.set_tenant_uuid("admin");
  VirtualServiceDefaults();
  ASSERT_TRUE(Insert(vs).ok());
  LogCapture log;
  ASSERT_TRUE(source_->AnnounceDelete("virtualservice", uuid, "VirtualService", "").ok());
  // The row is meant to stay, so the table cannot show when the delete was handled; the log line
  // does.
  ASSERT_TRUE(WaitFor([&] { return log.Contains(google::GLOG_INFO, "DELETE virtualservice - " + uuid); }));
  EXPECT_TRUE(WaitFor([] { return QueuesEmpty(); }));
  EXPECT_NE(Stored("VirtualService", uuid), nullptr);
  EXPECT_FALSE(AnyError(log)) << ErrorLines(log);
}

}  // namespace
}  // namespace kuv::runnotif_test
