/*
 * Sends the connector's notifications and lookups over the task queue, each through a stub made
 * for that one call. Attach and detach statuses pass through SendInOrder, which sends at once when
 * nothing of the same cookie is ahead and queues otherwise. A first send that fails for a
 * transport reason is queued too, and RetryLoop works the queues off on its own thread. Both share
 * the queues, their count and the set of cookies being sent under mu_, which is not held during a
 * send.
 */
#include "controller/cloudconnector/rpc_caller.h"

#include <glog/logging.h>
#include <google/protobuf/service.h>

#include <string>
#include <utility>
#include <vector>

#include "common.pb.h"
#include "absl/strings/match.h"
#include "absl/strings/str_format.h"
#include "controller/cloudconnector/texts.h"
#include "rpc/kuvrpc.h"
#include "utils/log_safe.h"

namespace kuv::controller::cloudconnector {

namespace {

// One call of a SeResMgrService one-way method through a new stub.
template <class Request>
absl::Status NotifySeResMgr(void (::SeResMgrService_Stub::*method)(google::protobuf::RpcController*,
                                                                    const Request*, ::VoidResponse*,
                                                                    google::protobuf::Closure*),
                            const Request& request) {
  rpc::TaskqueueChannel channel;
  ::SeResMgrService_Stub stub(&channel);
  rpc::ClientController controller;
  ::VoidResponse reply;
  (stub.*method)(&controller, &request, &reply, nullptr);
  return controller.status();
}

// A failure of the way to the task queue, after which the same send may
// pass: unreachable, timing out, or back from a restart without its
// scripts yet. Anything else (no client, a refused request) would fail
// again.
bool IsTransportFailure(const absl::Status& st) {
  // An OK status gives false, which SendInOrder relies on to return a success directly.
  return absl::IsUnavailable(st) || absl::IsDeadlineExceeded(st) ||
         absl::StrContains(st.message(), "NOSCRIPT");
}

}  // namespace

absl::StatusOr<::IpNexthopList> CCRpcCallerImpl::IpToNexthops(
    const google::protobuf::RepeatedPtrField<::cc_lookup_network_ip>& ips, const std::string& vrf_uuid) {
  ::IpList request;
  for (const ::cc_lookup_network_ip& ip : ips) *request.add_ips() = ip.ip();
  if (!vrf_uuid.empty()) request.set_vrf_uuid(vrf_uuid);
  rpc::TaskqueueChannel channel;
  ::NetworkMgrService_Stub stub(&channel);
  rpc::ClientController controller;
  ::IpNexthopList reply;
  stub.IpToNexthops(&controller, &request, &reply, nullptr);
  if (!controller.status().ok()) return controller.status();
  return reply;
}

CCRpcCallerImpl::CCRpcCallerImpl(RetryOptions options)
    : options_(options), retry_([this](std::stop_token stop) { RetryLoop(stop); }) {}

// The stop ends RetryLoop's pause early. As the last member, retry_ is joined before the queues it
// reads are destroyed.
CCRpcCallerImpl::~CCRpcCallerImpl() {
  retry_.request_stop();
  cv_.notify_all();
}

absl::Status CCRpcCallerImpl::NotifyAttachIpStatus(const ::SeVmAttachIpStatus& status) {
  // The status is captured by value because the send may run later on the retry thread, after the
  // caller's object is gone.
  return SendInOrder(status.cookie(),
                     [status] { return NotifySeResMgr(&::SeResMgrService_Stub::NotifySeVmAttachIpStatus, status); });
}

absl::Status CCRpcCallerImpl::NotifyDetachIpStatus(const ::SeVmDetachIpStatus& status) {
  return SendInOrder(status.cookie(),
                     [status] { return NotifySeResMgr(&::SeResMgrService_Stub::NotifySeVmDetachIpStatus, status); });
}

size_t CCRpcCallerImpl::PendingForTest() {
  std::lock_guard lock(mu_);
  return pending_count_;
}

absl::Status CCRpcCallerImpl::SendInOrder(const std::string& cookie, std::function<absl::Status()> send) {
  {
    std::lock_guard lock(mu_);
    // Either one means that an earlier status of this cookie is not settled yet, so this one has
    // to go behind it.
    if (pending_.contains(cookie) || sending_.contains(cookie)) {
      if (pending_count_ >= options_.max_pending) {
        return absl::ResourceExhaustedError(absl::StrFormat(kStatusRetryFull, pending_count_));
      }
      pending_[cookie].push_back({std::move(send), std::chrono::steady_clock::now() + options_.retry_window});
      ++pending_count_;
      return absl::OkStatus();
    }
    // Marked before the lock is dropped, so that a second status arriving during the send queues
    // instead of overtaking.
    sending_.insert(cookie);
  }
  absl::Status sent = send();
  std::lock_guard lock(mu_);
  sending_.erase(cookie);
  // A success or a lasting error ends here; statuses of the cookie queued meanwhile are left to
  // RetryLoop.
  if (!IsTransportFailure(sent)) return sent;
  if (pending_count_ >= options_.max_pending) return sent;
  // Ahead of whatever of its cookie was queued while it was being sent.
  pending_[cookie].push_front({std::move(send), std::chrono::steady_clock::now() + options_.retry_window});
  ++pending_count_;
  LOG(WARNING) << absl::StrFormat(kStatusRetrying, utils::LogSafe(cookie), sent.message());
  cv_.notify_all();
  return absl::OkStatus();
}

void CCRpcCallerImpl::RetryLoop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    // The predicate is never true, so only the end of the pause or a stop ends the wait.
    cv_.wait_for(lock, stop, options_.retry_pause, [] { return false; });
    if (stop.stop_requested()) return;
    std::vector<std::string> cookies;
    // The names are copied because pending_ can change whenever the lock is released for a send.
    for (const auto& [cookie, queue] : pending_) cookies.push_back(cookie);
    for (const std::string& cookie : cookies) {
      // A cookie whose first status is still being sent keeps the rest.
      if (sending_.contains(cookie)) continue;
      // Oldest first; the first that still fails keeps the rest of its
      // cookie waiting.
      for (;;) {
        auto it = pending_.find(cookie);
        if (it == pending_.end() || it->second.empty()) {
          if (it != pending_.end()) pending_.erase(it);
          break;
        }
        Pending& head = it->second.front();
        if (std::chrono::steady_clock::now() >= head.give_up) {
          LOG(ERROR) << absl::StrFormat(kStatusGivenUp, utils::LogSafe(cookie));
          it->second.pop_front();
          --pending_count_;
          continue;
        }
        // The head stays in the queue while a copy of its function runs, so SendInOrder still
        // finds the cookie pending and appends behind it. Only this thread removes entries, so the
        // later pop_front takes the one just sent.
        std::function<absl::Status()> send = head.send;
        lock.unlock();
        const absl::Status sent = send();
        lock.lock();
        it = pending_.find(cookie);
        // The head stays for the next pass. A lasting error is logged and popped instead, so that
        // it does not block its cookie.
        if (!sent.ok() && IsTransportFailure(sent)) break;
        if (!sent.ok()) LOG(ERROR) << absl::StrFormat(kNotifyResMgrFailed, utils::LogSafe(cookie), sent.message());
        if (it != pending_.end() && !it->second.empty()) {
          it->second.pop_front();
          --pending_count_;
        }
      }
      if (stop.stop_requested()) return;
    }
  }
}

// Sent once, without ordering or retry; a failure goes straight back to the caller.
absl::Status CCRpcCallerImpl::NotifySeVmCreateStatus(const ::SeVmCreateStatus& status) {
  return NotifySeResMgr(&::SeResMgrService_Stub::NotifySeVmCreateStatus, status);
}

}  // namespace kuv::controller::cloudconnector
