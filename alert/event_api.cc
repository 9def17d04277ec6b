#include "alert/event_api.h"

#include <glog/logging.h>
#include <google/protobuf/message.h>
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
#include "alert/texts.h"
#include "infra/endpoints.h"
#include "infra/envelope.h"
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

absl::Status TcpClient::Connect(std::stop_token stop) {
  std::lock_guard attempt(connect_mu_);
  if (IsConnected()) return absl::OkStatus();
  const std::string port = std::to_string(options_.port);
  for (int i = 0; i < options_.connect_tries && !stop.stop_requested(); ++i) {
    LOG(INFO) << kAttemptingConnection;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(options_.host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) {
      LOG(ERROR) << absl::StrFormat(kResolveError, address_, ::gai_strerror(rc));
      SleepFor(options_.retry_delay, stop);
      continue;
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
      LOG(ERROR) << absl::StrFormat(kDialError, address_, ErrnoText(err));
      SleepFor(options_.retry_delay, stop);
      continue;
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
  return absl::UnavailableError(absl::StrFormat(kUnableToConnect, address_));
}

namespace {

std::string FrameOf(std::string_view payload) {
  std::string frame(4, '\0');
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
  if (PeerClosed(conn->fd)) return absl::UnavailableError("connection closed by the event listener");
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
// What an event costs in the queue beyond its bytes (its copy's bookkeeping).
constexpr size_t kEventCharge = 64;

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

void EventApi::MakeRoomLocked(size_t more) {
  while (!queue_.empty() && queued_bytes_ + more > queue_bytes_) {
    queued_bytes_ -= queue_.front().charge;
    queue_.pop_front();
    if (unreported_++ == 0) {
      // Once per absence of the listener; the count follows when it is back.
      LOG(ERROR) << absl::StrFormat(kQueueFull, queue_bytes_);
    }
    ++dropped_;
  }
}

void EventApi::GenerateEvent(const google::protobuf::Message& message) {
  std::shared_ptr<google::protobuf::Message> copy(message.New());
  copy->CopyFrom(message);
  Pending event{.message = std::move(copy), .frame = {}, .charge = 0};
  event.charge = event.message->ByteSizeLong() + kEventCharge;
  {
    std::lock_guard lock(mu_);
    if (closing_) return;
    MakeRoomLocked(event.charge);
    queued_bytes_ += event.charge;
    queue_.push_back(std::move(event));
  }
  cv_.notify_one();
}

bool EventApi::IsConnected() const { return client_.IsConnected(); }

uint64_t EventApi::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void EventApi::Frame(std::deque<Pending>& batch) {
  for (auto it = batch.begin(); it != batch.end();) {
    if (it->message == nullptr) {  // framed already: sent once before
      ++it;
      continue;
    }
    absl::StatusOr<std::string> envelope = infra::ProtobufSerialize(it->message.get());
    if (!envelope.ok()) {
      LOG(ERROR) << absl::StrFormat(kSerializeFailed, envelope.status().message());
      it = batch.erase(it);
      continue;
    }
    it->frame = FrameOf(*envelope);
    it->message.reset();
    ++it;
  }
}

absl::Status EventApi::WriteBatch(std::deque<Pending>& batch) {
  std::string bytes;
  size_t total = 0;
  for (const Pending& e : batch) total += e.frame.size();
  bytes.reserve(total);
  for (const Pending& e : batch) bytes.append(e.frame);
  KUV_RETURN_IF_ERROR(client_.Write(bytes));
  for (Pending& e : batch) {
    written_ += e.frame.size();
    in_flight_.push_back(InFlight{.event = std::move(e), .end = written_});
  }
  batch.clear();
  return absl::OkStatus();
}

bool EventApi::Acknowledge() {
  if (in_flight_.empty()) return true;
  absl::StatusOr<TcpClient::SendState> state = client_.GetSendState();
  if (!state.ok()) return false;
  const uint64_t taken = written_ - std::min<uint64_t>(written_, state->unacknowledged);
  bool any = false;
  while (!in_flight_.empty() && in_flight_.front().end <= taken) {
    in_flight_.pop_front();
    any = true;
  }
  if (any) {
    // The listener has taken an event again: say how many were dropped
    // while it could not.
    uint64_t lost = 0;
    {
      std::lock_guard lock(mu_);
      lost = std::exchange(unreported_, 0);
    }
    if (lost > 0) LOG(WARNING) << absl::StrFormat(kDroppedWhileAway, lost);
  }
  return in_flight_.empty() || !state->ended;
}

void EventApi::Requeue(std::deque<Pending>& batch) {
  {
    std::lock_guard lock(mu_);
    // In their order, ahead of what came since: first what was in flight,
    // then the batch.
    auto put_back = [this](Pending& e) {
      queued_bytes_ += e.charge;
      queue_.push_front(std::move(e));
    };
    for (auto it = batch.rbegin(); it != batch.rend(); ++it) put_back(*it);
    for (auto it = in_flight_.rbegin(); it != in_flight_.rend(); ++it) put_back(it->event);
    MakeRoomLocked(0);
  }
  batch.clear();
  in_flight_.clear();
  written_ = 0;
}

size_t EventApi::TakeBatch(std::deque<Pending>& batch) {
  std::lock_guard lock(mu_);
  size_t bytes = 0;
  while (!queue_.empty() && (batch.empty() || bytes + queue_.front().charge <= kBatchBytes)) {
    bytes += queue_.front().charge;
    queued_bytes_ -= queue_.front().charge;
    batch.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  return batch.size();
}

void EventApi::Loop() {
  // Set after a send failed: the next connection is a re-connection.
  bool failed = false;
  // Set while the oldest frame not taken has failed once already.
  bool retried = false;
  // The first round connects whether or not there is anything to send yet.
  bool first = true;
  std::chrono::milliseconds round_pause = kFirstRoundPause;
  std::deque<Pending> batch;
  // A write failed, or the connection ended with frames in flight: they
  // and the batch go back to the queue, to be sent whole on a new
  // connection; the oldest of them is dropped once it failed twice.
  auto send_failed = [&](const absl::Status& st) {
    LOG(ERROR) << absl::StrFormat(kGenerateFailed, st.message());
    client_.Disconnect();
    if (std::exchange(retried, !retried)) {
      LOG(ERROR) << kSecondAttemptFailed;
      if (!in_flight_.empty()) {
        in_flight_.pop_front();
      } else if (!batch.empty()) {
        batch.pop_front();
      }
      std::lock_guard lock(mu_);
      ++dropped_;
      ++unreported_;
    }
    Requeue(batch);
    failed = true;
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
        Frame(batch);
        if (!WriteBatch(batch).ok()) return;
      }
      return;
    }
    if (!Acknowledge()) send_failed(absl::UnavailableError("connection closed by the event listener"));
    if (!client_.IsConnected()) {
      bool wanted = std::exchange(first, false);
      if (!wanted) {
        std::lock_guard lock(mu_);
        wanted = !queue_.empty();
      }
      if (!wanted) continue;
      // Connecting is the worker's alone: callers queue (and, once the
      // queue is full, drop the oldest) meanwhile.
      if (absl::Status st = client_.Connect(stop_.get_token()); !st.ok()) {
        LOG(ERROR) << absl::StrFormat(kConnectFailed, st.message());
        // A listener that stays away costs a round of tries, then a pause
        // that doubles, not rounds back to back.
        SleepFor(round_pause, stop_.get_token());
        round_pause = std::min(round_pause * 2, kMaxRoundPause);
        continue;
      }
      round_pause = kFirstRoundPause;
      written_ = 0;
      if (std::exchange(failed, false)) LOG(INFO) << kReconnected;
    }
    first = false;
    if (TakeBatch(batch) == 0) continue;
    Frame(batch);
    if (batch.empty()) continue;
    if (absl::Status st = WriteBatch(batch); !st.ok()) {
      send_failed(st);
      continue;
    }
    retried = false;
    if (!Acknowledge()) send_failed(absl::UnavailableError("connection closed by the event listener"));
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
