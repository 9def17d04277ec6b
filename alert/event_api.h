// EventApi: sends event messages to the controller's event listener on the
// local node (TCP port 5011) without making callers wait for the network.
// A caller's event is serialized into its frame at once and queued as those
// bytes; one worker connects and sends the frames in queue order over one
// connection, as much in one write as the kernel takes, so a burst from many
// callers costs the listener no more than its bytes.
//
// A frame counts as taken once the listener has read it: when the listener
// runs on this host its socket in the kernel's socket table shows what it
// has read, up to the moment that socket ends (elsewhere, what its end
// acknowledged counts as taken, said once at the first connection; and
// through a relay on this host, what the relay has read, said once where
// the relay shows). What the listener writes back is read and thrown away:
// only a reset, or the listener's socket closed, ends a connection, not a
// byte from it nor its sending side shut. When a
// connection ends, what the listener had not read is sent again on the next
// one, and nothing it had read. A listener on this host that stops reading
// keeps its connection: what its kernel holds waits there for it. A
// connection that ends before it took a frame is a failed try, like a
// refused one: a round of tries retry_delay apart, then a pause that
// doubles, and one log line a round. A frame that two connections ended on
// (the listener read into it, then ended the connection) is dropped, counted
// and logged, and the frames behind it go on.
//
// Everything the sender holds (queued, and written but not taken) counts
// against kQueueBytes by its bytes; with the listener away the queue drops
// the oldest events not written yet, counts them and logs the count once the
// listener has taken an event sent after the last drop. What sits written in
// the listener's kernel cannot be called back: it is never dropped, and
// while it alone fills the bound a new event is still queued (the bound is
// overrun by at most what those buffers hold) until the frames are taken or
// come back to the queue.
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
#include "utils/backoff.h"

struct addrinfo;
struct iovec;

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace kuv::alert {

// Whether the connected socket fd is connected to itself: a connect to a
// loopback port in the ephemeral range where nothing listens can be given
// that same port as its own end, and then succeeds.
bool ConnectedToItself(int fd);

// The TCP connection to the event listener. What the listener writes on it
// is read and thrown away (it is no part of the protocol).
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
    // Whether what the listener has read is asked of this host's socket
    // table; false treats the listener as one off it (in another network
    // namespace), whose acknowledgements are all that is known.
    bool ask_socket_table = true;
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
  // Sends what the kernel takes at once of the buffers, in order, without
  // waiting; how many bytes it took (0: its buffers are full). Fails when
  // the connection has ended or there is none.
  absl::StatusOr<size_t> SendSome(const iovec* buffers, int count);
  // Waits until the connection takes more bytes, or has ended, or limit
  // has passed.
  void WaitWritable(std::chrono::milliseconds limit) const;
  // What became of the bytes written on the current connection: how many
  // its far end has not acknowledged yet, and whether the connection has
  // ended (reset, or on this host the listener's socket closed: nothing
  // more will be taken; a listener that shut only its sending side may
  // read on). Reads away what the listener wrote. An error when there is
  // no connection.
  // `read` is what the listener's own socket has read of the connection,
  // when that socket is on this host (none when it is not found there: a
  // listener elsewhere, or a socket already gone).
  struct SendState {
    size_t unacknowledged = 0;
    bool ended = false;
    std::optional<uint64_t> read;
  };
  absl::StatusOr<SendState> GetSendState() const;
  // What the listener's socket of the current connection had read when it
  // ended: as it says now while it is still in the socket table, or as the
  // kernel says once it has gone (within limit; none when it is not seen to
  // go, or not looked for: off the socket table).
  std::optional<uint64_t> ReadAtEnd(std::chrono::milliseconds limit);
  // What shows that the far end of the current connection is a relay on
  // this host rather than the listener: the process that holds its socket
  // does not listen on the port the connection reached (it was handed the
  // connection), or is itself connected to that port elsewhere (it passes
  // the bytes on). "" when neither shows, or it cannot be told (the far end
  // is off the socket table, is this very process, or its processes' files
  // cannot be read). Reads the open files of every process of the host.
  std::string RelayEvidence() const;
  bool IsConnected() const;
  void SetConnUp(bool up);
  // Marks the connection down and lets it go, so that the next send fails
  // at once ("ERROR: conn is nil") until a connection attempt succeeds. The
  // connection is reset: bytes the listener's end has not acknowledged are
  // never delivered later, so the next connection may carry them.
  void Disconnect();
  const std::string& address() const { return address_; }
  const Options& options() const { return options_; }

 private:
  // One connected socket, closed when the last user lets it go: a write in
  // progress keeps it open while a reconnection replaces it.
  struct Socket;
  class EndWatch;
  std::shared_ptr<Socket> conn() const;
  static absl::StatusOr<SendState> StateOf(Socket& conn);
  // Reads away what the listener wrote; fails when the connection has
  // ended, so that nothing more is written into it.
  static absl::Status Writable(Socket& conn);
  // Readies the watch on the listener's end of the connection that the
  // socket fd is about to make to `to`.
  void Expect(int fd, const ::addrinfo* to);

  Options options_;
  std::string address_;  // "host:port"
  std::mutex connect_mu_;              // held for a whole connection attempt
  mutable std::shared_mutex conn_mu_;  // guards conn_ and conn_up_, never held across I/O
  std::shared_ptr<Socket> conn_;
  bool conn_up_ = false;
  // Follows the end of the listener's socket of the current connection;
  // connecting and ReadAtEnd are one thread's at a time.
  std::unique_ptr<EndWatch> end_watch_;
};

