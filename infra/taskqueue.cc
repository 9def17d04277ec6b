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
#include <set>
#include <tuple>
#include <utility>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "infra/endpoints.h"
#include "infra/envelope.h"
#include "infra/logging.h"
#include "infra/stop.h"
#include "infra/taskqueue_internal.h"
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
#include "utils/start_thread.h"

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
  // The task being delivered was recorded begun by its dequeue and holds a
  // run slot that the loop took before the dequeue: it starts at once.
  // Whoever runs it gives the slot back; the loop does when nobody took it.
  bool begun = false;
  // The task being delivered was taken by a dequeue that rode behind a
  // blocking pop (recorded "h"): one that waits for a run slot is marked
  // read first, or the take-back would give it to another worker.
  bool from_hand = false;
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

// How long past its deadline the stop waits for receive loops still under
// way (a dequeue whose reply is on its way): well within what the process's
// stop waits for its hooks.
constexpr std::chrono::milliseconds kLoopsPastDeadline{200};
// How soon a loop whose queues are not created again yet looks again.
constexpr std::chrono::milliseconds kQueuesCheckedAgainIn{250};

// Tasks of a notification queue go to the notification callback, not to the
// RPC pool.
bool IsNotificationQueue(const std::string& queue) {
  std::optional<rpc::Service> entry = rpc::LoadQueue(queue.substr(0, queue.find(':')));
  if (!entry) entry = rpc::LoadQueue(queue);
  return entry && entry->qtype == rpc::QueueType::kNotification;
}

}  // namespace

namespace taskqueue_detail {

bool Serialize(const TaskBase& task, std::string* out, absl::Status* err) {
  if (!task.IsInitialized()) {
    *err = absl::FailedPreconditionError("missing required fields: " + task.InitializationErrorString());
    return false;
  }
  task.SerializeToString(out);
  return true;
}

}  // namespace taskqueue_detail

using taskqueue_detail::Serialize;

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

std::string ServerSideTaskHandler::TakeRequestData() {
  if (task_ == nullptr || !task_->has_request()) return std::string();
  return std::move(*task_->mutable_request()->mutable_request_data());
}

std::string TakenTaskName(absl::string_view uuid, absl::string_view take) {
  if (take.empty()) return std::string(uuid);
  return absl::StrCat(uuid, absl::string_view("\0", 1), take);
}

std::string ServerSideTaskHandler::TaskName() const {
  if (task_ == nullptr) return std::string();
  return TakenTaskName(task_->uuid(), take_);
}

