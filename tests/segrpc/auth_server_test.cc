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
#include "tests/support/fake_se.h"
#include "tests/support/log_capture.h"
#include "tests/support/mapping_rows.h"
#include "tests/support/process.h"
#include "tests/support/servers.h"
#include "tests/support/test_paths.h"

namespace {

namespace fs = std::filesystem;
using kuv::controller::segrpcauthserver::SeGrpcAuthServer;
using kuv::testing::FakeSe;

constexpr int64_t kNow = 1700000000;

using kuv::testing::ReadText;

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
    if (!pg->RunSql(ReadText(std::string(KUV_SOURCE_DIR) + "/platform/postgres/tables.sql"), &error)) return;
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

  // The mapping stored through its model; pub_key_pem "" stores none.
  void AddMapping(const std::string& uuid, const std::string& pub_key_pem) {
    absl::Status s = kuv::testing::SaveSecureChannelMapping(*Database::Get().db, uuid, pub_key_pem);
    ASSERT_TRUE(s.ok()) << s;
  }
  void AddMapping(const FakeSe& se) { AddMapping(se.uuid(), se.key().PublicPem()); }
  // A stored mapping whose message no longer decodes.
  void DamageMapping(const std::string& uuid) {
    Database& d = Database::Get();
    auto txn = d.db->Begin();
    ASSERT_TRUE(txn.ok());
    ASSERT_TRUE(txn->Exec("UPDATE \"api_securechannelmapping\" SET \"pb_data\" = convert_to('not a message', 'UTF8') "
                          "WHERE \"uuid\" = $1",
                          {uuid})
                    .ok());
    ASSERT_TRUE(txn->Commit().ok());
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

// The key is read through the mapping's model on every call: a mapping
// saved again with another key (updated in place) admits that key only.
TEST_F(AuthServerTest, ARewrittenMappingAdmitsItsNewKeyOnly) {
  FakeSe before("se-0007");
  FakeSe after("se-0007");  // same SE, a new key pair
  AddMapping(before);
  std::string token;
  ASSERT_TRUE(before.Authenticate(address_, &token).ok());
  AddMapping(after);
  {
    auto txn = Database::Get().db->Begin();
    ASSERT_TRUE(txn.ok());
    auto rows = txn->Query("SELECT \"id\" FROM \"api_securechannelmapping\" WHERE \"uuid\" = $1", {"se-0007"});
    txn->Rollback();
    ASSERT_TRUE(rows.ok()) << rows.status();
    EXPECT_EQ(rows->size(), 1u);  // updated in place
  }
  token.clear();
  grpc::Status s = before.Authenticate(address_, &token);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(s.error_message(), "error in openssl verify");
  EXPECT_TRUE(token.empty());
  s = after.Authenticate(address_, &token);
  ASSERT_TRUE(s.ok()) << s.error_code() << " " << s.error_message();
  auto caller = guard_->Authorize({{"grpctoken", token}});
  ASSERT_TRUE(caller.ok()) << caller.status();
  EXPECT_EQ(caller->se_uuid, "se-0007");
}

// A mapping table the model cannot read is a database error, not an
// unknown SE.
TEST_F(AuthServerTest, AnUnreadableMappingTableIsADatabaseError) {
  FakeSe se("se-0008");
  AddMapping(se);
  Database& d = Database::Get();
  ASSERT_TRUE(d.pg->RunSql("ALTER TABLE \"api_securechannelmapping\" RENAME TO \"api_mapping_away\"", &d.error))
      << d.error;
  std::string token;
  grpc::Status s = se.Authenticate(address_, &token);
  ASSERT_TRUE(d.pg->RunSql("ALTER TABLE \"api_mapping_away\" RENAME TO \"api_securechannelmapping\"", &d.error))
      << d.error;
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(s.error_message(), "error occurred in accessing the db");
  EXPECT_TRUE(token.empty());
  ASSERT_TRUE(se.Authenticate(address_, &token).ok());
}

TEST_F(AuthServerTest, RefusalsCarryTheirStatusAndText) {
  FakeSe se("se-0001");
  AddMapping(se);
  FakeSe stranger("se-0002");  // no mapping row
  FakeSe broken("se-0003");
  AddMapping(broken);
  DamageMapping("se-0003");
  FakeSe keyless("se-0004");
  AddMapping("se-0004", "");
  FakeSe climber("../../etc/x");
  // Mapped, with a key that signs its uuid: refused all the same, since no
  // SE uuid holds ":" (it would name the queues of SE "se-0001") or a
  // control character.
  FakeSe colon("x:se-0001");
  AddMapping(colon);
  FakeSe line_end("se-0005\nforged log line");
  AddMapping(line_end);
  FakeSe tab("se-0006\t");
  AddMapping(tab);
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
      {"uuid with a colon", &colon, "", grpc::StatusCode::NOT_FOUND, "SE with uuid x:se-0001 not found in mapping"},
      {"uuid with a line end", &line_end, "", grpc::StatusCode::NOT_FOUND,
       "SE with uuid se-0005\nforged log line not found in mapping"},
      {"uuid with a tab", &tab, "", grpc::StatusCode::NOT_FOUND, "SE with uuid se-0006\t not found in mapping"},
      // The tool refuses a wrong signature with a non-zero exit status.
      {"signature over the uuid and a line end", &se,
       kuv::testing::Base64OneLine(se.key().SignSha256("se-0001\n")), grpc::StatusCode::UNKNOWN,
       "error in openssl verify"},
      {"signature by another key", &se, kuv::testing::Base64OneLine(other.SignSha256("se-0001")),
       grpc::StatusCode::UNKNOWN, "error in openssl verify"},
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

// What the verification tool answers decides the text: any failure of the
// tool is "error in openssl verify"; only a tool that succeeded without
// saying "Verified OK" is "signature verification failed". A stand-in tool
// gives each answer (the decoding step succeeds).
TEST_F(AuthServerTest, TheToolsVerdictDecidesTheText) {
  FakeSe se("se-0001");
  AddMapping(se);
  struct Row {
    const char* name;
    const char* output;
    int exit_status;
    grpc::StatusCode code;
    const char* text;
  };
  const std::vector<Row> rows = {
      {"verified", "Verified OK", 0, grpc::StatusCode::OK, ""},
      {"refused", "Verification failure", 1, grpc::StatusCode::UNKNOWN, "error in openssl verify"},
      {"failed without output", "", 2, grpc::StatusCode::UNKNOWN, "error in openssl verify"},
      {"claims success with non-zero status", "Verified OK", 1, grpc::StatusCode::UNKNOWN, "error in openssl verify"},
      {"succeeded with another verdict", "Verification failure", 0, grpc::StatusCode::UNKNOWN,
       "signature verification failed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path tool = base_ / "openssl";
    {
      std::ofstream out(tool);
      out << "#!/bin/sh\nif [ \"$1\" = enc ]; then exit 0; fi\nprintf '%s\\n' '" << row.output << "'\nexit "
          << row.exit_status << "\n";
    }
    fs::permissions(tool, fs::perms::owner_all);
    auto sign_key = kuv::infra::ParseRsaPrivateKeyPem(server_key_.PrivatePem());
    ASSERT_TRUE(sign_key.ok());
    auto service = std::make_unique<SeGrpcAuthServer>(
        std::move(*sign_key), SeGrpcAuthServer::Options{.temp_dir = temp_dir_.string(),
                                                        .openssl = tool.string(),
                                                        .db = [] { return Database::Get().db; },
                                                        .clock = [] { return kNow; }});
    auto server = kuv::infra::StartLocalGrpcServer(std::move(service), 0);
    ASSERT_TRUE(server.ok()) << server.status();
    std::string token;
    grpc::Status s = se.Authenticate("127.0.0.1:" + std::to_string(server->port), &token);
    EXPECT_EQ(s.error_code(), row.code);
    EXPECT_EQ(s.error_message(), row.text);
    EXPECT_EQ(token.empty(), row.code != grpc::StatusCode::OK);
    fs::remove(tool);
    EXPECT_THAT(TempFiles(), ::testing::IsEmpty());
  }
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
