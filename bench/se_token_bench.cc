// What the SE token costs. Over real gRPC on loopback: a guarded call with a
// token the guard has already verified (cached) against the same call with
// no guard, at the same concurrency; the real SE controller interface's
// cheapest method for scale; and Authenticate on the real token server
// (mapping row in a real PostgreSQL, the real openssl tool) against the
// unguarded call. In process: signing and verifying a token against a plain
// RSA verify of the same bytes. The guard with its cache of verified tokens
// full (65,536 live texts) while new texts keep arriving, against the same
// cached call on an empty cache, in process and over gRPC. Prints calls per
// second and the ratios.

#include <benchmark/benchmark.h>
#include <glog/logging.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/ratio_reporter.h"
#include "controller/secontrollerintf/secontrollerintf.h"
#include "controller/segrpcauthserver/segrpcauthserver.h"
#include "infra/db.h"
#include "infra/local_grpc_server.h"
#include "infra/paths.h"
#include "infra/se_token.h"
#include "infra/se_token_guard.h"
#include "se_controller_intf_rpc.grpc.pb.h"
#include "se_grpc_auth_rpc.grpc.pb.h"
#include "tests/support/fake_se.h"
#include "tests/support/mapping_rows.h"
#include "tests/support/servers.h"

namespace {

namespace fs = std::filesystem;

// The same trivial handler with and without the guard's check at the top, so
// the difference between the two is the check alone.
class TrivialIntf final : public SeControllerIntfService::Service {
 public:
  explicit TrivialIntf(kuv::infra::SeTokenGuard* guard) : guard_(guard) {}
  grpc::Status UpgradeAbortInProgress(grpc::ServerContext* context, const SeControllerIntfRequest*,
                                      SeControllerIntfBoolResponse* response) override {
    if (guard_ != nullptr) {
      if (grpc::Status s = guard_->Check(*context, nullptr); !s.ok()) return s;
    }
    response->set_result(false);
    return grpc::Status::OK;
  }

