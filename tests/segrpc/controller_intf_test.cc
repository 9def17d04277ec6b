// The SE controller interface over real gRPC on loopback, guarded, with its
// files and tool under a temporary root prefix.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "controller/secontrollerintf/secontrollerintf.h"
#include "infra/local_grpc_server.h"
#include "infra/paths.h"
#include "infra/se_token.h"
#include "infra/se_token_guard.h"
#include "se_controller_intf_rpc.grpc.pb.h"
#include "tests/support/fake_se.h"
#include "tests/support/log_capture.h"

namespace {

namespace fs = std::filesystem;
using kuv::testing::FakeSe;

// Replaces any earlier content, since the stream opens truncating, and creates missing parent
// folders. The stream is a temporary, so it is flushed and closed at the end of its statement,
// before the mode is set. The default mode is 0600; a script that must run needs an execute bit
// passed in.
void WriteFile(const fs::path& path, const std::string& text, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, mode);
}

// Gives each test a server of its own: a fresh root folder, a key pair, a guard holding the public
// half, a real gRPC server on a free port, a stub connected to it and a token that the guard
// accepts.
class ControllerIntfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "kuv-intf-XXXXXX").string();
    // mkdtemp rewrites the X's in place, so it needs the string's own writable buffer, and root_
    // is taken from it only afterwards.
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    root_ = templ;
    kuv::infra::SetRootPrefixForTest(root_.string());
    WriteFile(root_ / "bootstrap/VERSION", "Version: 1.0.0\nTag: 1.0.0-9001\nbuild: 9001\n");
    SetTool("echo ran >> \"$(dirname \"$0\")/runs\"\n[ \"$1\" = --admin-passwd ] || exit 3\nprintf 'S3cr3t-pw\\n'\n");
    auto pub = kuv::infra::ParseRsaPublicKeyPem(server_key_.PublicPem());
    ASSERT_TRUE(pub.ok());
    guard_ = std::make_unique<kuv::infra::SeTokenGuard>(std::move(*pub));
    // Port 0 lets the system choose a free port; the stub reads the chosen one from server_.port.
    // The service is built on a reference to *guard_, so the guard has to outlive the server.
    auto server = kuv::infra::StartLocalGrpcServer(
        std::make_unique<kuv::controller::secontrollerintf::SeControllerIntf>(*guard_), 0);
    ASSERT_TRUE(server.ok()) << server.status();
    server_ = std::move(*server);
    stub_ = SeControllerIntfService::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(server_.port), grpc::InsecureChannelCredentials()));
    auto sign = kuv::infra::ParseRsaPrivateKeyPem(server_key_.PrivatePem());
    // Real time is used because this guard is built without a clock of its own; an hour is far
    // longer than a test takes.
    token_ = *kuv::infra::SignSeToken(**sign, "se-0001", std::time(nullptr) + 3600);
  }
  void TearDown() override {
    // The server goes first, as its service still refers to the guard freed on the next line.
    server_ = {};
    guard_.reset();
    kuv::infra::SetRootPrefixForTest("");
    fs::remove_all(root_);
  }
  void SetTool(const std::string& body) {
    WriteFile(root_ / "opt/kuv/bin/get_auth", "#!/bin/sh\n" + body, fs::perms::owner_all);
  }
  // One line in "runs" is one start of the tool. When the file does not exist the first getline
  // fails and the count is 0.
  int ToolRuns() {
    std::ifstream in(root_ / "opt/kuv/bin/runs");
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  // A string method by name, with token (none when empty).
  grpc::Status CallString(const std::string& method, const std::string& token, std::string* result) {
    // A ClientContext serves a single RPC, so each call makes its own.
    grpc::ClientContext ctx;
    if (!token.empty()) ctx.AddMetadata("grpctoken", token);
    SeControllerIntfRequest req;
    SeControllerIntfResponse resp;
    // A default Status is OK, so `method` must be one of the four names below: another name would
    // send nothing and still come back as a success.
    grpc::Status s;
    if (method == "GetAdminPassword") s = stub_->GetAdminPassword(&ctx, req, &resp);
    if (method == "GetSePatch") s = stub_->GetSePatch(&ctx, req, &resp);
    if (method == "GetTag") s = stub_->GetTag(&ctx, req, &resp);
    if (method == "GetKuvSeUserPubKey") s = stub_->GetKuvSeUserPubKey(&ctx, req, &resp);
    if (result != nullptr) *result = resp.result();
    // A failed call must not carry a result along with its error.
    EXPECT_TRUE(s.ok() || !resp.has_result());
    return s;
  }

  fs::path root_;
  kuv::testing::RsaKeyPair server_key_;
  std::unique_ptr<kuv::infra::SeTokenGuard> guard_;
  kuv::infra::LocalGrpcServer server_;
  std::unique_ptr<SeControllerIntfService::Stub> stub_;
  std::string token_;
};

