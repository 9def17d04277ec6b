#include "alert/event_api.h"

#include <glog/logging.h>
#include <google/protobuf/message.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <utility>

#include "absl/strings/str_format.h"
#include "absl/strings/strip.h"
#include "alert/texts.h"
#include "infra/endpoints.h"
#include "infra/envelope.h"
#include "utils/backoff.h"
#include "utils/sleep.h"
#include "utils/status.h"

namespace kuv::alert {
namespace {

std::string ErrnoText(int err) { return std::strerror(err); }

using utils::SleepFor;

// Whether the listener has closed its side: nothing is ever read from the
// connection, so anything readable is its end or an error. Checking before a
// write keeps a frame from vanishing into a connection the peer has closed.
bool SetSendTimeout(int fd, std::chrono::milliseconds timeout) {
  const auto ms = std::max<int64_t>(timeout.count(), 1);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

bool PeerClosed(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Asks the kernel's socket table for the TCP socket of `family` whose own
// end is src:sport and whose far end is dst:dport (addresses and ports in
// network order); what it holds unread, or none when there is no such
// socket.
std::optional<size_t> UnreadOf(uint8_t family, const void* src, const void* dst, size_t addr_len, uint16_t sport,
                               uint16_t dport) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 req;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST;
  ask.req.sdiag_family = family;
  ask.req.sdiag_protocol = IPPROTO_TCP;
  ask.req.idiag_states = ~0u;
  inet_diag_sockid& id = ask.req.id;
  id.idiag_sport = sport;
  id.idiag_dport = dport;
  std::memcpy(id.idiag_src, src, addr_len);
  std::memcpy(id.idiag_dst, dst, addr_len);
  id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  const int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return std::nullopt;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  alignas(nlmsghdr) char reply[8192];
  ssize_t n = -1;
  timeval limit{0, 200000};  // the kernel answers at once; never hang the worker on it
  if (::setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0 &&
      ::sendto(nl, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
          static_cast<ssize_t>(sizeof ask)) {
    do {
      n = ::recv(nl, reply, sizeof reply, 0);
    } while (n < 0 && errno == EINTR);
  }
  ::close(nl);
  if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) return std::nullopt;
  const auto* h = reinterpret_cast<const nlmsghdr*>(reply);
  if (!NLMSG_OK(h, static_cast<unsigned>(n)) || h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return std::nullopt;  // an error reply: no such socket here
  }
  const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
  // That very connection's end, not the listening socket of its port.
  if (m->idiag_state == TCP_LISTEN || m->id.idiag_sport != sport || m->id.idiag_dport != dport) return std::nullopt;
  return m->idiag_rqueue;
}

// What the far end's socket of the connected fd holds unread, when that
// socket is on this host: nothing is ever read from the listener, so this is
// the only way to tell a listener that reads from one whose end merely
// acknowledges into a buffer it never reads. None when it is not found (a
// listener elsewhere, or its socket gone).
std::optional<size_t> PeerUnread(int fd) {
  sockaddr_storage local{}, peer{};
  socklen_t local_len = sizeof local, peer_len = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 || local.ss_family != peer.ss_family) {
    return std::nullopt;
  }
  // The far end's socket: its own end is this connection's destination.
  if (local.ss_family == AF_INET6) {
    const auto& l = reinterpret_cast<const sockaddr_in6&>(local);
    const auto& p = reinterpret_cast<const sockaddr_in6&>(peer);
    return UnreadOf(AF_INET6, &p.sin6_addr, &l.sin6_addr, sizeof p.sin6_addr, p.sin6_port, l.sin6_port);
  }
  if (local.ss_family != AF_INET) return std::nullopt;
  const auto& l = reinterpret_cast<const sockaddr_in&>(local);
  const auto& p = reinterpret_cast<const sockaddr_in&>(peer);
  if (auto unread = UnreadOf(AF_INET, &p.sin_addr, &l.sin_addr, sizeof p.sin_addr, p.sin_port, l.sin_port)) {
    return unread;
  }
  // A listener on an IPv6 socket that takes IPv4 too holds the connection
  // under the mapped addresses.
  auto mapped = [](const in_addr& a) {
    in6_addr m{};
    m.s6_addr[10] = 0xff;
    m.s6_addr[11] = 0xff;
    std::memcpy(&m.s6_addr[12], &a, sizeof a);
    return m;
  };
  const in6_addr src = mapped(p.sin_addr), dst = mapped(l.sin_addr);
  return UnreadOf(AF_INET6, &src, &dst, sizeof src, p.sin_port, l.sin_port);
}

}  // namespace

TcpClient::TcpClient(Options options)
    : options_(std::move(options)),
      address_(absl::StrFormat("%s:%d", options_.host, options_.port)) {}

TcpClient::~TcpClient() = default;

TcpClient::Socket::~Socket() { ::close(fd); }

std::shared_ptr<TcpClient::Socket> TcpClient::conn() const {
  std::shared_lock lock(conn_mu_);
  return conn_;
}

bool TcpClient::IsConnected() const {
  std::shared_lock lock(conn_mu_);
  return conn_up_;
}

void TcpClient::SetConnUp(bool up) {
  std::unique_lock lock(conn_mu_);
  conn_up_ = up;
}

void TcpClient::Disconnect() {
  std::shared_ptr<Socket> old;
  {
    std::unique_lock lock(conn_mu_);
    conn_up_ = false;
    old = std::move(conn_);
  }
  // A frame cut short on this connection must not be followed by more
  // bytes; the listener sees its end. Closing is left to the last user.
  if (old) ::shutdown(old->fd, SHUT_RDWR);
}

bool ConnectedToItself(int fd) {
  sockaddr_storage local{};
  sockaddr_storage peer{};
  socklen_t local_len = sizeof local;
  socklen_t peer_len = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
    return false;
  }
  return local_len == peer_len && std::memcmp(&local, &peer, local_len) == 0;
}

