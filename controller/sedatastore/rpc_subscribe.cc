// Subscribe and Sync: how service engines follow the store.
//
// A subscription goes: checks (token, set-up, software version), the first
// message naming the SE and its version, the SE's record, registration
// under the store's shared lock, the fast-forward from the diff table up to
// the version taken at registration, then live delivery from the
// subscription's queue. Acknowledgements are read all along once
// registered. Reads and writes are gRPC callbacks; whatever may wait runs
// on the stream's strand, which never holds the stream's lock across a
// database read.
#include <glog/logging.h>

#include <grpcpp/alarm.h>
#include <grpcpp/impl/codegen/proto_utils.h>

#include <deque>
#include <iterator>

#include "absl/time/time.h"
#include "controller/sedatastore/log_text.h"
#include "controller/sedatastore/rpc.h"
#include "controller/sedatastore/texts.h"
#include "infra/cluster_nodes.h"
#include "utils/uuid.h"

namespace kuv::controller::sedatastore {

grpc::Status EnsureVersion(const infra::SeCaller& caller) {
  for (const auto& [key, value] : caller.metadata) {
    if (key != kSeVersionKey) continue;
    const std::string controller = infra::ControllerFullVersion();
    if (value == controller) return grpc::Status::OK;
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                        Fill(kVersionMismatch, {controller, Bounded(value)}));
  }
  return grpc::Status::OK;
}

grpc::Status CheckSeMessageSize(size_t size) {
  if (size <= static_cast<size_t>(kSeMessageLimit)) return grpc::Status::OK;
  return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                      Fill(kMessageTooLarge, {std::to_string(size), std::to_string(kSeMessageLimit)}));
}

grpc::Status DecodeSeVersion(grpc::ByteBuffer* in, SeDatastoreSeVersion* msg) {
  const size_t size = in->Length();
  if (grpc::Status s = CheckSeMessageSize(size); !s.ok()) {
    in->Clear();
    return s;
  }
  grpc::Status s = grpc::SerializationTraits<SeDatastoreSeVersion>::Deserialize(in, msg);
  if (s.ok()) return s;
  return grpc::Status(grpc::StatusCode::INTERNAL, Fill(kUndecodable, {std::to_string(size)}));
}

grpc::Status CheckStreamSe(const infra::SeCaller& caller, std::string_view se_uuid) {
  if (se_uuid != caller.se_uuid) return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, infra::kFailedToAuthenticate);
  return grpc::Status::OK;
}

namespace {

std::string Num(int64_t v) { return std::to_string(v); }

// How long a failed read waits to learn whether gRPC ended the call.
constexpr auto kReadEndGrace = std::chrono::milliseconds(500);

grpc::Status FromAbsl(const absl::Status& s) {
  return grpc::Status(static_cast<grpc::StatusCode>(s.code()), std::string(s.message()));
}

grpc::Status DoSync(SeDatastore& store, const infra::SeCaller& caller, const SeDatastoreSyncReq& req,
                    SeDatastoreSyncRsp* rsp) {
  if (grpc::Status s = store.CheckSetup(); !s.ok()) return s;
  if (grpc::Status s = EnsureVersion(caller); !s.ok()) return s;
  if (req.uuid() != caller.se_uuid) return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, infra::kFailedToAuthenticate);
  auto se = store.GetSe(req.uuid(), true);
  if (!se.ok()) return FromAbsl(se.status());
  rsp->set_version(store.SyncPoint(**se));
  for (std::string& uuid : (*se)->GetVsUuids()) rsp->add_vs_uuids(std::move(uuid));
  return grpc::Status::OK;
}

}  // namespace

grpc::Status Sync(SeDatastore& store, const infra::SeCaller& caller, const SeDatastoreSyncReq& req,
                  SeDatastoreSyncRsp* rsp) {
  grpc::Status s = DoSync(store, caller, req, rsp);
  if (s.ok()) {
    LOG(INFO) << Fill(kSyncOk, {Bounded(req.uuid())});
  } else {
    LOG(INFO) << Fill(kSyncError, {Bounded(req.uuid()), s.error_message()});
  }
  return s;
}

