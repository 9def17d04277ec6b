#include "controller/serpcproxy/records.h"

#include <glog/logging.h>
#include <grpcpp/support/proto_buffer_reader.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "controller/serpcproxy/texts.h"
#include "infra/taskqueue.h"
#include "infra/taskqueue_texts.h"
#include "taskqueue.pb.h"
#include "utils/backoff.h"
#include "utils/uuid.h"

namespace kuv::controller::serpcproxy {
namespace {

constexpr int64_t kMaxWire = std::numeric_limits<int32_t>::max();

std::string StatusText(const absl::Status& s) { return std::string(s.message()); }

// The lines about answers pushed again: at most kAnswerLinesPerSecond a
// second in the process, however many answers fail at once (a shard that
// restarts under a fleet's answers); a line written after some were held
// back says how many.
class AnswerLines {
 public:
  static constexpr int kAnswerLinesPerSecond = 10;
  // Whether to write a line now; *held gets how many were held back since
  // the last one written.
  bool Take(int* held) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    if (now - window_ >= std::chrono::seconds(1)) {
      window_ = now;
      written_ = 0;
    }
    if (written_ >= kAnswerLinesPerSecond) {
      ++held_;
      return false;
    }
    ++written_;
    *held = std::exchange(held_, 0);
    return true;
  }

 private:
  std::mutex mu_;
  std::chrono::steady_clock::time_point window_;
  int written_ = 0;
  int held_ = 0;
};

AnswerLines& AnswerLog() {
  static AnswerLines lines;
  return lines;
}

// The line, when the limit lets it through, with the count held back
// before it.
void LogAnswerLine(google::LogSeverity severity, const std::string& line) {
  int held = 0;
  if (!AnswerLog().Take(&held)) {
    VLOG(1) << line;
    return;
  }
  const std::string text = held > 0 ? line + Fmt(kAnswerLinesHeld, {std::to_string(held)}) : line;
  if (severity == google::GLOG_ERROR) {
    LOG(ERROR) << text;
  } else {
    LOG(INFO) << text;
  }
}

}  // namespace

int32_t WireMessageId(int64_t number) {
  if (number <= 0) return static_cast<int32_t>(std::max<int64_t>(number, std::numeric_limits<int32_t>::min()));
  return static_cast<int32_t>((number - 1) % kMaxWire + 1);
}

// ---------------------------------------------------------------------------
// StreamLink

StreamLink::StreamLink(SeRpcProxy& proxy, grpc::CallbackServerContext* ctx, size_t backlog,
                       std::chrono::milliseconds send_wait)
    : proxy_(proxy), ctx_(ctx), backlog_(backlog), send_wait_(send_wait) {}

void StreamLink::Attach(Reactor* reactor) {
  std::lock_guard lock(mu_);
  reactor_ = reactor;
}

absl::Status StreamLink::Send(const SeProxyMessage& message) {
  // A message the peer could not decode is never sent.
  if (!message.IsInitialized()) {
    return absl::InvalidArgumentError("missing required fields: " + message.InitializationErrorString());
  }
  std::string bytes;
  message.SerializeToString(&bytes);
  grpc::Slice slice(std::move(bytes));
  grpc::ByteBuffer buffer(&slice, 1);
  std::unique_lock lock(mu_);
  const bool room =
      room_.wait_for(lock, send_wait_, [&] { return closed_ || broken_ || outq_.size() < backlog_; });
  if (closed_ || broken_ || reactor_ == nullptr) return absl::UnavailableError(kStreamClosed);
  if (!room) {
    // An SE that reads nothing for this long gets no more on this stream:
    // cancelling it makes the SE reconnect, and the reconnection replays
    // every pending task, this one included.
    lock.unlock();
    ctx_->TryCancel();
    return absl::ResourceExhaustedError(kStreamBacklogFull);
  }
  outq_.push_back(std::move(buffer));
  if (!writing_) StartWriteLocked();
  return absl::OkStatus();
}

void StreamLink::StartWriteLocked() {
  if (outq_.empty() || reactor_ == nullptr || finished_) return;
  writing_ = true;
  out_ = std::move(outq_.front());
  outq_.pop_front();
  room_.notify_all();
  reactor_->StartWrite(&out_);
}

void StreamLink::OnWriteDone(bool ok) {
  std::lock_guard lock(mu_);
  writing_ = false;
  if (!ok) {
    // The transport is gone. Sends fail from now on; the reading side ends
    // the stream, and its end is reported to the record there.
    broken_ = true;
    outq_.clear();
    room_.notify_all();
  }
  if (!closed_ && !broken_) StartWriteLocked();
  TryFinishLocked();
}

void StreamLink::Resume() {
  std::lock_guard lock(mu_);
  if (closed_ || reactor_ == nullptr || finished_ || reading_) {
    TryFinishLocked();
    return;
  }
  reading_ = true;
  reactor_->StartRead(&in_);
}

void StreamLink::OnReadDone(bool ok) {
  grpc::ByteBuffer bytes;
  {
    std::lock_guard lock(mu_);
    reading_ = false;
    if (ok) bytes.Swap(&in_);
  }
  if (!ok) {
    // End of the stream from the SE is a success; a cancelled call is not.
    if (ctx_->IsCancelled()) {
      Close(grpc::Status(grpc::StatusCode::CANCELLED, "context canceled"), "context canceled");
    } else {
      Close(grpc::Status::OK, "EOF");
    }
    return;
  }
  absl::StatusOr<SeProxyMessage> message = DecodeStreamMessage(&bytes);
  if (!message.ok()) {
    // The receive error ends the stream and is its status.
    const std::string error(message.status().message());
    Close(grpc::Status(grpc::StatusCode::INTERNAL, error), error);
    return;
  }
  if (proxy_.Dispatch(shared_from_this(), *std::move(message))) Resume();
}

