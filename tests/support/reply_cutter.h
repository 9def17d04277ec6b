// A TCP relay in front of a server (redis, PostgreSQL) that can lose one
// reply: every connection made to its loopback port is passed on to the
// server byte for byte, until it is told to cut. Then the next command whose
// bytes hold a marker (a script's hash, a COMMIT) reaches the server and
// runs there, but its reply never reaches the client: once the server
// answers, both sides of that connection are closed. This is a connection
// broken right after the server ran a command, without a race on when a
// kill lands. It can also hold such a reply back until told: a command the
// server has run whose reply is slow to come. It can pass the server's
// bytes on slowly, as a slow link does: a large reply then takes its time
// to read. And it can partition its
// clients from the server: while it does, nothing passes either way on any
// connection, old or new (each stays open, as over a network that drops
// every packet), and what was sent meanwhile passes once the partition
// heals, as retransmitted bytes do. It can also turn every client away, as
// a server that refuses connections (each is closed as it comes, and the
// ones relayed then are broken), counting those it turned away.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kuv::testing {

class ReplyCutter {
 public:
  // Null when no port could be had.
  static std::unique_ptr<ReplyCutter> Start(int server_port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ::close(fd);
      return nullptr;
    }
    return std::unique_ptr<ReplyCutter>(new ReplyCutter(fd, ntohs(a.sin_port), server_port));
  }

  ~ReplyCutter() {
    accepting_.request_stop();
    accepting_.join();
    if (filler_ >= 0) ::close(filler_);
    std::vector<std::unique_ptr<RelayThread>> relays;
    {
      std::lock_guard lock(mu_);
      relays.swap(relays_);
    }
    for (auto& r : relays) r->thread.request_stop();
    relays.clear();  // joins
    ::close(listen_fd_);
  }

  int port() const { return port_; }
  // The next command holding marker loses its reply (once).
  void CutReplyAfter(std::string marker) { CutRepliesAfter(std::move(marker), 1); }
  // The next `times` commands holding marker lose their replies (0: none
  // more from now on).
  void CutRepliesAfter(std::string marker, int times) {
    std::lock_guard lock(mu_);
    marker_ = times > 0 ? std::move(marker) : std::string();
    cuts_left_ = times;
  }
  // The next reply holding marker is lost, with the connection (once):
  // redis has run the command it answers.
  void CutReplyHolding(std::string marker) {
    std::lock_guard lock(mu_);
    reply_marker_ = std::move(marker);
  }
  // The next command holding marker runs, but its reply, with all that
  // follows on its connection, waits in the relay until ReleaseHeld (once).
  void HoldReplyAfter(std::string marker) { HoldRepliesAfter(std::move(marker), 1); }
  // The same for the next `times` such commands, one after another: each
  // reply waits until its own ReleaseHeld.
  void HoldRepliesAfter(std::string marker, int times) {
    std::lock_guard lock(mu_);
    hold_marker_ = times > 0 ? std::move(marker) : std::string();
    holds_left_ = times;
    released_ = false;
  }
  // Whether a held reply has come from the server and waits, its
  // connection still open.
  bool holding() const { return holding_; }
  void ReleaseHeld() { released_ = true; }
  int cuts() const { return cuts_; }
  // From now on what the server sends reaches the client at most at
  // bytes_per_second on each connection (0: as fast as it comes).
  void SlowReplies(size_t bytes_per_second) { reply_rate_ = bytes_per_second; }
  // Partitions the clients from the server (true) or heals it (false).
  void Partition(bool on) { partitioned_ = on; }
  // Turns every connection away from now on (true), the ones relayed now
  // broken, or lets them be made again (false).
  void Refuse(bool on) {
    refusing_ = on;
    if (on) BreakAll();
  }
  // Cuts the clients off as a partition that also broke their connections
  // does (true): the ones relayed now break, and a new connect hangs
  // unanswered, as one whose packets are dropped (the relay stops
  // accepting, and its one place of connects not yet accepted is taken),
  // until Blackhole(false).
  void Blackhole(bool on) {
    if (on) {
      blackholed_ = true;
      while (!accept_parked_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ::listen(listen_fd_, 0);
      // Takes the one place of the listener's queue before any connection
      // breaks, so that every connect made again hangs.
      filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(port_));
      (void)::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a);
      BreakAll();
    } else {
      ::listen(listen_fd_, 128);
      blackholed_ = false;
      if (filler_ >= 0) ::close(filler_);
      filler_ = -1;
    }
  }
  // The connections turned away since the relay started.
  int refused() const { return refused_; }
  // Breaks every connection relayed now, as a kill of the server's clients
  // does, wherever their commands are.
  void BreakAll() {
    std::lock_guard lock(mu_);
    for (auto& r : relays_) {
      if (r->done) continue;
      ::shutdown(r->client, SHUT_RDWR);
      ::shutdown(r->server, SHUT_RDWR);
    }
  }

 private:
  ReplyCutter(int fd, int port, int server_port) : listen_fd_(fd), port_(port), server_port_(server_port) {
    accepting_ = std::jthread([this](std::stop_token stop) { Accept(stop); });
  }

  void Accept(std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (blackholed_) {
        accept_parked_ = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      accept_parked_ = false;
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      if (refusing_) {
        ++refused_;
        ::close(client);
        continue;
      }
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(server_port_));
      if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (server >= 0) ::close(server);
        ::close(client);
        continue;
      }
      std::lock_guard lock(mu_);
      // Turned away all the same when the refusal came while it was being
      // connected: BreakAll, which follows the refusal, could not see it.
      if (refusing_) {
        ++refused_;
        ::close(server);
        ::close(client);
        continue;
      }
      // Relays that ended are let go.
      std::erase_if(relays_, [](const std::unique_ptr<RelayThread>& r) { return r->done.load(); });
      auto r = std::make_unique<RelayThread>();
      r->client = client;
      r->server = server;
      RelayThread* raw = r.get();
      r->thread = std::jthread([this, raw](std::stop_token s) { Relay(s, raw); });
      relays_.push_back(std::move(r));
    }
  }

  // Whether the bytes just read (after the tail of the ones before) hold
  // the armed marker of commands; disarms it when they do.
  bool Matches(std::string* tail, const char* data, size_t n) {
    std::lock_guard lock(mu_);
    const bool hit = Holds(marker_, tail, data, n);
    if (hit && --cuts_left_ <= 0) marker_.clear();
    return hit;
  }

  // The same for the armed marker of held replies (once).
  bool HoldMatches(std::string* tail, const char* data, size_t n) {
    std::lock_guard lock(mu_);
    const bool hit = Holds(hold_marker_, tail, data, n);
    if (hit && --holds_left_ <= 0) hold_marker_.clear();
    return hit;
  }

  // The same for the armed marker of replies (once).
  bool ReplyMatches(std::string* tail, const char* data, size_t n) {
    std::lock_guard lock(mu_);
    const bool hit = Holds(reply_marker_, tail, data, n);
    if (hit) reply_marker_.clear();
    return hit;
  }

  // Whether marker (not empty) is in the tail kept of a stream and the bytes
  // just read from it; keeps the new tail.
  static bool Holds(const std::string& marker, std::string* tail, const char* data, size_t n) {
    if (marker.empty()) return false;
    tail->append(data, n);
    const bool hit = tail->find(marker) != std::string::npos;
    if (hit) {
      tail->clear();
    } else if (tail->size() > marker.size()) {
      tail->erase(0, tail->size() - marker.size());
    }
    return hit;
  }

  static bool WriteAll(int fd, const char* data, size_t n) {
    while (n > 0) {
      const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      data += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  // WriteAll at the rate SlowReplies set: a twentieth of a second's bytes
  // at a time, each after its time.
  bool WriteSlowly(const std::stop_token& stop, int fd, const char* data, size_t n) {
    const size_t rate = reply_rate_;
    if (rate == 0) return WriteAll(fd, data, n);
    const size_t slice = std::max<size_t>(rate / 20, 1);
    while (n > 0) {
      const size_t k = std::min(n, slice);
      if (!WriteAll(fd, data, k)) return false;
      data += k;
      n -= k;
      std::this_thread::sleep_for(std::chrono::microseconds(k * 1000000 / rate));
      if (stop.stop_requested()) return false;
    }
    return true;
  }

  struct RelayThread;
  void Relay(std::stop_token stop, RelayThread* self) {
    const int client = self->client, server = self->server;
    std::string tail, reply_tail, hold_tail;
    bool cut = false;   // the reply that comes next is lost with the connection
    bool hold = false;  // what the server sends waits until released
    char buf[65536];
    while (!stop.stop_requested()) {
      if (partitioned_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      // Released: this connection's hold ends (a later one may be armed,
      // and waits for a release of its own).
      if (hold && released_) {
        hold = false;
        holding_ = false;
        released_ = false;
      }
      const bool held = hold;
      // A held reply that has come is not read (nor polled for) again.
      pollfd p[2] = {{client, POLLIN, 0}, {server, static_cast<short>(held && holding_ ? 0 : POLLIN), 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      if (p[0].revents != 0) {
        const ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) break;
        if (Matches(&tail, buf, static_cast<size_t>(n))) cut = true;
        if (HoldMatches(&hold_tail, buf, static_cast<size_t>(n))) hold = true;
        if (!WriteAll(server, buf, static_cast<size_t>(n))) break;
      }
      if (held && p[1].revents != 0) {
        holding_ = true;
        continue;
      }
      if (p[1].revents != 0) {
        const ssize_t n = ::recv(server, buf, sizeof buf, 0);
        if (n <= 0) break;
        if (cut || ReplyMatches(&reply_tail, buf, static_cast<size_t>(n))) {
          ++cuts_;
          break;
        }
        if (!WriteSlowly(stop, client, buf, static_cast<size_t>(n))) break;
      }
    }
    if (hold) holding_ = false;
    // Closed by the relay's owner once it has ended: BreakAll may still
    // shut them down meanwhile.
    std::lock_guard lock(mu_);
    ::close(client);
    ::close(server);
    self->done = true;
  }

  struct RelayThread {
    int client = -1, server = -1;
    std::atomic<bool> done{false};
    std::jthread thread;  // last
  };

  const int listen_fd_;
  const int port_;
  const int server_port_;
  std::mutex mu_;
  std::string marker_;        // under mu_
  std::string reply_marker_;  // under mu_
  std::string hold_marker_;   // under mu_
  int holds_left_ = 0;        // under mu_
  std::atomic<bool> holding_{false}, released_{false};
  std::atomic<size_t> reply_rate_{0};
  std::atomic<bool> partitioned_{false};
  std::atomic<bool> blackholed_{false};
  std::atomic<bool> accept_parked_{false};  // the accepting thread saw blackholed_
  int filler_ = -1;
  std::atomic<bool> refusing_{false};
  std::atomic<int> refused_{0};
  int cuts_left_ = 0;   // under mu_
  std::atomic<int> cuts_{0};
  std::vector<std::unique_ptr<RelayThread>> relays_;  // under mu_
  std::jthread accepting_;
};

}  // namespace kuv::testing
