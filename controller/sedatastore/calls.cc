// The guarded endpoint's calls: the generic handler that takes every call
// at its metadata, the admission of Get and Sync, and the counters of
// refused and dropped calls.
#include "controller/sedatastore/calls.h"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/alarm.h>
#include <grpcpp/impl/codegen/proto_utils.h>

#include <algorithm>
#include <atomic>
#include <optional>

#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/time/time.h"
#include "controller/sedatastore/log_text.h"
#include "controller/sedatastore/rpc.h"
#include "controller/sedatastore/se_datastore.h"
#include "controller/sedatastore/texts.h"
#include "infra/se_token_guard.h"
#include "se_datastore_rpc.pb.h"
#include "utils/fair_worker_pool.h"

namespace kuv::controller::sedatastore {

// ---------------------------------------------------------------------------
// CallCounter

CallCounter::CallCounter(const char* text, google::LogSeverity severity, std::chrono::milliseconds period)
    : text_(text), severity_(severity), period_(period) {
  writer_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

CallCounter::~CallCounter() {
  writer_.request_stop();
  writer_.join();
  // What the last period counted so far.
  std::lock_guard lock(mu_);
  if (count_ > 0) Write(std::exchange(count_, 0), last_);
}

void CallCounter::Add(const std::string& what) {
  std::lock_guard lock(mu_);
  if (count_++ == 0) {
    period_end_ = std::chrono::steady_clock::now() + period_;
    cv_.notify_all();
  }
  last_ = what;
}

void CallCounter::Write(int64_t n, const std::string& what) const {
  LOG_AT_LEVEL(severity_) << Fill(text_, {std::to_string(n), what});
}

void CallCounter::Run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    // Idle until a call is counted, then until its period ends.
    if (!cv_.wait(lock, stop, [this] { return count_ > 0; })) return;
    const auto end = period_end_;
    (void)cv_.wait_until(lock, stop, end, [] { return false; });
    if (stop.stop_requested()) return;
    const int64_t n = std::exchange(count_, 0);
    const std::string what = std::move(last_);
    lock.unlock();
    Write(n, what);
    lock.lock();
  }
}

// ---------------------------------------------------------------------------
// CallAdmission

CallAdmission::Read CallAdmission::Offer(const std::string& se, std::function<void()> start,
                                         std::function<void()> refuse, Ticket* ticket) {
  std::function<void()> pushed_out;
  {
    std::lock_guard lock(mu_);
    Line& line = lines_[se];
    // Slots free while calls wait only when those calls' SEs have theirs
    // taken or may not take one (a freed slot goes to a waiting call
    // first): a call of another SE may take one.
    const auto now = std::chrono::steady_clock::now();
    if (line.unread.empty() && line.reading < limits_.reads_per_se && MayReadLocked(se, now)) {
      TakeSlotLocked(se, line, now);
      return Read::kNow;
    }
    if (line.unread.size() >= limits_.unread_per_se) {
      ForgetIfIdleLocked(se);
      return Read::kSeFull;
    }
    if (unread_ >= limits_.unread_in_all) {
      // A full line is no reason to refuse an SE within its share (the
      // line's bound over the SEs in it, this one counted) and not marked
      // slow: the newest call of the SE furthest over its share makes room.
      auto marked = slow_until_.find(se);
      const bool slow = marked != slow_until_.end() && marked->second > now;
      const size_t share =
          std::max<size_t>(1, limits_.unread_in_all / (turns_.size() + (line.in_turn ? 0 : 1)));
      Line* over = nullptr;
      std::string over_se;
      if (!slow && line.unread.size() < share) {
        for (const std::string& other : turns_) {
          Line& l = lines_.find(other)->second;
          if (l.unread.size() <= share) continue;
          if (over == nullptr || l.unread.size() > over->unread.size()) {
            over = &l;
            over_se = other;
          }
        }
      }
      if (over == nullptr || !over->unread.back().refuse) {
        ForgetIfIdleLocked(se);
        return Read::kAllFull;
      }
      pushed_out = std::move(over->unread.back().refuse);
      over->unread.pop_back();
      --unread_;
      if (over->unread.empty()) {
        over->in_turn = false;
        turns_.erase(std::find(turns_.begin(), turns_.end(), over_se));
      }
    }
    line.unread.push_back(Waiting{++last_ticket_, std::move(start), std::move(refuse), now});
    if (ticket != nullptr) *ticket = last_ticket_;
    ++unread_;
    if (!line.in_turn) {
      line.in_turn = true;
      turns_.push_back(se);
    }
  }
  if (pushed_out) pushed_out();
  return Read::kLater;
}

