// Objects whose rows hold a configuration half and a runtime half (service
// engines, virtual services): a change of one half announced while a change
// of the other half waits unread reaches the row too, whatever the order
// and whatever holds the writer back (its queue's loop held by an earlier
// notification, or many changes queued in front). For a virtual service the
// runtime also reaches the diff table, from which the service engines get
// it.

#include <gmock/gmock.h>

#include <memory>
#include <string>
#include <vector>

#include "cloud_properties.pb.h"
#include "se.pb.h"
#include "se_runtime.pb.h"
#include "tests/runnotifications/fixture.h"
#include "vs.pb.h"
#include "vs_runtime.pb.h"

namespace kuv::runnotif_test {
namespace {

using testing::WaitFor;

class Halves : public Stack {
 protected:
  void SetUp() override {
    Stack::SetUp();
    ++run_;
    gate_ = std::make_unique<LoopGate>(*notif_, *writer_);
  }
  void TearDown() override {
    gate_->Open();
    EXPECT_TRUE(WaitFor([] { return QueuesEmpty(); }, 60s));
    gate_.reset();
  }

  // Holds the loop of the queue of the tables other than the vCenter
  // manager's.
  void Hold() {
    gate_->Hold("cloudproperties-halves-blocker-" + std::to_string(run_), [](const std::string& uuid) {
      CloudProperties cp;
      cp.set_uuid(uuid);
      return source_->Announce("cloudproperties", cp.uuid(), &cp, nullptr, true);
    });
  }
  void Open() { gate_->Open(); }

  // The runtime half of the stored row, as text ("" when there is none).
  static std::string StoredRuntime(const std::string& model, const std::string& uuid) {
    auto m = Stored(model, uuid);
    auto ext = m == nullptr ? nullptr : m->ProtobufExtension();
    return ext == nullptr ? "" : ext->DebugString();
  }
  // The payloads of the diff rows of a virtual service's runtime, newest last.
  static std::string RuntimeDiffs(const std::string& uuid) {
    return Scalar("SELECT coalesce(string_agg(payload::text, '\n' ORDER BY version), '') FROM "
                  "infrastructure_diff WHERE model_uuid = $1",
                  {"VirtualServiceRuntime:" + uuid})
        .value_or("");
  }

  static inline int run_ = 0;
  std::unique_ptr<LoopGate> gate_;
};

TEST_F(Halves, AChangeOfOneHalfIsNotLostBehindAnUnreadChangeOfTheOther) {
  VirtualServiceDefaults();
  enum class Mode { kHeld, kQueuedInFront };
  struct Case {
    std::string table;
    bool runtime_first;
    Mode mode;
  };
  std::vector<Case> cases;
  for (const char* table : {"serviceengine", "virtualservice"}) {
    for (bool runtime_first : {false, true}) {
      for (Mode mode : {Mode::kHeld, Mode::kQueuedInFront}) cases.push_back({table, runtime_first, mode});
    }
  }
  int serial = 0;
  for (const Case& c : cases) {
    const std::string name = c.table + std::string(c.runtime_first ? " runtime first" : " configuration first") +
                             (c.mode == Mode::kHeld ? ", loop held" : ", work queued in front");
    SCOPED_TRACE(name);
    const std::string uuid = c.table + "-halves-" + std::to_string(run_) + "-" + std::to_string(++serial);
    const bool vs = c.table == "virtualservice";
    const std::string model = vs ? "VirtualService" : "ServiceEngine";
    // Two states of each half, told apart by a marker.
    auto config = [&](const std::string& marker) -> std::shared_ptr<google::protobuf::Message> {
      if (vs) {
        auto m = std::make_shared<VirtualService>();
        m->set_uuid(uuid);
        m->set_name("vs-" + marker);
        m->set_tenant_uuid("admin");
        return m;
      }
      auto m = std::make_shared<ServiceEngine>();
      m->set_uuid(uuid);
      m->set_name("se-" + marker);
      return m;
    };
    auto runtime = [&](const std::string& marker) -> std::shared_ptr<google::protobuf::Message> {
      if (vs) {
        auto m = std::make_shared<VirtualServiceRuntime>();
        m->set_uuid(uuid);
        m->set_controller_ip(marker);
        return m;
      }
      auto m = std::make_shared<ServiceEngineRuntime>();
      m->set_uuid(uuid);
      m->set_online_since(marker);
      return m;
    };
    // Stored by the controller, then both halves announced and written.
    auto c0 = config("c0");
    ASSERT_TRUE(Insert(*c0).ok());
    auto r0 = runtime("10.0.0.1");
    ASSERT_TRUE(source_->Announce(c.table, uuid, c0.get(), r0.get()).ok());
    ASSERT_TRUE(WaitFor([&] { return StoredRuntime(model, uuid).find("10.0.0.1") != std::string::npos; }));
    ASSERT_TRUE(WaitFor([] { return QueuesEmpty(); }));

    if (c.mode == Mode::kHeld) {
      ASSERT_NO_FATAL_FAILURE(Hold());
    } else {
      for (int i = 0; i < 300; ++i) {
        CloudProperties cp;
        cp.set_uuid("cloudproperties-halves-front-" + std::to_string(run_) + "-" + std::to_string(serial) + "-" +
                    std::to_string(i));
        ASSERT_TRUE(source_->Announce("cloudproperties", cp.uuid(), &cp, nullptr, true).ok());
      }
    }
    auto c1 = config("c1");
    auto r1 = runtime("10.0.0.2");
    if (c.runtime_first) {
      ASSERT_TRUE(source_->Announce(c.table, uuid, nullptr, r1.get()).ok());
      ASSERT_TRUE(source_->Announce(c.table, uuid, c1.get(), nullptr).ok());
    } else {
      ASSERT_TRUE(source_->Announce(c.table, uuid, c1.get(), nullptr).ok());
      ASSERT_TRUE(source_->Announce(c.table, uuid, nullptr, r1.get()).ok());
    }
    Open();
    EXPECT_TRUE(WaitFor([] { return QueuesEmpty(); }, 60s));
    EXPECT_TRUE(WaitFor([&] { return StoredRuntime(model, uuid).find("10.0.0.2") != std::string::npos; }))
        << "the runtime half stayed " << StoredRuntime(model, uuid);
    if (vs) {
      // The configuration stays the controller's; the runtime reaches the
      // service engines through the diff table.
      auto stored = StoredMessage<VirtualService>(model, uuid);
      ASSERT_TRUE(stored.has_value());
      EXPECT_EQ(stored->name(), "vs-c0");
      const std::string diffs = RuntimeDiffs(uuid);
      const size_t last_line = diffs.rfind('\n');
      EXPECT_THAT(diffs.substr(last_line == std::string::npos ? 0 : last_line), ::testing::HasSubstr("10.0.0.2"))
          << diffs;
    } else {
      auto stored = StoredMessage<ServiceEngine>(model, uuid);
      ASSERT_TRUE(stored.has_value());
      EXPECT_EQ(stored->name(), "se-c1");
    }
  }
}

}  // namespace
}  // namespace kuv::runnotif_test
