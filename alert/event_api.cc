#include "alert/event_api.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <glog/logging.h>
#include <google/protobuf/message.h>
#include <linux/inet_diag.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/strip.h"
#include "alert/texts.h"
#include "infra/endpoints.h"
#include "infra/envelope.h"
#include "se_log.pb.h"
#include "utils/backoff.h"
#include "utils/log_safe.h"
#include "utils/sleep.h"
#include "utils/status.h"

namespace kuv::alert {
namespace {

std::string ErrnoText(int err) { return std::strerror(err); }

// The kernel's TCP states that matter here (their numbers are its ABI).
constexpr uint8_t kTcpEstablished = 1;
constexpr uint8_t kTcpSynSent = 2;
constexpr uint8_t kTcpCloseWait = 8;
constexpr uint8_t kTcpListen = 10;

// What the listener writes on the connection is no part of the protocol:
// it is read and thrown away, so that it never fills the buffers between
// the two ends nor passes for the connection's end. At most this much is
// read at a time, so that a listener that floods the connection cannot keep
// the sender's worker from its own work.
constexpr size_t kDrainBytes = size_t{1} << 20;

using utils::SleepFor;

bool SetSendTimeout(int fd, std::chrono::milliseconds timeout) {
  const auto ms = std::max<int64_t>(timeout.count(), 1);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

// What a listener's socket in a socket-table message has received of its
// connection and holds unread. The kernel takes the two one after the
// other, the unread first: bytes that arrive between them are in the first
// and not the second. None when the message does not say (no TCP details).
struct Counts {
  uint64_t received = 0;
  uint64_t unread = 0;
  // What it had read by the time the message was made; exact for a socket
  // that is gone (nothing arrives any more).
  uint64_t Read() const { return received - std::min(received, unread); }
};

std::optional<Counts> CountsIn(const nlmsghdr* h) {
  const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
  const auto* at = reinterpret_cast<const char*>(m) + NLMSG_ALIGN(sizeof *m);
  const auto* end = reinterpret_cast<const char*>(h) + h->nlmsg_len;
  while (at + sizeof(nlattr) <= end) {
    nlattr a;
    std::memcpy(&a, at, sizeof a);
    if (a.nla_len < sizeof a || at + a.nla_len > end) break;
    if (a.nla_type == INET_DIAG_INFO &&
        a.nla_len >= NLA_HDRLEN + offsetof(tcp_info, tcpi_bytes_received) + sizeof(uint64_t)) {
      Counts c{.unread = m->idiag_rqueue};
      std::memcpy(&c.received, at + NLA_HDRLEN + offsetof(tcp_info, tcpi_bytes_received), sizeof c.received);
      return c;
    }
    at += NLA_ALIGN(a.nla_len);
  }
  return std::nullopt;
}

// A socket as the socket table shows it: its inode, 0 once no process holds
// it (closed, or its owner gone) and before the listener has accepted it;
// and its counts, none for a socket in its last state (the table tells no
// more of it).
struct Entry {
  uint32_t inode = 0;
  std::optional<Counts> counts;
};

// A request to the kernel's socket table for TCP sockets of `family` in
// the states of the mask whose own port is sport and far port dport
// (network order; 0: any).
struct Ask {
  nlmsghdr header;
  inet_diag_req_v2 req;
};

Ask AskOf(uint8_t family, uint16_t flags, uint32_t states, uint16_t sport, uint16_t dport) {
  Ask ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | flags;
  ask.req.sdiag_family = family;
  ask.req.sdiag_protocol = IPPROTO_TCP;
  ask.req.idiag_states = states;
  ask.req.id.idiag_sport = sport;
  ask.req.id.idiag_dport = dport;
  return ask;
}

absl::Status TableError(std::string_view what) {
  return absl::UnavailableError(absl::StrCat("socket table: ", std::string(what), ": ", std::strerror(errno)));
}

// Sends the request on a netlink socket of its own, whose replies are
// bounded in time (the kernel answers at once; the worker never hangs on
// it): that socket, for the caller to read the reply and close.
absl::StatusOr<int> Send(const Ask& ask) {
  const int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return TableError("open");
  const timeval limit{0, 200000};
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
      ::sendto(nl, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
          static_cast<ssize_t>(sizeof ask)) {
    absl::Status failed = TableError("ask");
    ::close(nl);
    return failed;
  }
  return nl;
}

// Asks the kernel's socket table for the TCP socket of `family` whose own
// end is src:sport and whose far end is dst:dport (addresses and ports in
// network order): the entry, none when there is no such socket, an error
// when the table could not be asked.
absl::StatusOr<std::optional<Entry>> EntryOf(uint8_t family, const void* src, const void* dst, size_t addr_len,
                                             uint16_t sport, uint16_t dport) {
  Ask ask = AskOf(family, 0, ~0u, sport, dport);
  ask.req.idiag_ext = 1u << (INET_DIAG_INFO - 1);
  ask.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  std::memcpy(ask.req.id.idiag_src, src, addr_len);
  std::memcpy(ask.req.id.idiag_dst, dst, addr_len);
  KUV_ASSIGN_OR_RETURN(const int nl, Send(ask));
  alignas(nlmsghdr) char reply[8192];
  ssize_t n = -1;
  do {
    n = ::recv(nl, reply, sizeof reply, 0);
  } while (n < 0 && errno == EINTR);
  if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) {
    absl::Status failed = TableError("ask");
    ::close(nl);
    return failed;
  }
  ::close(nl);
  const auto* h = reinterpret_cast<const nlmsghdr*>(reply);
  if (!NLMSG_OK(h, static_cast<unsigned>(n))) return absl::UnavailableError("socket table: a reply cut short");
  if (h->nlmsg_type == NLMSG_ERROR) {
    nlmsgerr err{};
    if (h->nlmsg_len >= NLMSG_LENGTH(sizeof err)) std::memcpy(&err, NLMSG_DATA(h), sizeof err);
    if (err.error == -ENOENT) return std::nullopt;  // no such socket here
    return absl::UnavailableError(absl::StrCat("socket table: ", std::strerror(-err.error)));
  }
  if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return absl::UnavailableError("socket table: an unknown reply");
  }
  const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
  // That very connection's end, not the listening socket of its port.
  if (m->idiag_state == kTcpListen || m->id.idiag_sport != sport || m->id.idiag_dport != dport) return std::nullopt;
  return Entry{.inode = m->idiag_inode, .counts = CountsIn(h)};
}

// The two ends of a connection, as its socket had them when it was made:
// once the connection is reset the socket no longer tells its far end.
struct Ends {
  sockaddr_storage local{};
  sockaddr_storage peer{};
};

std::optional<Ends> EndsOf(int fd) {
  Ends e;
  socklen_t local_len = sizeof e.local, peer_len = sizeof e.peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&e.local), &local_len) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&e.peer), &peer_len) != 0 ||
      e.local.ss_family != e.peer.ss_family || (e.local.ss_family != AF_INET && e.local.ss_family != AF_INET6)) {
    return std::nullopt;
  }
  return e;
}

