// The token server over real gRPC on loopback, with its mapping rows in a
// real PostgreSQL and the real openssl tool.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <grpcpp/server.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "controller/segrpcauthserver/segrpcauthserver.h"
#include "infra/db.h"
#include "infra/local_grpc_server.h"
#include "infra/se_token.h"
#include "infra/se_token_guard.h"
#include "nlohmann/json.hpp"
#include "tests/support/fake_se.h"
#include "tests/support/log_capture.h"
#include "tests/support/servers.h"

namespace {

namespace fs = std::filesystem;
using kuv::controller::segrpcauthserver::SeGrpcAuthServer;
using kuv::testing::FakeSe;

constexpr int64_t kNow = 1700000000;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One PostgreSQL for the binary, with the project's tables.
struct Database {
  static Database& Get() {
    static Database* d = new Database;
    return *d;
  }
  std::unique_ptr<kuv::testing::PostgresServer> pg;
  std::shared_ptr<kuv::infra::Db> db;
  std::string error;

 private:
  Database() {
    pg = kuv::testing::PostgresServer::Start(&error);
    if (!pg) return;
    if (!pg->RunSql(ReadFile(std::string(KUV_SOURCE_DIR) + "/platform/postgres/tables.sql"), &error)) return;
    auto opened = kuv::infra::Db::Open({{"host", pg->host()},
                                        {"port", std::to_string(pg->port())},
                                        {"dbname", "kuv"},
                                        {"user", "kuv"},
                                        {"sslmode", "disable"}});
    if (!opened.ok()) {
      error = opened.status().ToString();
      return;
    }
    db = std::move(*opened);
  }
};

class AuthServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Database& d = Database::Get();
    ASSERT_TRUE(d.error.empty()) << d.error;
    ASSERT_TRUE(d.pg->RunSql("TRUNCATE \"api_securechannelmapping\"", &d.error)) << d.error;
    std::string templ = (fs::temp_directory_path() / "kuv-grpcauth-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    base_ = templ;
    temp_dir_ = base_ / "var/lib/kuv/ca/grpcauth";
    fs::create_directories(temp_dir_);

    auto sign_key = kuv::infra::ParseRsaPrivateKeyPem(server_key_.PrivatePem());
    ASSERT_TRUE(sign_key.ok());
    auto service = std::make_unique<SeGrpcAuthServer>(
        std::move(*sign_key), SeGrpcAuthServer::Options{.temp_dir = temp_dir_.string(),
                                                        .db = [] { return Database::Get().db; },
                                                        .clock = [] { return kNow; }});
    auto server = kuv::infra::StartLocalGrpcServer(std::move(service), 0);
    ASSERT_TRUE(server.ok()) << server.status();
    server_ = std::move(*server);
    address_ = "127.0.0.1:" + std::to_string(server_.port);
    auto pub = kuv::infra::ParseRsaPublicKeyPem(server_key_.PublicPem());
    ASSERT_TRUE(pub.ok());
    guard_ = std::make_unique<kuv::infra::SeTokenGuard>(std::move(*pub),
                                                        kuv::infra::SeTokenGuard::Options{.clock = [] { return kNow; }});
  }
  void TearDown() override {
    server_ = {};
    fs::remove_all(base_);
  }

  void AddMapping(const std::string& uuid, const std::string& config) {
    Database& d = Database::Get();
    auto txn = d.db->Begin();
    ASSERT_TRUE(txn.ok());
    ASSERT_TRUE(txn->Exec("INSERT INTO \"api_securechannelmapping\" (\"uuid\", \"name\", \"config\") VALUES ($1, $1, $2)",
                          {uuid, config})
                    .ok());
    ASSERT_TRUE(txn->Commit().ok());
  }
  void AddMapping(const FakeSe& se) {
    AddMapping(se.uuid(), nlohmann::json{{"uuid", se.uuid()}, {"name", se.uuid()}, {"pub_key_pem", se.key().PublicPem()}}.dump());
  }
  std::vector<std::string> TempFiles() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(base_)) {
      if (e.is_regular_file()) out.push_back(e.path().string());
    }
    return out;
  }

  kuv::testing::RsaKeyPair server_key_;
  fs::path base_;
  fs::path temp_dir_;
  kuv::infra::LocalGrpcServer server_;
  std::string address_;
  std::unique_ptr<kuv::infra::SeTokenGuard> guard_;
};

