// A dequeued task's life, from its dequeue until it no longer belongs to
// this run, beside the scripts that keep it in redis meanwhile:
//
//   taken      dequeue_task_v2 moves a batch of the queue's tasks to what
//              this run holds; a dequeue whose reply was lost is sent again
//              under its number and gets that batch, not a new one.
//   begun      begin_task marks a call just before its method runs (the
//              calls that have a free run slot when their dequeue is sent
//              are marked by it, and start at once): a call begun is never
//              run again by a later run. Marked only while the run's lease
//              in that store is its own; a mark that got no answer is asked
//              for again (a one-way call until it is begun, a call whose
//              caller waits until its caller's deadline, then dropped).
//   answered   enqueue_response puts the reply on the caller's queue and
//              drops the task in the same script run.
//   dropped    drop_task: the task no longer belongs to the run. A drop
//              redis did not take is owed and sent again about once a
//              second.
//   put back   at a plain stop, what is unfinished goes back on its queue
//              from the run's record of its take (put_back_task) or is
//              answered with an error; at the start of a later run,
//              restore_taken puts back what runs whose lease lapsed held
//              (not the calls they had begun).
#include <glog/logging.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "infra/envelope.h"
#include "infra/logging.h"
#include "infra/taskqueue.h"
#include "infra/taskqueue_internal.h"
#include "infra/taskqueue_texts.h"
#include "infra/texts.h"
#include "taskqueue.pb.h"
#include "utils/backoff.h"
#include "utils/log_safe.h"
#include "utils/sleep.h"
#include "utils/start_thread.h"
#include "utils/uuid.h"