absl::Status TcpClient::TryConnect() {
  std::lock_guard attempt(connect_mu_);
  if (IsConnected()) return absl::OkStatus();
  const std::string port = std::to_string(options_.port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(options_.host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    return absl::UnavailableError(
        absl::StripPrefix(absl::StrFormat(kResolveError, address_, ::gai_strerror(rc)), "[ERROR]: "));
  }
  int fd = -1;
  int err = 0;
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    // Bounds every write, and on Linux the connect below too.
    if (!SetSendTimeout(fd, options_.send_timeout)) {
      err = errno;
      ::close(fd);
      fd = -1;
      continue;
    }
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      err = errno;
      ::close(fd);
      fd = -1;
    } else if (ConnectedToItself(fd)) {
      // Nothing listens: the kernel chose the listener's port as this
      // end's own, and the socket talks to itself (loopback, a port in
      // the ephemeral range). Its writes would look taken.
      err = ECONNREFUSED;
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  if (fd < 0) {
    return absl::UnavailableError(absl::StripPrefix(absl::StrFormat(kDialError, address_, ErrnoText(err)), "[ERROR]: "));
  }
  auto fresh = std::make_shared<Socket>(fd);
  std::shared_ptr<Socket> replaced;
  {
    std::unique_lock lock(conn_mu_);
    replaced = std::exchange(conn_, std::move(fresh));
    conn_up_ = true;
  }
  return absl::OkStatus();  // `replaced` closes once no write uses it
}

absl::Status TcpClient::Connect(std::stop_token stop) {
  for (int i = 0; i < options_.connect_tries && !stop.stop_requested(); ++i) {
    VLOG(1) << kAttemptingConnection;
    const absl::Status st = TryConnect();
    if (st.ok()) return st;
    VLOG(1) << "[ERROR]: " << st.message();
    SleepFor(options_.retry_delay, stop);
  }
  return absl::UnavailableError(absl::StrFormat(kUnableToConnect, address_));
}

namespace {

std::string FrameOf(std::string_view payload) {
  std::string frame;
  frame.reserve(4 + payload.size());  // held as it is: no room beyond its bytes
  frame.resize(4);
  const uint32_t n = static_cast<uint32_t>(payload.size());
  frame[0] = static_cast<char>(n >> 24);
  frame[1] = static_cast<char>(n >> 16);
  frame[2] = static_cast<char>(n >> 8);
  frame[3] = static_cast<char>(n);
  frame.append(payload);
  return frame;
}

}  // namespace

absl::Status TcpClient::SendString(std::string_view payload) { return Write(FrameOf(payload)); }

absl::Status TcpClient::Write(std::string_view frames) {
  const std::shared_ptr<Socket> conn = this->conn();
  if (conn == nullptr) return absl::FailedPreconditionError(kConnNil);
  if (PeerClosed(conn->fd)) return absl::UnavailableError(kPeerClosed);
  size_t sent = 0;
  while (sent < frames.size()) {
    const ssize_t w = ::send(conn->fd, frames.data() + sent, frames.size() - sent, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return absl::DeadlineExceededError(absl::StrFormat(
            "write: the event listener took nothing in for %d ms", options_.send_timeout.count()));
      }
      return absl::UnavailableError("write: " + ErrnoText(errno));
    }
    sent += static_cast<size_t>(w);
  }
  return absl::OkStatus();
}