SubscribeSteps::SubscribeSteps(std::shared_ptr<SeDatastore> store, const infra::SeCaller& caller)
    : store_(std::move(store)), caller_(caller) {}

grpc::Status SubscribeSteps::Begin() const {
  if (grpc::Status s = store_->CheckSetup(); !s.ok()) return s;
  return EnsureVersion(caller_);
}

SubscribeSteps::Taken SubscribeSteps::Take(grpc::ByteBuffer* in, bool ok, const grpc::Status& read_error) {
  SeDatastoreSeVersion msg;
  grpc::Status err = ok ? DecodeSeVersion(in, &msg) : read_error;
  Taken out;
  if (!got_first_) {
    got_first_ = true;
    if (!err.ok()) {
      LOG(WARNING) << Fill(kSubscribeReceiveError, {Bounded(se_uuid_), kFirstMessage, err.error_message()});
      out.error = err;
      return out;
    }
    se_uuid_ = msg.uuid();
    version_ = msg.version();
    out.kind = Taken::Kind::kFirst;
    return out;
  }
  if (err.ok() && reg_.has_value()) {
    store_->Reported(*reg_->se, msg.version(), reg_->generation);
    out.kind = Taken::Kind::kAck;
    return out;
  }
  if (err.ok()) {
    // A message before the stream opened: the SE sends nothing more until
    // it is told its stream is open.
    err = grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, kNotOpenYet);
  }
  // The reader's end ends the stream.
  LOG(INFO) << Fill(kSubscribeAckError, {Bounded(reg_.has_value() ? reg_->se->uuid() : se_uuid_), err.error_message()});
  if (ok) LOG(WARNING) << Fill(kSubscribeReceiveError, {Bounded(se_uuid_), kAcknowledgement, err.error_message()});
  out.error = err;
  return out;
}

grpc::Status SubscribeSteps::Open(const std::string& client_id, std::function<void()> wake) {
  LOG(INFO) << Fill(kSubscribeNew, {Bounded(se_uuid_), std::to_string(version_)});
  if (grpc::Status s = CheckStreamSe(caller_, se_uuid_); !s.ok()) return s;
  if (auto se = store_->GetSe(se_uuid_, true); !se.ok()) {
    return grpc::Status(static_cast<grpc::StatusCode>(se.status().code()), std::string(se.status().message()));
  }
  return Register(client_id, std::move(wake));
}

grpc::Status SubscribeSteps::Register(const std::string& client_id, std::function<void()> wake) {
  auto reg = store_->Register(se_uuid_, client_id, version_, std::move(wake));
  if (!reg.ok()) {
    return grpc::Status(static_cast<grpc::StatusCode>(reg.status().code()), std::string(reg.status().message()));
  }
  reg_ = *std::move(reg);
  return grpc::Status::OK;
}

// One Subscribe stream. Lives while gRPC holds its reactor or work of it is
// queued on its strand.
//
// Messages travel as bytes: a notification is serialised once where it is
// made (Seal) and each stream writes those shared bytes, and a message that
// does not decode is told apart from the end of the SE's sending side.
class Subscription : public std::enable_shared_from_this<Subscription> {
 public:
  Subscription(Subscriptions& owner, grpc::CallbackServerContext* ctx)
      : owner_(owner), store_(owner.store_), ctx_(ctx), strand_(std::make_shared<utils::Strand>(owner.pool_)) {}

  void Attach(Subscriptions::Reactor* reactor) {
    std::lock_guard lock(mu_);
    reactor_ = reactor;
  }

