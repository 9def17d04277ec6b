// The SE RPC proxy at fleet scale. First the cost of idle SEs: with 1,000,
// 4,000 and 10,000 stand-in SEs connected (one controller-to-SE stream each,
// held by child processes so that this process is the proxy's alone), the
// proxy's redis connections, descriptors, threads, RSS growth per SE and
// idle CPU, beside the RSS growth per stream of a plain gRPC echo server (a
// child process of its own, its clients in another). Then, with all 10,000
// SEs still connected, controller-to-SE round trips through the proxy
// (caller Invoke -> redis -> pop -> listener -> stream -> stand-in SE ->
// answer -> redis -> caller) at 1 and 16 in flight, against the same-run
// sum of a task-queue call to a worker of the test role and a direct gRPC
// bidirectional echo at the same concurrency. Last, the proxy's threads
// and redis connections while 2,000 SEs' requests (--waiting) wait for
// replies that do not come, beside their count before. Real redis
// servers, real sockets.

#include <benchmark/benchmark.h>
#include <glog/logging.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "absl/synchronization/mutex.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "controller/serpcproxy/pop_hub.h"
#include "controller/serpcproxy/serpcproxy.h"
#include "controller/test/test_service.h"
#include "infra/datastore.h"
#include "infra/envelope.h"
#include "infra/local_grpc_server.h"
#include "infra/se_token.h"
#include "infra/se_token_guard.h"
#include "infra/taskqueue.h"
#include "rpc/kuvrpc.h"
#include "test.pb.h"
#include "tests/support/fake_se.h"
#include "tests/support/se_standin.h"
#include "bench/bench_stack.h"
#include "bench/latency.h"
#include "tests/support/servers.h"

extern char** environ;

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

// Reads of this process's own state.
long ProcStatusField(const char* field) {
  std::ifstream in("/proc/self/status");
  const size_t n = std::strlen(field);
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, n, field) == 0) return std::strtol(line.c_str() + n, nullptr, 10);
  }
  return 0;
}
long RssKiB() { return ProcStatusField("VmRSS:"); }
int Threads() { return static_cast<int>(ProcStatusField("Threads:")); }
int Descriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}
// CPU time of this process (user and system), in seconds.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Idle CPU of this process over window, in percent of one core.
double IdleCpuPercent(std::chrono::seconds window) {
  const double c0 = CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(window);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return 100.0 * (CpuSeconds() - c0) / secs;
}

// CPU seconds of this process's threads, summed by whether the gRPC
// library runs them (its threads name themselves) or not.
struct CpuSplit {
  double grpc = 0;
  double own = 0;
};
CpuSplit ThreadCpuSeconds() {
  static const long ticks = sysconf(_SC_CLK_TCK);
  static const char* const kGrpcThreads[] = {"nexting_thread", "event_engine", "grpc_global_tim", "default-executo",
                                             "timer_manager",  "resolver-execut", "grpcpp_sync_ser"};
  CpuSplit out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm_in(e.path() / "comm");
    std::string comm;
    std::getline(comm_in, comm);
    std::ifstream stat_in(e.path() / "stat");
    const std::string stat((std::istreambuf_iterator<char>(stat_in)), std::istreambuf_iterator<char>());
    // utime and stime are fields 14 and 15, counted after the ")" that
    // ends the thread's name.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string f;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
      if (i == 14) utime = std::atol(f.c_str());
      if (i == 15) stime = std::atol(f.c_str());
    }
    const double secs = static_cast<double>(utime + stime) / static_cast<double>(ticks);
    bool grpc = false;
    for (const char* g : kGrpcThreads) grpc = grpc || comm == g;
    (grpc ? out.grpc : out.own) += secs;
  }
  return out;
}

// Idle CPU over window in percent of one core, all of it and split as
// ThreadCpuSeconds splits it.
struct IdleCpu {
  double total = 0, grpc = 0, own = 0;
};
IdleCpu MeasureIdleCpu(std::chrono::seconds window) {
  const CpuSplit s0 = ThreadCpuSeconds();
  const double c0 = CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(window);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const CpuSplit s1 = ThreadCpuSeconds();
  return {100.0 * (CpuSeconds() - c0) / secs, 100.0 * (s1.grpc - s0.grpc) / secs, 100.0 * (s1.own - s0.own) / secs};
}

void RaiseDescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// A child process of this binary whose stdout is read line by line; killed
// with the parent's end or by Stop.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe(fds) != 0) kuv::bench::Fail("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) kuv::bench::Fail("spawn");
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out_ = fdopen(fds[0], "r");
  }
  ~Child() { Stop(); }
  // The next line the child prints ("" at its end).
  std::string Line() {
    char buf[512];
    if (out_ == nullptr || std::fgets(buf, sizeof buf, out_) == nullptr) return "";
    return buf;
  }
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (out_ != nullptr) fclose(out_);
    out_ = nullptr;
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

std::string Self() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// Child: count idle streams to address, each on a connection of its own, as
// stand-in SEs "idle-<first>"... with tokens signed by the key in key_file,
// or (no key) plain streams to the echo server. Prints "ready" once every
// stream is open, then holds them until killed.
int IdleClientsChild(const std::string& address, int first, int count, const std::string& key_file) {
  RaiseDescriptorLimit();
  // The streams have no reader: a thread that waits on a completion queue
  // drives the library's I/O, so the connections answer the proxy's
  // keepalive pings as an SE's do.
  static grpc::CompletionQueue cq;
  static std::thread poller([] {
    for (;;) {
      void* tag = nullptr;
      bool ok = false;
      cq.AsyncNext(&tag, &ok, std::chrono::system_clock::now() + std::chrono::seconds(1));
    }
  });
  std::vector<std::unique_ptr<SeStandin>> ses;
  std::vector<std::unique_ptr<SeStandin::Stream>> streams;
  if (!key_file.empty()) {
    std::ifstream in(key_file);
    const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto priv = kuv::infra::ParseRsaPrivateKeyPem(pem);
    if (!priv.ok()) return 1;
    for (int i = first; i < first + count; ++i) {
      const std::string uuid = "idle-" + std::to_string(i);
      auto token = kuv::infra::SignSeToken(**priv, uuid, std::time(nullptr) + 3600);
      if (!token.ok()) return 1;
      ses.push_back(std::make_unique<SeStandin>(address, uuid, *token));
      streams.push_back(ses.back()->Open("test_rpc:" + uuid, {.read = false}));
    }
  } else {
    std::vector<std::unique_ptr<SeProxyService::Stub>> stubs;
    std::vector<std::unique_ptr<grpc::ClientContext>> ctxs;
    std::vector<std::unique_ptr<grpc::ClientReaderWriter<SeProxyMessage, SeProxyMessage>>> rws;
    for (int i = 0; i < count; ++i) {
      grpc::ChannelArguments args;
      args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
      stubs.push_back(
          SeProxyService::NewStub(grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args)));
      ctxs.push_back(std::make_unique<grpc::ClientContext>());
      rws.push_back(stubs.back()->Connect(ctxs.back().get()));
      SeProxyMessage m;
      m.set_message_type(SE_PROXY_TEST_CONNECTION);
      m.set_se_uuid("x");
      m.set_queue_name("y");
      rws.back()->Write(m);  // so the server side of the stream exists
      rws.back()->Read(&m);
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) pause();
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) pause();
}

// Child: count stand-in SEs "wait-<i>", each on a connection of its own
// with its se-to-controller stream, each sending one Ping to a controller
// queue that nobody serves, whose reply it waits for for two minutes.
// Prints "ready" once every request is sent, then holds the streams until
// killed.
int WaitingClientsChild(const std::string& address, int count, const std::string& key_file) {
  RaiseDescriptorLimit();
  std::ifstream in(key_file);
  const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto priv = kuv::infra::ParseRsaPrivateKeyPem(pem);
  if (!priv.ok()) return 1;
  PingReq req;
  req.set_uuid("waiting");
  req.set_size_in_bytes(0);
  req.set_count(0);
  const std::string bytes = *kuv::infra::ProtobufSerialize(&req);
  std::vector<std::unique_ptr<SeStandin>> ses;
  std::vector<std::unique_ptr<SeStandin::Stream>> streams;
  for (int i = 0; i < count; ++i) {
    const std::string uuid = "wait-" + std::to_string(i);
    auto token = kuv::infra::SignSeToken(**priv, uuid, std::time(nullptr) + 3600);
    if (!token.ok()) return 1;
    ses.push_back(std::make_unique<SeStandin>(address, uuid, *token));
    streams.push_back(ses.back()->Open(ses.back()->SeToControllerQueue()));
    if (!streams.back()->Send(ses.back()->Request("test_rpc_proxy_eight", "Ping", bytes, 120))) return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) pause();
}

