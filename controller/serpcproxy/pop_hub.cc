#include "controller/serpcproxy/pop_hub.h"

#include <event2/event.h>
#include <glog/logging.h>
#include <hiredis/adapters/libevent.h>
#include <hiredis/async.h>
#include <hiredis/hiredis.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <future>
#include <utility>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "infra/taskqueue.h"
#include "taskqueue.pb.h"

namespace kuv::controller::serpcproxy {
namespace {

constexpr char kDequeueScript[] = "dequeue_task_v2";
constexpr char kDropScript[] = "drop_task";
constexpr timeval kRetryDelay{1, 0};
// Tasks one dequeue takes: the script announces the queue again when more
// wait, so one pop never holds a long backlog that a full record would stall.
constexpr char kDequeueBatch[] = "48";

std::string ScriptSha(infra::Taskqueue& tq, const std::string& name) {
  auto it = tq.scripts().find(name);
  return it == tq.scripts().end() ? std::string() : it->second.sha1();
}

}  // namespace

class PopHub::Binding : public std::enable_shared_from_this<Binding> {
 public:
  Binding(PopHub& hub, std::string queue, std::string list, Taker take)
      : hub_(hub), queue_(std::move(queue)), list_(std::move(list)), take_(std::move(take)) {
    infra::Taskqueue::Shard shard = hub.tq_.ShardOf(queue_);
    client_ = shard.client;
    label_ = shard.label;
    dequeue_sha_ = ScriptSha(hub.tq_, kDequeueScript);
    drop_sha_ = ScriptSha(hub.tq_, kDropScript);
  }

  // Everything below runs on the loop thread.
  void Start() {
    retry_ = evtimer_new(hub_.base_, &Binding::OnRetry, this);
    Connect();
  }

  std::vector<std::shared_ptr<infra::ServerSideTaskHandler>> Stop() {
    stopped_ = true;
    if (retry_ != nullptr) {
      event_free(retry_);
      retry_ = nullptr;
    }
    // Pending replies are called back with none; the server sees the
    // connection close and forgets the blocked pop.
    if (ac_ != nullptr) redisAsyncFree(ac_);
    ac_ = nullptr;
    std::vector<std::shared_ptr<infra::ServerSideTaskHandler>> out(backlog_.begin(), backlog_.end());
    backlog_.clear();
    return out;
  }

  void Wake() {
    waiting_room_ = false;
    Pump();
  }

 private:
  void Connect() {
    if (stopped_ || client_ == nullptr) return;
    redisAsyncContext* ac = redisAsyncConnect(client_->host().c_str(), client_->port());
    if (ac == nullptr || ac->err) {
      LOG(ERROR) << "[popHub] [queue: " << absl::CHexEscape(queue_) << "] cannot connect to " << label_ << ": "
                 << (ac != nullptr ? ac->errstr : "out of memory");
      if (ac != nullptr) redisAsyncFree(ac);
      RetryLater();
      return;
    }
    ac->data = this;
    redisLibeventAttach(ac, hub_.base_);
    redisAsyncSetConnectCallback(ac, &Binding::OnConnect);
    redisAsyncSetDisconnectCallback(ac, &Binding::OnDisconnect);
    redisEnableKeepAlive(&ac->c);
    ac_ = ac;
    std::vector<std::string> owed;
    owed.swap(unacknowledged_);
    for (const std::string& uuid : owed) Acknowledge(uuid);
    // A notice popped on a connection that broke is gone: look at the queue
    // itself first, then wait for notices.
    Dequeue();
  }

  static void OnConnect(const redisAsyncContext* ac, int status) {
    auto* self = static_cast<Binding*>(ac->data);
    if (status == REDIS_OK) return;
    // hiredis frees the context after this call.
    LOG(ERROR) << "[popHub] [queue: " << absl::CHexEscape(self->queue_) << "] cannot connect to " << self->label_
               << ": " << ac->errstr;
    self->ac_ = nullptr;
    self->popping_ = self->dequeuing_ = false;
    self->RetryLater();
  }

  static void OnDisconnect(const redisAsyncContext* ac, int status) {
    auto* self = static_cast<Binding*>(ac->data);
    self->ac_ = nullptr;
    self->popping_ = self->dequeuing_ = false;
    if (self->stopped_) return;
    if (status != REDIS_OK) {
      LOG(ERROR) << "[SERVER SIDE] [ERROR]: BRPOP failed on Redis Client " << self->label_ << " Error" << ac->errstr;
    }
    self->RetryLater();
  }