absl::StatusOr<TcpClient::SendState> TcpClient::GetSendState() const {
  const std::shared_ptr<Socket> conn = this->conn();
  if (conn == nullptr) return absl::FailedPreconditionError(kConnNil);
  SendState out;
  // The distance between what was written and what the far end has
  // acknowledged; it stays right after a reset, which only empties the queue.
  int outq = 0;
  if (::ioctl(conn->fd, SIOCOUTQ, &outq) != 0) return absl::UnavailableError("SIOCOUTQ: " + ErrnoText(errno));
  out.unacknowledged = static_cast<size_t>(std::max(outq, 0));
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(conn->fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) {
    return absl::UnavailableError("TCP_INFO: " + ErrnoText(errno));
  }
  // Nothing is ever read from the listener, so its end of the stream (or a
  // reset) means it will take nothing more on this connection.
  out.ended = info.tcpi_state != TCP_ESTABLISHED || PeerClosed(conn->fd);
  // Asked last, so that what the listener is seen to have read (what it
  // acknowledged less what it holds unread) is never more than it has read.
  out.unread = PeerUnread(conn->fd);
  return out;
}

namespace {

// How often the worker looks whether frames in flight were taken while it
// has nothing else to do.
constexpr std::chrono::milliseconds kAckPoll{20};
// The pause after a round of connection tries that failed, doubling while
// they keep failing.
constexpr std::chrono::milliseconds kFirstRoundPause{1000};
constexpr std::chrono::milliseconds kMaxRoundPause{30000};
// What an event costs beyond its frame's bytes: its queue entry and the
// allocator's share of its buffer.
constexpr size_t kEventCharge = 64;

absl::StatusOr<std::string> FrameOfMessage(const google::protobuf::Message& message) {
  absl::StatusOr<std::string> envelope = infra::ProtobufSerialize(&message);
  if (!envelope.ok()) return envelope.status();
  return FrameOf(*envelope);
}

}  // namespace

EventApi::EventApi(TcpClient::Options options, size_t queue_bytes)
    : queue_bytes_(std::max<size_t>(queue_bytes, 1)), client_(std::move(options)) {
  worker_ = std::jthread([this] { Loop(); });
}

EventApi::~EventApi() {
  stop_.request_stop();
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  worker_.join();
}

size_t EventApi::ChargeOf(const google::protobuf::Message& message) {
  absl::StatusOr<std::string> frame = FrameOfMessage(message);
  return frame.ok() ? frame->capacity() + kEventCharge : 0;
}

void EventApi::DroppedLocked() {
  if (unreported_++ == 0) {
    // Once per absence of the listener; the count follows when it is back.
    LOG(ERROR) << absl::StrFormat(kQueueFull, queue_bytes_);
  }
  ++dropped_;
}

bool EventApi::MakeRoomLocked(size_t more) {
  while (!queue_.empty() && held_bytes_ + more > queue_bytes_) {
    held_bytes_ -= queue_.front().charge;
    queue_.pop_front();
    DroppedLocked();
  }
  return held_bytes_ + more <= queue_bytes_;
}

void EventApi::GenerateEvent(const google::protobuf::Message& message) {
  // Serialized here, in the caller's thread: the queue holds bytes, so that
  // its bound is the memory it takes, whatever the message's shape.
  absl::StatusOr<std::string> frame = FrameOfMessage(message);
  if (!frame.ok()) {
    LOG(ERROR) << absl::StrFormat(kSerializeFailed, frame.status().message());
    return;
  }
  Pending event{.frame = *std::move(frame), .charge = 0};
  event.charge = event.frame.capacity() + kEventCharge;
  {
    std::lock_guard lock(mu_);
    if (closing_) return;
    if (!MakeRoomLocked(event.charge)) {
      // What is in flight fills the bound on its own: this one goes.
      DroppedLocked();
      return;
    }
    held_bytes_ += event.charge;
    queue_.push_back(std::move(event));
  }
  cv_.notify_one();
}

