// kuv-sds-flood: what a flood of large requests with valid tokens costs a
// running se_datastore worker. SEs (each with a token signed by the stack's
// token key, on a connection of its own) send all at once a number of Gets,
// Syncs or Subscribe first messages of a given size; meanwhile one more SE
// calls Sync one call after another. It prints the worker's resident memory
// (/proc/<pid>/status) before the flood, at its peak and a while after, how
// the flood's calls ended, and how the honest SE's Syncs fared. With
// --channel_per_call each call has a connection of its own; with
// --open_secs the flood's connections stay open that long after the flood
// and the memory is read then too, before they close.
//
// It reads the stack as kuv-worker does: KUV_ROOT for the token key,
// KUV_PORT_SE_DATASTORE and KUV_PORT_SE_DATASTORE_SETUP for the worker's
// ports. Exit status 0 when the flood ended and every honest Sync was
// answered by the service, 1 otherwise.

#include <gflags/gflags.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "controller/sedatastore/se_datastore.h"
#include "infra/endpoints.h"
#include "se_datastore_rpc.grpc.pb.h"
#include "tests/support/controller_standin.h"
#include "tools/stack_token.h"

DEFINE_int32(pid, 0, "The se_datastore worker's process id (its memory is read from /proc/<pid>/status)");
DEFINE_int32(ses, 16, "How many SEs flood");
DEFINE_int32(calls_per_se, 19, "How many calls each flooding SE sends at once");
DEFINE_double(size_mib, 15, "The size of each flooding call's message, in MiB");
DEFINE_string(method, "Get", "The flooding calls' method: Get, Sync or Subscribe");
DEFINE_int32(deadline_secs, 120, "The flooding calls' deadline");
DEFINE_int32(honest_deadline_ms, 5000, "The deadline of each of the honest SE's Syncs");
DEFINE_int32(settle_secs, 5, "How long after the flood the memory is read again");
DEFINE_int32(setup_wait_secs, 60, "How long to keep calling Setup until the worker answers");
DEFINE_bool(channel_per_call, false, "Each flooding call on a connection of its own");
DEFINE_int32(open_secs, 0, "How long the flood's connections stay open after the flood (memory read then)");
DEFINE_int32(wave, 0, "Each SE sends its calls in waves of this many, each once the last has ended (0: all at once)");

namespace {

using Clock = std::chrono::steady_clock;

int64_t StatusKiB(const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(FLAGS_pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stoll(line.substr(field.size()));
  }
  return -1;
}

// The flooding calls of one SE: each sends the same bytes (one buffer shared
// by every call), and how each ended is counted by code and text.
class Flood {
 public:
  Flood(const std::string& address, const std::string& token, const std::string& bytes, const std::string& method)
      : address_(address), channel_(Channel(address)), stub_(channel_), token_(token), method_(method) {
    grpc::Slice slice(bytes);
    request_ = grpc::ByteBuffer(&slice, 1);
    reaper_ = std::thread([this] { Reap(); });
  }
  ~Flood() {
    for (auto& c : calls_) c->ctx.TryCancel();
    while (done() < calls_.size()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cq_.Shutdown();
    reaper_.join();
  }
  static std::shared_ptr<grpc::Channel> Channel(const std::string& address) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    args.SetMaxSendMessageSize(-1);
    return grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
  }
  void Send(int n) {
    for (int i = 0; i < n; ++i) {
      auto c = std::make_unique<Call>();
      grpc::GenericStub* stub = &stub_;
      if (FLAGS_channel_per_call) {
        c->channel = Channel(address_);
        c->stub = std::make_unique<grpc::GenericStub>(c->channel);
        stub = c->stub.get();
      }
      c->ctx.AddMetadata("grpctoken", token_);
      c->ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(FLAGS_deadline_secs));
      if (method_ == "/SeDatastoreRpc/Subscribe") {
        c->stream = stub->PrepareCall(&c->ctx, method_, &cq_);
        c->stream->StartCall(&c->tags[0]);
      } else {
        c->unary = stub->PrepareUnaryCall(&c->ctx, method_, request_, &cq_);
        c->unary->StartCall();
        c->unary->Finish(&c->rsp, &c->status, &c->tags[2]);
      }
      calls_.push_back(std::move(c));
    }
  }
  size_t done() const {
    std::lock_guard lock(mu_);
    return done_;
  }
  size_t sent() const { return calls_.size(); }
  void AddOutcomes(std::map<std::string, size_t>& out) const {
    std::lock_guard lock(mu_);
    for (const auto& [k, n] : outcomes_) out[k] += n;
  }

