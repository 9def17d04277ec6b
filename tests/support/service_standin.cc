/*
 * Records protobuf service calls and answers them from a script, using descriptors and reflection
 * in place of handwritten handlers. Serve registers a GenericService that shares one State with
 * the RecordingServices object. CallMethod takes a sequence number and the next answer, runs the
 * observer, publishes the record, wakes waiters and answers last. Test threads script and read
 * through the same State.
 */
#include "tests/support/service_standin.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/service.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/json_util.h>

#include <fstream>
#include <thread>

#include "rpc/kuvrpc.h"

namespace kuv::testing {

using google::protobuf::Message;
using google::protobuf::MethodDescriptor;
using google::protobuf::ServiceDescriptor;

// The constructor sets log_path before a service can see it; seq, records, script and observer are
// touched only with mu held.
struct RecordingServices::State {
  std::string log_path;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  uint64_t seq = 0;
  std::vector<Record> records;
  std::map<std::pair<std::string, std::string>, std::deque<Answer>> script;
  std::function<void(const Record&)> observer;
};

namespace {

std::string JsonOf(const Message& m) {
  google::protobuf::util::JsonPrintOptions o;
  // Keeps the schema's spelling: a field res_id prints as "res_id", not "resId".
  o.preserve_proto_field_names = true;
  std::string out;
  if (!google::protobuf::util::MessageToJsonString(m, &out, o).ok()) return "null";
  return out;
}

// Sets every unset required field (at any depth) to its default, so that a
// reply the script leaves short still goes on the wire.
void FillRequired(Message* m) {
  const auto* d = m->GetDescriptor();
  const auto* r = m->GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const auto* f = d->field(i);
    if (f->is_repeated()) continue;
    if (f->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) {
      // MutableMessage creates a missing required submessage and so marks it present, even when it
      // has no required fields itself; an unset optional one stays out.
      if (f->is_required() || r->HasField(*m, f)) FillRequired(r->MutableMessage(m, f));
      continue;
    }
    if (!f->is_required() || r->HasField(*m, f)) continue;
    using F = google::protobuf::FieldDescriptor;
    // Writing a default is not a no-op: the setter marks the field present, which the
    // required-field check looks at.
    switch (f->cpp_type()) {
      case F::CPPTYPE_INT32: r->SetInt32(m, f, f->default_value_int32()); break;
      case F::CPPTYPE_INT64: r->SetInt64(m, f, f->default_value_int64()); break;
      case F::CPPTYPE_UINT32: r->SetUInt32(m, f, f->default_value_uint32()); break;
      case F::CPPTYPE_UINT64: r->SetUInt64(m, f, f->default_value_uint64()); break;
      case F::CPPTYPE_DOUBLE: r->SetDouble(m, f, f->default_value_double()); break;
      case F::CPPTYPE_FLOAT: r->SetFloat(m, f, f->default_value_float()); break;
      case F::CPPTYPE_BOOL: r->SetBool(m, f, f->default_value_bool()); break;
      case F::CPPTYPE_ENUM: r->SetEnum(m, f, f->default_value_enum()); break;
      case F::CPPTYPE_STRING: r->SetString(m, f, f->default_value_string()); break;
      default: break;
    }
  }
}

// One served service: any method is recorded, then answered from the script.
class GenericService : public google::protobuf::Service {
 public:
  GenericService(const ServiceDescriptor* d, std::shared_ptr<RecordingServices::State> state)
      : descriptor_(d), state_(std::move(state)) {}

  const ServiceDescriptor* GetDescriptor() override { return descriptor_; }
  const Message& GetRequestPrototype(const MethodDescriptor* m) const override {
    return *google::protobuf::MessageFactory::generated_factory()->GetPrototype(m->input_type());
  }
  const Message& GetResponsePrototype(const MethodDescriptor* m) const override {
    return *google::protobuf::MessageFactory::generated_factory()->GetPrototype(m->output_type());
  }