uint16_t PortOf(const sockaddr_storage& a) {
  return a.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(a).sin6_port
                                 : reinterpret_cast<const sockaddr_in&>(a).sin_port;
}

// An IPv4 address as an IPv6 socket that takes IPv4 too holds it.
in6_addr Mapped(const in_addr& a) {
  in6_addr m{};
  m.s6_addr[10] = 0xff;
  m.s6_addr[11] = 0xff;
  std::memcpy(&m.s6_addr[12], &a, sizeof a);
  return m;
}

// The far end's socket of the connection, asked of the socket table.
absl::StatusOr<std::optional<Entry>> PeerEntry(const Ends& e) {
  // The far end's socket: its own end is this connection's destination.
  if (e.local.ss_family == AF_INET6) {
    const auto& l = reinterpret_cast<const sockaddr_in6&>(e.local);
    const auto& p = reinterpret_cast<const sockaddr_in6&>(e.peer);
    return EntryOf(AF_INET6, &p.sin6_addr, &l.sin6_addr, sizeof p.sin6_addr, p.sin6_port, l.sin6_port);
  }
  const auto& l = reinterpret_cast<const sockaddr_in&>(e.local);
  const auto& p = reinterpret_cast<const sockaddr_in&>(e.peer);
  KUV_ASSIGN_OR_RETURN(std::optional<Entry> entry,
                       EntryOf(AF_INET, &p.sin_addr, &l.sin_addr, sizeof p.sin_addr, p.sin_port, l.sin_port));
  if (entry.has_value()) return entry;
  // A listener on an IPv6 socket that takes IPv4 too holds the connection
  // under the mapped addresses.
  const in6_addr src = Mapped(p.sin_addr), dst = Mapped(l.sin_addr);
  return EntryOf(AF_INET6, &src, &dst, sizeof src, p.sin_port, l.sin_port);
}

// The far end's socket of the connection, when it is on this host: what it
// has read of the connection (nothing is read from the listener but what
// it writes back, so this is the only way to tell a listener that reads
// from one whose end merely acknowledges into a buffer it never reads), and
// its inode. None when it is not found (a listener elsewhere, or its socket
// gone).
struct PeerView {
  std::optional<uint64_t> read;  // none for a socket in its last state
  uint32_t inode = 0;
};

absl::StatusOr<std::optional<PeerView>> PeerRead(const Ends& e) {
  // What it received as first asked, less what it holds unread as asked
  // after: never more than it has read, even while bytes arrive.
  KUV_ASSIGN_OR_RETURN(const std::optional<Entry> before, PeerEntry(e));
  if (!before.has_value()) return std::nullopt;
  KUV_ASSIGN_OR_RETURN(const std::optional<Entry> after, PeerEntry(e));
  if (!after.has_value()) return std::nullopt;
  PeerView view{.read = std::nullopt, .inode = after->inode};
  if (before->counts.has_value() && after->counts.has_value()) {
    view.read = Counts{.received = before->counts->received, .unread = after->counts->unread}.Read();
  }
  return view;
}

// Telling a relay on this host from the listener. The socket table names
// no process, only a socket's inode; the processes holding it are found by
// their open files. The whole of /proc is read once per look, which the
// sender does at most once per connection and kRelayLookEvery.

// A process holding the far end's socket, with the inodes of every socket
// it holds.
struct Holder {
  pid_t pid = 0;
  std::string name;
  std::vector<uint32_t> sockets;
};

