#include "alert/event_api.h"

#include <glog/logging.h>
#include <google/protobuf/message.h>
#include <netdb.h>
#include <poll.h>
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

absl::Status TcpClient::SendString(std::string_view payload) {
  std::string frame(4, '\0');
  const uint32_t n = static_cast<uint32_t>(payload.size());
  frame[0] = static_cast<char>(n >> 24);
  frame[1] = static_cast<char>(n >> 16);
  frame[2] = static_cast<char>(n >> 8);
  frame[3] = static_cast<char>(n);
  frame.append(payload);

  const std::shared_ptr<Socket> conn = this->conn();
  if (conn == nullptr) return absl::FailedPreconditionError(kConnNil);
  if (PeerClosed(conn->fd)) return absl::UnavailableError("connection closed by the event listener");
  size_t sent = 0;
  while (sent < frame.size()) {
    const ssize_t w = ::send(conn->fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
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

EventApi::EventApi(TcpClient::Options options) : client_(std::move(options)) {
  if (absl::Status st = client_.Connect(stop_.get_token()); !st.ok()) {
    LOG(ERROR) << absl::StrFormat(kConnectFailed, st.message());
  }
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

void EventApi::GenerateEvent(const google::protobuf::Message& message) {
  std::shared_ptr<google::protobuf::Message> copy(message.New());
  copy->CopyFrom(message);
  bool first_drop = false;
  {
    std::lock_guard lock(mu_);
    if (closing_) return;
    if (queue_.size() >= kQueueCapacity) {
      queue_.pop_front();
      first_drop = unreported_++ == 0;
      ++dropped_;
    }
    queue_.push_back(std::move(copy));
  }
  cv_.notify_one();
  // Once per absence of the listener; the count follows when it is back.
  if (first_drop) LOG(ERROR) << absl::StrFormat(kQueueFull, kQueueCapacity);
}

bool EventApi::IsConnected() const { return client_.IsConnected(); }

uint64_t EventApi::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void EventApi::Loop() {
  for (;;) {
    std::shared_ptr<const google::protobuf::Message> next;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return closing_ || !queue_.empty(); });
      if (queue_.empty()) return;  // closing, and every queued send has run
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    Send(*next);
  }
}

void EventApi::Send(const google::protobuf::Message& message) {
  absl::StatusOr<std::string> envelope = infra::ProtobufSerialize(&message);
  if (!envelope.ok()) {
    LOG(ERROR) << absl::StrFormat(kSerializeFailed, envelope.status().message());
    return;
  }
  // Once a send gets through again, says how many messages the full queue
  // dropped meanwhile.
  auto sent = [this] {
    uint64_t lost = 0;
    {
      std::lock_guard lock(mu_);
      lost = std::exchange(unreported_, 0);
    }
    if (lost > 0) LOG(WARNING) << absl::StrFormat(kDroppedWhileAway, lost);
  };
  absl::Status st = client_.SendString(*envelope);
  if (st.ok()) return sent();
  LOG(ERROR) << absl::StrFormat(kGenerateFailed, st.message());
  client_.Disconnect();
  if (st = client_.Connect(stop_.get_token()); !st.ok()) {
    LOG(ERROR) << absl::StrFormat(kConnectFailed, st.message());
    return;
  }
  LOG(INFO) << kReconnected;
  if (!client_.SendString(*envelope).ok()) {
    LOG(ERROR) << kSecondAttemptFailed;
    client_.Disconnect();  // no frame may follow one cut short
    return;
  }
  sent();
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