void StreamLink::OnCancel() { Close(grpc::Status(grpc::StatusCode::CANCELLED, "context canceled"), "context canceled"); }

void StreamLink::FinishNow(const grpc::Status& status) {
  std::lock_guard lock(mu_);
  closed_ = true;
  final_ = status;
  TryFinishLocked();
}

void StreamLink::Close(const grpc::Status& status, const std::string& why) {
  bool registered = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      TryFinishLocked();
      return;
    }
    closed_ = true;
    final_ = status;
    outq_.clear();
    room_.notify_all();
    registered = registered_;
    TryFinishLocked();
  }
  // The SE closing its side is the stream's normal end, not an error.
  LOG_AT_LEVEL(status.ok() ? google::GLOG_INFO : google::GLOG_ERROR)
      << Fmt(kExitingStream, {LogSafe(se_uuid), LogSafe(queue), LogSafe(why)});
  if (registered) proxy_.CloseStream(shared_from_this());
}

bool StreamLink::HasRoom() {
  std::lock_guard lock(mu_);
  return closed_ || broken_ || outq_.size() < backlog_;
}

bool StreamLink::closed() {
  std::lock_guard lock(mu_);
  return closed_ || broken_;
}

void StreamLink::MarkRegistered() {
  bool closed = false;
  {
    std::lock_guard lock(mu_);
    registered_ = true;
    closed = closed_;
  }
  if (closed) proxy_.CloseStream(shared_from_this());
}

void StreamLink::TryFinishLocked() {
  if (!closed_ || reading_ || writing_ || finished_ || reactor_ == nullptr) return;
  finished_ = true;
  reactor_->Finish(final_);
}

void StreamLink::OnDone() {
  std::lock_guard lock(mu_);
  reactor_ = nullptr;
  finished_ = true;
  closed_ = true;
  outq_.clear();
  room_.notify_all();
}

// ---------------------------------------------------------------------------
// StreamStats

void StreamStats::SetConnected(bool connected, const std::shared_ptr<StreamLink>& link) {
  std::unique_lock lock(mu_);
  if (!connected_ && connected) ++reconnects_;
  if (connected_ && !connected && registered_ != link) return;
  if (connected) registered_ = link;
  connected_ = connected;
  since_ = std::chrono::system_clock::now();
}

StreamStats::View StreamStats::Read() const {
  std::shared_lock lock(mu_);
  return {connected_, since_, reconnects_};
}

// ---------------------------------------------------------------------------
// ControllerToSeRecord

ControllerToSeRecord::ControllerToSeRecord(SeRpcProxy& proxy, StreamDescriptor k)
    : key(std::move(k)), proxy_(proxy), strand_(std::make_shared<Strand>(proxy.pool())) {}

void ControllerToSeRecord::Start() {
  LOG(INFO) << Fmt(kListenerEntered, {LogSafe(key.se_uuid), LogSafe(key.queue)});
}

bool ControllerToSeRecord::closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

void ControllerToSeRecord::SetWaker(std::function<void()> waker) {
  std::lock_guard lock(mu_);
  waker_ = std::move(waker);
}

ControllerToSeRecord::Offer ControllerToSeRecord::TryOfferTask(std::shared_ptr<infra::ServerSideTaskHandler> task) {
  {
    std::lock_guard lock(mu_);
    // A closed record takes the task and loses it with itself.
    if (closed_) return Offer::kClosed;
    if (requests_ >= kQueueCapacity) {
      wants_room_ = true;
      return Offer::kTimedOut;
    }
    ++requests_;
  }
  auto step = [self = shared_from_this(), task = std::move(task)] {
    std::function<void()> wake;
    bool closed = false;
    {
      std::lock_guard lock(self->mu_);
      --self->requests_;
      if (self->wants_room_) {
        self->wants_room_ = false;
        wake = self->waker_;
      }
      closed = self->closed_;
    }
    if (wake) wake();
    if (!closed) self->OnRequest(task);
  };
  // The pop loop's thread sends the task itself when the listener is idle
  // and the send cannot wait; otherwise the listener's turn comes on the pool,
  // as the next item, so that the task keeps its place in the queue's order.
  strand_->Dispatch([self = shared_from_this(), step = std::move(step)]() mutable {
    if (self->strand_->InCaller() && self->stream_ != nullptr && !self->stream_->HasRoom()) {
      self->strand_->PostNext(std::move(step));
      return;
    }
    step();
  });
  return Offer::kTaken;
}

bool ControllerToSeRecord::TakeBack(const std::vector<std::shared_ptr<infra::ServerSideTaskHandler>>& tasks) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
  }
  strand_->Post([self = shared_from_this(), tasks] {
    for (const auto& t : tasks) {
      if (self->closed()) return;
      if (t->GetTask() != nullptr) self->OnRequest(t);
    }
  });
  return true;
}

bool ControllerToSeRecord::OfferAnswer(SeProxyMessage message, std::shared_ptr<StreamLink> from) {
  return OfferFromStream(Kind::kAnswer, std::move(message), std::move(from));
}
bool ControllerToSeRecord::OfferDrop(SeProxyMessage message, std::shared_ptr<StreamLink> from) {
  return OfferFromStream(Kind::kDrop, std::move(message), std::move(from));
}

