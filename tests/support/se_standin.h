// SeStandin: a stand-in service engine for the SE RPC proxy. It speaks the
// real protocol over a real socket: it opens SeProxyService Connect streams
// with its token ("grpctoken") and the stream metadata ("queue", and
// "firstconnect" when asked), reads the controller's tasks, answers or drops
// them, sends its own requests on its "se-to-controller:<uuid>" stream, and
// can drop a stream abruptly and reconnect.
//
// Header-only: it needs the generated stubs, which only the test and bench
// binaries that use it link. A Stream is used by one test thread; its
// reader thread only fills the inbox.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "se_proxy_rpc.grpc.pb.h"
#include "taskqueue.pb.h"
#include "utils/channel.h"

namespace kuv::testing {

class SeStandin {
 public:
  // address: "127.0.0.1:<port>" of the proxy. A separate connection per
  // stand-in, as separate service engines have.
  SeStandin(const std::string& address, std::string uuid, std::string token)
      : uuid_(std::move(uuid)), token_(std::move(token)) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    stub_ = SeProxyService::NewStub(grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args));
  }

  const std::string& uuid() const { return uuid_; }
  std::string SeToControllerQueue() const { return "se-to-controller:" + uuid_; }

  class Stream {
   public:
    Stream(SeProxyService::Stub& stub, const std::vector<std::pair<std::string, std::string>>& metadata,
           bool read)
        : inbox_(4096) {
      for (const auto& [k, v] : metadata) ctx_.AddMetadata(k, v);
      rw_ = stub.Connect(&ctx_);
      if (read) {
        reader_ = std::jthread([this] {
          SeProxyMessage m;
          while (rw_->Read(&m)) {
            if (!inbox_.Push(m)) break;
            m.Clear();
          }
          inbox_.Close();
        });
      }
    }
    ~Stream() { Drop(); }

    bool Send(const SeProxyMessage& m) { return rw_->Write(m); }
    // The next message from the proxy, or nullopt after limit or at the end.
    std::optional<SeProxyMessage> Next(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
      std::optional<SeProxyMessage> out;
      inbox_.PopUntil(out, std::chrono::steady_clock::now() + limit);
      return out;
    }
    // Ends the stream as the SE would on shutdown; the stream's status.
    grpc::Status Close() {
      if (finished_) return status_;
      rw_->WritesDone();
      if (reader_.joinable()) reader_.join();
      status_ = rw_->Finish();
      finished_ = true;
      return status_;
    }
    // Drops the stream abruptly (the SE's connection breaks); its status
    // (CANCELLED when it was still open).
    grpc::Status Drop() {
      if (finished_) return status_;
      ctx_.TryCancel();
      if (reader_.joinable()) reader_.join();
      status_ = rw_->Finish();
      finished_ = true;
      return status_;
    }
    // Whether the stream has ended and every message it brought was read.
    bool Ended() const { return inbox_.closed() && inbox_.Length() == 0; }
    // Waits for the proxy to end the stream (refusals); its status.
    grpc::Status Wait() {
      if (reader_.joinable()) reader_.join();
      if (!finished_) {
        status_ = rw_->Finish();
        finished_ = true;
      }
      return status_;
    }

   private:
    grpc::ClientContext ctx_;
    std::unique_ptr<grpc::ClientReaderWriter<SeProxyMessage, SeProxyMessage>> rw_;
    utils::Channel<SeProxyMessage> inbox_;
    std::jthread reader_;
    bool finished_ = false;
    grpc::Status status_;
  };

  struct OpenOptions {
    bool first_connect = false;
    bool read = true;  // false: an idle stream with no reader thread
    // Sent as metadata besides the token and the queue.
    std::vector<std::pair<std::string, std::string>> extra{};
    bool with_token = true;
  };
  std::unique_ptr<Stream> Open(const std::string& queue, const OpenOptions& o) {
    std::vector<std::pair<std::string, std::string>> md;
    if (o.with_token) md.emplace_back("grpctoken", token_);
    if (!queue.empty()) md.emplace_back("queue", queue);
    if (o.first_connect) md.emplace_back("firstconnect", "true");
    for (const auto& p : o.extra) md.push_back(p);
    return std::make_unique<Stream>(*stub_, md, o.read);
  }
  std::unique_ptr<Stream> Open(const std::string& queue) { return Open(queue, OpenOptions{}); }

  // The SE's answer to a controller task: the response envelope with the
  // task's uuid, and the task's number.
  SeProxyMessage Answer(const SeProxyMessage& task, const std::string& response_data) const {
    SeProxyMessage m;
    m.set_message_type(SE_PROXY_MESSAGE_PROXY_TASK);
    m.set_se_uuid(uuid_);
    m.set_queue_name(task.queue_name());
    m.set_message_id(task.message_id());
    TaskBase* t = m.mutable_task_base();
    t->set_uuid("rsp-" + task.task_base().uuid());
    t->set_sender_node_uuid(uuid_);
    t->set_type(TASK_TYPE_RESPONSE);
    t->mutable_response()->set_request_uuid(task.task_base().uuid());
    t->mutable_response()->set_method(task.task_base().request().method());
    t->mutable_response()->set_method_name(task.task_base().request().method_name());
    t->mutable_response()->set_response_data(response_data);
    return m;
  }
  SeProxyMessage Drop(const SeProxyMessage& task, int32_t message_id) const {
    SeProxyMessage m;
    m.set_message_type(SE_PROXY_MESSAGE_DROP_TASK);
    m.set_se_uuid(uuid_);
    m.set_queue_name(task.queue_name());
    m.set_message_id(message_id);
    *m.mutable_task_base() = task.task_base();
    return m;
  }
  // A call of the SE to a controller queue.
  SeProxyMessage Request(const std::string& queue, const std::string& method, const std::string& request_data,
                         int timeout_secs, bool one_way = false) const {
    static std::atomic<int> n{0};
    SeProxyMessage m;
    m.set_message_type(SE_PROXY_MESSAGE_PROXY_TASK);
    m.set_se_uuid(uuid_);
    m.set_queue_name(queue);
    m.set_timeout(timeout_secs);
    TaskBase* t = m.mutable_task_base();
    t->set_uuid(uuid_ + "-req-" + std::to_string(++n));
    t->set_sender_node_uuid(uuid_);
    t->set_type(one_way ? TASK_TYPE_NOTIFICATION : TASK_TYPE_REQUEST);
    t->mutable_request()->set_method(0);
    t->mutable_request()->set_method_name(method);
    t->mutable_request()->set_request_data(request_data);
    t->mutable_request()->set_timeout(timeout_secs);
    return m;
  }

 private:
  std::string uuid_;
  std::string token_;
  std::unique_ptr<SeProxyService::Stub> stub_;
};

}  // namespace kuv::testing
