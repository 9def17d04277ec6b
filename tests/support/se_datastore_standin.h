// SeDatastoreStandin: a stand-in service engine for the SE datastore. It
// speaks the real protocol over a real socket with a real token: it
// subscribes from a version, reads notifications (at once, slowly, or not
// until told), acknowledges versions, closes its sending side or drops the
// stream, and calls Get and Sync.
//
// Header-only: it needs the generated stubs, which only the test, bench and
// tool binaries that use it link. A Stream is driven by one thread; its
// reader thread only fills the inbox.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "se_datastore_rpc.grpc.pb.h"
#include "utils/channel.h"

namespace kuv::testing {

class SeDatastoreStandin {
 public:
  // address: "localhost:<port>" of the guarded service. Each stand-in has a
  // connection of its own, as separate service engines have.
  SeDatastoreStandin(const std::string& address, std::string uuid, std::string token)
      : uuid_(std::move(uuid)), token_(std::move(token)) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    channel_ = grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
    stub_ = SeDatastoreRpc::NewStub(channel_);
  }

  const std::string& uuid() const { return uuid_; }
  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }

  // What a call carries besides its request.
  struct CallOptions {
    bool with_token = true;
    // "seversion" metadata, when set.
    std::optional<std::string> se_version{};
    // Of Get and Sync.
    std::chrono::milliseconds deadline{30000};
    // Of a Subscribe stream, when set (none: the stream lasts).
    std::optional<std::chrono::milliseconds> stream_deadline{};
  };

  class Stream {
   public:
    Stream(SeDatastoreRpc::Stub& stub, const std::string& token, const CallOptions& o, bool read)
        : inbox_(1 << 20) {
      if (o.with_token) ctx_.AddMetadata("grpctoken", token);
      if (o.se_version) ctx_.AddMetadata("seversion", *o.se_version);
      if (o.stream_deadline) ctx_.set_deadline(std::chrono::system_clock::now() + *o.stream_deadline);
      rw_ = stub.Subscribe(&ctx_);
      if (read) StartReading();
    }
    ~Stream() { Drop(); }

    // Sends one SeDatastoreSeVersion: the first names the SE and its
    // version, the later ones acknowledge.
    bool Send(const std::string& uuid, int64_t version) {
      SeDatastoreSeVersion v;
      v.set_uuid(uuid);
      v.set_version(version);
      return rw_->Write(v);
    }
    // Starts the reader of a stream opened without one (an SE that stalled
    // and resumes).
    void StartReading() {
      if (reader_.joinable()) return;
      reader_ = std::jthread([this] {
        SeDatastoreNotification n;
        while (rw_->Read(&n)) {
          if (!inbox_.Push(n)) break;
          n.Clear();
        }
        inbox_.Close();
      });
    }
    // The next notification, or nullopt after limit or at the end.
    std::optional<SeDatastoreNotification> Next(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
      std::optional<SeDatastoreNotification> out;
      inbox_.PopUntil(out, std::chrono::steady_clock::now() + limit);
      return out;
    }
    // The service ended the stream and every notification was taken.
    bool Ended() const { return inbox_.closed() && inbox_.Length() == 0; }
    // Up to n notifications, each waited for up to limit.
    std::vector<SeDatastoreNotification> Take(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
      std::vector<SeDatastoreNotification> out;
      while (out.size() < n) {
        auto got = Next(limit);
        if (!got) break;
        out.push_back(std::move(*got));
      }
      return out;
    }
    // Closes the SE's sending side; the stream goes on until the service
    // ends it.
    void CloseSend() { rw_->WritesDone(); }
    // Waits for the service to end the stream (reading what is left); its
    // status.
    grpc::Status Wait() {
      StartReading();
      reader_.join();
      if (!finished_) {
        status_ = rw_->Finish();
        finished_ = true;
      }
      return status_;
    }
    // Drops the stream abruptly (the SE's connection breaks).
    void Drop() {
      if (finished_) return;
      ctx_.TryCancel();
      StartReading();
      if (reader_.joinable()) reader_.join();
      status_ = rw_->Finish();
      finished_ = true;
    }

   private:
    grpc::ClientContext ctx_;
    std::unique_ptr<grpc::ClientReaderWriter<SeDatastoreSeVersion, SeDatastoreNotification>> rw_;
    utils::Channel<SeDatastoreNotification> inbox_;
    std::jthread reader_;
    bool finished_ = false;
    grpc::Status status_;
  };

  // Opens a stream without sending anything.
  std::unique_ptr<Stream> Open(const CallOptions& o, bool read = true) {
    return std::make_unique<Stream>(*stub_, token_, o, read);
  }
  // Opens a stream and names this SE at version.
  std::unique_ptr<Stream> Subscribe(int64_t version, bool read = true) {
    auto s = Open(CallOptions{}, read);
    s->Send(uuid_, version);
    return s;
  }

  grpc::Status Sync(SeDatastoreSyncRsp* rsp, const std::string& uuid) { return Sync(rsp, uuid, CallOptions()); }
  grpc::Status Sync(SeDatastoreSyncRsp* rsp, const std::string& uuid, const CallOptions& o) {
    grpc::ClientContext ctx;
    Prepare(ctx, o);
    SeDatastoreSyncReq req;
    req.set_uuid(uuid);
    return stub_->Sync(&ctx, req, rsp);
  }
  grpc::Status Sync(SeDatastoreSyncRsp* rsp) { return Sync(rsp, uuid_); }

  grpc::Status Get(const std::string& table, const std::string& uuid, int64_t version, SeDatastoreObject* out,
                   const std::string& se_uuid) {
    return Get(table, uuid, version, out, se_uuid, CallOptions());
  }
  grpc::Status Get(const std::string& table, const std::string& uuid, int64_t version, SeDatastoreObject* out,
                   const std::string& se_uuid, const CallOptions& o) {
    grpc::ClientContext ctx;
    Prepare(ctx, o);
    SeDatastoreGetReq req;
    req.set_se_uuid(se_uuid);
    req.set_table(table);
    req.set_uuid(uuid);
    req.set_version(version);
    return stub_->Get(&ctx, req, out);
  }
  grpc::Status Get(const std::string& table, const std::string& uuid, int64_t version, SeDatastoreObject* out) {
    return Get(table, uuid, version, out, uuid_);
  }

 private:
  void Prepare(grpc::ClientContext& ctx, const CallOptions& o) {
    if (o.with_token) ctx.AddMetadata("grpctoken", token_);
    if (o.se_version) ctx.AddMetadata("seversion", *o.se_version);
    ctx.set_deadline(std::chrono::system_clock::now() + o.deadline);
  }

  std::string uuid_;
  std::string token_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<SeDatastoreRpc::Stub> stub_;
};

}  // namespace kuv::testing
