// kuv-se-demo: shows a running se_rpc_proxy worker relaying controller calls
// to service engines. It connects stand-in SEs to the proxy (each with a
// token signed by the stack's token key, each serving TestRpcService/Ping on
// its own queue "test_rpc:<seUuid>"), then, as a controller process on the
// same task queue, calls Ping on every SE through the proxy and prints what
// came back, with the latencies, and the proxy's stream count from its debug
// service.
//
// It reads the stack as kuv-worker does: KUV_ROOT for the files (the token
// key), the cluster state for the task queue, KUV_PORT_SE_PROXY and
// KUV_PORT_SE_PROXY_DEBUG for the proxy's ports. Exit status 0 when every
// call got its SE's answer, 1 otherwise.

#include <gflags/gflags.h>
#include <glog/logging.h>
#include <google/protobuf/stubs/common.h>
#include <grpcpp/create_channel.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "controller/segrpcauthserver/texts.h"
#include "controller/serpcproxy/texts.h"
#include "infra/endpoints.h"
#include "infra/envelope.h"
#include "infra/logging.h"
#include "infra/paths.h"
#include "infra/se_token.h"
#include "infra/taskqueue.h"
#include "rpc/kuvrpc.h"
#include "se_proxy_rpc.grpc.pb.h"
#include "test.pb.h"
#include "tests/support/se_standin.h"
#include "tools/stack_token.h"

DEFINE_int32(ses, 4, "Stand-in service engines to connect");
DEFINE_int32(calls, 50, "Calls to make on each service engine");
DEFINE_int32(connect_wait_secs, 20, "How long to wait for the proxy to bind every SE's queue");

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kNodeUuid[] = "se-demo-controller";
constexpr char kModule[] = "se_demo";
constexpr char kMethodKey[] = "/TestRpcService/Ping";
constexpr char kQueuePrefix[] = "test_rpc:";

std::string SeUuid(int i) { return absl::StrCat("se-demo-", i + 1); }

// One stand-in SE: its stream for its Ping queue and a thread that answers
// every task on it with the SE's own uuid, so the caller can tell that the
// answer came from the SE it called.
class AnsweringSe {
 public:
  AnsweringSe(const std::string& address, std::string uuid, std::string token)
      : se_(address, std::move(uuid), std::move(token)), stream_(se_.Open(kQueuePrefix + se_.uuid())) {
    PingRsp rsp;
    rsp.set_status(0);
    rsp.set_i_am_alive(se_.uuid());
    answer_ = *kuv::infra::ProtobufSerialize(&rsp);  // both required fields are set
    answerer_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        auto task = stream_->Next(200ms);
        if (task && stream_->Send(se_.Answer(*task, answer_))) ++answered_;
      }
    });
  }
  // Stops answering and ends the stream as an SE does on shutdown.
  void Close() {
    answerer_.request_stop();
    answerer_.join();
    stream_->Close();
  }
  const std::string& uuid() const { return se_.uuid(); }
  int answered() const { return answered_; }

 private:
  kuv::testing::SeStandin se_;
  std::unique_ptr<kuv::testing::SeStandin::Stream> stream_;
  std::string answer_;
  std::atomic<int> answered_{0};
  std::jthread answerer_;  // last: stopped first
};

// The controller-to-SE streams of these SEs that the proxy reports connected.
int ConnectedStreams(const SeProxyInfoResponse& stats, const std::vector<std::string>& ses) {
  int n = 0;
  for (const SeProxyStreamInfo& s : stats.streams()) {
    if (s.is_connected() && s.queue_name() == kQueuePrefix + s.se_uuid() &&
        std::find(ses.begin(), ses.end(), s.se_uuid()) != ses.end()) {
      ++n;
    }
  }
  return n;
}

absl::StatusOr<SeProxyInfoResponse> StreamStats(SeProxyDebugService::Stub& debug) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 5s);
  SeProxyInfoResponse out;
  const grpc::Status s = debug.GetStreamStats(&ctx, SeProxyInfoRequest(), &out);
  if (!s.ok()) return absl::UnavailableError(absl::StrCat("GetStreamStats: ", s.error_message()));
  return out;
}

// Nearest rank: the smallest value with at least q of the values at or below it.
double Quantile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