TEST_F(AuthServerTest, GoodSignatureGivesATokenTheGuardAccepts) {
  FakeSe se("se-0050568a1b2c");
  AddMapping(se);
  std::string token;
  kuv::testing::LogCapture log;
  grpc::Status s = se.Authenticate(address_, &token);
  ASSERT_TRUE(s.ok()) << s.error_code() << " " << s.error_message();

  auto claims = kuv::infra::VerifySeToken(*kuv::infra::ParseRsaPublicKeyPem(server_key_.PublicPem()).value(), token, kNow);
  ASSERT_TRUE(claims.ok()) << claims.status();
  EXPECT_EQ(claims->se_uuid, "se-0050568a1b2c");
  EXPECT_EQ(claims->exp, kNow + 86400);
  auto caller = guard_->Authorize({{"grpctoken", token}});
  ASSERT_TRUE(caller.ok()) << caller.status();
  EXPECT_EQ(caller->se_uuid, "se-0050568a1b2c");

  EXPECT_TRUE(log.Contains(google::GLOG_INFO, "SeGrpcServer->Authenticate[se-0050568a1b2c] called.."));
  EXPECT_TRUE(log.Contains(google::GLOG_INFO, "Verify command succeeded!"));
  EXPECT_TRUE(log.Contains(google::GLOG_INFO, "Successfully generated token"));
  const std::string sig_part = token.substr(token.rfind('.') + 1);
  for (const auto& line : log.Lines()) {
    EXPECT_EQ(line.text.find(token), std::string::npos);
    EXPECT_EQ(line.text.find(sig_part.substr(0, 32)), std::string::npos) << line.text;
  }
  EXPECT_THAT(TempFiles(), ::testing::IsEmpty());
}

TEST_F(AuthServerTest, RefusalsCarryTheirStatusAndText) {
  FakeSe se("se-0001");
  AddMapping(se);
  FakeSe stranger("se-0002");  // no mapping row
  FakeSe broken("se-0003");
  AddMapping("se-0003", "{not json");
  FakeSe keyless("se-0004");
  AddMapping("se-0004", R"({"uuid":"se-0004","name":"se-0004"})");
  FakeSe climber("../../etc/x");
  kuv::testing::RsaKeyPair other;
  struct Row {
    const char* name;
    const FakeSe* se;
    std::string signature;  // "" for the SE's own
    grpc::StatusCode code;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"unknown SE", &stranger, "", grpc::StatusCode::NOT_FOUND, "SE with uuid se-0002 not found in mapping"},
      {"uuid with path characters", &climber, "", grpc::StatusCode::NOT_FOUND,
       "SE with uuid ../../etc/x not found in mapping"},
      {"signature over the uuid and a line end", &se,
       kuv::testing::Base64OneLine(se.key().SignSha256("se-0001\n")), grpc::StatusCode::UNKNOWN,
       "signature verification failed"},
      {"signature by another key", &se, kuv::testing::Base64OneLine(other.SignSha256("se-0001")),
       grpc::StatusCode::UNKNOWN, "signature verification failed"},
      {"signature not Base64", &se, "!!!!", grpc::StatusCode::UNKNOWN, "error in openssl verify"},
      {"record not decodable", &broken, "", grpc::StatusCode::UNKNOWN, "error in openssl verify"},
      {"record without a key", &keyless, "", grpc::StatusCode::UNKNOWN, "error in openssl verify"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string token;
    grpc::Status s = row.se->Authenticate(address_, &token, row.signature);
    EXPECT_EQ(s.error_code(), row.code);
    EXPECT_EQ(s.error_message(), row.text);
    EXPECT_TRUE(token.empty());
    EXPECT_THAT(TempFiles(), ::testing::IsEmpty());
  }
  EXPECT_FALSE(fs::exists(base_ / "var/lib/kuv/etc"));
  EXPECT_FALSE(fs::exists(base_ / "var/lib/etc"));
}

TEST_F(AuthServerTest, AnEmptySignatureNeverYieldsAToken) {
  FakeSe se("se-0001");
  AddMapping(se);
  auto stub = SeGrpcAuthService::NewStub(grpc::CreateChannel(address_, grpc::InsecureChannelCredentials()));
  AuthenticateRequest req;
  req.set_se_uuid("se-0001");
  AuthenticateResponse resp;
  grpc::ClientContext ctx;
  grpc::Status s = stub->Authenticate(&ctx, req, &resp);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_FALSE(resp.has_token());
}

TEST_F(AuthServerTest, ManyConcurrentCallsAreAllAnswered) {
  std::vector<std::unique_ptr<FakeSe>> ses;
  for (int i = 0; i < 8; ++i) {
    ses.push_back(std::make_unique<FakeSe>("se-conc-" + std::to_string(i)));
    AddMapping(*ses.back());
  }
  constexpr int kCalls = 64;
  std::atomic<int> ok{0};
  std::vector<std::string> tokens(kCalls);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kCalls; ++i) {
      threads.emplace_back([&, i] {
        if (ses[i % ses.size()]->Authenticate(address_, &tokens[i]).ok()) ++ok;
      });
    }
  }
  EXPECT_EQ(ok.load(), kCalls);
  for (int i = 0; i < kCalls; ++i) {
    auto caller = guard_->Authorize({{"grpctoken", tokens[i]}});
    ASSERT_TRUE(caller.ok()) << i;
    EXPECT_EQ(caller->se_uuid, ses[i % ses.size()]->uuid());
  }
  EXPECT_THAT(TempFiles(), ::testing::IsEmpty());
}

}  // namespace
