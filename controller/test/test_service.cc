/*
 * Answers the test RPCs with fixed replies while recording what arrived, and times bursts of
 * concurrent Ping calls. The handlers and the query functions share one process-wide record behind
 * a mutex. Ordinary calls add to a count per method; ordered calls instead store their request and
 * count down a pending number. A test arms that number first, then sends its ordered calls, waits,
 * and reads the stored requests.
 */
#include "controller/test/test_service.h"

#include <glog/logging.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "absl/strings/str_format.h"
#include "common.pb.h"
#include "controller/test/texts.h"
#include "crud_rpc.pb.h"
#include "infra/logging.h"
#include "protobuf/pb_service_options.h"
#include "rpc/kuvrpc.h"
#include "test.pb.h"
#include "utils/log_safe.h"

namespace kuv::controller::test {
namespace {

using google::protobuf::Closure;
using google::protobuf::RpcController;

// mu guards every other field; cv is signalled when order_pending falls to zero.
struct State {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, int64_t> counts;
  std::vector<PingReq> ordered;
  int order_pending = 0;  // ordered calls still awaited by WaitOrder
  std::function<void(const PingReq&)> before_order_step;  // for tests
};

// The record is never deleted, so a handler still running while the process's static objects are
// destroyed can use it.
State& S() {
  static auto* s = new State;
  return *s;
}

void Count(const char* method) {
  std::lock_guard lock(S().mu);
  ++S().counts[method];
}

void OrderStep(const PingReq& req) {
  std::function<void(const PingReq&)> before;
  {
    std::lock_guard lock(S().mu);
    // The hook is copied under the lock but runs outside it, so it may block, or call functions
    // here that take the same mutex, without a deadlock.
    before = S().before_order_step;
  }
  if (before) before(req);
  // The request sets its own delay, 10 ms per step: size 5 with count 2 sleeps 30 ms. A difference
  // of zero or less means no sleep. No lock is held meanwhile, so shorter calls can overtake
  // longer ones.
  const int steps = req.size_in_bytes() - req.count();
  if (steps > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10) * steps);
  std::lock_guard lock(S().mu);
  // Stored under the same lock as the countdown below, so a waiter that sees zero also finds this
  // request in the list.
  S().ordered.push_back(req);
  // Signalled once per call; never below zero when nobody armed it.
  if (S().order_pending > 0 && --S().order_pending == 0) S().cv.notify_all();
}

class TestRpcServiceImpl : public ::TestRpcService {
 public:
  void Create(RpcController*, const CreateReq*, CreateRsp* rsp, Closure* done) override {
    LOG(INFO) << kCreateCalled;
    Count("Create");
    rsp->set_status(100);
    done->Run();
  }
  void Update(RpcController* c, const UpdateReq*, UpdateRsp*, Closure* done) override {
    LOG(INFO) << kUpdateCalled;
    Count("Update");
    // The reply is switched off before done runs, since running done completes the call. The cast
    // requires the controller to be the bus's own server type.
    static_cast<rpc::ServerController*>(c)->SetNoReply();
    done->Run();
  }
  void Delete(RpcController* c, const DeleteReq*, DeleteRsp*, Closure* done) override {
    LOG(INFO) << kDeleteCalled;
    Count("Delete");
    static_cast<rpc::ServerController*>(c)->SetNoReply();
    done->Run();
  }
  void Ping(RpcController*, const PingReq*, PingRsp* rsp, Closure* done) override {
    LOG(INFO) << kPingCalled;
    Count("Ping");
    rsp->set_status(0);
    rsp->set_i_am_alive(kIAmAlive);
    done->Run();
  }
  void Pong(RpcController*, const PongReq*, PongRsp* rsp, Closure* done) override {
    LOG(INFO) << kPongCalled;
    Count("Pong");
    rsp->set_status(1);
    rsp->set_name(kPongResponse);
    done->Run();
  }
  void OneWay(RpcController*, const OneWayReq*, VoidResponse*, Closure* done) override {
    LOG(INFO) << kOneWayCalled;
    Count("OneWay");
    done->Run();
  }
  void Vcenter(RpcController*, const VcenterConnectReq*, VcenterConnectResp* rsp, Closure* done) override {
    LOG(INFO) << kVcenterCalled;
    Count("Vcenter");
    rsp->set_status(1);
    done->Run();
  }
  void HangTestServiceTimeout(RpcController*, const HangTestParameters* req, HangTestResponse* rsp,
                              Closure* done) override {
    Hang(*req, "HangTestServiceTimeout", rsp);
    done->Run();
  }
  void HangTestMethodTimeout(RpcController*, const HangTestParameters* req, HangTestResponse* rsp,
                             Closure* done) override {
    Hang(*req, "HangTestMethodTimeout", rsp);
    done->Run();
  }
  // Ordered calls are not added to the per-method counts; they show up only in the list of ordered
  // requests.
  void TestOrder(RpcController*, const PingReq* req, VoidResponse*, Closure* done) override {
    LOG(INFO) << absl::StrFormat(kOrderCalled, "TestOrder", utils::LogSafe(req->uuid()));
    OrderStep(*req);
    done->Run();
  }
  void TestOrderAsync(RpcController*, const PingReq* req, VoidResponse*, Closure* done) override {
    LOG(INFO) << absl::StrFormat(kOrderCalled, "TestOrderAsync", utils::LogSafe(req->uuid()));
    OrderStep(*req);
    done->Run();
  }

