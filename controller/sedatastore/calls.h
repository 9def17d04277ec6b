// The guarded endpoint's calls: how Get and Sync are taken in, bounded and
// queued, and the counts of refused and dropped calls in the log.
//
// Every call of the guarded endpoint reaches one generic handler as soon as
// its metadata has come, before any message is read. Subscribe goes to its
// stream (whose token is checked before it reads). A Get or Sync is checked
// for its token first: a call without a valid one is refused without its
// message being read, so it costs no more than its metadata and what the
// transport buffers of a stream. A call with a valid token has its message
// read only when a read slot is free (a few per SE and some in all; the
// others wait unread in their SE's line), is refused at once when its
// message is larger than a Get or Sync needs or when the bytes its SE's (or
// every SE's) queued calls hold would pass their bound, and is then queued
// to the call workers. A call whose caller goes (it cancels, or its deadline
// passes) while the call waits, to be read or to run, leaves its line at
// once and never runs: calls nobody waits for do not fill an SE's line.
#pragma once

#include <glog/logging.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "infra/se_token_guard.h"
#include "se_datastore_rpc.pb.h"
#include "utils/freed_memory.h"

namespace grpc {
class ByteBuffer;
class CallbackGenericService;
}  // namespace grpc

namespace kuv::controller::sedatastore {

class SeDatastore;
class Subscriptions;

// The largest Get or Sync request taken: a few uuids, a table name and a
// version need a few hundred bytes. A larger one is refused with code 8
// "Received message larger than max (%v vs. %v)" before it is queued.
inline constexpr size_t kSeCallRequestLimit = 16 * 1024;
// What a call read and queued is counted as holding besides its request:
// its context, reactor and reply, about.
inline constexpr size_t kCallOverheadBytes = 1024;

// How many calls were refused or dropped, written once per period: the
// first call counted starts a period, and when it ends the period's count
// is written, whether or not another call came. An idle counter writes
// nothing. What is left counted when the counter goes is written then.
class CallCounter {
 public:
  static constexpr std::chrono::milliseconds kPeriod{10000};

  // text: a format with two "%v", the count and the last call's `what`.
  CallCounter(const char* text, google::LogSeverity severity, std::chrono::milliseconds period = kPeriod);
  ~CallCounter();
  CallCounter(const CallCounter&) = delete;
  CallCounter& operator=(const CallCounter&) = delete;

  void Add(const std::string& what);

 private:
  void Run(std::stop_token stop);
  void Write(int64_t n, const std::string& what) const;

  const char* const text_;
  const google::LogSeverity severity_;
  const std::chrono::milliseconds period_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  int64_t count_ ABSL_GUARDED_BY(mu_) = 0;
  std::string last_ ABSL_GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point period_end_ ABSL_GUARDED_BY(mu_);
  std::jthread writer_;  // last: started once the rest exists
};

// What the Get and Sync calls of each SE and of all SEs may hold before
// they run: reads in flight, calls waiting to be read, and the bytes of the
// calls read and not yet finished. A read takes in its whole message before
// the server's receive limit is checked, however large the sender made it
// (the gRPC library reads a message's body before it checks its length), so
// the reads in flight are what a flood of large requests with valid tokens
// makes the server hold at once: they are few. An honest read holds its
// slot only as long as it takes to hand over bytes that have already come
// (its request fits in the window every stream is offered before its
// read). Calls waiting to be read are started in turn across SEs as read
// slots come free, the SEs that send their requests first: an SE a call of
// which was ended as too slow to arrive (for slow_for after), or that holds
// more waiting calls than its share of the line (the line's bound over the
// SEs waiting), is started only when no other SE's call waits for a free
// slot. When the line is full, a call of an SE within its share takes the
// place of the newest waiting call of the SE furthest over its share, which
// is refused. Of the few read slots, an SE whose last read did not end with
// its request (a new SE, or one whose request was too slow or too large)
// may take only reads_untried at once, so the slots its stalled reads hold
// are never all there is for the SEs that send their requests (for
// sent_for after its last such read).
//
// Among such untried SEs with as many calls open, the one whose waiting
// call came last is started first. A new SE is thus not read after every
// SE that came before it and stalls its first call (those are known as slow
// only once a call of theirs was ended, one at a time in the untried slot),
// and the calls passed over lose little: a call's read is bounded from its
// call's arrival, so a stalled call read late holds its slot only briefly
// (the caller's grace, see UnaryCall), and an honest one, whose request
// came with its call, is read at once.
//
// Thread-safe. A start function runs outside the admission's lock, on the
// thread whose read ended.
class CallAdmission {
 public:
  struct Limits {
    size_t reads_per_se = 1;
    size_t reads_in_all = 2;
    // Of reads_in_all, what the reads of SEs whose last read (within
    // sent_for) did not end with their request may hold at once.
    size_t reads_untried = 1;
    size_t unread_per_se = 256;
    size_t unread_in_all = 4096;
    size_t bytes_per_se = 1024 * 1024;
    size_t bytes_in_all = 16 * 1024 * 1024;
    std::chrono::milliseconds slow_for{30000};
    // How long an SE whose read ended with its request counts as sending
    // its requests (an SE calls Sync or Get far more often).
    std::chrono::milliseconds sent_for{600000};
  };
  enum class Read {
    kNow,      // a read slot is the caller's: read at once
    kLater,    // start runs once a slot is the call's
    kSeFull,   // its SE's calls waiting to be read fill its line
    kAllFull,  // calls waiting to be read fill every line's share
  };
  enum class Hold {
    kHeld,
    kSeFull,   // the SE's calls would hold more than bytes_per_se
    kAllFull,  // all calls would hold more than bytes_in_all
  };

