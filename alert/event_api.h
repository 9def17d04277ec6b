// EventApi: sends event messages to the controller's event listener on the
// local node (TCP port 5011) without making callers wait for the network.
// A caller's event is serialized into its frame at once and queued as those
// bytes; one worker connects and sends the frames in queue order over one
// connection, everything queued in one write, so a burst from many callers
// costs the listener no more than its bytes.
//
// A frame counts as taken once the listener has read it: when the listener
// runs on this host its socket shows what it holds unread, and only what it
// has read is taken (elsewhere, what its end acknowledged). Frames not taken
// when a connection ends are sent again on the next one. A connection that
// ends (or stalls) before it took a frame is a failed try, like a refused
// one: a round of tries retry_delay apart, then a pause that doubles, and one
// log line a round.
//
// Everything the sender holds (queued, and written but not taken) counts
// against kQueueBytes by its bytes; with the listener away the queue keeps
// the newest events, drops the oldest, counts them and logs the count once
// the listener has taken an event sent after the last drop.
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
#include <optional>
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
  // retry_delay after each failure (each logged at verbose level). Returns
  // early, failed, once stop is requested.
  absl::Status Connect(std::stop_token stop = {});
  // One connection attempt (nothing logged); its error says what failed.
  absl::Status TryConnect();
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
  // `unread` is what the listener's own socket holds unread, when that
  // socket is on this host (none when it is not found there: a listener
  // elsewhere, or a socket already gone).
  struct SendState {
    size_t unacknowledged = 0;
    bool ended = false;
    std::optional<size_t> unread;
  };
  absl::StatusOr<SendState> GetSendState() const;
  bool IsConnected() const;
  void SetConnUp(bool up);
  // Marks the connection down and lets it go, so that the next send fails
  // at once ("ERROR: conn is nil") until a connection attempt succeeds.
  void Disconnect();
  const std::string& address() const { return address_; }
  const Options& options() const { return options_; }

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
  // What the sender may hold: the frames' bytes plus a small charge per
  // event. A burst of 20,000 events of 2 KB (the size the roles' larger
  // events reach) fits with room to spare.
  static constexpr size_t kQueueBytes = size_t{64} << 20;
  // What one write takes at most; the rest follows in the next one.
  static constexpr size_t kBatchBytes = size_t{4} << 20;

  // Makes the sender; its worker connects (logging a failed round; it
  // connects again whenever it has something to send). Never waits on the
  // network.
  explicit EventApi(TcpClient::Options options, size_t queue_bytes = kQueueBytes);
  // Runs the sends already queued, then closes. Once it has begun no
  // connection is attempted any more, so a send that fails ends its batch
  // and the rest fail at once: a stalled or absent listener holds it up for
  // at most one send_timeout.
  ~EventApi();
  EventApi(const EventApi&) = delete;
  EventApi& operator=(const EventApi&) = delete;

  // Serializes the message into its frame and queues it; returns at once.
  // With the bound reached, the oldest queued events are dropped.
  void GenerateEvent(const google::protobuf::Message& message);
  bool IsConnected() const;
  // Events dropped since the sender was made: from a full queue, or after
  // a second failed send of one frame.
  uint64_t Dropped() const;
  // What the sender holds now against its bound, in bytes.
  size_t HeldBytes() const;
  // What one event of this message counts against the bound; 0 when it
  // does not serialize.
  static size_t ChargeOf(const google::protobuf::Message& message);

 private:
  // One event on its way: its frame, from the caller's call until the
  // listener has taken it.
  struct Pending {
    std::string frame;
    size_t charge = 0;  // what it counts against queue_bytes_
  };
  // A frame written on the current connection, not taken yet; `end` is the
  // connection's byte count after it, `drops` the count of dropped events
  // when it was written.
  struct InFlight {
    Pending event;
    uint64_t end = 0;
    uint64_t drops = 0;
  };

  void Loop();
  // Moves queued events into the batch, up to one write's worth (at least
  // one); how many the batch holds.
  size_t TakeBatch(std::deque<Pending>& batch);
  // Writes the batch on the connection; the written frames go in flight.
  absl::Status WriteBatch(std::deque<Pending>& batch);
  // Lets go of the frames the listener has taken; false when the
  // connection has ended.
  bool Acknowledge();
  // The connection failed: the frames in flight and the batch go back to
  // the front of the queue, to be sent again on the next connection.
  void Requeue(std::deque<Pending>& batch);
  // Drops the oldest queued events until `more` fits; false when it still
  // does not (what is in flight holds the room). REQUIRES mu_ held.
  bool MakeRoomLocked(size_t more) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Counts one dropped event; REQUIRES mu_ held.
  void DroppedLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const size_t queue_bytes_;
  std::stop_source stop_;
  TcpClient client_;

  // The worker's own: the current connection's frames not taken yet, the
  // bytes written on it and taken from it, whether the listener's socket is
  // seen on this host, and whether it has taken a frame.
  std::deque<InFlight> in_flight_;
  uint64_t written_ = 0;
  uint64_t taken_ = 0;
  bool listener_local_ = false;
  bool took_ = false;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Pending> queue_ ABSL_GUARDED_BY(mu_);
  size_t held_bytes_ ABSL_GUARDED_BY(mu_) = 0;  // queued, in the worker's batch and in flight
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
