// kuv-aws-standin: the local AWS stand-in as a program, for running the
// worker against it by hand or from scripts. It serves EC2 and STS over
// HTTPS and the metadata service over HTTP on loopback, prints one JSON line
// with its endpoints, the authority file and the request log, and runs until
// SIGINT or SIGTERM.
//
// Arguments: [--state FILE] [region] [access-key-id secret-access-key]
// [vpc-id vpc-cidr] (defaults us-west-1, no key, no VPC). FILE is a JSON
// object that adds to the account: "subnets" ([{"id", "vpc", "cidr",
// "zone", "tags"}]) and "enis" ([{"id", "subnet", "vpc", "description",
// "mac", "primary_ip", "secondary_ips", "tags"}]) and "instances" ([{"id",
// "vpc", "zone", "tags", "enis", "groups"}], running).

#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/aws_standin.h"

namespace {

using kuv::testing::AwsStandin;

// Adds the subnets and interfaces of the state file; false (with a message)
// when it cannot be read.
bool AddState(const std::string& path, AwsStandin& standin) {
  std::ifstream in(path);
  const nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
  if (!in || !doc.is_object()) {
    std::cerr << "kuv-aws-standin: " << path << " is not a JSON object\n";
    return false;
  }
  try {
    standin.WithState([&](AwsStandin::State& s) {
      for (const auto& j : doc.value("subnets", nlohmann::json::array())) {
        s.subnets.push_back({j.at("id"), j.at("vpc"), j.at("cidr"), j.at("zone"), "available",
                             j.value("tags", AwsStandin::Tags{})});
      }
      for (const auto& j : doc.value("enis", nlohmann::json::array())) {
        s.enis.push_back({j.at("id"), j.at("subnet"), j.at("vpc"), j.value("description", ""), j.value("mac", ""),
                          j.at("primary_ip"), j.value("secondary_ips", std::vector<std::string>{}),
                          j.value("tags", AwsStandin::Tags{})});
      }
      for (const auto& j : doc.value("instances", nlohmann::json::array())) {
        s.instances.push_back({j.at("id"), j.at("vpc"), j.at("zone"), 16, j.value("tags", AwsStandin::Tags{}),
                               j.value("enis", std::vector<std::string>{}),
                               j.value("groups", std::vector<std::string>{})});
      }
    });
  } catch (const nlohmann::json::exception& e) {
    std::cerr << "kuv-aws-standin: " << path << ": " << e.what() << "\n";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string state_file;
  if (argc > 2 && std::string(argv[1]) == "--state") {
    state_file = argv[2];
    argc -= 2;
    argv += 2;
  }
  const std::string region = argc > 1 ? argv[1] : "us-west-1";
  std::string error;
  auto standin = kuv::testing::AwsStandin::Start(region, &error);
  if (standin == nullptr) {
    std::cerr << "kuv-aws-standin: " << error << "\n";
    return 1;
  }
  if (argc > 3) standin->AddKey(argv[2], argv[3]);
  if (argc > 5) {
    const std::string vpc = argv[4], cidr = argv[5];
    standin->WithState([&](kuv::testing::AwsStandin::State& s) { s.vpcs.push_back({vpc, cidr, "default"}); });
  }
  if (!state_file.empty() && !AddState(state_file, *standin)) return 1;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  nlohmann::json line = {{"ec2", standin->endpoint()},
                         {"sts", standin->endpoint()},
                         {"metadata", standin->metadata_endpoint()},
                         {"ca_file", standin->ca_file()},
                         {"log_file", standin->log_file()}};
  std::cout << line.dump() << std::endl;
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