  void CallMethod(const MethodDescriptor* method, google::protobuf::RpcController* controller,
                  const Message* request, Message* response, google::protobuf::Closure* done) override {
    RecordingServices::Record record;
    record.service = descriptor_->name();
    record.method = method->name();
    record.request_bytes = request->SerializeAsString();
    RecordingServices::Answer answer;
    std::function<void(const RecordingServices::Record&)> observer;
    // Made before the lock: requests that arrive together are recorded
    // side by side, not one after the other.
    const std::string json = JsonOf(*request);
    {
      // One lock covers numbering, taking the answer and the file append, so log lines stand in
      // seq order and concurrent requests never share a scripted answer.
      std::lock_guard l(state_->mu);
      record.seq = ++state_->seq;
      record.line = "{\"seq\":" + std::to_string(record.seq) + ",\"service\":\"" + record.service +
                    "\",\"method\":\"" + record.method + "\",\"request\":" + json + "}";
      auto& queue = state_->script[{record.service, record.method}];
      if (!queue.empty()) {
        answer = std::move(queue.front());
        queue.pop_front();
      }
      // Copied so that it runs without mu held: an observer may call Script or Records without
      // deadlock. An answer it scripts goes to a later request, as this one's is already taken.
      observer = state_->observer;
      if (!state_->log_path.empty()) std::ofstream(state_->log_path, std::ios::app) << record.line << "\n";
    }
    if (observer) observer(record);
    {
      // Appended only after the observer returns, so a record that is visible has been observed.
      // Concurrent requests can land out of seq order: if request 1 has a slow observer, 2 may
      // come first.
      std::lock_guard l(state_->mu);
      state_->records.push_back(record);
    }
    state_->cv.notify_all();
    // Waiters are already notified, so a test can see the record while its reply is held. The
    // sleep blocks only the calling thread.
    if (answer.delay.count() > 0) std::this_thread::sleep_for(answer.delay);
    switch (answer.kind) {
      case RecordingServices::Answer::Kind::kFail:
        controller->SetFailed(answer.error);
        break;
      case RecordingServices::Answer::Kind::kNoReply:
        if (auto* c = dynamic_cast<rpc::ServerController*>(controller)) c->SetNoReply();
        break;
      case RecordingServices::Answer::Kind::kReply:
        if (!answer.reply_text.empty() &&
            !google::protobuf::TextFormat::ParseFromString(answer.reply_text, response)) {
          controller->SetFailed("stand-in: the scripted reply does not parse");
        } else {
          FillRequired(response);
        }
        break;
    }
    if (done != nullptr) done->Run();
  }

 private:
  const ServiceDescriptor* descriptor_;
  std::shared_ptr<RecordingServices::State> state_;
};

}  // namespace

RecordingServices::RecordingServices(std::string log_path) : state_(std::make_shared<State>()) {
  state_->log_path = std::move(log_path);
}

// Drops only this object's reference to the state. Services are not unregistered and the observer
// stays set, so what it captures must outlive their last call.
RecordingServices::~RecordingServices() = default;

absl::Status RecordingServices::Serve(std::string_view service, const std::set<std::string>& queues) {
  // The lookup needs the full name with its package, but the short name is registered and
  // recorded: "a.Foo" is served as "Foo", and Script and Records then need "Foo".
  const ServiceDescriptor* d =
      google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(std::string(service));
  if (d == nullptr) return absl::NotFoundError("no generated service " + std::string(service));
  rpc::RegisterService(d->name(), queues, std::make_shared<GenericService>(d, state_));
  return absl::OkStatus();
}

void RecordingServices::Script(std::string_view service, std::string_view method, Answer answer) {
  std::lock_guard l(state_->mu);
  state_->script[{std::string(service), std::string(method)}].push_back(std::move(answer));
}

// Replaces the earlier observer, though a request that has already copied the old one may still
// call it.
void RecordingServices::OnRequest(std::function<void(const Record&)> observer) {
  std::lock_guard l(state_->mu);
  state_->observer = std::move(observer);
}

std::vector<RecordingServices::Record> RecordingServices::Records() const {
  std::lock_guard l(state_->mu);
  return state_->records;
}

std::vector<RecordingServices::Record> RecordingServices::Records(std::string_view service,
                                                                  std::string_view method) const {
  std::vector<Record> out;
  for (Record& r : Records()) {
    if (r.service == service && r.method == method) out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::string> RecordingServices::Lines() const {
  std::vector<std::string> out;
  for (const Record& r : Records()) out.push_back(r.line);
  return out;
}

bool RecordingServices::WaitForCount(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock l(state_->mu);
  // Counts the records of all services together since the last Clear; n = 0 returns at once.
  return state_->cv.wait_for(l, limit, [&] { return state_->records.size() >= n; });
}

void RecordingServices::Clear() {
  // The observer and the log file stay. After five requests and a Clear, the next gets seq 6. A
  // request still in its observer is appended after the Clear.
  std::lock_guard l(state_->mu);
  state_->records.clear();
  state_->script.clear();
}

}  // namespace kuv::testing
