/*
 * Routes calls of the service by method name through a table expanded from the header's method
 * list, so the list alone decides what can be dispatched. A call found in the table first has its
 * deadline checked. It then becomes an operation (run the handler) and an answer (fill the reply
 * or controller, then run `done`), which are handed to the implementation's Serve. Serve may
 * answer before it returns or later from another thread. Each path through CallMethod therefore
 * has to leave exactly one party to run `done`.
 */
#include "controller/cloudconnector/go_service.h"

#include <glog/logging.h>
#include <google/protobuf/descriptor.h>

#include <set>
#include <string>
#include <utility>

#include "absl/strings/str_format.h"
#include "cloud_connector_go_rpc.pb.h"
#include "controller/cloudconnector/texts.h"
#include "syserr.pb.h"
#include "utils/log_safe.h"
#include "protobuf/pb_service_options.h"
#include "rpc/texts.h"

namespace kuv::controller::cloudconnector {
namespace {

using google::protobuf::Message;

using Handler = absl::StatusOr<std::unique_ptr<Message>> (*)(CloudConnectorGoServiceServer&,
                                                              const rpc::CallContext&,
                                                              const Message&);

// One row of the table. `name` views a string literal and `handler` is a plain function pointer,
// so rows hold no state and stay valid for the whole process.
struct MethodEntry {
  std::string_view name;
  Handler handler;
};

// The request has been parsed into the method's request type by the time a
// handler runs (the registry parses it before dispatch), so the cast holds.
#define KUV_CC_GO_ENTRY(method, request, reply)                                                    \
  MethodEntry{#method,                                                                             \
              [](CloudConnectorGoServiceServer& impl, const rpc::CallContext& ctx,                 \
                 const Message& req) -> absl::StatusOr<std::unique_ptr<Message>> {                 \
                auto r = impl.method(ctx, static_cast<const ::request&>(req));                     \
                if (!r.ok()) return r.status();                                                    \
                return std::unique_ptr<Message>(std::move(*r));                                    \
              }},

// A method added to the header's list gets its row here and a pure virtual operation in the server
// class, so the two cannot drift apart.
const MethodEntry kMethods[] = {KUV_CLOUD_CONNECTOR_GO_METHODS(KUV_CC_GO_ENTRY)};
#undef KUV_CC_GO_ENTRY

// Exact, case-sensitive match by linear scan; null when the table has no such method.
const MethodEntry* FindHandler(std::string_view method) {
  for (const MethodEntry& e : kMethods) {
    if (e.name == method) return &e;
  }
  return nullptr;
}

// A request whose caller stopped waiting before it began (it sat in the
// task queue past the method's time-out) is not carried out: its reply
// says it timed out, and the line says what was passed over.
bool CallerGone(const rpc::CallContext& ctx, const google::protobuf::MethodDescriptor& method, const Message& request,
                Message* response) {
  // Without a deadline a call never counts as late.
  if (!ctx.deadline.has_value()) return false;
  const auto late = std::chrono::steady_clock::now() - *ctx.deadline;
  // With a deadline at 5.000 s and the clock at 5.250 s, `late` is 250 ms and the call is passed
  // over; at exactly 5.000 s it is passed over too.
  if (late < std::chrono::milliseconds(0)) return false;
  const google::protobuf::Reflection* in = request.GetReflection();
  const google::protobuf::FieldDescriptor* cc_id = request.GetDescriptor()->FindFieldByName("cc_id");
  // Reflection's GetString is a fatal error on a field of another type, hence the type check; a
  // request without a string cc_id is logged with an empty cloud.
  const std::string cloud =
      cc_id != nullptr && cc_id->type() == google::protobuf::FieldDescriptor::TYPE_STRING ? in->GetString(request, cc_id)
                                                                                           : "";
  const std::string text = absl::StrFormat(kCallerGone, method.name(), utils::LogSafe(cloud),
                                           std::chrono::duration_cast<std::chrono::milliseconds>(late).count());
  LOG(WARNING) << text;
  const google::protobuf::Reflection* out = response->GetReflection();
  const google::protobuf::Descriptor* type = response->GetDescriptor();
  // Reply types differ, so the status is set only where the field exists, is an enum and knows the
  // value.
  if (const auto* status = type->FindFieldByName("ret_status");
      status != nullptr && status->enum_type() != nullptr && status->enum_type()->FindValueByNumber(::SYSERR_RPC_TIMED_OUT)) {
    out->SetEnumValue(response, status, ::SYSERR_RPC_TIMED_OUT);
  }
  if (const auto* string = type->FindFieldByName("ret_string");
      string != nullptr && string->type() == google::protobuf::FieldDescriptor::TYPE_STRING) {
    out->SetString(response, string, text);
  }
  return true;
}

// The generated service whose dispatch goes through the method table.
class Binding : public ::CloudConnectorGoService {
 public:
  explicit Binding(std::shared_ptr<CloudConnectorGoServiceServer> impl) : impl_(std::move(impl)) {}

