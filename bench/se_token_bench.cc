// What the SE token costs. Over real gRPC on loopback: a guarded call with a
// token the guard has already verified (cached) against the same call with
// no guard, at the same concurrency; the real SE controller interface's
// cheapest method for scale; and Authenticate on the real token server
// (mapping row in a real PostgreSQL, the real openssl tool) against the
// unguarded call. In process: signing and verifying a token against a plain
// RSA verify of the same bytes. Prints calls per second and the ratios.

#include <benchmark/benchmark.h>
#include <glog/logging.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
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
#include "nlohmann/json.hpp"
#include "se_controller_intf_rpc.grpc.pb.h"
#include "se_grpc_auth_rpc.grpc.pb.h"
#include "tests/support/fake_se.h"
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
    const std::string config = nlohmann::json{{"uuid", a->se->uuid()},
                                              {"name", a->se->uuid()},
                                              {"pub_key_pem", a->se->key().PublicPem()}}
                                   .dump();
    auto txn = a->db->Begin();
    if (!txn.ok() ||
        !txn->Exec("INSERT INTO \"api_securechannelmapping\" (\"uuid\", \"name\", \"config\") VALUES ($1, $1, $2)",
                   {a->se->uuid(), config})
             .ok() ||
        !txn->Commit().ok()) {
      a->error = "cannot add the mapping row";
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
                                                                     .db = [db] { return db; }});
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
  std::_Exit(rc);  // the servers run for the life of the process
}
