// The dispatchers: fallbacks for types without entries, the default hooks,
// the type check of an entry and dispatch from many threads.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/status/status.h"
#include "fault_injection.pb.h"
#include "network.pb.h"
#include "pool.pb.h"
#include "protobuf-ext/no_diffs.h"
#include "protobuf-ext/registry.h"
#include "unittest.pb.h"

namespace kuv::ext {
namespace {

using google::protobuf::Message;

// What the Network hook saw on its last call.
struct HookCall {
  int calls = 0;
  bool member_ran_first = false;  // a schema default was already in place
  std::string tenant;
  infra::DbTransaction* db = nullptr;
};
HookCall g_hook;
absl::Status g_duplicate_add;

// Registers the test's hook the way the model framework does: after the
// registry's start-up and before any dispatch.
class HookEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    Init();
    auto hook = [](Message& msg, std::string_view tenant, infra::DbTransaction* db) {
      auto& network = dynamic_cast<Network&>(msg);
      ++g_hook.calls;
      g_hook.member_ran_first = network.has_dhcp_enabled();
      g_hook.tenant = std::string(tenant);
      g_hook.db = db;
    };
    ASSERT_TRUE(PbDefaultRegistry::Add("kuvproto.Network", hook).ok());
    g_duplicate_add = PbDefaultRegistry::Add("kuvproto.Network", hook);
  }
};
[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new HookEnvironment);

TEST(DispatchTest, NullMessages) {
  EXPECT_TRUE(ComputeRefs(nullptr, AllRefTypes()).empty());
  EXPECT_TRUE(Encrypt(nullptr).ok());
  EXPECT_TRUE(Decrypt(nullptr).ok());
  const int before = g_hook.calls;
  SetDefaultValues(nullptr, "t", nullptr);
  EXPECT_EQ(g_hook.calls, before);
}

TEST(DispatchTest, TypesWithoutEntriesFallBack) {
  // Unregistered: no references, no change by Encrypt or Decrypt.
  NonReferencable nonref;
  nonref.set_string_data("n");
  EXPECT_TRUE(ComputeRefs(&nonref, AllRefTypes()).empty());
  FiuModuleExchange exchange;
  exchange.set_dp("{\"iv\":\"x\",\"str\":\"y\"}");
  exchange.mutable_unknown_fields()->AddVarint(77, 5);
  const std::string before = exchange.SerializePartialAsString();
  EXPECT_TRUE(Encrypt(&exchange).ok());
  EXPECT_EQ(exchange.SerializePartialAsString(), before);
  EXPECT_TRUE(Decrypt(&exchange).ok());
  EXPECT_EQ(exchange.SerializePartialAsString(), before);

  // Unregistered: the schema defaults.
  SetDefaultValues(&exchange, "", nullptr);
  EXPECT_EQ(exchange.controller(), "fiu_mod_controller_exchange");
  EXPECT_TRUE(exchange.has_seagent());
  EXPECT_EQ(exchange.dp(), "{\"iv\":\"x\",\"str\":\"y\"}");
}

TEST(DispatchTest, HookRunsAfterTheTypesOwnDefaultsWithTheSameArguments) {
  EXPECT_EQ(g_duplicate_add.code(), absl::StatusCode::kAlreadyExists);
  Network network;
  auto* db = reinterpret_cast<infra::DbTransaction*>(0x1000);  // only passed through
  const int before = g_hook.calls;
  SetDefaultValues(&network, "tenant-1", db);
  EXPECT_EQ(g_hook.calls, before + 1);
  EXPECT_TRUE(g_hook.member_ran_first);
  EXPECT_EQ(g_hook.tenant, "tenant-1");
  EXPECT_EQ(g_hook.db, db);

  // No hook for other types, and none once a Network is nested.
  Pool pool;
  SetDefaultValues(&pool, "", nullptr);
  EXPECT_EQ(g_hook.calls, before + 1);

  // Dispatch has frozen the table.
  auto late =
      PbDefaultRegistry::Add("kuvproto.Pool", [](Message&, std::string_view, infra::DbTransaction*) {});
  EXPECT_EQ(late.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(PbDefaultRegistry::Find("kuvproto.Pool"), nullptr);
}

TEST(DispatchDeathTest, AnEntryGivenAnotherTypeEndsTheProcess) {
  const Registries& r = GetRegistries();
  FiuFilter other;
  EXPECT_EXIT(r.set_default_values.at("kuvproto.FiuConfig")(other, "", nullptr),
              ::testing::ExitedWithCode(255),
              "extension registry: type mismatch: entry of kuvproto.FiuConfig called with a FiuFilter");
  EXPECT_EXIT(r.compute_ref.at("kuvproto.Referencable")(static_cast<const Message&>(other), AllRefTypes()),
              ::testing::ExitedWithCode(255),
              "type mismatch: entry of kuvproto.Referencable called with a FiuFilter");
  EXPECT_EXIT(r.encrypt.at("kuvproto.SSHSeDeployment")(other).IgnoreError(), ::testing::ExitedWithCode(255),
              "type mismatch: entry of kuvproto.SSHSeDeployment called with a FiuFilter");
}

// One answer of every dispatcher for a fresh message of `type`.
std::string Answers(const google::protobuf::Descriptor* type) {
  std::unique_ptr<Message> msg(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(type)->New());
  std::string out = std::to_string(ComputeRefs(msg.get(), AllRefTypes()).size()) + "|";
  SetDefaultValues(msg.get(), "", nullptr);
  out += Encrypt(msg.get()).ToString() + "|" + Decrypt(msg.get()).ToString() + "|";
  out += msg->SerializePartialAsString() + "|";
  for (const std::string& p : GetNoDiffMappings(type->full_name())) out += p + ",";
  return out;
}

TEST(DispatchTest, ManyThreadsGetTheAnswersOfOne) {
  std::vector<const google::protobuf::Descriptor*> types;
  for (const TypePlan* plan : GetPlans().registered) types.push_back(plan->type);
  for (const char* name : {"IpAddr", "Tag", "GslbSiteOpsObj", "FiuModuleExchange"}) {
    types.push_back(google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(name));
  }
  // The threads run first, while the schema-defaults operation still learns
  // most of these types.
  constexpr int kThreads = 8;
  std::vector<std::vector<std::string>> seen(kThreads);
  {
    std::atomic<int> ready{0};
    std::vector<std::jthread> threads;
    // Runs before the threads are joined: when one cannot start, those
    // already started must not wait for it for good.
    absl::Cleanup release = [&] { ready.store(kThreads); };
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        // Each thread walks the types from another starting point.
        for (size_t i = 0; i < types.size(); ++i)
          seen[t].push_back(Answers(types[(i + t * 97) % types.size()]));
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) {
    for (size_t i = 0; i < types.size(); ++i) {
      const size_t at = (i + t * 97) % types.size();
      ASSERT_EQ(seen[t][i], Answers(types[at])) << types[at]->full_name() << " on thread " << t;
    }
  }
}

}  // namespace
}  // namespace kuv::ext
