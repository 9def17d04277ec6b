// What the AWS side writes to the levelled log and what the stand-in
// records: never a secret key, a security token, an Authorization header or
// a proxy password, on good paths and failing ones; and the metadata
// service reached only where its endpoint override points.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "cloud_objects.pb.h"
#include "controller/cloudconnector/aws/api/aws_access.h"
#include "system.pb.h"
#include "tests/support/aws_standin.h"
#include "tests/support/log_capture.h"

namespace {

namespace cc = kuv::controller::cloudconnector;
using kuv::testing::AwsStandin;
using kuv::testing::LogCapture;
using kuv::testing::ProxyStandin;

// Three accesses run under one log capture: one that succeeds, one that meets a denied role and a
// failing probe, one with a wrong secret. Both logs are searched only after the last, so a leak at
// any stage is found.
TEST(AwsNoSecrets, NothingSecretReachesTheLogs) {
  std::string error;
  auto standin = AwsStandin::Start("eu-west-1", &error);
  ASSERT_NE(standin, nullptr) << error;
  auto proxy = ProxyStandin::Start(&error);
  ASSERT_NE(proxy, nullptr) << error;
  // The order counts, as the code below picks by index: 0 the base key's secret, 1 and 2 the
  // metadata role's secret and token, 3 and 4 those of the assumed role, 5 the proxy password. The
  // values are long and distinct, so a substring search cannot hit one by chance.
  const std::vector<std::string> secrets = {"BaseSecretValue42", "RoleSecretValue42", "RoleTokenValue42",
                                            "CrossSecretValue42", "CrossTokenValue42", "ProxyPassword42"};
  standin->AddKey("AKIDBASE", secrets[0]);
  standin->SetRole({"role", "ASIAROLE", secrets[1], secrets[2], "2026-12-18T07:00:00Z"});
  standin->SetAssumedRole("arn:aws:iam::1:role/x", {"ASIAX", secrets[3], secrets[4], "2026-12-18T07:00:00Z"});
  standin->WithState([](AwsStandin::State& s) { s.vpcs.push_back({"vpc-1", "10.0.0.0/16", "default"}); });

  cc::AwsAccessOptions options;
  options.ca_file = standin->ca_file();
  options.backoff_base = std::chrono::milliseconds(1);
  options.ec2 = {"https", "127.0.0.1", standin->port()};
  options.sts = {"https", "127.0.0.1", standin->port()};
  options.metadata = {"http", "127.0.0.1", standin->metadata_port()};
  ProxyConfiguration proxy_cfg;
  proxy_cfg.set_host("127.0.0.1");
  proxy_cfg.set_port(static_cast<uint32_t>(proxy->port()));
  proxy_cfg.set_username("user");
  proxy_cfg.set_password(secrets[5]);

  LogCapture logs;
  {
    AwsConfiguration cfg;  // metadata role, then AssumeRole through the proxy
    cfg.set_region("eu-west-1");
    cfg.set_vpc_id("vpc-1");
    cfg.set_iam_assume_role("arn:aws:iam::1:role/x");
    auto access = cc::awsTryAccess(cfg, &proxy_cfg, options);
    // This access has to succeed: had it stopped before AssumeRole, the search for secrets[3] and
    // secrets[4] would pass without those values ever having been in use.
    EXPECT_TRUE(access.ok) << access.error;
  }
  {
    AwsConfiguration cfg;  // keys, a failing role and a failing probe
    cfg.set_region("eu-west-1");
    cfg.set_vpc_id("vpc-none");
    cfg.set_access_key_id("AKIDBASE");
    cfg.set_secret_access_key(secrets[0]);
    // Only role/x was given to SetAssumedRole, so this role has no credentials behind it.
    cfg.set_iam_assume_role("arn:aws:iam::1:role/denied");
    standin->FailNext("DescribeVpcs", 9, "RequestLimitExceeded", 503);
    auto access = cc::awsTryAccess(cfg, &proxy_cfg, options);
    EXPECT_FALSE(access.ok);
  }
  {
    AwsConfiguration cfg;  // a wrong secret
    cfg.set_region("eu-west-1");
    cfg.set_vpc_id("vpc-1");
    cfg.set_access_key_id("AKIDBASE");
    cfg.set_secret_access_key("WrongSecretValue42");
    EXPECT_FALSE(cc::awsTryAccess(cfg, nullptr, options).ok);
  }
  EXPECT_FALSE(logs.Lines().empty());
  std::ifstream in(standin->log_file());
  std::stringstream recorded;
  recorded << in.rdbuf();
  ASSERT_FALSE(recorded.str().empty());
  for (const auto& line : logs.Lines()) {
    for (const auto& s : secrets) EXPECT_EQ(line.text.find(s), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find("WrongSecretValue42"), std::string::npos) << line.text;
    // The fixed start of the header's value is enough to find it, whatever key id and signature
    // follow.
    EXPECT_EQ(line.text.find("AWS4-HMAC-SHA256 Credential"), std::string::npos) << line.text;
  }
  for (const auto& s : secrets) EXPECT_EQ(recorded.str().find(s), std::string::npos) << s;
  EXPECT_EQ(recorded.str().find("authorization"), std::string::npos);
}

TEST(AwsNoSecrets, MetadataOverrideKeepsRequestsOnLoopback) {
  std::string error;
  auto standin = AwsStandin::Start("eu-west-1", &error);
  ASSERT_NE(standin, nullptr) << error;
  standin->SetRole({"role", "ASIAROLE", "s", "t", "2026-12-18T07:00:00Z"});
  // No metadata endpoint in the options: the default with its override.
  ::setenv("KUV_ENDPOINT_AWS_METADATA", standin->metadata_endpoint().c_str(), 1);
  AwsConfiguration cfg;
  cfg.set_region("eu-west-1");
  cfg.set_vpc_id("vpc-1");
  cc::AwsAccessOptions options;
  options.backoff_base = std::chrono::milliseconds(1);
  // With no keys in cfg, the credentials have to come from the metadata service. The variable
  // belongs to the whole process, so it is set just around this call.
  auto creds = cc::getKwArgs(cfg, nullptr, options);
  ::unsetenv("KUV_ENDPOINT_AWS_METADATA");
  EXPECT_EQ(creds.access_key_id, "ASIAROLE");
  EXPECT_EQ(creds.session_token, "t");
}

}  // namespace
