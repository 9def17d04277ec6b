// The AWS API layer per call: signing a request beside the bare
// HMAC-SHA256 chain it is built on, and decoding EC2 replies beside a bare
// XML parse of the same text; and decoding a DescribeNetworkInterfaces
// reply of 1,000 interfaces.

#include <benchmark/benchmark.h>

#include <pugixml.hpp>
#include <string>

#include "bench/ratio_reporter.h"
#include "controller/cloudconnector/aws/api/aws_api.h"
#include "controller/cloudconnector/aws/api/aws_sigv4.h"
#include "controller/cloudconnector/aws/api/aws_types.h"

namespace {

namespace aws = kuv::controller::cloudconnector::aws;

// BM_Sign and BM_BareHmacChain share this secret, so both derive their signing keys from the same
// input.
const aws::Credentials kCreds{"AKIDBENCH", "bench/secret/key", "", {}};

// Both signing benchmarks build this form body once, before their timed loops, so they hash the
// same bytes and the encoding itself is not measured.
std::string Body() {
  aws::QueryParams p = {{"Action", "DescribeNetworkInterfaces"}, {"Version", "2016-11-15"}};
  aws::AddFilters(&p, {{"vpc-id", {"vpc-12345678"}}, {"tag:Name", {"KuvVipParking"}}});
  return aws::EncodeForm(p);
}

void BM_Sign(benchmark::State& state) {
  const std::string body = Body();
  // Read once, so the clock call stays out of the loop and each iteration signs for the same
  // instant.
  const auto now = std::chrono::system_clock::now();
  for (auto _ : state) {
    // Sign works on the request in place, so each iteration starts from a new one with just these
    // two headers. Filling it, the body copy included, is part of the measured time.
    aws::SigningRequest req;
    req.method = "POST";
    req.headers = {{"host", "ec2.us-west-2.amazonaws.com"},
                   {"content-type", "application/x-www-form-urlencoded; charset=utf-8"}};
    req.body = body;
    aws::Sign(&req, kCreds, "us-west-2", "ec2", now);
    benchmark::DoNotOptimize(req.headers.back().second.data());
  }
}
BENCHMARK(BM_Sign);

// The cryptographic floor of a signature: the body and canonical-request
// hashes, the four key derivations and the final HMAC.
void BM_BareHmacChain(benchmark::State& state) {
  const std::string body = Body();
  for (auto _ : state) {
    std::string h = aws::Sha256Hex(body);
    // The hex digest of the body, 64 characters, takes the place of a canonical request as input,
    // so no request text has to be built here.
    std::string c = aws::Sha256Hex(h);
    // Derived anew in each iteration, so the cost of the key derivations stays in the floor.
    std::string k = aws::SigningKey(kCreds.secret_access_key, "20261218", "us-west-2", "ec2");
    std::string s = aws::HmacSha256(k, c);
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_BareHmacChain);

// The reply grows linearly with n. Interface ids are unique, while the third octet wraps at 250: i
// = 251 gives eni-251 with 10.0.1.4.
std::string EniReply(int n) {
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DescribeNetworkInterfacesResponse "
                  "xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\"><requestId>r</requestId><networkInterfaceSet>";
  for (int i = 0; i < n; ++i) {
    const std::string id = std::to_string(i);
    x += "<item><networkInterfaceId>eni-" + id + "</networkInterfaceId><subnetId>subnet-1</subnetId>"
         "<vpcId>vpc-1</vpcId><description>Kuv Parking Network Interface</description>"
         "<macAddress>02:00:00:00:00:01</macAddress><privateIpAddress>10.0." + std::to_string(i % 250) + ".4"
         "</privateIpAddress><status>in-use</status><privateIpAddressesSet>"
         "<item><privateIpAddress>10.0.0.4</privateIpAddress><primary>true</primary></item>"
         "<item><privateIpAddress>10.0.0.5</privateIpAddress><primary>false</primary></item>"
         "<item><privateIpAddress>10.0.0.6</privateIpAddress><primary>false</primary></item>"
         "</privateIpAddressesSet><tagSet><item><key>Name</key><value>KuvVipParking</value></item>"
         "<item><key>KUVCLOUD_UUID</key><value>cloud-1</value></item></tagSet></item>";
  }
  return x + "</networkInterfaceSet></DescribeNetworkInterfacesResponse>";
}

void Decode(benchmark::State& state, int n) {
  const std::string body = EniReply(n);
  for (auto _ : state) {
    auto reply = aws::XmlReply::Parse(body, "DescribeNetworkInterfacesResponse");
    size_t count = 0;
    // Only direct children of the set are visited, so the nested items of addresses and tags are
    // not taken for interfaces.
    for (pugi::xml_node item : reply->root().child("networkInterfaceSet").children("item")) {
      // Summing a decoded field makes the result depend on each decoded interface.
      count += aws::DecodeNetworkInterface(item).private_ip_addresses.size();
    }
    benchmark::DoNotOptimize(count);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void BareParse(benchmark::State& state, int n) {
  const std::string body = EniReply(n);
  for (auto _ : state) {
    // A new document per iteration, so its allocation and release are timed too. load_buffer
    // parses a copy and leaves the text intact for the next iteration.
    pugi::xml_document doc;
    benchmark::DoNotOptimize(doc.load_buffer(body.data(), body.size()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

// The sizes are fixed in plain wrappers rather than passed as Arg, which would add a suffix to the
// benchmark names.
void BM_DecodeEnis1(benchmark::State& s) { Decode(s, 1); }
void BM_BareParse1(benchmark::State& s) { BareParse(s, 1); }
void BM_DecodeEnis1000(benchmark::State& s) { Decode(s, 1000); }
void BM_BareParse1000(benchmark::State& s) { BareParse(s, 1000); }
BENCHMARK(BM_DecodeEnis1);
BENCHMARK(BM_BareParse1);
BENCHMARK(BM_DecodeEnis1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareParse1000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // These strings must equal the registered names. Setting MinTime or UseRealTime on a benchmark
  // above would extend its name, and its pair here would have to follow.
  return kuv::bench::RunWithRatios(argc, argv,
                                   {{"BM_Sign", "BM_BareHmacChain"},
                                    {"BM_DecodeEnis1", "BM_BareParse1"},
                                    {"BM_DecodeEnis1000", "BM_BareParse1000"}});
}
