#include "infra/taskqueue.h"

#include <glog/logging.h>
#include <google/protobuf/message.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <optional>
#include <tuple>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "infra/endpoints.h"
#include "infra/envelope.h"
#include "infra/logging.h"
#include "infra/taskqueue_texts.h"
#include "lua_scripts.pb.h"
#include "nlohmann/json.hpp"
#include "protobuf/lookup_checks.h"
#include "protobuf/pb_service_options.h"
#include "taskqueue.pb.h"
#include "utils/utf8.h"
#include "utils/uuid.h"
#include "utils/sleep.h"
#include "utils/log_safe.h"

namespace kuv::infra {
namespace {

using google::protobuf::Message;

constexpr int kDefaultScriptStorePort = 5001;
constexpr std::string_view kScriptStoreEndpoint = "SCRIPT_STORE";
constexpr int kDefaultTimeoutSecs = 10;

using utils::SleepFor;

// Header bytes are ISO 8859-1: each byte is the code point of that value.
std::string Latin1ToUtf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (unsigned char c : in) utils::AppendUtf8(c, &out);
  return out;
}

// The bytes a text parsed from Latin1ToUtf8 input stood for: each code point
// up to U+00FF is the byte of that value; one above (only an escape can
// write it) keeps its UTF-8 form.
std::string BytesOfLatin1Text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const size_t n = utils::DecodeUtf8(text, i, &cp);
    if (n == 0 || cp > 0xFF) {
      const size_t len = n == 0 ? 1 : n;
      out.append(text.substr(i, len));
      i += len;
      continue;
    }
    out.push_back(static_cast<char>(cp));
    i += n;
  }
  return out;
}

// A database notification's payload as its JSON. The notify script encodes
// the names and the key byte for byte, so a key that is not UTF-8 (an
// object's uuid can hold any bytes) gives JSON text that is not UTF-8
// either: such a payload is read byte for byte, each byte a character, and
// its texts turned back into the bytes they stood for (`bytes` set).
nlohmann::json ParseNotificationJson(std::string_view payload, bool* bytes) {
  *bytes = false;
  nlohmann::json n = nlohmann::json::parse(payload, nullptr, false);
  if (!n.is_discarded()) return n;
  n = nlohmann::json::parse(Latin1ToUtf8(payload), nullptr, false);
  *bytes = !n.is_discarded();
  return n;
}

// Longest part of an undecodable payload that its log line shows.
constexpr size_t kPayloadLogLimit = 256;

// A JSON number as a 32-bit integer, its fraction cut; none for a value
// that is no number or lies outside the range (a header or notification is
// outside input: its numbers may be anything JSON can write).
std::optional<int32_t> Int32Of(const nlohmann::json& v) {
  if (!v.is_number()) return std::nullopt;
  const double d = v.get<double>();
  if (!(d > -2147483649.0 && d < 2147483648.0)) return std::nullopt;
  return static_cast<int32_t>(d);
}

bool ParseInt(std::string_view s, int* out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Splits "/Service/Method"; both parts made of letters, digits and '_'.
bool SplitMethodKey(std::string_view key, std::string* service, std::string* method) {
  auto word = [](std::string_view w) {
    if (w.empty()) return false;
    for (char c : w) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
    }
    return true;
  };
  if (key.size() < 4 || key[0] != '/') return false;
  const size_t slash = key.find('/', 1);
  if (slash == std::string_view::npos) return false;
  const std::string_view s = key.substr(1, slash - 1), m = key.substr(slash + 1);
  if (!word(s) || !word(m)) return false;
  *service = std::string(s);
  *method = std::string(m);
  return true;
}

// The receive loop the calling thread runs, for the task handler.
struct CurrentLoop {
  // Set while one of the loop's threads runs a request itself; null for a
  // loop of one thread.
  std::atomic<bool>* running_one = nullptr;
  bool lone = false;  // the task being delivered is its batch's only one
  // The loop took running_one and a run slot before the dequeue, which
  // recorded the batch's only task begun: it runs on this thread at once.
  bool reserved = false;
};
thread_local CurrentLoop tl_loop;

// How long a worker that popped a notice may take to its dequeue before the
// queue is announced again.
constexpr std::chrono::milliseconds kNoticeInHandFor{500};

// How many queues one call of the sweep looks at.
constexpr size_t kSweepSlice = 256;
// How long a mark of a notice held by a worker that waits for room lives,
// and how often that worker renews it.
constexpr std::chrono::milliseconds kHeldMarkLife{3000};
constexpr std::chrono::milliseconds kHeldMarkRenew{500};

// The receive-loop thread that pops the notices of a node's own queues.
constexpr int kNoticesThread = 2;

// Tasks of a notification queue go to the notification callback, not to the
// RPC pool.
bool IsNotificationQueue(const std::string& queue) {
  std::optional<rpc::Service> entry = rpc::LoadQueue(queue.substr(0, queue.find(':')));
  if (!entry) entry = rpc::LoadQueue(queue);
  return entry && entry->qtype == rpc::QueueType::kNotification;
}

bool Serialize(const TaskBase& task, std::string* out, absl::Status* err) {
  if (!task.IsInitialized()) {
    *err = absl::FailedPreconditionError("missing required fields: " + task.InitializationErrorString());
    return false;
  }
  task.SerializeToString(out);
  return true;
}

}  // namespace

// How long a caller of the method waits for its reply: its "rpc_timeout"
// option, else the default.
int MethodTimeoutSecs(const std::string& service, const std::string& method) {
  int timeout = kDefaultTimeoutSecs;
  if (const std::string t = schema::GetServiceOption(service, method, "rpc_timeout"); !t.empty()) {
    ParseInt(t, &timeout);
  }
  return timeout;
}

uint32_t Djb2a(std::string_view name) {
  uint32_t h = 5381;
  for (char c : name) {
    if (c == '\0') break;
    h = (h * 33) ^ static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
  }
  return h;
}

// ---------------------------------------------------------------------------
// Server-side handler

ServerSideTaskHandler::ServerSideTaskHandler(Taskqueue* tq, std::unique_ptr<TaskBase> task,
                                             std::string queue, std::string label,
                                             std::shared_ptr<RedisClient> client)
    : tq_(tq), task_(std::move(task)), queue_(std::move(queue)), label_(std::move(label)),
      client_(std::move(client)) {}
ServerSideTaskHandler::~ServerSideTaskHandler() = default;
ServerSideTaskHandler::ServerSideTaskHandler(ServerSideTaskHandler&&) noexcept = default;
ServerSideTaskHandler& ServerSideTaskHandler::operator=(ServerSideTaskHandler&&) noexcept = default;

void ServerSideTaskHandler::SetTask(std::unique_ptr<TaskBase> task) { task_ = std::move(task); }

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

absl::Status ServerSideTaskHandler::EnqueueResponseAndDrop(const TaskBase& reply) const {
  std::string bytes;
  absl::Status err;
  if (!Serialize(reply, &bytes, &err)) {
    LOG(ERROR) << kSerializeTaskFailed << err.message();
    DropTask();
    return err;
  }
  const TaskRequestBase& req = task_ != nullptr ? task_->request() : TaskRequestBase::default_instance();
  const std::vector<std::string> response_keys = {req.callback_queue(), reply.uuid(), bytes,
                                                  std::to_string(req.timeout())};
  const std::vector<std::string> drop_keys = {queue_, task_ != nullptr ? task_->uuid() : "",
                                              tq_->GetNodeUuid(), tq_->RunId()};
  RedisPipeline pipeline = client_->Pipeline();
  absl::Status added = AddScript(pipeline, tq_->scripts(), kEnqueueResponseScript, response_keys);
  if (added.ok()) added = AddScript(pipeline, tq_->scripts(), kDropTaskScript, drop_keys);
  if (!added.ok()) {
    LOG(ERROR) << kEnqueueResponseFailed << label_ << kErrorWord << added.message();
    return added;
  }
  const auto results = pipeline.Exec();
  absl::Status sent = results[0].ok() || IsRedisNil(results[0].status()) ? absl::OkStatus() : results[0].status();
  if (!sent.ok()) LOG(ERROR) << kEnqueueResponseFailed << label_ << kErrorWord << sent.message();
  if (!results[1].ok() && !IsRedisNil(results[1].status())) {
    LOG(ERROR) << kDropTaskFailed << label_ << kErrorWord << results[1].status().message();
    if (task_ != nullptr) tq_->OweDrop(client_, label_, queue_, task_->uuid());
  }
  return sent;
}

void ServerSideTaskHandler::DropTask() const {
  const std::vector<std::string> keys = {queue_, task_ != nullptr ? task_->uuid() : "", tq_->GetNodeUuid(),
                                         tq_->RunId()};
  auto r = RunScript(*client_, tq_->scripts(), kDropTaskScript, keys);
  if (!r.ok() && !IsRedisNil(r.status())) {
    LOG(ERROR) << kDropTaskFailed << label_ << kErrorWord << r.status().message();
    if (task_ != nullptr) tq_->OweDrop(client_, label_, queue_, task_->uuid());
  }
}

std::string TaskBaseToString(const TaskBase* task) {
  std::string out = "\nTask";
  if (task == nullptr) return out + "\n\tNIL";
  absl::StrAppendFormat(&out, "\n\ttype: %s\n\ttask_uuid: %s\n\tsender_node_uuid: %s",
                        TaskType_Name(task->type()), task->uuid(), task->sender_node_uuid());
  switch (task->type()) {
    case TASK_TYPE_REQUEST:
    case TASK_TYPE_NOTIFICATION:
      absl::StrAppendFormat(&out, "\n\tmethod_name: %s\n\tcallback_queue: %s\n\ttransaction_uuid: %s",
                            task->request().method_name(), task->request().callback_queue(),
                            task->request().transaction_uuid());
      break;
    case TASK_TYPE_RESPONSE:
      absl::StrAppendFormat(&out, "\n\tmethod_name: %s\n\trequest_uuid: %s\n\tresponse_data: %d bytes",
                            task->response().method_name(), task->response().request_uuid(),
                            task->response().response_data().size());
      break;
    case TASK_TYPE_DB_NOTIFICATION:
      absl::StrAppendFormat(&out, "\n\tmethod_name: %s\n\tpb_name: %s\n\tpb_runtime_name: %s\n\tuuid: %s",
                            task->db_notification().method_name(), task->db_notification().pb_name(),
                            task->db_notification().pb_runtime_name(), task->db_notification().uuid());
      break;
  }
  return out;
}