int Run() {
  namespace proxy = kuv::controller::serpcproxy;
  const int n_ses = std::max(FLAGS_ses, 1);
  const int n_calls = std::max(FLAGS_calls, 1);
  const std::string address =
      absl::StrCat("127.0.0.1:", kuv::infra::PortFor(proxy::kPortName, proxy::kPort));
  const std::string debug_address =
      absl::StrCat("127.0.0.1:", kuv::infra::PortFor(proxy::kDebugPortName, proxy::kDebugPort));

  std::vector<std::string> uuids;
  std::vector<std::unique_ptr<AnsweringSe>> ses;
  for (int i = 0; i < n_ses; ++i) {
    uuids.push_back(SeUuid(i));
    auto token = kuv::tools::StackSeToken(uuids.back());
    if (!token.ok()) {
      std::fprintf(stderr, "kuv-se-demo: token for %s: %s\n", uuids.back().c_str(),
                   std::string(token.status().message()).c_str());
      return 1;
    }
    ses.push_back(std::make_unique<AnsweringSe>(address, uuids.back(), std::move(*token)));
  }
  auto close_ses = [&] {
    for (auto& se : ses) se->Close();
  };

  // Calls made before the proxy has bound an SE's queue would wait in redis
  // until it does; wait for every stream instead, so latencies are relay ones.
  auto debug = SeProxyDebugService::NewStub(grpc::CreateChannel(debug_address, grpc::InsecureChannelCredentials()));
  const auto connect_end = Clock::now() + std::chrono::seconds(FLAGS_connect_wait_secs);
  int connected = 0;
  for (;;) {
    auto stats = StreamStats(*debug);
    if (stats.ok()) connected = ConnectedStreams(*stats, uuids);
    if (connected == n_ses) break;
    if (Clock::now() >= connect_end) {
      std::fprintf(stderr, "kuv-se-demo: %d of %d SE streams connected after %d s%s%s\n", connected, n_ses,
                   FLAGS_connect_wait_secs, stats.ok() ? "" : "; ",
                   stats.ok() ? "" : std::string(stats.status().message()).c_str());
      close_ses();
      return 1;
    }
    std::this_thread::sleep_for(100ms);
  }
  std::printf("%d stand-in SEs connected to the proxy at %s, each serving %s on its queue %s<seUuid>\n", n_ses,
              address.c_str(), kMethodKey, kQueuePrefix);

  kuv::infra::Taskqueue& tq = kuv::infra::GetTaskqueue(kNodeUuid, kModule, 0);

  // One caller per SE, each making its calls one after the other.
  std::vector<std::vector<double>> latencies(n_ses);
  std::vector<int> answered(n_ses, 0);
  std::vector<std::string> first_error(n_ses);
  const auto started = Clock::now();
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < n_ses; ++i) {
      callers.emplace_back([&, i] {
        kuv::rpc::CallContext ctx;
        ctx.metadata["uuid"] = uuids[i];
        PingReq req;
        req.set_uuid(kNodeUuid);
        req.set_size_in_bytes(0);
        req.set_count(0);
        for (int c = 0; c < n_calls; ++c) {
          PingRsp rsp;
          const auto t0 = Clock::now();
          const absl::Status s = tq.Invoke(ctx, kMethodKey, req, &rsp);
          latencies[i].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
          if (s.ok() && rsp.i_am_alive() == uuids[i]) {
            ++answered[i];
          } else if (first_error[i].empty()) {
            first_error[i] = s.ok() ? absl::StrCat("answer from \"", rsp.i_am_alive(), "\"") : s.ToString();
          }
        }
      });
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();

  std::vector<double> all;
  int total_answered = 0;
  for (int i = 0; i < n_ses; ++i) {
    all.insert(all.end(), latencies[i].begin(), latencies[i].end());
    total_answered += answered[i];
  }
  std::sort(all.begin(), all.end());
  const int total = n_ses * n_calls;
  const int failures = total - total_answered;
  std::printf("calls: %d (%d per SE, one caller per SE), answered: %d, failures: %d, in %.2f s\n", total, n_calls,
              total_answered, failures, seconds);
  std::printf("latency: median %.2f ms, 99th percentile %.2f ms\n", Quantile(all, 0.5), Quantile(all, 0.99));
  for (int i = 0; i < n_ses; ++i) {
    std::printf("  %s: %d of %d calls answered (the SE answered %d tasks)%s%s\n", uuids[i].c_str(), answered[i],
                n_calls, ses[i]->answered(), first_error[i].empty() ? "" : "; first failure: ",
                first_error[i].c_str());
  }

  int status = failures == 0 ? 0 : 1;
  auto stats = StreamStats(*debug);
  if (stats.ok()) {
    std::printf("proxy debug service at %s: %d streams, %d of them connected Controller => SE streams of these SEs\n",
                debug_address.c_str(), stats->streams_size(), ConnectedStreams(*stats, uuids));
  } else {
    std::printf("proxy debug service at %s: %s\n", debug_address.c_str(),
                std::string(stats.status().message()).c_str());
    status = 1;
  }
  close_ses();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  GOOGLE_PROTOBUF_VERIFY_VERSION;
  gflags::SetUsageMessage(
      "connects stand-in SEs to a running se_rpc_proxy worker and calls them through it as a controller "
      "process");
  gflags::ParseCommandLineFlags(&argc, &argv, true);
  google::InitGoogleLogging(argv[0]);
  kuv::infra::RouteProtobufLog();
  const int status = Run();
  google::FlushLogFiles(google::GLOG_INFO);
  // The process-wide task queue lives for the life of the process; its
  // loops are not meant to be torn down, so leave without destructors.
  std::fflush(stdout);
  std::_Exit(status);
}
