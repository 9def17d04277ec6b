// kuv-event-relay: a TCP relay of the kind that stands between an event
// sender and its listener on one host (a port forward, a container's
// published port): it accepts on one address, connects on to another, and
// passes the bytes both ways, reading what comes at once. Once listening it
// prints "listening on PORT" on standard output, and runs until killed.
//
// Arguments: LISTEN_HOST LISTEN_PORT TO_HOST TO_PORT MODE. LISTEN_PORT 0
// picks a free port. MODE "threads": the listening process serves every
// connection itself; "fork": a child process of its own serves each
// connection, holding neither the listening socket nor the parent's copy
// of the connection.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

sockaddr_in AddressOf(const char* host, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host, &a.sin_addr) != 1) {
    std::fprintf(stderr, "kuv-event-relay: %s is no IPv4 address\n", host);
    std::exit(2);
  }
  return a;
}

bool WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Passes bytes both ways until either side ends; then closes both.
void Relay(int a, int b) {
  char buf[65536];
  for (;;) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    bool ended = false;
    for (int i = 0; i < 2 && !ended; ++i) {
      if (p[i].revents == 0) continue;
      const ssize_t r = ::recv(p[i].fd, buf, sizeof buf, 0);
      ended = r <= 0 || !WriteAll(p[1 - i].fd, buf, static_cast<size_t>(r));
    }
    if (ended) break;
  }
  ::close(a);
  ::close(b);
}

int ConnectTo(const sockaddr_in& to) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 || (std::strcmp(argv[5], "threads") != 0 && std::strcmp(argv[5], "fork") != 0)) {
    std::fprintf(stderr, "usage: kuv-event-relay LISTEN_HOST LISTEN_PORT TO_HOST TO_PORT threads|fork\n");
    return 2;
  }
  const bool forking = std::strcmp(argv[5], "fork") == 0;
  sockaddr_in here = AddressOf(argv[1], std::atoi(argv[2]));
  const sockaddr_in to = AddressOf(argv[3], std::atoi(argv[4]));
  ::signal(SIGCHLD, SIG_IGN);  // children are reaped by the kernel
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  socklen_t len = sizeof here;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&here), sizeof here) != 0 || ::listen(listener, 16) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&here), &len) != 0) {
    std::fprintf(stderr, "kuv-event-relay: cannot listen on %s:%s: %s\n", argv[1], argv[2], std::strerror(errno));
    return 1;
  }
  std::printf("listening on %d\n", ntohs(here.sin_port));
  std::fflush(stdout);
  for (;;) {
    const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return 1;
    }
    if (!forking) {
      std::thread([c, to] {
        const int onward = ConnectTo(to);
        if (onward < 0) {
          ::close(c);
          return;
        }
        Relay(c, onward);
      }).detach();
      continue;
    }
    int handed[2];
    if (::pipe(handed) != 0) return 1;
    const pid_t child = ::fork();
    if (child == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::close(listener);
      ::close(handed[1]);
      // The connection is served only once the parent has let go of it.
      char gone;
      while (::read(handed[0], &gone, 1) < 0 && errno == EINTR) {
      }
      ::close(handed[0]);
      const int onward = ConnectTo(to);
      if (onward < 0) ::_exit(1);
      Relay(c, onward);
      ::_exit(0);
    }
    ::close(c);
    ::close(handed[0]);
    ::close(handed[1]);  // the child reads the pipe's end: the parent's copy is gone
  }
}