bool CallAdmission::Withdraw(const std::string& se, Ticket ticket) {
  Waiting withdrawn;  // its functions are destroyed outside the lock
  {
    std::lock_guard lock(mu_);
    auto it = lines_.find(se);
    if (it == lines_.end()) return false;
    Line& line = it->second;
    auto waiting =
        std::find_if(line.unread.begin(), line.unread.end(), [ticket](const Waiting& w) { return w.ticket == ticket; });
    if (waiting == line.unread.end()) return false;
    withdrawn = std::move(*waiting);
    line.unread.erase(waiting);
    --unread_;
    if (line.unread.empty()) {
      line.in_turn = false;
      if (auto turn = std::find(turns_.begin(), turns_.end(), se); turn != turns_.end()) turns_.erase(turn);
    }
    ForgetIfIdleLocked(se);
  }
  return true;
}

void CallAdmission::MarkSlow(const std::string& se) {
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  // The marks that ran out go, so the map holds only SEs slow of late.
  if (slow_until_.size() >= 64) absl::erase_if(slow_until_, [now](const auto& kv) { return kv.second <= now; });
  slow_until_[se] = now + limits_.slow_for;
  sent_until_.erase(se);
}

bool CallAdmission::SentLocked(const std::string& se, std::chrono::steady_clock::time_point now) const {
  auto it = sent_until_.find(se);
  return it != sent_until_.end() && it->second > now;
}

bool CallAdmission::MayReadLocked(const std::string& se, std::chrono::steady_clock::time_point now) const {
  if (reading_ >= limits_.reads_in_all) return false;
  return reading_untried_ < limits_.reads_untried || SentLocked(se, now);
}

void CallAdmission::TakeSlotLocked(const std::string& se, Line& line, std::chrono::steady_clock::time_point now) {
  ++line.reading;
  ++reading_;
  if (!SentLocked(se, now)) {
    ++line.reading_untried;
    ++reading_untried_;
  }
}

size_t CallAdmission::ShareLocked() const {
  return std::max<size_t>(1, limits_.unread_in_all / std::max<size_t>(1, turns_.size()));
}

bool CallAdmission::BehindLocked(const std::string& se, const Line& line,
                                 std::chrono::steady_clock::time_point now) const {
  if (line.unread.size() > ShareLocked()) return true;
  auto it = slow_until_.find(se);
  return it != slow_until_.end() && it->second > now;
}

void CallAdmission::StartWaitingLocked(std::vector<std::function<void()>>* run) {
  // Round the turns: an SE whose slots are all taken keeps its place and
  // is passed over. Among the others, the SE with the fewest calls open
  // (read or waiting) goes first, in turn among equals, so an SE that sends
  // its few requests is not held back by SEs that open many and send
  // nothing (not all of which were caught as slow yet); among untried
  // equals the newest call goes first. An SE that waits behind the others
  // is started only when no other SE with a slot of its own free waits.
  const auto now = std::chrono::steady_clock::now();
  while (reading_ < limits_.reads_in_all && !turns_.empty()) {
    std::optional<size_t> first, behind;
    size_t fewest = 0;
    bool first_untried = false;
    for (size_t i = 0; i < turns_.size(); ++i) {
      const Line& line = lines_[turns_[i]];
      if (line.reading >= limits_.reads_per_se || !MayReadLocked(turns_[i], now)) continue;
      const size_t open = line.reading + line.unread.size();
      if (!BehindLocked(turns_[i], line, now)) {
        const bool untried = !SentLocked(turns_[i], now);
        if (!first || open < fewest ||
            (open == fewest && untried && first_untried &&
             line.unread.front().since > lines_[turns_[*first]].unread.front().since)) {
          first = i;
          fewest = open;
          first_untried = untried;
        }
        continue;
      }
      if (!behind) behind = i;
    }
    if (!first) first = behind;
    if (!first) break;
    std::string se = std::move(turns_[*first]);
    turns_.erase(turns_.begin() + static_cast<std::ptrdiff_t>(*first));
    Line& line = lines_[se];
    run->push_back(std::move(line.unread.front().start));
    line.unread.pop_front();
    --unread_;
    TakeSlotLocked(se, line, now);
    if (line.unread.empty()) {
      line.in_turn = false;
    } else {
      turns_.push_back(std::move(se));
    }
  }
}