  // The checks that need no message, then the wait for the first one.
  void Begin() {
    grpc::Status s = owner_.guard_.Check(*ctx_, &caller_);
    std::lock_guard lock(mu_);
    if (s.ok()) {
      if (owner_.TakeStreamOf(caller_.se_uuid)) {
        counted_ = true;
      } else {
        owner_.refused_.Add(Bounded(caller_.se_uuid));
        s = grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                         Fill(kTooManySubscriptions, {std::to_string(store_->options().subscriptions_per_se)}));
      }
    }
    if (!s.ok()) {
      // Refused before the service's own work begins: nothing to log here.
      ended_ = true;
      final_ = s;
      TryFinishLocked();
      return;
    }
    steps_.emplace(store_, caller_);
    s = steps_->Begin();
    if (!s.ok()) {
      EndLocked(s);
      return;
    }
    // A stream that never names its SE holds its place for no longer than
    // this.
    first_alarm_ = std::make_unique<grpc::Alarm>();
    std::weak_ptr<Subscription> weak = weak_from_this();
    const auto within = store_->options().first_message_within;
    first_alarm_->Set(std::chrono::system_clock::now() + within, [weak, within](bool fired) {
      auto self = weak.lock();
      if (!fired || self == nullptr) return;
      std::lock_guard lock(self->mu_);
      if (self->got_first_ || self->ended_) return;
      self->owner_.refused_.Add(Bounded(self->caller_.se_uuid));
      self->EndLocked(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED,
                                   Fill(kNoFirstMessage, {absl::FormatDuration(absl::FromChrono(within))})));
    });
    reactor_->StartRead(&in_);
  }

  void OnReadDone(bool ok) {
    std::lock_guard lock(mu_);
    if (!ok && !ctx_->IsCancelled() && !finished_) {
      // A failed read of a call not (yet) known as cancelled is the SE's
      // clean end of its sending side, or gRPC's end of the call (a
      // message beyond the server's limit, a broken connection) whose
      // cancellation is told a moment later: it is told apart before the
      // failure is taken.
      read_grace_ = std::make_unique<grpc::Alarm>();
      std::weak_ptr<Subscription> weak = weak_from_this();
      read_grace_->Set(std::chrono::system_clock::now() + kReadEndGrace, [weak](bool) {
        if (auto self = weak.lock()) self->ReadFailed();
      });
      return;
    }
    TakeRead(ok);
  }

  void ReadFailed() {
    std::lock_guard lock(mu_);
    if (finished_ || reactor_ == nullptr || read_grace_ == nullptr) return;
    read_grace_.reset();
    TakeRead(false);
  }

  // gRPC ended the call: a failed read waiting to be told apart is taken
  // now, as the cancel it was.
  void OnCancel() { ReadFailed(); }

  void TakeRead(bool ok) {
    const SubscribeSteps::Taken taken = steps_->Take(&in_, ok, ok ? grpc::Status::OK : ReadError());
    // What a failed read took in (a message gRPC refused for its size) is
    // freed by now or soon: given back, since such reads come in floods.
    if (taken.kind == SubscribeSteps::Taken::Kind::kFailed && owner_.freed_ != nullptr) owner_.freed_->Ask();
    switch (taken.kind) {
      case SubscribeSteps::Taken::Kind::kFirst:
        got_first_ = true;
        se_uuid_ = steps_->se_uuid();
        strand_->Post([self = shared_from_this()] { self->Open(); });
        return;
      case SubscribeSteps::Taken::Kind::kAck:
        if (!finished_) reactor_->StartRead(&in_);
        return;
      case SubscribeSteps::Taken::Kind::kFailed:
        break;
    }
    if (!registered_) {
      got_first_ = true;
      EndLocked(taken.error);
      return;
    }
    // The reader's end ends the stream through the live loop, as any error
    // offered to the subscription does.
    absl::Status offered(static_cast<absl::StatusCode>(taken.error.error_code()), taken.error.error_message());
    if (client_ != nullptr) client_->errs.PushUntil(offered, utils::Channel<absl::Status>::Clock::time_point::min());
    WakeLocked();
  }

  void OnWriteDone(bool ok) {
    std::lock_guard lock(mu_);
    writing_ = false;
    NotificationPtr sent = std::move(sending_);
    if (!ok) {
      LOG(INFO) << Fill(sending_ff_ ? kSubscribeFfError : kSubscribeLiveError,
                        {Bounded(se_uuid_), Bounded(sent->uuid()), Num(sent->version()), kSendFailed});
      EndLocked(grpc::Status(grpc::StatusCode::UNAVAILABLE, kSendFailed));
      TryFinishLocked();
      return;
    }
    LOG(INFO) << Fill(sending_ff_ ? kSubscribeFf : kSubscribeLive,
                      {Bounded(se_uuid_), Bounded(sent->uuid()), Num(sent->version())});
    // What the SE holds now, for a later run to take it back at.
    store_->Served(*se_, sent, generation_);
    if (ended_) {
      TryFinishLocked();
      return;
    }
    WakeLocked();
  }

  void OnDone() {
    std::lock_guard lock(mu_);
    reactor_ = nullptr;
    ended_ = finished_ = true;
    if (se_ != nullptr) se_->RemoveClient(client_id_);
    client_.reset();
    ff_pending_.clear();
    missed_.clear();
    grace_.reset();
    read_grace_.reset();
    first_alarm_.reset();
    if (counted_) {
      counted_ = false;
      owner_.GiveStreamOf(caller_.se_uuid);
    }
  }

  void Cancel() {
    std::lock_guard lock(mu_);
    if (reactor_ != nullptr) ctx_->TryCancel();
  }

  // Something was queued to the client or its errors.
  void Wake() {
    std::lock_guard lock(mu_);
    WakeLocked();
  }

 private:
  grpc::Status ReadError() const {
    if (ctx_->IsCancelled()) return grpc::Status(grpc::StatusCode::CANCELLED, kContextCanceled);
    return grpc::Status(grpc::StatusCode::UNKNOWN, kEndOfStream);
  }

  // The first message came: the SE's record and the registration (on the
  // strand: both may read the database).
  void Open() {
    const std::string id = utils::Uuid4();
    std::weak_ptr<Subscription> weak = weak_from_this();
    const grpc::Status refused = steps_->Open(id, [weak] {
      if (auto self = weak.lock()) self->Wake();
    });
    {
      std::lock_guard lock(mu_);
      if (!refused.ok()) {
        EndLocked(refused);
        return;
      }
      const SeDatastore::Registration& reg = steps_->registration();
      registered_ = true;
      client_id_ = id;
      se_ = reg.se;
      client_ = reg.client;
      ver_ = steps_->version();
      ff_ver_ = reg.ff_version;
      generation_ = reg.generation;
      missed_.assign(reg.missed.begin(), reg.missed.end());
      if (ended_ || finished_) {
        se_->RemoveClient(client_id_);
        return;
      }
      reactor_->StartRead(&in_);
    }
    Pump();
  }

  bool CatchingUpLocked() const {
    return !registered_ || ver_ < ff_ver_ || !ff_pending_.empty() || !missed_.empty();
  }

  // Live sends are started here, on the waking thread: nothing of them
  // waits. The fast-forward reads the database, so it runs on the strand.
  void WakeLocked() {
    if (!CatchingUpLocked()) {
      PumpLocked();
      return;
    }
    if (pump_posted_.exchange(true)) return;
    strand_->Post([self = shared_from_this()] {
      self->pump_posted_ = false;
      self->Pump();
    });
  }

  void Pump() {
    std::unique_lock lock(mu_);
    PumpLocked(&lock);
  }

  // Sends the next notification when none is in flight: the fast-forward's
  // first, then the live queue's. An error ends the stream even while a
  // write is in flight. With lock (on the strand) the fast-forward's reads
  // are made, the lock released around them; without, only what waits for
  // nothing.
  void PumpLocked(std::unique_lock<std::recursive_mutex>* lock = nullptr) {
    for (;;) {
      if (ended_ || client_ == nullptr) return;
      // What was owed without a row goes before the first row above its
      // version: on every stream it precedes those rows, so that the SE
      // reporting one of them shows it read it.
      if (!missed_.empty() &&
          (ff_pending_.empty() ? missed_.front().after <= ver_ || ver_ >= ff_ver_
                               : missed_.front().after < ff_pending_.front()->version())) {
        if (writing_) return;
        NotificationPtr next = std::move(missed_.front().notification);
        missed_.pop_front();
        SendLocked(std::move(next), true);
        return;
      }
      if (!ff_pending_.empty()) {
        if (writing_) return;
        NotificationPtr next = std::move(ff_pending_.front());
        ff_pending_.pop_front();
        SendLocked(std::move(next), true);
        return;
      }
      if (ver_ < ff_ver_) {
        if (lock == nullptr || writing_) return;
        const int64_t from = ver_, to_ff = ff_ver_;
        lock->unlock();
        std::vector<NotificationPtr> chunk;
        int64_t to = to_ff;
        grpc::Status s = store_->GetNotifications(from, to_ff, &chunk, &to);
        lock->lock();
        if (!s.ok()) {
          EndLocked(s);
          return;
        }
        ver_ = to;
        ff_pending_.assign(std::make_move_iterator(chunk.begin()), std::make_move_iterator(chunk.end()));
        continue;
      }
      // Live: errors are taken first, and even while a write is in flight.
      std::optional<absl::Status> err;
      if (client_->errs.PopUntil(err, utils::Channel<absl::Status>::Clock::time_point::min()) ==
          utils::ChannelStatus::kOk) {
        LOG(INFO) << Fill(kSubscribeChanError, {std::string(err->message())});
        EndLocked(FromAbsl(*err));
        return;
      }
      if (writing_) return;
      std::optional<NotificationPtr> next;
      if (client_->notifications.PopUntil(next, utils::Channel<NotificationPtr>::Clock::time_point::min()) ==
          utils::ChannelStatus::kOk) {
        SendLocked(std::move(*next), false);
      }
      return;
    }
  }

  void SendLocked(NotificationPtr n, bool ff) {
    if (reactor_ == nullptr || finished_) return;
    grpc::Slice bytes = SealedBytes(n);
    out_ = grpc::ByteBuffer(&bytes, 1);
    sending_ = std::move(n);
    sending_ff_ = ff;
    writing_ = true;
    reactor_->StartWrite(&out_);
  }

  // The stream's one end: logged, the client leaves its record (nothing
  // more is queued to it), and the status goes out once no write is in
  // flight. A write the SE never takes would hold the stream for good: it
  // is cancelled after a grace period.
  void EndLocked(const grpc::Status& s) {
    if (ended_) return;
    ended_ = true;
    final_ = s;
    LOG(INFO) << Fill(kSubscribeEndError, {Bounded(se_uuid_), s.error_message()});
    if (se_ != nullptr) se_->RemoveClient(client_id_);
    client_.reset();
    ff_pending_.clear();
    missed_.clear();
    if (writing_ && reactor_ != nullptr) {
      grace_ = std::make_unique<grpc::Alarm>();
      std::weak_ptr<Subscription> weak = weak_from_this();
      const auto grace = store_->options().blocked_write_grace;
      grace_->Set(std::chrono::system_clock::now() + grace, [weak, grace](bool fired) {
        auto self = weak.lock();
        if (!fired || self == nullptr) return;
        std::lock_guard lock(self->mu_);
        if (self->finished_ || !self->writing_ || self->reactor_ == nullptr) return;
        LOG(WARNING) << Fill(kSubscribeCancelBlocked,
                             {Bounded(self->se_uuid_),
                              Num(std::chrono::duration_cast<std::chrono::milliseconds>(grace).count())});
        self->ctx_->TryCancel();
      });
    }
    TryFinishLocked();
  }

  void TryFinishLocked() {
    if (!ended_ || writing_ || finished_ || reactor_ == nullptr) return;
    finished_ = true;
    reactor_->Finish(final_);
  }

  Subscriptions& owner_;
  const std::shared_ptr<SeDatastore> store_;
  grpc::CallbackServerContext* const ctx_;
  const std::shared_ptr<utils::Strand> strand_;
  std::atomic<bool> pump_posted_{false};

  // Recursive: gRPC may run a reaction inline from a Start call.
  std::recursive_mutex mu_;
  Subscriptions::Reactor* reactor_ = nullptr;
  infra::SeCaller caller_;
  // Made once the token is taken; its steps run under mu_ (Take) or on
  // the strand before registration (Open), never at once.
  std::optional<SubscribeSteps> steps_;
  grpc::ByteBuffer in_;
  grpc::ByteBuffer out_;
  std::string se_uuid_;
  bool registered_ = false;
  std::string client_id_;
  std::shared_ptr<Se> se_;
  std::shared_ptr<SeClient> client_;
  int64_t ver_ = 0;
  int64_t ff_ver_ = 0;
  uint64_t generation_ = 0;
  std::deque<NotificationPtr> ff_pending_;
  // Registration::missed, each until the fast-forward has passed its
  // version.
  std::deque<Se::Missed> missed_;
  NotificationPtr sending_;
  bool sending_ff_ = false;
  bool writing_ = false;
  bool ended_ = false;
  bool finished_ = false;
  grpc::Status final_;
  std::unique_ptr<grpc::Alarm> grace_;
  std::unique_ptr<grpc::Alarm> read_grace_;
  // The first message came (or its read failed).
  bool got_first_ = false;
  std::unique_ptr<grpc::Alarm> first_alarm_;
  // The stream holds one of its SE's places.
  bool counted_ = false;
};