std::string ServerSideTaskHandler::String() const {
  const std::string rule(74, '=');
  return absl::StrCat("\n", rule, "\nServerSideTaskHandler",
                      absl::StrFormat("\n\tqueue: %s\n\tredis_cl: %s db:0", queue_,
                                      client_ != nullptr ? client_->address() : ""),
                      TaskBaseToString(task_.get()), "\n", rule, "\n");
}

// ---------------------------------------------------------------------------
// Client-side handler

ClientSideTaskHandler::ClientSideTaskHandler(Taskqueue* tq, std::unique_ptr<TaskBase> task,
                                             std::string queue, bool exclusive, int timeout_secs)
    : tq_(tq), task_(std::move(task)), queue_(std::move(queue)), exclusive_(exclusive),
      timeout_secs_(timeout_secs) {
  Taskqueue::Shard shard = tq_->ShardOf(queue_);
  client_ = std::move(shard.client);
  label_ = std::move(shard.label);
}
ClientSideTaskHandler::~ClientSideTaskHandler() = default;

absl::Status ClientSideTaskHandler::EnqueueTask() const {
  std::string bytes;
  absl::Status err;
  if (!Serialize(*task_, &bytes, &err)) {
    LOG(ERROR) << kSerializeTaskFailed << err.message();
    return err;
  }
  const std::vector<std::string> keys = {queue_, exclusive_ ? "1" : "0", "0", task_->uuid(), bytes, "", "0"};
  auto r = RunScript(*client_, tq_->scripts(), kEnqueueTaskScript, keys);
  if (!r.ok() && !IsRedisNil(r.status())) {
    LOG(ERROR) << absl::StrFormat(kEnqueueTaskFailed, utils::LogSafe(queue_), label_, r.status().message());
    return r.status();
  }
  return absl::OkStatus();
}

absl::StatusOr<std::unique_ptr<TaskBase>> ClientSideTaskHandler::WaitForResponse() const {
  if (task_->type() == TASK_TYPE_NOTIFICATION) LOG(INFO) << kWaitOnNotification;
  const std::vector<std::string> list = {absl::StrFormat(kQueueList, task_->request().callback_queue())};
  auto popped = client_->BRPop(list, std::chrono::seconds(timeout_secs_));
  if (!popped.ok()) {
    LOG(ERROR) << kBrpopFailedClient << popped.status().message();
    return popped.status();
  }
  return DecodeReplyTask(popped->second);
}

absl::StatusOr<LuaScripts> DecodeScriptIndex(std::string_view index) {
  LuaScripts listed;
  if (index.size() > static_cast<size_t>(INT_MAX) ||
      !listed.ParseFromArray(index.data(), static_cast<int>(index.size()))) {
    LOG(ERROR) << kLuaHashUnmarshal;
    return absl::DataLossError("cannot parse lua_script_hash");
  }
  return listed;
}

absl::StatusOr<std::unique_ptr<TaskBase>> DecodeReplyTask(std::string_view bytes) {
  auto reply = std::make_unique<TaskBase>();
  if (bytes.size() > static_cast<size_t>(INT_MAX) ||
      !reply->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    absl::Status err = absl::DataLossError("cannot parse the reply task");
    LOG(ERROR) << kReplyUnmarshalFailed << err.message();
    return err;
  }
  return reply;
}

// ---------------------------------------------------------------------------
// Taskqueue

// Room in the RPC pool: how many more popped requests it can start or queue
// now. A popping thread takes room before its dequeue and each task gives
// its share back when it is done, so tasks never wait in a loop's hands for
// the pool.
class Taskqueue::PoolRoom {
 public:
  explicit PoolRoom(int free) : free_(free) {}

  // Waits until there is room for one task; false on stop.
  bool Wait(std::stop_token stop) {
    std::unique_lock lock(mu_);
    return cv_.wait(lock, stop, [this] { return free_ > 0; });
  }
  // Takes room for up to most tasks, at least one, when there is any now;
  // 0 otherwise.
  int TryTake(int most) {
    std::lock_guard lock(mu_);
    return TakeLocked(most);
  }
  // The same, waiting up to `wait` for room; 0 when none came, or on stop.
  int TakeFor(int most, std::chrono::milliseconds wait, std::stop_token stop) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, stop, wait, [this] { return free_ > 0; })) return 0;
    return TakeLocked(most);
  }
  void Give(int n) {
    if (n <= 0) return;
    {
      std::lock_guard lock(mu_);
      free_ += n;
    }
    cv_.notify_all();
  }

 private:
  int TakeLocked(int most) {
    const int n = std::min(most, free_);
    free_ -= std::max(n, 0);
    return std::max(n, 0);
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  int free_;  // under mu_
};

// Pops on one client that failed since one last worked, and when the next
// failure is logged.
struct Taskqueue::PopFailures {
  std::mutex mu;
  int failed = 0;                                    // under mu
  std::chrono::steady_clock::time_point next_log;  // under mu

  // Counts a failed pop; whether it is the one to log.
  bool Failed(std::chrono::milliseconds log_every) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu);
    if (failed++ > 0 && now < next_log) return false;
    next_log = now + log_every;
    return true;
  }
  // A pop worked: how many had failed before it (0 when none had, or when
  // another loop has already said that the client works again).
  int Worked() {
    std::lock_guard lock(mu);
    return std::exchange(failed, 0);
  }
};

struct Taskqueue::Loop {
  std::shared_ptr<RedisClient> client;
  std::string label;
  std::string group;
  bool killable = false;
  TaskCallback callback;
  bool runs_tasks = false;  // the callback is RunTask
  // The kill record: signalled once the loop has ended (room for one).
  std::shared_ptr<utils::Channel<int>> ended = std::make_shared<utils::Channel<int>>(1);
  // Whether a kill of the queue names this loop: only the latest bind of a
  // {client, queue} is named.
  std::atomic<bool> kill_recorded{true};
  std::atomic<bool> finished{false};
  // Loops that serve requests pop on two threads; one of them at a time may
  // run a lone request itself, while the other goes on popping.
  std::atomic<bool> running_one{false};
  // The rest of each thread's batch, still to be handed to the callback:
  // a stop whose deadline passes while a callback holds the thread puts it
  // back on its queue.
  struct Batch {
    std::mutex mu;
    std::string queue;             // under mu
    std::deque<RedisReply> left;   // under mu
  };
  Batch batches[kNoticesThread + 1];  // by thread: the two that pop calls, then the notices one
  // The last error of the look for queues left without a notice.
  std::mutex sweep_mu;
  std::string sweep_error;  // under sweep_mu
  // Shared by every loop on the same client.
  std::shared_ptr<PopFailures> pop_failures;
  std::jthread second;
  std::jthread notices;  // pops the notices of this node's own (notification) queues
  std::jthread thread;   // its stop is the kill of this loop alone

  void RequestStop() {
    thread.request_stop();
    second.request_stop();
    notices.request_stop();
  }
};

// A task that RunTask took on, from then until its reply, its drop or its
// hand-back; exactly one of the serving side and the stop ends it.
struct Taskqueue::Held {
  uint64_t id = 0;
  std::shared_ptr<ServerSideTaskHandler> handler;
  bool reply_expected = false;  // a call whose caller waits for the reply
  std::atomic<bool> settled{false};

  // True for the one side that may end the task.
  bool Claim() { return !settled.exchange(true); }
};

Taskqueue::Taskqueue(const TaskqueueOptions& options)
    : options_(options),
      queues_marker_(absl::StrFormat(kQueuesMarker, options.node_uuid)),
      run_id_(utils::Uuid4()),
      run_slots_(std::make_unique<std::counting_semaphore<>>(std::max(1, options.rpc_workers))),
      room_(std::make_shared<PoolRoom>(std::max(1, DequeueLimit(options)))),
      notif_pool_(std::make_unique<utils::KeyedWorkerPool>(std::max(1, options.notification_workers),
                                                            std::max<size_t>(1, options.notification_queue))),
      rpc_pool_(std::make_unique<utils::WorkerPool>(options.rpc_workers, options.rpc_queue)) {}

Taskqueue::~Taskqueue() {
  serving_stop_.request_stop();
  std::vector<std::unique_ptr<Loop>> loops;
  {
    std::lock_guard lock(loops_mu_);
    loops.swap(loops_);
  }
  for (auto& l : loops) l->RequestStop();
  loops.clear();  // joins
  // Gone with its owner: a successor in the same process need not wait.
  GiveLease();
  notif_pool_->Close();
  rpc_pool_->Close();
}