void CallAdmission::ReadDone(const std::string& se, bool sent) {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    auto it = lines_.find(se);
    if (it != lines_.end() && it->second.reading > 0) {
      --it->second.reading;
      --reading_;
      if (it->second.reading_untried > 0) {
        --it->second.reading_untried;
        --reading_untried_;
      }
    }
    if (sent) {
      // As with the slow marks, the map holds only SEs heard from of late;
      // swept when it has doubled since, so a fleet of live SEs is not
      // swept on every new one.
      if (sent_until_.size() >= sweep_sent_at_ && !sent_until_.contains(se)) {
        absl::erase_if(sent_until_, [now](const auto& kv) { return kv.second <= now; });
        sweep_sent_at_ = std::max<size_t>(1024, 2 * sent_until_.size());
      }
      sent_until_[se] = now + limits_.sent_for;
    } else {
      sent_until_.erase(se);
    }
    StartWaitingLocked(&run);
    ForgetIfIdleLocked(se);
  }
  for (auto& start : run) start();
}

CallAdmission::Hold CallAdmission::Take(const std::string& se, size_t bytes) {
  std::lock_guard lock(mu_);
  Line& line = lines_[se];
  if (line.bytes + bytes > limits_.bytes_per_se) {
    ForgetIfIdleLocked(se);
    return Hold::kSeFull;
  }
  if (bytes_ + bytes > limits_.bytes_in_all) {
    ForgetIfIdleLocked(se);
    return Hold::kAllFull;
  }
  line.bytes += bytes;
  bytes_ += bytes;
  return Hold::kHeld;
}

void CallAdmission::Give(const std::string& se, size_t bytes) {
  std::lock_guard lock(mu_);
  auto it = lines_.find(se);
  if (it == lines_.end()) return;
  const size_t b = std::min(bytes, it->second.bytes);
  it->second.bytes -= b;
  bytes_ -= b;
  ForgetIfIdleLocked(se);
}

void CallAdmission::ForgetIfIdleLocked(const std::string& se) {
  auto it = lines_.find(se);
  if (it == lines_.end()) return;
  const Line& line = it->second;
  if (line.reading == 0 && line.bytes == 0 && line.unread.empty() && !line.in_turn) lines_.erase(it);
}

size_t CallAdmission::BytesHeld() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

size_t CallAdmission::BytesHeld(const std::string& se) const {
  std::lock_guard lock(mu_);
  auto it = lines_.find(se);
  return it == lines_.end() ? 0 : it->second.bytes;
}

size_t CallAdmission::Reading() const {
  std::lock_guard lock(mu_);
  return reading_;
}

size_t CallAdmission::Unread() const {
  std::lock_guard lock(mu_);
  return unread_;
}

// ---------------------------------------------------------------------------
// The guarded endpoint

namespace {

constexpr char kSubscribeMethod[] = "/SeDatastoreRpc/Subscribe";
constexpr char kGetMethod[] = "/SeDatastoreRpc/Get";
constexpr char kSyncMethod[] = "/SeDatastoreRpc/Sync";

// The call's caller is gone: it cancelled, or its deadline passed.
grpc::Status CallerGone(grpc::CallbackServerContext& ctx) {
  if (ctx.deadline() <= std::chrono::system_clock::now()) {
    return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, kCallerDeadlinePassed);
  }
  if (ctx.IsCancelled()) return grpc::Status(grpc::StatusCode::CANCELLED, kCallerCancelled);
  return grpc::Status::OK;
}

grpc::Status Exhausted(const char* text, size_t limit) {
  return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, Fill(text, {std::to_string(limit)}));
}

}  // namespace

CallIntake::CallIntake(SeDatastore& store, infra::SeTokenGuard& guard, CallAdmission& admission,
                       CallCounter& refused, Method method)
    : store_(store), guard_(guard), admission_(admission), refused_(refused), method_(method) {}

CallIntake::~CallIntake() {
  FreeSlot();
  if (held_ > 0) admission_.Give(se(), held_);
}

void CallIntake::FreeSlot(bool sent) {
  if (!reading_) return;
  reading_ = false;
  admission_.ReadDone(se(), sent);
}

