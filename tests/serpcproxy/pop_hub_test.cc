// The SE RPC proxy's pop hub on real redis loaded with the project's queue
// scripts, reached through a relay that can hold back the traffic of the
// hub's lane connections: how a queue's pops end when they are stopped while
// a lane's BRPOP and the dequeue behind it are on their way, and what becomes
// of a task such a dequeue takes after the stop.
#include "controller/serpcproxy/pop_hub.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "infra/redis_client.h"
#include "infra/redis_scripts.h"
#include "infra/taskqueue.h"
#include "taskqueue.pb.h"
#include "tests/support/fixed_discovery.h"
#include "tests/support/listening_port.h"
#include "tests/support/log_capture.h"
#include "tests/support/servers.h"
#include "tests/support/taskqueue_stack.h"
#include "tests/support/wait.h"

namespace {

using Hub = kuv::controller::serpcproxy::PopHub;
using kuv::infra::ServerSideTaskHandler;
using kuv::testing::WaitFor;
using namespace std::chrono_literals;

// A TCP relay on loopback in front of one redis server. The connections
// that open with CLIENT ID (the hub's lanes, which learn their id first) can
// have what they send reach redis late, or what redis answers come back
// late; every other connection passes straight through.
class LaneDelayRelay {
 public:
  explicit LaneDelayRelay(int target_port) : target_port_(target_port) {
    acceptor_ = std::jthread([this](std::stop_token stop) { Accept(stop); });
  }
  ~LaneDelayRelay() {
    acceptor_.request_stop();
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (auto& c : conns_) {
        ::shutdown(c->client, SHUT_RDWR);
        ::shutdown(c->server, SHUT_RDWR);
      }
    }
    for (auto& c : conns_) {
      for (auto& t : c->threads) {
        t.request_stop();
        t.join();
      }
      ::close(c->client);
      ::close(c->server);
    }
  }

  int port() const { return listener_.port; }
  // Delays for what lanes send from now on, and for what redis answers them.
  std::atomic<std::chrono::milliseconds> request_delay{0ms};
  std::atomic<std::chrono::milliseconds> reply_delay{0ms};

 private:
  // Bytes of one direction, each chunk sent on at its due time, in order.
  struct Direction {
    std::mutex mu;
    std::condition_variable_any cv;
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> chunks;
    bool eof = false;
  };
  struct Conn {
    int client = -1, server = -1;
    std::atomic<bool> lane{false};
    std::atomic<bool> sorted{false};
    Direction up, down;
    std::vector<std::jthread> threads;
  };

  void Accept(std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{listener_.fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<uint16_t>(target_port_));
      if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      auto c = std::make_unique<Conn>();
      c->client = client;
      c->server = server;
      Conn* conn = c.get();
      c->threads.emplace_back([this, conn](std::stop_token) { Read(conn, conn->client, conn->up, true); });
      c->threads.emplace_back([this, conn](std::stop_token s) { Write(s, conn->server, conn->up); });
      c->threads.emplace_back([this, conn](std::stop_token) { Read(conn, conn->server, conn->down, false); });
      c->threads.emplace_back([this, conn](std::stop_token s) { Write(s, conn->client, conn->down); });
      std::lock_guard lock(mu_);
      conns_.push_back(std::move(c));
    }
  }

  void Read(Conn* conn, int fd, Direction& d, bool from_client) {
    static constexpr std::string_view kClientId = "*2\r\n$6\r\nCLIENT\r\n$2\r\nID\r\n";
    char buf[16384];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      std::string chunk(buf, static_cast<size_t>(n));
      if (from_client && !conn->sorted.exchange(true)) conn->lane = chunk.starts_with(kClientId);
      const auto delay = !conn->lane ? 0ms : from_client ? request_delay.load() : reply_delay.load();
      std::lock_guard lock(d.mu);
      d.chunks.emplace_back(std::chrono::steady_clock::now() + delay, std::move(chunk));
      d.cv.notify_all();
    }
    std::lock_guard lock(d.mu);
    d.eof = true;
    d.cv.notify_all();
  }

  void Write(std::stop_token stop, int fd, Direction& d) {
    std::unique_lock lock(d.mu);
    for (;;) {
      if (!d.cv.wait(lock, stop, [&] { return !d.chunks.empty() || d.eof; })) return;
      if (d.chunks.empty()) break;  // the other side has closed
      const auto due = d.chunks.front().first;
      if (std::chrono::steady_clock::now() < due) {
        d.cv.wait_until(lock, stop, due, [] { return false; });
        if (stop.stop_requested()) return;
        continue;
      }
      std::string chunk = std::move(d.chunks.front().second);
      d.chunks.pop_front();
      lock.unlock();
      size_t at = 0;
      while (at < chunk.size()) {
        const ssize_t n = ::send(fd, chunk.data() + at, chunk.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      lock.lock();
    }
    ::shutdown(fd, SHUT_WR);
  }

  const int target_port_;
  kuv::testing::ListeningPort listener_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> conns_;
  std::jthread acceptor_;  // last: stopped first
};

// What a binding's taker was given, by task uuid, in order.
struct Taken {
  std::mutex mu;
  std::vector<std::string> uuids;
  std::function<void(const std::string&)> on_take;  // runs on the hub's loop

  bool Has(const std::string& uuid) {
    std::lock_guard lock(mu);
    return std::find(uuids.begin(), uuids.end(), uuid) != uuids.end();
  }
  size_t size() {
    std::lock_guard lock(mu);
    return uuids.size();
  }
};

Hub::Taker TakerOf(const std::shared_ptr<Taken>& taken) {
  return [taken](const std::shared_ptr<ServerSideTaskHandler>& task) {
    if (task->GetTask() == nullptr) return Hub::Take::kGone;
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lock(taken->mu);
      taken->uuids.push_back(task->GetTask()->uuid());
      hook = taken->on_take;
    }
    if (hook) hook(task->GetTask()->uuid());
    return Hub::Take::kTaken;
  };
}