// Child: a plain gRPC echo server with the SE-facing keepalive of the
// proxy (it pings every idle connection every 10 s); prints its RSS growth,
// threads, descriptors and idle CPU for count idle streams that a child of
// its own holds: "echo <KiB> <threads> <descriptors> <CPU %>".
int EchoServerChild(int count) {
  RaiseDescriptorLimit();
  EchoService service;
  int port = 0;
  grpc::ServerBuilder b;
  b.AddListeningPort("localhost:0", grpc::InsecureServerCredentials(), &port);
  for (const kuv::infra::GrpcChannelArg& arg : kuv::infra::SeKeepaliveChannelArgs()) {
    b.AddChannelArgument(arg.name, arg.value);
  }
  b.RegisterService(&service);
  auto server = b.BuildAndStart();
  if (server == nullptr) return 1;
  const std::string address = "127.0.0.1:" + std::to_string(port);
  {
    // Warm up the library with one stream, as the proxy is by its SE.
    Child warm({Self(), "--idle_clients_child=" + address, "--first=0", "--count=1"});
    warm.Line();
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long rss0 = RssKiB();
  const int threads0 = Threads();
  const int fds0 = Descriptors();
  Child clients({Self(), "--idle_clients_child=" + address, "--first=0", "--count=" + std::to_string(count)});
  if (clients.Line().rfind("ready", 0) != 0) return 1;
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const IdleCpu cpu = MeasureIdleCpu(std::chrono::seconds(10));
  const long rss = RssKiB() - rss0;
  const int threads = Threads() - threads0, fds = Descriptors() - fds0;
  // Its clients end before the line goes out: the parent kills this child
  // once it has read it, and the clients would outlive it.
  clients.Stop();
  std::printf("echo %ld %d %d %.2f %.2f\n", rss, threads, fds, cpu.total, cpu.grpc);
  std::fflush(stdout);
  ::kuv::testing::CleanUpTestProcess();
  std::_Exit(0);
}

struct World {
  std::unique_ptr<RedisServer> shard, store;
  std::unique_ptr<kuv::infra::Taskqueue> proxy_tq, caller, server;
  std::unique_ptr<kuv::infra::RedisClient> look;
  kuv::testing::RsaKeyPair key;
  std::string key_file;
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
  // The idle SEs, held by children for the rest of the run.
  std::vector<std::unique_ptr<Child>> idle_children;
  int idle = 0;

  std::string Token(const std::string& uuid) {
    auto priv = kuv::infra::ParseRsaPrivateKeyPem(key.PrivatePem());
    return *kuv::infra::SignSeToken(**priv, uuid, std::time(nullptr) + 3600);
  }
  std::string ProxyAddress() const { return "127.0.0.1:" + std::to_string(proxy.port); }
  // The proxy's redis connections, counted by the server: every client it
  // lists less those of the caller, the test worker and the one asking.
  long long ProxyRedisConnections() {
    auto r = look->Do({"CLIENT", "LIST"});
    if (!r.ok()) return -1;
    long long n = static_cast<long long>(std::count(r->str.begin(), r->str.end(), '\n'));
    for (auto* tq : {caller.get(), server.get()}) n -= tq->ShardOf("q").client->PoolStats().total_conns;
    return n - 1;
  }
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
    // The task-queue limit: a worker of the test role serving Ping.
    kuv::controller::test::TestServiceInitialize();
    w->server = make("server", "test", 256);
    w->server->Run();
    w->look = std::make_unique<kuv::infra::RedisClient>("127.0.0.1", w->shard->port(),
                                                        kuv::infra::RedisClientOptions{.pool_size = 1});
    auto pub = kuv::infra::ParseRsaPublicKeyPem(w->key.PublicPem());
    w->guard = std::make_unique<kuv::infra::SeTokenGuard>(std::move(*pub));
    // In a folder of its own (gone at exit): a name of the shared temporary
    // folder is one another user can make first, a link to any file.
    const std::string key_dir = kuv::testing::MakeTestDir("kuv-bench-", &err);
    if (key_dir.empty()) {
      std::fprintf(stderr, "%s\n", err.c_str());
      std::exit(1);
    }
    w->key_file = key_dir + "/se_key.pem";
    {
      std::ofstream out(w->key_file);
      out << w->key.PrivatePem();
    }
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

void BM_TaskqueueCall(benchmark::State& state) {
  World& w = GetWorld();
  kuv::rpc::CallContext ctx;
  PingReq req;
  req.set_uuid("bench");
  req.set_size_in_bytes(0);
  req.set_count(0);
  RunCalls(state, [&] {
    PingRsp rsp;
    return w.caller->Invoke(ctx, "/TestRpcService/Ping", req, &rsp).ok();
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
BENCHMARK(BM_TaskqueueCall)->Threads(1)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_DirectGrpcEcho)->Threads(1)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ProxyRoundTrip)->Threads(1)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_TaskqueueCall)->Threads(16)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_DirectGrpcEcho)->Threads(16)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ProxyRoundTrip)->Threads(16)->UseRealTime()->MinTime(2.0);

