// A newcomer's first token: on a fresh local stack, a worker in the token
// server's role answers Authenticate for an SE whose mapping row is in the
// stack's database, reached with the credentials the stack seeded.
//
// The stack's servers run in the background by design, so the test runs the
// stack and the worker inside a PID namespace of their own whose first
// process dies with the test: nothing can outlive the test binary.
#include <grpcpp/channel.h>
#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "absl/strings/escaping.h"
#include "infra/se_token.h"
#include "models/json_view.h"
#include "secure_channel.pb.h"
#include "tests/support/shell.h"
#include "tests/support/fake_se.h"
#include "tests/support/process.h"
#include "tests/support/servers.h"
#include "tests/support/test_paths.h"

namespace {

namespace fs = std::filesystem;
using kuv::testing::FakeSe;
using kuv::testing::ServerProcess;

using kuv::testing::ReadText;

std::string BuildDir() {
  const std::string worker = KUV_WORKER_BIN;
  return worker.substr(0, worker.rfind('/'));
}

TEST(StackAuthTest, AuthenticateSucceedsOnAFreshLocalStack) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a PID namespace (unshare --pid)";
  std::string err;
  const std::string base = kuv::testing::MakeTestDir("kuv-stack-auth-", &err);
  ASSERT_FALSE(base.empty()) << err;
  ::chmod(base.c_str(), 0755);  // PostgreSQL runs as `postgres` and must reach its folder
  const std::string dir = base + "/stack";
  const std::string stack = std::string(KUV_SOURCE_DIR) + "/platform/local-stack";

  FakeSe se("se-stack-0001");
  {
    // The row as the mapping's model writes it: the message in its wire
    // encoding and its JSON view.
    SecureChannelMapping mapping;
    mapping.set_uuid(se.uuid());
    mapping.set_name(se.uuid());
    mapping.set_pub_key_pem(se.key().PublicPem());
    mapping.set_is_controller(false);
    auto view = kuv::models::Pb2Json(mapping, nullptr);
    ASSERT_TRUE(view.ok()) << view.status();
    std::ofstream(base + "/pb.hex") << absl::BytesToHexString(mapping.SerializeAsString());
    std::ofstream(base + "/view.json") << kuv::models::MarshalMapToJson(*view);
  }
  // Inside the stack: the mapping row goes in with the seeded credentials,
  // the worker starts on a free port, and the stack stays up until the test
  // has called it ("done").
  const std::string inner =
      "set -e\n"
      "s=" + stack + "; d=" + dir + "; b=" + base + "\n"
      "eval \"$($s env --dir $d)\"\n"
      "creds=$KUV_ROOT/var/lib/kuv/etc/credentials.yaml\n"
      "echo \"credentials mode: $(stat -c %a $creds)\"\n"
      "export PGPASSWORD=$(sed -n 's/^  PASSWORD: \"\\([0-9a-f]*\\)\"$/\\1/p' $creds)\n"
      "echo \"password length: ${#PGPASSWORD}\"\n"
      "psql=\"$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)/psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 "
      "-p $KUV_PORT_DB -U kuv -d kuv\"\n"
      "echo \"serviceengine table: $($psql -tAc \"SELECT to_regclass('api_serviceengine') IS NOT NULL\")\"\n"
      "PGPASSWORD=wrong $psql -w -tAc 'SELECT 1' >/dev/null 2>&1 || echo 'wrong password: refused'\n"
      "$psql -v pb=\"$(cat $b/pb.hex)\" -v view=\"$(cat $b/view.json)\" <<'SQL'\n"
      "INSERT INTO \"api_securechannelmapping\" (\"uuid\", \"slug\", \"name\", \"pb_data\", \"json_data\", "
      "\"marked_for_delete\", \"is_controller\") VALUES ('se-stack-0001', 'se-stack-0001', 'se-stack-0001', "
      "decode(:'pb', 'hex'), :'view', false, false);\n"
      "SQL\n"
      + kuv::testing::ShellHeldFreePorts("$s", "$d", "port") +
      "KUV_PORT_SE_GRPC_AUTH=$port " + std::string(KUV_WORKER_BIN) +
      " --logtostderr --worker_uuid=auth-1 --worker_type=se_grpc_auth_server 2>$b/worker.log &\n"
      "worker=$!\n"
      "echo $port >$b/port.new && mv $b/port.new $b/port\n"
      "while [ ! -e $b/done ]; do kill -0 $worker || exit 3; sleep 0.05; done\n"
      "kill $worker; wait $worker || true\n";
  ServerProcess run;
  std::string error;
  ASSERT_TRUE(run.Spawn({"/usr/bin/env",
                         {"KUV_REFCACHE_BIN=" + BuildDir() + "/kuv-refcache", "/usr/bin/unshare", "--pid", "--fork",
                          "--kill-child", "--mount-proc", stack, "run", "--free-ports", "--dir", dir, "--", "bash",
                          "-c", inner},
                         base + "/run.log", base, false},
                        &error))
      << error;

  // The stack is up and the worker started once its port is written.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!fs::exists(base + "/port") && run.Alive() && std::chrono::steady_clock::now() < deadline) {
    run.Pause(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(fs::exists(base + "/port")) << ReadText(base + "/run.log");
  const std::string address = "127.0.0.1:" + std::to_string(std::stoi(ReadText(base + "/port")));
  auto channel = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
  ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(60)))
      << ReadText(base + "/worker.log");

  std::string token;
  grpc::Status s = se.Authenticate(address, &token);
  EXPECT_TRUE(s.ok()) << s.error_code() << " " << s.error_message() << "\n" << ReadText(base + "/worker.log");
  // Signed with the stack's key, for this SE.
  auto pub = kuv::infra::ParseRsaPublicKeyPem(ReadText(dir + "/root/var/lib/kuv/ca/grpcauth/grpc_auth_pub.pem"));
  ASSERT_TRUE(pub.ok()) << pub.status();
  auto claims = kuv::infra::VerifySeToken(**pub, token, std::time(nullptr));
  ASSERT_TRUE(claims.ok()) << claims.status();
  EXPECT_EQ(claims->se_uuid, se.uuid());

  { std::ofstream(base + "/done") << "\n"; }
  const int status = run.WaitExit(std::chrono::seconds(60));
  const std::string output = ReadText(base + "/run.log");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  for (const char* line : {"credentials mode: 600\n", "password length: 48\n", "serviceengine table: t\n",
                           "wrong password: refused\n"}) {
    EXPECT_NE(output.find(line), std::string::npos) << line << " in:\n" << output;
  }
  // The password is the stack's own, written nowhere but the credentials file.
  const std::string creds = ReadText(dir + "/root/var/lib/kuv/etc/credentials.yaml");
  const size_t at = creds.find("PASSWORD: \"");
  ASSERT_NE(at, std::string::npos) << "no password in the credentials file";
  const std::string password = creds.substr(at + 11, 48);
  EXPECT_EQ(output.find(password), std::string::npos);
  EXPECT_EQ(ReadText(base + "/worker.log").find(password), std::string::npos);
  fs::remove_all(base);
}

}  // namespace