std::string ProcessName(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(pid));
  std::string name;
  if (FILE* f = std::fopen(path, "re")) {
    char buf[64];
    if (std::fgets(buf, sizeof buf, f) != nullptr) name = buf;
    std::fclose(f);
  }
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// The processes of this host that hold the socket `inode` (none where
// their files cannot be read: another user's, without the right).
std::vector<Holder> HoldersOf(uint32_t inode) {
  std::vector<Holder> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (const dirent* d = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(d->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    const std::string fd_dir = std::string(d->d_name) + "/fd";
    const int dir_fd = ::openat(::dirfd(proc), fd_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) continue;
    DIR* fds = ::fdopendir(dir_fd);
    if (fds == nullptr) {
      ::close(dir_fd);
      continue;
    }
    Holder h{.pid = static_cast<pid_t>(pid), .name = {}, .sockets = {}};
    bool holds = false;
    while (const dirent* f = ::readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      char link[64];
      const ssize_t n = ::readlinkat(dir_fd, f->d_name, link, sizeof link - 1);
      if (n <= 0) continue;
      link[n] = '\0';
      unsigned long ino = 0;
      if (std::sscanf(link, "socket:[%lu]", &ino) != 1) continue;
      h.sockets.push_back(static_cast<uint32_t>(ino));
      holds = holds || ino == inode;
    }
    ::closedir(fds);
    if (holds) {
      h.name = ProcessName(h.pid);
      out.push_back(std::move(h));
    }
  }
  ::closedir(proc);
  return out;
}

// A TCP socket of this host as a dump of the socket table lists it.
struct Listed {
  uint32_t inode = 0;
  std::string far;  // its far end, "address:port"
};

std::string AddressText(uint8_t family, const uint32_t* addr, uint16_t port) {
  char text[INET6_ADDRSTRLEN] = "?";
  ::inet_ntop(family, addr, text, sizeof text);
  return family == AF_INET6 ? absl::StrFormat("[%s]:%d", text, ntohs(port))
                            : absl::StrFormat("%s:%d", text, ntohs(port));
}

// This host's TCP sockets (both families) in the states of the mask whose
// own port is `sport` and far port `dport` (network order; 0: any).
absl::StatusOr<std::vector<Listed>> ListSockets(uint32_t states, uint16_t sport, uint16_t dport) {
  std::vector<Listed> out;
  for (const uint8_t family : {uint8_t{AF_INET}, uint8_t{AF_INET6}}) {
    // The kernel lists only the sockets of these ports.
    KUV_ASSIGN_OR_RETURN(const int nl, Send(AskOf(family, NLM_F_DUMP, states, sport, dport)));
    alignas(nlmsghdr) char reply[32768];
    bool done = false;
    while (!done) {
      const ssize_t n = ::recv(nl, reply, sizeof reply, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        absl::Status failed = TableError("list");
        ::close(nl);
        return failed;
      }
      unsigned left = static_cast<unsigned>(n);
      for (auto* h = reinterpret_cast<const nlmsghdr*>(reply); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type == NLMSG_DONE) {
          done = true;
          break;
        }
        if (h->nlmsg_type == NLMSG_ERROR) {
          nlmsgerr err{};
          if (h->nlmsg_len >= NLMSG_LENGTH(sizeof err)) std::memcpy(&err, NLMSG_DATA(h), sizeof err);
          ::close(nl);
          return absl::UnavailableError(absl::StrCat("socket table: list: ", std::strerror(-err.error)));
        }
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
        const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        if ((sport != 0 && m->id.idiag_sport != sport) || (dport != 0 && m->id.idiag_dport != dport)) continue;
        out.push_back(Listed{.inode = m->idiag_inode,
                             .far = AddressText(m->idiag_family, m->id.idiag_dst, m->id.idiag_dport)});
      }
    }
    ::close(nl);
  }
  return out;
}

bool Holds(const Holder& h, uint32_t inode) {
  return inode != 0 && std::find(h.sockets.begin(), h.sockets.end(), inode) != h.sockets.end();
}

// Whether a socket table entry is the listener's socket of this connection.
bool IsListenerSide(const inet_diag_msg& m, const Ends& e) {
  if (m.id.idiag_sport != PortOf(e.peer) || m.id.idiag_dport != PortOf(e.local)) return false;
  if (e.local.ss_family == AF_INET6) {
    const auto& l = reinterpret_cast<const sockaddr_in6&>(e.local);
    const auto& p = reinterpret_cast<const sockaddr_in6&>(e.peer);
    return m.idiag_family == AF_INET6 && std::memcmp(m.id.idiag_src, &p.sin6_addr, 16) == 0 &&
           std::memcmp(m.id.idiag_dst, &l.sin6_addr, 16) == 0;
  }
  const auto& l = reinterpret_cast<const sockaddr_in&>(e.local);
  const auto& p = reinterpret_cast<const sockaddr_in&>(e.peer);
  if (m.idiag_family == AF_INET) {
    return std::memcmp(m.id.idiag_src, &p.sin_addr, 4) == 0 && std::memcmp(m.id.idiag_dst, &l.sin_addr, 4) == 0;
  }
  const in6_addr src = Mapped(p.sin_addr), dst = Mapped(l.sin_addr);
  return m.idiag_family == AF_INET6 && std::memcmp(m.id.idiag_src, &src, 16) == 0 &&
         std::memcmp(m.id.idiag_dst, &dst, 16) == 0;
}

}  // namespace

