// Test doubles for the generic services that protoc generates
// (cc_generic_services): a controller that counts its failures, a closure that
// counts its runs, and a channel that records the calls a stub forwards. Also
// the check that every method of a service falls to the generated default
// body.
//
// Header-only; the names live in kuv::testing::schema beside those of
// schema_test_support.h, which every test file pulls in with
// `using namespace kuv::testing::schema;` inside its anonymous namespace.

#ifndef KUV_TESTS_SCHEMAS_SERVICE_DOUBLES_H_
#define KUV_TESTS_SCHEMAS_SERVICE_DOUBLES_H_

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/service.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace kuv::testing::schema {

// Counts the SetFailed calls and keeps the last reason. Never cancelled.
class FakeController : public google::protobuf::RpcController {
 public:
  void Reset() override {
    failed_ = 0;
    error_.clear();
  }
  bool Failed() const override { return failed_ > 0; }
  std::string ErrorText() const override { return error_; }
  void StartCancel() override {}
  void SetFailed(const std::string& reason) override {
    ++failed_;
    error_ = reason;
  }
  bool IsCanceled() const override { return false; }
  void NotifyOnCancel(google::protobuf::Closure*) override {}

  int failed_calls() const { return failed_; }

 private:
  int failed_ = 0;
  std::string error_;
};

// Counts its runs. Given a controller to watch, it also notes whether that
// controller had failed by the time of the (last) run.
class CountingClosure : public google::protobuf::Closure {
 public:
  explicit CountingClosure(const google::protobuf::RpcController* watched = nullptr) : watched_(watched) {}
  void Run() override {
    ++runs;
    if (watched_ != nullptr) failed_before_run = watched_->Failed();
  }
  int runs = 0;
  bool failed_before_run = false;

 private:
  const google::protobuf::RpcController* watched_;
};

// Records every call and never completes one. Tells of its own destruction
// when asked to: by counting it, or by setting a flag.
class RecordingChannel : public google::protobuf::RpcChannel {
 public:
  struct Call {
    const google::protobuf::MethodDescriptor* method;
    google::protobuf::RpcController* controller;
    const google::protobuf::Message* request;
    google::protobuf::Message* response;
    google::protobuf::Closure* done;
  };

  explicit RecordingChannel(int* destroyed = nullptr) : destroyed_count_(destroyed) {}
  explicit RecordingChannel(bool* destroyed) : destroyed_flag_(destroyed) {}
  ~RecordingChannel() override {
    if (destroyed_count_ != nullptr) ++*destroyed_count_;
    if (destroyed_flag_ != nullptr) *destroyed_flag_ = true;
  }

  void CallMethod(const google::protobuf::MethodDescriptor* method, google::protobuf::RpcController* controller,
                  const google::protobuf::Message* request, google::protobuf::Message* response,
                  google::protobuf::Closure* done) override {
    calls.push_back({method, controller, request, response, done});
  }

  // The full names of the methods called, in call order.
  std::vector<std::string> MethodNames() const {
    std::vector<std::string> out;
    for (const Call& c : calls) out.push_back(c.method->full_name());
    return out;
  }

  std::vector<Call> calls;

 private:
  int* destroyed_count_ = nullptr;
  bool* destroyed_flag_ = nullptr;
};

// Calls every method of a service that overrides none of them through
// CallMethod, with fresh messages: each fails the controller once with
// "Method <name>() not implemented." and runs done once. With
// `reply_untouched`, each also leaves the reply empty.
inline void ExpectDefaultBodies(google::protobuf::Service& service, bool reply_untouched = false) {
  const google::protobuf::ServiceDescriptor* s = service.GetDescriptor();
  SCOPED_TRACE(s->name());
  for (int i = 0; i < s->method_count(); ++i) {
    const google::protobuf::MethodDescriptor* m = s->method(i);
    SCOPED_TRACE(m->name());
    std::unique_ptr<google::protobuf::Message> req(service.GetRequestPrototype(m).New());
    std::unique_ptr<google::protobuf::Message> rsp(service.GetResponsePrototype(m).New());
    FakeController ctrl;
    CountingClosure done;
    service.CallMethod(m, &ctrl, req.get(), rsp.get(), &done);
    EXPECT_EQ(ctrl.failed_calls(), 1);
    EXPECT_EQ(ctrl.ErrorText(), "Method " + m->name() + "() not implemented.");
    EXPECT_EQ(done.runs, 1);
    if (reply_untouched) EXPECT_EQ(rsp->ByteSizeLong(), 0u);
  }
}

// Calls the method at `index` of a service through CallMethod, with fresh
// messages: it fails the controller with `text` and runs done once.
inline void ExpectNotImplemented(google::protobuf::Service& service, int index, const std::string& text) {
  const google::protobuf::MethodDescriptor* m = service.GetDescriptor()->method(index);
  SCOPED_TRACE(m->full_name());
  std::unique_ptr<google::protobuf::Message> req(service.GetRequestPrototype(m).New());
  std::unique_ptr<google::protobuf::Message> rsp(service.GetResponsePrototype(m).New());
  FakeController ctrl;
  CountingClosure done;
  service.CallMethod(m, &ctrl, req.get(), rsp.get(), &done);
  EXPECT_EQ(ctrl.ErrorText(), text);
  EXPECT_EQ(done.runs, 1);
}

}  // namespace kuv::testing::schema

#endif  // KUV_TESTS_SCHEMAS_SERVICE_DOUBLES_H_