 private:
  struct Call {
    // With --channel_per_call (destroyed after the call's own parts).
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<grpc::GenericStub> stub;
    grpc::ClientContext ctx;
    grpc::ByteBuffer rsp;
    grpc::Status status;
    std::unique_ptr<grpc::ClientAsyncResponseReader<grpc::ByteBuffer>> unary;
    std::unique_ptr<grpc::GenericClientAsyncReaderWriter> stream;
    // The call's steps as completion-queue tags: started, written, finished.
    struct Tag {
      Call* call;
      int step;
    } tags[3] = {{this, 0}, {this, 1}, {this, 2}};
  };
  void Reap() {
    void* tag = nullptr;
    bool ok = false;
    while (cq_.Next(&tag, &ok)) {
      const auto* t = static_cast<Call::Tag*>(tag);
      Call* c = t->call;
      if (t->step == 0) {
        if (ok) {
          c->stream->Write(request_, &c->tags[1]);
        } else {
          c->stream->Finish(&c->status, &c->tags[2]);
        }
        continue;
      }
      if (t->step == 1) {
        c->stream->Finish(&c->status, &c->tags[2]);
        continue;
      }
      std::lock_guard lock(mu_);
      ++outcomes_[std::to_string(c->status.error_code()) + " " + c->status.error_message().substr(0, 100)];
      c->rsp.Clear();
      ++done_;
    }
  }

  const std::string address_;
  std::shared_ptr<grpc::Channel> channel_;
  grpc::GenericStub stub_;
  const std::string token_;
  const std::string method_;
  grpc::ByteBuffer request_;
  grpc::CompletionQueue cq_;
  std::vector<std::unique_ptr<Call>> calls_;
  mutable std::mutex mu_;
  std::map<std::string, size_t> outcomes_;
  size_t done_ = 0;
  std::thread reaper_;
};

// A message of about `size` bytes of the flooding method's request type.
std::string Message(const std::string& se, size_t size) {
  if (FLAGS_method == "Subscribe") {
    SeDatastoreSeVersion v;
    v.set_uuid(se + std::string(size, 'x'));
    return v.SerializeAsString();
  }
  if (FLAGS_method == "Sync") {
    SeDatastoreSyncReq r;
    r.set_uuid(se + std::string(size, 'x'));
    return r.SerializeAsString();
  }
  SeDatastoreGetReq r;
  r.set_uuid(se + std::string(size, 'x'));
  return r.SerializeAsString();
}