grpc::Status CallIntake::Begin(std::vector<std::pair<std::string, std::string>> metadata,
                               std::function<void()> start, bool* read_now,
                               std::function<void(grpc::Status)> pushed_out) {
  *read_now = false;
  // The token check costs a cache look-up once a token is known and never
  // waits; without a valid token nothing of the message is read.
  if (grpc::Status s = guard_.Check(std::move(metadata), &caller_); !s.ok()) return s;
  // Set before the offer: a call that waits may be started (and its read
  // end) on another thread as soon as it is in line.
  reading_ = true;
  std::function<void()> refuse;
  if (pushed_out) {
    // Runs instead of start, while the call waits: it never had a slot.
    refuse = [this, pushed_out = std::move(pushed_out)] {
      reading_ = false;
      refused_.Add(Bounded(se()));
      pushed_out(Exhausted(kCallsFull, admission_.limits().unread_in_all));
    };
  }
  switch (admission_.Offer(se(), std::move(start), std::move(refuse), &waiting_)) {
    case CallAdmission::Read::kNow:
      *read_now = true;
      return grpc::Status::OK;
    case CallAdmission::Read::kLater:
      return grpc::Status::OK;
    case CallAdmission::Read::kSeFull:
      reading_ = false;
      refused_.Add(Bounded(se()));
      return Exhausted(kSeCallsFull, admission_.limits().unread_per_se);
    case CallAdmission::Read::kAllFull:
      reading_ = false;
      refused_.Add(Bounded(se()));
      return Exhausted(kCallsFull, admission_.limits().unread_in_all);
  }
  return grpc::Status(grpc::StatusCode::INTERNAL, "");
}

void CallIntake::Refused() { refused_.Add(Bounded(se())); }

bool CallIntake::Withdraw() {
  if (waiting_ == 0 || !admission_.Withdraw(se(), waiting_)) return false;
  reading_ = false;  // it never had a slot
  return true;
}

grpc::Status CallIntake::TooSlow(std::chrono::milliseconds within) {
  // Marked first: the slot it frees goes to another SE's call, not to the
  // next call this SE holds waiting.
  admission_.MarkSlow(se());
  FreeSlot();
  refused_.Add(Bounded(se()));
  return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED,
                      Fill(kRequestNotRead, {absl::FormatDuration(absl::FromChrono(within))}));
}

grpc::Status CallIntake::Received(grpc::ByteBuffer* in, bool cancelled) {
  // A request of a size taken counts as sent, whatever becomes of it.
  FreeSlot(in != nullptr && in->Length() <= kSeCallRequestLimit);
  if (in == nullptr) {
    // The caller went before its request came, or sent none.
    return cancelled ? grpc::Status(grpc::StatusCode::CANCELLED, kCallerCancelled)
                     : grpc::Status(grpc::StatusCode::INTERNAL, kNoRequest);
  }
  const size_t size = in->Length();
  if (size > kSeCallRequestLimit) {
    in->Clear();
    refused_.Add(Bounded(se()));
    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                        Fill(kMessageTooLarge, {std::to_string(size), std::to_string(kSeCallRequestLimit)}));
  }
  switch (admission_.Take(se(), size + kCallOverheadBytes)) {
    case CallAdmission::Hold::kHeld:
      held_ = size + kCallOverheadBytes;
      break;
    case CallAdmission::Hold::kSeFull:
      in->Clear();
      refused_.Add(Bounded(se()));
      return Exhausted(kSeCallBytesFull, admission_.limits().bytes_per_se);
    case CallAdmission::Hold::kAllFull:
      in->Clear();
      refused_.Add(Bounded(se()));
      return Exhausted(kCallBytesFull, admission_.limits().bytes_in_all);
  }
  google::protobuf::Message* req = method_ == Method::kGet ? static_cast<google::protobuf::Message*>(&get_) : &sync_;
  grpc::Status parsed = grpc::SerializationTraits<google::protobuf::Message>::Deserialize(in, req);
  in->Clear();
  if (!parsed.ok()) {
    return grpc::Status(grpc::StatusCode::INTERNAL, Fill(kUndecodableRequest, {req->GetTypeName(), std::to_string(size)}));
  }
  return grpc::Status::OK;
}

grpc::Status CallIntake::Serve(grpc::ByteBuffer* out) {
  google::protobuf::Message* rsp = nullptr;
  grpc::Status s;
  SeDatastoreObject object;
  SeDatastoreSyncRsp synced;
  if (method_ == Method::kGet) {
    s = sedatastore::Get(store_, caller_, get_, &object);
    rsp = &object;
  } else {
    s = sedatastore::Sync(store_, caller_, sync_, &synced);
    rsp = &synced;
  }
  if (!s.ok()) return s;
  bool own_buffer = false;
  return grpc::SerializationTraits<google::protobuf::Message>::Serialize(*rsp, out, &own_buffer);
}

