// The SE-facing services of the SE datastore: the version check they share,
// Subscribe, Sync and Get, and the debug status read over the task queue.
//
// Every call is taken after the SE token guard has let it through; the SE
// it acts for is the token's (SeCaller).
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "controller/sedatastore/calls.h"
#include "controller/sedatastore/se_datastore.h"
#include "controller/sedatastore/texts.h"
#include "infra/se_token_guard.h"
#include "rpc_common.pb.h"
#include "rpc_request.pb.h"
#include "se_datastore_rpc.pb.h"
#include "utils/freed_memory.h"
#include "utils/strand.h"

namespace kuv::controller::sedatastore {

// OK when the call names no SE software version, or the controller's own;
// else code 9 "version mismatch (controller: %v, se: %v)".
grpc::Status EnsureVersion(const infra::SeCaller& caller);

// The largest message a Subscribe stream takes from an SE, and the
// server's receive limit for every call: gRPC refuses a larger message
// itself, with code 8 "Received message larger than max (%v vs. %v)",
// before the service sees it. Get and Sync take far less
// (kSeCallRequestLimit, calls.h).
inline constexpr int kSeMessageLimit = 4 * 1024 * 1024;
// The window each stream of the guarded server is offered before its read
// starts: far more than a Get, Sync or acknowledgement needs (a few hundred
// bytes), so an honest request is there whole when its read begins.
inline constexpr int kSeStreamWindow = 4 * 1024;
// What the library's buffers of the guarded server's connections may hold
// (its resource quota): well above what SEs' honest calls and streams need,
// which are small, and above one large read in flight, which an untried SE
// may hold at a time (CallAdmission).
inline constexpr size_t kSeBufferQuota = size_t{32} << 20;
// A flood of large refused reads frees a read's buffers in the allocator
// arena of whichever thread read it: trimmed this often while such reads
// come, what the arenas keep stays near one read.
inline constexpr std::chrono::milliseconds kFreedTrimEvery{100};
// How often the role looks at what the allocator holds free, and how much
// more than after its last trim makes it trim.
inline constexpr std::chrono::milliseconds kFreedWatchEvery{1000};
inline constexpr size_t kFreedWatchOver = size_t{8} << 20;
// The same refusal for a message that reached the service some other way.
grpc::Status CheckSeMessageSize(size_t size);

// One message read from an SE's Subscribe stream: the SE's uuid and
// version (the first) or an acknowledged version (the others). A message
// beyond kSeMessageLimit is refused as CheckSeMessageSize refuses it, and
// bytes that do not decode fail as the receive does (13, naming their size).
grpc::Status DecodeSeVersion(grpc::ByteBuffer* in, SeDatastoreSeVersion* msg);

// The first message of a stream opens it only for the token's SE; any other
// uuid is refused with 16 "failed to authenticate".
grpc::Status CheckStreamSe(const infra::SeCaller& caller, std::string_view se_uuid);

// The steps of one Subscribe stream that what its SE sends drives, apart
// from the transport (a Subscription runs them on its reactor and strand):
// the checks before the first message; the first message, which names the
// SE and its version; the stream opened for the token's SE only, with its
// record (read from the database) and its registration; then the
// acknowledgements, which the SE's record takes. Not thread-safe: one
// stream's steps come one at a time.
class SubscribeSteps {
 public:
  SubscribeSteps(std::shared_ptr<SeDatastore> store, const infra::SeCaller& caller);

  // Before the first message: the set-up and the software version.
  grpc::Status Begin() const;
  // What one read gave: a message (in; ok), or a failed read (read_error).
  struct Taken {
    enum class Kind {
      kFirst,  // the first message: Open the stream next
      kAck,    // an acknowledgement, taken by the SE's record
      kFailed  // the stream ends with error
    } kind = Kind::kFailed;
    grpc::Status error;
  };
  Taken Take(grpc::ByteBuffer* in, bool ok, const grpc::Status& read_error);
  // After the first message: the stream is the token's SE's only, its
  // record is read, and the stream registered (Register). The error ends
  // the stream.
  grpc::Status Open(const std::string& client_id, std::function<void()> wake);
  // Open's last step, the registration of the SE's record as the store
  // holds it (no database read).
  grpc::Status Register(const std::string& client_id, std::function<void()> wake);

