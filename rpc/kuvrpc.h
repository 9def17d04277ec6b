// The registry of the controller RPC services this worker serves over the
// task queue, and the process-wide RPC client that every generated stub of a
// controller service calls through.
//
// Services are the generic services of libkuvmsg. A handler signals its
// outcome through the RpcController it is given: SetFailed for a failure,
// ServerController::SetNoReply for "no reply message", else its response is
// the reply. A handler answers by returning, or, when it has called
// ServerController::AnswerLater, by calling `done` later from another thread
// (a method whose answer waits; its request, reply and controller live until
// then).
//
// Thread-safe: registration and lookup may happen on any thread at any time.
#pragma once

#include <google/protobuf/service.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace kuv::rpc {

// The outgoing metadata of one call (first value per key); on the serving
// side, when known, the time at which the caller stops waiting for the
// reply, on this host's steady clock (the task's age was measured in the
// store's clock, so no other host's clock moves it).
struct CallContext {
  std::map<std::string, std::string> metadata;
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

class RpcClient {
 public:
  virtual ~RpcClient() = default;
  // Sends one call by method key ("/Service/Method") and, unless it is
  // one-way, fills reply.
  virtual absl::Status Invoke(const CallContext& ctx, std::string_view method_key,
                              const google::protobuf::Message& request,
                              google::protobuf::Message* reply) = 0;
  // Creates the registered queues and starts the receive loops.
  virtual void Run() = 0;
};

enum class QueueType { kService = 1, kNotification = 2 };

// One registry entry, kept per queue name.
struct Service {
  std::string svc_name;  // empty for a notification queue
  std::shared_ptr<google::protobuf::Service> impl;  // null for a notification queue
  QueueType qtype = QueueType::kService;

  // The method of exactly this name (case-sensitive), or null.
  const google::protobuf::MethodDescriptor* FindMethodHandlerByName(std::string_view method) const;

  // Dispatches one request: parses request_bytes (an envelope) into the
  // method's request type and runs the method. Returns the reply, or null
  // when the method gives none; an error when the method is unknown, the
  // request does not parse or the method fails.
  // Waits for a method that answers later.
  absl::StatusOr<std::unique_ptr<google::protobuf::Message>> CallMethod(
      std::string_view method, std::string_view request_bytes, CallContext ctx = {}) const;

  using Outcome = absl::StatusOr<std::unique_ptr<google::protobuf::Message>>;
  // As CallMethod, handing the outcome to `finish` when the method has
  // answered: before CallAsync returns, or later on the thread the method
  // answers from. True when it had answered by the time CallAsync returned.
  // `parsed`, when given, runs once request_bytes have been read into the
  // method's request, before the method runs: the caller may let the bytes
  // go then (a large request is not held twice while its method runs).
  bool CallAsync(std::string_view method, std::string_view request_bytes, CallContext ctx,
                 std::function<void(Outcome)> finish, const std::function<void()>& parsed = nullptr) const;
};

// The controller a handler runs under.
class ServerController : public google::protobuf::RpcController {
 public:
  void Reset() override;
  bool Failed() const override { return failed_; }
  std::string ErrorText() const override { return error_; }
  void StartCancel() override {}
  void SetFailed(const std::string& reason) override;
  bool IsCanceled() const override { return false; }
  void NotifyOnCancel(google::protobuf::Closure*) override {}

  // The handler has no reply message for this call.
  void SetNoReply() { no_reply_ = true; }
  bool NoReply() const { return no_reply_; }

  // The handler calls `done` later, from another thread: the call is not
  // answered when the handler returns.
  void AnswerLater() { answers_later_ = true; }
  bool AnswersLater() const { return answers_later_; }

  // What is known of the call being served (its caller's deadline).
  const CallContext& context() const { return ctx_; }
  void SetContext(CallContext ctx) { ctx_ = std::move(ctx); }

 private:
  bool failed_ = false;
  bool no_reply_ = false;
  bool answers_later_ = false;
  std::string error_;
  CallContext ctx_;
};

// The controller of a call made through TaskqueueChannel: carries metadata
// and the call's outcome whole, so that a caller can tell a time-out from an
// unreachable queue or a request that was refused before it was sent.
class ClientController : public google::protobuf::RpcController {
 public:
  void Reset() override;
  bool Failed() const override { return !status_.ok(); }
  std::string ErrorText() const override { return std::string(status_.message()); }
  void StartCancel() override {}
  // A failure known only by its text: its code is UNKNOWN.
  void SetFailed(const std::string& reason) override;
  bool IsCanceled() const override { return false; }
  void NotifyOnCancel(google::protobuf::Closure*) override {}

  CallContext& context() { return ctx_; }

  // OK, or the error of the call as the RPC client gave it (ErrorText is
  // its message).
  const absl::Status& status() const { return status_; }
  void SetStatus(absl::Status status) { status_ = std::move(status); }

 private:
  absl::Status status_;
  CallContext ctx_;
};

// An RpcChannel over the process-wide RpcClient, so that generated stubs
// call through the task queue. Calls are synchronous; `done` (if any) runs
// before CallMethod returns. A ClientController passes its metadata and
// receives a failure whole (status()); another controller gets its text.
class TaskqueueChannel : public google::protobuf::RpcChannel {
 public:
  void CallMethod(const google::protobuf::MethodDescriptor* method,
                  google::protobuf::RpcController* controller,
                  const google::protobuf::Message* request, google::protobuf::Message* response,
                  google::protobuf::Closure* done) override;
};

// The method key of a method: "/" + service name + "/" + method name.
std::string MethodKey(const google::protobuf::MethodDescriptor& method);

void RegisterClient(RpcClient* client);
RpcClient* Client();

void RegisterService(std::string_view svc_name, const std::set<std::string>& queues,
                     std::shared_ptr<google::protobuf::Service> impl);
void RegisterNotification(std::string_view queue);
void RegisterNotificationGroup(std::string_view group, const std::set<std::string>& queues);
void UnregisterNotification(std::string_view queue);

// The entry of a queue in any group, or nullopt.
std::optional<Service> LoadQueue(std::string_view queue);

// group name -> queue name -> entry, as registered now.
std::map<std::string, std::map<std::string, Service>> QueueGroups();

inline constexpr char kDefaultGroup[] = "default";

// Forgets every registration and the client (tests).
void ResetRegistryForTest();

}  // namespace kuv::rpc