absl::StatusOr<std::unique_ptr<Taskqueue>> Taskqueue::Create(const TaskqueueOptions& options,
                                                             TaskqueueDiscovery& discovery) {
  std::unique_ptr<Taskqueue> tq(new Taskqueue(options));
  RedisClientOptions client_options = options.client;

  // The shards: the up nodes of "taskqueue" and the ports of its processes.
  std::vector<std::string> addresses, ports;
  for (int i = 0;; ++i) {
    ServiceNodes nodes = discovery.GetServiceNodes(kTaskqueueService);
    LOG(INFO) << "taskqueue nodes: [" << absl::StrJoin(nodes.node_ips, " ") << "] ports: ["
              << absl::StrJoin(nodes.ports, " ") << "]";
    if (nodes.node_ips.empty() && nodes.ports.empty()) {
      addresses = {"localhost"};
      ports = {"5035"};
      break;
    }
    if (!nodes.node_ips.empty()) {
      addresses = std::move(nodes.node_ips);
      ports = std::move(nodes.ports);
      break;
    }
    if (i + 1 >= options.tries) {
      return absl::UnavailableError(absl::StrCat(kNeverReceivedTaskqueueIps, " from the cluster state"));
    }
    SleepFor(options.retry_delay);
  }

  // The script store and the scripts.
  const int store_port = options.script_store_port != 0
                             ? options.script_store_port
                             : PortFor(kScriptStoreEndpoint, kDefaultScriptStorePort);
  std::string index;
  for (int i = 0;; ++i) {
    const std::string host = discovery.GetIpOfServiceMaster(kScriptStoreService);
    client_options.pool_size = 0;
    RedisClientAndPing store = MakeRedisClient(host, store_port, client_options);
    // The strict client's failure.
    if (!store.ping.ok()) return absl::UnavailableError(absl::StrCat("script store ", store.ping.message()));
    auto got = store.client->Get("lua_script_hash");
    if (got.ok()) {
      tq->script_store_ = std::move(store.client);
      index = std::move(*got);
      break;
    }
    if (IsRedisNil(got.status())) {
      LOG(ERROR) << kLuaHashMissing;
    } else {
      LOG(ERROR) << got.status().message();
    }
    if (i + 1 >= options.tries) {
      return absl::UnavailableError(
          absl::StrFormat("%s (script store redis %s:%d: %s)", kNeverGotRedis5001, host, store_port, got.status().message()));
    }
    SleepFor(options.retry_delay);
  }
  absl::StatusOr<LuaScripts> listed = DecodeScriptIndex(index);
  if (!listed.ok()) return listed.status();
  for (const LuaScript& s : listed->scripts()) {
    tq->scripts_.hashes[s.name()] = s.hash();
    auto source = tq->script_store_->Get("script:" + s.name());
    if (!source.ok()) {
      LOG(ERROR) << kCouldNotGetScript << s.name();
      return source.status();
    }
    tq->scripts_.scripts.insert_or_assign(s.name(), RedisScript(std::move(*source)));
  }
  tq->all_[tq->script_store_->address()] = tq->script_store_;

  // The shard clients, every port of every address; those that answer.
  client_options.pool_size = options.pool_size;
  std::vector<std::string> down;  // the shards that did not answer, with their errors
  for (const std::string& address : addresses) {
    for (const std::string& port_text : ports) {
      int port = 0;
      if (!ParseInt(port_text, &port)) continue;
      RedisClientAndPing shard = MakeRedisClient(address, port, client_options);
      if (!shard.ping.ok()) {
        down.push_back(std::string(shard.ping.message()));
        continue;
      }
      tq->all_[shard.client->address()] = shard.client;
      tq->shards_.push_back({shard.client, shard.client->address()});
    }
  }
  if (tq->shards_.empty()) {
    return absl::UnavailableError(absl::StrFormat("%s (task-queue %s)", kTaskqueueNotUp,
                                                  down.empty() ? "redis: no shard listed" : absl::StrJoin(down, "; ")));
  }
  // A label names the client that all_ holds under it; an earlier client of
  // a repeated address has none.
  for (Shard& s : tq->shards_) {
    if (tq->all_[s.label] != s.client) s.label.clear();
  }
  for (const auto& [label, client] : tq->all_) tq->leases_[client.get()] = std::make_unique<ClientLease>();
  schema::CheckLookupTablesPopulated();
  return tq;
}

Taskqueue::Shard Taskqueue::ShardOf(std::string_view queue) const {
  return shards_[Djb2a(queue) % shards_.size()];
}

std::pair<std::string, std::string> Taskqueue::GetResponseQueueName() const {
  std::string txn = utils::Uuid4();
  std::string queue = absl::StrFormat(kResponseQueue, options_.node_uuid, txn);
  return {std::move(txn), std::move(queue)};
}

absl::Status Taskqueue::Invoke(const rpc::CallContext& ctx, std::string_view method_key,
                               const Message& request, Message* reply) {
  std::string se_uuid, exclusive;
  if (auto it = ctx.metadata.find("uuid"); it != ctx.metadata.end()) se_uuid = it->second;
  if (auto it = ctx.metadata.find("exclusive"); it != ctx.metadata.end()) exclusive = it->second;
  const bool excl = absl::AsciiStrToLower(exclusive) == "true";

  std::string service, method;
  SplitMethodKey(method_key, &service, &method);
  const std::string queue = schema::GetServiceOption(service, method, "q_name");
  const std::string output = schema::GetServiceOption(service, method, "output_type");
  const int timeout = MethodTimeoutSecs(service, method);
  const std::string target = se_uuid.empty() ? queue : absl::StrCat(queue, ":", se_uuid);
  auto [txn, response_queue] = GetResponseQueueName();

  auto task = std::make_unique<TaskBase>();
  task->set_uuid(utils::Uuid4());
  task->set_sender_node_uuid(options_.node_uuid);
  const bool one_way = output == kVoidResponse;
  task->set_type(one_way ? TASK_TYPE_NOTIFICATION : TASK_TYPE_REQUEST);
  TaskRequestBase* req = task->mutable_request();
  req->set_method(0);
  req->set_method_name(method);
  auto envelope = ProtobufSerialize(&request);
  if (!envelope.ok()) {
    LOG(ERROR) << kInvokeSerializeFailed << envelope.status().message();
    return envelope.status();
  }
  req->set_request_data(std::move(*envelope));
  req->set_transaction_uuid(txn);
  req->set_callback_queue(response_queue);

  ClientSideTaskHandler handler(this, std::move(task), target, excl, timeout);
  if (absl::Status st = handler.EnqueueTask(); !st.ok()) return st;
  if (one_way) return absl::OkStatus();
  auto answer = handler.WaitForResponse();
  if (!answer.ok()) return answer.status();
  const std::string& data = (*answer)->response().response_data();
  if (!data.empty() && data[0] == kStoppedReplyMarker) {
    return absl::UnavailableError(utils::LogSafe(std::string_view(data).substr(1, 200)));
  }
  return ProtobufParse(data, reply);
}

absl::Status Taskqueue::CreateQueueOn(RedisClient& client, std::string_view queue, const CreatedQueue& how) {
  const std::vector<std::string> keys = {std::string(queue), how.group_suffix, how.exclusive ? "1" : "0",
                                         options_.node_uuid};
  auto r = RunScript(client, scripts(), kCreateQueueScript, keys);
  if (!r.ok() && !IsRedisNil(r.status())) return r.status();
  return absl::OkStatus();
}

absl::Status Taskqueue::CreateQueue(std::string_view queue, std::string_view group_suffix, bool exclusive) {
  const CreatedQueue how{std::string(group_suffix), exclusive};
  {
    // Remembered first: a redis that restarts empty gets it again.
    std::lock_guard lock(created_mu_);
    created_.insert_or_assign(std::string(queue), how);
  }
  for (const auto& [label, client] : all_) {
    absl::Status st = CreateQueueOn(*client, queue, how);
    if (st.ok()) st = client->Set(queues_marker_, "1");
    if (!st.ok()) {
      LOG(ERROR) << kQueueCreationFailed << label << kErrorWord << st.message();
      Fatal(std::string(st.message()));
    }
  }
  return absl::OkStatus();
}

bool Taskqueue::EnsureQueues(const std::shared_ptr<RedisClient>& client, const std::string& label) {
  auto held = client->Do({"EXISTS", queues_marker_});
  if (!held.ok()) return false;
  if (held->integer > 0) return true;
  std::lock_guard lock(recreate_mu_);
  held = client->Do({"EXISTS", queues_marker_});  // another loop of the client may have done it
  if (!held.ok()) return false;
  if (held->integer > 0) return true;
  std::map<std::string, CreatedQueue, std::less<>> queues;
  {
    std::lock_guard created(created_mu_);
    queues = created_;
  }
  if (queues.empty()) return true;
  const auto now = std::chrono::steady_clock::now();
  auto [failure, first] = recreate_failure_.try_emplace(label);
  if (first) {
    LOG(WARNING) << absl::StrFormat(kQueuesLost, label, queues.size());
  } else if (now < failure->second.next) {
    return false;  // the pause after a failed round: no store is asked meanwhile
  }
  // A failed round: one line, then a pause before the next.
  RecreateRound& round = failure->second;
  const auto failed = [&](const absl::FormatSpec<std::string, int64_t, absl::string_view>& text,
                          const absl::Status& st) {
    const std::chrono::milliseconds pause = round.pause.Next();
    round.next = now + pause;
    LOG(ERROR) << absl::StrFormat(text, label, int64_t{pause.count()}, st.message());
    return false;
  };
  for (const auto& [queue, how] : queues) {
    if (absl::Status st = CreateQueueOn(*client, queue, how); !st.ok()) {
      return failed(kQueuesRecreateFailed, absl::Status(st.code(), absl::StrFormat("script %s: %s", kCreateQueueScript, st.message())));
    }
  }
  std::vector<RestoreHook> hooks;
  {
    std::lock_guard lock_hooks(hooks_mu_);
    hooks = restore_hooks_;
  }
  for (const RestoreHook& hook : hooks) {
    if (absl::Status st = hook(); !st.ok()) return failed(kRestoreHookFailed, st);
  }
  if (!client->Set(queues_marker_, "1").ok()) return false;
  recreate_failure_.erase(failure);
  LOG(WARNING) << absl::StrFormat(kQueuesRecreated, label);
  return true;
}

void Taskqueue::DeleteQueue(std::string_view queue) {
  {
    std::lock_guard lock(created_mu_);
    if (auto it = created_.find(queue); it != created_.end()) created_.erase(it);
  }
  const std::vector<std::string> keys = {std::string(queue)};
  for (const auto& [label, client] : all_) {
    auto r = RunScript(*client, scripts(), kDeleteQueueScript, keys);
    if (!r.ok() && !IsRedisNil(r.status())) {
      LOG(ERROR) << kQueueDeletionFailed << label << kErrorWord << r.status().message();
    }
  }
}

void Taskqueue::Run() {
  // Before any loop takes a task.
  RestoreTaken();
  for (const auto& [group, entries] : rpc::QueueGroups()) {
    for (const auto& [queue, entry] : entries) {
      // A queue that cannot be created ends the process inside CreateQueue.
      CreateQueue(queue, absl::StrCat(group, "-", options_.module_uuid),
                  entry.qtype == rpc::QueueType::kNotification)
          .IgnoreError();
    }
  }
  std::call_once(loops_started_, [this] {
    for (const auto& [group, entries] : rpc::QueueGroups()) {
      for (const auto& [label, client] : all_) {
        StartLoop(client, label, group, false, [this](ServerSideTaskHandler h) { RunTask(std::move(h)); },
                  /*runs_tasks=*/true);
      }
    }
  });
}

std::string Taskqueue::NextDequeueSeq() { return absl::StrCat(run_id_, ":", ++dequeue_seq_); }