std::string TakeOfDequeue(std::string_view seq) {
  // The digits that end it, as the dequeue script reads them.
  size_t at = seq.size();
  while (at > 0 && absl::ascii_isdigit(static_cast<unsigned char>(seq[at - 1]))) --at;
  if (at == seq.size()) return std::string();
  std::string_view digits = seq.substr(at);
  // Only the last 12 count (the number modulo 10^12).
  if (digits.size() > 12) digits.remove_prefix(digits.size() - 12);
  std::string take(12 - digits.size(), '0');
  take.append(digits.data(), digits.size());
  return take;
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

absl::StatusOr<std::unique_ptr<TaskBase>> ClientSideTaskHandler::EnqueueAndWait() const {
  std::string bytes;
  absl::Status err;
  if (!Serialize(*task_, &bytes, &err)) {
    LOG(ERROR) << kSerializeTaskFailed << err.message();
    return err;
  }
  const std::vector<std::string> keys = {queue_, exclusive_ ? "1" : "0", "0", task_->uuid(), bytes, "", "0"};
  const std::vector<std::string> list = {absl::StrFormat(kQueueList, task_->request().callback_queue())};
  absl::StatusOr<RedisReply> enqueued;
  auto popped = RunScriptThenBRPop(*client_, tq_->scripts(), kEnqueueTaskScript, keys, list,
                                   std::chrono::seconds(timeout_secs_), &enqueued);
  if (!enqueued.ok() && !IsRedisNil(enqueued.status())) {
    LOG(ERROR) << absl::StrFormat(kEnqueueTaskFailed, utils::LogSafe(queue_), label_, enqueued.status().message());
    return enqueued.status();
  }
  if (!popped.ok()) {
    LOG(ERROR) << kBrpopFailedClient << popped.status().message();
    return popped.status();
  }
  return DecodeReplyTask(popped->second);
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
  // Takes n whether there is room or not: the room left may go below none,
  // and nothing more is taken until as much has been given back.
  void Force(int n) {
    if (n <= 0) return;
    std::lock_guard lock(mu_);
    free_ -= n;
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


Taskqueue::Taskqueue(const TaskqueueOptions& options)
    : options_(options),
      queues_marker_(absl::StrFormat(kQueuesMarker, options.node_uuid)),
      run_id_(utils::Uuid4()),
      run_slots_(std::make_unique<std::counting_semaphore<>>(std::max(1, options.rpc_workers))),
      room_(std::make_shared<PoolRoom>(std::max(1, DequeueLimit(options)))),
      notif_pool_(std::make_unique<utils::KeyedWorkerPool>(std::max(1, options.notification_workers),
                                                            std::max<size_t>(1, options.notification_queue))),
      // Every item of either pool holds a run slot: with room for as many
      // items as slots, a DoWork never waits, also one from a pool's own
      // worker handing a slot on.
      begun_pool_(std::make_unique<utils::WorkerPool>(std::max(1, options.rpc_workers),
                                                      static_cast<size_t>(std::max(1, options.rpc_workers)))),
      rpc_pool_(std::make_unique<utils::WorkerPool>(
          options.rpc_workers, std::max(options.rpc_queue, static_cast<size_t>(std::max(1, options.rpc_workers))))) {}

Taskqueue::~Taskqueue() {
  closing_ = true;
  // No look or take-over of another uuid's lease once this goes.
  if (foreign_ != nullptr) foreign_->Stop();
  {
    std::jthread loss;
    {
      std::lock_guard lock(loss_mu_);
      loss.swap(loss_thread_);
    }
  }  // joined: its hooks return soon
  serving_stop_.request_stop();
  std::vector<std::unique_ptr<Loop>> loops;
  {
    std::lock_guard lock(loops_mu_);
    loops.swap(loops_);
  }
  for (auto& l : loops) l->RequestStop();
  loops.clear();  // joins
  {
    std::vector<std::jthread> senders;
    {
      std::lock_guard lock(replies_mu_);
      for (auto& [client, sender] : reply_senders_) {
        if (sender->thread.joinable()) senders.push_back(std::move(sender->thread));
      }
    }
    for (std::jthread& t : senders) t.request_stop();
  }  // joined: each ends at its stop, or once its store answers or fails
  {
    std::vector<std::jthread> steps;
    {
      std::lock_guard lock(hand_back_mu_);
      steps.swap(hand_back_steps_);
    }
  }  // joined: each ends once its store answers or fails
  // Gone with its owner: a successor in the same process need not wait.
  GiveLease();
  notif_pool_->Close();
  begun_pool_->Close();
  rpc_pool_->Close();
  std::vector<std::jthread> leftovers;
  {
    std::lock_guard lock(renewers_mu_);
    leftovers.swap(lease_leftovers_);
  }
  leftovers.clear();  // joined: each ends once its store answers or fails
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
  client_options.shared_connections = options.shard_shared_connections;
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
  // Calls come from the shards (a caller never sends one to the script
  // store): each shard's calls may hold their share of the run slots while
  // they wait on it.
  std::set<std::string> call_stores;
  for (const Shard& s : tq->shards_) call_stores.insert(s.client->address());
  tq->begin_share_ =
      std::max(1, std::max(1, options.rpc_workers) / std::max(1, static_cast<int>(call_stores.size())));
  for (const auto& [label, client] : tq->all_) {
    auto lease = std::make_unique<ClientLease>();
    RedisClientOptions own = client->options();
    // One command at a time runs on it: every lease step holds the lease's mu.
    own.pool_size = 1;
    own.shared_connections = 0;
    lease->own = std::make_shared<RedisClient>(client->host(), client->port(), own);
    tq->leases_[client.get()] = std::move(lease);
  }
  {
    Taskqueue* self = tq.get();
    // Only a run that holds its own lease everywhere, and is not stopping,
    // takes another's over. A watch lasts while the sweeps ask about it.
    tq->foreign_ = std::make_unique<ForeignRuns>(
        tq->ForeignLeaseStores(), 10 * options.lease,
        [self] {
          if (!self->lease_taken_ || self->stopping_ || self->closing_ || self->lease_lost_) return false;
          return self->LeaseStateEverywhere(std::chrono::steady_clock::now() + self->options_.lease_renew) ==
                 LeaseState::kHeld;
        },
        nullptr);
  }
  // Each store's owed replies go out on a thread of their own, started
  // now: a worker that could not start it later would give those replies
  // up. Without it the start ends, as a store that does not answer ends it.
  if (absl::Status senders = tq->StartReplySenders(); !senders.ok()) return senders;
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
  if (one_way) return handler.EnqueueTask();
  auto answer = handler.EnqueueAndWait();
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
  // Its notices reach the lists the RPC threads pop, where a pop into a
  // hand would take a notification recorded begun (never put back).
  if (!exclusive && IsNotificationQueue(std::string(queue))) notifications_on_group_lists_ = true;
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
    if (now >= round.next_log) {
      round.next_log = now + options_.pop_failure_log_every;
      LOG(ERROR) << absl::StrFormat(text, label, int64_t{pause.count()}, st.message());
    }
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
  absl::Status no_thread;
  // Without a thread, the end below runs the stop on this thread, which
  // takes the lock: said once it is let go.
  absl::Cleanup say_no_thread = [&no_thread] {
    if (!no_thread.ok()) EndForWantOfThreads(std::string(no_thread.message()));
  };
  std::lock_guard lock(loops_mu_);
  // A stopping worker takes no task any more: no new loop either (nor one
  // that is ending for want of threads).
  if (stopping_ || short_of_threads_) return;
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
  // A loop short of a thread would leave its group unserved on that store
  // while the worker looks up: the process ends instead, as a plain stop
  // does, so that what its loops took goes back for another worker. The
  // threads of the loop that did start take nothing more.
  const auto start = [&](std::jthread* thread, int me) {
    if (!no_thread.ok()) return;
    auto t = utils::StartThread([this, raw, me](std::stop_token stop) { ReceiveLoop(stop, raw, me); });
    if (t.ok()) {
      *thread = std::move(*t);
    } else {
      no_thread = t.status();
    }
  };
  if (!killable) {
    start(&raw->second, 1);
    start(&raw->notices, kNoticesThread);
  }
  start(&raw->thread, 0);
  if (!no_thread.ok()) {
    short_of_threads_ = true;
    raw->RequestStop();
  }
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

void Taskqueue::AnnounceWaiting(Loop* loop, std::chrono::milliseconds min_age, const std::string* only,
                                HandsLook* hands) {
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
  // whatever the number of queues. The first also looks at the hands.
  int64_t lost = 0, missing = 0;
  std::vector<std::string> keys;
  for (size_t at = 0; at < queues.size() || (at == 0 && hands != nullptr); at += kSweepSlice) {
    const bool with_hands = hands != nullptr && at == 0;
    keys.assign({with_hands ? absl::StrCat(min_age.count(), "\n", HandsList(loop)) : std::to_string(min_age.count())});
    const size_t end = std::min(queues.size(), at + kSweepSlice);
    if (at < end) {
      keys.insert(keys.end(), queues.begin() + static_cast<std::ptrdiff_t>(at),
                  queues.begin() + static_cast<std::ptrdiff_t>(end));
    }
    auto sent = RunScript(*loop->client, scripts(), kAnnounceWaitingScript, keys);
    const size_t counts = with_hands ? 4u : 2u;
    if (sent.ok() && (sent->kind != RedisReply::Kind::kArray || sent->elements.size() != counts)) {
      sent = absl::InternalError(absl::StrFormat(
          kAnnounceWaitingOtherBuild,
          sent->kind == RedisReply::Kind::kArray ? absl::StrCat("a list of ", sent->elements.size()) : "no list",
          counts));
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
    if (with_hands) *hands = HandsLookOf(loop, sent->elements[2], sent->elements[3]);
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

std::string Taskqueue::HandsList(const Loop* loop) const {
  // The hands of every worker of the group pop on its list.
  return absl::StrFormat(kQueueGroupList, loop->group, options_.module_uuid);
}

Taskqueue::HandsLook Taskqueue::HandsLookOf(const Loop* loop, const RedisReply& back, const RedisReply& wait) const {
  HandsLook look{.answered = true, .again_in = std::nullopt};
  if (back.kind == RedisReply::Kind::kInteger && back.integer > 0) {
    LOG(WARNING) << absl::StrFormat(kTookBackPending, loop->label, back.integer, kNoticeInHandFor.count());
  }
  if (wait.kind == RedisReply::Kind::kInteger && wait.integer >= 0) {
    look.again_in = std::chrono::milliseconds(wait.integer);
  }
  return look;
}

Taskqueue::HandsLook Taskqueue::TakeBackPending(Loop* loop, bool only_if_any) {
  const std::string list = HandsList(loop);
  if (only_if_any) {
    // Nothing was pending at the last look: a plain read says whether a pop
    // took anything since, without a script's run.
    auto any = loop->client->Do({"EXISTS", absl::StrFormat(kHandsIndex, list)});
    if (!any.ok() || any->kind != RedisReply::Kind::kInteger) return {};
    if (any->integer == 0) return HandsLook{.answered = true, .again_in = std::nullopt};
  }
  const std::vector<std::string> keys = {list, std::to_string(kNoticeInHandFor.count())};
  auto r = RunScript(*loop->client, scripts(), kTakeBackPendingScript, keys);
  // A failure is the store's, which the next look at its queues meets and
  // says once.
  if (!r.ok() || r->kind != RedisReply::Kind::kArray || r->elements.size() != 2) return {};
  return HandsLookOf(loop, r->elements[0], r->elements[1]);
}

// One thread of a receive loop: what it pops on, and what it carries from
// one round to the next.
struct Taskqueue::LoopThread {
  LoopThread(Loop* l, int m, std::stop_token kill_stop, std::stop_token serving_stop,
             std::chrono::milliseconds retry_longest)
      : loop(l), me(m), stop(std::move(kill_stop)), serving(std::move(serving_stop)),
        retry(std::chrono::milliseconds(250), std::max(retry_longest, std::chrono::milliseconds(250))),
        lost_retry(std::chrono::milliseconds(100), std::max(retry_longest, std::chrono::milliseconds(1000))) {}

  bool Stopped() const { return stop.stop_requested() || serving.stop_requested(); }

  Loop* loop;
  int me;
  std::stop_token stop;     // this loop's kill
  std::stop_token serving;  // the plain stop, and this task queue's end
  std::string kill;         // the kill list
  std::vector<std::string> keys;  // what the pop waits on
  // Loops that serve requests share the RPC pool's room; a killable loop's
  // callback keeps what it takes on its own.
  bool shares_room = false;
  // A loop that serves requests pops the notices of its group on two
  // threads, which wait for room in the RPC pool first, and those of this
  // node's own queues (the notification queues) on a third, which never
  // does: a notification is taken while the pool is full of slow calls.
  bool waits_for_room = false;
  // One thread of a loop looks for queues left without a notice (one that
  // never waits for room); it pops for no longer than until its next look.
  bool sweeps = false;
  std::chrono::milliseconds sweep{0};
  std::chrono::steady_clock::time_point next_sweep;
  std::chrono::steady_clock::time_point next_take_back;
  // Whether the last look at the hands found a call not yet due to go back.
  bool hands_pending = false;
  // The wait before the next pop after a failed one: from 1 s, doubling
  // while the pops keep failing.
  utils::Backoff retry;
  // Set when the connection failed: once redis answers again, see whether
  // it kept this worker's queues.
  bool check_queues = false;
  // This thread's dequeues: the slot names it to the dequeue script, and
  // each call has a number of its own; a call whose reply was lost is sent
  // again with the same number, before anything else, and gets the batch
  // it took.
  std::string slot;
  std::optional<Take> lost;
  utils::Backoff lost_retry;
  // Whether the store answered the lost dequeue's latest send without its
  // scripts (it came back empty, and they are not loaded again yet).
  bool lost_scripts_missing = false;
  // A thread that pops on one list moves a notice into its hand and takes
  // the task it names in the same round trip (PopIntoHand), while its
  // takes are lone (the first is not: what waited while the worker was
  // away is taken in batches); notices left in the hand are taken before
  // the next pop.
  bool hand_pops = false;
  std::string hand;
  bool lone = false;
  long long hand_left = 0;
};

void Taskqueue::ReceiveLoop(std::stop_token stop, Loop* loop, int me) {
  ++loop_threads_;
  struct Leave {
    std::atomic<int>& n;
    ~Leave() { --n; }
  } leave{loop_threads_};
  tl_loop = CurrentLoop{loop->killable || me == kNoticesThread ? nullptr : &loop->running_one, false};
  // The plain stop ends the waiting pops at once (and this task queue's end
  // does).
  LoopThread t(loop, me, std::move(stop), serving_stop_.get_token(), options_.pop_retry_longest);
  const bool own_notices = loop->killable || me == kNoticesThread;
  t.kill = absl::StrFormat(kKillList, loop->group);
  if (loop->killable) t.keys.push_back(t.kill);
  if (loop->killable || !own_notices) t.keys.push_back(absl::StrFormat(kQueueGroupList, loop->group, options_.module_uuid));
  if (own_notices) {
    t.keys.push_back(absl::StrFormat(kOwnQueueGroupList, loop->group, options_.module_uuid, options_.node_uuid));
  }
  t.shares_room = !loop->killable;
  t.waits_for_room = t.shares_room && me != kNoticesThread;
  t.sweeps = loop->killable ? me == 0 : me == kNoticesThread;
  t.sweep = std::max(options_.sweep_interval, std::chrono::milliseconds(10));
  t.next_sweep = std::chrono::steady_clock::now();
  t.next_take_back = t.next_sweep;
  t.slot = absl::StrCat(loop->group, "#", me);
  t.hand_pops = t.waits_for_room && t.keys.size() == 1;
  t.hand = HandList(t.slot);

  PutBackBeforeTaking(t);
  // A killed loop of the same queue may have left a dequeue whose reply was
  // lost.
  if (loop->killable) {
    std::lock_guard lock(owed_mu_);
    auto it = owed_dequeues_.find({loop->client.get(), t.slot});
    if (it != owed_dequeues_.end()) {
      t.lost = Take{std::move(it->second.queue), std::move(it->second.notice_list), std::move(it->second.seq)};
      owed_dequeues_.erase(it);
    }
  }
  while (!t.Stopped()) {
    // Another run took this one's lease over: it takes nothing more (what
    // it held was put back by that run).
    if (lease_lost_) {
      if (loss_steps_owed_.exchange(false)) AfterLeaseLost();
      SleepFor(options_.loop_poll, t.stop);
      continue;
    }
    if (t.check_queues) t.check_queues = !EnsureQueues(loop->client, loop->label);
    Take take;
    std::optional<absl::StatusOr<RedisReply>> taken;
    if (t.lost.has_value()) {
      // Not sent yet: its store does not answer (or the thread stops, and
      // leaves it in flight for the next run of this worker, which puts it
      // back).
      if (!RoomForLost(t)) continue;
      take = *t.lost;
      t.lost->room = 0;  // held by the take sent now
    } else {
      const Popped popped = PopNotice(t, &take, &taken);
      if (popped == Popped::kEnd) break;
      if (popped == Popped::kAgain) continue;
    }
    TakeAndDeliver(t, std::move(take), taken.has_value() ? &*taken : nullptr);
  }
  // Killed with a batch it never got: for the queue's next loop. (A loop
  // that ends with the worker leaves it to the next run, which puts it
  // back.)
  if (t.lost.has_value() && loop->killable && !t.serving.stop_requested()) {
    std::lock_guard lock(owed_mu_);
    owed_dequeues_[{loop->client.get(), t.slot}] = OwedDequeue{t.lost->queue, t.lost->notice_list, t.lost->seq};
  }
  if (me != 0) return;
  loop->finished = true;
  int signal = 0;  // room for one: never blocks, even with nobody waiting
  loop->ended->PushUntil(signal, std::chrono::steady_clock::now());
}

void Taskqueue::PutBackBeforeTaking(LoopThread& t) {
  // What an earlier run of this worker held on the client goes back on its
  // queues before this loop takes anything.
  utils::Backoff pause(std::chrono::milliseconds(1000),
                       std::max(options_.pop_retry_longest, std::chrono::milliseconds(1000)));
  int64_t put_back = 0, begun = 0;
  while (!t.Stopped() && !EnsureRestored(t.loop->client, t.loop->label, &put_back, &begun)) {
    SleepFor(pause.Next(), t.stop);
  }
  if (put_back > 0 || begun > 0) LOG(WARNING) << absl::StrFormat(kRestoredTaken, put_back, begun);
}

Taskqueue::Popped Taskqueue::PopNotice(LoopThread& t, Take* take, std::optional<absl::StatusOr<RedisReply>>* taken) {
  Loop* loop = t.loop;
  auto poll = options_.loop_poll;
  if (t.sweeps) {
    const auto now = std::chrono::steady_clock::now();
    // The hands on the group's list are looked at with each sweep, every
    // half second between, and when a call taken since is due to go back:
    // a call that a stopped worker's pop took waits for a live worker
    // little longer than that half second. A store that fails the look is
    // asked again with the sweep, which says so once.
    std::optional<HandsLook> hands;
    if (now >= t.next_sweep) {
      if (!loop->killable) hands.emplace();
      AnnounceWaiting(loop, kNoticeInHandFor, nullptr, hands.has_value() ? &*hands : nullptr);
      // What stopped or stalled workers of other uuids left taken and not
      // begun on these queues, once nobody runs it.
      if (!loop->killable && lease_taken_ && !stopping_ && !lease_lost_) TakeOverLapsed(loop);
      RetryOwedDrops(loop->client, loop->label);
      SayLateDrops();
      // Calls parked while this store did not answer, should no renewer
      // have brought them back.
      if (any_deferred_ && LeaseStateOn(loop->client, loop->label, now) != LeaseState::kNotKnown) {
        ResumeDeferred(loop->label);
      }
      t.next_sweep = now + t.sweep;
    } else if (!loop->killable && now >= t.next_take_back) {
      hands = TakeBackPending(loop, !t.hands_pending);
    }
    if (hands.has_value()) {
      t.hands_pending = hands->again_in.has_value();
      if (!hands->answered) {
        t.next_take_back = t.next_sweep;
      } else if (hands->again_in.has_value()) {
        t.next_take_back = now + std::max(*hands->again_in, std::chrono::milliseconds(10));
      } else {
        t.next_take_back = now + kNoticeInHandFor;
      }
    }
    const auto next = loop->killable ? t.next_sweep : std::min(t.next_sweep, t.next_take_back);
    poll = std::min(poll, std::max(std::chrono::duration_cast<std::chrono::milliseconds>(next - now),
                                   std::chrono::milliseconds(10)));
  }
  // No notice is taken while the pool has no room for its tasks.
  if (t.waits_for_room && !room_->Wait(t.stop)) return Popped::kEnd;
  if (t.hand_pops && t.hand_left > 0) {
    // Notices left in the hand (see dequeue_task_v2): taken, oldest
    // first, before anything new is popped, once the store answers (the
    // room is taken only then: a store that does not answer holds none).
    if (!LoopLeaseHolds(t, t.retry)) return Popped::kAgain;
    take->room = room_->TryTake(DequeueLimit(options_));
    if (take->room == 0) return Popped::kAgain;
    take->in_hand = true;
    take->notice_list = t.keys.front();
    take->seq = NextDequeueSeq();
    take->begin = loop->runs_tasks ? TakeBeginSlots(loop->client.get(), take->room) : 0;
    return Popped::kTake;
  }
  if (t.hand_pops && t.lone && !stopping_) {
    absl::StatusOr<RedisReply> reply = RedisNilError();
    const Popped p = PopIntoHand(t, poll, take, &reply);
    if (p == Popped::kTake) taken->emplace(std::move(reply));
    if (p != Popped::kPlainPop) return p;
  }
  // Queues not created again yet (their store came back empty, without its
  // scripts): looked at again soon, not after a whole poll, so that the
  // worker serves within a moment of the scripts' return.
  if (t.check_queues) poll = std::min(poll, kQueuesCheckedAgainIn);
  auto popped = loop->client->BRPop(t.keys, poll, t.serving);
  if (!popped.ok() && t.serving.stop_requested()) return Popped::kEnd;
  if (!popped.ok() && !IsRedisNil(popped.status())) {
    if (loop->pop_failures->Failed(options_.pop_failure_log_every)) {
      LOG(ERROR) << kBrpopFailedServer << loop->label << " Error" << popped.status().message();
    }
    t.check_queues = true;
    // Backs off while redis stays away.
    SleepFor(t.retry.Next(), t.stop);
    return Popped::kAgain;
  }
  if (t.retry.Reset() > 0) {
    if (const int failed = loop->pop_failures->Worked(); failed > 0) {
      LOG(INFO) << absl::StrFormat(kBrpopWorksAgain, loop->label, failed);
    }
  }
  if (!popped.ok()) {  // nothing within the poll interval
    t.check_queues = !EnsureQueues(loop->client, loop->label);
    return Popped::kAgain;
  }
  if (loop->killable && popped->first == t.kill) {
    if (t.stop.stop_requested()) return Popped::kEnd;
    LOG(ERROR) << kKillNoChannel;
    return Popped::kAgain;
  }
  const std::string& element = popped->second;
  if (element.size() < 2) {
    LOG(ERROR) << "[ERROR] Malformed queue notice of " << element.size() << " bytes on Redis Client "
               << loop->label;
    return Popped::kAgain;
  }
  take->queue = element.substr(2);
  take->notice_list = popped->first;
  if (stopping_) {
    // The worker stops: the notice goes back for another worker.
    AnnounceWaiting(loop, std::chrono::milliseconds(0), &take->queue);
    return Popped::kEnd;
  }
  // Room for what the pool can start or queue now (another loop may have
  // taken it since the wait): a notification task does not go to the pool.
  if (t.shares_room && !IsNotificationQueue(take->queue)) {
    take->room = RoomFor(t, *take);
    if (take->room == 0) {
      // Stopping with a notice in hand: give it back.
      AnnounceWaiting(loop, std::chrono::milliseconds(0), &take->queue);
      return Popped::kEnd;
    }
  }
  // Paused longer than the lease (say): asked before anything is taken.
  if (!LeaseHolds(loop->client, loop->label)) {
    room_->Give(take->room);
    AnnounceWaiting(loop, std::chrono::milliseconds(0), &take->queue);
    return Popped::kAgain;
  }
  take->seq = NextDequeueSeq();
  // Requests that can start the moment they come (a run slot is free for
  // each): the dequeue records them begun then and there, and starting them
  // needs no round trip of their own. Never more than run slots, so that no
  // more calls are begun and not yet running than before.
  take->begin = loop->runs_tasks ? TakeBeginSlots(loop->client.get(), take->room) : 0;
  return Popped::kTake;
}

Taskqueue::Popped Taskqueue::PopIntoHand(LoopThread& t, std::chrono::milliseconds poll, Take* take,
                                         absl::StatusOr<RedisReply>* taken) {
  Loop* loop = t.loop;
  // Two pops at most hold a task's room while they wait: enough for a
  // loop's two threads taking lone calls in turn.
  constexpr int kMostHands = 2;
  if (notifications_on_group_lists_) return Popped::kPlainPop;
  if (hands_.fetch_add(1) >= kMostHands) {
    hands_.fetch_sub(1);
    return Popped::kPlainPop;
  }
  absl::Cleanup leave = [this] { hands_.fetch_sub(1); };
  // The pop holds room while it waits: only while the store answers (the
  // plain pop waits on one that does not, holding none).
  if (!LeaseHolds(loop->client, loop->label)) return Popped::kPlainPop;
  const int room = room_->TryTake(1);
  if (room == 0) return Popped::kPlainPop;
  bool handed_on = false;
  absl::Cleanup give_back = [&] {
    if (!handed_on) room_->Give(room);
  };
  take->in_hand = true;
  take->notice_list = t.keys.front();
  take->room = room;
  // Redis runs the dequeue the moment a notice lands, whatever this process
  // does then: it records nothing begun (the call is begun once it is read
  // here), and what a stopped process does not begin soon goes back to its
  // queue for a live worker (take_back_pending).
  take->begin = 0;
  take->pending = true;
  take->seq = NextDequeueSeq();
  RedisClient::MoveThen r = RunScriptAfterBLMove(*loop->client, scripts(), kDequeueTaskScript,
                                                 DequeueKeys(t.slot, *take), take->notice_list, t.hand, poll,
                                                 t.serving);
  if (t.serving.stop_requested() && !r.sent) return Popped::kEnd;
  if (!r.sent) {
    // Redis is away, as for a failed pop.
    if (loop->pop_failures->Failed(options_.pop_failure_log_every)) {
      LOG(ERROR) << kBrpopFailedServer << loop->label << " Error" << r.moved.status().message();
    }
    t.check_queues = true;
    SleepFor(t.retry.Next(), t.stop);
    return Popped::kAgain;
  }
  const bool moved_read = r.moved.ok() || IsRedisNil(r.moved.status());
  if (!moved_read) {
    // The pop's reply never came: said as a failed pop, once a round, and
    // the dequeue is asked for again (it finds its batch if redis ran it).
    if (loop->pop_failures->Failed(options_.pop_failure_log_every)) {
      LOG(ERROR) << kBrpopFailedServer << loop->label << " Error" << r.moved.status().message();
    }
    t.check_queues = true;
    t.retry.Next();
    handed_on = true;
    LoseTake(t, *take);
    return Popped::kAgain;
  } else if (t.retry.Reset() > 0) {
    if (const int failed = loop->pop_failures->Worked(); failed > 0) {
      LOG(INFO) << absl::StrFormat(kBrpopWorksAgain, loop->label, failed);
    }
  }
  // Nothing in the hand: the wait ended with no notice.
  if (r.then.ok() && r.then->kind == RedisReply::Kind::kArray && r.then->elements.size() == 4 &&
      r.then->elements[0].str.empty()) {
    t.hand_left = r.then->elements[1].integer;
    if (t.serving.stop_requested()) return Popped::kEnd;
    if (IsRedisNil(r.moved.status())) EnsureQueues(loop->client, loop->label);
    return Popped::kAgain;
  }
  // The queue the notice named, for what is said of a failed dequeue.
  if (r.moved.ok() && r.moved->size() >= 2) take->queue = r.moved->substr(2);
  handed_on = true;
  *taken = std::move(r.then);
  return Popped::kTake;
}

int Taskqueue::RoomFor(LoopThread& t, const Take& take) {
  const int limit = DequeueLimit(options_);
  int room = room_->TryTake(limit);
  if (room > 0) return room;
  // Held while waiting: the holder's mark, renewed, tells the sweeps of
  // every worker that this notice is not lost.
  const std::string held = absl::StrFormat(kHeldNoticeMark, take.queue, take.notice_list);
  const std::string life = std::to_string(kHeldMarkLife.count());
  while (room == 0 && !t.stop.stop_requested()) {
    t.loop->client->Do({"SET", held, "1", "PX", life}).IgnoreError();
    room = room_->TakeFor(limit, kHeldMarkRenew, t.stop);
  }
  if (room == 0) t.loop->client->Do({"DEL", held}).IgnoreError();
  return room;
}

void Taskqueue::TakeAndDeliver(LoopThread& t, Take take, absl::StatusOr<RedisReply>* taken) {
  Loop* loop = t.loop;
  auto tasks = taken != nullptr ? std::move(*taken) : Dequeue(*loop->client, t.slot, take);
  // Its begins no longer wait on the store (they were made, or the store
  // did not answer and none counts as made).
  LeaveBeginTurns(loop->client.get(), loop->label, take.begin);
  // The tasks' ages are the store's at this moment.
  const auto dequeued_at = std::chrono::steady_clock::now();
  // The run slots held for tasks recorded begun, unless the batch came and
  // is handed on with them.
  int begin = std::exchange(take.begin, 0);
  absl::Cleanup give_back = [this, &begin] {
    ReleaseSlots(begin);
  };
  if (!tasks.ok() && absl::IsUnknown(tasks.status()) && absl::StartsWith(tasks.status().message(), kLeaseRefused)) {
    // The store names another run as the lease's holder: it took nothing.
    // Whether that run took the lease over is the lease's verdict (a start
    // that took it there and gave it back a moment later took nothing over).
    if (AskLease(loop->client, loop->label) && t.lost.has_value()) {
      LoseTake(t, std::move(take));  // still this run's: the same dequeue again
      return;
    }
    t.lost.reset();
    room_->Give(take.room);
    if (!take.in_hand && !take.queue.empty()) AnnounceWaiting(loop, std::chrono::milliseconds(0), &take.queue);
    return;
  }
  if (!tasks.ok() && !IsRedisNil(tasks.status())) {
    // Redis may have run it and the reply got lost with the connection:
    // the same call again, before anything else, once the store answers
    // (what redis took meanwhile waits in the taken hash). Sent again it
    // records nothing begun (see dequeue_task_v2): each task of the batch
    // is begun on its own then.
    if (!t.lost.has_value()) {
      LOG(ERROR) << absl::StrFormat(kDequeueFailed, loop->label, utils::LogSafe(take.queue),
                                    absl::StrCat(tasks.status().message(), kDequeueAskedAgain));
    }
    t.lost_scripts_missing = absl::StrContains(tasks.status().message(), "NOSCRIPT");
    LoseTake(t, std::move(take));
    t.check_queues = true;
    return;
  }
  // From the hand: {queue, notices left there, 1 when tasks remain, tasks}.
  bool more = false;
  if (take.in_hand && tasks.ok()) {
    if (tasks->kind != RedisReply::Kind::kArray || tasks->elements.size() != 4 ||
        tasks->elements[3].kind != RedisReply::Kind::kArray) {
      t.lost.reset();
      room_->Give(take.room);
      LOG(ERROR) << absl::StrFormat(kDequeueFailed, loop->label, "(hand)", "reply is not the hand's");
      return;
    }
    take.queue = std::move(tasks->elements[0].str);
    t.hand_left = tasks->elements[1].integer;
    more = tasks->elements[2].integer == 1;
    RedisReply batch = std::move(tasks->elements[3]);
    *tasks = std::move(batch);
    // A notification goes to its own pool, without room in the RPC pool
    // (none comes here: see CreateQueue).
    if (IsNotificationQueue(take.queue)) room_->Give(std::exchange(take.room, 0));
  }
  t.lost.reset();
  t.lost_retry.Reset();
  const size_t got = tasks.ok() && tasks->kind == RedisReply::Kind::kArray ? tasks->elements.size() : 0;
  t.lone = got <= 1 && !more;
  // A batch asked for again may bring more tasks than the room taken for
  // it now (its first send took what was free then): each holds room all
  // the same, and the pool is over its bound by at most this batch until
  // they are done.
  if (take.asked > 0 && got > static_cast<size_t>(take.room) && !IsNotificationQueue(take.queue)) {
    room_->Force(static_cast<int>(got) - take.room);
    take.room = static_cast<int>(got);
  }
  room_->Give(take.room - static_cast<int>(std::min<size_t>(got, take.room)));
  const int room = std::min<int>(take.room, static_cast<int>(got));
  if (!tasks.ok() || (tasks->kind == RedisReply::Kind::kArray && tasks->elements.empty())) {
    // Nothing waiting: maybe a stale notice, maybe a redis that lost the
    // registrations.
    EnsureQueues(loop->client, loop->label);
    return;
  }
  if (tasks->kind != RedisReply::Kind::kArray) {
    LOG(ERROR) << absl::StrFormat(kDequeueFailed, loop->label, utils::LogSafe(take.queue), "reply is not an array");
    return;
  }
  tl_loop.lone = tasks->elements.size() == 1;
  tl_loop.from_hand = take.in_hand && take.pending;
  DeliverBatch(t, take.queue, TakeOfDequeue(take.seq), std::move(tasks->elements), room, std::exchange(begin, 0),
               dequeued_at);
  tl_loop.lone = false;
  tl_loop.from_hand = false;
}

void Taskqueue::LoseTake(LoopThread& t, Take take) {
  take.asked = std::max(take.asked, take.room);
  room_->Give(std::exchange(take.room, 0));
  t.lost = std::move(take);
}

bool Taskqueue::LoopLeaseHolds(LoopThread& t, utils::Backoff& pause) {
  const auto until = RenewalFromNow();
  if (LeaseHolds(t.loop->client, t.loop->label, until)) return true;
  if (std::chrono::steady_clock::now() < until) SleepFor(pause.Next(), t.stop);
  return false;
}

bool Taskqueue::RoomForLost(LoopThread& t) {
  // A store that does not answer is not sent the dequeue again (its round
  // trip would hold room for as long as the client waits).
  const bool asked_anew = !LeaseConfirmedLately(t.loop->client);
  if (!LoopLeaseHolds(t, t.lost_retry)) return false;
  if (asked_anew) {
    // The store has just answered a lease ask after a time without one (it
    // was away, or came back without its scripts): the dequeue goes at
    // once, not after the pause its failures while away grew to.
    t.lost_retry.Reset();
  } else {
    // The pause between sends of a store that answers, but not this dequeue;
    // one back without its scripts is asked as often as its missing queues
    // are looked for, to serve soon after the scripts return.
    std::chrono::milliseconds pause = t.lost_retry.Next();
    if (t.lost_scripts_missing) pause = std::min(pause, kQueuesCheckedAgainIn);
    SleepFor(pause, t.stop);
  }
  if (t.Stopped()) return false;
  Take& lost = *t.lost;
  if (lost.asked > 0 && lost.room == 0) {
    lost.room = room_->TryTake(lost.asked);
    if (lost.room == 0) {
      room_->Force(1);
      lost.room = 1;
    }
  }
  return true;
}

std::shared_ptr<void> Taskqueue::RoomShare() const {
  return std::shared_ptr<void>(nullptr, [r = room_](void*) { r->Give(1); });
}

int Taskqueue::ParkedRoomMost() const {
  return std::max(1, DequeueLimit(options_) / std::max(1, static_cast<int>(all_.size())));
}

void Taskqueue::DeliverBatch(LoopThread& t, const std::string& queue, const std::string& take,
                             std::vector<RedisReply> tasks, int room, int begin,
                             std::chrono::steady_clock::time_point dequeued_at) {
  // Slots for more tasks than the dequeue recorded begun go back now, not
  // after the batch (a lone call may run long on this thread); those of
  // tasks recorded begun that nobody ran (the stop took them back, or they
  // were not handed on) go back at the end.
  const int kept = static_cast<int>(std::count_if(tasks.begin(), tasks.end(), KeptInFlight));
  if (begin > kept) ReleaseSlots(std::exchange(begin, kept) - kept);
  absl::Cleanup give_back = [this, &begin] {
    ReleaseSlots(begin);
  };
  BatchBegins begins{this, {}};
  BatchBegins* const outer = std::exchange(tl_batch_begins_, &begins);
  absl::Cleanup begin_them = [this, &begins, outer] {
    tl_batch_begins_ = outer;
    BeginOnPool(std::move(begins.calls));
  };
  // The rest of the batch waits where a stop whose deadline passes while a
  // callback holds the thread finds it, and puts it back on its queue.
  Loop::Batch& batch = t.loop->batches[t.me];
  {
    std::lock_guard lock(batch.mu);
    batch.queue = queue;
    batch.take = take;
    batch.left.assign(std::make_move_iterator(tasks.begin()), std::make_move_iterator(tasks.end()));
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
      held = RoomShare();
    }
    // The first tasks the dequeue kept in flight were recorded begun, as
    // many as it held slots for: the same count as the script's.
    tl_loop.begun = begin > 0 && KeptInFlight(pair);
    if (tl_loop.begun) --begin;
    Deliver(t.loop, queue, take, pair, std::move(held), dequeued_at);
    // Not run (it did not decode, or is no call): its slot goes back.
    if (std::exchange(tl_loop.begun, false)) ReleaseSlots(1);
  }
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

namespace {

int64_t SteadyMs(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// How far a reading may stray from the stretch it belongs to before it
// counts as a step of the store's clock: more than the store's and this
// host's clocks drift apart between two readings, less than a step that
// would misjudge a caller's wait.
constexpr int64_t kStepAtLeastMs = 500;
// How late a reading whose ask is not known may come: one that fits a
// stretch before the current one within this is taken for a late reading
// of it, not for a step back to it.
constexpr int64_t kLateReadingMostMs = 30000;
// The stretches kept: a stamp older than the oldest is judged on the
// store's clock.
constexpr size_t kSpansKept = 16;

}  // namespace

void StoreClock::Read(int64_t store_ms, std::optional<Time> sent, Time at) {
  if (store_ms <= 0) return;
  const int64_t at_ms = SteadyMs(at);
  // The store read its clock between the ask and the answer.
  const int64_t lo = store_ms - at_ms;
  const int64_t hi = sent.has_value() ? store_ms - SteadyMs(*sent) : std::numeric_limits<int64_t>::max();
  std::lock_guard lock(mu_);
  if (spans_.empty()) {
    spans_.push_back(Span{lo, std::numeric_limits<int64_t>::min(), at_ms, at_ms});
    first_ms_ = store_ms;
    return;
  }
  Span& cur = spans_.back();
  if (lo <= cur.shift + kStepAtLeastMs && hi >= cur.shift - kStepAtLeastMs) {
    // In line: the stretch's shift is kept within what this reading
    // allows (a late one raises no bound: it says only that the store's
    // time is at least that).
    cur.shift = std::clamp(cur.shift, lo, hi);
    cur.last = std::max(cur.last, at_ms);
    return;
  }
  if (!sent.has_value()) {
    // Ahead of the current stretch: a step forward, unless it fits a
    // stretch before it (a reading of a time before a step back, that
    // waited unread).
    for (size_t k = 0; k + 1 < spans_.size(); ++k) {
      const Span& s = spans_[k];
      if (lo <= s.shift + kStepAtLeastMs && lo >= s.shift - kLateReadingMostMs) return;
    }
  }
  const int64_t shift = lo > cur.shift + kStepAtLeastMs ? lo : hi;
  spans_.push_back(Span{shift, cur.last, at_ms, at_ms});
  if (spans_.size() > kSpansKept) spans_.pop_front();
}

std::optional<std::chrono::milliseconds> StoreClock::QueuedFor(int64_t stamp_ms, int64_t read_ms, Time at) {
  if (stamp_ms <= 0 || read_ms <= 0) return std::nullopt;
  const int64_t at_ms = SteadyMs(at);
  std::lock_guard lock(mu_);
  if (spans_.empty()) return std::chrono::milliseconds(std::max<int64_t>(0, read_ms - stamp_ms));
  // The stretches whose clock could have read the stamp: its moment on
  // this host's clock falls within the time that stretch may have held.
  int found = 0;
  int64_t shift = spans_.back().shift;
  for (size_t k = 0; k < spans_.size(); ++k) {
    const Span& s = spans_[k];
    const int64_t until = k + 1 < spans_.size() ? spans_[k + 1].first : at_ms;
    const int64_t moment = stamp_ms - s.shift;
    const bool may = (s.from == std::numeric_limits<int64_t>::min() || moment >= s.from - kStepAtLeastMs) &&
                     moment <= until + kStepAtLeastMs;
    if (may && ++found == 1) shift = s.shift;
  }
  // None, or more than one (a step back read that time twice): the
  // store's clock as it reads now.
  if (found != 1) shift = spans_.back().shift;
  return std::chrono::milliseconds(std::max<int64_t>(0, at_ms + shift - stamp_ms));
}

int64_t StoreClock::StoreMsAt(Time t) {
  std::lock_guard lock(mu_);
  return spans_.empty() ? 0 : SteadyMs(t) + spans_.back().shift;
}

StoreClock& Taskqueue::StoreClockOf(const RedisClient& client) {
  std::lock_guard lock(store_clocks_mu_);
  std::unique_ptr<StoreClock>& c = store_clocks_[client.address()];
  if (c == nullptr) c = std::make_unique<StoreClock>();
  return *c;
}

int64_t StoreTimeOf(const RedisReply& entry) {
  if (entry.kind != RedisReply::Kind::kArray || entry.elements.size() != 4) return 0;
  const RedisReply& t = entry.elements[3];
  return t.kind == RedisReply::Kind::kInteger && t.integer > 0 ? t.integer : 0;
}

void Taskqueue::Deliver(Loop* loop, const std::string& queue, const std::string& take, const RedisReply& pair,
                        std::shared_ptr<void> room, std::chrono::steady_clock::time_point dequeued_at) {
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
  // Of this take only: a copy of an earlier one leaves the later take alone.
  const auto drop_undecodable = [&] {
    if (list_uuid.empty()) return;
    DropTaken(loop->client, loop->label, queue, TakenTaskName(list_uuid, take));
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
  handler.SetTake(take);
  handler.HoldRoom(std::move(room));
  // Its age in the store's clock, from when the reply came: no other
  // host's clock decides when its caller stops waiting.
  const int64_t sent_ms = DecodeTaskHeader(pair.elements[0].str).sent_ms;
  const int64_t read_ms = StoreTimeOf(pair);
  handler.SetSentMs(sent_ms);
  StoreClock& clock = StoreClockOf(*loop->client);
  clock.Read(read_ms, std::nullopt, dequeued_at);
  if (const auto age = clock.QueuedFor(sent_ms, read_ms, dequeued_at)) handler.SetQueuedAt(dequeued_at - *age);
  handler.SetDequeuedMs(read_ms);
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
    RunNotification(std::move(handler));
  } else {
    RunCall(std::move(handler), std::move(*entry));
  }
}

void Taskqueue::RunNotification(ServerSideTaskHandler handler) {
  NotificationCallback notify;
  {
    std::lock_guard lock(notif_mu_);
    notify = notif_;
  }
  if (!notify) {
    LOG(ERROR) << kNoListener << utils::LogSafe(handler.GetTask()->uuid()) << kOnQueue
               << utils::LogSafe(handler.GetQueue());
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
    // A lease not known now (a store stalls) keeps it here: what the
    // handler then writes or sends asks the lease itself.
    if (LeaseStateOn(held->handler->GetCl(), held->handler->GetAddr(), RenewalFromNow()) == LeaseState::kLost) {
      held->Claim();
      Release(*held);
      return;
    }
    // Handed back by the stop meanwhile.
    if (!held->Start()) return;
    notify(held->handler->GetQueue(), *held->handler->GetTask(), [this, held] {
      // Once another run took the lease over, what this one held is that
      // run's: it is not acknowledged from here.
      if (held->Claim() &&
          LeaseStateOn(held->handler->GetCl(), held->handler->GetAddr(), RenewalFromNow()) != LeaseState::kLost) {
        held->handler->DropTask();
      }
      Release(*held);
    });
  });
}

void Taskqueue::RunCall(ServerSideTaskHandler handler, rpc::Service entry) {
  const TaskBase* task = handler.GetTask();
  std::string method = task->request().method_name();
  // A one-way ("method_async") call starts as every call does: begun in the
  // store for this run and the take that delivered it, so that no other
  // copy of it runs (a put-back one taken by a live worker, or taken again
  // here), and dropped once it has run. A drop before it runs, as such
  // calls were acknowledged once, could not tell whether it was this take's
  // when sent again after a lost reply.
  const bool reply_expected = task->type() != TASK_TYPE_NOTIFICATION;
  // Until when the caller waits for the reply: from when the task was
  // queued, the request's own time-out when it names one (a relay, such as
  // the SE RPC proxy, names its own wait there, longer or shorter than the
  // method's), else the method's time-out, as the caller's Invoke waits. A
  // call not begun by then is never run: its caller was told it timed out
  // (ServeCall). The method is told the earlier of the two.
  const int method_secs = MethodTimeoutSecs(entry.svc_name, method);
  const bool named = task->request().has_timeout() && task->request().timeout() > 0;
  const int64_t waits_secs = named ? std::min<int64_t>(task->request().timeout(), 86400) : method_secs;
  rpc::CallContext ctx;
  std::optional<std::chrono::steady_clock::time_point> caller_gone_at;
  if (reply_expected && handler.QueuedAt().has_value()) {
    ctx.deadline = *handler.QueuedAt() + std::chrono::seconds(std::min<int64_t>(method_secs, waits_secs));
    caller_gone_at = *handler.QueuedAt() + std::chrono::seconds(waits_secs);
  } else if (reply_expected) {
    // Its header does not say when it was queued: its caller sent it before
    // it came here, and waits no longer than that from now.
    caller_gone_at = std::chrono::steady_clock::now() + std::chrono::seconds(waits_secs);
  }
  // Its begin is checked against the same on the store's clock, as that
  // reads when the begin is sent.
  const bool store_checks = reply_expected && handler.SentMs() > 0 && handler.DequeuedMs() > 0 &&
                            handler.QueuedAt().has_value();
  // The request's bytes of a call whose caller waits for its reply are read
  // once, by its method: held apart from the task and let go once read (the
  // stop answers such a call without them), so that a large request is not
  // held twice over while its method runs. A one-way task keeps them: the
  // stop may put it back on its queue.
  const size_t request_size = task->request().request_data().size();
  std::string request;
  if (reply_expected) request = handler.TakeRequestData();
  std::shared_ptr<Held> held = Hold(std::move(handler), reply_expected);
  if (held == nullptr) {
    // Handed back or settled by the stop: the run slot its dequeue took
    // for it goes back.
    if (std::exchange(tl_loop.begun, false)) run_slots_->release();
    return;
  }
  held->request = std::move(request);
  held->request_size = request_size;
  held->one_way = !reply_expected;
  if (reply_expected) held->caller_waits = std::chrono::seconds(waits_secs);
  held->caller_deadline = caller_gone_at;
  held->store_checks = store_checks;
  // A request whose dequeue recorded it begun, with the run slot the loop
  // took for it.
  const bool begun = std::exchange(tl_loop.begun, false);
  WaitingCall call{std::move(held), std::move(entry), std::move(method), std::move(ctx)};
  // A lone request runs on this thread when the loop's other thread is not
  // running one: no thread hand-off on the way from pop to reply, and the
  // other thread goes on popping meanwhile.
  const bool run_here =
      tl_loop.running_one != nullptr && tl_loop.lone && !tl_loop.running_one->exchange(true);
  auto serve_here = [&] { ServeCall(call.held, call.entry, call.method, begun, call.ctx); };
  if (begun) {
    if (run_here) {
      serve_here();
      ReleaseSlots(1);
      tl_loop.running_one->store(false);
      return;
    }
    // It holds its slot: on a pool where nothing waits for one.
    if (!begun_pool_->DoWork([this, call = std::move(call)] { ServeInSlot(call, /*begun=*/true); })) {
      run_slots_->release();
    }
    return;
  }
  if (run_here) {
    if (run_slots_->try_acquire()) {
      serve_here();
      ReleaseSlots(1);
      tl_loop.running_one->store(false);
      return;
    }
    tl_loop.running_one->store(false);
  }
  // A slot that is given back goes to the first waiting call (PassSlot):
  // a call finds none free only while others wait, and waits behind them.
  bool waits = false;
  // Read, not begun: a mark keeps it from the take-back while it waits
  // (sent once it waits, off the lock). A copy whose take the store no
  // longer holds (put back meanwhile, and maybe taken again here) leaves
  // the line at once; otherwise its begin says whether it is still this
  // run's when its turn comes.
  const std::shared_ptr<Held> waiting = call.held;
  const std::shared_ptr<RedisClient> client = call.held->handler->GetCl();
  std::vector<std::string> hold;
  if (tl_loop.from_hand) hold = HoldKeys(*call.held->handler);
  {
    std::lock_guard lock(waiting_mu_);
    waits = !run_slots_->try_acquire();
    if (waits) waiting_calls_.push_back(std::move(call));
  }
  if (waits && !hold.empty() && HoldCall(*client, hold) == 0) LeaveLine(waiting);
  if (waits) {
    // Every slot may be held by a call queued on a pool whose workers could
    // not start (the system out of threads), and only a DoWork starts them:
    // a call that waits has them started, as its own DoWork did before.
    begun_pool_->StartMissingWorkers();
    rpc_pool_->StartMissingWorkers();
    return;
  }
  // Handed over in a batch: begun with the others of the batch that find
  // a slot free, in one script run, once the batch is handed over.
  if (tl_batch_begins_ != nullptr && tl_batch_begins_->owner == this) {
    tl_batch_begins_->calls.push_back(std::move(call));
    return;
  }
  ServeOnPool(std::move(call));
}

thread_local Taskqueue::SlotChain Taskqueue::tl_chain_;
thread_local Taskqueue::BatchBegins* Taskqueue::tl_batch_begins_ = nullptr;

std::optional<Taskqueue::WaitingCall> Taskqueue::PassSlot() {
  std::lock_guard lock(waiting_mu_);
  if (waiting_calls_.empty()) {
    run_slots_->release();
    return std::nullopt;
  }
  std::optional<WaitingCall> first(std::move(waiting_calls_.front()));
  waiting_calls_.pop_front();
  return first;
}

void Taskqueue::Defer(WaitingCall call) {
  std::shared_ptr<void> room;  // given back off the lock
  std::lock_guard lock(waiting_mu_);
  DeferLocked(std::move(call), &room);
}

void Taskqueue::DeferLocked(WaitingCall call, std::shared_ptr<void>* room) {
  const std::string label = call.held->handler->GetAddr();
  ServerSideTaskHandler& h = *call.held->handler;
  std::deque<WaitingCall>& parked = deferred_[label];
  if (h.HoldsRoom()) {
    const auto keeping = std::count_if(parked.begin(), parked.end(),
                                       [](const WaitingCall& w) { return w.held->handler->HoldsRoom(); });
    if (keeping >= ParkedRoomMost()) {
      *room = h.LetRoomGo();
      call.room_given = true;
    }
  }
  parked.push_back(std::move(call));
  any_deferred_ = true;
}

bool Taskqueue::TakeBeginTurn(const WaitingCall& call) {
  if (!BeginsShared()) return true;
  std::shared_ptr<void> room;  // given back off the lock
  std::lock_guard lock(waiting_mu_);
  int& turns = begin_turns_[call.held->handler->GetCl().get()];
  if (turns < BeginShareMost()) {
    ++turns;
    return true;
  }
  WaitingCall parked = call;
  parked.for_turn = true;
  DeferLocked(std::move(parked), &room);
  return false;
}

int Taskqueue::TakeBeginSlots(const RedisClient* client, int most) {
  int n = 0;
  if (!BeginsShared()) {
    while (n < most && run_slots_->try_acquire()) ++n;
    return n;
  }
  std::lock_guard lock(waiting_mu_);
  int& turns = begin_turns_[client];
  while (n < most && turns < BeginShareMost() && run_slots_->try_acquire()) {
    ++n;
    ++turns;
  }
  return n;
}

int Taskqueue::TakeBeginTurns(const RedisClient* client, int most) {
  if (!BeginsShared()) return most;
  std::lock_guard lock(waiting_mu_);
  int& turns = begin_turns_[client];
  const int n = std::clamp(BeginShareMost() - turns, 0, std::max(0, most));
  turns += n;
  return n;
}

void Taskqueue::LeaveBeginTurns(const RedisClient* client, const std::string& label, int n) {
  if (!BeginsShared() || n <= 0) return;
  size_t back = 0;
  {
    std::lock_guard lock(waiting_mu_);
    int& turns = begin_turns_[client];
    turns = std::max(0, turns - n);
    auto it = deferred_.find(label);
    if (it != deferred_.end()) {
      std::vector<WaitingCall> resumed;
      for (auto w = it->second.begin(); w != it->second.end() && resumed.size() < static_cast<size_t>(n);) {
        if (!w->for_turn) {
          ++w;
          continue;
        }
        resumed.push_back(std::move(*w));
        w = it->second.erase(w);
      }
      if (it->second.empty()) deferred_.erase(it);
      any_deferred_ = !deferred_.empty();
      for (WaitingCall& w : resumed) {
        w.for_turn = false;
        if (!std::exchange(w.room_given, false)) continue;
        room_->Force(1);
        w.held->handler->HoldRoom(RoomShare());
      }
      back = resumed.size();
      // At the head of the line: they came before the calls waiting there.
      waiting_calls_.insert(waiting_calls_.begin(), std::make_move_iterator(resumed.begin()),
                            std::make_move_iterator(resumed.end()));
    }
  }
  for (size_t i = 0; i < back && run_slots_->try_acquire(); ++i) {
    std::optional<WaitingCall> first = PassSlot();
    if (!first) break;
    ServeOnPool(std::move(*first));
  }
}

void Taskqueue::ResumeDeferred(const std::string& label) {
  if (!any_deferred_) return;
  size_t n = 0;
  {
    std::lock_guard lock(waiting_mu_);
    std::vector<WaitingCall> back;
    for (auto it = deferred_.begin(); it != deferred_.end();) {
      if (!label.empty() && it->first != label) {
        ++it;
        continue;
      }
      std::move(it->second.begin(), it->second.end(), std::back_inserter(back));
      it = deferred_.erase(it);
    }
    any_deferred_ = !deferred_.empty();
    n = back.size();
    for (WaitingCall& w : back) {
      w.for_turn = false;
      if (!std::exchange(w.room_given, false)) continue;
      room_->Force(1);
      w.held->handler->HoldRoom(RoomShare());
    }
    // At the head of the line, in their order: they came before the calls
    // that wait there now.
    waiting_calls_.insert(waiting_calls_.begin(), std::make_move_iterator(back.begin()),
                          std::make_move_iterator(back.end()));
  }
  // Served in the run slots free now; the rest in their turn.
  for (size_t i = 0; i < n && run_slots_->try_acquire(); ++i) {
    std::optional<WaitingCall> first = PassSlot();
    if (!first) break;
    ServeOnPool(std::move(*first));
  }
}

void Taskqueue::NotRunHere(Held& held) {
  const ServerSideTaskHandler& h = *held.handler;
  LOG(WARNING) << absl::StrFormat(kNotHeldAnyMore, utils::LogSafe(h.GetTask()->uuid()), utils::LogSafe(h.GetQueue()));
  held.Claim();
  Release(held);
}

void Taskqueue::LeaveLine(const std::shared_ptr<Held>& held) {
  std::optional<WaitingCall> left;
  {
    std::lock_guard lock(waiting_mu_);
    auto it = std::find_if(waiting_calls_.begin(), waiting_calls_.end(),
                           [&](const WaitingCall& w) { return w.held == held; });
    if (it == waiting_calls_.end()) return;
    left.emplace(std::move(*it));
    waiting_calls_.erase(it);
  }
  NotRunHere(*left->held);
}

void Taskqueue::ReleaseSlots(int n) {
  for (int i = 0; i < n; ++i) {
    if (std::optional<WaitingCall> first = PassSlot()) ServeOnPool(std::move(*first));
  }
}

void Taskqueue::ServeOnPool(WaitingCall call) {
  // Nothing runs on a closed pool: the slot goes back with the call unrun.
  if (!rpc_pool_->DoWork([this, call = std::move(call)] { ServeInSlot(call, /*begun=*/false); })) {
    run_slots_->release();
  }
}

void Taskqueue::ServeInSlot(WaitingCall call, bool begun) {
  for (;;) {
    tl_chain_.serving = call.held.get();
    ServeCall(call.held, call.entry, call.method, begun, call.ctx);
    tl_chain_.serving = nullptr;
    if (tl_chain_.next) {
      call = std::move(*tl_chain_.next);
      tl_chain_.next.reset();
      const int state = std::exchange(tl_chain_.next_begun, -1);
      if (state != 0) {
        // Not known to be begun (the push failed): it begins on its own.
        begun = state == 1;
        continue;
      }
      // Put back by a run that took this one's lease over, or for a live
      // worker, or dropped: it is not run here.
      NotRunHere(*call.held);
    }
    // Given back by the answer already.
    if (std::exchange(tl_chain_.slot_given, false)) return;
    // The slot goes to the first waiting call, served here without a
    // hand-off, or back.
    std::optional<WaitingCall> first = PassSlot();
    if (!first) return;
    call = std::move(*first);
    begun = false;
  }
}

std::optional<Taskqueue::WaitingCall> Taskqueue::NextInSlot(const ServerSideTaskHandler& answered) {
  if (serving_stop_.stop_requested()) return std::nullopt;
  std::lock_guard lock(waiting_mu_);
  if (waiting_calls_.empty()) return std::nullopt;
  const WaitingCall& first = waiting_calls_.front();
  const ServerSideTaskHandler& h = *first.held->handler;
  // Only the first, so that no call waits longer for the ones behind it;
  // begun in the answer's own run, so of the same client.
  if (first.held->settled || h.GetTask() == nullptr || h.GetCl() != answered.GetCl()) {
    return std::nullopt;
  }
  // It waits on the store with the push, in this slot: a turn at its
  // begins (given back once the push is answered, see FinishCall).
  if (BeginsShared()) {
    int& turns = begin_turns_[h.GetCl().get()];
    if (turns >= BeginShareMost()) return std::nullopt;
    ++turns;
  }
  std::optional<WaitingCall> next(std::move(waiting_calls_.front()));
  waiting_calls_.pop_front();
  return next;
}

void Taskqueue::ServeCall(const std::shared_ptr<Held>& held, const rpc::Service& entry, const std::string& method,
                          bool begun, const rpc::CallContext& ctx) {
  // Ended by the stop before it could start.
  if (held->settled) return;
  const ServerSideTaskHandler& h = *held->handler;
  const TaskBase& t = *h.GetTask();
  // Until when its caller waits (none for a one-way call, which nobody
  // waits for): a call begun later is never run, its caller was told it
  // timed out.
  const std::optional<std::chrono::steady_clock::time_point> deadline = held->caller_deadline;
  // Marked begun first, for this run and the take that delivered it: a
  // later run of this worker never runs it again, nor does a live worker
  // that took it after a take-back, nor a later take of this run. A call
  // the store records as begun for this run is this run's to run, also
  // once another run took the lease over (that run leaves it as begun);
  // any other call of a run taken over is its successor's, which put it
  // back. What the begin could not do yet stays owed (BeginHeld).
  if (!begun) {
    // It waits on its store in the run slot it holds: no more of one
    // store's calls do than that store's share of the slots, so that a
    // store that stalls leaves the others' calls the rest. Past that share
    // it waits parked, without a slot, for one of them to be done.
    if (BeginsShared() && !TakeBeginTurn(WaitingCall{held, entry, method, ctx})) return;
    absl::Cleanup leave_turn = [this, &h] { LeaveBeginTurns(h.GetCl().get(), h.GetAddr(), 1); };
    switch (BeginHeld(*held, deadline, /*may_defer=*/held->one_way)) {
      case BeginOutcome::kBegun:
        break;
      case BeginOutcome::kDeferred:
        Defer(WaitingCall{held, entry, method, ctx});
        return;
      case BeginOutcome::kNotHeld:
        NotRunHere(*held);
        return;
      case BeginOutcome::kCallerGone:
        DropLate(*held, /*store_answers=*/LeaseStateOn(h.GetCl(), h.GetAddr(), std::chrono::steady_clock::now()) ==
                            LeaseState::kHeld);
        return;
      case BeginOutcome::kLeft:
        if (held->Claim()) Release(*held);
        return;
    }
  } else if (deadline.has_value() && std::chrono::steady_clock::now() >= *deadline) {
    // Begun on its way here (by its dequeue, or by the answer before it in
    // its slot) though its caller had stopped waiting: not run all the same.
    DropLate(*held, /*store_answers=*/true);
    return;
  }
  // The stop may have ended it meanwhile.
  if (!held->Start()) return;
  auto finish = [this, held, method](rpc::Service::Outcome reply) { FinishCall(held, method, std::move(reply)); };
  // A call its service answers later waits there, bounded by the
  // service: it no longer takes room among the tasks popped, so that
  // the calls behind it are popped and served meanwhile.
  const bool apart = held->reply_expected;
  const std::string_view request = apart ? std::string_view(held->request) : t.request().request_data();
  const auto read = [&held] { std::string().swap(held->request); };
  if (!entry.CallAsync(method, request, ctx, std::move(finish), apart ? std::function<void()>(read) : nullptr)) {
    held->handler->HoldRoom(nullptr);
  }
}

void Taskqueue::FinishCall(const std::shared_ptr<Held>& shared, const std::string& method,
                           rpc::Service::Outcome reply) {
  Held& held = *shared;
  const ServerSideTaskHandler& h = *held.handler;
  const TaskBase& t = *h.GetTask();
  if (absl::IsInvalidArgument(reply.status())) {
    // The request does not parse into the method's type. Never the bytes.
    LOG(ERROR) << absl::StrFormat(kRequestDoesNotParse, utils::LogSafe(h.GetQueue()), utils::LogSafe(method),
                                  held.request_size, reply.status().message());
  }
  // The stop may have answered it meanwhile.
  if (held.Claim()) {
    held.ending = true;
    // Ended in the run slot of a pool worker: the call that waits first
    // for a slot runs next in this one, begun by this call's answer push or
    // drop (one script run for the two, not one each). As ServeCall looks
    // before it begins a call, the lease is looked at first: a call that a
    // run which took the lease over holds is not begun here (it is served
    // unbegun, and ServeCall lets it go).
    const ServerSideTaskHandler* next = nullptr;
    bool chained = false;
    // With no call waiting, the slot is given back before the push: a
    // call that comes while the push is on its way then takes it free in
    // its dequeue (begun there) or at once, rather than after the push,
    // begun by a round trip of its own.
    auto choose_next = [&] {
      const bool in_slot = tl_chain_.serving == &held && !tl_chain_.next;
      chained = in_slot && (tl_chain_.next = NextInSlot(h)).has_value();
      if (chained) {
        // Begun by the push only while the lease is known held now (the
        // script checks it again); otherwise, and for a call whose caller
        // has stopped waiting, it begins on its own, which waits for the
        // lease or drops it.
        const WaitingCall& w = *tl_chain_.next;
        const ServerSideTaskHandler& waiting = *w.held->handler;
        const bool caller_gone =
            w.held->caller_deadline.has_value() && std::chrono::steady_clock::now() >= *w.held->caller_deadline;
        if (!caller_gone && LeaseStateOn(waiting.GetCl(), waiting.GetAddr(), std::chrono::steady_clock::now()) ==
                                LeaseState::kHeld) {
          next = &waiting;
        }
      } else if (in_slot && !tl_chain_.slot_given) {
        tl_chain_.slot_given = true;
        ReleaseSlots(1);
      }
    };
    int begun = -1;
    bool dropped = false;
    std::vector<std::string> owed;
    if (reply.ok() && *reply != nullptr) {
      if (t.type() != TASK_TYPE_NOTIFICATION) {
        choose_next();
        SendResponse(h, **reply, /*drop=*/true, next, next != nullptr ? &begun : nullptr, &owed);
        dropped = true;
      }
    } else if (reply.ok()) {
      LOG(ERROR) << kNilResponse << utils::LogSafe(method);
    }
    if (!dropped) {
      choose_next();
      h.DropTask(next, next != nullptr ? &begun : nullptr);
    }
    if (chained) {
      LeaveBeginTurns(h.GetCl().get(), h.GetAddr(), 1);
      tl_chain_.next_begun = begun;
    }
    // Its store did not take the reply: it stays held, owed, until it does
    // or its caller's wait is over.
    if (!owed.empty()) {
      OweReply(shared, std::move(owed));
      return;
    }
  }
  Release(held);
}

std::shared_ptr<Taskqueue::Held> Taskqueue::Hold(ServerSideTaskHandler handler, bool reply_expected) {
  auto held = std::make_shared<Held>();
  held->handler = std::make_shared<ServerSideTaskHandler>(std::move(handler));
  held->reply_expected = reply_expected;
  {
    std::lock_guard lock(held_mu_);
    held->id = ++next_held_;
    // A call the store began for this run is its own to run, also when its
    // dequeue's reply comes after a take-over stopped the run's serving:
    // no other run starts it (the stop waits for it as for any held call).
    if ((!settle_at_once_ && !handing_back_) || (lease_lost_ && tl_loop.begun)) {
      held_.emplace(held->id, held);
      return held;
    }
  }
  // Taken once the stop had handed its line back (a dequeue under way):
  // back on its queue, never begun here.
  if (!settle_at_once_ && HandBackLate(held)) return nullptr;
  // Past the stop's deadline: nothing runs any more.
  switch (Settle(*held)) {
    case Settled::kAnswered:
      ++late_answered_;
      break;
    case Settled::kPutBack:
      ++late_put_back_;
      break;
    case Settled::kLeft: {
      std::lock_guard lock(held_mu_);
      ++late_left_by_store_[held->handler->GetAddr()];
      break;
    }
    case Settled::kNot:
    case Settled::kRunsOn:
    case Settled::kEnding:  // held just now: nothing of it ran here
      break;
  }
  return nullptr;
}

void Taskqueue::WaitForLoops(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(held_mu_);
  while (loop_threads_ > 0 && std::chrono::steady_clock::now() < until) {
    held_cv_.wait_until(lock, std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(5)));
  }
}

void Taskqueue::Release(const Held& held) {
  held.released = true;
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

// How long past the stop's deadline its settles are waited for before its
// last line: within the moment the process's stop waits for its hooks.
constexpr std::chrono::milliseconds kStopSettleLongest{200};

void Taskqueue::StopServing(std::chrono::steady_clock::time_point deadline) {
  const bool first = !stopping_.exchange(true);
  if (first) {
    // No write that begins a call is applied past the grace.
    stop_deadline_ns_ = deadline.time_since_epoch().count();
    LOG(INFO) << absl::StrFormat(kStopServing, HeldTasks());
    // Ends the loops' waiting pops at once (redis is told to unblock them),
    // beside the rest of the stop.
    // Without a thread to be had, the request runs here (its callbacks
    // cut the loops' pops short, which takes a little longer).
    if (auto t = utils::StartThread([this] { serving_stop_.request_stop(); }); t.ok()) {
      stop_requester_ = std::move(*t);
    } else {
      serving_stop_.request_stop();
    }
  }
  {
    std::lock_guard lock(loops_mu_);
    for (auto& l : loops_) l->RequestStop();
  }
  // The line read and not begun goes back to its queues at once, for the
  // live workers of the role, before the grace is spent on what runs.
  std::shared_ptr<HandBack> hand_back;
  if (first) {
    MarkStopping(deadline);
    hand_back = HandBackLine(deadline);
    std::unique_lock hb(hand_back->mu);
    hand_back->cv.wait_until(hb, deadline, [&] { return hand_back->stores_left == 0; });
    int not_yet = 0;
    for (const auto& [label, n] : hand_back->left) not_yet += std::max(n, 0);
    if (hand_back->put_back > 0 || not_yet > 0) {
      // The stop ends within its grace and about a second.
      const auto grace_left = std::chrono::ceil<std::chrono::seconds>(
          std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{}));
      LOG(WARNING) << absl::StrFormat(kStopHandedBack, hand_back->put_back, not_yet,
                                      static_cast<int64_t>(grace_left.count()) + 1);
    }
  } else {
    std::lock_guard lock(held_mu_);
    hand_back = hand_back_;
  }
  // The loops end at their next pop (a notice popped meanwhile is
  // announced again), and the tasks held run on, until the deadline; a
  // line that waits for the begun tasks of its queue goes back once they
  // ended.
  const auto drained = [this] { return held_.empty() && loop_threads_ == 0; };
  std::unique_lock lock(held_mu_);
  // Loop threads that end do not signal: look again now and then.
  while (!drained() && std::chrono::steady_clock::now() < deadline) {
    held_cv_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
    if (first && hand_back != nullptr) {
      lock.unlock();
      SendLinesNoLongerWaiting(hand_back, deadline);
      lock.lock();
    }
  }
  const bool all_done = drained();
  std::vector<std::shared_ptr<Held>> left;
  if (!all_done) {
    settle_at_once_ = true;
    for (auto& [id, h] : held_) left.push_back(h);
    held_.clear();
  }
  lock.unlock();
  if (first && hand_back != nullptr && all_done) SendLinesNoLongerWaiting(hand_back, deadline);
  held_cv_.notify_all();
  if (!all_done) {
    // The senders of owed replies end their pause, and send no more.
    { std::lock_guard replies(replies_mu_); }
    replies_cv_.notify_all();
  }
  // The hand-back, tried until the deadline while a store does not answer.
  int handed_at_stop = 0;
  std::map<std::string, int> left_by_store;
  if (hand_back != nullptr) {
    std::unique_lock hb(hand_back->mu);
    hand_back->cv.wait_until(hb, deadline, [&] { return hand_back->stores_left == 0; });
    handed_at_stop = hand_back->put_back;
    for (const auto& [label, n] : hand_back->left) {
      if (n > 0) left_by_store[label] += n;
    }
  }
  handed_at_stop += handed_back_late_.load();
  if (!first) return;
  if (all_done && left_by_store.empty()) {
    LOG(INFO) << absl::StrFormat(kStopDrained, handed_at_stop);
    return;
  }
  // The tasks of stores that answer first: a store that does not answer
  // holds up the settles of no other, and is asked once (what it holds
  // stays there for the next run).
  std::map<const RedisClient*, bool> answers;  // asked once a store
  for (const auto& h : left) {
    const auto& client = h->handler->GetCl();
    if (answers.count(client.get()) == 0) {
      answers[client.get()] =
          LeaseStateOn(client, h->handler->GetAddr(), std::chrono::steady_clock::now()) == LeaseState::kHeld;
    }
  }
  std::stable_partition(left.begin(), left.end(),
                        [&](const std::shared_ptr<Held>& h) { return answers[h->handler->GetCl().get()]; });
  // Settled on a thread of their own, waited for a moment past the
  // deadline at most: a store that does not answer holds up neither the
  // stop's end nor its last line, which counts what was not settled by
  // then as left in its store. What goes back on one queue goes in one
  // call: the tasks settled so, the line that waited for them, and what
  // the loops took and did not hand on.
  struct Settling {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::optional<Settled>> outcomes;  // under mu, by the place in left
    int put_back = 0;                              // under mu: by the calls per queue
    std::map<std::string, int> left;               // under mu: by store, of the lines and loops' tasks not put back
    bool done = false;                             // under mu
  };
  auto settling = std::make_shared<Settling>();
  settling->outcomes.resize(left.size());
  std::vector<QueueShare> lines;
  if (hand_back != nullptr) {
    std::lock_guard hb(hand_back->mu);
    lines.swap(hand_back->waiting);
  }
  for (QueueShare& share : TakeUndelivered()) JoinShare(lines, std::move(share));
  for (const QueueShare& share : lines) settling->left[share.label] += static_cast<int>(share.names.size());
  auto settle = [this, settling, left, lines = std::move(lines)]() mutable {
    std::vector<const RedisClient*> silent;
    struct Group {
      QueueShare share;
      std::vector<size_t> tasks;  // places in left
      int others = 0;             // names of the line and the loops' tasks
    };
    std::vector<Group> groups;  // in the order of left: the stores that answer first
    const auto group_of = [&](const std::shared_ptr<RedisClient>& client, const std::string& label,
                              const std::string& queue) -> Group& {
      for (Group& g : groups) {
        if (g.share.client == client && g.share.queue == queue) return g;
      }
      groups.push_back({{client, label, queue, {}}, {}, 0});
      return groups.back();
    };
    for (size_t i = 0; i < left.size(); ++i) {
      bool goes_back = false;
      const Settled o = Settle(*left[i], &silent, &goes_back);
      if (goes_back) {
        const ServerSideTaskHandler& h = *left[i]->handler;
        Group& g = group_of(h.GetCl(), h.GetAddr(), h.GetQueue());
        g.share.names.push_back(h.TaskName());
        g.tasks.push_back(i);
        continue;
      }
      std::lock_guard lock(settling->mu);
      settling->outcomes[i] = o;
    }
    for (QueueShare& share : lines) {
      if (share.names.empty()) continue;
      Group& g = group_of(share.client, share.label, share.queue);
      g.others += static_cast<int>(share.names.size());
      g.share.names.insert(g.share.names.end(), share.names.begin(), share.names.end());
    }
    for (Group& g : groups) {
      const RedisClient* client = g.share.client.get();
      const bool asked = std::find(silent.begin(), silent.end(), client) == silent.end();
      const int n = asked ? Requeue(*g.share.client, g.share.label, g.share.queue, g.share.names) : -1;
      if (n < 0 && asked) silent.push_back(client);
      std::lock_guard lock(settling->mu);
      for (size_t i : g.tasks) settling->outcomes[i] = n >= 0 ? Settled::kNot : Settled::kLeft;
      if (n >= 0) {
        settling->put_back += n;
        settling->left[g.share.label] -= g.others;
      }
    }
    {
      std::lock_guard lock(settling->mu);
      settling->done = true;
    }
    settling->cv.notify_all();
  };
  if (auto t = utils::StartThread(settle); t.ok()) {
    std::lock_guard lock(hand_back_mu_);
    hand_back_steps_.push_back(std::move(*t));
  } else {
    settle();
  }
  int answered = 0, handed_back = handed_at_stop;
  std::map<std::string, int> cut;  // one-way calls cut while running, by method
  std::map<std::string, int> replies_lost_by_store;
  {
    std::unique_lock settled_lock(settling->mu);
    settling->cv.wait_until(settled_lock, std::max(deadline, std::chrono::steady_clock::now()) + kStopSettleLongest,
                            [&] { return settling->done; });
    for (size_t i = 0; i < left.size(); ++i) {
      const Held& h = *left[i];
      const Settled o = settling->outcomes[i].has_value() ? *settling->outcomes[i]
                        : h.ending                        ? Settled::kEnding
                        : h.OneWayRunning()               ? Settled::kRunsOn
                                                          : Settled::kLeft;
      switch (o) {
        case Settled::kNot:
          break;
        case Settled::kRunsOn:
          // Its method runs on (and it is dropped if it ends in time):
          // begun in the store for this run, no other run starts it again,
          // while a copy put back would be run a second time. The process's
          // end cuts it.
          ++cut[h.handler->GetTask()->request().method_name()];
          break;
        case Settled::kAnswered:
          ++answered;
          break;
        case Settled::kPutBack:
          ++handed_back;
          break;
        case Settled::kLeft:
          ++left_by_store[h.handler->GetAddr()];
          break;
        case Settled::kEnding:
          // Its reply or drop was not answered by now: its store did not
          // answer, and holds it taken still. A reply owed is lost with
          // the run, counted apart: its call ran.
          if (h.released) break;
          if (h.reply_owed) {
            ++replies_lost_by_store[h.handler->GetAddr()];
          } else {
            ++left_by_store[h.handler->GetAddr()];
          }
          break;
      }
    }
    handed_back += settling->put_back;
    for (const auto& [label, n] : settling->left) {
      if (n > 0) left_by_store[label] += n;
    }
  }
  // A dequeue under way as the settles began brings its batch after them:
  // each task it hands on is settled as it is held (Hold). Its loop thread
  // is waited for a moment, so that the process does not end while that
  // batch is on its way (the calls it records begun are this run's).
  WaitForLoops(std::max(deadline, std::chrono::steady_clock::now()) + kLoopsPastDeadline);
  answered += late_answered_.exchange(0);
  handed_back += late_put_back_.exchange(0);
  {
    std::lock_guard lock(held_mu_);
    for (const auto& [label, n] : late_left_by_store_) left_by_store[label] += n;
    late_left_by_store_.clear();
  }
  int cut_n = 0;
  std::string by_method;
  for (const auto& [method, n] : cut) {
    cut_n += n;
    absl::StrAppend(&by_method, by_method.empty() ? "" : ", ", utils::LogSafe(method), " ", n);
  }
  int left_n = 0;
  std::string by_store;
  for (const auto& [label, n] : left_by_store) {
    left_n += n;
    absl::StrAppend(&by_store, by_store.empty() ? "" : ", ", label, " ", n);
  }
  int lost_n = 0;
  std::string lost_by_store;
  for (const auto& [label, n] : replies_lost_by_store) {
    lost_n += n;
    absl::StrAppend(&lost_by_store, lost_by_store.empty() ? "" : ", ", label, " ", n);
  }
  LOG(WARNING) << absl::StrFormat(kStopSettled, answered, handed_back, handed_at_stop, left_n,
                                  by_store.empty() ? std::string() : absl::StrFormat(kStopLeftByStore, by_store), cut_n,
                                  by_method.empty() ? std::string() : absl::StrFormat(kStopCutByMethod, by_method),
                                  lost_n == 0 ? std::string() : absl::StrFormat(kStopRepliesLost, lost_n, lost_by_store));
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