  void CallMethod(const google::protobuf::MethodDescriptor* method,
                  google::protobuf::RpcController* controller, const Message* request,
                  Message* response, google::protobuf::Closure* done) override {
    const MethodEntry* entry = FindHandler(method->name());
    if (entry == nullptr) {
      // An unknown method fails the controller and falls through to the `done` at the end; the
      // other branch returns by itself.
      controller->SetFailed(absl::StrFormat(rpc::kHandlerNotFound, method->name(),
                                            method->service()->name()));
    } else {
      auto* server = dynamic_cast<rpc::ServerController*>(controller);
      const rpc::CallContext ctx = server != nullptr ? server->context() : rpc::CallContext{};
      if (CallerGone(ctx, *method, *request, response)) {
        if (done != nullptr) done->Run();
        return;
      }
      // The call's request outlives a late answer: the task queue keeps it
      // (with the reply and the controller) until `done` runs.
      auto answer = [controller, response, done](CloudConnectorGoServiceServer::Outcome reply) {
        // An error fails the controller, a null reply asks a task queue controller to send
        // nothing, and a message is copied into `response`. `done` comes last, because the call's
        // objects may be gone once it has run.
        if (!reply.ok()) {
          controller->SetFailed(std::string(reply.status().message()));
        } else if (*reply == nullptr) {
          if (auto* server = dynamic_cast<rpc::ServerController*>(controller)) server->SetNoReply();
        } else {
          response->CopyFrom(**reply);
        }
        if (done != nullptr) done->Run();
      };
      // Holds a share of the implementation, so it outlives a late run; `entry` points into the
      // static table.
      auto operation = [impl = impl_, entry, ctx, request] { return entry->handler(*impl, ctx, *request); };
      // Only a controller of the task queue's can carry a late answer.
      if (server == nullptr) {
        answer(operation());
        return;
      }
      // On true `done` has already run, so the controller is not touched again.
      if (!impl_->Serve(method->name(), ctx, *request, std::move(operation), std::move(answer))) server->AnswerLater();
      return;
    }
    if (done != nullptr) done->Run();
  }

 private:
  std::shared_ptr<CloudConnectorGoServiceServer> impl_;
};

}  // namespace

std::vector<std::string_view> CloudConnectorGoMethodNames() {
  std::vector<std::string_view> names;
  for (const MethodEntry& e : kMethods) names.push_back(e.name);
  return names;
}

void RegisterCloudConnectorGoServiceServer(std::string_view name,
                                           std::shared_ptr<CloudConnectorGoServiceServer> impl) {
  // A name without queues is logged, and registration still goes ahead with the empty set.
  const std::set<std::string> queues = schema::GetQueues(name);
  if (queues.empty()) LOG(ERROR) << "No queues are known for service " << name;
  rpc::RegisterService(name, queues, std::make_shared<Binding>(std::move(impl)));
}

}  // namespace kuv::controller::cloudconnector
