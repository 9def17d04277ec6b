// kuv-aws-standin: the local AWS stand-in as a program, for running the
// worker against it by hand or from scripts. It serves EC2 and STS over
// HTTPS and the metadata service over HTTP on loopback, prints one JSON line
// with its endpoints, the authority file and the request log, and runs until
// SIGINT or SIGTERM.
//
// Arguments: [region] [access-key-id secret-access-key] [vpc-id vpc-cidr]
// (defaults us-west-1, no key, no VPC).

#include <signal.h>

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/aws_standin.h"

int main(int argc, char** argv) {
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