  static void OnRetry(evutil_socket_t, short, void* arg) {
    auto* self = static_cast<Binding*>(arg);
    if (self->stopped_) return;
    if (self->ac_ == nullptr) {
      self->Connect();
    } else {
      self->Dequeue();
    }
  }

  void RetryLater() {
    if (!stopped_ && retry_ != nullptr) evtimer_add(retry_, &kRetryDelay);
  }

  // Waits for a notice of the queue, then takes its tasks. The dequeue is
  // sent only once the pop has answered: a pop that redis serves after this
  // connection is gone (stopped, or broken) then takes a notice with it,
  // never tasks; tasks stay in the queue for the next binding, which looks
  // at the queue before it waits.
  void Pop() {
    if (stopped_ || ac_ == nullptr || popping_ || dequeuing_ || waiting_room_) return;
    const char* argv[] = {"BRPOP", list_.data(), "0"};
    const size_t lens[] = {5, list_.size(), 1};
    if (redisAsyncCommandArgv(ac_, &Binding::OnPopped, this, 3, argv, lens) == REDIS_OK) popping_ = true;
  }

  static void OnPopped(redisAsyncContext*, void* r, void* arg) {
    auto* self = static_cast<Binding*>(arg);
    self->popping_ = false;
    auto* reply = static_cast<redisReply*>(r);
    if (self->stopped_ || reply == nullptr) return;  // freed or broken: the disconnect handles it
    if (reply->type == REDIS_REPLY_ERROR) {
      LOG(ERROR) << "[SERVER SIDE] [ERROR]: BRPOP failed on Redis Client " << self->label_ << " Error"
                 << std::string_view(reply->str, reply->len);
      self->RetryLater();  // pop again after a pause, not at once
      return;
    }
    self->Dequeue();
  }

  void Dequeue() {
    if (stopped_ || ac_ == nullptr || dequeuing_) return;
    const std::string& node = hub_.tq_.GetNodeUuid();
    // The list names where the notice came from, so that the script clears
    // its waiting mark and the next task announces the queue again.
    const char* argv[] = {"EVALSHA", dequeue_sha_.data(), "4", queue_.data(), node.data(), kDequeueBatch, list_.data()};
    const size_t lens[] = {7, dequeue_sha_.size(), 1, queue_.size(), node.size(), sizeof kDequeueBatch - 1, list_.size()};
    if (redisAsyncCommandArgv(ac_, &Binding::OnDequeued, this, 7, argv, lens) == REDIS_OK) dequeuing_ = true;
  }

  static void OnDequeued(redisAsyncContext*, void* r, void* arg) {
    auto* self = static_cast<Binding*>(arg);
    self->dequeuing_ = false;
    auto* reply = static_cast<redisReply*>(r);
    if (self->stopped_ || reply == nullptr) return;
    if (reply->type == REDIS_REPLY_ERROR) {
      LOG(ERROR) << "[ERROR] DequeueTask failed on redis client: " << self->label_
                 << ", queue: " << absl::CHexEscape(self->queue_) << ". Error: " << std::string_view(reply->str, reply->len);
      self->RetryLater();
      return;
    }
    if (reply->type == REDIS_REPLY_ARRAY) {
      for (size_t i = 0; i < reply->elements; ++i) self->Decode(reply->element[i]);
    }
    self->Pump();
  }

  // One {header, payload, uuid} entry of the dequeue reply. Only request
  // tasks travel on an SE's queue; anything else reaches the taker without a
  // task, and is dropped under its uuid so that no in-flight record stays.
  void Decode(const redisReply* pair) {
    std::unique_ptr<TaskBase> task;
    const auto is_string = [pair](size_t i) { return pair->element[i]->type == REDIS_REPLY_STRING; };
    if (pair->type == REDIS_REPLY_ARRAY && (pair->elements == 2 || pair->elements == 3) && is_string(0) &&
        is_string(1) && (pair->elements == 2 || is_string(2))) {
      const int kind =
          infra::DecodeTaskHeader(std::string_view(pair->element[0]->str, pair->element[0]->len)).kind;
      if (kind == 0 || kind == 1) {
        task = std::make_unique<TaskBase>();
        if (!task->ParseFromArray(pair->element[1]->str, static_cast<int>(pair->element[1]->len))) {
          LOG(ERROR) << "[ERROR] Failed to deserialize Task from Queue " << absl::CHexEscape(queue_);
          task.reset();
        }
      } else {
        LOG(ERROR) << "[ERROR] Received Unknown task type from Queue " << absl::CHexEscape(queue_);
      }
      if (task == nullptr && pair->elements == 3 && pair->element[2]->len > 0) {
        Acknowledge(std::string(pair->element[2]->str, pair->element[2]->len));
      }
    } else {
      LOG(ERROR) << "[ERROR] DequeueTask failed on redis client: " << label_ << ", queue: " << absl::CHexEscape(queue_)
                 << ". Error: reply is not a pair of strings";
    }
    backlog_.push_back(std::make_shared<infra::ServerSideTaskHandler>(&hub_.tq_, std::move(task), queue_, label_, client_));
  }

