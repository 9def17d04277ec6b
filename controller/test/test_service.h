// The `test` role's TestRpcService, which exercises the task-queue RPC bus,
// and the `client` role's performance test.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

class PingReq;

namespace kuv::controller::test {

// Registers TestRpcService on its queues ("test_rpc").
void TestServiceInitialize();

// Calls Ping with n concurrent calls for every n from first to last and logs
// "%d: %f" (n, seconds) per pass. A failed call ends the process.
void PerfTest(int first, int last);

// What the service has seen: calls per method, and the requests of the
// ordered methods in the order their sleeps ended.
std::map<std::string, int64_t> RpcCounts();
std::vector<PingReq> OrderedRequests();

// Waits until n ordered calls completed since the last arming (or the
// timeout passed); returns whether they did.
void ArmOrderWait(int n);
bool WaitOrder(std::chrono::milliseconds timeout);

// Runs hook with each ordered call's request as the call begins, before its
// sleep (null: none). For tests that hold a call until another has run.
void BeforeOrderStepForTest(std::function<void(const PingReq&)> hook);

}  // namespace kuv::controller::test