  explicit CallAdmission(Limits limits) : limits_(limits) {}
  CallAdmission() : CallAdmission(Limits{}) {}
  const Limits& limits() const { return limits_; }

  // Names a call waiting to be read, for Withdraw; never 0.
  using Ticket = uint64_t;

  // A call of se whose message is still to be read. refuse runs instead of
  // start when a waiting call is pushed out of a full line. When the call
  // waits (kLater), *ticket (if given) names it.
  Read Offer(const std::string& se, std::function<void()> start, std::function<void()> refuse = nullptr,
             Ticket* ticket = nullptr);
  // A waiting call whose caller has gone leaves its SE's line at once:
  // neither its start nor its refuse runs. False when it was started or
  // pushed out already.
  bool Withdraw(const std::string& se, Ticket ticket);
  // A call of se was ended as too slow to arrive: its SE's calls wait
  // behind the others' for a while.
  void MarkSlow(const std::string& se);
  // The read of a call of se that had a slot ended, with its request
  // (sent: of a size taken) or without: the slot goes to the next call
  // waiting in turn.
  void ReadDone(const std::string& se, bool sent = false);
  // bytes held by a call of se from its read until it ends, or why not.
  Hold Take(const std::string& se, size_t bytes);
  void Give(const std::string& se, size_t bytes);

  size_t BytesHeld() const;
  size_t BytesHeld(const std::string& se) const;
  size_t Reading() const;
  size_t Unread() const;

 private:
  struct Waiting {
    Ticket ticket = 0;
    std::function<void()> start;
    std::function<void()> refuse;
    std::chrono::steady_clock::time_point since;  // when it was offered
  };
  struct Line {
    size_t reading = 0;
    size_t reading_untried = 0;  // of reading: taken while the SE was untried
    size_t bytes = 0;
    std::deque<Waiting> unread;
    bool in_turn = false;
  };
  // The calls that may start reading now, taken out of their lines.
  void StartWaitingLocked(std::vector<std::function<void()>>* run) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Whether se's calls wait behind the others': marked slow, or over its
  // share of the line.
  bool BehindLocked(const std::string& se, const Line& line, std::chrono::steady_clock::time_point now) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Whether se's last read within sent_for ended with its request.
  bool SentLocked(const std::string& se, std::chrono::steady_clock::time_point now) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Whether a read of se may take a free slot now; takes it.
  bool MayReadLocked(const std::string& se, std::chrono::steady_clock::time_point now) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void TakeSlotLocked(const std::string& se, Line& line, std::chrono::steady_clock::time_point now)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  size_t ShareLocked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void ForgetIfIdleLocked(const std::string& se) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const Limits limits_;
  mutable std::mutex mu_;
  absl::flat_hash_map<std::string, Line> lines_ ABSL_GUARDED_BY(mu_);
  std::deque<std::string> turns_ ABSL_GUARDED_BY(mu_);  // SEs with calls waiting to be read
  // Until when each SE marked slow waits behind the others.
  absl::flat_hash_map<std::string, std::chrono::steady_clock::time_point> slow_until_ ABSL_GUARDED_BY(mu_);
  // Until when each SE whose last read ended with its request counts as
  // sending its requests.
  absl::flat_hash_map<std::string, std::chrono::steady_clock::time_point> sent_until_ ABSL_GUARDED_BY(mu_);
  // The size of sent_until_ at which its marks that ran out are swept.
  size_t sweep_sent_at_ ABSL_GUARDED_BY(mu_) = 1024;
  size_t reading_ ABSL_GUARDED_BY(mu_) = 0;
  size_t reading_untried_ ABSL_GUARDED_BY(mu_) = 0;
  size_t unread_ ABSL_GUARDED_BY(mu_) = 0;
  size_t bytes_ ABSL_GUARDED_BY(mu_) = 0;
  Ticket last_ticket_ ABSL_GUARDED_BY(mu_) = 0;
};

// One Get or Sync from its metadata to its answer, apart from gRPC: the
// guarded endpoint's handler takes each call through these steps, feeding
// it what gRPC gives, and a fuzz target drives the same steps on bytes.
// The token first, then a read slot (CallAdmission); the message read is
// refused over kSeCallRequestLimit, holds its bytes in the admission and is
// decoded; then it runs. Refusals are counted in refused.
//
// Not thread-safe: one step at a time, as a call's reactions come.
class CallIntake {
 public:
  enum class Method { kGet, kSync };
  CallIntake(SeDatastore& store, infra::SeTokenGuard& guard, CallAdmission& admission, CallCounter& refused,
             Method method);
  // Gives back what the call holds of the admission.
  ~CallIntake();
  CallIntake(const CallIntake&) = delete;
  CallIntake& operator=(const CallIntake&) = delete;