struct Baseline {
  long rss = 0;
  int threads = 0;
  int fds = 0;
  long long redis = 0;
  double cpu = 0;
};

// One fleet row: the idle SEs brought to n (children open the streams),
// then the proxy's redis connections, descriptors, threads, RSS growth per
// SE and idle CPU, beside the echo server's growth per stream for n.
void FleetRow(int n, const Baseline& base) {
  World& w = GetWorld();
  const int add = n - w.idle;
  w.idle_children.push_back(std::make_unique<Child>(std::vector<std::string>{
      Self(), "--idle_clients_child=" + w.ProxyAddress(), "--first=" + std::to_string(w.idle),
      "--count=" + std::to_string(add), "--key_file=" + w.key_file}));
  if (w.idle_children.back()->Line().rfind("ready", 0) != 0) kuv::bench::Fail("idle SEs did not connect");
  w.idle = n;
  int connected = 0;
  for (int t = 0; t < 1800; ++t) {
    connected = 0;
    const SeProxyInfoResponse stats = w.proxy.proxy->GetStreamStats({});
    for (const auto& s : stats.streams()) connected += s.is_connected() ? 1 : 0;
    if (connected >= n + 1 && w.proxy.proxy->BoundQueuesForTest() >= static_cast<size_t>(n + 1)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));  // settle
  const IdleCpu idle = MeasureIdleCpu(std::chrono::seconds(10));
  const double cpu = idle.total;
  const long rss = RssKiB() - base.rss;
  const int threads = Threads() - base.threads;
  const int fds = Descriptors() - base.fds;
  const long long redis = w.ProxyRedisConnections();

  long echo_kib = 0;
  int echo_threads = 0, echo_fds = 0;
  double echo_cpu = 0, echo_grpc_cpu = 0;
  {
    Child echo({Self(), "--echo_server_child=" + std::to_string(n)});
    for (std::string line = echo.Line(); !line.empty(); line = echo.Line()) {
      if (std::sscanf(line.c_str(), "echo %ld %d %d %lf %lf", &echo_kib, &echo_threads, &echo_fds, &echo_cpu,
                      &echo_grpc_cpu) == 5) {
        break;
      }
    }
  }
  const double per_se = static_cast<double>(rss) / n;
  const double echo_per = echo_kib > 0 ? static_cast<double>(echo_kib) / n : 0.0;
  std::printf("fleet %5d idle SEs (%d streams registered, %zu queues popped): redis connections %lld (%lld at 0), "
              "descriptors +%d, threads +%d, RSS +%ld KiB = %.1f KiB per SE, idle CPU %.2f %% of a core "
              "(%.2f %% at 0)\n",
              n, connected - 1, w.proxy.proxy->BoundQueuesForTest(), redis, base.redis, fds, threads, rss, per_se,
              cpu, base.cpu);
  std::printf("      echo server, %d idle streams: descriptors +%d, threads +%d, RSS +%ld KiB = %.1f KiB per stream, "
              "idle CPU %.2f %% of a core; ratio proxy / echo RSS per stream = %.2f, idle CPU proxy - echo = %.2f %%\n",
              n, echo_fds, echo_threads, echo_kib, echo_per, echo_cpu, echo_per > 0 ? per_se / echo_per : 0.0,
              cpu - echo_cpu);
  // What the idle CPU is made of: the gRPC library's own threads (which
  // answer and send the keepalive pings of every connection, as the echo
  // server's do) and every other thread of this process (the proxy's pops,
  // listeners and loops, and the benchmark's idle callers).
  std::printf("      idle CPU by thread (clock ticks of the threads alive at the end): proxy process: gRPC library "
              "threads %.2f %%, the proxy's own and the benchmark's threads %.2f %%; echo server: gRPC library "
              "threads %.2f %% (of %.2f %%)\n",
              idle.grpc, idle.own, echo_grpc_cpu, echo_cpu);
  std::fflush(stdout);
}

