#include "utils/system_user_token.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/https_stub.h"
#include "tests/support/listening_port.h"
#include "tests/support/log_capture.h"

namespace {

using kuv::testing::HttpsStub;
using kuv::testing::LogCapture;
using kuv::utils::GetSystemuserAuthToken;
using kuv::utils::SystemUserTokenOptions;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kToken[] = "eyJhbGciOi.secret-token.c2lnbmF0dXJl";

class SystemUserToken : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stand-in is on loopback: keep any proxy of the environment out.
    setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    setenv("no_proxy", "127.0.0.1,localhost", 1);
  }

  std::unique_ptr<HttpsStub> Stub(int status, std::string body) {
    std::string error;
    auto stub = HttpsStub::Start({status, std::move(body)}, &error, std::chrono::seconds(60));
    EXPECT_NE(stub, nullptr) << error;
    return stub;
  }
  static SystemUserTokenOptions OptionsFor(const HttpsStub& stub) {
    SystemUserTokenOptions o;
    o.url = stub.Url("/api/system-user-token");
    o.ca_file = stub.ca_file();
    o.total_timeout = std::chrono::seconds(10);
    return o;
  }
  // The log lines at info level and above, and a check that the token
  // never shows up in any of them. A line that says "ERROR:" is logged at
  // error level.
  static std::vector<std::string> Lines(const LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& l : log.Lines()) {
      EXPECT_THAT(l.text, Not(HasSubstr("secret-token")));
      if (l.text.starts_with("ERROR:")) {
        EXPECT_EQ(l.severity, google::GLOG_ERROR) << l.text;
      }
      if (l.severity >= google::GLOG_INFO) out.push_back(l.text);
    }
    return out;
  }
};

TEST_F(SystemUserToken, DefaultsAreTheLocalRestApi) {
  SystemUserTokenOptions o;
  EXPECT_EQ(o.url, "https://localhost:8443/api/system-user-token");
  EXPECT_EQ(o.ca_file, "");
}

TEST_F(SystemUserToken, AnswersOfTheServer) {
  struct Row {
    const char* name;
    int status;
    std::string body;
    std::string want;
    std::vector<std::string> log;
  };
  const std::string token_body = std::string(R"({"token":")") + kToken + R"(","expires":"never"})";
  const std::vector<Row> rows = {
      {"200 with a token", 200, token_body, kToken, {}},
      {"201 with a token", 201, token_body, "",
       {"ERROR: Failed to get token: received non-200 response code: 201"}},
      {"204", 204, "", "", {"ERROR: Failed to get token: received non-200 response code: 204"}},
      {"404", 404, "not here", "", {"ERROR: Failed to get token: received non-200 response code: 404"}},
      {"no token member", 200, R"({"detail":"x"})", "", {"ERROR: Failed to get token: token not in json map"}},
      {"malformed JSON (truncated token)", 200, std::string(R"({"token":")") + kToken, "",
       {"ERROR: Failed to get token: reply is not valid JSON"}},
      {"empty body", 200, "", "", {"ERROR: Failed to get token: reply is not valid JSON"}},
      {"JSON but not an object", 200, std::string("[\"") + kToken + "\"]", "",
       {"ERROR: Failed to get token: reply is not a JSON object"}},
      {"token not a string", 200, R"({"token":42})", "", {"ERROR: Failed to get token: token is not a string"}},
      {"empty token", 200, R"({"token":""})", "", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto stub = Stub(row.status, row.body);
    ASSERT_NE(stub, nullptr);
    LogCapture log;
    EXPECT_EQ(GetSystemuserAuthToken(OptionsFor(*stub)), row.want);
    EXPECT_EQ(Lines(log), row.log);

    auto requests = stub->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/api/system-user-token");
    EXPECT_EQ(requests[0].headers["content-type"], "application/json");
    EXPECT_EQ(requests[0].headers["content-length"], "0");
    EXPECT_EQ(requests[0].body, "");
  }
}

TEST_F(SystemUserToken, FailuresToConnect) {
  {
    SCOPED_TRACE("no server");
    // A bound socket that does not listen: connections to it are refused.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    SystemUserTokenOptions o;
    o.url = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/api/system-user-token";
    LogCapture log;
    EXPECT_EQ(GetSystemuserAuthToken(o), "");
    ::close(fd);
    auto lines = Lines(log);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], ::testing::StartsWith("ERROR: Failed to get token: "));
    EXPECT_GT(lines[0].size(), std::string("ERROR: Failed to get token: ").size());
  }
  {
    SCOPED_TRACE("certificate not trusted");
    auto stub = Stub(200, std::string(R"({"token":")") + kToken + "\"}");
    ASSERT_NE(stub, nullptr);
    SystemUserTokenOptions o = OptionsFor(*stub);
    o.ca_file = "";  // the system's authorities do not know the stub
    LogCapture log;
    EXPECT_EQ(GetSystemuserAuthToken(o), "");
    auto lines = Lines(log);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], ::testing::StartsWith("ERROR: Failed to get token: "));
    EXPECT_TRUE(stub->Requests().empty());  // nothing was sent
  }
}

TEST_F(SystemUserToken, AFailureLogTellsTheSameFailureOnceWhateverItsTextSays) {
  // A server that takes connections and never answers: each try times out,
  // and curl's text tells after how long, which differs from try to try.
  const kuv::testing::ListeningPort silent;
  ASSERT_NE(silent.port, 0);
  SystemUserTokenOptions o;
  o.url = "https://127.0.0.1:" + std::to_string(silent.port) + "/api/system-user-token";
  o.failures = std::make_shared<kuv::utils::TokenFailureLog>();
  LogCapture log;
  for (const int ms : {200, 400}) {
    o.total_timeout = std::chrono::milliseconds(ms);
    EXPECT_EQ(GetSystemuserAuthToken(o), "");
  }
  auto lines = Lines(log);
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_THAT(lines[0], ::testing::StartsWith("ERROR: Failed to get token: "));

  // Another failure is told at once.
  auto stub = Stub(404, "not here");
  ASSERT_NE(stub, nullptr);
  o.url = stub->Url("/api/system-user-token");
  o.ca_file = stub->ca_file();
  o.total_timeout = std::chrono::seconds(10);
  EXPECT_EQ(GetSystemuserAuthToken(o), "");
  EXPECT_THAT(Lines(log), ::testing::Contains("ERROR: Failed to get token: received non-200 response code: 404"));
}

}  // namespace
