// EventApi: sends event messages to the controller's event listener on the
// local node (TCP port 5011) without making callers wait for the network.
// One worker sends the frames in queue order over one connection; a failed
// send reconnects and resends once, then the message is dropped. Callers
// never wait on the listener: while it is away the queue keeps the newest
// kQueueCapacity messages, drops the oldest, counts them and logs the count
// once a send gets through again.
//
// Thread-safe: GenerateEvent and IsConnected may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace kuv::alert {

// The TCP connection to the event listener. Nothing is ever read from it.
class TcpClient {
 public:
  struct Options {
    std::string host;
    int port = 5011;
    int connect_tries = 15;
    std::chrono::milliseconds retry_delay{1000};
    // How long one connection attempt, and one write that the listener does
    // not take in, may wait: a listener that stalls costs this much per
    // frame, never the sender's worker or its owner for good.
    std::chrono::milliseconds send_timeout{5000};
  };
  explicit TcpClient(Options options);
  ~TcpClient();
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  // Connects unless the connection is up; up to connect_tries attempts with
  // retry_delay after each failure. Returns early, failed, once stop is
  // requested.
  absl::Status Connect(std::stop_token stop = {});
  // Writes one frame: the payload's length (4 bytes, big-endian), then it.
  // No lock is held while writing; a write the listener does not take in
  // within send_timeout fails.
  absl::Status SendString(std::string_view payload);
  bool IsConnected() const;
  void SetConnUp(bool up);
  // Marks the connection down and lets it go, so that the next send fails
  // at once ("ERROR: conn is nil") until a connection attempt succeeds.
  void Disconnect();
  const std::string& address() const { return address_; }

 private:
  // One connected socket, closed when the last user lets it go: a write in
  // progress keeps it open while a reconnection replaces it.
  struct Socket {
    explicit Socket(int fd) : fd(fd) {}
    ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    const int fd;
  };
  std::shared_ptr<Socket> conn() const;

  Options options_;
  std::string address_;  // "host:port"
  std::mutex connect_mu_;              // held for a whole connection attempt
  mutable std::shared_mutex conn_mu_;  // guards conn_ and conn_up_, never held across I/O
  std::shared_ptr<Socket> conn_;
  bool conn_up_ = false;
};

class EventApi {
 public:
  static constexpr size_t kQueueCapacity = 100;

  // Makes the sender and tries to connect (logging a failure; later sends
  // connect again).
  explicit EventApi(TcpClient::Options options);
  // Runs the sends already queued, then closes. Once it has begun no
  // connection is attempted any more, so a send that fails ends its message
  // and the rest fail at once: a stalled or absent listener holds it up for
  // at most one send_timeout.
  ~EventApi();
  EventApi(const EventApi&) = delete;
  EventApi& operator=(const EventApi&) = delete;

  // Queues the sending of a copy of the message and returns at once; with
  // kQueueCapacity sends queued already, the oldest of them is dropped.
  void GenerateEvent(const google::protobuf::Message& message);
  bool IsConnected() const;
  // Messages dropped from a full queue since the sender was made.
  uint64_t Dropped() const;

 private:
  void Send(const google::protobuf::Message& message);
  void Loop();

  std::stop_source stop_;
  TcpClient client_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<const google::protobuf::Message>> queue_ ABSL_GUARDED_BY(mu_);
  bool closing_ ABSL_GUARDED_BY(mu_) = false;
  uint64_t dropped_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t unreported_ ABSL_GUARDED_BY(mu_) = 0;  // dropped since a send last got through
  std::jthread worker_;  // last: it uses the above; ends once closing_ and the queue is empty
};

// The process-wide sender, made by the first call with its host (later hosts
// are ignored); the port is the event listener's.
EventApi& GetEventAPI(std::string_view host);

// The event time: Unix seconds in the upper 32 bits, the lower 32 bits zero.
uint64_t GetCurrTimestamp();
uint64_t EventTimestamp(std::chrono::system_clock::time_point t);

}  // namespace kuv::alert