// The kernel announces every TCP socket it destroys, with what it had
// received and held unread then, to those who join its socket-destroy groups. A listener that
// ends (closes, or is killed) while it has read part of what it received
// leaves nothing in the socket table to ask; this is the only account of how
// far it read. A filter in the kernel lets through only the announcements
// of the followed connection's ports, so a busy host costs nothing.
class TcpClient::EndWatch {
 public:
  EndWatch() {
    fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG);
    if (fd_ < 0) return;
    sockaddr_nl me{};
    me.nl_family = AF_NETLINK;
    me.nl_groups = (1u << (SKNLGRP_INET_TCP_DESTROY - 1)) | (1u << (SKNLGRP_INET6_TCP_DESTROY - 1));
    if (!Filter(0, 0) || ::bind(fd_, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~EndWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  EndWatch(const EndWatch&) = delete;
  EndWatch& operator=(const EndWatch&) = delete;

  // Lets through, from before the connection is made, the announcements of
  // sockets whose own port is the listener's and far port this end's (both
  // in network order); drops what an earlier connection left.
  void Expect(uint16_t listener_port, uint16_t own_port) {
    following_ = false;
    if (fd_ < 0) return;
    following_ = Filter(ntohs(listener_port), ntohs(own_port)) && (listener_port != 0 || own_port != 0);
    char drain[4096];
    while (::recv(fd_, drain, sizeof drain, 0) > 0 || (errno == ENOBUFS || errno == EINTR)) {
    }
  }
  // The connection made: the listener's socket of it is the one followed.
  void Follow(const Ends& e) { ends_ = e; }
  // What the followed socket had read when the kernel destroyed it, if
  // that is announced within limit.
  std::optional<uint64_t> ReadAtEnd(std::chrono::milliseconds limit) {
    if (fd_ < 0 || !following_) return std::nullopt;
    const auto end = std::chrono::steady_clock::now() + limit;
    alignas(nlmsghdr) char buf[8192];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        unsigned left = static_cast<unsigned>(n);
        for (auto* h = reinterpret_cast<const nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
          if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
          const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
          if (IsListenerSide(*m, ends_)) {
            const std::optional<Counts> c = CountsIn(h);
            return c.has_value() ? std::optional<uint64_t>(c->Read()) : std::nullopt;
          }
        }
        continue;
      }
      if (n < 0 && (errno == EINTR || errno == ENOBUFS)) continue;  // ENOBUFS: some were lost; read on
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    }
  }

 private:
  // Lets through only announcements whose socket's own port is `sport` and
  // far port `dport` (none at all while both are 0).
  bool Filter(uint16_t sport, uint16_t dport) {
    constexpr uint32_t kPorts = NLMSG_HDRLEN + offsetof(inet_diag_msg, id) + offsetof(inet_diag_sockid, idiag_sport);
    constexpr uint32_t kFarPort =
        NLMSG_HDRLEN + offsetof(inet_diag_msg, id) + offsetof(inet_diag_sockid, idiag_dport);
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_H | BPF_ABS, kPorts),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, sport, 0, 3),
        BPF_STMT(BPF_LD | BPF_H | BPF_ABS, kFarPort),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, dport, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, 0xffff),
        BPF_STMT(BPF_RET | BPF_K, 0),
    };
    if (sport == 0 && dport == 0) code[4] = BPF_STMT(BPF_RET | BPF_K, 0);
    sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
    return ::setsockopt(fd_, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) == 0;
  }

  int fd_ = -1;
  bool following_ = false;
  Ends ends_;
};