class PopHub : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NO_FATAL_FAILURE(kuv::testing::StartScriptedRedis(&store_, {&shard_}));
    relay_ = new LaneDelayRelay(shard_->port());
    ASSERT_NE(relay_->port(), 0);
    // The hub reaches the shard through the relay; the caller straight.
    hub_discovery_ = new kuv::testing::FixedDiscovery(relay_->port());
    caller_discovery_ = new kuv::testing::FixedDiscovery(shard_->port());
    hub_tq_ = kuv::testing::MakeTaskqueue(
                  {.node_uuid = "hub-node", .module_uuid = "se_rpc_proxy", .script_store_port = store_->port()},
                  *hub_discovery_)
                  .release();
    caller_ = kuv::testing::MakeTaskqueue(
                  {.node_uuid = "caller-node", .module_uuid = "test", .script_store_port = store_->port()},
                  *caller_discovery_)
                  .release();
    ASSERT_NE(hub_tq_, nullptr);
    ASSERT_NE(caller_, nullptr);
  }

  void SetUp() override { hub_ = std::make_unique<Hub>(*hub_tq_); }
  void TearDown() override {
    hub_.reset();
    relay_->request_delay = 0ms;
    relay_->reply_delay = 0ms;
  }

  kuv::infra::RedisClient& Shard() { return *caller_->ShardOf(queue_).client; }

  // Makes the test's queue as the proxy does: exclusive to the hub's node.
  void CreateQueue(const std::string& queue) {
    queue_ = queue;
    group_ = queue + "-se_rpc_proxy";
    const std::vector<std::string> keys = {queue_, group_, "1", hub_tq_->GetNodeUuid()};
    auto r = kuv::infra::RunScript(Shard(), hub_tq_->scripts(), "create_queue_v2", keys);
    ASSERT_TRUE(r.ok() || kuv::infra::IsRedisNil(r.status())) << r.status();
  }

  void Enqueue(const std::string& uuid) {
    auto task = std::make_unique<TaskBase>();
    task->set_uuid(uuid);
    task->set_sender_node_uuid("caller-node");
    task->set_type(TASK_TYPE_REQUEST);
    task->mutable_request()->set_method(1);
    task->mutable_request()->set_method_name("Ping");
    kuv::infra::ClientSideTaskHandler call(caller_, std::move(task), queue_, /*exclusive=*/true, 30);
    ASSERT_TRUE(call.EnqueueTask().ok());
  }

  // Clients blocked in redis now (the hub's lanes in their BRPOPs: nothing
  // else here pops).
  long long Blocked() {
    auto info = Shard().Do({"INFO", "clients"});
    if (!info.ok()) return -1;
    const std::string text = info->str;
    const auto at = text.find("blocked_clients:");
    return at == std::string::npos ? -1 : std::atoll(text.c_str() + at + std::strlen("blocked_clients:"));
  }

  // Binds the queue and has it take two tasks: the first notice moves it to
  // the hot lane, the second to a solo lane, whose BRPOP then waits in redis
  // with the dequeue behind it.
  std::shared_ptr<Hub::Binding> BindOnSoloLane(const std::shared_ptr<Taken>& taken) {
    auto binding = hub_->Bind(queue_, group_, TakerOf(taken));
    for (int i = 0; i < 2; ++i) {
      Enqueue(queue_ + "-warm-" + std::to_string(i));
      EXPECT_TRUE(WaitFor([&] { return taken->size() == static_cast<size_t>(i + 1); }));
    }
    EXPECT_TRUE(WaitFor([&] { return Blocked() == 1; }));
    return binding;
  }

  static inline kuv::testing::RedisServer* store_ = nullptr;
  static inline kuv::testing::RedisServer* shard_ = nullptr;
  static inline LaneDelayRelay* relay_ = nullptr;
  static inline kuv::testing::FixedDiscovery* hub_discovery_ = nullptr;
  static inline kuv::testing::FixedDiscovery* caller_discovery_ = nullptr;
  static inline kuv::infra::Taskqueue* hub_tq_ = nullptr;
  static inline kuv::infra::Taskqueue* caller_ = nullptr;

  std::unique_ptr<Hub> hub_;
  std::string queue_, group_;
};