class EventApi {
 public:
  // What the sender may hold: the frames' bytes plus a small charge per
  // event. A burst of 20,000 events of 2 KB (the size the roles' larger
  // events reach) fits with room to spare.
  static constexpr size_t kQueueBytes = size_t{64} << 20;
  // What one send hands the kernel at most; the rest follows in the next.
  static constexpr size_t kBatchBytes = size_t{256} << 10;

  // Makes the sender; its worker connects (logging a failed round; it
  // connects again whenever it has something to send). Never waits on the
  // network. What the first event of the process would pay (the event
  // record's type tables) is paid here.
  explicit EventApi(TcpClient::Options options, size_t queue_bytes = kQueueBytes);
  // Runs the sends already queued, then closes. Once it has begun no
  // connection is attempted any more, so a send that fails ends them: a
  // stalled or absent listener holds it up for at most one send_timeout.
  ~EventApi();
  EventApi(const EventApi&) = delete;
  EventApi& operator=(const EventApi&) = delete;

  // Serializes the message into its frame and queues it; returns at once.
  // With the bound reached, the oldest events not written yet are dropped.
  void GenerateEvent(const google::protobuf::Message& message);
  bool IsConnected() const;
  // Events dropped since the sender was made: from a full queue, or a frame
  // that two connections ended on.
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
    int ended_on = 0;   // connections that ended while the listener was reading it
  };
  // A frame written (or being written) on the current connection, not taken
  // yet; `start` and `end` are the connection's byte counts before and after
  // it, `drops` the count of dropped events when it was written.
  struct InFlight {
    Pending event;
    uint64_t start = 0;
    uint64_t end = 0;
    uint64_t drops = 0;
  };

  void Loop();
  // Hands the kernel what it takes now: the rest of a frame cut short, then
  // queued frames (which go in flight); the bytes it took.
  absl::StatusOr<size_t> SendQueued();
  // Looks what the listener has taken and lets go of those frames; false
  // when the connection has ended.
  bool Acknowledge();
  // Lets go of the frames up to taken_, reporting drops once the listener
  // took an event sent after them; whether any went.
  bool ReleaseTaken();
  // The connection ended (or failed): the frames the listener had not read
  // go back to the front of the queue, to be sent on the next connection; a
  // frame that a second connection ended on is dropped.
  // `by_listener`: the listener ended it (not a time-out here).
  void ConnectionEnded(const absl::Status& why, bool by_listener = true);
  // Whether the far end of this connection is a relay on this host; said
  // once, at the first connection where it shows.
  void LookForRelay();
  // A try of the round failed (refused, or a connection that took nothing).
  void TryFailed(const std::string& why);
  // Drops the oldest queued events until `more` fits. REQUIRES mu_ held.
  void MakeRoomLocked(size_t more) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Counts one dropped event; REQUIRES mu_ held.
  void DroppedLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // The last sends, once closing: on the connection there is, until the
  // queue is sent, a send fails or nothing is taken for send_timeout.
  void Flush();

  const size_t queue_bytes_;
  std::stop_source stop_;
  TcpClient client_;

  // The worker's own: the bytes written on the current connection and known
  // taken from it, what the listener's last frame in flight still lacks,
  // whether the listener's socket is seen on this host, whether the
  // connection has taken a frame, and the state of the rounds of tries.
  uint64_t written_ = 0;
  uint64_t taken_ = 0;
  size_t unsent_ = 0;
  bool listener_local_ = false;
  bool said_off_table_ = false;
  bool said_relay_ = false;
  bool relay_looked_ = false;  // on this connection
  std::optional<std::chrono::steady_clock::time_point> relay_looked_at_;
  bool took_ = false;
  bool first_ = true;         // the first round connects with nothing to send
  bool reconnecting_ = false;  // a connection that worked has failed
  int failed_tries_ = 0;      // in this round
  // A round of connection tries that failed is followed by a pause that
  // doubles while the rounds keep failing.
  utils::Backoff rounds_;
  std::chrono::steady_clock::time_point progress_at_;  // last byte sent or taken
  bool said_stalled_ = false;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Pending> queue_ ABSL_GUARDED_BY(mu_);         // not written on the current connection
  std::deque<InFlight> in_flight_ ABSL_GUARDED_BY(mu_);    // written (the last maybe in part), not taken
  size_t held_bytes_ ABSL_GUARDED_BY(mu_) = 0;             // queued and in flight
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