bool ControllerToSeRecord::OfferFromStream(Kind kind, SeProxyMessage message, std::shared_ptr<StreamLink>) {
  // Answers and drops touch only the pending list and its tasks, which a
  // lock guards: they run on the thread that read them, so an answer goes
  // to its caller without waiting for the listener (or a thread of its
  // own). The stream reads its next message once this one is handled.
  if (closed()) return true;  // dropped with the record
  if (kind == Kind::kAnswer) {
    OnAnswer(message);
  } else {
    OnDrop(message);
  }
  return true;
}

void ControllerToSeRecord::UpdateStream(std::shared_ptr<StreamLink> link) {
  strand_->Post([self = shared_from_this(), link = std::move(link)] {
    if (!self->closed()) self->OnUpdateStream(link);
  });
}

void ControllerToSeRecord::OnUpdateStream(const std::shared_ptr<StreamLink>& link) {
  ContextTag tag{kFnUpdateStream, std::nullopt, key.se_uuid, key.queue, std::nullopt};
  if (proxy_.LogFiltersMatch("", key.se_uuid, key.queue, 3)) LOG(INFO) << tag.Print();
  stream_ = link;
}

void ControllerToSeRecord::Clear() {
  strand_->Post([self = shared_from_this()] {
    if (self->closed()) return;
    ContextTag tag{kFnClear, std::nullopt, self->key.se_uuid, self->key.queue, std::nullopt};
    if (self->proxy_.LogFiltersMatch("", self->key.se_uuid, self->key.queue, 3)) LOG(INFO) << tag.Print();
    std::lock_guard lock(self->pending_mu_);
    self->pending_.clear();
    self->values_.clear();
  });
}

void ControllerToSeRecord::UpdateStreamAndReplay(std::shared_ptr<StreamLink> link) {
  strand_->Post([self = shared_from_this(), link = std::move(link)] {
    if (self->closed()) return;
    self->OnUpdateStream(link);
    self->OnReplay();
  });
}

void ControllerToSeRecord::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    waker_ = nullptr;
  }
  strand_->Post([self = shared_from_this()] {
    std::lock_guard lock(self->pending_mu_);
    self->pending_.clear();
    self->values_.clear();
    self->stream_.reset();
  });
}

std::vector<PendingEntry> ControllerToSeRecord::Pending() {
  std::lock_guard lock(pending_mu_);
  std::vector<PendingEntry> out;
  out.reserve(pending_.size());
  for (const auto& [n, e] : pending_) out.push_back(e);
  return out;
}

bool ControllerToSeRecord::Awaits() {
  {
    std::lock_guard lock(pending_mu_);
    if (!answering_.empty()) return true;
  }
  // An SE away cannot answer before the stop ends.
  if (!stats.Read().connected) return false;
  {
    std::lock_guard lock(mu_);
    if (requests_ > 0) return true;
  }
  std::lock_guard lock(pending_mu_);
  return !pending_.empty();
}

SeProxyMessage ControllerToSeRecord::Build(int64_t number, const TaskBase& task) const {
  SeProxyMessage m;
  m.set_message_type(SE_PROXY_MESSAGE_PROXY_TASK);
  m.set_se_uuid(key.se_uuid);
  m.set_queue_name(key.queue);
  m.set_message_id(WireMessageId(number));
  *m.mutable_task_base() = task;
  return m;
}

void ControllerToSeRecord::OnRequest(const std::shared_ptr<infra::ServerSideTaskHandler>& h) {
  const TaskBase& task = *h->GetTask();
  ContextTag tag{kFnRequestReceived, task.request().method_name(), key.se_uuid, key.queue, task.uuid()};
  const std::string& method = task.request().method_name();
  if (proxy_.LogFiltersMatch(method, key.se_uuid, key.queue, 3)) LOG(INFO) << tag.Print();
  if (h->GetQueue() != key.queue) {
    LOG(ERROR) << Fmt(kExpectedQueue, {tag.Print(), LogSafe(key.queue), LogSafe(h->GetQueue())});
  }
  // Its answer would reach nobody: the SE never gets it (it is acknowledged
  // already), and a backlog of such tasks does not hold back live calls.
  if (CallerStoppedWaiting(key.queue, task, h->QueuedAt(), std::chrono::steady_clock::now())) {
    VLOG(1) << Fmt(kPassedOver, {tag.Print()});
    ++passed_over_;
    const auto now = std::chrono::steady_clock::now();
    if (now - passed_over_logged_ >= kPassedOverLogEvery) {
      ContextTag t{kFnRequestReceived, std::nullopt, key.se_uuid, key.queue, std::nullopt};
      LOG(INFO) << Fmt(kPassedOverCount, {t.Print(), std::to_string(std::exchange(passed_over_, 0))});
      passed_over_logged_ = now;
    }
    return;
  }
  int64_t number = 0;
  {
    std::lock_guard lock(pending_mu_);
    number = ++message_id_;
    pending_[number] = PendingEntry{task.uuid(), number, method};
    values_[task.uuid()] = h;
  }
  const SeProxyMessage m = Build(number, task);
  if (stream_ == nullptr) {
    LOG(ERROR) << Fmt(kTagError, {tag.Print(), kStreamClosed});
    return;
  }
  if (absl::Status s = stream_->Send(m); !s.ok()) {
    LOG(ERROR) << Fmt(kTagError, {tag.Print(), StatusText(s)});
    return;
  }
  if (proxy_.LogFiltersMatch(method, key.se_uuid, key.queue, 3)) {
    LOG(INFO) << Fmt(kSentOverStream, {LogSafe(key.se_uuid), LogSafe(key.queue), LogSafe(task.uuid())});
  }
}