// The unbind's CLIENT UNBLOCK reaches redis before the solo lane's BRPOP
// (held back on its way): the BRPOP must still end, or it blocks on the
// queue's notice list for good and takes the notices of the queue's next
// binding, whose tasks the old binding's dequeue then takes for nobody.
TEST_F(PopHub, AStopWhoseUnblockOvertakesTheSoloLanesBrpopStillEndsThatBrpop) {
  ASSERT_NO_FATAL_FAILURE(CreateQueue("pophub:overtaken"));
  auto taken = std::make_shared<Taken>();
  auto first = BindOnSoloLane(taken);
  ASSERT_EQ(taken->size(), 2u);

  // Taking the next task re-arms the lane: that BRPOP and its dequeue reach
  // redis only after the unbind below has sent its unblock.
  relay_->request_delay = 1500ms;
  std::promise<void> third_taken;
  {
    std::lock_guard lock(taken->mu);
    taken->on_take = [&third_taken](const std::string& uuid) {
      if (uuid.ends_with("-third")) third_taken.set_value();
    };
  }
  Enqueue(queue_ + "-third");
  ASSERT_EQ(third_taken.get_future().wait_for(10s), std::future_status::ready);
  std::vector<std::shared_ptr<ServerSideTaskHandler>> untaken;
  ASSERT_TRUE(hub_->Unbind(first, 10s, &untaken));
  EXPECT_TRUE(untaken.empty());
  relay_->request_delay = 0ms;
  // Nothing of the old binding waits in redis any more.
  EXPECT_TRUE(WaitFor([&] { return Blocked() == 0; })) << Blocked() << " BRPOP(s) still blocked";

  // The queue's next binding gets what is queued after it listens.
  auto next_taken = std::make_shared<Taken>();
  auto second = hub_->Bind(queue_, group_, TakerOf(next_taken));
  ASSERT_TRUE(WaitFor([&] { return Blocked() == 1; }));
  Enqueue(queue_ + "-after");
  EXPECT_TRUE(WaitFor([&] { return next_taken->Has(queue_ + "-after"); }, 15s));
  EXPECT_FALSE(taken->Has(queue_ + "-after"));
  EXPECT_TRUE(WaitFor([&] {
    const auto held = kuv::testing::ReadQueue(Shard(), queue_);
    return held.in_flight == 0 && held.waiting.empty();
  }));
}

