#include "rpc/kuvrpc.h"

#include <glog/logging.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <atomic>
#include <functional>
#include <future>
#include <shared_mutex>

#include "absl/strings/str_format.h"
#include "infra/envelope.h"
#include "rpc/texts.h"
#include "utils/log_safe.h"

namespace kuv::rpc {
namespace {

using google::protobuf::Message;
using google::protobuf::MethodDescriptor;

struct Registry {
  std::shared_mutex mu;
  std::map<std::string, std::map<std::string, Service>> groups{{kDefaultGroup, {}}};
};

Registry& Reg() {
  static auto* r = new Registry;
  return *r;
}

std::atomic<RpcClient*> client{nullptr};

}  // namespace

void ServerController::Reset() {
  failed_ = false;
  no_reply_ = false;
  answers_later_ = false;
  error_.clear();
  ctx_ = {};
}

void ServerController::SetFailed(const std::string& reason) {
  failed_ = true;
  error_ = reason;
}

void ClientController::Reset() {
  status_ = absl::OkStatus();
  ctx_ = {};
}

void ClientController::SetFailed(const std::string& reason) { status_ = absl::UnknownError(reason); }

std::string MethodKey(const MethodDescriptor& method) {
  return "/" + method.service()->name() + "/" + method.name();
}

const MethodDescriptor* Service::FindMethodHandlerByName(std::string_view method) const {
  if (impl == nullptr) return nullptr;
  return impl->GetDescriptor()->FindMethodByName(std::string(method));
}

namespace {

// One call in progress: what the method reads and writes until it runs
// `done`, which may come after CallMethod has returned, from another thread.
class AsyncCall : public google::protobuf::Closure {
 public:
  std::unique_ptr<Message> request;
  std::unique_ptr<Message> reply;
  ServerController controller;
  std::string method;
  std::string svc_name;
  std::function<void(Service::Outcome)> finish;
  std::atomic<bool> ran{false};
  std::shared_ptr<AsyncCall> self;  // the call keeps itself until `done` runs

  void Run() override {
    Service::Outcome outcome = std::unique_ptr<Message>();
    if (controller.Failed()) {
      LOG(INFO) << kFailedInvokingLog << utils::LogSafe(method) << kInService << svc_name;
      outcome = absl::InternalError(controller.ErrorText());
    } else if (!controller.NoReply()) {
      outcome = std::move(reply);
    }
    std::function<void(Service::Outcome)> f = std::move(finish);
    std::shared_ptr<AsyncCall> keep = std::move(self);
    ran.store(true);
    f(std::move(outcome));
  }
};

}  // namespace

bool Service::CallAsync(std::string_view method, std::string_view request_bytes, CallContext ctx,
                        std::function<void(Outcome)> finish, const std::function<void()>& parsed) const {
  const MethodDescriptor* m = FindMethodHandlerByName(method);
  if (m == nullptr) {
    LOG(INFO) << kHandlerNotFoundLog << utils::LogSafe(method) << kInService << svc_name;
    finish(absl::NotFoundError(absl::StrFormat(kHandlerNotFound, method, svc_name)));
    return true;
  }
  auto call = std::make_shared<AsyncCall>();
  call->request.reset(impl->GetRequestPrototype(m).New());
  if (absl::Status st = infra::ProtobufParse(request_bytes, call->request.get()); !st.ok()) {
    finish(std::move(st));
    return true;
  }
  if (parsed) parsed();
  call->reply.reset(impl->GetResponsePrototype(m).New());
  call->controller.SetContext(std::move(ctx));
  call->method = std::string(method);
  call->svc_name = svc_name;
  call->finish = std::move(finish);
  call->self = call;
  impl->CallMethod(m, &call->controller, call->request.get(), call->reply.get(), call.get());
  // A method that did not say it answers later has answered by returning.
  if (!call->controller.AnswersLater() && !call->ran.load()) call->Run();
  return call->ran.load();
}

absl::StatusOr<std::unique_ptr<Message>> Service::CallMethod(std::string_view method,
                                                             std::string_view request_bytes,
                                                             CallContext ctx) const {
  std::promise<Outcome> answered;
  std::future<Outcome> outcome = answered.get_future();
  CallAsync(method, request_bytes, std::move(ctx), [&answered](Outcome o) { answered.set_value(std::move(o)); });
  return outcome.get();
}

void TaskqueueChannel::CallMethod(const MethodDescriptor* method,
                                  google::protobuf::RpcController* controller,
                                  const Message* request, Message* response,
                                  google::protobuf::Closure* done) {
  static const CallContext kNoMetadata;
  auto* with_metadata = dynamic_cast<ClientController*>(controller);
  RpcClient* c = Client();
  absl::Status st = c == nullptr ? absl::FailedPreconditionError(kNoRpcClient)
                                 : c->Invoke(with_metadata != nullptr ? with_metadata->context() : kNoMetadata,
                                             MethodKey(*method), *request, response);
  if (!st.ok()) {
    if (with_metadata != nullptr) {
      with_metadata->SetStatus(std::move(st));
    } else if (controller != nullptr) {
      controller->SetFailed(std::string(st.message()));
    }
  }
  if (done != nullptr) done->Run();
}

void RegisterClient(RpcClient* c) {
  client.store(c);
  std::unique_lock lock(Reg().mu);
  Reg().groups.try_emplace(kDefaultGroup);
}

RpcClient* Client() { return client.load(); }

void RegisterService(std::string_view svc_name, const std::set<std::string>& queues,
                     std::shared_ptr<google::protobuf::Service> impl) {
  std::unique_lock lock(Reg().mu);
  auto& def = Reg().groups[kDefaultGroup];
  for (const std::string& q : queues) {
    def[q] = Service{std::string(svc_name), impl, QueueType::kService};
  }
}

void RegisterNotification(std::string_view queue) {
  std::unique_lock lock(Reg().mu);
  Reg().groups[kDefaultGroup][std::string(queue)] = Service{"", nullptr, QueueType::kNotification};
}

void RegisterNotificationGroup(std::string_view group, const std::set<std::string>& queues) {
  std::map<std::string, Service> entries;
  for (const std::string& q : queues) entries[q] = Service{"", nullptr, QueueType::kNotification};
  std::unique_lock lock(Reg().mu);
  Reg().groups[std::string(group)] = std::move(entries);
}

void UnregisterNotification(std::string_view queue) {
  std::unique_lock lock(Reg().mu);
  Reg().groups[kDefaultGroup].erase(std::string(queue));
}

std::optional<Service> LoadQueue(std::string_view queue) {
  std::shared_lock lock(Reg().mu);
  const std::string key(queue);
  for (const auto& [group, entries] : Reg().groups) {
    if (auto it = entries.find(key); it != entries.end()) return it->second;
  }
  return std::nullopt;
}

std::map<std::string, std::map<std::string, Service>> QueueGroups() {
  std::shared_lock lock(Reg().mu);
  return Reg().groups;
}

void ResetRegistryForTest() {
  client.store(nullptr);
  std::unique_lock lock(Reg().mu);
  Reg().groups = {{kDefaultGroup, {}}};
}

}  // namespace kuv::rpc