namespace {

class SubscribeReactor final : public Subscriptions::Reactor {
 public:
  SubscribeReactor(Subscriptions& owner, std::shared_ptr<Subscription> s) : owner_(owner), s_(std::move(s)) {
    s_->Attach(this);
  }
  void OnReadDone(bool ok) override { s_->OnReadDone(ok); }
  void OnWriteDone(bool ok) override { s_->OnWriteDone(ok); }
  void OnCancel() override { s_->OnCancel(); }
  void OnDone() override;

 private:
  Subscriptions& owner_;
  std::shared_ptr<Subscription> s_;
};

}  // namespace

Subscriptions::Subscriptions(std::shared_ptr<SeDatastore> store, infra::SeTokenGuard& guard,
                             std::shared_ptr<utils::FreedMemoryReturner> freed)
    : store_(std::move(store)), guard_(guard), freed_(std::move(freed)) {}

Subscriptions::~Subscriptions() = default;

Subscriptions::Reactor* Subscriptions::Open(grpc::CallbackServerContext* ctx) {
  auto s = std::make_shared<Subscription>(*this, ctx);
  auto* reactor = new SubscribeReactor(*this, s);
  bool cancelled = false;
  {
    std::lock_guard lock(mu_);
    std::erase_if(open_, [](const std::weak_ptr<Subscription>& w) { return w.expired(); });
    open_.push_back(s);
    cancelled = cancelled_;
  }
  s->Begin();
  if (cancelled) s->Cancel();
  return reactor;
}