 private:
  static void Hang(const HangTestParameters& req, const char* method, HangTestResponse* rsp) {
    LOG(INFO) << absl::StrFormat(kHangCalled, method);
    if (req.timeout() > 0) std::this_thread::sleep_for(std::chrono::seconds(req.timeout()));
    // Counted after the sleep, so a hanging call appears in the counts only once its wait is over.
    Count(method);
    // A fixed value, not the requested number of seconds.
    rsp->set_timeout(1);
  }
};

}  // namespace

void TestServiceInitialize() {
  rpc::RegisterService(kServiceName, schema::GetQueues(kServiceName),
                       std::make_shared<TestRpcServiceImpl>());
}

void PerfTest(int first, int last) {
  rpc::TaskqueueChannel channel;
  ::TestRpcService_Stub stub(&channel);
  PingReq req;
  req.set_uuid("test-UUID");
  req.set_size_in_bytes(100);
  req.set_count(5);
  // Passes from 1 to 3 make 1, 2 and then 3 calls, six in all. If first exceeds last, nothing
  // runs.
  for (int n = first; n <= last; ++n) {
    const auto start = std::chrono::steady_clock::now();
    {
      std::vector<std::jthread> calls;
      calls.reserve(static_cast<size_t>(n));
      for (int i = 0; i < n; ++i) {
        // The threads share the stub and the request, which outlive them; controller and response
        // belong to each call.
        calls.emplace_back([&stub, &req, n] {
          rpc::ClientController ctl;
          PingRsp rsp;
          stub.Ping(&ctl, &req, &rsp, nullptr);
          if (ctl.Failed()) {
            // The number logged is the size of the pass, not the index of the failed call.
            LOG(INFO) << absl::StrFormat(kPingError, n);
            infra::Fatal(kTestFinished);
          }
        });
      }
    }  // joins every call of the pass
    // Taken after the joins, so the time covers starting the threads and the slowest call.
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    LOG(INFO) << absl::StrFormat(kPassLine, n, took.count());
  }
}

// Returns a copy; a method not yet called has no entry rather than a zero.
std::map<std::string, int64_t> RpcCounts() {
  std::lock_guard lock(S().mu);
  return S().counts;
}

std::vector<PingReq> OrderedRequests() {
  std::lock_guard lock(S().mu);
  return S().ordered;
}

// Replaces the pending number instead of adding to it. Arm before sending: calls that finished
// earlier are not counted.
void ArmOrderWait(int n) {
  std::lock_guard lock(S().mu);
  S().order_pending = n;
}

// A call that has already copied the previous hook still runs it after this returns.
void BeforeOrderStepForTest(std::function<void(const PingReq&)> hook) {
  std::lock_guard lock(S().mu);
  S().before_order_step = std::move(hook);
}

// Returns true at once if nothing is pending, even if never armed. Armed with 3 and only two calls
// done, it times out with false; the remaining 1 stays pending for a later wait.
bool WaitOrder(std::chrono::milliseconds timeout) {
  std::unique_lock lock(S().mu);
  return S().cv.wait_for(lock, timeout, [] { return S().order_pending == 0; });
}

}  // namespace kuv::controller::test