bool Taskqueue::EnsureRestored(const std::shared_ptr<RedisClient>& client, const std::string& label,
                               int64_t* put_back, int64_t* begun) {
  std::lock_guard lock(restored_mu_);
  bool& done = restored_[client.get()];
  if (done) return true;
  if (lease_lost_ || lease_given_) return false;
  // This run's lease on the store first: what goes back is then held by no
  // run that still runs (the script checks it again).
  {
    // The client all_ holds for the address: a repeated shard address has
    // one lease.
    auto canonical = all_.find(client->address());
    const std::shared_ptr<RedisClient>& leased = canonical != all_.end() ? canonical->second : client;
    std::lock_guard lease_lock(lease_mu_);
    int64_t left = 0;
    switch (LeaseOn(leased, label, &left)) {
      case LeaseVerdict::kHeld:
        break;
      case LeaseVerdict::kLost:
        MarkLeaseLost(label);
        return false;
      case LeaseVerdict::kOther:
        LOG(ERROR) << absl::StrFormat(kLeaseHeldElsewhere, label, utils::LogSafe(options_.node_uuid));
        return false;
      case LeaseVerdict::kError:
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
  done = true;
  return true;
}

bool Taskqueue::RestoredOn(const RedisClient* client) {
  std::lock_guard lock(restored_mu_);
  auto it = restored_.find(client);
  return it != restored_.end() && it->second;
}

bool Taskqueue::RestoreOn(const std::shared_ptr<RedisClient>& client, const std::string& label) {
  int64_t put_back = 0, begun = 0;
  const bool done = EnsureRestored(client, label, &put_back, &begun);
  if (put_back > 0 || begun > 0) LOG(WARNING) << absl::StrFormat(kRestoredTaken, put_back, begun);
  return done;
}

Taskqueue::LeaseVerdict Taskqueue::LeaseOn(const std::shared_ptr<RedisClient>& client, const std::string& label,
                                           int64_t* ms_left) {
  auto it = leases_.find(client.get());
  if (it == leases_.end()) return LeaseVerdict::kError;
  ClientLease& on = *it->second;
  // Counted from before the round trip: the store's lease lapses no earlier.
  const auto sent = std::chrono::steady_clock::now();
  const std::vector<std::string> keys = {options_.node_uuid, run_id_, std::to_string(options_.lease.count()), on.gen};
  auto r = RunScript(*client, scripts(), kTakeLeaseScript, keys);
  if (r.ok() && (r->kind != RedisReply::Kind::kArray || r->elements.size() != 2 ||
                 r->elements[0].kind != RedisReply::Kind::kInteger)) {
    r = absl::InternalError("reply is not a verdict and a count");
  }
  if (!r.ok()) {
    if (!std::exchange(on.failing, true)) {
      LOG(ERROR) << absl::StrFormat(kLeaseFailing, utils::LogSafe(options_.node_uuid), label,
                                    int64_t{options_.lease_renew.count()}, r.status().message());
    }
    return LeaseVerdict::kError;
  }
  on.failing = false;
  const RedisReply& count = r->elements[1];
  const std::string count_text = count.kind == RedisReply::Kind::kInteger ? std::to_string(count.integer) : count.str;
  switch (r->elements[0].integer) {
    case 2:
      LOG(WARNING) << absl::StrFormat(kLeaseRetaken, utils::LogSafe(options_.node_uuid), label);
      [[fallthrough]];
    case 1:
      on.gen = count_text;
      on.confirmed_ns = sent.time_since_epoch().count();
      return LeaseVerdict::kHeld;
    case 0: {
      int left = 0;
      if (!ParseInt(count_text, &left)) left = 0;
      *ms_left = left;
      return LeaseVerdict::kOther;
    }
    default:
      return LeaseVerdict::kLost;
  }
}

void Taskqueue::MarkLeaseLost(const std::string& label) {
  if (lease_lost_.exchange(true)) return;
  LOG(ERROR) << absl::StrFormat(kLeaseLost, utils::LogSafe(options_.node_uuid), label);
}

absl::Status Taskqueue::TakeLease() {
  if (lease_taken_) return absl::OkStatus();
  const auto wait_most = options_.lease + options_.lease_renew;
  std::optional<std::chrono::steady_clock::time_point> waiting_since;
  for (;;) {
    bool other = false;
    {
      std::lock_guard lock(lease_mu_);
      for (const auto& [label, client] : all_) {
        int64_t left = 0;
        // A store that does not answer now is leased at its put-back.
        if (LeaseOn(client, label, &left) != LeaseVerdict::kOther) continue;
        if (!other && !waiting_since.has_value()) {
          LOG(WARNING) << absl::StrFormat(kLeaseWait, utils::LogSafe(options_.node_uuid), label, left,
                                          int64_t{wait_most.count()});
        }
        other = true;
      }
    }
    if (!other) break;
    const auto now = std::chrono::steady_clock::now();
    if (!waiting_since.has_value()) waiting_since = now;
    if (now - *waiting_since >= wait_most) {
      // What this run took meanwhile goes back to the one that holds the rest.
      GiveLease();
      return absl::FailedPreconditionError(
          absl::StrFormat(kLeaseInUse, utils::LogSafe(options_.node_uuid), int64_t{wait_most.count()}));
    }
    SleepFor(std::min<std::chrono::milliseconds>(std::chrono::milliseconds(250), options_.lease / 4));
  }
  lease_taken_ = true;
  StartLeaseRenewer();
  return absl::OkStatus();
}

void Taskqueue::GiveLease() {
  if (lease_given_.exchange(true)) return;
  lease_renewer_.request_stop();
  if (lease_renewer_.joinable() && lease_renewer_.get_id() != std::this_thread::get_id()) lease_renewer_.join();
  std::lock_guard lock(lease_mu_);
  for (const auto& [label, client] : all_) {
    auto it = leases_.find(client.get());
    if (it == leases_.end() || it->second->gen.empty()) continue;
    const std::vector<std::string> keys = {options_.node_uuid, run_id_};
    auto r = RunScript(*client, scripts(), kGiveLeaseScript, keys);
    // Not given up: it lapses by itself, and a successor waits until then.
    if (!r.ok() && !IsRedisNil(r.status())) VLOG(1) << "give_lease on " << label << ": " << r.status().message();
  }
}

bool Taskqueue::LeaseHolds(const std::shared_ptr<RedisClient>& client, const std::string& label) {
  if (lease_lost_) return false;
  if (!lease_taken_ || client == nullptr) return true;
  auto canonical = all_.find(client->address());
  const std::shared_ptr<RedisClient>& leased = canonical != all_.end() ? canonical->second : client;
  auto it = leases_.find(leased.get());
  if (it == leases_.end()) return true;
  const auto confirmed = std::chrono::steady_clock::time_point(
      std::chrono::steady_clock::duration(it->second->confirmed_ns.load()));
  // Confirmed lately: no other run can have taken it since.
  if (std::chrono::steady_clock::now() - confirmed < options_.lease * 4 / 5) return true;
  // A renewal under way answers for it. One that has just begun (this
  // process may just have been resumed, and the renewal tells whether
  // another run took over meanwhile) is waited for a little; one that has
  // been under way longer waits on a stalled store, which must not hold
  // every task up. Otherwise the store is asked now.
  std::unique_lock lock(lease_mu_, std::try_to_lock);
  if (!lock.owns_lock()) {
    const int64_t stale = it->second->confirmed_ns.load();
    const auto until = std::chrono::steady_clock::time_point(
                           std::chrono::steady_clock::duration(renewal_began_ns_.load())) +
                       kRenewalVerdictWait;
    while (!lease_lost_ && it->second->confirmed_ns.load() == stale && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return !lease_lost_;
  }
  if (it->second->gen.empty()) return !lease_lost_;
  int64_t left = 0;
  const LeaseVerdict v = LeaseOn(leased, label, &left);
  if (v == LeaseVerdict::kLost || v == LeaseVerdict::kOther) MarkLeaseLost(label);
  return !lease_lost_;
}

bool Taskqueue::LeaseHoldsEverywhere() {
  if (lease_lost_) return false;
  if (!lease_taken_) return true;
  for (const auto& [label, client] : all_) {
    if (!LeaseHolds(client, label)) return false;
  }
  return true;
}

void Taskqueue::StartLeaseRenewer() {
  std::call_once(renewer_started_, [this] {
    try {
      lease_renewer_ = std::jthread([this](std::stop_token stop) { RenewLeases(stop); });
    } catch (const std::system_error& e) {
      // The tasks' own checks renew it while they run.
      LOG(ERROR) << absl::StrFormat(kLeaseRenewerFailed, e.what());
    }
  });
}

void Taskqueue::RenewLeases(std::stop_token stop) {
  while (!stop.stop_requested() && !lease_lost_) {
    SleepFor(options_.lease_renew, stop);
    if (stop.stop_requested()) break;
    std::lock_guard lock(lease_mu_);
    renewal_began_ns_ = std::chrono::steady_clock::now().time_since_epoch().count();
    for (const auto& [label, client] : all_) {
      auto it = leases_.find(client.get());
      // A store not leased yet is leased by its put-back.
      if (it == leases_.end() || it->second->gen.empty()) continue;
      int64_t left = 0;
      const LeaseVerdict v = LeaseOn(client, label, &left);
      if (v == LeaseVerdict::kLost || v == LeaseVerdict::kOther) {
        MarkLeaseLost(label);
        break;
      }
    }
  }
}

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

bool Taskqueue::BeginCall(const ServerSideTaskHandler& handler, std::chrono::steady_clock::time_point until) {
  const TaskBase& task = *handler.GetTask();
  const std::vector<std::string> keys = {handler.GetQueue(), task.uuid(), options_.node_uuid, run_id_};
  utils::Backoff pause(std::chrono::milliseconds(50), std::chrono::milliseconds(1000));
  const std::stop_token stop = serving_stop_.get_token();
  for (;;) {
    auto r = RunScript(*handler.GetCl(), scripts(), kBeginTaskScript, keys);
    if (r.ok() && r->kind == RedisReply::Kind::kInteger) {
      if (r->integer == 1) return true;
      LOG(WARNING) << absl::StrFormat(kNotHeldAnyMore, utils::LogSafe(task.uuid()), utils::LogSafe(handler.GetQueue()));
      return false;
    }
    const absl::Status err = r.ok() ? absl::InternalError("reply is not a number") : r.status();
    if (std::chrono::steady_clock::now() >= until || stop.stop_requested()) {
      LOG(ERROR) << absl::StrFormat(kBeginFailed, handler.GetAddr(), utils::LogSafe(task.uuid()),
                                    utils::LogSafe(handler.GetQueue()), err.message());
      // Its caller has stopped waiting: acknowledged once redis is back, so
      // that no later run takes it up.
      OweDrop(handler.GetCl(), handler.GetAddr(), handler.GetQueue(), task.uuid());
      return false;
    }
    SleepFor(pause.Next(), stop);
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

void Taskqueue::RetryOwedDrops(Loop* loop) {
  std::vector<OwedDrop> drops;
  {
    std::lock_guard lock(owed_mu_);
    auto it = owed_.find(loop->client.get());
    if (it == owed_.end() || it->second.drops.empty()) return;
    drops.swap(it->second.drops);
  }
  // All in one round trip; a second drop of one task changes nothing.
  RedisPipeline pipeline = loop->client->Pipeline();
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
  OwedDrops& owed = owed_[loop->client.get()];
  const auto now = std::chrono::steady_clock::now();
  if (now >= owed.next_log) {
    owed.next_log = now + options_.pop_failure_log_every;
    LOG(ERROR) << absl::StrFormat(kDropsOwed, loop->label, again.size() + owed.drops.size(), last.message());
  }
  owed.drops.insert(owed.drops.begin(), std::make_move_iterator(again.begin()), std::make_move_iterator(again.end()));
}

void Taskqueue::BrpopTask(std::string_view group, TaskCallback callback) {
  for (const auto& [label, client] : all_) StartLoop(client, label, std::string(group), false, callback);
}

void Taskqueue::BrpopTaskOnQueue(std::string_view queue, TaskCallback callback) {
  Shard shard = ShardOf(queue);
  StartLoop(shard.client, shard.label, std::string(queue), true, std::move(callback));
}

void Taskqueue::StartLoop(std::shared_ptr<RedisClient> client, std::string label, std::string group,
                          bool killable, TaskCallback callback, bool runs_tasks) {
  auto loop = std::make_unique<Loop>();
  loop->runs_tasks = runs_tasks;
  loop->client = std::move(client);
  loop->label = std::move(label);
  loop->group = std::move(group);
  loop->killable = killable;
  loop->callback = std::move(callback);
  Loop* raw = loop.get();
  std::vector<std::unique_ptr<Loop>> finished;  // joined outside the lock
  std::lock_guard lock(loops_mu_);
  // A stopping worker takes no task any more: no new loop either.
  if (stopping_) return;
  std::shared_ptr<PopFailures>& failures = pop_failures_[raw->client.get()];
  if (failures == nullptr) failures = std::make_shared<PopFailures>();
  raw->pop_failures = failures;
  // A new loop replaces the kill record of an earlier one of the same key;
  // loops that ended after a kill that timed out are let go.
  for (auto it = loops_.begin(); it != loops_.end();) {
    if ((*it)->client == raw->client && (*it)->group == raw->group) (*it)->kill_recorded = false;
    if ((*it)->finished) {
      finished.push_back(std::move(*it));
      it = loops_.erase(it);
    } else {
      ++it;
    }
  }
  if (!killable) {
    raw->second = std::jthread([this, raw](std::stop_token stop) { ReceiveLoop(stop, raw, 1); });
    raw->notices = std::jthread([this, raw](std::stop_token stop) { ReceiveLoop(stop, raw, kNoticesThread); });
  }
  raw->thread = std::jthread([this, raw](std::stop_token stop) { ReceiveLoop(stop, raw, 0); });
  loops_.push_back(std::move(loop));
}

bool Taskqueue::KillBrpopTaskOnQueue(std::string_view queue, std::chrono::milliseconds timeout) {
  Shard shard = ShardOf(queue);
  std::shared_ptr<utils::Channel<int>> ended;
  {
    std::lock_guard lock(loops_mu_);
    for (auto& l : loops_) {
      if (l->client == shard.client && l->group == queue && l->kill_recorded && l->killable) {
        ended = l->ended;
        // This loop, and no other bind of the queue, ends: at its next pop,
        // or as soon as its callback returns.
        l->thread.request_stop();
      }
    }
  }
  if (ended == nullptr) {
    LOG(ERROR) << absl::StrFormat(kNoKillChannel, utils::LogSafe(queue));
    return false;
  }
  // Wakes the loop from its pop.
  shard.client->RPush(absl::StrFormat(kKillList, queue), "0").IgnoreError();
  std::optional<int> signal;
  if (ended->PopUntil(signal, std::chrono::steady_clock::now() + timeout) != utils::ChannelStatus::kOk) {
    LOG(ERROR) << kKillTimedOut;
    return false;
  }
  // The loop has ended: forget it, so that binding and unbinding a queue
  // over and over leaves no finished threads behind.
  std::unique_ptr<Loop> finished;
  {
    std::lock_guard lock(loops_mu_);
    for (auto it = loops_.begin(); it != loops_.end(); ++it) {
      if ((*it)->ended == ended) {
        finished = std::move(*it);
        loops_.erase(it);
        break;
      }
    }
  }
  return true;  // `finished` joins its thread, which has returned or is returning
}

void Taskqueue::AnnounceWaiting(Loop* loop, std::chrono::milliseconds min_age, const std::string* only) {
  std::vector<std::string> queues;
  if (only != nullptr) {
    queues.push_back(*only);
  } else {
    const std::string suffix = absl::StrCat(loop->group, "-", options_.module_uuid);
    std::lock_guard lock(created_mu_);
    for (const auto& [queue, how] : created_) {
      if (how.group_suffix == suffix) queues.push_back(queue);
    }
  }
  // A slice of the queues per call, so that no call holds redis for long
  // whatever the number of queues.
  int64_t lost = 0, missing = 0;
  std::vector<std::string> keys;
  for (size_t at = 0; at < queues.size(); at += kSweepSlice) {
    keys.assign({std::to_string(min_age.count())});
    const size_t end = std::min(queues.size(), at + kSweepSlice);
    keys.insert(keys.end(), queues.begin() + static_cast<std::ptrdiff_t>(at), queues.begin() + static_cast<std::ptrdiff_t>(end));
    auto sent = RunScript(*loop->client, scripts(), kAnnounceWaitingScript, keys);
    if (sent.ok() && (sent->kind != RedisReply::Kind::kArray || sent->elements.size() != 2)) {
      sent = absl::InternalError("reply is not a pair of counts");
    }
    if (!sent.ok()) {
      // Every loop tries again about once a second: the same error once.
      std::lock_guard lock(loop->sweep_mu);
      if (loop->sweep_error != sent.status().message()) {
        loop->sweep_error = std::string(sent.status().message());
        LOG(ERROR) << absl::StrFormat(kAnnounceWaitingFailed, loop->label, sent.status().message());
      }
      return;
    }
    lost += sent->elements[0].integer;
    missing += sent->elements[1].integer;
  }
  {
    std::lock_guard lock(loop->sweep_mu);
    loop->sweep_error.clear();
  }
  // A notice this worker gives back (it stops with it in hand) is no loss.
  if (only != nullptr) return;
  if (lost > 0) LOG(WARNING) << absl::StrFormat(kAnnouncedAgain, loop->label, lost, min_age.count());
  if (missing > 0) LOG(WARNING) << absl::StrFormat(kAnnouncedMissing, loop->label, missing);
}

void Taskqueue::ReceiveLoop(std::stop_token stop, Loop* loop, int me) {
  ++loop_threads_;
  struct Leave {
    std::atomic<int>& n;
    ~Leave() { --n; }
  } leave{loop_threads_};
  tl_loop = CurrentLoop{loop->killable || me == kNoticesThread ? nullptr : &loop->running_one, false};
  const std::string list = absl::StrFormat(kQueueGroupList, loop->group, options_.module_uuid);
  const std::string own = absl::StrFormat(kOwnQueueGroupList, loop->group, options_.module_uuid, options_.node_uuid);
  const std::string kill = absl::StrFormat(kKillList, loop->group);
  const int limit = DequeueLimit(options_);
  // Loops that serve requests share the RPC pool's room; a killable loop's
  // callback keeps what it takes on its own.
  const bool shares_room = !loop->killable;
  // A loop that serves requests pops the notices of its group on two
  // threads, which wait for room in the RPC pool first, and those of this
  // node's own queues (the notification queues) on a third, which never
  // does: a notification is taken while the pool is full of slow calls.
  const bool own_notices = loop->killable || me == kNoticesThread;
  const bool waits_for_room = shares_room && me != kNoticesThread;
  std::vector<std::string> keys;
  if (loop->killable) keys.push_back(kill);
  if (loop->killable || !own_notices) keys.push_back(list);
  if (own_notices) keys.push_back(own);
  // Set when the connection failed: once redis answers again, see whether it
  // kept this worker's queues.
  bool check_queues = false;
  // One thread of a loop looks for queues left without a notice (one that
  // never waits for room); it pops for no longer than until its next look.
  const bool sweeps = loop->killable ? me == 0 : me == kNoticesThread;
  const auto sweep = std::max(options_.sweep_interval, std::chrono::milliseconds(10));
  auto next_sweep = std::chrono::steady_clock::now();
  // The wait before the next pop after a failed one: from 1 s, doubling
  // while the pops keep failing.
  utils::Backoff retry(std::chrono::milliseconds(1000),
                       std::max(options_.pop_retry_longest, std::chrono::milliseconds(1000)));
  // The plain stop ends the waiting pops at once (and this task queue's end
  // does).
  const std::stop_token serving = serving_stop_.get_token();
  // What an earlier run of this worker held on the client goes back on its
  // queues before this loop takes anything.
  {
    utils::Backoff pause(std::chrono::milliseconds(1000),
                         std::max(options_.pop_retry_longest, std::chrono::milliseconds(1000)));
    int64_t put_back = 0, begun = 0;
    while (!stop.stop_requested() && !serving.stop_requested() &&
           !EnsureRestored(loop->client, loop->label, &put_back, &begun)) {
      SleepFor(pause.Next(), stop);
    }
    if (put_back > 0 || begun > 0) LOG(WARNING) << absl::StrFormat(kRestoredTaken, put_back, begun);
  }
  // This thread's dequeues: the slot names it to the dequeue script, and
  // each call has a number of its own; a call whose reply was lost is sent
  // again with the same number, before anything else, and gets the batch
  // it took.
  const std::string slot = absl::StrCat(loop->group, "#", me);
  struct LostDequeue {
    std::string queue, notice_list, seq;
    int room = 0;
  };
  std::optional<LostDequeue> lost;
  // A killed loop of the same queue may have left one.
  if (loop->killable) {
    std::lock_guard lock(owed_mu_);
    auto it = owed_dequeues_.find({loop->client.get(), slot});
    if (it != owed_dequeues_.end()) {
      lost = LostDequeue{std::move(it->second.queue), std::move(it->second.notice_list), std::move(it->second.seq)};
      owed_dequeues_.erase(it);
    }
  }
  utils::Backoff lost_retry(std::chrono::milliseconds(100),
                            std::max(options_.pop_retry_longest, std::chrono::milliseconds(1000)));
  while (!stop.stop_requested() && !serving.stop_requested()) {
    // Another run took this one's lease over: it takes nothing more (what
    // it held was put back by that run).
    if (lease_lost_) {
      SleepFor(options_.loop_poll, stop);
      continue;
    }
    if (check_queues) check_queues = !EnsureQueues(loop->client, loop->label);
    std::string queue, notice_list, seq;
    int room = 0;
    if (lost.has_value()) {
      SleepFor(lost_retry.Next(), stop);
      // Left in flight for the next run of this worker, which puts it back.
      if (stop.stop_requested() || serving.stop_requested()) break;
      queue = lost->queue;
      notice_list = lost->notice_list;
      seq = lost->seq;
      room = lost->room;
    } else {
      auto poll = options_.loop_poll;
      if (sweeps) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= next_sweep) {
          AnnounceWaiting(loop, kNoticeInHandFor);
          RetryOwedDrops(loop);
          next_sweep = now + sweep;
        }
        poll = std::min(poll, std::max(std::chrono::duration_cast<std::chrono::milliseconds>(next_sweep - now),
                                       std::chrono::milliseconds(10)));
      }
      // No notice is taken while the pool has no room for its tasks.
      if (waits_for_room && !room_->Wait(stop)) break;
      auto popped = loop->client->BRPop(keys, poll, serving);
      if (!popped.ok() && serving.stop_requested()) break;
      if (!popped.ok() && !IsRedisNil(popped.status())) {
        if (loop->pop_failures->Failed(options_.pop_failure_log_every)) {
          LOG(ERROR) << kBrpopFailedServer << loop->label << " Error" << popped.status().message();
        }
        check_queues = true;
        // Backs off while redis stays away.
        SleepFor(retry.Next(), stop);
        continue;
      }
      if (retry.Reset() > 0) {
        if (const int failed = loop->pop_failures->Worked(); failed > 0) {
          LOG(INFO) << absl::StrFormat(kBrpopWorksAgain, loop->label, failed);
        }
      }
      if (!popped.ok()) {  // nothing within the poll interval
        EnsureQueues(loop->client, loop->label);
        continue;
      }
      if (loop->killable && popped->first == kill) {
        if (stop.stop_requested()) break;
        LOG(ERROR) << kKillNoChannel;
        continue;
      }
      const std::string& element = popped->second;
      if (element.size() < 2) {
        LOG(ERROR) << "[ERROR] Malformed queue notice of " << element.size() << " bytes on Redis Client "
                   << loop->label;
        continue;
      }
      queue = element.substr(2);
      notice_list = popped->first;
      if (stopping_) {
        // The worker stops: the notice goes back for another worker.
        AnnounceWaiting(loop, std::chrono::milliseconds(0), &queue);
        break;
      }
      // Room for what the pool can start or queue now (another loop may have
      // taken it since the wait): a notification task does not go to the pool.
      if (shares_room && !IsNotificationQueue(queue)) {
        room = room_->TryTake(limit);
        if (room == 0) {
          // Held while waiting: the holder's mark, renewed, tells the sweeps
          // of every worker that this notice is not lost.
          const std::string held = absl::StrFormat(kHeldNoticeMark, queue, popped->first);
          const std::string life = std::to_string(kHeldMarkLife.count());
          while (room == 0 && !stop.stop_requested()) {
            loop->client->Do({"SET", held, "1", "PX", life}).IgnoreError();
            room = room_->TakeFor(limit, kHeldMarkRenew, stop);
          }
          if (room == 0) loop->client->Do({"DEL", held}).IgnoreError();
        }
        if (room == 0) {
          // Stopping with a notice in hand: give it back.
          AnnounceWaiting(loop, std::chrono::milliseconds(0), &queue);
          break;
        }
      }
      // Paused longer than the lease (say): asked before anything is taken.
      if (!LeaseHolds(loop->client, loop->label)) {
        room_->Give(room);
        AnnounceWaiting(loop, std::chrono::milliseconds(0), &queue);
        continue;
      }
      seq = NextDequeueSeq();
      // A request this thread may run itself the moment it comes (a batch
      // of one, see RunTask): the dequeue records it begun then and there,
      // and running it needs no further round trip.
      if (loop->runs_tasks && tl_loop.running_one != nullptr && room > 0 && !tl_loop.running_one->exchange(true)) {
        tl_loop.reserved = run_slots_->try_acquire();
        if (!tl_loop.reserved) tl_loop.running_one->store(false);
      }
    }
    // Given up unless a batch of one was taken and went to RunTask.
    const auto unreserve = [this] {
      if (!std::exchange(tl_loop.reserved, false)) return;
      run_slots_->release();
      tl_loop.running_one->store(false);
    };
    const std::vector<std::string> dq_keys = {queue, options_.node_uuid, std::to_string(room > 0 ? room : limit),
                                              notice_list, slot, run_id_, seq, tl_loop.reserved ? "1" : "0"};
    auto tasks = RunScript(*loop->client, scripts(), kDequeueTaskScript, dq_keys);
    // The tasks' ages are the store's at this moment.
    const auto dequeued_at = std::chrono::steady_clock::now();
    if (!tasks.ok() && !IsRedisNil(tasks.status())) {
      // Redis may have run it and the reply got lost with the connection:
      // the same call again, with the room it had, before anything else.
      if (!lost.has_value()) {
        LOG(ERROR) << absl::StrFormat(kDequeueFailed, loop->label, utils::LogSafe(queue),
                                      absl::StrCat(tasks.status().message(), kDequeueAskedAgain));
      }
      lost = LostDequeue{queue, notice_list, seq, room};
      check_queues = true;
      unreserve();
      continue;
    }
    lost.reset();
    lost_retry.Reset();
    const size_t got = tasks.ok() && tasks->kind == RedisReply::Kind::kArray ? tasks->elements.size() : 0;
    room_->Give(room - static_cast<int>(std::min<size_t>(got, room)));
    room = std::min<int>(room, static_cast<int>(got));
    if (!tasks.ok() || (tasks->kind == RedisReply::Kind::kArray && tasks->elements.empty())) {
      // Nothing waiting: maybe a stale notice, maybe a redis that lost the
      // registrations.
      EnsureQueues(loop->client, loop->label);
      continue;
    }
    if (tasks->kind != RedisReply::Kind::kArray) {
      LOG(ERROR) << absl::StrFormat(kDequeueFailed, loop->label, utils::LogSafe(queue), "reply is not an array");
      continue;
    }
    tl_loop.lone = tasks->elements.size() == 1;
    if (!tl_loop.lone) unreserve();
    Loop::Batch& batch = loop->batches[me];
    {
      std::lock_guard lock(batch.mu);
      batch.queue = queue;
      batch.left.assign(std::make_move_iterator(tasks->elements.begin()),
                        std::make_move_iterator(tasks->elements.end()));
    }
    for (;;) {
      RedisReply pair;
      {
        std::lock_guard lock(batch.mu);
        if (batch.left.empty()) break;  // delivered, or taken back by the stop
        pair = std::move(batch.left.front());
        batch.left.pop_front();
      }
      // Each task gives its room back once its last handler copy goes.
      std::shared_ptr<void> held;
      if (room > 0) {
        --room;
        held = std::shared_ptr<void>(nullptr, [r = room_](void*) { r->Give(1); });
      }
      Deliver(loop, queue, pair, std::move(held), dequeued_at);
    }
    tl_loop.lone = false;
    unreserve();
  }
  // Killed with a batch it never got: for the queue's next loop. (A loop
  // that ends with the worker leaves it to the next run, which puts it
  // back.)
  if (lost.has_value() && loop->killable && !serving.stop_requested()) {
    std::lock_guard lock(owed_mu_);
    owed_dequeues_[{loop->client.get(), slot}] = OwedDequeue{lost->queue, lost->notice_list, lost->seq};
  }
  if (me != 0) return;
  loop->finished = true;
  int signal = 0;  // room for one: never blocks, even with nobody waiting
  loop->ended->PushUntil(signal, std::chrono::steady_clock::now());
}

TaskHeader DecodeTaskHeader(std::string_view header_bytes) {
  TaskHeader out;
  // The headers the enqueue script writes are these: no parse needed.
  constexpr std::string_view kSentHeader = R"({"type":1,"sent_ms":)";
  const auto sent_digits = [&](int64_t* ms) {
    if (!header_bytes.starts_with(kSentHeader) || !header_bytes.ends_with('}')) return false;
    const std::string_view digits = header_bytes.substr(kSentHeader.size(), header_bytes.size() - kSentHeader.size() - 1);
    const auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), *ms);
    return err == std::errc() && end == digits.data() + digits.size() && !digits.empty() && *ms > 0;
  };
  if (header_bytes == R"({"type":1})" || sent_digits(&out.sent_ms)) {
    out.json = true;
    out.kind = 1;
    out.type_text = "1";
    return out;
  }
  out.sent_ms = 0;
  const nlohmann::json header = nlohmann::json::parse(Latin1ToUtf8(header_bytes), nullptr, false);
  out.json = !header.is_discarded();
  const auto type = out.json && header.is_object() ? header.find("type") : header.end();
  const bool numeric = out.json && header.is_object() && type != header.end() && type->is_number();
  out.type_text = numeric ? type->dump() : std::string("<nil>");
  if (numeric) out.kind = Int32Of(*type).value_or(-1);
  if (out.json && header.is_object()) {
    const auto sent = header.find("sent_ms");
    if (sent != header.end() && sent->is_number_integer() && sent->get<int64_t>() > 0) out.sent_ms = sent->get<int64_t>();
  }
  return out;
}

std::unique_ptr<TaskBase> DecodeTask(std::string_view header_bytes, std::string_view payload,
                                     std::string_view queue, std::string_view label) {
  const TaskHeader header = DecodeTaskHeader(header_bytes);
  if (!header.json) {
    LOG(ERROR) << kDecodeTaskFailed << label << kErrorWord << "header is not JSON"
               << absl::StrFormat(kMalformedElement, utils::LogSafe(queue), header_bytes.size() + payload.size());
    return nullptr;
  }
  std::unique_ptr<TaskBase> task;
  const int kind = header.kind;
  if (kind == 0 || kind == 1) {
    task = std::make_unique<TaskBase>();
    if (!task->ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
      LOG(ERROR) << kDeserializeFailed << utils::LogSafe(queue) << kErrorWord << "cannot parse TaskBase ("
                 << payload.size() << " bytes)";
      task.reset();
    }
  } else if (kind == 2) {
    bool bytes = false;
    const nlohmann::json n = ParseNotificationJson(payload, &bytes);
    auto text = [&n, bytes](const char* member, std::string* out) {
      auto it = n.find(member);
      if (it == n.end()) return true;
      if (!it->is_string()) return false;
      *out = bytes ? BytesOfLatin1Text(it->get_ref<const std::string&>()) : it->get<std::string>();
      return true;
    };
    std::string uuid, pb_name, pb_runtime_name, key;
    int32_t method = 0;
    bool ok = n.is_object() && text("uuid", &uuid) && text("pb_name", &pb_name) &&
              text("pb_runtime_name", &pb_runtime_name) && text("key", &key);
    if (ok && n.contains("method")) {
      const std::optional<int32_t> m = Int32Of(n["method"]);
      ok = m.has_value();
      if (ok) method = *m;
    }
    if (!ok) {
      // The raw payload, escaped and cut, lets an operator find the object.
      LOG(ERROR) << kDbNotificationFailed << utils::LogSafe(queue) << kErrorWord
                 << "payload is not a notification object"
                 << absl::StrFormat(kUndecodablePayload, payload.size(),
                                    utils::LogSafe(payload.substr(0, kPayloadLogLimit)));
    } else {
      task = std::make_unique<TaskBase>();
      task->set_uuid(uuid);
      task->set_sender_node_uuid(kDbSystemSender);
      task->set_type(TASK_TYPE_DB_NOTIFICATION);
      TaskDbNotificationBase* db = task->mutable_db_notification();
      db->set_method(method);
      db->set_pb_name(pb_name);
      db->set_pb_runtime_name(pb_runtime_name);
      db->set_uuid(key);
    }
  } else {
    LOG(ERROR) << kUnknownTaskType << utils::LogSafe(header.type_text) << kFromQueue << utils::LogSafe(queue);
  }
  return task;
}

std::optional<std::chrono::milliseconds> QueuedFor(int64_t sent_ms, int64_t store_now_ms) {
  if (sent_ms <= 0 || store_now_ms <= 0) return std::nullopt;
  return std::chrono::milliseconds(std::max<int64_t>(0, store_now_ms - sent_ms));
}

int64_t StoreTimeOf(const RedisReply& entry) {
  if (entry.kind != RedisReply::Kind::kArray || entry.elements.size() != 4) return 0;
  const RedisReply& t = entry.elements[3];
  return t.kind == RedisReply::Kind::kInteger && t.integer > 0 ? t.integer : 0;
}

void Taskqueue::Deliver(Loop* loop, const std::string& queue, const RedisReply& pair, std::shared_ptr<void> room,
                        std::chrono::steady_clock::time_point dequeued_at) {
  const auto is_string = [](const RedisReply& r) { return r.kind == RedisReply::Kind::kString; };
  // {header, payload[, uuid[, the store's time]]}: the task's parts are
  // texts; a time of another kind counts as none.
  const size_t parts = std::min<size_t>(pair.elements.size(), 3);
  if (pair.kind != RedisReply::Kind::kArray || pair.elements.size() < 2 || pair.elements.size() > 4 ||
      !std::all_of(pair.elements.begin(), pair.elements.begin() + static_cast<std::ptrdiff_t>(parts), is_string)) {
    LOG(ERROR) << absl::StrFormat(kDequeueFailed, loop->label, utils::LogSafe(queue), "reply is not a pair of strings");
    return;
  }
  const std::string& payload = pair.elements[1].str;
  // The uuid the task is in flight under, when the script gives it: a task
  // that cannot be decoded is dropped under it after it has been logged, so
  // that its in-flight record does not stay.
  const std::string no_uuid;
  const std::string& list_uuid = pair.elements.size() >= 3 ? pair.elements[2].str : no_uuid;
  const auto drop_undecodable = [&] {
    if (list_uuid.empty()) return;
    const std::vector<std::string> keys = {queue, list_uuid, options_.node_uuid, run_id_};
    auto r = RunScript(*loop->client, scripts(), kDropTaskScript, keys);
    if (!r.ok() && !IsRedisNil(r.status())) {
      LOG(ERROR) << kDropTaskFailed << loop->label << kErrorWord << r.status().message();
      OweDrop(loop->client, loop->label, queue, list_uuid);
    }
  };
  std::unique_ptr<TaskBase> task = DecodeTask(pair.elements[0].str, payload, queue, loop->label);
  if (task == nullptr && !DecodeTaskHeader(pair.elements[0].str).json) {
    drop_undecodable();
    return;
  }
  // An entry whose uuid is not its payload's: run, it would be acknowledged
  // under the payload's uuid and its own record would stay in flight, put
  // back at every start. Malformed: dropped under the entry's uuid.
  if (task != nullptr && !list_uuid.empty() && task->uuid() != list_uuid) {
    LOG(ERROR) << absl::StrFormat(kMismatchedUuid, utils::LogSafe(queue), utils::LogSafe(list_uuid),
                                  utils::LogSafe(task->uuid()));
    drop_undecodable();
    return;
  }
  const bool decoded = task != nullptr;
  ServerSideTaskHandler handler(this, std::move(task), queue, loop->label, loop->client);
  handler.HoldRoom(std::move(room));
  // Its age in the store's clock, from when the reply came: no other
  // host's clock decides when its caller stops waiting.
  if (const auto age = QueuedFor(DecodeTaskHeader(pair.elements[0].str).sent_ms, StoreTimeOf(pair))) {
    handler.SetQueuedAt(dequeued_at - *age);
  }
  loop->callback(std::move(handler));
  if (!decoded) drop_undecodable();
}

void Taskqueue::SetNotificationCallback(NotificationCallback callback) {
  std::lock_guard lock(notif_mu_);
  notif_ = std::move(callback);
}

void Taskqueue::AddRestoreHook(RestoreHook hook) {
  std::lock_guard lock(hooks_mu_);
  restore_hooks_.push_back(std::move(hook));
}

void Taskqueue::RunTask(ServerSideTaskHandler handler) {
  const TaskBase* task = handler.GetTask();
  if (task == nullptr) {
    LOG(ERROR) << kTaskWasNil;
    return;
  }
  const std::string& queue = handler.GetQueue();
  std::optional<rpc::Service> entry = rpc::LoadQueue(queue.substr(0, queue.find(':')));
  if (!entry) entry = rpc::LoadQueue(queue);
  if (!entry) {
    LOG(ERROR) << kNoListener << utils::LogSafe(task->uuid()) << kOnQueue << utils::LogSafe(queue);
    handler.DropTask();
    return;
  }
  if (entry->qtype == rpc::QueueType::kNotification) {
    NotificationCallback notify;
    {
      std::lock_guard lock(notif_mu_);
      notify = notif_;
    }
    if (!notify) {
      LOG(ERROR) << kNoListener << utils::LogSafe(task->uuid()) << kOnQueue << utils::LogSafe(queue);
      handler.DropTask();
      return;
    }
    std::shared_ptr<Held> held = Hold(std::move(handler), /*reply_expected=*/false);
    if (held == nullptr) return;
    // On a pool of their own, never behind the calls: one queue's
    // notifications run one after another, in the order they were taken.
    const std::string key = held->handler->GetQueue();
    notif_pool_->DoWork(key, [this, notify = std::move(notify), held] {
      // Handed back by the stop before it could start.
      if (held->settled) return;
      // Put back by a run that took this one's lease over: that run has it.
      if (!LeaseHolds(held->handler->GetCl(), held->handler->GetAddr())) {
        held->Claim();
        Release(*held);
        return;
      }
      notify(held->handler->GetQueue(), *held->handler->GetTask(), [this, held] {
        // Once another run took the lease over, what this one held is that
        // run's: it is not acknowledged from here.
        if (held->Claim() && LeaseHolds(held->handler->GetCl(), held->handler->GetAddr())) {
          held->handler->DropTask();
        }
        Release(*held);
      });
    });
    return;
  }
  const std::string method = task->request().method_name();
  const bool async = schema::HasServiceOption(entry->svc_name, method, "method_async");
  if (async) handler.DropTask();
  const bool reply_expected = task->type() != TASK_TYPE_NOTIFICATION;
  // Until when the caller waits for the reply: from when the task was
  // queued, the method's time-out, as the caller's Invoke waits.
  rpc::CallContext ctx;
  if (reply_expected && handler.QueuedAt().has_value()) {
    ctx.deadline = *handler.QueuedAt() + std::chrono::seconds(MethodTimeoutSecs(entry->svc_name, method));
  }
  std::shared_ptr<Held> held = Hold(std::move(handler), reply_expected);
  if (held == nullptr) return;
  // A lone request whose dequeue recorded it begun, run on this thread with
  // the slot the loop took for it.
  const bool begun = std::exchange(tl_loop.reserved, false);
  auto work = [this, held, entry = std::move(*entry), method, async, begun, ctx = std::move(ctx)] {
    // Ended by the stop before it could start.
    if (held->settled) return;
    const ServerSideTaskHandler& h = *held->handler;
    const TaskBase& t = *h.GetTask();
    if (!LeaseHolds(h.GetCl(), h.GetAddr())) {
      held->Claim();
      Release(*held);
      return;
    }
    // Marked begun first: a later run of this worker never runs it again.
    // One it no longer holds (put back by such a run) is not run here; a
    // mark redis does not take while the caller waits leaves it unrun.
    if (!async && !begun && !BeginCall(h, ctx.deadline.value_or(std::chrono::steady_clock::now() +
                                                        std::chrono::seconds(kDefaultTimeoutSecs)))) {
      held->Claim();
      Release(*held);
      return;
    }
    auto finish = [this, held, method, async](rpc::Service::Outcome reply) {
      const ServerSideTaskHandler& h = *held->handler;
      const TaskBase& t = *h.GetTask();
      if (absl::IsInvalidArgument(reply.status())) {
        // The request does not parse into the method's type. Never the bytes.
        LOG(ERROR) << absl::StrFormat(kRequestDoesNotParse, utils::LogSafe(h.GetQueue()), utils::LogSafe(method),
                                      t.request().request_data().size(), reply.status().message());
      }
      // The stop may have answered it meanwhile.
      if (held->Claim()) {
        bool dropped = async;
        if (reply.ok() && *reply != nullptr) {
          if (t.type() != TASK_TYPE_NOTIFICATION) {
            SendResponse(h, **reply, /*drop=*/!async);
            dropped = true;
          }
        } else if (reply.ok()) {
          LOG(ERROR) << kNilResponse << utils::LogSafe(method);
        }
        if (!dropped) h.DropTask();
      }
      Release(*held);
    };
    // A call its service answers later waits there, bounded by the
    // service: it no longer takes room among the tasks popped, so that
    // the calls behind it are popped and served meanwhile.
    if (!entry.CallAsync(method, t.request().request_data(), ctx, std::move(finish))) held->handler->HoldRoom(nullptr);
  };
  // A lone request runs on this thread when a run slot is free and the
  // loop's other thread is not running one: no thread hand-off on the way
  // from pop to reply, and the other thread goes on popping meanwhile.
  if (begun) {
    work();
    run_slots_->release();
    tl_loop.running_one->store(false);
    return;
  }
  if (tl_loop.running_one != nullptr && tl_loop.lone && !tl_loop.running_one->exchange(true)) {
    if (run_slots_->try_acquire()) {
      work();
      run_slots_->release();
      tl_loop.running_one->store(false);
      return;
    }
    tl_loop.running_one->store(false);
  }
  rpc_pool_->DoWork([this, work = std::move(work)] {
    run_slots_->acquire();
    work();
    run_slots_->release();
  });
}

std::shared_ptr<Taskqueue::Held> Taskqueue::Hold(ServerSideTaskHandler handler, bool reply_expected) {
  auto held = std::make_shared<Held>();
  held->handler = std::make_shared<ServerSideTaskHandler>(std::move(handler));
  held->reply_expected = reply_expected;
  {
    std::lock_guard lock(held_mu_);
    held->id = ++next_held_;
    if (!settle_at_once_) {
      held_.emplace(held->id, held);
      return held;
    }
  }
  // Past the stop's deadline: nothing runs any more.
  Settle(*held);
  return nullptr;
}

void Taskqueue::Release(const Held& held) {
  {
    std::lock_guard lock(held_mu_);
    held_.erase(held.id);
  }
  held_cv_.notify_all();
}

size_t Taskqueue::HeldTasks() const {
  std::lock_guard lock(held_mu_);
  return held_.size();
}

void Taskqueue::Settle(Held& held) {
  if (!held.Claim()) return;
  // The run that took the lease over put it back, and answers it.
  if (lease_lost_) return;
  const ServerSideTaskHandler& h = *held.handler;
  const TaskBase& task = *h.GetTask();
  if (held.reply_expected) {
    const TaskBase answer = ReplyTask(task, std::string(1, kStoppedReplyMarker) + kStoppedReplyText);
    h.EnqueueResponseAndDrop(answer).IgnoreError();  // failures are logged where they arise
    return;
  }
  Requeue(*h.GetCl(), h.GetAddr(), h.GetQueue(), task);
}

bool Taskqueue::Requeue(RedisClient& client, const std::string& label, const std::string& queue,
                        const TaskBase& task) {
  // Back on its queue, for the next worker. A datastore notification
  // travels as the task it was decoded to; its name is not part of the
  // announcement, so an absent one is sent empty.
  TaskBase copy = task;
  if (copy.has_db_notification() && !copy.db_notification().has_method_name()) {
    copy.mutable_db_notification()->set_method_name("");
  }
  std::string bytes;
  absl::Status err;
  if (!Serialize(copy, &bytes, &err)) {
    LOG(ERROR) << absl::StrFormat(kRequeueFailed, utils::LogSafe(task.uuid()), utils::LogSafe(queue), label,
                                  err.message());
    return false;
  }
  const std::vector<std::string> keys = {queue, "0", "0", task.uuid(), bytes, "", "0"};
  const std::vector<std::string> drop_keys = {queue, task.uuid(), options_.node_uuid, run_id_};
  RedisPipeline pipeline = client.Pipeline();
  absl::Status added = AddScript(pipeline, scripts(), kEnqueueTaskScript, keys);
  if (added.ok()) added = AddScript(pipeline, scripts(), kDropTaskScript, drop_keys);
  if (!added.ok()) {
    LOG(ERROR) << absl::StrFormat(kRequeueFailed, utils::LogSafe(task.uuid()), utils::LogSafe(queue), label,
                                  added.message());
    return false;
  }
  const auto results = pipeline.Exec();
  if (!results[0].ok() && !IsRedisNil(results[0].status())) {
    LOG(ERROR) << absl::StrFormat(kRequeueFailed, utils::LogSafe(task.uuid()), utils::LogSafe(queue), label,
                                  results[0].status().message());
    return false;
  }
  // Queued again: its old in-flight record must go, or a later run would
  // put it back a second time.
  if (!results[1].ok() && !IsRedisNil(results[1].status())) {
    LOG(ERROR) << kDropTaskFailed << label << kErrorWord << results[1].status().message();
    for (const auto& [l, c] : all_) {
      if (c.get() == &client) OweDrop(c, label, queue, task.uuid());
    }
  }
  return true;
}

int Taskqueue::RequeueUndelivered() {
  // The run that took the lease over put them back already.
  if (lease_lost_) return 0;
  std::vector<std::tuple<std::shared_ptr<RedisClient>, std::string, std::string, std::deque<RedisReply>>> taken;
  {
    std::lock_guard lock(loops_mu_);
    for (auto& l : loops_) {
      for (Loop::Batch& b : l->batches) {
        std::lock_guard batch_lock(b.mu);
        if (!b.left.empty()) taken.emplace_back(l->client, l->label, b.queue, std::move(b.left));
        b.left.clear();
      }
    }
  }
  int n = 0;
  for (auto& [client, label, queue, pairs] : taken) {
    for (const RedisReply& pair : pairs) {
      // A task as the dequeue hands it over: header, payload, uuid (and the
      // store's time).
      if (pair.kind != RedisReply::Kind::kArray || pair.elements.size() < 3 || pair.elements.size() > 4 ||
          pair.elements[2].str.empty()) {
        continue;
      }
      std::unique_ptr<TaskBase> task = DecodeTask(pair.elements[0].str, pair.elements[1].str, queue, label);
      if (task != nullptr && Requeue(*client, label, queue, *task)) ++n;
    }
  }
  return n;
}

void Taskqueue::StopServing(std::chrono::steady_clock::time_point deadline) {
  const bool first = !stopping_.exchange(true);
  if (first) {
    LOG(INFO) << absl::StrFormat(kStopServing, HeldTasks());
    // Ends the loops' waiting pops at once (redis is told to unblock them),
    // beside the rest of the stop.
    stop_requester_ = std::jthread([this] { serving_stop_.request_stop(); });
  }
  {
    std::lock_guard lock(loops_mu_);
    for (auto& l : loops_) l->RequestStop();
  }
  // The loops end at their next pop (a notice popped meanwhile is
  // announced again), and the tasks held run on, until the deadline.
  std::unique_lock lock(held_mu_);
  const auto drained = [this] { return held_.empty() && loop_threads_ == 0; };
  // Loop threads that end do not signal: look again now and then.
  while (!drained() && std::chrono::steady_clock::now() < deadline) {
    held_cv_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
  }
  if (drained()) {
    lock.unlock();
    if (first) LOG(INFO) << kStopDrained;
    return;
  }
  settle_at_once_ = true;
  std::vector<std::shared_ptr<Held>> left;
  for (auto& [id, h] : held_) left.push_back(h);
  held_.clear();
  lock.unlock();
  held_cv_.notify_all();
  int answered = 0, handed_back = 0;
  for (auto& h : left) {
    if (h->settled) continue;
    (h->reply_expected ? answered : handed_back) += 1;
    Settle(*h);
  }
  // Tasks a loop took but has not handed to its callback yet (the callback
  // of the one before still holds the thread): never started.
  handed_back += RequeueUndelivered();
  LOG(WARNING) << absl::StrFormat(kStopSettled, answered, handed_back);
}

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

void Taskqueue::SendResponse(const ServerSideTaskHandler& handler, const Message& reply, bool drop) {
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
    handler.EnqueueResponseAndDrop(answer).IgnoreError();
  } else {
    handler.EnqueueResponse(answer).IgnoreError();
  }
}

void Taskqueue::ReportPoolStats() const {
  for (const auto& [label, client] : all_) {
    const RedisPoolStats s = client->PoolStats();
    LOG(INFO) << absl::StrFormat(kPoolStats, label, s.idle_conns, s.hits, s.misses, s.stale_conns,
                                 s.timeouts, s.total_conns);
  }
}

Taskqueue& GetTaskqueue(std::string_view node_uuid, std::string_view module_uuid, int pool_size) {
  static Taskqueue* tq = [&] {
    TaskqueueOptions options;
    options.node_uuid = std::string(node_uuid);
    options.module_uuid = std::string(module_uuid);
    options.pool_size = pool_size;
    static ClusterDiscovery discovery(GetServiceStateInfo());
    auto created = Taskqueue::Create(options, discovery);
    if (!created.ok()) Fatal(std::string(created.status().message()));
    return created->release();
  }();
  return *tq;
}

}  // namespace kuv::infra