  // The call's metadata: without a valid token the call is refused (code
  // 16) before anything of its message is read. With one, its read is
  // offered a slot: OK with *read_now true (read at once) or false (start
  // runs once a slot is the call's), or the refusal to end the call with.
  // A call pushed out of a full line while it waits is ended through
  // pushed_out with its refusal, instead of being started.
  grpc::Status Begin(std::vector<std::pair<std::string, std::string>> metadata, std::function<void()> start,
                     bool* read_now, std::function<void(grpc::Status)> pushed_out = nullptr);
  // The read ended with a message (in) or without one (in null, the
  // caller gone or none sent; cancelled: the caller cancelled). OK when
  // the call may be queued to run.
  grpc::Status Received(grpc::ByteBuffer* in, bool cancelled);
  // The read did not end within the bound: its slot is freed, and the call
  // ends with what this returns.
  grpc::Status TooSlow(std::chrono::milliseconds within);
  // Runs the call: its reply into out.
  grpc::Status Serve(grpc::ByteBuffer* out);
  // Counts a call refused after its read (a full queue).
  void Refused();
  // The caller has gone: a call still waiting to be read leaves its SE's
  // line and is never read (true). False once its read has been started or
  // it was pushed out; then nothing changes, so this may come on another
  // thread than the call's other steps.
  bool Withdraw();

  const std::string& se() const { return caller_.se_uuid; }

 private:
  // sent: the read ended with a request of a size taken.
  void FreeSlot(bool sent = false);

  SeDatastore& store_;
  infra::SeTokenGuard& guard_;
  CallAdmission& admission_;
  CallCounter& refused_;
  const Method method_;
  infra::SeCaller caller_;
  bool reading_ = false;  // holds a read slot
  size_t held_ = 0;       // bytes taken from the admission
  CallAdmission::Ticket waiting_ = 0;  // the call's place while it waits to be read
  SeDatastoreGetReq get_;
  SeDatastoreSyncReq sync_;
};

// The guarded endpoint's handler of all three methods, and what tests read
// of it.
class GuardedCalls {
 public:
  virtual ~GuardedCalls() = default;
  virtual const CallAdmission& admission() const = 0;
};
struct GuardedEndpoint {
  std::unique_ptr<grpc::CallbackGenericService> service;
  GuardedCalls* calls = nullptr;  // owned by service
};
// freed (may be null) is asked to give memory back after a call whose read
// failed, was refused or came too slowly: such reads come in floods, and
// each may have taken in a large message.
GuardedEndpoint MakeGuardedEndpoint(std::shared_ptr<SeDatastore> store, infra::SeTokenGuard& guard,
                                    std::shared_ptr<Subscriptions> subscriptions,
                                    CallAdmission::Limits limits = {},
                                    std::shared_ptr<utils::FreedMemoryReturner> freed = nullptr);

}  // namespace kuv::controller::sedatastore
