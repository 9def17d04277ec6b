#include "tests/support/event_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <stdexcept>

#include "tests/support/servers.h"

namespace kuv::testing {
namespace {

// Reads exactly n bytes unless the peer closes, an error occurs or stop is
// requested (checked every 50 ms); reads nothing while paused.
bool ReadFull(int fd, char* buf, size_t n, const std::stop_token& stop, const std::atomic<bool>& paused) {
  size_t got = 0;
  while (got < n) {
    pollfd p{fd, POLLIN, 0};
    const int rc = paused ? (std::this_thread::sleep_for(std::chrono::milliseconds(5)), 0) : ::poll(&p, 1, 50);
    if (stop.stop_requested()) return false;
    if (rc <= 0) continue;
    const ssize_t r = ::recv(fd, buf + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

EventListenerStub::~EventListenerStub() { Stop(); }

int EventListenerStub::Start(int port) {
  // A port of its own when none is given, drawn as the servers' ports are
  // (FreeLoopbackPort): below the kernel's ephemeral range, where no
  // connection's local end takes it, and reserved for this process, so that
  // while the listener is stopped (between a Stop and a Start on the same
  // port, or a probe that frees it) no other test process draws it, binds
  // it or points its senders at it.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int draw = 0;; ++draw) {
    const int want = port != 0 ? port : FreeLoopbackPort("127.0.0.1");
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    addr.sin_port = htons(static_cast<uint16_t>(want));
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(listen_fd_, 16) == 0) {
      break;
    }
    const int err = errno;
    ::close(listen_fd_);
    listen_fd_ = -1;
    // A drawn port another program took since: another is drawn.
    if (port != 0 || draw >= 8) throw std::runtime_error(std::string("event listener stub: ") + std::strerror(err));
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  threads_.emplace_back([this](std::stop_token stop) { AcceptLoop(stop); });
  return ntohs(addr.sin_port);
}

void EventListenerStub::Stop() {
  threads_.clear();  // stops and joins the accept loop
  std::vector<std::jthread> readers;
  {
    std::lock_guard lock(mu_);
    readers.swap(readers_);
  }
  readers.clear();  // stops and joins every reader (they poll every 50 ms)
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
  std::lock_guard lock(mu_);
  for (int fd : conns_) ::close(fd);
  conns_.clear();
}

void EventListenerStub::AcceptLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (!on_accept_.empty()) (void)::send(fd, on_accept_.data(), on_accept_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (half_close_) ::shutdown(fd, SHUT_WR);
    std::lock_guard lock(mu_);
    conns_.push_back(fd);
    ++accepted_;
    readers_.emplace_back([this, fd](std::stop_token s) { ReadLoop(s, fd); });
  }
}

void EventListenerStub::ReadLoop(std::stop_token stop, int fd) {
  // A connection it ends itself is closed here (with what it holds unread,
  // the sender sees a reset); Stop closes the others.
  const auto end = [&] {
    std::lock_guard lock(mu_);
    for (auto it = conns_.begin(); it != conns_.end(); ++it) {
      if (*it == fd) {
        conns_.erase(it);
        ::close(fd);
        return;
      }
    }
  };
  while (true) {
    unsigned char len[4];
    if (!ReadFull(fd, reinterpret_cast<char*>(len), 4, stop, paused_)) return;
    const size_t n = (size_t{len[0]} << 24) | (size_t{len[1]} << 16) | (size_t{len[2]} << 8) | len[3];
    if (max_payload_ > 0 && n > max_payload_) return end();
    std::string payload(n, '\0');
    if (!ReadFull(fd, payload.data(), n, stop, paused_)) return;
    const bool ending = end_after_ && end_after_(payload);
    if (!after_frame_.empty()) (void)::send(fd, after_frame_.data(), after_frame_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    {
      std::lock_guard lock(mu_);
      frames_.push_back(std::move(payload));
      cv_.notify_all();
    }
    if (ending) return end();
  }
}

std::vector<std::string> EventListenerStub::WaitForFrames(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return frames_.size() >= n; });
  return frames_;
}

std::vector<std::string> EventListenerStub::Frames() {
  std::lock_guard lock(mu_);
  return frames_;
}

int EventListenerStub::connections() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

}  // namespace kuv::testing