// Prints, per number in flight, the proxy against the sum of the two limits.
void PrintComparison(const kuv::bench::LatencyResults& results) {
  for (const char* t : {"1", "16"}) {
    const std::string suffix = std::string("/min_time:2.000/real_time/threads:") + t;
    auto tq = results.find("BM_TaskqueueCall" + suffix);
    auto echo = results.find("BM_DirectGrpcEcho" + suffix);
    auto proxy = results.find("BM_ProxyRoundTrip" + suffix);
    if (tq == results.end() || echo == results.end() || proxy == results.end()) continue;
    const double limit = tq->second.second + echo->second.second;
    std::printf("%s in flight: proxy %.0f calls/s, median %.1f us | task-queue call %.0f/s, %.1f us | grpc echo "
                "%.0f/s, %.1f us | ratio proxy / (task-queue call + echo) median latency = %.3f\n",
                t, proxy->second.first, proxy->second.second, tq->second.first, tq->second.second,
                echo->second.first, echo->second.second, proxy->second.second / limit);
  }
}

// The same comparison with the three kinds of call interleaved: rounds of
// a short window of each in turn, so that a machine whose load drifts
// within the run weighs on the proxy and its two limits alike.
// The SEs' requests that wait for their replies: n SEs (a child holds
// them) each send one request that nobody answers; while they wait, the
// proxy's threads and redis connections beside their count before.
void WaitingRow(int n) {
  World& w = GetWorld();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const int threads0 = Threads();
  const long long redis0 = w.ProxyRedisConnections();
  Child child({Self(), "--waiting_clients_child=" + w.ProxyAddress(), "--count=" + std::to_string(n),
               "--key_file=" + w.key_file});
  if (child.Line().rfind("ready", 0) != 0) kuv::bench::Fail("waiting SEs did not connect");
  for (int t = 0; t < 1200 && w.proxy.proxy->hub().AwaitingForTest() < static_cast<size_t>(n); ++t) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // settle
  const int threads = Threads();
  const long long redis = w.ProxyRedisConnections();
  std::printf("waiting requests: %zu of %d SEs' requests wait for their replies: proxy threads %d (before %d, +%d), "
              "proxy redis connections %lld (before %lld, +%lld)\n",
              w.proxy.proxy->hub().AwaitingForTest(), n, threads, threads0, threads - threads0, redis, redis0,
              redis - redis0);
  child.Stop();
}