void ControllerToSeRecord::OnDrop(const SeProxyMessage& m) {
  const std::string& uuid = m.task_base().uuid();
  const std::string& method = m.task_base().request().method_name();
  ContextTag tag{kFnDropReceived, method, key.se_uuid, key.queue, uuid};
  if (proxy_.LogFiltersMatch(method, key.se_uuid, key.queue, 3)) LOG(INFO) << tag.Print();
  if (absl::Status s = DeleteMessage(uuid, m.message_id()); !s.ok()) {
    LOG(ERROR) << Fmt(kDropError, {LogSafe(key.se_uuid), LogSafe(key.queue), LogSafe(uuid), StatusText(s)});
  }
}

void ControllerToSeRecord::OnReplay() {
  ContextTag tag{kFnReplay, std::nullopt, key.se_uuid, key.queue, std::nullopt};
  // Tasks whose callers have stopped waiting (the SE was away longer than
  // they waited) leave the pending list instead of going out again.
  std::vector<std::string> gone;
  {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(pending_mu_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      auto v = values_.find(it->second.task_uuid);
      if (v != values_.end() && v->second->GetTask() != nullptr &&
          CallerStoppedWaiting(key.queue, *v->second->GetTask(), v->second->QueuedAt(), now)) {
        gone.push_back(it->second.task_uuid);
        values_.erase(v);
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (!gone.empty()) LOG(INFO) << Fmt(kPassedOverCount, {tag.Print(), std::to_string(gone.size())});
  const std::vector<PendingEntry> entries = Pending();
  std::vector<std::string> uuids;
  for (const PendingEntry& e : entries) uuids.push_back(e.task_uuid);
  LOG(INFO) << Fmt(kReplaying, {tag.Print(), std::to_string(entries.size()), LogSafe(absl::StrJoin(uuids, ", "))});
  for (const PendingEntry& e : entries) {
    ContextTag t = tag;
    std::shared_ptr<infra::ServerSideTaskHandler> h;
    {
      std::lock_guard lock(pending_mu_);
      auto it = values_.find(e.task_uuid);
      if (it != values_.end()) h = it->second;
    }
    if (h == nullptr) {
      // Answered by the SE, its answer still on its way to the caller.
      bool answering = false;
      {
        std::lock_guard lock(pending_mu_);
        answering = answering_.count(e.task_uuid) > 0;
      }
      if (answering) {
        VLOG(1) << Fmt(kAnsweredNotReplayed, {t.Print()});
      } else {
        LOG(ERROR) << Fmt(kNotInValues, {t.Print()});
      }
      continue;
    }
    const TaskBase& task = *h->GetTask();
    t.method = task.request().method_name();
    t.task_uuid = e.task_uuid;
    if (task.uuid() != e.task_uuid) LOG(ERROR) << Fmt(kTaskUuidMismatch, {t.Print()});
    const SeProxyMessage m = Build(e.message_id, task);
    if (proxy_.LogFiltersMatch(*t.method, key.se_uuid, key.queue, 2)) {
      LOG(INFO) << Fmt(kReplayingRequest, {t.Print(), SeProxyMessageToString(m)});
    }
    absl::Status s = stream_ != nullptr ? stream_->Send(m) : absl::UnavailableError(kStreamClosed);
    if (!s.ok()) {
      LOG(ERROR) << Fmt(kTagError, {t.Print(), StatusText(s)});
      continue;
    }
    if (proxy_.LogFiltersMatch(*t.method, key.se_uuid, key.queue, 3)) LOG(INFO) << Fmt(kTagSent, {t.Print()});
  }
}

// One SE answer on its way to its caller's response queue. A push that
// redis did not take (its connection lost, the server restarting, its
// scripts not back yet) is made again, backing off, until the caller stops
// waiting: the SE has done the work, and a replay could bring the answer
// only with the SE's next stream.
struct ControllerToSeRecord::AnswerPush {
  std::shared_ptr<infra::ServerSideTaskHandler> task;
  std::string task_uuid;
  int32_t wire_id = 0;
  ContextTag tag;
  std::vector<std::string> keys;
  // Until when the caller waits.
  std::optional<std::chrono::steady_clock::time_point> until;
  utils::Backoff backoff{kAnswerRetryFirst, kAnswerRetryLongest};
  int failures = 0;
};

void ControllerToSeRecord::OnAnswer(const SeProxyMessage& m) {
  const std::string& uuid = m.task_base().response().request_uuid();
  const std::string& method = m.task_base().response().method_name();
  ContextTag tag{kFnResponseReceived, method, key.se_uuid, key.queue, uuid};
  if (proxy_.LogFiltersMatch(method, key.se_uuid, key.queue, 3)) LOG(INFO) << tag.Print();
  // The answer goes to the caller's response queue without waiting for
  // redis's reply, so answers of one record travel together. Meanwhile the
  // task is being answered: a second answer finds nothing, a replay leaves
  // it out, and a push that fails for good puts it back as pending.
  std::shared_ptr<infra::ServerSideTaskHandler> h;
  {
    std::lock_guard lock(pending_mu_);
    auto it = values_.find(uuid);
    if (it != values_.end()) {
      h = std::move(it->second);
      values_.erase(it);
      answering_.insert(uuid);
    }
  }
  if (h == nullptr) {
    LOG(ERROR) << Fmt(kCouldNotLoadSsth, {tag.Print()});
    DeleteMessage(uuid, m.message_id()).IgnoreError();
    return;
  }
  auto push = std::make_shared<AnswerPush>();
  std::string bytes;
  m.task_base().SerializeToString(&bytes);
  const TaskBase* request = h->GetTask();
  push->keys = {request->request().callback_queue(), m.task_base().uuid(), std::move(bytes),
                std::to_string(request->request().timeout())};
  // A task whose age is unknown: its caller waits no longer than the
  // method's wait from now.
  push->until = CallerWaitsUntil(key.queue, *request, h->QueuedAt());
  if (!push->until.has_value()) push->until = CallerWaitsUntil(key.queue, *request, std::chrono::steady_clock::now());
  push->task = std::move(h);
  push->task_uuid = uuid;
  push->wire_id = m.message_id();
  push->tag = std::move(tag);
  PushAnswer(std::move(push));
}

void ControllerToSeRecord::PushAnswer(std::shared_ptr<AnswerPush> push) {
  std::vector<std::string> keys = push->keys;
  const std::shared_ptr<infra::RedisClient> client = push->task->GetCl();
  proxy_.hub().RunScript(client, kEnqueueResponseScript, std::move(keys),
                         [self = shared_from_this(), push](bool ok, std::string error) mutable {
                           // The bookkeeping is short: done on the thread that read the reply.
                           self->AnswerPushed(std::move(push), ok, error);
                         });
}

void ControllerToSeRecord::AnswerPushed(std::shared_ptr<AnswerPush> push, bool ok, const std::string& error) {
  const std::string tag = push->tag.Print();
  if (ok) {
    if (push->failures > 0) LogAnswerLine(google::GLOG_INFO, Fmt(kAnswerPushedAgain, {tag, std::to_string(push->failures)}));
    {
      std::lock_guard lock(pending_mu_);
      answering_.erase(push->task_uuid);
    }
    if (absl::Status s = DeleteMessage(push->task_uuid, push->wire_id); !s.ok()) {
      LOG(ERROR) << Fmt(kTagError, {tag, StatusText(s)});
    }
    return;
  }
  ++push->failures;
  const std::chrono::milliseconds pause = push->backoff.Next();
  if (!push->until.has_value() || std::chrono::steady_clock::now() + pause >= *push->until) {
    // Nobody reads the answer any more. Still pending (not cleared or
    // answered meanwhile): a replay passes it over.
    LogAnswerLine(google::GLOG_ERROR, Fmt(kAnswerPushGaveUp, {tag, std::to_string(push->failures), LogSafe(error)}));
    {
      std::lock_guard lock(pending_mu_);
      answering_.erase(push->task_uuid);
    }
    Restore(push->task_uuid, std::move(push->task));
    return;
  }
  if (push->failures == 1) {
    LogAnswerLine(google::GLOG_ERROR, Fmt(kAnswerPushFailed, {tag, LogSafe(error)}));
  } else {
    VLOG(1) << Fmt(kTagError, {tag, LogSafe(error)});
  }
  // Off the hub's loop: a push to a server that does not answer may wait
  // for its connection.
  proxy_.hub().After(pause, [weak = weak_from_this(), push = std::move(push)]() mutable {
    auto self = weak.lock();
    if (self == nullptr) return;
    self->proxy_.pool().Submit([self, push = std::move(push)]() mutable { self->PushAnswer(std::move(push)); });
  });
}

void ControllerToSeRecord::Restore(const std::string& task_uuid,
                                   std::shared_ptr<infra::ServerSideTaskHandler> task) {
  std::lock_guard lock(pending_mu_);
  for (const auto& [n, e] : pending_) {
    if (e.task_uuid == task_uuid) {
      values_.emplace(task_uuid, std::move(task));
      return;
    }
  }
}

int64_t ControllerToSeRecord::NumberOfLocked(int64_t wire_id) const {
  if (wire_id <= 0 || message_id_ <= kMaxWire) return wire_id;
  // Numbers past the largest wire id: the most recent number with this id.
  int64_t n = (message_id_ - 1) / kMaxWire * kMaxWire + wire_id;
  if (n > message_id_) n -= kMaxWire;
  return n;
}

absl::Status ControllerToSeRecord::DeleteMessage(const std::string& task_uuid, int64_t wire_id) {
  std::lock_guard lock(pending_mu_);
  const int64_t number = NumberOfLocked(wire_id);
  auto it = pending_.lower_bound(number);
  if (it == pending_.end()) {
    return absl::NotFoundError(Fmt(kNotFoundInKeys, {LogSafe(task_uuid), std::to_string(wire_id)}));
  }
  if (it->first != number || it->second.task_uuid != task_uuid) {
    return absl::FailedPreconditionError(Fmt(kKeyMismatch, {LogSafe(task_uuid), std::to_string(wire_id)}));
  }
  pending_.erase(it);
  values_.erase(task_uuid);
  return absl::OkStatus();
}

// ---------------------------------------------------------------------------
// SeToControllerRecord

SeToControllerRecord::SeToControllerRecord(SeRpcProxy& proxy, StreamDescriptor k)
    : key(std::move(k)), proxy_(proxy), strand_(std::make_shared<Strand>(proxy.pool())) {}

struct SeToControllerRecord::Request {
  SeProxyMessage m;
  ContextTag tag;
  // The tag as the lines print it: the SE's task uuid and the proxy's own.
  std::string tag_text;
  bool trace = false;
  bool one_way = false;
  int timeout_secs = 0;
  TaskBase task;
  // The task as it is queued, the same bytes at every try.
  std::string bytes;
  std::shared_ptr<infra::RedisClient> client;
  std::string label;
  // Until when the proxy tries and waits, from when its serving began: a
  // two-way request for its reply, within the message's time-out; a
  // one-way one for its enqueue.
  std::chrono::steady_clock::time_point wait_until;
  // The same end on the store's clock (Unix ms; 0 until the store's time
  // is known), and the store's time at which the wait began: the store
  // queues no try after the end, and the serving worker counts the
  // request's time-out from that beginning.
  int64_t end_ms = 0;
  int64_t from_ms = 0;
  // While the end is being placed: whether the store's time was read again
  // after a slow reading, and the end that slow reading gave (0: none),
  // which stands only when the reading made again does not come.
  bool read_again = false;
  int64_t slow_end_ms = 0;
  // The name under which the store queues the request once, whatever the
  // number of tries.
  std::string once;
  utils::Backoff backoff{kEnqueueRetryFirst, kEnqueueRetryLongest};
  int failed_tries = 0;
  std::string last_error;
  std::chrono::steady_clock::time_point last_line{};
  bool settled = false;
};

namespace {

// A reply of the store is the request's own refusal only when the script
// refused the request (its arguments); any other error reply is the state of
// the store (a restart, a full client table, scripts not loaded, a script
// that failed while it ran), and no reply at all may be followed by one:
// the same enqueue may be taken later.
bool RefusedItself(bool answered, const std::string& error) {
  return answered && std::string_view(error).starts_with(infra::kEnqueueRefused);
}

// A one-way request's sender waits for nothing; it is tried at least as
// long as a request without a time-out waits, and at least `least`, so
// that a short absence of the store loses none; never past `most`.
int OneWayTrySecs(int timeout_secs, int default_secs, int least, int most) {
  return std::min(most, std::max({timeout_secs, default_secs, least}));
}

}  // namespace

bool SeToControllerRecord::OfferRequest(SeProxyMessage message, std::shared_ptr<StreamLink> from) {
  bool start = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return true;
    ++unqueued_;
    if (waiting_.size() >= kQueueCapacity) {
      parked_.emplace_back(std::move(message), std::move(from));
      return false;
    }
    waiting_.push_back(std::move(message));
    start = !std::exchange(serving_, true);
  }
  if (start) strand_->Post([self = shared_from_this()] { self->ServeNext(); });
  return true;
}

void SeToControllerRecord::ServeNext() {
  std::shared_ptr<StreamLink> resume;
  auto r = std::make_shared<Request>();
  {
    std::lock_guard lock(mu_);
    if (closed_ || waiting_.empty()) {
      serving_ = false;
      return;
    }
    r->m = std::move(waiting_.front());
    waiting_.pop_front();
    if (!parked_.empty()) {
      auto [m, link] = std::move(parked_.front());
      parked_.pop_front();
      waiting_.push_back(std::move(m));
      resume = std::move(link);
    }
  }
  if (resume != nullptr) resume->Resume();
  Begin(std::move(r));
}

void SeToControllerRecord::Done() {
  strand_->Post([self = shared_from_this()] { self->ServeNext(); });
}

void SeToControllerRecord::Settled(Request& r) {
  if (std::exchange(r.settled, true)) return;
  std::lock_guard lock(mu_);
  if (unqueued_ > 0) --unqueued_;
}

size_t SeToControllerRecord::Unqueued() {
  std::lock_guard lock(mu_);
  return unqueued_;
}

size_t SeToControllerRecord::StopQueueing() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  return unqueued_;
}

void SeToControllerRecord::UpdateStream(std::shared_ptr<StreamLink> link) {
  strand_->Post([self = shared_from_this(), link = std::move(link)] { self->stream_ = link; });
}

void SeToControllerRecord::Close() {
  std::list<std::pair<SeProxyMessage, std::shared_ptr<StreamLink>>> parked;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    parked.swap(parked_);
    waiting_.clear();
    unqueued_ = 0;
  }
  for (auto& [m, link] : parked) link->Resume();
  strand_->Post([self = shared_from_this()] { self->stream_.reset(); });
}

