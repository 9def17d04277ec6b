// CCRpcCaller: the cloud connector's calls to other controller processes
// over the task queue: the outcomes of VIP attaches and detaches and of SE
// VM creation to the SE resource manager (one-way), and the next-hop lookup
// of the network manager. CCRpcCallerImpl makes them through the generated
// stubs over the process's task-queue client.
//
// Thread-safe: calls may run on any number of threads at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "cloud_connector_rpc.pb.h"
#include "google/protobuf/repeated_ptr_field.h"
#include "network_rpc.pb.h"
#include "se_res_mgr_rpc.pb.h"

namespace kuv::controller::cloudconnector {

class CCRpcCaller {
 public:
  virtual ~CCRpcCaller() = default;

  // The static next hops of the addresses (the `ip` of each entry, in
  // order), resolved in the VRF when one is given. Waits for the reply up
  // to the method's time-out.
  virtual absl::StatusOr<::IpNexthopList> IpToNexthops(
      const google::protobuf::RepeatedPtrField<::cc_lookup_network_ip>& ips, const std::string& vrf_uuid) = 0;
  // One-way: OK once the status is queued; no reply is awaited.
  virtual absl::Status NotifyAttachIpStatus(const ::SeVmAttachIpStatus& status) = 0;
  virtual absl::Status NotifyDetachIpStatus(const ::SeVmDetachIpStatus& status) = 0;
  virtual absl::Status NotifySeVmCreateStatus(const ::SeVmCreateStatus& status) = 0;
};

// Errors are the task queue's, unchanged (a time-out included). An attach
// or detach status whose send failed for a transport reason (the task
// queue unreachable or timing out) is kept and sent again every
// `retry_pause` until `retry_window` after its first try, and later
// statuses of its cookie wait behind it, so that they arrive in order; such
// a status counts as sent (OK). At most `max_pending` statuses wait; one more
// is refused with the error.
class CCRpcCallerImpl : public CCRpcCaller {
 public:
  struct RetryOptions {
    std::chrono::milliseconds retry_window = std::chrono::minutes(1);
    std::chrono::milliseconds retry_pause = std::chrono::seconds(1);
    size_t max_pending = 10000;
  };
  CCRpcCallerImpl() : CCRpcCallerImpl(RetryOptions()) {}
  explicit CCRpcCallerImpl(RetryOptions options);
  ~CCRpcCallerImpl() override;

  absl::StatusOr<::IpNexthopList> IpToNexthops(const google::protobuf::RepeatedPtrField<::cc_lookup_network_ip>& ips,
                                               const std::string& vrf_uuid) override;
  absl::Status NotifyAttachIpStatus(const ::SeVmAttachIpStatus& status) override;
  absl::Status NotifyDetachIpStatus(const ::SeVmDetachIpStatus& status) override;
  absl::Status NotifySeVmCreateStatus(const ::SeVmCreateStatus& status) override;

  // The statuses waiting for a retry.
  size_t PendingForTest();

 private:
  struct Pending {
    std::function<absl::Status()> send;
    std::chrono::steady_clock::time_point give_up;
  };
  absl::Status SendInOrder(const std::string& cookie, std::function<absl::Status()> send);
  void RetryLoop(std::stop_token stop);

  const RetryOptions options_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  // cookie -> its statuses not yet sent, oldest first; guarded by mu_.
  std::map<std::string, std::deque<Pending>> pending_;
  size_t pending_count_ = 0;  // guarded by mu_
  // Cookies whose first status is being sent outside the lock: later ones
  // queue behind it; guarded by mu_.
  std::set<std::string> sending_;
  std::jthread retry_;  // last: started once the rest exists
};

}  // namespace kuv::controller::cloudconnector