bool EventApi::IsConnected() const { return client_.IsConnected(); }

uint64_t EventApi::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

size_t EventApi::HeldBytes() const {
  std::lock_guard lock(mu_);
  return held_bytes_;
}

absl::Status EventApi::WriteBatch(std::deque<Pending>& batch) {
  std::string bytes;
  size_t total = 0;
  for (const Pending& e : batch) total += e.frame.size();
  bytes.reserve(total);
  for (const Pending& e : batch) bytes.append(e.frame);
  KUV_RETURN_IF_ERROR(client_.Write(bytes));
  uint64_t drops = 0;
  {
    std::lock_guard lock(mu_);
    drops = dropped_;
  }
  for (Pending& e : batch) {
    written_ += e.frame.size();
    in_flight_.push_back(InFlight{.event = std::move(e), .end = written_, .drops = drops});
  }
  batch.clear();
  return absl::OkStatus();
}

bool EventApi::Acknowledge() {
  absl::StatusOr<TcpClient::SendState> state = client_.GetSendState();
  if (!state.ok()) return false;
  const uint64_t acknowledged = written_ - std::min<uint64_t>(written_, state->unacknowledged);
  if (listener_local_) {
    // Read by the listener: what it acknowledged less what it holds unread.
    // Once its socket is gone nothing more is known to be read.
    if (state->unread.has_value()) {
      taken_ = std::max(taken_, acknowledged - std::min<uint64_t>(acknowledged, *state->unread));
    }
  } else {
    taken_ = std::max(taken_, acknowledged);
  }
  bool back = false;
  uint64_t lost = 0;
  {
    std::lock_guard lock(mu_);
    while (!in_flight_.empty() && in_flight_.front().end <= taken_) {
      // The listener has taken an event sent after the last drop: say how
      // many were dropped while it could not take them.
      back = back || (unreported_ > 0 && in_flight_.front().drops == dropped_);
      held_bytes_ -= in_flight_.front().event.charge;
      in_flight_.pop_front();
      took_ = true;
    }
    if (back) lost = std::exchange(unreported_, 0);
  }
  if (lost > 0) LOG(WARNING) << absl::StrFormat(kDroppedWhileAway, lost);
  return !state->ended;
}

void EventApi::Requeue(std::deque<Pending>& batch) {
  {
    std::lock_guard lock(mu_);
    // In their order, ahead of what came since: first what was in flight,
    // then the batch. They count against the bound all along.
    for (auto it = batch.rbegin(); it != batch.rend(); ++it) queue_.push_front(std::move(*it));
    for (auto it = in_flight_.rbegin(); it != in_flight_.rend(); ++it) queue_.push_front(std::move(it->event));
  }
  batch.clear();
  in_flight_.clear();
}

