// The SE RPC proxy at the size its role is made for. First the cost of idle
// streams: RSS growth and threads with 4,000 connected stand-in SEs (one
// controller-to-SE stream each, its record and its queue's pop), beside the
// growth for 4,000 idle streams to a plain gRPC echo server, measured in a
// child process of its own (one process cannot hold the descriptors of
// both). Then, with all 4,000 SEs still connected, controller-to-SE round
// trips through the proxy (caller Invoke -> redis -> pop -> listener ->
// stream -> stand-in SE -> answer -> redis -> caller) against two same-run
// limits at the same concurrency: a direct gRPC bidirectional echo (one
// stream per caller) and a raw redis round trip (LPUSH/BRPOP there and
// back). Real redis servers, real sockets.

#include <benchmark/benchmark.h>
#include <glog/logging.h>
#include <grpcpp/grpcpp.h>

#include "absl/synchronization/mutex.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "controller/serpcproxy/serpcproxy.h"
#include "infra/datastore.h"
#include "infra/envelope.h"
#include "infra/se_token.h"
#include "infra/se_token_guard.h"
#include "infra/taskqueue.h"
#include "rpc/kuvrpc.h"
#include "test.pb.h"
#include "tests/support/fake_se.h"
#include "tests/support/se_standin.h"
#include "tests/support/servers.h"
#include "bench/bench_stack.h"
#include "bench/latency.h"

namespace {

using kuv::testing::RedisServer;
using kuv::testing::SeStandin;

// The echo limit: a callback-API bidi service that writes back what it reads.
class EchoReactor final : public grpc::ServerBidiReactor<SeProxyMessage, SeProxyMessage> {
 public:
  EchoReactor() { StartRead(&msg_); }
  void OnReadDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status::OK);
      return;
    }
    StartWrite(&msg_);
  }
  void OnWriteDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status::OK);
      return;
    }
    StartRead(&msg_);
  }
  void OnDone() override { delete this; }

 private:
  SeProxyMessage msg_;
};
class EchoService final : public SeProxyService::CallbackService {
  grpc::ServerBidiReactor<SeProxyMessage, SeProxyMessage>* Connect(grpc::CallbackServerContext*) override {
    return new EchoReactor();
  }
};

struct World {
  std::unique_ptr<RedisServer> shard, store;
  std::unique_ptr<kuv::infra::Taskqueue> proxy_tq, caller;
  std::unique_ptr<kuv::infra::RedisClient> raw;
  std::vector<std::jthread> responders;
  kuv::testing::RsaKeyPair key;
  std::unique_ptr<kuv::infra::SeTokenGuard> guard;
  kuv::controller::serpcproxy::ProxyServers proxy;
  EchoService echo_service;
  std::unique_ptr<grpc::Server> echo;
  int echo_port = 0;
  std::unique_ptr<SeStandin> se;
  std::unique_ptr<SeProxyService::Stub> se_stub;
  grpc::ClientContext se_ctx;
  std::unique_ptr<grpc::ClientReaderWriter<SeProxyMessage, SeProxyMessage>> se_rw;
  std::jthread se_answerer;
  // The idle SEs, connected for the rest of the run.
  std::vector<std::unique_ptr<SeStandin>> idle_ses;
  std::vector<std::unique_ptr<SeStandin::Stream>> idle_streams;

  std::string Token(const std::string& uuid) {
    auto priv = kuv::infra::ParseRsaPrivateKeyPem(key.PrivatePem());
    return *kuv::infra::SignSeToken(**priv, uuid, std::time(nullptr) + 3600);
  }
  std::string ProxyAddress() const { return "127.0.0.1:" + std::to_string(proxy.port); }
};