namespace {

class Endpoint;

// One Get or Sync: a unary call taken as a stream of one message each way,
// so that its token is checked before its message is read.
class UnaryCall final : public grpc::ServerGenericBidiReactor {
 public:
  UnaryCall(Endpoint& owner, grpc::GenericCallbackServerContext* ctx, CallIntake::Method method);

  void Start();
  void OnReadDone(bool ok) override;
  void OnWriteDone(bool) override {}
  void OnCancel() override;
  void OnDone() override { delete this; }

 private:
  // A read whose message does not come within the bound ends the call:
  // whichever of the read's end and the alarm comes first takes the read,
  // the other does nothing with it.
  void Read();
  bool TakeRead() { return !read_taken_->exchange(true); }
  // On a call worker.
  void Run();
  // After a read that failed, was refused or came too slowly (what it took
  // in is freed by now or soon).
  void AskForFreedMemory();
  // Ends a call taken out of its line because its caller went.
  void Abandon();

  Endpoint& owner_;
  grpc::GenericCallbackServerContext* const ctx_;
  CallIntake intake_;
  grpc::ByteBuffer in_;
  grpc::ByteBuffer out_;
  const std::shared_ptr<std::atomic<bool>> read_taken_ = std::make_shared<std::atomic<bool>>(false);
  grpc::Alarm read_alarm_;
  const std::chrono::steady_clock::time_point came_ = std::chrono::steady_clock::now();
  // The caller's leaving (OnCancel) and the call's queueing to run
  // (OnReadDone) can come at once on two threads: whichever comes second
  // takes the call back out of the queue.
  std::mutex queue_mu_;
  bool gone_ ABSL_GUARDED_BY(queue_mu_) = false;
  utils::FairWorkerPool::Ticket queued_ ABSL_GUARDED_BY(queue_mu_) = 0;
};

class Endpoint final : public grpc::CallbackGenericService, public GuardedCalls {
 public:
  Endpoint(std::shared_ptr<SeDatastore> store, infra::SeTokenGuard& guard,
           std::shared_ptr<Subscriptions> subscriptions, CallAdmission::Limits limits,
           std::shared_ptr<utils::FreedMemoryReturner> freed)
      : store_(std::move(store)),
        guard_(guard),
        subscriptions_(std::move(subscriptions)),
        freed_(std::move(freed)),
        admission_(limits),
        calls_(std::make_unique<utils::FairWorkerPool>(utils::FairWorkerPool::Limits{
            kCallWorkers, kCallQueue, kCallsWaitingPerSe, kCallsRunningPerSe})) {}

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    const std::string& method = ctx->method();
    if (method == kSubscribeMethod) return subscriptions_->Open(ctx);
    if (method == kGetMethod || method == kSyncMethod) {
      auto* call =
          new UnaryCall(*this, ctx, method == kGetMethod ? CallIntake::Method::kGet : CallIntake::Method::kSync);
      call->Start();
      return call;
    }
    class Unimplemented final : public grpc::ServerGenericBidiReactor {
     public:
      Unimplemented() { Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "")); }
      void OnDone() override { delete this; }
    };
    return new Unimplemented;
  }

  const CallAdmission& admission() const override { return admission_; }

 private:
  friend class UnaryCall;

  std::shared_ptr<SeDatastore> store_;
  infra::SeTokenGuard& guard_;
  std::shared_ptr<Subscriptions> subscriptions_;
  const std::shared_ptr<utils::FreedMemoryReturner> freed_;
  CallAdmission admission_;
  CallCounter refused_{kCallsRefused, google::GLOG_WARNING};
  CallCounter dropped_{kCallsDropped, google::GLOG_INFO};
  std::unique_ptr<utils::FairWorkerPool> calls_;  // last: its workers end first
};

UnaryCall::UnaryCall(Endpoint& owner, grpc::GenericCallbackServerContext* ctx, CallIntake::Method method)
    : owner_(owner), ctx_(ctx), intake_(*owner.store_, owner.guard_, owner.admission_, owner.refused_, method) {}

void UnaryCall::Start() {
  bool read_now = false;
  grpc::Status s = intake_.Begin(
      infra::MetadataOf(*ctx_), [this] { Read(); }, &read_now, [this](grpc::Status refused) { Finish(refused); });
  if (!s.ok()) {
    Finish(s);
    return;
  }
  if (read_now) Read();
}