void SeToControllerRecord::Begin(std::shared_ptr<Request> r) {
  const SeProxyMessage& m = r->m;
  const std::string& method = m.task_base().request().method_name();
  if (proxy_.LogFiltersMatch(method, key.se_uuid, key.queue, 3)) {
    LOG(INFO) << ContextTag{kFnHandleRequestChannel, method, key.se_uuid, key.queue, m.task_base().uuid()}.Print();
  }
  r->tag = ContextTag{kFnHandleRequest, method, m.se_uuid(), m.queue_name(), m.task_base().uuid()};
  r->trace = proxy_.LogFiltersMatch(method, m.se_uuid(), m.queue_name(), 2);
  if (r->trace) LOG(INFO) << Fmt(kReceivedSeRequest, {r->tag.Print(), SeProxyMessageToString(m)});

  infra::Taskqueue& tq = proxy_.tq();
  r->task = m.task_base();
  // The worker keeps what it takes by the task's uuid, and an SE may give
  // two requests one uuid: each is queued under a uuid of its own, and its
  // reply goes back under the SE's.
  r->task.set_uuid(utils::Uuid4());
  r->tag_text = Fmt(kQueuedAs, {r->tag.Print(), r->task.uuid()});
  auto [txn, response_queue] = tq.GetResponseQueueName();
  r->task.set_sender_node_uuid(tq.GetNodeUuid());
  r->task.mutable_request()->set_transaction_uuid(txn);
  r->task.mutable_request()->set_callback_queue(response_queue);
  r->one_way = r->task.type() == TASK_TYPE_NOTIFICATION;
  // An SE without a time-out waits as long as a controller call does by
  // default, so that one SE's request cannot hold its stream forever; one
  // that asks more than a relayed request waits gets that (its end, and so
  // what the store keeps for it, is the proxy's to bound, not the SE's).
  const int default_secs = proxy_.options().default_request_timeout_secs;
  const int most = std::max(kRequestEndMostSecs, default_secs);
  r->timeout_secs = m.timeout() > 0 ? m.timeout() : default_secs;
  if (r->timeout_secs > most) {
    if (!std::exchange(said_capped_, true)) {
      LOG(WARNING) << Fmt(kWaitCapped, {r->tag.Print(), std::to_string(r->timeout_secs), std::to_string(most),
                                        std::to_string(most)});
    }
    r->timeout_secs = most;
  }
  if (r->one_way) {
    r->timeout_secs = OneWayTrySecs(r->timeout_secs, default_secs, std::min(kOneWayEndLeastSecs, most), most);
  }
  r->wait_until = std::chrono::steady_clock::now() + std::chrono::seconds(r->timeout_secs);
  // The serving worker takes the request's time-out for its caller's
  // deadline: the proxy names its own wait there, whatever the SE wrote,
  // counted (by the store) from when the wait began, so that the worker
  // neither drops a request the SE still waits for at the method's shorter
  // time-out, nor runs one the proxy has given up on.
  r->task.mutable_request()->set_timeout(static_cast<uint32_t>(r->timeout_secs));
  r->once = r->task.uuid();
  infra::Taskqueue::Shard shard = tq.ShardOf(m.queue_name());
  r->client = std::move(shard.client);
  r->label = std::move(shard.label);
  if (!r->task.SerializeToString(&r->bytes)) {
    LOG(ERROR) << Fmt(kEnqueueFailed, {r->tag_text, "cannot serialize the task"});
    Settled(*r);
    Done();
    return;
  }
  TryEnqueue(std::move(r));
}