int Run() {
  namespace sds = kuv::controller::sedatastore;
  if (FLAGS_pid <= 0 || StatusKiB("VmRSS:") < 0) {
    std::fprintf(stderr, "kuv-sds-flood: --pid names no running process\n");
    return 1;
  }
  if (FLAGS_method != "Get" && FLAGS_method != "Sync" && FLAGS_method != "Subscribe") {
    std::fprintf(stderr, "kuv-sds-flood: --method is Get, Sync or Subscribe\n");
    return 1;
  }
  const std::string address = absl::StrCat("localhost:", kuv::infra::PortFor(sds::kPortName, sds::kPort));
  const int setup_port = kuv::infra::PortFor(sds::kSetupPortName, sds::kSetupPort);
  const auto setup_end = Clock::now() + std::chrono::seconds(FLAGS_setup_wait_secs);
  for (;;) {
    grpc::Status s = kuv::testing::ControllerStandin::CallSetup(setup_port);
    // A worker set up by an earlier run (of this tool or of the stack's
    // controller) serves as it is.
    if (s.ok() || s.error_code() == grpc::StatusCode::ALREADY_EXISTS) break;
    if (s.error_code() != grpc::StatusCode::UNAVAILABLE || Clock::now() >= setup_end) {
      std::fprintf(stderr, "kuv-sds-flood: Setup: code %d %s\n", s.error_code(), s.error_message().c_str());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }

  const size_t size = static_cast<size_t>(FLAGS_size_mib * 1024 * 1024);
  std::vector<std::unique_ptr<Flood>> floods;
  for (int i = 0; i < FLAGS_ses; ++i) {
    const std::string se = "flood-" + std::to_string(i);
    auto token = kuv::tools::StackSeToken(se);
    if (!token.ok()) {
      std::fprintf(stderr, "kuv-sds-flood: %s\n", std::string(token.status().message()).c_str());
      return 1;
    }
    floods.push_back(std::make_unique<Flood>(address, *token, Message(se, size), "/SeDatastoreRpc/" + FLAGS_method));
  }
  auto honest_token = kuv::tools::StackSeToken("honest-0");
  if (!honest_token.ok()) return 1;
  auto honest_stub = SeDatastoreRpc::NewStub(Flood::Channel(address));
  auto honest_sync = [&](double* ms) {
    grpc::ClientContext ctx;
    ctx.AddMetadata("grpctoken", *honest_token);
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(FLAGS_honest_deadline_ms));
    SeDatastoreSyncReq req;
    req.set_uuid("honest-0");
    SeDatastoreSyncRsp rsp;
    const auto sent = Clock::now();
    grpc::Status s = honest_stub->Sync(&ctx, req, &rsp);
    *ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
    return s;
  };
  double ms = 0;
  honest_sync(&ms);  // the honest SE's connection is up before the flood

  std::ofstream(absl::StrCat("/proc/", FLAGS_pid, "/clear_refs")) << "5";
  const int64_t before = StatusKiB("VmRSS:");
  const auto start = Clock::now();
  const int wave = FLAGS_wave > 0 ? std::min(FLAGS_wave, FLAGS_calls_per_se) : FLAGS_calls_per_se;
  for (auto& f : floods) f->Send(wave);
  std::atomic<bool> flooding{true};
  std::mutex mu;
  std::map<std::string, size_t> honest_outcomes;
  std::vector<double> honest_ms;
  std::thread honest([&] {
    while (flooding.load()) {
      double took = 0;
      grpc::Status s = honest_sync(&took);
      std::lock_guard lock(mu);
      ++honest_outcomes[std::to_string(s.error_code()) + " " + s.error_message().substr(0, 100)];
      honest_ms.push_back(took);
    }
  });
  const size_t total = static_cast<size_t>(FLAGS_ses) * FLAGS_calls_per_se;
  auto all_done = [&] {
    size_t n = 0;
    for (auto& f : floods) n += f->done();
    return n == total;
  };
  const auto end = start + std::chrono::seconds(FLAGS_deadline_secs + 30);
  while (!all_done() && Clock::now() < end) {
    for (auto& f : floods) {
      const int left = FLAGS_calls_per_se - static_cast<int>(f->sent());
      if (left > 0 && f->done() == f->sent()) f->Send(std::min(wave, left));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double flood_s = std::chrono::duration<double>(Clock::now() - start).count();
  const int64_t peak = StatusKiB("VmHWM:");
  flooding = false;
  honest.join();
  const bool ended = all_done();
  std::map<std::string, size_t> outcomes;
  for (auto& f : floods) f->AddOutcomes(outcomes);
  int64_t open = -1;
  if (FLAGS_open_secs > 0) {
    std::this_thread::sleep_for(std::chrono::seconds(FLAGS_open_secs));
    open = StatusKiB("VmRSS:");
  }
  floods.clear();
  std::this_thread::sleep_for(std::chrono::seconds(FLAGS_settle_secs));
  const int64_t after = StatusKiB("VmRSS:");

  std::printf("%zu %s calls of %.1f MiB from %d SEs with valid tokens, ended in %.2f s%s\n", total,
              FLAGS_method.c_str(), FLAGS_size_mib, FLAGS_ses, flood_s, ended ? "" : " (NOT ALL ENDED)");
  for (const auto& [k, n] : outcomes) std::printf("  %zu x [%s]\n", n, k.c_str());
  std::printf("worker RSS: before %lld MiB, peak %lld MiB (+%lld MiB)", static_cast<long long>(before / 1024),
              static_cast<long long>(peak / 1024), static_cast<long long>((peak - before) / 1024));
  if (open >= 0) {
    std::printf(", %d s after with the flood's %zu connections open %lld MiB (%+lld MiB)", FLAGS_open_secs,
                FLAGS_channel_per_call ? total : static_cast<size_t>(FLAGS_ses), static_cast<long long>(open / 1024),
                static_cast<long long>((open - before) / 1024));
  }
  std::printf(", %d s after they closed %lld MiB (%+lld MiB)\n", FLAGS_settle_secs, static_cast<long long>(after / 1024),
              static_cast<long long>((after - before) / 1024));
  std::sort(honest_ms.begin(), honest_ms.end());
  bool honest_ok = true;
  std::printf("honest SE's Syncs during the flood: %zu", honest_ms.size());
  if (!honest_ms.empty()) {
    std::printf(", p50 %.1f ms, max %.1f ms", honest_ms[honest_ms.size() / 2], honest_ms.back());
  }
  std::printf("\n");
  for (const auto& [k, n] : honest_outcomes) {
    std::printf("  %zu x [%s]\n", n, k.c_str());
    const int code = std::stoi(k);
    if (code == grpc::StatusCode::DEADLINE_EXCEEDED || code == grpc::StatusCode::RESOURCE_EXHAUSTED ||
        code == grpc::StatusCode::UNAVAILABLE) {
      honest_ok = false;
    }
  }
  return ended && honest_ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  gflags::SetUsageMessage(
      "floods a running se_datastore worker with large requests of SEs with valid tokens and prints what its "
      "memory did and how an honest SE's Syncs fared");
  gflags::ParseCommandLineFlags(&argc, &argv, true);
  const int status = Run();
  std::fflush(stdout);
  std::_Exit(status);
}
