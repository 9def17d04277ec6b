// EventApi: sends event messages to the controller's event listener on the
// local node (TCP port 5011) without making callers wait for the network.
// One worker connects, and sends the frames in queue order over one
// connection: everything queued goes out in one write, so a burst from many
// callers costs the listener no more than its bytes. A frame counts as taken
// once the listener's end has acknowledged its bytes; frames written but not
// taken when a connection fails are sent again on the next one. While the
// listener cannot be reached the queue keeps the newest kQueueBytes of
// events, drops the oldest, counts them and logs the count once the
// listener has taken an event again.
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
#include "absl/status/statusor.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace kuv::alert {

// Whether the connected socket fd is connected to itself: a connect to a
// loopback port in the ephemeral range where nothing listens can be given
// that same port as its own end, and then succeeds.
bool ConnectedToItself(int fd);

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
  // Writes bytes that are whole frames already, as SendString writes one.
  absl::Status Write(std::string_view frames);
  // What became of the bytes written on the current connection: how many
  // its far end has not acknowledged yet, and whether the connection has
  // ended (the far end closed or reset it: nothing more will be taken).
  // An error when there is no connection.
  struct SendState {
    size_t unacknowledged = 0;
    bool ended = false;
  };
  absl::StatusOr<SendState> GetSendState() const;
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
  // What the queue may hold (serialized bytes of the events, plus a small
  // charge per event): a burst of 20,000 events of a few hundred bytes each
  // fits many times over.
  static constexpr size_t kQueueBytes = size_t{32} << 20;
  // What one write takes at most; the rest follows in the next one.
  static constexpr size_t kBatchBytes = size_t{4} << 20;

  // Makes the sender; its worker connects (logging a failure; it connects
  // again whenever it has something to send). Never waits on the network.
  explicit EventApi(TcpClient::Options options, size_t queue_bytes = kQueueBytes);
  // Runs the sends already queued, then closes. Once it has begun no
  // connection is attempted any more, so a send that fails ends its batch
  // and the rest fail at once: a stalled or absent listener holds it up for
  // at most one send_timeout.
  ~EventApi();
  EventApi(const EventApi&) = delete;
  EventApi& operator=(const EventApi&) = delete;

  // Queues the sending of a copy of the message and returns at once; with
  // the queue full, the oldest queued events are dropped.
  void GenerateEvent(const google::protobuf::Message& message);
  bool IsConnected() const;
  // Events dropped since the sender was made: from a full queue, or after
  // a second failed send of one frame.
  uint64_t Dropped() const;

 private:
  // One event on its way: the caller's copy until the worker serializes
  // it, then its frame until the listener has acknowledged it.
  struct Pending {
    std::shared_ptr<const google::protobuf::Message> message;
    std::string frame;
    size_t charge = 0;  // what it counts against queue_bytes_
  };
  // A frame written on the current connection, not yet acknowledged; `end`
  // is the connection's byte count after it.
  struct InFlight {
    Pending event;
    uint64_t end = 0;
  };

  void Loop();
  // Moves queued events into the batch, up to one write's worth (at least
  // one); how many the batch holds.
  size_t TakeBatch(std::deque<Pending>& batch);
  // Serializes the events of a batch into frames; drops (logged) those that
  // do not serialize.
  void Frame(std::deque<Pending>& batch);
  // Writes the batch on the connection; the written frames go in flight.
  absl::Status WriteBatch(std::deque<Pending>& batch);
  // Lets go of the frames the listener has acknowledged; false when the
  // connection failed.
  bool Acknowledge();
  // The connection failed: the frames in flight and the batch go back to
  // the front of the queue, to be sent again on the next connection.
  void Requeue(std::deque<Pending>& batch);
  // Drops the oldest queued events until `more` fits; REQUIRES mu_ held.
  void MakeRoomLocked(size_t more) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const size_t queue_bytes_;
  std::stop_source stop_;
  TcpClient client_;

  // The worker's own: frames on the current connection, not acknowledged.
  std::deque<InFlight> in_flight_;
  uint64_t written_ = 0;  // bytes written on the current connection

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Pending> queue_ ABSL_GUARDED_BY(mu_);
  size_t queued_bytes_ ABSL_GUARDED_BY(mu_) = 0;
  bool closing_ ABSL_GUARDED_BY(mu_) = false;
  uint64_t dropped_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t unreported_ ABSL_GUARDED_BY(mu_) = 0;  // dropped since the listener last took an event
  std::jthread worker_;  // last: it uses the above; ends once closing_ and the queue is sent
};

// The process-wide sender, made by the first call with its host (later hosts
// are ignored); the port is the event listener's.
EventApi& GetEventAPI(std::string_view host);

// The event time: Unix seconds in the upper 32 bits, the lower 32 bits zero.
uint64_t GetCurrTimestamp();
uint64_t EventTimestamp(std::chrono::system_clock::time_point t);

}  // namespace kuv::alert