void SeToControllerRecord::TryEnqueue(std::shared_ptr<Request> r) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || stopped_) {
      // Closed: the SE is gone. Stopped: the stop has counted it.
      Done();
      return;
    }
  }
  if (std::chrono::steady_clock::now() >= r->wait_until) {
    LOG(ERROR) << Fmt(kEnqueueGaveUp,
                      {r->tag_text, std::to_string(r->failed_tries), LogSafe(r->last_error)});
    Settled(*r);
    Done();
    return;
  }
  // The outcome is handled where it comes (the hub's loop, or this thread
  // when the command could not go out), and so is the next try: the
  // request is in one place at a time, and a round of failed tries of many
  // SEs' requests wakes no pool thread for each.
  auto after = [self = shared_from_this(), r](bool answered, bool ok, std::string error) {
    self->Enqueued(r, answered, ok, error);
  };
  if (r->end_ms == 0) {
    // The end of the wait on the store's clock: the store's time read now
    // plus what is left of the wait once its reply is here (a reply that
    // took long leaves the store less, never more, than the proxy waits;
    // a slow one is read again, and Enqueued places it again when the
    // store refuses a try as late while the proxy still waits). A time
    // that did not come counts as a failed try.
    const auto asked = std::chrono::steady_clock::now();
    proxy_.hub().StoreTime(r->client, r->wait_until,
                           [self = shared_from_this(), r, asked](bool answered, int64_t store_ms,
                                                                 std::chrono::steady_clock::time_point at,
                                                                 std::string error) {
                             self->TimeRead(r, asked, answered, store_ms, at, std::move(error));
                           });
    return;
  }
  std::vector<std::string> keys = {r->m.queue_name(), r->m.exclusive() ? "1" : "0", "0", r->task.uuid(),
                                   r->bytes,          r->once,                      "0", std::to_string(r->from_ms),
                                   std::to_string(r->end_ms)};
  proxy_.hub().RunScriptAnswered(r->client, infra::kEnqueueTaskScript, std::move(keys), std::move(after),
                                 r->wait_until);
}