// The answer of a solo lane's dequeue comes only after the stop gave up
// waiting for it: what it took goes back to the head of the queue, and the
// queue's live binding takes it.
TEST_F(PopHub, ADequeueAnsweredAfterItsStopEndedHandsItsTasksToTheQueuesNextBinding) {
  kuv::testing::LogCapture log;
  ASSERT_NO_FATAL_FAILURE(CreateQueue("pophub:late"));
  auto taken = std::make_shared<Taken>();
  auto first = BindOnSoloLane(taken);
  ASSERT_EQ(taken->size(), 2u);

  // The notice is popped and the dequeue behind it takes the task in redis
  // at once; their answers come back long after the stop's wait has ended.
  relay_->reply_delay = 5s;
  Enqueue(queue_ + "-late");
  ASSERT_TRUE(WaitFor([&] {
    const auto held = kuv::testing::ReadQueue(Shard(), queue_);
    return held.in_flight == 1 && held.waiting.empty();
  }));
  std::vector<std::shared_ptr<ServerSideTaskHandler>> untaken;
  ASSERT_TRUE(hub_->Unbind(first, 10s, &untaken));
  ASSERT_TRUE(untaken.empty()) << "the dequeue answered within the stop's wait";
  relay_->reply_delay = 0ms;
  // Back on the queue, its uuid back in the queue's index: a second task of
  // that uuid is refused meanwhile.
  // (The line is written as the hand-back is sent, before redis applies it.)
  ASSERT_TRUE(WaitFor([&] { return log.Contains(google::GLOG_WARNING, "task(s) handed back to the queue"); }, 20s));
  EXPECT_TRUE(WaitFor([&] {
    auto indexed = Shard().Do({"SISMEMBER", "quuids:" + queue_, queue_ + "-late"});
    return indexed.ok() && indexed->integer == 1;
  })) << "the handed-back task's uuid is not in its queue's index";

  auto next_taken = std::make_shared<Taken>();
  auto second = hub_->Bind(queue_, group_, TakerOf(next_taken));
  EXPECT_TRUE(WaitFor([&] { return next_taken->Has(queue_ + "-late"); }, 20s));
  EXPECT_FALSE(taken->Has(queue_ + "-late"));
  EXPECT_TRUE(log.Contains(google::GLOG_WARNING, "[popHub] [queue: " + queue_ +
                                                     "] a dequeue answered after its pops stopped: 1 popped "
                                                     "task(s) handed back to the queue"));
  // Taken once: acknowledged, and nothing left in redis.
  EXPECT_TRUE(WaitFor([&] {
    const auto held = kuv::testing::ReadQueue(Shard(), queue_);
    return held.in_flight == 0 && held.waiting.empty();
  }));
  EXPECT_EQ(next_taken->size(), 1u);
}

// Many lists waited on at once share a few connections of the hub: each
// wait gets the element pushed on its own list (told apart by its text),
// pushed before or after the wait began, and a wait whose list gets none
// ends at its deadline with none.
TEST_F(PopHub, WaitsOnManyListsShareAFewConnectionsAndEachGetsItsOwnElement) {
  constexpr int kWaits = 600;
  struct Got {
    std::mutex mu;
    std::map<std::string, std::optional<std::string>> by_list;
  };
  auto got = std::make_shared<Got>();
  auto client = hub_tq_->ShardOf("q").client;
  const auto list = [](int i) { return "q:rsp-many-" + std::to_string(i); };
  // The first ones' elements are there before their waits begin.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(Shard().Do({"LPUSH", list(i), "early-" + std::to_string(i)}).ok());
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (int i = 0; i < kWaits; ++i) {
    hub_->AwaitElement(client, list(i), deadline, [got, l = list(i)](std::optional<std::string> element) {
      std::lock_guard lock(got->mu);
      got->by_list[l] = std::move(element);
    });
  }
  hub_->AwaitElement(client, "q:rsp-none", std::chrono::steady_clock::now() + 500ms,
                     [got](std::optional<std::string> element) {
                       std::lock_guard lock(got->mu);
                       got->by_list["q:rsp-none"] = element.value_or("<none>");
                     });
  ASSERT_TRUE(WaitFor([&] { return hub_->AwaitingForTest() >= kWaits - 10; }, 20s)) << hub_->AwaitingForTest();
  // Reply lanes of at most kListsPerLane lists each, and the command
  // connection.
  EXPECT_LE(hub_->ConnectionsForTest(), (kWaits + Hub::kListsPerLane - 1) / Hub::kListsPerLane + 1);
  for (int i = 10; i < kWaits; ++i) ASSERT_TRUE(Shard().Do({"LPUSH", list(i), "late-" + std::to_string(i)}).ok());
  const auto count = [&] {
    std::lock_guard lock(got->mu);
    return got->by_list.size();
  };
  ASSERT_TRUE(WaitFor([&] { return count() == static_cast<size_t>(kWaits) + 1; }, 30s)) << count();
  std::lock_guard lock(got->mu);
  for (int i = 0; i < kWaits; ++i) {
    EXPECT_EQ(got->by_list[list(i)], (i < 10 ? "early-" : "late-") + std::to_string(i)) << i;
  }
  EXPECT_EQ(got->by_list["q:rsp-none"], "<none>");
  EXPECT_EQ(hub_->AwaitingForTest(), 0u);
}

}  // namespace