struct TcpClient::Socket {
  Socket(int fd, std::optional<Ends> ends) : fd(fd), ends(ends) {}
  ~Socket() { ::close(fd); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Reads and throws away what the listener has written; marks the stream's
  // end (the listener shut its sending side, or closed) once it is met.
  void Drain() {
    char buf[16384];
    for (size_t got = 0; got < kDrainBytes && !far_closed;) {
      const ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (r > 0) {
        got += static_cast<size_t>(r);
      } else if (r == 0) {
        far_closed = true;
      } else if (errno != EINTR) {
        return;  // nothing more now, or an error the connection's state tells
      }
    }
  }

  const int fd;
  const std::optional<Ends> ends;
  // The listener has shut its sending side: nothing more comes from it,
  // though it may read on.
  std::atomic<bool> far_closed{false};
  // The listener's socket was seen in the socket table.
  std::atomic<bool> seen_on_table{false};
};

TcpClient::TcpClient(Options options)
    : options_(std::move(options)),
      address_(absl::StrFormat("%s:%d", options_.host, options_.port)) {}

TcpClient::~TcpClient() = default;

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
  // What the far end has not acknowledged is thrown away, not delivered
  // behind the frames that the next connection sends again. The listener
  // sees the reset; closing is left to the last user.
  if (old) {
    const linger reset{1, 0};
    ::setsockopt(old->fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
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

void TcpClient::Expect(int fd, const addrinfo* to) {
  // The socket's own port is fixed before it connects, so that the kernel's
  // word on the listener's end of it cannot come before it is looked for.
  sockaddr_storage own{};
  own.ss_family = static_cast<sa_family_t>(to->ai_family);
  socklen_t len = to->ai_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (end_watch_ == nullptr) end_watch_ = std::make_unique<EndWatch>();
  if (::bind(fd, reinterpret_cast<sockaddr*>(&own), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &len) != 0) {
    end_watch_->Expect(0, 0);
    return;
  }
  sockaddr_storage dest{};
  std::memcpy(&dest, to->ai_addr, std::min<size_t>(to->ai_addrlen, sizeof dest));
  end_watch_->Expect(PortOf(dest), PortOf(own));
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
    if (options_.ask_socket_table) Expect(fd, a);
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
  std::optional<Ends> ends = EndsOf(fd);
  if (options_.ask_socket_table && ends.has_value()) {
    end_watch_->Follow(*ends);
  } else {
    ends.reset();  // not asked of the socket table
  }
  auto fresh = std::make_shared<Socket>(fd, ends);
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
  KUV_RETURN_IF_ERROR(Writable(*conn));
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
  return StateOf(*conn);
}

absl::StatusOr<TcpClient::SendState> TcpClient::StateOf(Socket& conn) {
  conn.Drain();
  SendState out;
  // The distance between what was written and what the far end has
  // acknowledged; it stays right after a reset, which only empties the queue.
  int outq = 0;
  if (::ioctl(conn.fd, SIOCOUTQ, &outq) != 0) return absl::UnavailableError("SIOCOUTQ: " + ErrnoText(errno));
  out.unacknowledged = static_cast<size_t>(std::max(outq, 0));
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(conn.fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) {
    return absl::UnavailableError("TCP_INFO: " + ErrnoText(errno));
  }
  // What the listener's own socket says of this connection.
  absl::StatusOr<std::optional<PeerView>> peer = std::optional<PeerView>();
  if (conn.ends.has_value()) peer = PeerRead(*conn.ends);
  if (peer.ok() && peer->has_value() && (*peer)->read.has_value()) {
    out.read = (*peer)->read;
    conn.seen_on_table = true;
  }
  switch (info.tcpi_state) {
    case kTcpEstablished:
      out.ended = false;
      break;
    case kTcpCloseWait:
      // The listener has shut its sending side, which a listener may do and
      // read on. It has ended the connection only once its socket is held
      // by no process (it closed, or its owner is gone) or has left the
      // socket table. Off the table nothing tells: a listener that closed
      // answers the next write with a reset, and what it did not
      // acknowledge goes on the next connection. Nor does a table that
      // could not be asked now: it is asked again soon.
      if (!peer.ok()) {
        out.ended = false;
      } else if (peer->has_value()) {
        out.ended = (*peer)->inode == 0;
      } else {
        out.ended = conn.seen_on_table;
      }
      break;
    default:
      out.ended = true;  // reset, or given up
  }
  return out;
}

std::optional<uint64_t> TcpClient::ReadAtEnd(std::chrono::milliseconds limit) {
  const std::shared_ptr<Socket> conn = this->conn();
  if (conn == nullptr || !conn->ends.has_value()) return std::nullopt;
  // Still in the table with its counts (its owner has not let it go, or it
  // has not reached its last state): what it has read now.
  if (absl::StatusOr<std::optional<PeerView>> peer = PeerRead(*conn->ends);
      peer.ok() && peer->has_value() && (*peer)->read.has_value()) {
    return (*peer)->read;
  }
  std::lock_guard attempt(connect_mu_);
  return end_watch_ == nullptr ? std::nullopt : end_watch_->ReadAtEnd(limit);
}

std::string TcpClient::RelayEvidence() const {
  const std::shared_ptr<Socket> conn = this->conn();
  if (conn == nullptr || !conn->ends.has_value()) return "";
  const absl::StatusOr<std::optional<PeerView>> peer = PeerRead(*conn->ends);
  if (!peer.ok() || !peer->has_value() || (*peer)->inode == 0) return "";
  const uint32_t far = (*peer)->inode;
  const std::vector<Holder> holders = HoldersOf(far);
  // None found: not to be told from here (another user's processes). This
  // very process: a listener of its own, not a relay in front of one.
  if (holders.empty() ||
      std::any_of(holders.begin(), holders.end(), [](const Holder& h) { return h.pid == ::getpid(); })) {
    return "";
  }
  const uint16_t port = PortOf(conn->ends->peer);
  const absl::StatusOr<std::vector<Listed>> listening = ListSockets(1u << kTcpListen, port, 0);
  if (!listening.ok()) return "";
  const auto listens = [&](const Holder& h) {
    return std::any_of(listening->begin(), listening->end(), [&](const Listed& l) { return Holds(h, l.inode); });
  };
  if (std::none_of(holders.begin(), holders.end(), listens)) {
    // Handed the connection by whoever accepted it: a relay that serves
    // each connection in a process of its own.
    const Holder& h = holders.front();
    return absl::StrFormat(kRelayNotListening, h.pid, utils::LogSafe(h.name), ntohs(port));
  }
  // Connected on to the port it serves, elsewhere: it passes the events on.
  const absl::StatusOr<std::vector<Listed>> onward =
      ListSockets((1u << kTcpEstablished) | (1u << kTcpSynSent) | (1u << kTcpCloseWait), 0, port);
  if (!onward.ok()) return "";
  struct stat own {};
  const uint32_t mine = ::fstat(conn->fd, &own) == 0 ? static_cast<uint32_t>(own.st_ino) : 0;
  for (const Holder& h : holders) {
    for (const Listed& l : *onward) {
      if (l.inode != far && l.inode != mine && Holds(h, l.inode)) {
        return absl::StrFormat(kRelayOnward, h.pid, utils::LogSafe(h.name), l.far);
      }
    }
  }
  return "";
}

absl::Status TcpClient::Writable(Socket& conn) {
  conn.Drain();
  // A frame written into a connection the listener has ended would only
  // come back; one whose listener merely shut its sending side is read.
  if (conn.far_closed) {
    absl::StatusOr<SendState> state = StateOf(conn);
    if (state.ok() && state->ended) return absl::UnavailableError(kPeerClosed);
  }
  return absl::OkStatus();
}

absl::StatusOr<size_t> TcpClient::SendSome(const iovec* buffers, int count) {
  const std::shared_ptr<Socket> conn = this->conn();
  if (conn == nullptr) return absl::FailedPreconditionError(kConnNil);
  KUV_RETURN_IF_ERROR(Writable(*conn));
  msghdr msg{};
  msg.msg_iov = const_cast<iovec*>(buffers);
  msg.msg_iovlen = static_cast<size_t>(count);
  for (;;) {
    const ssize_t w = ::sendmsg(conn->fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w >= 0) return static_cast<size_t>(w);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return absl::UnavailableError("write: " + ErrnoText(errno));
  }
}

void TcpClient::WaitWritable(std::chrono::milliseconds limit) const {
  const std::shared_ptr<Socket> conn = this->conn();
  if (conn == nullptr) return;
  // Bytes from the listener wake it too, to be read away; once its sending
  // side is shut, that end of the stream would wake it at once, always.
  const short more = conn->far_closed ? 0 : POLLIN | POLLRDHUP;
  pollfd p{conn->fd, static_cast<short>(POLLOUT | more), 0};
  ::poll(&p, 1, static_cast<int>(std::max<int64_t>(limit.count(), 0)));
}

namespace {

// How often the worker looks whether frames in flight were taken while it
// has nothing else to do.
constexpr std::chrono::milliseconds kAckPoll{20};
// How long the worker waits for the kernel to say a listener's socket that
// left the socket table is gone, with what it had read.
constexpr std::chrono::milliseconds kEndWait{300};
// How often the worker looks, at most, whether a new connection's far end
// is a relay (a look reads every process's open files).
constexpr std::chrono::seconds kRelayLookEvery{10};
// The pause after a round of connection tries that failed, doubling while
// they keep failing.
constexpr std::chrono::milliseconds kFirstRoundPause{1000};
constexpr std::chrono::milliseconds kMaxRoundPause{30000};
// What an event costs beyond its frame's bytes: its queue entry and the
// allocator's share of its buffer.
constexpr size_t kEventCharge = 64;
// Buffers handed to one send.
constexpr int kMaxBuffers = 512;

absl::StatusOr<std::string> FrameOfMessage(const google::protobuf::Message& message) {
  absl::StatusOr<std::string> envelope = infra::ProtobufSerialize(&message);
  if (!envelope.ok()) return envelope.status();
  return FrameOf(*envelope);
}

}  // namespace

EventApi::EventApi(TcpClient::Options options, size_t queue_bytes)
    : queue_bytes_(std::max<size_t>(queue_bytes, 1)),
      client_(std::move(options)),
      rounds_(kFirstRoundPause, kMaxRoundPause) {
  // The first serialization of an event record builds its type's tables
  // (tens of milliseconds): paid here, not by the first caller's event.
  const LogMessage record;
  (void)infra::ProtobufSerialize(&record);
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

void EventApi::MakeRoomLocked(size_t more) {
  // The oldest go first; what is in flight sits in the listener's kernel
  // and cannot be called back, so it is not dropped here.
  while (!queue_.empty() && held_bytes_ + more > queue_bytes_) {
    held_bytes_ -= queue_.front().charge;
    queue_.pop_front();
    DroppedLocked();
  }
}

void EventApi::GenerateEvent(const google::protobuf::Message& message) {
  // Serialized here, in the caller's thread: the queue holds bytes, so that
  // its bound is the memory it takes, whatever the message's shape.
  absl::StatusOr<std::string> frame = FrameOfMessage(message);
  if (!frame.ok()) {
    LOG(ERROR) << absl::StrFormat(kSerializeFailed, frame.status().message());
    return;
  }
  Pending event{.frame = *std::move(frame)};
  event.charge = event.frame.capacity() + kEventCharge;
  {
    std::lock_guard lock(mu_);
    if (closing_) return;
    // Queued even when what is in flight fills the bound on its own: the
    // newest event is kept, and the oldest ones go once those frames come
    // back to the queue untaken.
    MakeRoomLocked(event.charge);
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

absl::StatusOr<size_t> EventApi::SendQueued() {
  // Under the lock, so that no caller drops a frame while its bytes go out;
  // the send never waits (the kernel takes what room it has).
  std::lock_guard lock(mu_);
  iovec buffers[kMaxBuffers];
  int count = 0;
  size_t bytes = 0;
  if (unsent_ > 0) {
    const std::string& f = in_flight_.back().event.frame;
    buffers[count++] = iovec{const_cast<char*>(f.data() + f.size() - unsent_), unsent_};
    bytes += unsent_;
  }
  for (size_t i = 0; i < queue_.size() && count < kMaxBuffers && (count == 0 || bytes < kBatchBytes); ++i) {
    const std::string& f = queue_[i].frame;
    buffers[count++] = iovec{const_cast<char*>(f.data()), f.size()};
    bytes += f.size();
  }
  if (count == 0) return 0;
  absl::StatusOr<size_t> sent = client_.SendSome(buffers, count);
  if (!sent.ok() || *sent == 0) return sent;
  size_t left = *sent;
  const size_t tail = std::min(left, unsent_);
  unsent_ -= tail;
  written_ += tail;
  left -= tail;
  while (left > 0) {
    // A frame begun is in flight: its first bytes are on the connection.
    const size_t size = queue_.front().frame.size();
    const size_t part = std::min(left, size);
    in_flight_.push_back(
        InFlight{.event = std::move(queue_.front()), .start = written_, .end = written_ + size, .drops = dropped_});
    queue_.pop_front();
    written_ += part;
    left -= part;
    unsent_ = size - part;
  }
  return sent;
}

bool EventApi::ReleaseTaken() {
  bool back = false;
  bool released = false;
  uint64_t lost = 0;
  {
    std::lock_guard lock(mu_);
    while (!in_flight_.empty() && in_flight_.front().end <= taken_) {
      // The listener has taken an event sent after the last drop: say how
      // many were dropped while it could not take them.
      back = back || (unreported_ > 0 && in_flight_.front().drops == dropped_);
      held_bytes_ -= in_flight_.front().event.charge;
      in_flight_.pop_front();
      released = true;
    }
    if (back) lost = std::exchange(unreported_, 0);
  }
  if (lost > 0) LOG(WARNING) << absl::StrFormat(kDroppedWhileAway, lost);
  if (released && !took_) {
    // Once a connection has taken a frame, the round of tries is over and
    // the listener is back.
    took_ = true;
    failed_tries_ = 0;
    rounds_.Reset();
    if (std::exchange(reconnecting_, false)) LOG(INFO) << kReconnected;
  }
  return released;
}

bool EventApi::Acknowledge() {
  absl::StatusOr<TcpClient::SendState> state = client_.GetSendState();
  if (!state.ok()) return false;
  const uint64_t acknowledged = written_ - std::min<uint64_t>(written_, state->unacknowledged);
  const uint64_t before = taken_;
  listener_local_ = listener_local_ || state->read.has_value();
  if (listener_local_) {
    // Read by the listener, as its socket says. Once that socket is gone
    // nothing more is known to be read here.
    if (state->read.has_value()) taken_ = std::max(taken_, std::min<uint64_t>(*state->read, written_));
  } else {
    taken_ = std::max(taken_, acknowledged);
  }
  if (taken_ > before) progress_at_ = std::chrono::steady_clock::now();
  ReleaseTaken();
  // Once the far end has read from this connection, it is serving it: then
  // whether it is the listener or a relay in front of it can be looked at.
  if (listener_local_ && !said_relay_ && !relay_looked_ && state->read.value_or(0) > 0) LookForRelay();
  return !state->ended;
}

void EventApi::LookForRelay() {
  relay_looked_ = true;
  const auto now = std::chrono::steady_clock::now();
  if (relay_looked_at_.has_value() && now - *relay_looked_at_ < kRelayLookEvery) return;
  relay_looked_at_ = now;
  const std::string evidence = client_.RelayEvidence();
  if (evidence.empty()) return;
  said_relay_ = true;
  LOG(WARNING) << absl::StrFormat(kThroughRelay, client_.address(), evidence);
}

void EventApi::TryFailed(const std::string& why) {
  const TcpClient::Options& options = client_.options();
  VLOG(1) << "[ERROR]: " << why;
  if (++failed_tries_ < std::max(options.connect_tries, 1)) {
    utils::SleepFor(options.retry_delay, stop_.get_token());
    return;
  }
  // One line a round, not a try.
  LOG(ERROR) << absl::StrFormat(kConnectFailed,
                                absl::StrFormat(kRoundFailed, client_.address(), failed_tries_, why));
  failed_tries_ = 0;
  first_ = false;
  // A listener that stays away costs a round of tries, then a pause that
  // doubles, not rounds back to back.
  utils::SleepFor(rounds_.Next(), stop_.get_token());
}

void EventApi::ConnectionEnded(const absl::Status& why, bool by_listener) {
  // How far the listener read before the end: its socket still in the
  // table, or the kernel's word on what it held unread when it went.
  // Without either, what was last seen read stands, and the rest is sent
  // again.
  if (listener_local_) {
    if (std::optional<uint64_t> read = client_.ReadAtEnd(kEndWait)) {
      taken_ = std::max(taken_, std::min<uint64_t>(*read, written_));
    }
  } else if (absl::StatusOr<TcpClient::SendState> state = client_.GetSendState(); state.ok()) {
    taken_ = std::max(taken_, written_ - std::min<uint64_t>(written_, state->unacknowledged));
  }
  ReleaseTaken();
  client_.Disconnect();
  std::string dropped_line;
  {
    std::lock_guard lock(mu_);
    // The listener read into the oldest frame it did not take, then ended
    // the connection: the second time that happens to one frame, the frame
    // goes, so that the events behind it go on.
    if (by_listener && !in_flight_.empty() && taken_ > in_flight_.front().start &&
        ++in_flight_.front().event.ended_on >= 2) {
      const InFlight& f = in_flight_.front();
      dropped_line = absl::StrFormat(kFrameDropped, client_.address(), f.event.frame.size() - 4);
      held_bytes_ -= f.event.charge;
      in_flight_.pop_front();
      ++dropped_;
    }
    // In their order, ahead of what came since; then the bound holds again,
    // the oldest going first.
    for (auto it = in_flight_.rbegin(); it != in_flight_.rend(); ++it) queue_.push_front(std::move(it->event));
    in_flight_.clear();
    unsent_ = 0;
    MakeRoomLocked(0);
  }
  if (!dropped_line.empty()) LOG(ERROR) << dropped_line;
  if (!took_) {
    // It took nothing: no send of an event failed, the try did.
    TryFailed(why.message() == kPeerClosed ? std::string(kEndedBeforeTaken) : std::string(why.message()));
    return;
  }
  LOG(ERROR) << absl::StrFormat(kGenerateFailed, why.message());
  reconnecting_ = true;
}

void EventApi::Flush() {
  const TcpClient::Options& options = client_.options();
  auto progress = std::chrono::steady_clock::now();
  while (client_.IsConnected()) {
    absl::StatusOr<size_t> sent = SendQueued();
    if (!sent.ok()) return;
    if (*sent > 0) {
      progress = std::chrono::steady_clock::now();
      continue;
    }
    {
      std::lock_guard lock(mu_);
      if (unsent_ == 0 && queue_.empty()) return;
    }
    if (std::chrono::steady_clock::now() - progress >= options.send_timeout) return;
    client_.WaitWritable(kAckPoll);
  }
}

void EventApi::Loop() {
  const TcpClient::Options& options = client_.options();
  for (;;) {
    bool closing = false;
    bool to_send = false;
    {
      std::unique_lock lock(mu_);
      const auto ready = [this] { return closing_ || !queue_.empty(); };
      if (!first_ && unsent_ == 0) {
        if (in_flight_.empty()) {
          cv_.wait(lock, ready);
        } else {
          cv_.wait_for(lock, kAckPoll, ready);
        }
      }
      closing = closing_;
      to_send = unsent_ > 0 || !queue_.empty();
    }
    if (closing) {
      // The last sends, on the connection there is (none is made any
      // more); a failure ends them all.
      Flush();
      return;
    }
    if (client_.IsConnected()) {
      // Also with nothing in flight: a connection the listener ended while
      // the sender had nothing to send takes no frame more.
      if (!Acknowledge()) {
        ConnectionEnded(absl::UnavailableError(took_ ? kPeerClosed : kEndedBeforeTaken));
        continue;
      }
    } else {
      if (!first_ && !to_send) continue;
      // Connecting is the worker's alone: callers queue (and, once the
      // bound is reached, drop the oldest) meanwhile.
      VLOG(1) << kAttemptingConnection;
      if (absl::Status st = client_.TryConnect(); !st.ok()) {
        TryFailed(std::string(st.message()));
        continue;
      }
      first_ = false;
      written_ = 0;
      taken_ = 0;
      took_ = false;
      said_stalled_ = false;
      relay_looked_ = false;
      progress_at_ = std::chrono::steady_clock::now();
      // Whether the listener's socket is on this host: then what it has
      // read is known, not only what its end acknowledged.
      absl::StatusOr<TcpClient::SendState> state = client_.GetSendState();
      listener_local_ = state.ok() && state->read.has_value();
      // (A connection that ended at once proves nothing either way.)
      if (!listener_local_ && state.ok() && !state->ended && !std::exchange(said_off_table_, true)) {
        LOG(WARNING) << absl::StrFormat(kOffSocketTable, client_.address());
      }
    }
    if (!to_send) continue;
    absl::StatusOr<size_t> sent = SendQueued();
    if (!sent.ok()) {
      ConnectionEnded(sent.status());
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    if (*sent > 0) {
      progress_at_ = now;
      said_stalled_ = false;
      if (!Acknowledge()) ConnectionEnded(absl::UnavailableError(took_ ? kPeerClosed : kEndedBeforeTaken));
      continue;
    }
    // The kernel's buffers are full: the listener is not reading.
    if (now - progress_at_ >= options.send_timeout) {
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - progress_at_).count();
      if (!listener_local_) {
        // Off the socket table nothing tells whether it still reads what
        // its end holds: the connection is given up and the frames its end
        // did not acknowledge go on the next one.
        ConnectionEnded(absl::DeadlineExceededError(
            absl::StrFormat("write: the event listener took nothing in for %d ms", options.send_timeout.count())),
            /*by_listener=*/false);
        continue;
      }
      // What its kernel holds would be read once it goes on, on this
      // connection or not: the connection is kept and events wait for it.
      if (!std::exchange(said_stalled_, true)) {
        LOG(WARNING) << absl::StrFormat(kListenerStalled, client_.address(), waited);
      }
    }
    client_.WaitWritable(kAckPoll);
    if (!Acknowledge()) ConnectionEnded(absl::UnavailableError(took_ ? kPeerClosed : kEndedBeforeTaken));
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