  // As the first message named them ("" and 0 before).
  const std::string& se_uuid() const { return se_uuid_; }
  int64_t version() const { return version_; }
  // The registration, once Open (or Register) succeeded.
  bool registered() const { return reg_.has_value(); }
  const SeDatastore::Registration& registration() const { return *reg_; }

 private:
  std::shared_ptr<SeDatastore> store_;
  const infra::SeCaller caller_;
  bool got_first_ = false;
  std::string se_uuid_;
  int64_t version_ = 0;
  std::optional<SeDatastore::Registration> reg_;
};

// The text of a status as callers of the task queue read it: "rpc error:
// code = <name> desc = <message>".
std::string StatusText(const grpc::Status& s);

// Sync: the current version and the virtual services placed on the SE.
grpc::Status Sync(SeDatastore& store, const infra::SeCaller& caller, const SeDatastoreSyncReq& req,
                  SeDatastoreSyncRsp* rsp);

// Get: one object as it stood at the asked version, under the tenant rules.
grpc::Status Get(SeDatastore& store, const infra::SeCaller& caller, const SeDatastoreGetReq& req,
                 SeDatastoreObject* out);

// The debug read: no reply (null) for a type it does not serve.
std::unique_ptr<RPCResponse> DebugRead(SeDatastore& store, const RPCRequest& req);

class Subscription;

// The Subscribe streams of one server. A stream holds no thread of its own:
// gRPC's callback API tells it of reads and writes, and everything that may
// wait (the SE's record, the fast-forward's reads, the registration) runs on
// the stream's Strand over one ElasticPool, so threads follow the work in
// progress, not the number of SEs.
class Subscriptions {
 public:
  // Raw bytes both ways: see Subscription.
  using Reactor = grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>;

  // REQUIRES: guard outlives the streams. freed (may be null) is asked to
  // give memory back after a stream whose read failed (a message too large
  // or broken off), which gRPC took in whole.
  Subscriptions(std::shared_ptr<SeDatastore> store, infra::SeTokenGuard& guard,
                std::shared_ptr<utils::FreedMemoryReturner> freed = nullptr);
  ~Subscriptions();
  Subscriptions(const Subscriptions&) = delete;
  Subscriptions& operator=(const Subscriptions&) = delete;

  // The reactor of a new stream (gRPC owns it until its OnDone).
  Reactor* Open(grpc::CallbackServerContext* ctx);
  // Cancels every open stream, and every stream opened later (before the
  // server shuts down: a server waits for its streams, and a subscription
  // never ends by itself).
  void CancelAll();
  // Waits until every stream has ended (its reactor done, so that each
  // message it sent has been counted as served or not), or until the time.
  // True when none is left.
  bool WaitAllEnded(std::chrono::steady_clock::time_point until);

  size_t OpenForTest();
  size_t OpenOfSeForTest(const std::string& se_uuid);
  size_t ThreadsForTest() { return pool_.ThreadsForTest(); }
  // A stream ended (its reactor is done).
  void Forget(Subscription* s);

 private:
  friend class Subscription;

  // A stream of the SE begins, unless the SE has as many open as it may;
  // each one taken is given back when its stream ends.
  bool TakeStreamOf(const std::string& se_uuid);
  void GiveStreamOf(const std::string& se_uuid);

  std::shared_ptr<SeDatastore> store_;
  infra::SeTokenGuard& guard_;
  const std::shared_ptr<utils::FreedMemoryReturner> freed_;
  std::mutex mu_;
  std::condition_variable ended_;  // a stream was forgotten
  std::vector<std::weak_ptr<Subscription>> open_ ABSL_GUARDED_BY(mu_);
  bool cancelled_ ABSL_GUARDED_BY(mu_) = false;
  absl::flat_hash_map<std::string, size_t> streams_of_ ABSL_GUARDED_BY(mu_);
  CallCounter refused_{kSubscriptionsRefused, google::GLOG_WARNING};
  utils::ElasticPool pool_;  // last: its threads end first
};

}  // namespace kuv::controller::sedatastore