size_t EventApi::TakeBatch(std::deque<Pending>& batch) {
  std::lock_guard lock(mu_);
  size_t bytes = 0;
  while (!queue_.empty() && (batch.empty() || bytes + queue_.front().frame.size() <= kBatchBytes)) {
    bytes += queue_.front().frame.size();
    batch.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  return batch.size();
}

void EventApi::Loop() {
  const TcpClient::Options& options = client_.options();
  const std::stop_token stop = stop_.get_token();
  // A round of connection tries that failed is followed by a pause that
  // doubles while the rounds keep failing.
  utils::Backoff rounds(kFirstRoundPause, kMaxRoundPause);
  int failed_tries = 0;  // in this round
  // Set after a connection that worked failed: the next connection that
  // takes a frame is a re-connection.
  bool reconnecting = false;
  // Set while the oldest frame not taken has failed once already.
  bool retried = false;
  // The first round connects whether or not there is anything to send yet:
  // until a connection is made or the round has failed.
  bool first = true;
  std::deque<Pending> batch;
  // A try of the round failed: refused, or a connection that ended before
  // it took a frame. One line a round, not a try.
  auto try_failed = [&](const std::string& why) {
    VLOG(1) << "[ERROR]: " << why;
    if (++failed_tries < std::max(options.connect_tries, 1)) {
      SleepFor(options.retry_delay, stop);
      return;
    }
    LOG(ERROR) << absl::StrFormat(kConnectFailed,
                                  absl::StrFormat(kRoundFailed, client_.address(), failed_tries, why));
    failed_tries = 0;
    first = false;
    // A listener that stays away costs a round of tries, then a pause that
    // doubles, not rounds back to back.
    SleepFor(rounds.Next(), stop);
  };
  // The connection ended, or a write on it failed: what it holds goes back
  // to the queue, to be sent whole on a new connection.
  auto connection_failed = [&](const absl::Status& st) {
    client_.Disconnect();
    if (!took_) {
      // It took nothing: no send of an event failed, the try did.
      Requeue(batch);
      try_failed(st.message() == kPeerClosed ? std::string(kEndedBeforeTaken) : std::string(st.message()));
      return;
    }
    LOG(ERROR) << absl::StrFormat(kGenerateFailed, st.message());
    // The oldest frame not taken is dropped once it failed twice.
    if (std::exchange(retried, !retried)) {
      LOG(ERROR) << kSecondAttemptFailed;
      std::lock_guard lock(mu_);
      if (!in_flight_.empty()) {
        held_bytes_ -= in_flight_.front().event.charge;
        in_flight_.pop_front();
        DroppedLocked();
      } else if (!batch.empty()) {
        held_bytes_ -= batch.front().charge;
        batch.pop_front();
        DroppedLocked();
      }
    }
    Requeue(batch);
    reconnecting = true;
  };
  // After a look at what the listener took: once a connection has taken a
  // frame, the round of tries is over and the listener is back.
  auto acknowledge = [&] {
    const bool had_taken = took_;
    const bool up = Acknowledge();
    if (took_ && !had_taken) {
      failed_tries = 0;
      rounds.Reset();
      if (std::exchange(reconnecting, false)) LOG(INFO) << kReconnected;
    }
    if (took_) retried = false;
    return up;
  };
  const auto ended = [&] {
    return absl::UnavailableError(took_ ? kPeerClosed : kEndedBeforeTaken);
  };
  for (;;) {
    bool closing = false;
    {
      std::unique_lock lock(mu_);
      const auto ready = [this] { return closing_ || !queue_.empty(); };
      if (!first) {
        if (in_flight_.empty()) {
          cv_.wait(lock, ready);
        } else {
          cv_.wait_for(lock, kAckPoll, ready);
        }
      }
      closing = closing_;
    }
    if (closing) {
      // The last sends, on the connection there is (none is made any
      // more), one write per batch; a failure ends them all.
      while (client_.IsConnected() && TakeBatch(batch) > 0) {
        if (!WriteBatch(batch).ok()) return;
      }
      return;
    }
    if (client_.IsConnected() && !in_flight_.empty() && !acknowledge()) {
      connection_failed(ended());
      continue;
    }
    if (!client_.IsConnected()) {
      bool wanted = first;
      if (!wanted) {
        std::lock_guard lock(mu_);
        wanted = !queue_.empty();
      }
      if (!wanted) continue;
      // Connecting is the worker's alone: callers queue (and, once the
      // bound is reached, drop the oldest) meanwhile.
      VLOG(1) << kAttemptingConnection;
      if (absl::Status st = client_.TryConnect(); !st.ok()) {
        try_failed(std::string(st.message()));
        continue;
      }
      first = false;
      written_ = 0;
      taken_ = 0;
      took_ = false;
      // Whether the listener's socket is on this host: then what it has
      // read is known, not only what its end acknowledged.
      absl::StatusOr<TcpClient::SendState> state = client_.GetSendState();
      listener_local_ = state.ok() && state->unread.has_value();
    }
    if (TakeBatch(batch) == 0) continue;
    if (absl::Status st = WriteBatch(batch); !st.ok()) {
      connection_failed(st);
      continue;
    }
    if (!acknowledge()) connection_failed(ended());
  }
}

EventApi& GetEventAPI(std::string_view host) {
  static EventApi* api = new EventApi(TcpClient::Options{
      .host = std::string(host), .port = infra::PortFor(infra::kEventListener, 5011)});
  return *api;
}

uint64_t EventTimestamp(std::chrono::system_clock::time_point t) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return static_cast<uint64_t>(secs) << 32;
}

uint64_t GetCurrTimestamp() { return EventTimestamp(std::chrono::system_clock::now()); }

}  // namespace kuv::alert