  // Hands what was popped to the taker, then waits for more.
  void Pump() {
    if (stopped_) return;
    while (!backlog_.empty() && !waiting_room_) {
      const std::shared_ptr<infra::ServerSideTaskHandler>& task = backlog_.front();
      if (take_(task) == Take::kFull) {
        waiting_room_ = true;
        return;
      }
      // From here on only the taker holds the task (or nobody does).
      if (task->GetTask() != nullptr) Acknowledge(task->GetTask()->uuid());
      backlog_.pop_front();
    }
    Pop();
  }

  void Acknowledge(const std::string& uuid) {
    if (ac_ == nullptr) {
      // Sent once the connection is back.
      unacknowledged_.push_back(uuid);
      return;
    }
    const std::string& node = hub_.tq_.GetNodeUuid();
    const char* argv[] = {"EVALSHA", drop_sha_.data(), "3", queue_.data(), uuid.data(), node.data()};
    const size_t lens[] = {7, drop_sha_.size(), 1, queue_.size(), uuid.size(), node.size()};
    redisAsyncCommandArgv(ac_, &Binding::OnAcknowledged, this, 6, argv, lens);
  }

  static void OnAcknowledged(redisAsyncContext*, void* r, void* arg) {
    auto* self = static_cast<Binding*>(arg);
    auto* reply = static_cast<redisReply*>(r);
    if (reply != nullptr && reply->type == REDIS_REPLY_ERROR) {
      LOG(ERROR) << "[ERROR] DropTask failed on Redis Client " << self->label_ << " Error "
                 << std::string_view(reply->str, reply->len);
    }
  }

  PopHub& hub_;
  const std::string queue_;
  const std::string list_;
  Taker take_;
  std::shared_ptr<infra::RedisClient> client_;
  std::string label_;
  std::string dequeue_sha_, drop_sha_;