void SeToControllerRecord::TimeRead(std::shared_ptr<Request> r, std::chrono::steady_clock::time_point asked,
                                    bool answered, int64_t store_ms, std::chrono::steady_clock::time_point at,
                                    std::string error) {
  // The store read its clock before its reply left, so the time it gave
  // is at most the store's time at the reply's arrival: the end placed
  // from there never comes after the proxy's own (placed from the ask, a
  // delay on the way out would place it later).
  const int64_t end =
      error.empty() ? store_ms + std::chrono::floor<std::chrono::milliseconds>(r->wait_until - at).count() : 0;
  // A reply that took long gave a time older than the proxy takes it for,
  // and so an end early by as much: read once more while the wait leaves
  // room for a fresh reading's round trip, and the end placed from that
  // one (from the slow one only when no other came: the store's clock may
  // have stepped back between the two, and the older reading's end would
  // then come after the proxy's).
  if (end > 0 && !r->read_again && at - asked > kSlowTimeReading && r->wait_until - at > kSlowTimeReading) {
    r->read_again = true;
    r->slow_end_ms = end;
    TryEnqueue(std::move(r));
    return;
  }
  const int64_t slow = std::exchange(r->slow_end_ms, 0);
  const int64_t placed = end > 0 ? end : slow;
  if (placed == 0) {
    Enqueued(std::move(r), answered, false, error);
    return;
  }
  // The reading made again did not come: the slow one's end stands, and a
  // wait that ends before a try is answered names what was missing.
  if (end == 0) r->last_error = Fmt(answered ? kTimeReadAgainGaveNone : kTimeReadAgainNeverCame, {error});
  r->end_ms = placed;
  r->from_ms = r->end_ms - int64_t{r->timeout_secs} * 1000;
  TryEnqueue(std::move(r));
}