namespace kuv::infra {

using google::protobuf::Message;
using taskqueue_detail::Serialize;
using utils::SleepFor;

namespace {

// How long a one-way call's begin waits for an answer of its lease before
// the call is parked without its run slot.
constexpr std::chrono::milliseconds kDeferAfter{250};

// The uuid of a task's name in the scripts (TakenTaskName).
std::string_view TaskNameUuid(std::string_view name) { return name.substr(0, name.find('\0')); }

// What the begin that rode with an answer push or a drop said of the next
// call: 1 begun, 0 no longer this run's (not to run), -1 not begun for
// this run's lease there (2), which then begins on its own.
int ChainedBegin(int64_t answer) { return answer == 1 ? 1 : answer == 0 ? 0 : -1; }

// Whether a failed push of a reply was refused for the reply itself (its
// callback queue): any other failure is a state of the store that passes
// (no answer, a restart, scripts not loaded yet, a full client table).
bool RefusesTheReply(const absl::Status& st) {
  return absl::IsUnknown(st) && absl::StartsWith(st.message(), kServedCallbackRefused);
}

// The pause between two sends of a store's owed replies.
constexpr std::chrono::milliseconds kReplyRetryFirst{50};
constexpr std::chrono::milliseconds kReplyRetryLongest{500};

}  // namespace

// ---------------------------------------------------------------------------
// Taken

std::string Taskqueue::NextDequeueSeq() { return absl::StrCat(run_id_, ":", ++dequeue_seq_); }

std::string Taskqueue::HandList(const std::string& slot) const {
  // A NUL, which no node uuid holds, keeps the two apart.
  return absl::StrCat("qhand:", options_.node_uuid, absl::string_view("\0", 1), slot);
}

std::vector<std::string> Taskqueue::DequeueKeys(const std::string& slot, const Take& take) const {
  const int most = take.room > 0 ? take.room : DequeueLimit(options_);
  std::vector<std::string> keys = {take.in_hand ? std::string() : take.queue,
                                   options_.node_uuid,
                                   std::to_string(most),
                                   take.notice_list,
                                   slot,
                                   run_id_,
                                   take.seq,
                                   "0",
                                   std::to_string(take.begin)};
  if (take.in_hand) keys.push_back(HandList(slot));
  if (take.in_hand && take.pending) {
    keys.push_back("1");
    keys.push_back(std::to_string(kPendingTakeMostBytes));
  }
  return keys;
}

absl::StatusOr<RedisReply> Taskqueue::Dequeue(RedisClient& client, const std::string& slot, const Take& take) {
  std::vector<std::string> keys = DequeueKeys(slot, take);
  // What it records begun is begun no later than this run may run it.
  if (take.begin > 0 && !take.pending) {
    if (auto it = all_.find(client.address()); it != all_.end()) keys[5] = RunIdUntil(it->second);
  }
  return RunScript(client, scripts(), kDequeueTaskScript, keys);
}

bool KeptInFlight(const RedisReply& entry) {
  if (entry.kind != RedisReply::Kind::kArray || entry.elements.size() < 3) return false;
  const std::string& header = entry.elements[0].str;
  const std::string& payload = entry.elements[1].str;
  const std::string& uuid = entry.elements[2].str;
  return !uuid.empty() && !payload.empty() && uuid.find('\0') == std::string::npos &&
         header.find('\0') == std::string::npos;
}

// ---------------------------------------------------------------------------
// Begun

std::string Taskqueue::Held::BeginName() const {
  if (!store_checks || !caller_deadline.has_value() || handler->GetTask() == nullptr) return handler->TaskName();
  const int64_t until_ms = handler->GetTaskqueue()->StoreClockOf(*handler->GetCl()).StoreMsAt(*caller_deadline);
  if (until_ms <= 0) return handler->TaskName();
  const absl::string_view nul("\0", 1);
  return absl::StrCat(handler->GetTask()->uuid(), nul, handler->GetTake(), nul, until_ms);
}

Taskqueue::BeginOutcome Taskqueue::BeginHeld(Held& held, std::optional<std::chrono::steady_clock::time_point> deadline,
                                             bool may_defer) {
  const ServerSideTaskHandler& h = *held.handler;
  const TaskBase& task = *h.GetTask();
  std::vector<std::string> keys = {h.GetQueue(), held.BeginName(), options_.node_uuid, run_id_};
  utils::Backoff pause(std::chrono::milliseconds(50), std::chrono::milliseconds(1000));
  const std::stop_token stop = serving_stop_.get_token();
  // Once the stop has begun, a wait here no longer ends at its token: the
  // stop ends the call itself (Settle), which this loop sees.
  const auto wait = [&](std::chrono::milliseconds d) {
    if (deadline.has_value()) {
      d = std::min(d, std::chrono::ceil<std::chrono::milliseconds>(
                          std::max(*deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{})));
    }
    if (stop.stop_requested()) {
      std::this_thread::sleep_for(std::min(d, std::chrono::milliseconds(100)));
    } else {
      SleepFor(d, stop);
    }
  };
  bool clock_read_again = false;
  for (;;) {
    if (held.settled) return BeginOutcome::kLeft;
    const auto now = std::chrono::steady_clock::now();
    if (deadline.has_value() && now >= *deadline) return BeginOutcome::kCallerGone;
    // Given up at the last stop, or this task queue goes: the call stays
    // taken in the store, for the run that follows.
    if (lease_given_ || closing_) return BeginOutcome::kLeft;
    // Asked at the begin itself, a renewal period at a time, so that the
    // caller's deadline and the stop are seen while the lease is not known
    // (a call that may be parked waits a moment only: a renewal under way).
    auto until = now + (may_defer ? std::min<std::chrono::milliseconds>(options_.lease_renew, kDeferAfter)
                                  : options_.lease_renew);
    if (deadline.has_value()) until = std::min(until, *deadline);
    const LeaseState lease = LeaseStateOn(h.GetCl(), h.GetAddr(), until);
    if (lease == LeaseState::kNotKnown) {
      LOG_EVERY_T(WARNING, 10) << absl::StrFormat(kBeginWaitsForLease, utils::LogSafe(task.uuid()),
                                                  utils::LogSafe(h.GetQueue()), h.GetAddr());
      if (may_defer) return BeginOutcome::kDeferred;
      // The ask answered before its time without a result (no renewer asks
      // there, and the store fails at once): not asked again without a
      // pause. An ask the renewer answers waits for it instead.
      if (std::chrono::steady_clock::now() < until) wait(pause.Next());
      continue;
    }
    // Held, or taken over: the store tells whether it recorded the call
    // begun for this run already (a begin whose answer did not come), which
    // is this run's to run; it begins nothing new for a run whose lease
    // there is not its own.
    // Each try with the latest time it may be applied at, from now, and
    // the caller's wait on the store's clock as this run reads it now.
    keys[1] = held.BeginName();
    keys[3] = RunIdUntil(h.GetCl());
    auto r = RunScript(*h.GetCl(), scripts(), kBeginTaskScript, keys);
    if (r.ok() && r->kind == RedisReply::Kind::kInteger) {
      if (r->integer == 1) return BeginOutcome::kBegun;
      if (r->integer == 0) return BeginOutcome::kNotHeld;
      if (r->integer == 3) {
        // The store's clock is past its caller's wait: nothing recorded.
        // While this run's own count of that wait is not over, the store's
        // clock may have stepped since this run last read it: read anew
        // (a lease step), the begin goes once more with the wait as that
        // reads it.
        if (!clock_read_again && held.caller_deadline.has_value() && std::chrono::steady_clock::now() < *held.caller_deadline) {
          clock_read_again = true;
          const std::string before = keys[1];
          AskLease(h.GetCl(), h.GetAddr());
          if (held.BeginName() != before) continue;
        }
        return BeginOutcome::kCallerGone;
      }
      // Not begun: the lease there is not this run's now. Taken over: the
      // run that took it has the call. Otherwise (it lapsed there, the
      // store stalled or came back from its saved data) it is taken again
      // first, or found taken over.
      if (lease_lost_ || !AskLease(h.GetCl(), h.GetAddr())) return BeginOutcome::kLeft;
      wait(pause.Next());
      continue;
    }
    const absl::Status err = r.ok() ? absl::InternalError("reply is not a number") : r.status();
    LOG_EVERY_T(ERROR, 10) << absl::StrFormat(kBeginFailed, h.GetAddr(), utils::LogSafe(task.uuid()),
                                              utils::LogSafe(h.GetQueue()), err.message());
    // Parked, not waited for, while the lease there is not known again (a
    // store that answered with an error is asked again after a pause).
    if (may_defer && !absl::IsUnknown(err) && lease != LeaseState::kLost) return BeginOutcome::kDeferred;
    wait(pause.Next());
  }
}

void Taskqueue::DropLate(Held& held, bool store_answers) {
  if (!held.Claim()) return;
  const ServerSideTaskHandler& h = *held.handler;
  // A store that does not answer now gets it with the owed drops, once it
  // does: the run slot does not wait for it.
  if (store_answers) {
    h.DropTask();
  } else {
    OweDrop(h.GetCl(), h.GetAddr(), h.GetQueue(), h.TaskName());
  }
  // Stamped before this run first read its store's clock: nothing in this
  // run saw its caller wait (a step of that clock before the start would
  // show as such a backlog); said as the store's clock's verdict.
  const int64_t first = StoreClockOf(*h.GetCl()).FirstReadMs();
  const bool before_start = h.SentMs() > 0 && first > 0 && h.SentMs() < first;
  {
    std::lock_guard lock(late_mu_);
    ++(before_start ? late_before_start_unsaid_ : late_unsaid_);
  }
  SayLateDrops();
  Release(held);
}

void Taskqueue::SayLateDrops() {
  int64_t n = 0, before_start = 0;
  {
    std::lock_guard lock(late_mu_);
    const auto now = std::chrono::steady_clock::now();
    if ((late_unsaid_ == 0 && late_before_start_unsaid_ == 0) || now < late_next_) return;
    n = std::exchange(late_unsaid_, 0);
    before_start = std::exchange(late_before_start_unsaid_, 0);
    late_next_ = now + options_.pop_failure_log_every;
  }
  if (before_start > 0) LOG(WARNING) << absl::StrFormat(kLateQueuedBeforeStart, before_start);
  if (n > 0) LOG(WARNING) << absl::StrFormat(kLateCallsDropped, n);
}

std::vector<std::string> Taskqueue::HoldKeys(const ServerSideTaskHandler& handler) const {
  return {handler.GetQueue(), handler.TaskName(), options_.node_uuid, run_id_};
}

int Taskqueue::HoldCall(RedisClient& client, const std::vector<std::string>& keys) {
  // One try: a mark that did not land leaves the call to the take-back,
  // which hands it to a live worker; its begin here then finds it gone.
  auto r = RunScript(client, scripts(), kHoldTaskScript, keys);
  if (!r.ok() || r->kind != RedisReply::Kind::kInteger) return -1;
  return r->integer == 1 ? 1 : 0;
}

void Taskqueue::BeginOnPool(std::vector<WaitingCall> calls) {
  if (calls.empty()) return;
  if (calls.size() == 1) {
    ServeOnPool(std::move(calls.front()));
    return;
  }
  const auto n = static_cast<std::ptrdiff_t>(calls.size());
  // Nothing runs on a closed pool: the slots go back with the calls unrun.
  if (!rpc_pool_->DoWork([this, calls = std::move(calls)]() mutable { BeginAndServe(std::move(calls)); })) {
    run_slots_->release(n);
  }
}

void Taskqueue::BeginAndServe(std::vector<WaitingCall> calls) {
  // One script run begins the calls of the first one's client and queue
  // that the stop has not ended, while the run holds its lease; a call it
  // does not begin (another client's, or one the run no longer holds, or
  // all of them when the script fails) begins on its own, as ServeCall
  // does, which says why.
  const ServerSideTaskHandler& first = *calls.front().held->handler;
  std::vector<std::string> keys = {first.GetQueue(), "", options_.node_uuid, run_id_};
  std::vector<size_t> asked;
  for (size_t i = 0; i < calls.size(); ++i) {
    const Held& held = *calls[i].held;
    const ServerSideTaskHandler& h = *held.handler;
    if (held.settled || h.GetTask() == nullptr || h.GetCl() != first.GetCl() || h.GetQueue() != first.GetQueue()) {
      continue;
    }
    asked.push_back(i);
  }
  // The calls asked wait on the store in their slots while the script runs:
  // a turn each at its begins (the others begin on their own, and wait for
  // one there).
  const int turns = asked.size() > 1 ? TakeBeginTurns(first.GetCl().get(), static_cast<int>(asked.size())) : 0;
  asked.resize(std::min(asked.size(), static_cast<size_t>(turns)));
  for (size_t k = 0; k < asked.size(); ++k) {
    if (k == 0) {
      keys[1] = calls[asked[k]].held->BeginName();
    } else {
      keys.push_back(calls[asked[k]].held->BeginName());
    }
  }
  std::vector<bool> begun(calls.size(), false);
  if (asked.size() > 1 && LeaseHolds(first.GetCl(), first.GetAddr())) {
    keys[3] = RunIdUntil(first.GetCl());
    auto r = RunScript(*first.GetCl(), scripts(), kBeginTaskScript, keys);
    if (r.ok() && r->kind == RedisReply::Kind::kArray && r->elements.size() == asked.size()) {
      for (size_t k = 0; k < asked.size(); ++k) {
        const RedisReply& e = r->elements[k];
        begun[asked[k]] = e.kind == RedisReply::Kind::kInteger && e.integer == 1;
      }
    }
  }
  LeaveBeginTurns(first.GetCl().get(), first.GetAddr(), turns);
  // The begun ones start at once: the first on this thread, the others on
  // the pool of begun calls, where nothing waits for a slot.
  for (size_t i = 1; i < calls.size(); ++i) {
    if (!begun[i]) {
      ServeOnPool(std::move(calls[i]));
    } else if (!begun_pool_->DoWork([this, call = std::move(calls[i])] { ServeInSlot(call, /*begun=*/true); })) {
      run_slots_->release();
    }
  }
  ServeInSlot(std::move(calls.front()), begun.front());
}

// ---------------------------------------------------------------------------
// Answered

TaskBase Taskqueue::ReplyTask(const TaskBase& request, std::string data) const {
  TaskBase answer;
  answer.set_uuid(utils::Uuid4());
  answer.set_sender_node_uuid(options_.node_uuid);
  answer.set_type(TASK_TYPE_RESPONSE);
  TaskResponseBase* r = answer.mutable_response();
  r->set_request_uuid(request.uuid());
  r->set_method(request.request().method());
  r->set_method_name(request.request().method_name());
  r->set_response_data(std::move(data));
  return answer;
}

void Taskqueue::SendResponse(const ServerSideTaskHandler& handler, const Message& reply, bool drop,
                             const ServerSideTaskHandler* next, int* next_begun, std::vector<std::string>* owed) {
  const TaskBase& request = *handler.GetTask();
  auto envelope = ProtobufSerialize(&reply);
  if (!envelope.ok()) {
    LOG(ERROR) << kSendResponseSerialize << envelope.status().message();
    if (drop) handler.DropTask();
    return;
  }
  const TaskBase answer = ReplyTask(request, std::move(*envelope));
  // Failures are logged where they arise.
  if (drop) {
    handler.EnqueueResponseAndDrop(answer, next, next_begun, owed).IgnoreError();
  } else {
    handler.EnqueueResponse(answer).IgnoreError();
  }
}

absl::Status ServerSideTaskHandler::EnqueueResponse(const TaskBase& reply) const {
  std::string bytes;
  absl::Status err;
  if (!Serialize(reply, &bytes, &err)) {
    LOG(ERROR) << kSerializeTaskFailed << err.message();
    return err;
  }
  const TaskRequestBase& req = task_ != nullptr ? task_->request() : TaskRequestBase::default_instance();
  const std::vector<std::string> keys = {req.callback_queue(), reply.uuid(), bytes,
                                         std::to_string(req.timeout())};
  auto r = RunScript(*client_, tq_->scripts(), kEnqueueResponseScript, keys);
  if (!r.ok() && !IsRedisNil(r.status())) {
    LOG(ERROR) << kEnqueueResponseFailed << label_ << kErrorWord << r.status().message();
    return r.status();
  }
  return absl::OkStatus();
}

absl::Status ServerSideTaskHandler::EnqueueResponseAndDrop(const TaskBase& reply, const ServerSideTaskHandler* next,
                                                           int* next_begun, std::vector<std::string>* owed) const {
  if (next_begun != nullptr) *next_begun = -1;
  std::string bytes;
  absl::Status err;
  if (!Serialize(reply, &bytes, &err)) {
    LOG(ERROR) << kSerializeTaskFailed << err.message();
    DropTask();
    return err;
  }
  const TaskRequestBase& req = task_ != nullptr ? task_->request() : TaskRequestBase::default_instance();
  // The push drops the request too once its reply is there: one script run
  // for both. A push that failed dropped nothing, as far as is known (a
  // second drop of a task changes nothing): one that redis refused is
  // dropped on its own now; when redis did not answer, the drop failed
  // with it and is owed.
  std::vector<std::string> keys = {req.callback_queue(), reply.uuid(), bytes, std::to_string(req.timeout()),
                                   queue_, TaskName(), tq_->GetNodeUuid(), tq_->RunId()};
  // The call to run next in this one's slot is begun by the same run.
  const bool begins = next != nullptr && next->task_ != nullptr && next_begun != nullptr;
  if (begins) {
    keys[7] = tq_->RunIdUntil(client_);
    keys.push_back(next->queue_);
    keys.push_back(next->TaskName());
  }
  auto r = RunScript(*client_, tq_->scripts(), kEnqueueResponseScript, keys);
  if (r.ok() || IsRedisNil(r.status())) {
    if (begins && r.ok() && r->kind == RedisReply::Kind::kInteger) *next_begun = ChainedBegin(r->integer);
    return absl::OkStatus();
  }
  LOG(ERROR) << kEnqueueResponseFailed << label_ << kErrorWord << r.status().message();
  if (owed != nullptr && task_ != nullptr && !RefusesTheReply(r.status())) {
    // The store's state, not the reply's: sent again as it was, with its
    // drop and without the next call's begin (which begins on its own).
    keys.resize(8);
    keys[7] = tq_->RunId();
    *owed = std::move(keys);
    return r.status();
  }
  if (absl::IsUnknown(r.status())) {  // an error reply: redis is there
    DropTask();
  } else {
    LOG(ERROR) << kDropTaskFailed << label_ << kErrorWord << r.status().message();
    if (task_ != nullptr) tq_->OweDrop(client_, label_, queue_, TaskName());
  }
  return r.status();
}

void Taskqueue::OweReply(const std::shared_ptr<Held>& held, std::vector<std::string> keys) {
  held->reply_owed = true;
  // Its room among the tasks popped goes back: a store that does not take
  // replies holds up no other store's calls.
  held->handler->HoldRoom(nullptr);
  // Every address a loop serves is one of all_'s, whose senders run from
  // the start: the reply waits for no thread to be had now.
  const auto it = reply_senders_.find(held->handler->GetCl()->address());
  if (it == reply_senders_.end()) {
    // Not a store of this task queue (a fault of the code): the call stays
    // held, for the stop to settle and count.
    LOG(ERROR) << absl::StrFormat(kRepliesOwed, held->handler->GetAddr(), 1, "no sender for this store");
    return;
  }
  {
    std::lock_guard lock(replies_mu_);
    it->second->replies.push_back({held, std::move(keys)});
  }
  replies_cv_.notify_all();
}

absl::Status Taskqueue::StartReplySenders() {
  for (const auto& [label, client] : all_) {
    auto sender = std::make_unique<ReplySender>();
    sender->client = client;
    sender->label = label;
    ReplySender* raw = sender.get();
    auto t = utils::StartThread([this, raw](std::stop_token stop) { SendOwedReplies(std::move(stop), raw); });
    if (!t.ok()) {
      return absl::ResourceExhaustedError(
          absl::StrCat(kNoThreadEnds, absl::StrFormat(kReplySenderThread, label, t.status().message())));
    }
    {
      std::lock_guard lock(replies_mu_);
      sender->thread = std::move(*t);
    }
    reply_senders_.emplace(label, std::move(sender));
  }
  return absl::OkStatus();
}

void Taskqueue::SendRepliesOnce(ReplySender& sender, std::vector<OwedReply> batch, std::vector<OwedReply>* again,
                                absl::Status* error) {
  if (batch.empty()) return;
  // All in one round trip: a push made again finds its reply there, if the
  // first one was carried out after all, and counts as done.
  RedisPipeline pipeline = sender.client->Pipeline();
  for (const OwedReply& o : batch) {
    if (absl::Status added = AddScript(pipeline, scripts(), kEnqueueResponseScript, o.keys); !added.ok()) {
      *error = added;
      *again = std::move(batch);
      return;
    }
  }
  const auto results = pipeline.Exec();
  for (size_t i = 0; i < batch.size(); ++i) {
    const absl::Status st = i < results.size() ? results[i].status() : absl::UnavailableError("no reply");
    if (st.ok() || IsRedisNil(st)) {
      Release(*batch[i].held);
      continue;
    }
    if (RefusesTheReply(st)) {
      LOG(ERROR) << kEnqueueResponseFailed << sender.label << kErrorWord << st.message();
      batch[i].held->handler->DropTask();
      Release(*batch[i].held);
      continue;
    }
    *error = st;
    again->push_back(std::move(batch[i]));
  }
}

void Taskqueue::SendOwedReplies(std::stop_token stop, ReplySender* sender) {
  utils::Backoff pause(kReplyRetryFirst, kReplyRetryLongest);
  int64_t owed_since_said = 0;  // taken since the store last failed them
  std::chrono::steady_clock::time_point next_log{};
  bool failing = false;
  for (;;) {
    std::vector<OwedReply> batch;
    {
      std::unique_lock lock(replies_mu_);
      replies_cv_.wait(lock, stop, [&] { return !sender->replies.empty(); });
      if (stop.stop_requested()) return;
      // Past the stop's grace: what is owed now is lost with the run (the
      // stop's line counts it).
      if (settle_at_once_) return;
      batch.swap(sender->replies);
    }
    // A caller that stopped waiting reads no reply: only the drop is owed.
    const auto now = std::chrono::steady_clock::now();
    int gone = 0;
    std::erase_if(batch, [&](const OwedReply& o) {
      const auto& deadline = o.held->caller_deadline;
      if (!deadline.has_value() || now < *deadline) return false;
      const ServerSideTaskHandler& h = *o.held->handler;
      OweDrop(h.GetCl(), h.GetAddr(), h.GetQueue(), h.TaskName());
      Release(*o.held);
      ++gone;
      return true;
    });
    if (gone > 0) LOG(WARNING) << absl::StrFormat(kRepliesGivenUp, sender->label, gone);
    const size_t sent = batch.size();
    std::vector<OwedReply> again;
    absl::Status error;
    SendRepliesOnce(*sender, std::move(batch), &again, &error);
    owed_since_said += static_cast<int64_t>(sent - again.size());
    if (again.empty()) {
      pause.Reset();
      if (std::exchange(failing, false) || owed_since_said > 0) {
        LOG(INFO) << absl::StrFormat(kRepliesTaken, sender->label, owed_since_said);
      }
      owed_since_said = 0;
      continue;
    }
    std::unique_lock lock(replies_mu_);
    const size_t owed = again.size() + sender->replies.size();
    sender->replies.insert(sender->replies.begin(), std::make_move_iterator(again.begin()),
                           std::make_move_iterator(again.end()));
    const auto at = std::chrono::steady_clock::now();
    if (!failing || at >= next_log) {
      failing = true;
      next_log = at + options_.pop_failure_log_every;
      LOG(ERROR) << absl::StrFormat(kRepliesOwed, sender->label, owed, error.message());
    }
    // Backs off while the store does not take them; the stop's end or this
    // task queue's ends the pause.
    replies_cv_.wait_until(lock, stop, at + pause.Next(), [this] { return settle_at_once_.load(); });
  }
}

// ---------------------------------------------------------------------------
// Dropped

void ServerSideTaskHandler::DropTask(const ServerSideTaskHandler* next, int* next_begun) const {
  if (next_begun != nullptr) *next_begun = -1;
  std::vector<std::string> keys = {queue_, TaskName(), tq_->GetNodeUuid(), tq_->RunId()};
  const bool begins = next != nullptr && next->task_ != nullptr && next_begun != nullptr;
  if (begins) {
    keys[3] = tq_->RunIdUntil(client_);
    keys.push_back(next->queue_);
    keys.push_back(next->TaskName());
  }
  auto r = RunScript(*client_, tq_->scripts(), kDropTaskScript, keys);
  if (begins && r.ok() && r->kind == RedisReply::Kind::kInteger) *next_begun = ChainedBegin(r->integer);
  if (!r.ok() && !IsRedisNil(r.status())) {
    LOG(ERROR) << kDropTaskFailed << label_ << kErrorWord << r.status().message();
    if (task_ != nullptr) tq_->OweDrop(client_, label_, queue_, TaskName());
  }
}

void Taskqueue::DropTaken(const std::shared_ptr<RedisClient>& client, const std::string& label,
                          const std::string& queue, const std::string& task_uuid) {
  if (task_uuid.empty()) return;
  const std::vector<std::string> keys = {queue, task_uuid, options_.node_uuid, run_id_};
  auto r = RunScript(*client, scripts(), kDropTaskScript, keys);
  if (!r.ok() && !IsRedisNil(r.status())) {
    LOG(ERROR) << kDropTaskFailed << label << kErrorWord << r.status().message();
    OweDrop(client, label, queue, task_uuid);
  }
}

void Taskqueue::OweDrop(const std::shared_ptr<RedisClient>& client, const std::string& label,
                        const std::string& queue, const std::string& task_uuid) {
  if (client == nullptr || task_uuid.empty()) return;
  std::lock_guard lock(owed_mu_);
  OwedDrops& owed = owed_[client.get()];
  owed.client = client;
  owed.label = label;
  owed.drops.push_back({queue, task_uuid});
}

size_t Taskqueue::OwedDropsForTest() {
  std::lock_guard lock(owed_mu_);
  size_t n = 0;
  for (const auto& [c, owed] : owed_) n += owed.drops.size();
  return n;
}

void Taskqueue::RetryOwedDrops(const std::shared_ptr<RedisClient>& client, const std::string& label) {
  std::vector<OwedDrop> drops;
  {
    std::lock_guard lock(owed_mu_);
    auto it = owed_.find(client.get());
    if (it == owed_.end() || it->second.drops.empty()) return;
    drops.swap(it->second.drops);
  }
  // All in one round trip; a second drop of one task changes nothing.
  RedisPipeline pipeline = client->Pipeline();
  absl::Status added;
  for (const OwedDrop& d : drops) {
    const std::vector<std::string> keys = {d.queue, d.uuid, options_.node_uuid, run_id_};
    added = AddScript(pipeline, scripts(), kDropTaskScript, keys);
    if (!added.ok()) break;
  }
  std::vector<OwedDrop> again;
  absl::Status last = added;
  if (added.ok()) {
    const auto results = pipeline.Exec();
    for (size_t i = 0; i < drops.size(); ++i) {
      if (i < results.size() && (results[i].ok() || IsRedisNil(results[i].status()))) continue;
      if (i < results.size()) last = results[i].status();
      again.push_back(std::move(drops[i]));
    }
  } else {
    again = std::move(drops);
  }
  if (again.empty()) return;
  std::lock_guard lock(owed_mu_);
  OwedDrops& owed = owed_[client.get()];
  const auto now = std::chrono::steady_clock::now();
  if (now >= owed.next_log) {
    owed.next_log = now + options_.pop_failure_log_every;
    LOG(ERROR) << absl::StrFormat(kDropsOwed, label, again.size() + owed.drops.size(), last.message());
  }
  owed.drops.insert(owed.drops.begin(), std::make_move_iterator(again.begin()), std::make_move_iterator(again.end()));
}

// ---------------------------------------------------------------------------
// Put back at a plain stop

bool Taskqueue::GoesBackUnlessEnded(const Held& held) {
  return held.started && !held.settled && !held.reply_expected && !held.one_way;
}

Taskqueue::Settled Taskqueue::Settle(Held& held, std::vector<const RedisClient*>* silent, bool* goes_back) {
  switch (held.StopClaim()) {
    case Held::StopClaimed::kClaimed:
      break;
    case Held::StopClaimed::kRunsOn:
      return Settled::kRunsOn;
    case Held::StopClaimed::kEnded:
      return held.ending ? Settled::kEnding : Settled::kNot;
  }
  // The run that took the lease over put back what this one had not begun
  // (and the notifications), and runs it; a call this one began is its own
  // to answer.
  if (lease_lost_ && (!held.started || !held.reply_expected)) return Settled::kNot;
  const ServerSideTaskHandler& h = *held.handler;
  const TaskBase& task = *h.GetTask();
  const RedisClient* client = h.GetCl().get();
  if (silent != nullptr && std::find(silent->begin(), silent->end(), client) != silent->end()) {
    return Settled::kLeft;
  }
  // A store that did not answer: what it holds of this stop stays there.
  const auto no_answer = [&](const absl::Status& st) {
    if (silent != nullptr && !absl::IsUnknown(st) && !IsRedisNil(st)) silent->push_back(client);
  };
  if (held.reply_expected) {
    const TaskBase answer = ReplyTask(task, std::string(1, kStoppedReplyMarker) + kStoppedReplyText);
    // Failures are logged where they arise.
    const absl::Status st = h.EnqueueResponseAndDrop(answer);
    if (st.ok()) return Settled::kAnswered;
    no_answer(st);
    return Settled::kLeft;
  }
  if (goes_back != nullptr) {
    *goes_back = true;
    return Settled::kPutBack;
  }
  const int n = Requeue(*h.GetCl(), h.GetAddr(), h.GetQueue(), {h.TaskName()});
  if (n > 0) return Settled::kPutBack;
  if (n < 0) {
    if (silent != nullptr && std::find(silent->begin(), silent->end(), client) == silent->end()) {
      silent->push_back(client);
    }
    return Settled::kLeft;
  }
  // No longer this run's from that take (put back meanwhile, for a live
  // worker, and maybe taken again): whoever holds it now runs it.
  return Settled::kNot;
}

int Taskqueue::Requeue(RedisClient& client, const std::string& label, const std::string& queue,
                       const std::vector<std::string>& names, bool log_failure) {
  if (names.empty()) return 0;
  // From the run's own record of the take: the record goes and the task
  // goes back in one step, so a copy of another take is never queued twice.
  std::vector<std::string> keys = {queue, names.front(), options_.node_uuid, run_id_};
  keys.insert(keys.end(), names.begin() + 1, names.end());
  auto r = RunScript(client, scripts(), kPutBackTaskScript, keys);
  if (r.ok() && r->kind == RedisReply::Kind::kInteger) return static_cast<int>(r->integer);
  const absl::Status err = r.ok() ? absl::InternalError("reply is not a count") : r.status();
  if (!log_failure) return -1;
  LOG(ERROR) << absl::StrFormat(kRequeueFailed, utils::LogSafe(TaskNameUuid(names.front())), utils::LogSafe(queue),
                                label, err.message());
  return -1;
}

void Taskqueue::JoinShare(std::vector<QueueShare>& shares, QueueShare share) {
  for (QueueShare& s : shares) {
    if (s.client == share.client && s.queue == share.queue) {
      s.names.insert(s.names.end(), std::make_move_iterator(share.names.begin()),
                     std::make_move_iterator(share.names.end()));
      return;
    }
  }
  shares.push_back(std::move(share));
}

std::shared_ptr<Taskqueue::HandBack> Taskqueue::HandBackLine(std::chrono::steady_clock::time_point deadline) {
  auto out = std::make_shared<HandBack>();
  std::vector<std::shared_ptr<Held>> line;
  // The queues (by store) where begun tasks that may go back are held, as
  // shares of no task yet.
  std::map<std::pair<const RedisClient*, std::string>, QueueShare> begun;
  {
    std::lock_guard lock(held_mu_);
    handing_back_ = true;
    hand_back_ = out;
    // The run that took the lease over put back what this one had not begun.
    if (lease_lost_) return out;
    for (const auto& [id, h] : held_) {
      if (!h->ClaimUnstarted()) {
        if (GoesBackUnlessEnded(*h)) {
          const ServerSideTaskHandler& handler = *h->handler;
          begun.try_emplace({handler.GetCl().get(), handler.GetQueue()},
                            QueueShare{handler.GetCl(), handler.GetAddr(), handler.GetQueue(), {}});
        }
        continue;
      }
      line.push_back(h);
      // Under the lock: a late hand-back reads them once it sees the stop.
      if (h->handler->GetTask() != nullptr) out->uuids.insert(h->handler->GetTask()->uuid());
    }
  }
  // Never begun here now: the stop waits only for what runs.
  for (const auto& h : line) Release(*h);
  std::vector<QueueShare> shares;
  for (const auto& h : line) {
    const ServerSideTaskHandler& handler = *h->handler;
    JoinShare(shares, {handler.GetCl(), handler.GetAddr(), handler.GetQueue(), {handler.TaskName()}});
  }
  // Taken with the line, and after it: in the same call.
  for (QueueShare& share : TakeUndelivered()) JoinShare(shares, std::move(share));
  // A queue whose begun tasks are held keeps a share waiting even with no
  // line: what a dequeue under way brings for it waits there too.
  for (const auto& [key, share] : begun) JoinShare(shares, share);
  std::vector<QueueShare> now;
  int waiting = 0, waiting_queues = 0;
  {
    std::lock_guard lock(out->mu);
    for (QueueShare& share : shares) {
      if (begun.count({share.client.get(), share.queue}) > 0) {
        waiting += static_cast<int>(share.names.size());
        if (!share.names.empty()) ++waiting_queues;
        out->waiting.push_back(std::move(share));
      } else {
        now.push_back(std::move(share));
      }
    }
  }
  if (waiting > 0) LOG(INFO) << absl::StrFormat(kStopLineWaits, waiting, waiting_queues);
  SendHandBack(out, std::move(now), deadline);
  return out;
}

void Taskqueue::SendHandBack(const std::shared_ptr<HandBack>& out, std::vector<QueueShare> shares,
                             std::chrono::steady_clock::time_point deadline) {
  if (shares.empty()) return;
  std::map<const RedisClient*, std::vector<QueueShare>> by_store;
  for (QueueShare& share : shares) by_store[share.client.get()].push_back(std::move(share));
  {
    std::lock_guard lock(out->mu);
    out->stores_left += static_cast<int>(by_store.size());
    for (const auto& [client, of_store] : by_store) {
      for (const QueueShare& share : of_store) out->left[share.label] += static_cast<int>(share.names.size());
    }
  }
  for (auto& [client, of_store] : by_store) {
    // Each store on a thread of its own: one that does not answer holds up
    // no other's. A try that gets no answer is made again until the
    // deadline; one under way then is left to end by itself (what it puts
    // back, once the store runs it, is still this run's own record).
    auto step = [this, out, of_store = std::move(of_store), deadline] {
      for (const QueueShare& share : of_store) {
        bool said = false;
        for (;;) {
          const int n = Requeue(*share.client, share.label, share.queue, share.names,
                                /*log_failure=*/!said);
          if (n >= 0) {
            std::lock_guard lock(out->mu);
            out->put_back += n;
            out->left[share.label] -= static_cast<int>(share.names.size());
            break;
          }
          said = true;
          const auto now = std::chrono::steady_clock::now();
          if (now >= deadline) break;
          SleepFor(
              std::min(std::chrono::ceil<std::chrono::milliseconds>(deadline - now), std::chrono::milliseconds(200)));
        }
      }
      {
        std::lock_guard lock(out->mu);
        --out->stores_left;
      }
      out->cv.notify_all();
    };
    if (auto t = utils::StartThread(step); t.ok()) {
      std::lock_guard lock(hand_back_mu_);
      hand_back_steps_.push_back(std::move(*t));
    } else {
      step();
    }
  }
}

void Taskqueue::SendLinesNoLongerWaiting(const std::shared_ptr<HandBack>& out,
                                         std::chrono::steady_clock::time_point deadline) {
  std::vector<QueueShare> ready;
  {
    std::lock_guard lock(held_mu_);
    std::lock_guard hb(out->mu);
    if (out->waiting.empty()) return;
    std::set<std::pair<const RedisClient*, std::string>> begun;
    for (const auto& [id, h] : held_) {
      if (GoesBackUnlessEnded(*h)) begun.emplace(h->handler->GetCl().get(), h->handler->GetQueue());
    }
    std::erase_if(out->waiting, [&](QueueShare& share) {
      if (begun.count({share.client.get(), share.queue}) > 0) return false;
      ready.push_back(std::move(share));
      return true;
    });
  }
  SendHandBack(out, std::move(ready), deadline);
}

bool Taskqueue::HandBackLate(const std::shared_ptr<Held>& held) {
  if (hand_back_ == nullptr) return false;
  if (!held->ClaimUnstarted()) return true;
  if (lease_lost_) return true;
  const ServerSideTaskHandler& h = *held->handler;
  {
    // Its queue's line waits for begun tasks: it goes back with that line,
    // taken after all of it.
    std::lock_guard lock(hand_back_->mu);
    for (QueueShare& share : hand_back_->waiting) {
      if (share.client == h.GetCl() && share.queue == h.GetQueue()) {
        share.names.push_back(h.TaskName());
        return true;
      }
    }
  }
  // Placed by the store among what this run put back there before.
  const int n = Requeue(*h.GetCl(), h.GetAddr(), h.GetQueue(), {h.TaskName()});
  if (n > 0) {
    if (h.GetTask() == nullptr || hand_back_->uuids.count(h.GetTask()->uuid()) == 0) ++handed_back_late_;
  } else if (n < 0) {
    std::lock_guard lock(hand_back_->mu);
    ++hand_back_->left[h.GetAddr()];
  }
  return true;
}

LeaseStores Taskqueue::ForeignLeaseStores() {
  LeaseStores o;
  for (const auto& [label, client] : all_) o.labels.push_back(label);
  o.lease = options_.lease;
  o.look = [this](const std::string& label,
                  const std::vector<std::string>& nodes) -> absl::StatusOr<std::vector<LeaseView>> {
    auto client = all_.find(label);
    if (client == all_.end()) return absl::NotFoundError(label);
    // Per uuid: the run holding it, its count, the runs that gave it up and
    // were taken over there, and its count of takes and renewals.
    constexpr std::string_view kKeys[] = {"qlease:", "qlease_gen:", "qlease_given:", "qlease_over:", "qlease_seq:"};
    std::vector<std::string> argv = {"MGET"};
    for (const std::string& node : nodes) {
      for (std::string_view k : kKeys) argv.push_back(absl::StrCat(std::string(k), node));
    }
    absl::StatusOr<RedisReply> r = client->second->Do(argv);
    if (!r.ok()) return r.status();
    if (r->kind != RedisReply::Kind::kArray || r->elements.size() != argv.size() - 1) {
      return absl::InternalError("the lease store's reply is not a value per key");
    }
    const auto text = [](const RedisReply& e) {
      return e.kind == RedisReply::Kind::kInteger ? std::to_string(e.integer)
             : e.kind == RedisReply::Kind::kString ? e.str
                                                    : std::string();
    };
    std::vector<LeaseView> out;
    for (size_t i = 0; i < nodes.size(); ++i) {
      const RedisReply* e = &r->elements[i * std::size(kKeys)];
      LeaseView v;
      v.holder = text(e[0]);
      const std::string count = text(e[1]);
      const size_t tab = count.find('\t');
      v.count = count.substr(0, tab);
      if (tab != std::string::npos) v.count_run = count.substr(tab + 1);
      v.given_by = text(e[2]);
      v.over = text(e[3]);
      v.renewals = text(e[4]);
      out.push_back(std::move(v));
    }
    return out;
  };
  o.take_over = [this](const std::string& label, const std::string& node, const std::string& seen, int64_t above,
                       const std::string& how) -> absl::StatusOr<bool> {
    auto client = all_.find(label);
    if (client == all_.end()) return absl::NotFoundError(label);
    // The count seen (and, for a lease the store still holds, its renewals
    // seen), and the count to pass.
    std::string as_seen = seen;
    if (as_seen.find('\0') == std::string::npos) as_seen.push_back('\0');
    absl::StrAppend(&as_seen, absl::string_view("\0", 1), above);
    const std::vector<std::string> keys = {options_.node_uuid, run_id_, "1", node, as_seen};
    absl::StatusOr<RedisReply> r = RunScript(*client->second, scripts(), kTakeOverLapsedScript, keys);
    if (!r.ok()) return r.status();
    if (r->kind != RedisReply::Kind::kArray || r->elements.size() != 2 ||
        r->elements[1].kind != RedisReply::Kind::kArray) {
      return absl::InternalError("the lease store's take-over reply is not as sent");
    }
    const std::vector<RedisReply>& per_node = r->elements[1].elements;
    if (per_node.size() >= 2 && per_node[1].integer > 0) {
      LOG(WARNING) << absl::StrFormat(kTookOverLapsed, label, per_node[1].integer, utils::LogSafe(node), how);
    }
    return !per_node.empty();
  };
  return o;
}

void Taskqueue::TakeOverLapsed(Loop* loop) {
  std::vector<std::string> keys = {options_.node_uuid, run_id_, "0"};
  {
    const std::string suffix = absl::StrCat(loop->group, "-", options_.module_uuid);
    std::lock_guard lock(created_mu_);
    for (const auto& [queue, how] : created_) {
      if (how.group_suffix == suffix) keys.push_back(queue);
    }
  }
  if (keys.size() <= 3 || foreign_ == nullptr) return;
  auto r = RunScript(*loop->client, scripts(), kTakeOverLapsedScript, keys);
  if (r.ok() && r->kind != RedisReply::Kind::kArray) r = absl::InternalError("reply is not a list");
  if (!r.ok()) {
    if (!IsRedisNil(r.status())) {
      std::lock_guard sweep_lock(loop->sweep_mu);
      if (loop->sweep_error != r.status().message()) {
        loop->sweep_error = std::string(r.status().message());
        LOG(ERROR) << absl::StrFormat(kTakeOverLapsedFailed, loop->label, r.status().message());
      }
    }
    return;
  }
  // Each run offered is judged on every store its uuid uses, by foreign_,
  // which takes its lease over on each once it is gone (and so puts back
  // what it left there). A run found gone before this store's look came to
  // it (its lease taken over elsewhere, by its mark, or by an earlier
  // round) is taken over here at once.
  std::vector<std::string> takes;
  std::map<std::string, std::string> how;  // by node
  for (const RedisReply& e : r->elements) {
    if (e.kind != RedisReply::Kind::kArray || e.elements.size() != 5 ||
        e.elements[0].kind != RedisReply::Kind::kString || e.elements[1].kind != RedisReply::Kind::kString) {
      continue;
    }
    const std::string& node = e.elements[0].str;
    const std::string& count = e.elements[1].str;
    const std::string& renewals = e.elements[3].str;
    int64_t n = 0;
    std::optional<int64_t> claimed;
    if (absl::SimpleAtoi(count, &n)) claimed = n;
    // Asked again at the next sweep: the loop waits for no look.
    const ForeignRuns::Verdict v = foreign_->Ask(node, e.elements[4].str, claimed, /*wait_first=*/false);
    if (v.kind != ForeignRuns::Verdict::Kind::kGone) {
      VLOG(1) << "sweep of " << loop->label << ": worker " << utils::LogSafe(node) << ": " << v.why;
      continue;
    }
    takes.push_back(node);
    // A lease the store still holds is taken only while not renewed since.
    takes.push_back(renewals.empty() ? count : absl::StrCat(count, absl::string_view("\0", 1), renewals));
    how[node] = absl::StrFormat(kLeaseOfGoneRun, v.why);
  }
  if (takes.empty()) return;
  std::vector<std::string> take_keys = {options_.node_uuid, run_id_, std::to_string(takes.size() / 2)};
  take_keys.insert(take_keys.end(), takes.begin(), takes.end());
  auto done = RunScript(*loop->client, scripts(), kTakeOverLapsedScript, take_keys);
  if (!done.ok() || done->kind != RedisReply::Kind::kArray || done->elements.size() != 2 ||
      done->elements[1].kind != RedisReply::Kind::kArray) {
    // Looked at again with the next sweep.
    if (!done.ok()) LOG(ERROR) << absl::StrFormat(kTakeOverLapsedFailed, loop->label, done.status().message());
    return;
  }
  const auto& per_node = done->elements[1].elements;
  for (size_t i = 0; i + 1 < per_node.size(); i += 2) {
    const std::string node = per_node[i].str;
    LOG(WARNING) << absl::StrFormat(kTookOverLapsed, loop->label, per_node[i + 1].integer, utils::LogSafe(node),
                                    how[node]);
  }
}

std::vector<Taskqueue::QueueShare> Taskqueue::TakeUndelivered() {
  std::vector<QueueShare> out;
  // The run that took the lease over put them back already.
  if (lease_lost_) return out;
  std::lock_guard lock(loops_mu_);
  for (auto& l : loops_) {
    for (Loop::Batch& b : l->batches) {
      std::lock_guard batch_lock(b.mu);
      QueueShare share{l->client, l->label, b.queue, {}};
      for (const RedisReply& pair : b.left) {
        // A task the dequeue kept in flight (header, payload, uuid and the
        // store's time): the store holds it for this run from that take.
        if (pair.kind == RedisReply::Kind::kArray && pair.elements.size() >= 3 && pair.elements.size() <= 4 &&
            KeptInFlight(pair)) {
          share.names.push_back(TakenTaskName(pair.elements[2].str, b.take));
        }
      }
      b.left.clear();
      if (!share.names.empty()) JoinShare(out, std::move(share));
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Put back by a later run

void Taskqueue::RestoreTaken() {
  if (!lease_taken_) {
    if (absl::Status st = TakeLease(); !st.ok()) {
      LOG(ERROR) << st.message();
      return;
    }
  }
  int64_t put_back = 0, begun = 0;
  for (const auto& [label, client] : all_) EnsureRestored(client, label, &put_back, &begun);
  if (put_back > 0 || begun > 0) LOG(WARNING) << absl::StrFormat(kRestoredTaken, put_back, begun);
}

bool Taskqueue::EnsureRestored(const std::shared_ptr<RedisClient>& client, const std::string& label,
                               int64_t* put_back, int64_t* begun) {
  RestoreState& state = RestoreStateOf(client.get());
  if (state.done) return true;
  std::lock_guard lock(state.mu);
  if (state.done) return true;
  if (lease_lost_ || lease_given_) return false;
  // This run's lease on the store first: what goes back is then held by no
  // run that still runs (the script checks it again).
  {
    ClientLease* on = LeaseOf(client);
    if (on == nullptr) return false;
    std::lock_guard lease_lock(on->mu);
    if (lease_given_) return false;
    const LeaseAnswer a = LeaseOn(*on, label);
    switch (a.verdict) {
      case LeaseVerdict::kHeld:
        break;
      case LeaseVerdict::kLost:
        MarkLeaseLost(label, a.run);
        return false;
      case LeaseVerdict::kOther:
        // Taken over there, once this run held it; else another run held
        // it there all along (this store did not answer at the start).
        if (!on->gen.empty()) {
          MarkLeaseLost(label, a.run);
        } else {
          LOG(ERROR) << absl::StrFormat(kLeaseHeldElsewhere, label, utils::LogSafe(a.run),
                                        utils::LogSafe(options_.node_uuid));
        }
        return false;
      case LeaseVerdict::kError:
      case LeaseVerdict::kFree:
        return false;
    }
  }
  lease_taken_ = true;
  StartLeaseRenewer();
  const std::vector<std::string> keys = {options_.node_uuid, run_id_, "1"};
  auto r = RunScript(*client, scripts(), kRestoreTakenScript, keys);
  if (r.ok() && (r->kind != RedisReply::Kind::kArray || r->elements.size() != 2)) {
    r = absl::InternalError("reply is not a pair of counts");
  }
  if (!r.ok()) {
    LOG(ERROR) << absl::StrFormat(kRestoreTakenFailed, label, r.status().message());
    return false;
  }
  *put_back += r->elements[0].integer;
  *begun += r->elements[1].integer;
  state.done = true;
  return true;
}

Taskqueue::RestoreState& Taskqueue::RestoreStateOf(const RedisClient* client) {
  std::lock_guard lock(restored_mu_);
  std::unique_ptr<RestoreState>& state = restored_[client];
  if (state == nullptr) state = std::make_unique<RestoreState>();
  return *state;
}

bool Taskqueue::RestoredOn(const RedisClient* client) {
  std::lock_guard lock(restored_mu_);
  auto it = restored_.find(client);
  return it != restored_.end() && it->second->done;
}

bool Taskqueue::RestoreOn(const std::shared_ptr<RedisClient>& client, const std::string& label) {
  int64_t put_back = 0, begun = 0;
  const bool done = EnsureRestored(client, label, &put_back, &begun);
  if (put_back > 0 || begun > 0) LOG(WARNING) << absl::StrFormat(kRestoredTaken, put_back, begun);
  return done;
}

}  // namespace kuv::infra