void InterleavedComparison(int threads, int rounds, std::chrono::milliseconds window) {
  World& w = GetWorld();
  enum Kind { kTaskqueue, kEcho, kProxy };
  struct EchoStream {
    std::unique_ptr<SeProxyService::Stub> stub;
    grpc::ClientContext ctx;
    std::unique_ptr<grpc::ClientReaderWriter<SeProxyMessage, SeProxyMessage>> rw;
  };
  std::vector<std::unique_ptr<EchoStream>> echoes;
  for (int t = 0; t < threads; ++t) {
    auto e = std::make_unique<EchoStream>();
    e->stub = SeProxyService::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(w.echo_port), grpc::InsecureChannelCredentials()));
    e->rw = e->stub->Connect(&e->ctx);
    echoes.push_back(std::move(e));
  }
  PingReq req;
  req.set_uuid("bench");
  req.set_size_in_bytes(0);
  req.set_count(0);
  SeProxyMessage out;
  out.set_message_type(SE_PROXY_MESSAGE_PROXY_TASK);
  out.set_se_uuid("bench-se");
  out.set_queue_name("test_rpc:bench-se");
  std::vector<double> us[3];
  size_t failed = 0;
  std::mutex mu;
  for (int r = 0; r < rounds; ++r) {
    for (Kind kind : {kTaskqueue, kEcho, kProxy}) {
      const auto end = std::chrono::steady_clock::now() + window;
      std::vector<std::thread> pool;
      for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t, kind] {
          kuv::rpc::CallContext ctx;
          if (kind == kProxy) ctx.metadata["uuid"] = "bench-se";
          std::vector<double> mine;
          size_t bad = 0;
          SeProxyMessage in;
          while (std::chrono::steady_clock::now() < end) {
            const auto t0 = std::chrono::steady_clock::now();
            bool ok = false;
            if (kind == kEcho) {
              ok = echoes[t]->rw->Write(out) && echoes[t]->rw->Read(&in);
            } else {
              PingRsp rsp;
              ok = w.caller->Invoke(ctx, "/TestRpcService/Ping", req, &rsp).ok();
            }
            mine.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
            bad += ok ? 0 : 1;
          }
          std::lock_guard lock(mu);
          us[kind].insert(us[kind].end(), mine.begin(), mine.end());
          failed += bad;
        });
      }
      for (auto& th : pool) th.join();
    }
  }
  for (auto& e : echoes) {
    e->rw->WritesDone();
    e->rw->Finish().IgnoreError();
  }
  auto median = [](std::vector<double>& v) {
    if (v.empty()) return 0.0;
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  const double tq = median(us[kTaskqueue]), echo = median(us[kEcho]), proxy = median(us[kProxy]);
  std::printf("%d in flight, interleaved (%d rounds of %lld ms of each; %zu, %zu, %zu calls; %zu failed): proxy "
              "median %.1f us | task-queue call %.1f us | grpc echo %.1f us | ratio proxy / (task-queue call + echo) "
              "median latency = %.3f\n",
              threads, rounds, static_cast<long long>(window.count()), us[kProxy].size(), us[kTaskqueue].size(),
              us[kEcho].size(), failed, proxy, tq, echo, tq + echo > 0 ? proxy / (tq + echo) : 0.0);
  std::fflush(stdout);
}

std::string Flag(int argc, char** argv, const char* name) {
  const size_t n = std::strlen(name);
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], name, n) == 0 && argv[i][n] == '=') return argv[i] + n + 1;
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  if (std::string a = Flag(argc, argv, "--idle_clients_child"); !a.empty()) {
    return IdleClientsChild(a, std::atoi(Flag(argc, argv, "--first").c_str()),
                            std::atoi(Flag(argc, argv, "--count").c_str()), Flag(argc, argv, "--key_file"));
  }
  if (std::string n = Flag(argc, argv, "--echo_server_child"); !n.empty()) return EchoServerChild(std::atoi(n.c_str()));
  if (std::string a = Flag(argc, argv, "--waiting_clients_child"); !a.empty()) {
    return WaitingClientsChild(a, std::atoi(Flag(argc, argv, "--count").c_str()), Flag(argc, argv, "--key_file"));
  }
  // As the worker's main does: no lock-cycle check on every mutex the
  // library takes (its cost grows with the streams held open).
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  RaiseDescriptorLimit();
  benchmark::Initialize(&argc, argv);
  World& w = GetWorld();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  Baseline base;
  base.cpu = IdleCpuPercent(std::chrono::seconds(5));
  base.rss = RssKiB();
  base.threads = Threads();
  base.fds = Descriptors();
  base.redis = w.ProxyRedisConnections();
  // --fleet=N,N,...: the fleet rows to run (none with an empty list).
  std::vector<int> fleet = {1000, 4000, 10000};
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--fleet=", 8) != 0) continue;
    fleet.clear();
    for (const char* p = argv[i] + 8; *p != '\0';) {
      char* end = nullptr;
      const long n = std::strtol(p, &end, 10);
      if (end == p) break;
      if (n > 0) fleet.push_back(static_cast<int>(n));
      p = *end == ',' ? end + 1 : end;
    }
  }
  for (int n : fleet) FleetRow(n, base);
  // --waiting=N: SEs whose requests wait for their replies (0: none).
  int waiting = 2000;
  if (std::string v = Flag(argc, argv, "--waiting"); !v.empty()) waiting = std::atoi(v.c_str());
  if (waiting > 0) WaitingRow(waiting);
  std::filesystem::remove(w.key_file);
  std::printf("round trips with all %d idle SEs connected:\n", w.idle);
  kuv::bench::LatencyReporter reporter(PrintComparison);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (int threads : {1, 16}) InterleavedComparison(threads, 8, std::chrono::milliseconds(250));
  for (auto& c : w.idle_children) c->Stop();
  ::kuv::testing::CleanUpTestProcess();
  std::_Exit(0);  // the servers run for the life of the process
}