void UnaryCall::Read() {
  // Until the alarm or the read's end takes the read, nothing else
  // finishes the call, so an alarm that takes it finds the call alive;
  // otherwise it touches only the shared flag.
  std::weak_ptr<std::atomic<bool>> taken = read_taken_;
  // The bound runs from the call's arrival, since an honest request comes
  // with its call and waits in the stream's first window: a call read late
  // is given only the grace to hand that over, so a stalled one holds its
  // slot briefly.
  const SeDatastore::Options& o = owner_.store_->options();
  const auto within = o.request_read_within;
  const auto left = std::max<std::chrono::steady_clock::duration>(
      came_ + within - std::chrono::steady_clock::now(), o.request_read_grace);
  read_alarm_.Set(std::chrono::system_clock::now() + left, [this, taken, within](bool fired) {
    auto flag = taken.lock();
    if (!fired || flag == nullptr || flag->exchange(true)) return;
    grpc::Status slow = intake_.TooSlow(within);
    AskForFreedMemory();  // before the call may end and go
    Finish(slow);
  });
  StartRead(&in_);
}

void UnaryCall::OnReadDone(bool ok) {
  // The alarm took the read and ended the call.
  if (!TakeRead()) return;
  read_alarm_.Cancel();
  if (grpc::Status s = intake_.Received(ok ? &in_ : nullptr, ctx_->IsCancelled()); !s.ok()) {
    AskForFreedMemory();  // before the call may end and go
    Finish(s);
    return;
  }
  utils::FairWorkerPool::Ticket ticket = 0;
  switch (owner_.calls_->TryDoWork(intake_.se(), [this] { Run(); }, &ticket)) {
    case utils::FairWorkerPool::Offer::kQueued: {
      bool gone = false;
      {
        std::lock_guard lock(queue_mu_);
        queued_ = ticket;
        gone = gone_;
      }
      if (gone && owner_.calls_->Withdraw(intake_.se(), ticket)) Abandon();
      break;
    }
    case utils::FairWorkerPool::Offer::kKeyFull:
      intake_.Refused();
      Finish(Exhausted(kSeCallsFull, kCallsWaitingPerSe));
      break;
    case utils::FairWorkerPool::Offer::kFull:
      intake_.Refused();
      Finish(Exhausted(kCallsFull, kCallQueue));
      break;
    case utils::FairWorkerPool::Offer::kClosed:
      Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, kServerStopping));
      break;
  }
}

void UnaryCall::OnCancel() {
  // gRPC reacts to the cancel only once CreateReactor (and so Start) has
  // returned: a call waiting to be read is in its line by then. One queued
  // to run is taken out here or, if its queueing is still under way, by
  // OnReadDone. A worker that took it first finds its caller gone in Run.
  bool withdrawn = intake_.Withdraw();
  if (!withdrawn) {
    utils::FairWorkerPool::Ticket queued = 0;
    {
      std::lock_guard lock(queue_mu_);
      gone_ = true;
      queued = queued_;
    }
    withdrawn = queued != 0 && owner_.calls_->Withdraw(intake_.se(), queued);
  }
  if (withdrawn) Abandon();
}

void UnaryCall::AskForFreedMemory() {
  if (owner_.freed_ != nullptr) owner_.freed_->Ask();
}

void UnaryCall::Abandon() {
  owner_.dropped_.Add(Bounded(intake_.se()));
  const grpc::Status gone = CallerGone(*ctx_);
  Finish(gone.ok() ? grpc::Status(grpc::StatusCode::CANCELLED, kCallerCancelled) : gone);
}

void UnaryCall::Run() {
  if (grpc::Status gone = CallerGone(*ctx_); !gone.ok()) {
    owner_.dropped_.Add(Bounded(intake_.se()));
    Finish(gone);
    return;
  }
  grpc::Status s = intake_.Serve(&out_);
  if (!s.ok()) {
    Finish(s);
    return;
  }
  StartWriteAndFinish(&out_, grpc::WriteOptions(), grpc::Status::OK);
}

}  // namespace

GuardedEndpoint MakeGuardedEndpoint(std::shared_ptr<SeDatastore> store, infra::SeTokenGuard& guard,
                                    std::shared_ptr<Subscriptions> subscriptions, CallAdmission::Limits limits,
                                    std::shared_ptr<utils::FreedMemoryReturner> freed) {
  auto endpoint =
      std::make_unique<Endpoint>(std::move(store), guard, std::move(subscriptions), limits, std::move(freed));
  GuardedEndpoint out;
  out.calls = endpoint.get();
  out.service = std::move(endpoint);
  return out;
}

}  // namespace kuv::controller::sedatastore