void Subscriptions::Forget(Subscription* s) {
  {
    std::lock_guard lock(mu_);
    std::erase_if(open_, [s](const std::weak_ptr<Subscription>& w) {
      auto locked = w.lock();
      return locked == nullptr || locked.get() == s;
    });
  }
  ended_.notify_all();
}

bool Subscriptions::WaitAllEnded(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mu_);
  while (true) {
    std::erase_if(open_, [](const std::weak_ptr<Subscription>& w) { return w.expired(); });
    if (open_.empty()) return true;
    if (ended_.wait_until(lock, until) == std::cv_status::timeout) break;
  }
  std::erase_if(open_, [](const std::weak_ptr<Subscription>& w) { return w.expired(); });
  return open_.empty();
}

void Subscriptions::CancelAll() {
  std::vector<std::shared_ptr<Subscription>> open;
  {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    for (const auto& w : open_) {
      if (auto s = w.lock()) open.push_back(std::move(s));
    }
  }
  for (const auto& s : open) s->Cancel();
}

bool Subscriptions::TakeStreamOf(const std::string& se_uuid) {
  std::lock_guard lock(mu_);
  size_t& open = streams_of_[se_uuid];
  if (open >= store_->options().subscriptions_per_se) {
    if (open == 0) streams_of_.erase(se_uuid);
    return false;
  }
  ++open;
  return true;
}

void Subscriptions::GiveStreamOf(const std::string& se_uuid) {
  std::lock_guard lock(mu_);
  auto it = streams_of_.find(se_uuid);
  if (it == streams_of_.end()) return;
  if (--it->second == 0) streams_of_.erase(it);
}

size_t Subscriptions::OpenOfSeForTest(const std::string& se_uuid) {
  std::lock_guard lock(mu_);
  auto it = streams_of_.find(se_uuid);
  return it == streams_of_.end() ? 0 : it->second;
}

size_t Subscriptions::OpenForTest() {
  std::lock_guard lock(mu_);
  std::erase_if(open_, [](const std::weak_ptr<Subscription>& w) { return w.expired(); });
  return open_.size();
}

void SubscribeReactor::OnDone() {
  s_->OnDone();
  owner_.Forget(s_.get());
  delete this;
}

}  // namespace kuv::controller::sedatastore