void SeToControllerRecord::Enqueued(std::shared_ptr<Request> r, bool answered, bool ok, const std::string& error) {
  const auto now = std::chrono::steady_clock::now();
  // Refused as late while the proxy still waits: the store ran the try
  // before the request's own end, so the end it was given came early (the
  // store read its clock long before its reply reached the proxy, as when
  // it stopped between the two). Nothing was queued: the try goes again,
  // with the end placed anew from a fresh reading.
  const bool early_end =
      !ok && answered && std::string_view(error).starts_with(infra::kEnqueuePastEnd) && now < r->wait_until;
  if (early_end) {
    r->end_ms = 0;
    r->read_again = false;
  }
  if (!ok && (early_end || !RefusedItself(answered, error))) {
    // Tried again after a pause within the request's end (the stream's
    // later requests wait behind it): one line when the first try fails,
    // one every 10 s while they go on.
    // A try the end overtook says nothing new: the reply before it stays
    // the one named.
    if (answered || now < r->wait_until || r->last_error.empty()) {
      r->last_error = answered ? error : absl::StrCat("no reply: ", error);
    }
    if (r->failed_tries++ == 0) {
      LOG(ERROR) << Fmt(kEnqueueRetrying, {r->tag_text, LogSafe(r->label), LogSafe(r->last_error)});
      r->last_line = now;
    } else if (now - r->last_line >= kEnqueueLineEvery) {
      LOG(ERROR) << Fmt(kEnqueueStillRetrying, {r->tag_text, LogSafe(r->label), std::to_string(r->failed_tries),
                                                LogSafe(r->last_error)});
      r->last_line = now;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(r->wait_until - now);
    const auto pause = std::max(std::chrono::milliseconds(0), std::min(r->backoff.Next(), left));
    proxy_.hub().After(pause, [self = shared_from_this(), r] { self->TryEnqueue(r); });
    return;
  }
  Settled(*r);
  if (!ok && r->failed_tries > 0 && std::string_view(error).starts_with(infra::kEnqueuePastEnd)) {
    // A try sent just before the end reached the store after it: the end
    // has come while the store's state kept the request.
    LOG(ERROR) << Fmt(kEnqueueGaveUp, {r->tag_text, std::to_string(r->failed_tries), LogSafe(r->last_error)});
    Done();
    return;
  }
  if (!ok) {
    LOG(ERROR) << Fmt(kEnqueueFailed, {r->tag_text, LogSafe(error)});
    Done();
    return;
  }
  if (r->failed_tries > 0) LOG(INFO) << Fmt(kEnqueueQueuedAgain, {r->tag_text, std::to_string(r->failed_tries)});
  if (r->one_way) {
    Done();
    return;
  }
  // The wait began with the request's serving and never starts again: the
  // worker drops the task at the same end, on the store's clock.
  proxy_.hub().AwaitElement(r->client, absl::StrCat("q:", r->task.request().callback_queue()), r->wait_until,
                            [self = shared_from_this(), r](std::optional<std::string> element) {
                              self->strand_->Post([self, r, element = std::move(element)]() mutable {
                                self->Replied(r, std::move(element));
                              });
                            });
}

void SeToControllerRecord::Replied(std::shared_ptr<Request> r, std::optional<std::string> element) {
  absl::Cleanup next = [this] { Done(); };
  if (!element.has_value()) {
    // No reply within the wait, as a caller's wait ends.
    LOG(ERROR) << Fmt(kTagError, {r->tag_text, "redis: nil"});
    return;
  }
  auto reply = infra::DecodeReplyTask(*element);
  if (!reply.ok()) {
    LOG(ERROR) << Fmt(kTagError, {r->tag_text, StatusText(reply.status())});
    return;
  }
  if ((*reply)->response().response_data().empty()) LOG(ERROR) << Fmt(kEmptyResponse, {r->tag_text});
  // The SE knows its request by the uuid it gave it.
  (*reply)->mutable_response()->set_request_uuid(r->m.task_base().uuid());
  SeProxyMessage out;
  out.set_message_type(SE_PROXY_MESSAGE_PROXY_TASK);
  out.set_se_uuid(r->m.se_uuid());
  out.set_queue_name(r->m.queue_name());
  *out.mutable_task_base() = std::move(**reply);
  absl::Status sent = stream_ != nullptr ? stream_->Send(out) : absl::UnavailableError(kStreamClosed);
  if (!sent.ok()) {
    LOG(ERROR) << Fmt(kWriteFailed, {r->tag_text, StatusText(sent)});
    return;
  }
  if (r->trace) LOG(INFO) << Fmt(kSentSeResponse, {r->tag_text, SeProxyMessageToString(out)});
}

}  // namespace kuv::controller::serpcproxy