 private:
  kuv::infra::SeTokenGuard* guard_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Intf {
  kuv::testing::RsaKeyPair server_key;
  std::unique_ptr<kuv::infra::SeTokenGuard> guard;
  kuv::infra::LocalGrpcServer plain, guarded, real;
  std::unique_ptr<SeControllerIntfService::Stub> plain_stub, guarded_stub, real_stub;
  std::string token;
  fs::path root;
};

std::unique_ptr<SeControllerIntfService::Stub> StubFor(int port) {
  return SeControllerIntfService::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
}

Intf* made_intf = nullptr;
Intf& GetIntf() {
  static Intf* intf = made_intf = [] {
    auto* b = new Intf;
    std::string templ = (fs::temp_directory_path() / "kuv-tokbench-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) std::exit(1);
    b->root = templ;
    // An empty root: the real method's two markers are absent.
    kuv::infra::SetRootPrefixForTest(b->root.string());
    auto pub = kuv::infra::ParseRsaPublicKeyPem(b->server_key.PublicPem());
    auto sign = kuv::infra::ParseRsaPrivateKeyPem(b->server_key.PrivatePem());
    if (!pub.ok() || !sign.ok()) std::exit(1);
    b->guard = std::make_unique<kuv::infra::SeTokenGuard>(std::move(*pub));
    auto token = kuv::infra::SignSeToken(**sign, "se-bench-0001", std::time(nullptr) + 24 * 3600);
    if (!token.ok()) std::exit(1);
    b->token = *token;
    auto start = [](std::unique_ptr<grpc::Service> service) {
      auto s = kuv::infra::StartLocalGrpcServer(std::move(service), 0);
      if (!s.ok()) {
        std::fprintf(stderr, "grpc: %s\n", s.status().ToString().c_str());
        std::exit(1);
      }
      return std::move(*s);
    };
    b->plain = start(std::make_unique<TrivialIntf>(nullptr));
    b->guarded = start(std::make_unique<TrivialIntf>(b->guard.get()));
    b->real = start(std::make_unique<kuv::controller::secontrollerintf::SeControllerIntf>(*b->guard));
    b->plain_stub = StubFor(b->plain.port);
    b->guarded_stub = StubFor(b->guarded.port);
    b->real_stub = StubFor(b->real.port);
    // One call each before timing: connects the channels and puts the token
    // in the guard's cache, so no benchmark pays for either.
    for (auto* stub : {b->plain_stub.get(), b->guarded_stub.get(), b->real_stub.get()}) {
      grpc::ClientContext ctx;
      ctx.AddMetadata("grpctoken", b->token);
      SeControllerIntfBoolResponse resp;
      if (!stub->UpgradeAbortInProgress(&ctx, SeControllerIntfRequest(), &resp).ok()) std::exit(1);
    }
    return b;
  }();
  return *intf;
}

void RunCalls(benchmark::State& state, SeControllerIntfService::Stub& stub, const std::string& token) {
  const SeControllerIntfRequest req;
  for (auto _ : state) {
    grpc::ClientContext ctx;
    if (!token.empty()) ctx.AddMetadata("grpctoken", token);
    SeControllerIntfBoolResponse resp;
    if (!stub.UpgradeAbortInProgress(&ctx, req, &resp).ok()) {
      state.SkipWithError("call failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["calls/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_UnguardedCall(benchmark::State& state) {
  Intf& b = GetIntf();
  RunCalls(state, *b.plain_stub, "");
}

void BM_GuardedCallCachedToken(benchmark::State& state) {
  Intf& b = GetIntf();
  // The first call verifies the signature; every later one finds it cached.
  RunCalls(state, *b.guarded_stub, b.token);
}

void BM_SeControllerIntfUpgradeAbort(benchmark::State& state) {
  Intf& b = GetIntf();
  RunCalls(state, *b.real_stub, b.token);
}

BENCHMARK(BM_UnguardedCall)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_GuardedCallCachedToken)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_SeControllerIntfUpgradeAbort)->Threads(1)->Threads(16)->UseRealTime();

// The guard under a flood of new token texts. Two guards share one key: one
// holds only the measured SE's token, the other is filled to its bound with
// live tokens. While the full one is measured, a thread presents new texts
// without pause: each is verified and cached, evicting the entry that
// expires first. The arriving texts expire before every filler token, so
// they evict each other and every presentation is a new text.
constexpr size_t kCacheBound = 65536;

struct Flood {
  kuv::testing::RsaKeyPair key;
  std::unique_ptr<kuv::infra::SeTokenGuard> empty, full;
  std::string hot;                    // the measured SE's token, in both caches
  std::array<std::string, 2> arrivals;  // presented in turn
  kuv::infra::LocalGrpcServer empty_server, full_server;
  std::unique_ptr<SeControllerIntfService::Stub> empty_stub, full_stub;
  std::atomic<int64_t> arrived{0};
};

// Tokens for "se-flood-<first + i>" expiring at exp + i, signed on up to 8
// threads.
std::vector<std::string> SignMany(EVP_PKEY& key, size_t first, size_t count, int64_t exp) {
  std::vector<std::string> out(count);
  const size_t workers = std::min<size_t>(8, std::max(1u, std::thread::hardware_concurrency()));
  std::atomic<bool> failed{false};
  {
    std::vector<std::jthread> threads;
    for (size_t w = 0; w < workers; ++w) {
      threads.emplace_back([&, w] {
        for (size_t i = w; i < count; i += workers) {
          auto t = kuv::infra::SignSeToken(key, "se-flood-" + std::to_string(first + i), exp + static_cast<int64_t>(i));
          if (!t.ok()) {
            failed = true;
            return;
          }
          out[i] = *std::move(t);
        }
      });
    }
  }
  if (failed) std::exit(1);
  return out;
}

Flood& GetFlood() {
  static Flood* flood = [] {
    auto* f = new Flood;
    auto sign = kuv::infra::ParseRsaPrivateKeyPem(f->key.PrivatePem());
    if (!sign.ok()) std::exit(1);
    auto guard = [f] {
      auto pub = kuv::infra::ParseRsaPublicKeyPem(f->key.PublicPem());
      if (!pub.ok()) std::exit(1);
      return std::make_unique<kuv::infra::SeTokenGuard>(
          std::move(*pub), kuv::infra::SeTokenGuard::Options{.clock = {}, .max_cached_tokens = kCacheBound});
    };
    f->empty = guard();
    f->full = guard();
    const int64_t now = std::time(nullptr);
    // Arrivals expire first, the filler after them, the measured token last.
    auto arrivals = SignMany(**sign, 0, f->arrivals.size(), now + 3600);
    std::copy(arrivals.begin(), arrivals.end(), f->arrivals.begin());
    const std::vector<std::string> filler = SignMany(**sign, 100, kCacheBound - 1, now + 7200);
    f->hot = SignMany(**sign, kCacheBound + 100, 1, now + 86400).front();
    {
      std::vector<std::jthread> threads;
      const size_t workers = 8;
      for (size_t w = 0; w < workers; ++w) {
        threads.emplace_back([f, &filler, w] {
          for (size_t i = w; i < filler.size(); i += workers) {
            if (!f->full->Authorize({{"grpctoken", filler[i]}}).ok()) std::exit(1);
          }
        });
      }
    }
    for (auto* g : {f->empty.get(), f->full.get()}) {
      if (!g->Authorize({{"grpctoken", f->hot}}).ok()) std::exit(1);
    }
    if (f->full->CachedTokensForTest() != kCacheBound) std::exit(1);
    auto start = [](std::unique_ptr<grpc::Service> service) {
      auto s = kuv::infra::StartLocalGrpcServer(std::move(service), 0);
      if (!s.ok()) std::exit(1);
      return std::move(*s);
    };
    f->empty_server = start(std::make_unique<TrivialIntf>(f->empty.get()));
    f->full_server = start(std::make_unique<TrivialIntf>(f->full.get()));
    f->empty_stub = StubFor(f->empty_server.port);
    f->full_stub = StubFor(f->full_server.port);
    for (auto* stub : {f->empty_stub.get(), f->full_stub.get()}) {
      grpc::ClientContext ctx;
      ctx.AddMetadata("grpctoken", f->hot);
      SeControllerIntfBoolResponse resp;
      if (!stub->UpgradeAbortInProgress(&ctx, SeControllerIntfRequest(), &resp).ok()) std::exit(1);
    }
    return f;
  }();
  return *flood;
}

// While it lives, new texts arrive at the full guard as fast as it takes them.
class Arrivals {
 public:
  explicit Arrivals(Flood& f) : f_(f) {
    thread_ = std::jthread([this](std::stop_token stop) {
      for (size_t i = 0; !stop.stop_requested(); ++i) {
        (void)f_.full->Authorize({{"grpctoken", f_.arrivals[i % f_.arrivals.size()]}});
        f_.arrived.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }

 private:
  Flood& f_;
  std::jthread thread_;
};

// range(0): 0 the empty cache, 1 the full cache with arrivals.
void BM_GuardCachedCall(benchmark::State& state) {
  Flood& f = GetFlood();
  const bool full = state.range(0) == 1;
  kuv::infra::SeTokenGuard& guard = full ? *f.full : *f.empty;
  std::unique_ptr<Arrivals> arrivals;
  const int64_t arrived_before = f.arrived.load();
  const auto started = std::chrono::steady_clock::now();
  if (full && state.thread_index() == 0) arrivals = std::make_unique<Arrivals>(f);
  for (auto _ : state) {
    auto caller = guard.Authorize({{"grpctoken", f.hot}});
    if (!caller.ok()) {
      state.SkipWithError("the cached token was refused");
      break;
    }
    benchmark::DoNotOptimize(caller);
  }
  if (state.thread_index() == 0) {
    arrivals.reset();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    state.counters["new_texts/s"] = static_cast<double>(f.arrived.load() - arrived_before) / seconds;
  }
  state.counters["calls/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GuardCachedCall)->ArgName("full")->Arg(0)->Arg(1)->Threads(1)->Threads(16)->UseRealTime();

void BM_GuardedGrpcCallCachedToken(benchmark::State& state) {
  Flood& f = GetFlood();
  const bool full = state.range(0) == 1;
  std::unique_ptr<Arrivals> arrivals;
  const int64_t arrived_before = f.arrived.load();
  const auto started = std::chrono::steady_clock::now();
  if (full && state.thread_index() == 0) arrivals = std::make_unique<Arrivals>(f);
  RunCalls(state, full ? *f.full_stub : *f.empty_stub, f.hot);
  if (state.thread_index() == 0) {
    arrivals.reset();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    state.counters["new_texts/s"] = static_cast<double>(f.arrived.load() - arrived_before) / seconds;
  }
}
BENCHMARK(BM_GuardedGrpcCallCachedToken)->ArgName("full")->Arg(0)->Arg(1)->Threads(1)->Threads(16)->UseRealTime();

// The token server with one SE's mapping row.
struct Auth {
  std::unique_ptr<kuv::testing::PostgresServer> pg;
  std::shared_ptr<kuv::infra::Db> db;
  kuv::testing::RsaKeyPair server_key;
  std::unique_ptr<kuv::testing::FakeSe> se;
  kuv::infra::LocalGrpcServer server;
  std::unique_ptr<SeGrpcAuthService::Stub> stub;
  AuthenticateRequest request;
  fs::path base;
  std::string error;
};

Auth* made_auth = nullptr;
Auth& GetAuth() {
  static Auth* auth = made_auth = [] {
    auto* a = new Auth;
    a->pg = kuv::testing::PostgresServer::Start(&a->error);
    if (!a->pg) return a;
    if (!a->pg->RunSql(ReadFile(std::string(KUV_SOURCE_DIR) + "/platform/postgres/tables.sql"), &a->error)) return a;
    auto opened = kuv::infra::Db::Open({{"host", a->pg->host()},
                                        {"port", std::to_string(a->pg->port())},
                                        {"dbname", "kuv"},
                                        {"user", "kuv"},
                                        {"sslmode", "disable"}});
    if (!opened.ok()) {
      a->error = opened.status().ToString();
      return a;
    }
    a->db = std::move(*opened);
    a->se = std::make_unique<kuv::testing::FakeSe>("se-bench-0001");
    if (absl::Status s = kuv::testing::SaveSecureChannelMapping(*a->db, a->se->uuid(), a->se->key().PublicPem());
        !s.ok()) {
      a->error = "cannot add the mapping row: " + s.ToString();
      return a;
    }
    std::string templ = (fs::temp_directory_path() / "kuv-tokbench-auth-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) {
      a->error = "mkdtemp";
      return a;
    }
    a->base = templ;
    const fs::path temp_dir = a->base / "var/lib/kuv/ca/grpcauth";
    fs::create_directories(temp_dir);
    auto sign_key = kuv::infra::ParseRsaPrivateKeyPem(a->server_key.PrivatePem());
    if (!sign_key.ok()) {
      a->error = sign_key.status().ToString();
      return a;
    }
    std::shared_ptr<kuv::infra::Db> db = a->db;
    auto service = std::make_unique<kuv::controller::segrpcauthserver::SeGrpcAuthServer>(
        std::move(*sign_key),
        kuv::controller::segrpcauthserver::SeGrpcAuthServer::Options{.temp_dir = temp_dir.string(),
                                                                     .db = [db] { return db; },
                                                                     .clock = {}});
    auto server = kuv::infra::StartLocalGrpcServer(std::move(service), 0);
    if (!server.ok()) {
      a->error = server.status().ToString();
      return a;
    }
    a->server = std::move(*server);
    a->stub = SeGrpcAuthService::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(a->server.port),
                                                             grpc::InsecureChannelCredentials()));
    a->request.set_se_uuid(a->se->uuid());
    a->request.set_se_base64_sig(a->se->SignedUuid());
    return a;
  }();
  return *auth;
}

void BM_Authenticate(benchmark::State& state) {
  Auth& a = GetAuth();
  if (!a.error.empty()) {
    state.SkipWithError(a.error.c_str());
    return;
  }
  for (auto _ : state) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    AuthenticateResponse resp;
    if (!a.stub->Authenticate(&ctx, a.request, &resp).ok() || resp.token().empty()) {
      state.SkipWithError("Authenticate failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["calls/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Authenticate)->Threads(1)->Threads(16)->UseRealTime();

// In process: the token functions against a plain RSA verify of the same
// signing input and signature.
struct Keys {
  kuv::testing::RsaKeyPair pair;
  kuv::infra::EvpPkeyPtr priv, pub;
  std::string token, signing_input, signature;
};

Keys& GetKeys() {
  static Keys* k = [] {
    auto* k = new Keys;
    auto priv = kuv::infra::ParseRsaPrivateKeyPem(k->pair.PrivatePem());
    auto pub = kuv::infra::ParseRsaPublicKeyPem(k->pair.PublicPem());
    if (!priv.ok() || !pub.ok()) std::exit(1);
    k->priv = std::move(*priv);
    k->pub = std::move(*pub);
    auto token = kuv::infra::SignSeToken(*k->priv, "se-bench-0001", std::time(nullptr) + 24 * 3600);
    if (!token.ok()) std::exit(1);
    k->token = *token;
    const size_t dot = k->token.rfind('.');
    k->signing_input = k->token.substr(0, dot);
    k->signature = *kuv::infra::Base64UrlDecode(k->token.substr(dot + 1));
    return k;
  }();
  return *k;
}

void BM_PlainRsaVerify(benchmark::State& state) {
  Keys& k = GetKeys();
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const int ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, k.pub.get()) == 1 &&
                   EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(k.signature.data()), k.signature.size(),
                                    reinterpret_cast<const unsigned char*>(k.signing_input.data()),
                                    k.signing_input.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) {
      state.SkipWithError("verify failed");
      break;
    }
  }
}
BENCHMARK(BM_PlainRsaVerify);

void BM_VerifySeToken(benchmark::State& state) {
  Keys& k = GetKeys();
  const int64_t now = std::time(nullptr);
  for (auto _ : state) {
    auto claims = kuv::infra::VerifySeToken(*k.pub, k.token, now);
    if (!claims.ok()) {
      state.SkipWithError("verify failed");
      break;
    }
    benchmark::DoNotOptimize(claims);
  }
}
BENCHMARK(BM_VerifySeToken);

void BM_SignSeToken(benchmark::State& state) {
  Keys& k = GetKeys();
  const int64_t exp = std::time(nullptr) + 3600;
  for (auto _ : state) {
    auto token = kuv::infra::SignSeToken(*k.priv, "se-bench-0001", exp);
    if (!token.ok()) {
      state.SkipWithError("sign failed");
      break;
    }
    benchmark::DoNotOptimize(token);
  }
}
BENCHMARK(BM_SignSeToken);

}  // namespace

int main(int argc, char** argv) {
  google::InitGoogleLogging(argv[0]);
  FLAGS_minloglevel = google::GLOG_WARNING;  // the guard logs every verification
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const char* t : {"1", "16"}) {
    const std::string suffix = std::string("/real_time/threads:") + t;
    for (const char* m : {"BM_GuardedCallCachedToken", "BM_SeControllerIntfUpgradeAbort", "BM_Authenticate"}) {
      pairs.emplace_back(m + suffix, "BM_UnguardedCall" + suffix);
    }
  }
  for (const char* t : {"1", "16"}) {
    const std::string suffix = std::string("/real_time/threads:") + t;
    for (const char* m : {"BM_GuardCachedCall", "BM_GuardedGrpcCallCachedToken"}) {
      pairs.emplace_back(std::string(m) + "/full:1" + suffix, std::string(m) + "/full:0" + suffix);
    }
  }
  pairs.emplace_back("BM_VerifySeToken", "BM_PlainRsaVerify");
  pairs.emplace_back("BM_SignSeToken", "BM_PlainRsaVerify");
  const int rc = kuv::bench::RunWithRatios(argc, argv, std::move(pairs));
  // The servers stay up to the end; only the files go (and PostgreSQL).
  if (made_intf != nullptr) fs::remove_all(made_intf->root);
  if (made_auth != nullptr) {
    if (!made_auth->base.empty()) fs::remove_all(made_auth->base);
    made_auth->pg.reset();
  }
  std::fflush(stdout);
  ::kuv::testing::CleanUpTestProcess();
  std::_Exit(rc);  // the servers run for the life of the process
}