World& GetWorld() {
  static World* w = [] {
    auto* w = new World;
    std::string err;
    w->shard = RedisServer::Start({.config = {"maxclients 20000"}}, &err);
    w->store = RedisServer::Start(&err);
    if (!w->shard || !w->store) {
      std::fprintf(stderr, "redis: %s\n", err.c_str());
      std::exit(1);
    }
    kuv::bench::LoadScripts(*w->store, w->shard.get());
    auto make = [&](const char* node, const char* module, int pool) {
      return kuv::bench::MakeTaskqueue(node, module, pool, w->store->port(), w->shard->port());
    };
    google::SetStderrLogging(google::GLOG_ERROR);
    FLAGS_minloglevel = google::GLOG_WARNING;  // the proxy logs every stream at info level
    w->proxy_tq = make("proxy", "se_rpc_proxy", 4000);  // the role's pool size
    w->caller = make("caller", "bench", 256);
    w->raw = std::make_unique<kuv::infra::RedisClient>("127.0.0.1", w->shard->port(),
                                                       kuv::infra::RedisClientOptions{.pool_size = 256});
    for (int i = 0; i < 64; ++i) {
      w->responders.emplace_back([w](std::stop_token stop) {
        const std::vector<std::string> keys = {"bench:req"};
        while (!stop.stop_requested()) {
          auto r = w->raw->BRPop(keys, std::chrono::seconds(1));
          if (r.ok()) w->raw->LPush("bench:rsp:" + r->second, "pong").IgnoreError();
        }
      });
    }
    auto pub = kuv::infra::ParseRsaPublicKeyPem(w->key.PublicPem());
    w->guard = std::make_unique<kuv::infra::SeTokenGuard>(std::move(*pub));
    kuv::controller::serpcproxy::ProxyOptions po;
    po.debug_refresh = std::chrono::hours(1);
    po.cleanup_interval = std::chrono::hours(1);
    po.datastore = [] { return nullptr; };
    w->proxy = kuv::controller::serpcproxy::ServiceInitialize(*w->proxy_tq, *w->guard, 0, 0, po);
    if (!w->proxy.server) std::exit(1);

    grpc::ServerBuilder b;
    b.AddListeningPort("localhost:0", grpc::InsecureServerCredentials(), &w->echo_port);
    b.RegisterService(&w->echo_service);
    w->echo = b.BuildAndStart();

    // The SE that answers every controller task at once, on the thread
    // that reads it (as the echo server's client does).
    w->se = std::make_unique<SeStandin>(w->ProxyAddress(), "bench-se", w->Token("bench-se"));
    w->se_stub = SeProxyService::NewStub(grpc::CreateChannel(w->ProxyAddress(), grpc::InsecureChannelCredentials()));
    w->se_ctx.AddMetadata("grpctoken", w->Token("bench-se"));
    w->se_ctx.AddMetadata("queue", "test_rpc:bench-se");
    w->se_rw = w->se_stub->Connect(&w->se_ctx);
    w->se_answerer = std::jthread([w] {
      PingRsp rsp;
      rsp.set_status(0);
      rsp.set_i_am_alive("se");
      const std::string bytes = *kuv::infra::ProtobufSerialize(&rsp);
      SeProxyMessage task;
      while (w->se_rw->Read(&task)) {
        if (!w->se_rw->Write(w->se->Answer(task, bytes))) break;
      }
    });
    // Wait until the SE's stream is registered.
    for (int i = 0; i < 500; ++i) {
      auto stats = w->proxy.proxy->GetStreamStats({});
      if (stats.streams_size() == 1 && stats.streams(0).is_connected()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return w;
  }();
  return *w;
}

using kuv::bench::RunCalls;

void BM_RawRedisRoundTrip(benchmark::State& state) {
  World& w = GetWorld();
  static std::atomic<uint64_t> seq{0};
  RunCalls(state, [&] {
    const std::string id = std::to_string(seq++);
    if (!w.raw->LPush("bench:req", id).ok()) return false;
    const std::vector<std::string> keys = {"bench:rsp:" + id};
    return w.raw->BRPop(keys, std::chrono::seconds(5)).ok();
  });
}

void BM_DirectGrpcEcho(benchmark::State& state) {
  World& w = GetWorld();
  auto stub = SeProxyService::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(w.echo_port), grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  auto rw = stub->Connect(&ctx);
  SeProxyMessage out;
  out.set_message_type(SE_PROXY_MESSAGE_PROXY_TASK);
  out.set_se_uuid("bench-se");
  out.set_queue_name("test_rpc:bench-se");
  SeProxyMessage in;
  RunCalls(state, [&] { return rw->Write(out) && rw->Read(&in); });
  rw->WritesDone();
  rw->Finish().IgnoreError();
}

void BM_ProxyRoundTrip(benchmark::State& state) {
  World& w = GetWorld();
  kuv::rpc::CallContext ctx;
  ctx.metadata["uuid"] = "bench-se";
  PingReq req;
  req.set_uuid("bench");
  req.set_size_in_bytes(0);
  req.set_count(0);
  RunCalls(state, [&] {
    PingRsp rsp;
    return w.caller->Invoke(ctx, "/TestRpcService/Ping", req, &rsp).ok();
  });
}

// Alternating order: each concurrency runs the two limits and the proxy back
// to back, so drift hits all three alike.
BENCHMARK(BM_RawRedisRoundTrip)->Threads(1)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_DirectGrpcEcho)->Threads(1)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ProxyRoundTrip)->Threads(1)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RawRedisRoundTrip)->Threads(16)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_DirectGrpcEcho)->Threads(16)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ProxyRoundTrip)->Threads(16)->UseRealTime()->MinTime(2.0);

long RssKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}
int Threads() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) return static_cast<int>(std::strtol(line.c_str() + 8, nullptr, 10));
  }
  return 0;
}

// Idle streams to the echo server: RSS growth and threads, in a process
// that holds nothing else of note. Prints "echo <KiB> <threads>".
int EchoChild(int n) {
  EchoService service;
  int port = 0;
  grpc::ServerBuilder b;
  b.AddListeningPort("localhost:0", grpc::InsecureServerCredentials(), &port);
  b.RegisterService(&service);
  auto server = b.BuildAndStart();
  if (server == nullptr) return 1;
  // Warm up the library with one stream, as the proxy side is by its SE.
  std::vector<std::unique_ptr<grpc::ClientContext>> ctxs;
  std::vector<std::unique_ptr<grpc::ClientReaderWriter<SeProxyMessage, SeProxyMessage>>> streams;
  std::vector<std::unique_ptr<SeProxyService::Stub>> stubs;
  auto open = [&] {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    stubs.push_back(SeProxyService::NewStub(grpc::CreateCustomChannel(
        "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args)));
    ctxs.push_back(std::make_unique<grpc::ClientContext>());
    streams.push_back(stubs.back()->Connect(ctxs.back().get()));
    SeProxyMessage m;
    m.set_message_type(SE_PROXY_TEST_CONNECTION);
    m.set_se_uuid("x");
    m.set_queue_name("y");
    streams.back()->Write(m);  // so the server side of the stream exists
    streams.back()->Read(&m);
  };
  open();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long rss0 = RssKiB();
  const int threads0 = Threads();
  for (int i = 0; i < n; ++i) open();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::printf("echo %ld %d\n", RssKiB() - rss0, Threads() - threads0);
  std::fflush(stdout);
  std::_Exit(0);
}

// RSS growth per idle stream: n stand-in SEs with one controller-to-SE
// stream each (its record, its queue's pop and redis connection, the client
// side too), against n idle streams to the echo server (client side plus a
// bare server stream) measured by `self` in a child process. The SEs stay
// connected.
void MeasureIdleStreams(int n, const char* self) {
  World& w = GetWorld();
  std::vector<std::string> tokens;
  for (int i = 0; i < n; ++i) tokens.push_back(w.Token("idle-" + std::to_string(i)));
  std::this_thread::sleep_for(std::chrono::seconds(1));

  const long rss0 = RssKiB();
  const int threads0 = Threads();
  for (int i = 0; i < n; ++i) {
    const std::string uuid = "idle-" + std::to_string(i);
    w.idle_ses.push_back(std::make_unique<SeStandin>(w.ProxyAddress(), uuid, tokens[i]));
    w.idle_streams.push_back(w.idle_ses.back()->Open("test_rpc:" + uuid, {.read = false}));
  }
  int connected = 0;
  for (int t = 0; t < 1200; ++t) {
    connected = 0;
    const SeProxyInfoResponse stats = w.proxy.proxy->GetStreamStats({});
    for (const auto& s : stats.streams()) connected += s.is_connected() ? 1 : 0;
    if (connected >= n + 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long rss1 = RssKiB();
  const int threads1 = Threads();

  long echo_kib = 0;
  int echo_threads = 0;
  const std::string command = std::string(self) + " --idle_echo_child=" + std::to_string(n);
  if (FILE* child = popen(command.c_str(), "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, child) != nullptr) {
      if (std::sscanf(line, "echo %ld %d", &echo_kib, &echo_threads) == 2) break;
    }
    pclose(child);
  }

  std::printf("idle streams: %d stand-in SEs connected through the proxy (%d registered), %zu queues popped\n", n,
              connected - 1, w.proxy.proxy->BoundQueuesForTest());
  std::printf("  proxy: RSS +%ld KiB = %.1f KiB per stream, threads +%d\n", rss1 - rss0,
              static_cast<double>(rss1 - rss0) / n, threads1 - threads0);
  std::printf("  echo limit: RSS +%ld KiB = %.1f KiB per stream, threads +%d\n", echo_kib,
              static_cast<double>(echo_kib) / n, echo_threads);
  std::printf("  ratio proxy / echo per stream = %.2f\n",
              echo_kib > 0 ? static_cast<double>(rss1 - rss0) / static_cast<double>(echo_kib) : 0.0);
  std::fflush(stdout);
}

// Prints, per number in flight, the proxy against the echo and raw limits.
void PrintComparison(const kuv::bench::LatencyResults& results) {
  for (const char* t : {"1", "16"}) {
    const std::string suffix = std::string("/min_time:2.000/real_time/threads:") + t;
    auto raw = results.find("BM_RawRedisRoundTrip" + suffix);
    auto echo = results.find("BM_DirectGrpcEcho" + suffix);
    auto proxy = results.find("BM_ProxyRoundTrip" + suffix);
    if (raw == results.end() || echo == results.end() || proxy == results.end()) continue;
    std::printf("%s in flight: proxy %.0f calls/s, median %.1f us | grpc echo %.0f/s, %.1f us | raw redis %.0f/s, "
                "%.1f us | proxy/echo throughput %.3f, proxy/raw throughput %.3f; latency proxy/echo %.1f, "
                "proxy/raw %.1f\n",
                t, proxy->second.first, proxy->second.second, echo->second.first, echo->second.second,
                raw->second.first, raw->second.second, proxy->second.first / echo->second.first,
                proxy->second.first / raw->second.first, proxy->second.second / echo->second.second,
                proxy->second.second / raw->second.second);
  }
}

}  // namespace

int main(int argc, char** argv) {
  constexpr int kIdleSes = 4000;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--idle_echo_child=", 18) == 0) return EchoChild(std::atoi(argv[i] + 18));
  }
  // As the worker's main does: no lock-cycle check on every mutex the
  // library takes (its cost grows with the streams held open).
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  benchmark::Initialize(&argc, argv);
  GetWorld();
  MeasureIdleStreams(kIdleSes, argv[0]);
  std::printf("round trips with all %d idle SEs connected:\n", kIdleSes);
  kuv::bench::LatencyReporter reporter(PrintComparison);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::_Exit(0);  // the servers run for the life of the process
}