  redisAsyncContext* ac_ = nullptr;
  event* retry_ = nullptr;
  bool stopped_ = false;
  bool popping_ = false;
  bool dequeuing_ = false;
  bool waiting_room_ = false;
  std::deque<std::shared_ptr<infra::ServerSideTaskHandler>> backlog_;
  std::vector<std::string> unacknowledged_;
};

// A connection for short commands to one server. Broken: its pending
// commands fail, and the next command connects again.
struct PopHub::CommandConn {
  std::string address;
  redisAsyncContext* ac = nullptr;
  PopHub* hub = nullptr;
};

PopHub::CommandConn* PopHub::CommandConnTo(const std::shared_ptr<infra::RedisClient>& client) {
  auto& slot = commands_[client->address()];
  if (slot == nullptr) {
    slot = std::make_unique<CommandConn>();
    slot->address = client->address();
    slot->hub = this;
  }
  if (slot->ac == nullptr) {
    redisAsyncContext* ac = redisAsyncConnect(client->host().c_str(), client->port());
    if (ac == nullptr || ac->err) {
      if (ac != nullptr) redisAsyncFree(ac);
      return nullptr;
    }
    ac->data = slot.get();
    redisLibeventAttach(ac, base_);
    redisAsyncSetConnectCallback(ac, [](const redisAsyncContext* c, int status) {
      if (status != REDIS_OK) static_cast<CommandConn*>(c->data)->ac = nullptr;  // freed by hiredis
    });
    redisAsyncSetDisconnectCallback(ac, [](const redisAsyncContext* c, int) {
      static_cast<CommandConn*>(c->data)->ac = nullptr;
    });
    redisEnableKeepAlive(&ac->c);
    slot->ac = ac;
  }
  return slot.get();
}

void PopHub::RunScript(const std::shared_ptr<infra::RedisClient>& client, const std::string& script,
                       std::vector<std::string> keys, std::function<void(bool ok, std::string error)> done) {
  auto it = tq_.scripts().find(script);
  if (client == nullptr || it == tq_.scripts().end()) {
    done(false, "no such script or server");
    return;
  }
  std::vector<std::string> argv = {"EVALSHA", it->second.sha1(), std::to_string(keys.size())};
  for (std::string& k : keys) argv.push_back(std::move(k));
  Post([this, client, argv = std::move(argv), done = std::move(done)]() mutable {
    CommandConn* conn = CommandConnTo(client);
    if (conn == nullptr) {
      done(false, "cannot connect to " + client->address());
      return;
    }
    std::vector<const char*> args;
    std::vector<size_t> lens;
    for (const std::string& a : argv) {
      args.push_back(a.data());
      lens.push_back(a.size());
    }
    auto* cb = new std::function<void(bool, std::string)>(std::move(done));
    const int sent = redisAsyncCommandArgv(
        conn->ac,
        [](redisAsyncContext*, void* r, void* arg) {
          std::unique_ptr<std::function<void(bool, std::string)>> fn(
              static_cast<std::function<void(bool, std::string)>*>(arg));
          auto* reply = static_cast<redisReply*>(r);
          if (reply == nullptr) {
            (*fn)(false, "connection lost");
          } else if (reply->type == REDIS_REPLY_ERROR) {
            (*fn)(false, std::string(reply->str, reply->len));
          } else {
            (*fn)(true, "");
          }
        },
        cb, static_cast<int>(args.size()), args.data(), lens.data());
    if (sent != REDIS_OK) {
      std::unique_ptr<std::function<void(bool, std::string)>> fn(cb);
      (*fn)(false, "connection lost");
    }
  });
}

PopHub::PopHub(infra::Taskqueue& tq) : tq_(tq) {
  base_ = event_base_new();
  CHECK(base_ != nullptr) << "cannot make the event loop";
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  PCHECK(wake_fd_ >= 0) << "eventfd";
  wake_event_ = event_new(
      base_, wake_fd_, EV_READ | EV_PERSIST,
      [](evutil_socket_t fd, short, void* arg) {
        uint64_t n;
        while (read(fd, &n, sizeof n) > 0) {
        }
        static_cast<PopHub*>(arg)->RunPosted();
      },
      this);
  event_add(wake_event_, nullptr);
  thread_ = std::thread([this] { Loop(); });
}

PopHub::~PopHub() {
  Post([this] {
    for (auto& b : live_) b->Stop();
    live_.clear();
    live_count_ = 0;
    for (auto& [address, conn] : commands_) {
      if (conn->ac != nullptr) redisAsyncFree(conn->ac);  // pending commands fail
    }
    event_base_loopbreak(base_);
  });
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  thread_.join();
  event_free(wake_event_);
  close(wake_fd_);
  event_base_free(base_);
}

void PopHub::Loop() { event_base_loop(base_, EVLOOP_NO_EXIT_ON_EMPTY); }

void PopHub::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    posted_.push_back(std::move(fn));
  }
  const uint64_t one = 1;
  while (write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void PopHub::RunPosted() {
  std::vector<std::function<void()>> batch;
  {
    std::lock_guard lock(mu_);
    batch.swap(posted_);
  }
  for (auto& fn : batch) fn();
}

std::shared_ptr<PopHub::Binding> PopHub::Bind(const std::string& queue, const std::string& group_suffix, Taker take) {
  // The proxy's queues are exclusive to this node: their notices come on
  // the node's own list of the group.
  auto b = std::make_shared<Binding>(*this, queue, absl::StrCat("q_of_q:", group_suffix, ":", tq_.GetNodeUuid()),
                                     std::move(take));
  Post([this, b] {
    live_.push_back(b);
    live_count_ = live_.size();
    b->Start();
  });
  return b;
}

bool PopHub::Unbind(const std::shared_ptr<Binding>& binding, std::chrono::milliseconds timeout,
                    std::vector<std::shared_ptr<infra::ServerSideTaskHandler>>* untaken) {
  if (binding == nullptr) return false;
  auto done = std::make_shared<std::promise<std::vector<std::shared_ptr<infra::ServerSideTaskHandler>>>>();
  auto result = done->get_future();
  Post([this, binding, done] {
    std::erase(live_, binding);
    live_count_ = live_.size();
    done->set_value(binding->Stop());
  });
  if (result.wait_for(timeout) != std::future_status::ready) return false;
  auto tasks = result.get();
  if (untaken != nullptr) *untaken = std::move(tasks);
  return true;
}

void PopHub::Wake(const std::shared_ptr<Binding>& binding) {
  Post([binding] { binding->Wake(); });
}

size_t PopHub::BoundForTest() { return live_count_; }

}  // namespace kuv::controller::serpcproxy