TEST_F(ControllerIntfTest, EveryMethodRefusesACallWithoutAValidToken) {
  kuv::testing::RsaKeyPair other;
  auto other_sign = kuv::infra::ParseRsaPrivateKeyPem(other.PrivatePem());
  // Well formed, unexpired and for the same uuid as token_: the signing key is what sets it apart.
  const std::string foreign = *kuv::infra::SignSeToken(**other_sign, "se-0001", std::time(nullptr) + 3600);
  for (const std::string& token : {std::string(), std::string("   "), std::string("not-a-token"), foreign}) {
    for (const char* method : {"GetAdminPassword", "GetSePatch", "GetTag", "GetKuvSeUserPubKey"}) {
      // The trace shows at most 12 characters of the token, enough to tell the four cases apart.
      SCOPED_TRACE(std::string(method) + " with [" + token.substr(0, 12) + "]");
      grpc::Status s = CallString(method, token, nullptr);
      EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAUTHENTICATED);
      EXPECT_EQ(s.error_message(), "failed to authenticate");
    }
    // This method answers with a bool response, so it cannot go through CallString and is tried
    // separately with the same tokens.
    grpc::ClientContext ctx;
    if (!token.empty()) ctx.AddMetadata("grpctoken", token);
    SeControllerIntfBoolResponse resp;
    grpc::Status s = stub_->UpgradeAbortInProgress(&ctx, {}, &resp);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAUTHENTICATED);
    EXPECT_EQ(s.error_message(), "failed to authenticate");
  }
  EXPECT_EQ(ToolRuns(), 0);  // the password handler never ran
  std::string tag;
  EXPECT_TRUE(CallString("GetTag", token_, &tag).ok());  // and the server still serves
  EXPECT_EQ(tag, "1.0.0-9001");
}

TEST_F(ControllerIntfTest, AdminPasswordIsTrimmedAndNeverLogged) {
  kuv::testing::LogCapture log;
  std::string pw;
  ASSERT_TRUE(CallString("GetAdminPassword", token_, &pw).ok());
  EXPECT_EQ(pw, "S3cr3t-pw");
  EXPECT_EQ(ToolRuns(), 1);

  // This tool prints the password and then fails, so the output of a failed run must reach neither
  // the error message nor the log.
  SetTool("printf 'S3cr3t-pw'\nexit 1\n");
  grpc::Status s = CallString("GetAdminPassword", token_, &pw);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(s.error_message(), "error executing shell command");
  fs::remove(root_ / "opt/kuv/bin/get_auth");
  s = CallString("GetAdminPassword", token_, &pw);
  EXPECT_EQ(s.error_message(), "error executing shell command");
  // Searching for the first part of the password also catches a line that quotes it cut short.
  for (const auto& line : log.Lines()) EXPECT_EQ(line.text.find("S3cr3t"), std::string::npos) << line.text;
}

TEST_F(ControllerIntfTest, VersionFileAnswers) {
  struct Row {
    const char* name;
    const char* file;  // nullptr: no file
    grpc::StatusCode code;
    std::string patch;
    std::string tag;
  };
  const std::vector<Row> rows = {
      {"both keys", "Tag: t-1\nse_patch: 2p3\n", grpc::StatusCode::OK, "2p3", "t-1"},
      {"no se_patch", "Tag: t-1\n", grpc::StatusCode::OK, "", "t-1"},
      {"keys are case sensitive", "tag: t-1\nSE_PATCH: x\n", grpc::StatusCode::OK, "", ""},
      {"not YAML", "Tag: [unclosed\n", grpc::StatusCode::UNKNOWN, "", ""},
      {"missing", nullptr, grpc::StatusCode::UNKNOWN, "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts without the file, so the "missing" row does not find the one left by the row
    // before it.
    fs::remove(root_ / "bootstrap/VERSION");
    if (row.file != nullptr) WriteFile(root_ / "bootstrap/VERSION", row.file);
    // CallString overwrites both values, so an expected "" comes from the response: "no se_patch"
    // gives OK with patch "" and tag "t-1".
    std::string patch = "unset";
    std::string tag = "unset";
    grpc::Status sp = CallString("GetSePatch", token_, &patch);
    grpc::Status st = CallString("GetTag", token_, &tag);
    EXPECT_EQ(sp.error_code(), row.code);
    EXPECT_EQ(st.error_code(), row.code);
    if (row.code == grpc::StatusCode::OK) {
      EXPECT_EQ(patch, row.patch);
      EXPECT_EQ(tag, row.tag);
    } else {
      EXPECT_EQ(sp.error_message(), "error getting VERSION data");
      EXPECT_EQ(st.error_message(), "error getting VERSION data");
    }
  }
}

TEST_F(ControllerIntfTest, SeUserPublicKeyIsReturnedByteForByte) {
  std::string key;
  grpc::Status s = CallString("GetKuvSeUserPubKey", token_, &key);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(s.error_message(), "error opening se pub file");
  WriteFile(root_ / "etc/ssh/id_se.pub", "ssh-rsa AAAAB3Nza se@controller\n");
  ASSERT_TRUE(CallString("GetKuvSeUserPubKey", token_, &key).ok());
  // The final newline stays, unlike that of the admin password.
  EXPECT_EQ(key, "ssh-rsa AAAAB3Nza se@controller\n");
}

TEST_F(ControllerIntfTest, UpgradeAbortLooksAtBothMarkers) {
  auto ask = [&] {
    grpc::ClientContext ctx;
    ctx.AddMetadata("grpctoken", token_);
    SeControllerIntfBoolResponse resp;
    EXPECT_TRUE(stub_->UpgradeAbortInProgress(&ctx, {}, &resp).ok());
    // The field must be set even when the answer is false, so that "no" differs from an empty
    // response.
    EXPECT_TRUE(resp.has_result());
    return resp.result();
  };
  EXPECT_FALSE(ask());
  WriteFile(root_ / "vol/upgrade_rolledback.done", "");
  EXPECT_TRUE(ask());
  // With the vol marker gone, the true below can come only from the one under host.
  fs::remove(root_ / "vol/upgrade_rolledback.done");
  fs::create_directories(root_ / "host/upgrade_rolledback.done");  // any kind of file counts
  EXPECT_TRUE(ask());
}

}  // namespace
