// kuv-refcache: the reference-cache server. It speaks the redis protocol
// (RESP, pipelined requests) on one loopback port and keeps, in memory, the
// objects' hashes (HSET/HGET/HDEL/HGETALL/DEL/EXISTS) and the reference
// graph of the dbcache.* commands:
//   dbcache.set_refs NAME UUID N {MODEL K UUID...}xN  replaces what NAME:UUID refers to
//   dbcache.delete_refs NAME UUID                      forgets it
//   dbcache.get_child_refs NAME UUID 0 0 [FILTER...]   [model, uuid, ...] it refers to
//   dbcache.get_parent_refs NAME UUID 0 0 [FILTER...]  [name, uuid, ...] referring to it
// A non-empty filter keeps only the listed model names. REFCACHE.LOG gives
// every command received since start (or the last REFCACHE.LOGRESET), each
// as an array of its arguments, so tests can check what a client sent.
//
// Usage: kuv-refcache [--bind 127.0.0.1] [--port 5055]
// One thread; nothing is persisted.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using Args = std::vector<std::string>;
using Key = std::pair<std::string, std::string>;  // (name, uuid)

// The length counts bytes, so a value may itself hold line ends or NULs: "ab" becomes
// "$2\r\nab\r\n" and an empty string "$0\r\n\r\n".
std::string Bulk(const std::string& s) { return "$" + std::to_string(s.size()) + "\r\n" + s + "\r\n"; }
std::string Int(long long v) { return ":" + std::to_string(v) + "\r\n"; }
std::string Err(const std::string& s) { return "-ERR " + s + "\r\n"; }
std::string Array(const std::vector<std::string>& items) {
  std::string out = "*" + std::to_string(items.size()) + "\r\n";
  for (const auto& i : items) out += Bulk(i);
  return out;
}
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The hashes and the reference graph are separate: deleting a hash key leaves its references
// alone. No locks, because the one thread in main makes every call.
class Store {
 public:
  // Answers one request with one complete RESP reply. The request must not be empty, since a[0] is
  // read at once; main skips empty ones. A known command whose argument count fails its test falls
  // through to the error at the end.
  std::string Handle(const Args& a) {
    // Logged before dispatch, so refused commands show up too. The two log commands are left out,
    // so reading the log does not change it.
    if (Lower(a[0]) != "refcache.log" && Lower(a[0]) != "refcache.logreset") log_.push_back(a);
    const std::string cmd = Lower(a[0]);
    if (cmd == "ping") return a.size() > 1 ? Bulk(a[1]) : "+PONG\r\n";
    // The count must be even: command, key, then field and value pairs, so HSET k f1 v1 f2 v2 has
    // 6.
    if (cmd == "hset" && a.size() >= 4 && a.size() % 2 == 0) {
      long long added = 0;
      // insert_or_assign reports true only for a new field, so overwriting a value stores it but
      // adds 0 to the reply.
      for (size_t i = 2; i + 1 < a.size(); i += 2) added += hashes_[a[1]].insert_or_assign(a[i], a[i + 1]).second;
      return Int(added);
    }
    if (cmd == "hget" && a.size() == 3) {
      auto h = hashes_.find(a[1]);
      // The null bulk string marks a missing key or field, which a client can tell from a stored
      // empty value.
      if (h == hashes_.end() || !h->second.count(a[2])) return "$-1\r\n";
      return Bulk(h->second[a[2]]);
    }
    if (cmd == "hgetall" && a.size() == 2) {
      std::vector<std::string> out;
      if (auto h = hashes_.find(a[1]); h != hashes_.end()) {
        for (const auto& [f, v] : h->second) out.push_back(f), out.push_back(v);
      }
      return Array(out);
    }
    if (cmd == "hdel" && a.size() >= 3) {
      long long n = 0;
      auto h = hashes_.find(a[1]);
      if (h != hashes_.end()) {
        for (size_t i = 2; i < a.size(); ++i) n += h->second.erase(a[i]);
        // A hash without fields must not remain, or EXISTS would still count its key.
        if (h->second.empty()) hashes_.erase(h);
      }
      return Int(n);
    }
    if ((cmd == "del" || cmd == "exists") && a.size() >= 2) {
      long long n = 0;
      // A key named twice counts once for DEL, as the second erase finds nothing, but twice for
      // EXISTS.
      for (size_t i = 1; i < a.size(); ++i) n += cmd == "del" ? hashes_.erase(a[i]) : hashes_.count(a[i]);
      return Int(n);
    }
    // Empties the hashes and the graph but keeps the request log, which only REFCACHE.LOGRESET
    // clears.
    if (cmd == "flushall" || cmd == "flushdb") {
      hashes_.clear();
      out_.clear();
      return "+OK\r\n";
    }
    if (cmd == "dbcache.set_refs") return SetRefs(a);
    if (cmd == "dbcache.delete_refs" && a.size() == 3) {
      out_.erase({a[1], a[2]});
      return "+OK\r\n";
    }
    if ((cmd == "dbcache.get_child_refs" || cmd == "dbcache.get_parent_refs") && a.size() >= 5) {
      // The size test above keeps begin() + 5 within the vector; with exactly 5 arguments the
      // filter is empty and lets every name through.
      std::set<std::string> filter(a.begin() + 5, a.end());
      std::vector<std::string> reply;
      std::set<Key> seen;
      auto emit = [&](const Key& k) {
        if (!filter.empty() && !filter.count(k.first)) return;
        // set_refs stores duplicates as sent, so the same target may come up twice; only its first
        // appearance is replied.
        if (!seen.insert(k).second) return;
        reply.push_back(k.first);
        reply.push_back(k.second);
      };
      if (cmd == "dbcache.get_child_refs") {
        if (auto it = out_.find({a[1], a[2]}); it != out_.end()) {
          for (const Key& t : it->second) emit(t);
        }
      } else {
        // Only outgoing references are stored, so parents are found by scanning every source. That
        // leaves set_refs one place to update, at a cost that grows with the whole graph. Parents
        // come out in (name, uuid) order, children in the order they were set.
        for (const auto& [src, targets] : out_) {
          if (std::find(targets.begin(), targets.end(), Key{a[1], a[2]}) != targets.end()) emit(src);
        }
      }
      return Array(reply);
    }
    if (cmd == "refcache.log") {
      std::string out = "*" + std::to_string(log_.size()) + "\r\n";
      for (const Args& c : log_) out += Array(c);
      return out;
    }
    if (cmd == "refcache.logreset") {
      log_.clear();
      return "+OK\r\n";
    }
    if (cmd == "command" || cmd == "select" || cmd == "client") return "+OK\r\n";
    return Err("unknown command or wrong number of arguments for '" + a[0] + "'");
  }

 private:
  // Gathers all targets in a local list and stores it only after the last check, so a refused
  // request leaves the earlier references in place. With N of 0 it stores an empty list, which
  // reads the same as no entry.
  std::string SetRefs(const Args& a) {
    if (a.size() < 4) return Err("wrong number of arguments for 'dbcache.set_refs'");
    char* end = nullptr;
    long groups = std::strtol(a[3].c_str(), &end, 10);
    if (*end != '\0' || groups < 0) return Err("value is not an integer or out of range");
    std::vector<Key> targets;
    size_t i = 4;
    for (long g = 0; g < groups; ++g) {
      if (i + 1 >= a.size()) return Err("short reference group");
      const std::string model = a[i];
      long k = std::strtol(a[i + 1].c_str(), &end, 10);
      // For "set_refs pool p1 2 Server 2 u1 u2 Tenant 1 t1" there are 11 arguments: the first
      // group starts at 4 and ends at 8, the second ends at 11, which is a.size(), so the check
      // after the loop passes.
      if (*end != '\0' || k < 0 || i + 2 + static_cast<size_t>(k) > a.size()) return Err("short reference group");
      for (long j = 0; j < k; ++j) targets.push_back({model, a[i + 2 + j]});
      i += 2 + k;
    }
    if (i != a.size()) return Err("extra arguments after the reference groups");
    out_[{a[1], a[2]}] = std::move(targets);
    return "+OK\r\n";
  }

  std::map<std::string, std::map<std::string, std::string>> hashes_;
  std::map<Key, std::vector<Key>> out_;
  std::vector<Args> log_;
};

// Parses one request from buf at pos; nullopt when incomplete. Sets *bad on
// a protocol error.
std::optional<Args> Parse(const std::string& buf, size_t* pos, bool* bad) {
  // Works on a copy of the position. *pos moves only once a request is complete, so a partial one
  // is parsed again from its start when more bytes arrive.
  size_t p = *pos;
  if (p >= buf.size()) return std::nullopt;
  auto line = [&](size_t from, std::string* out) -> std::optional<size_t> {
    size_t e = buf.find("\r\n", from);
    if (e == std::string::npos) return std::nullopt;
    *out = buf.substr(from, e - from);
    return e + 2;
  };
  std::string l;
  if (buf[p] != '*') {  // inline command: words separated by blanks
    auto next = line(p, &l);
    if (!next) return std::nullopt;
    Args a;
    size_t s = 0;
    while (s < l.size()) {
      size_t e = l.find(' ', s);
      if (e == std::string::npos) e = l.size();
      // Runs of blanks give no empty words. A blank line gives an empty request, which is consumed
      // and which main skips.
      if (e > s) a.push_back(l.substr(s, e - s));
      s = e + 1;
    }
    *pos = *next;
    return a;
  }
  auto next = line(p + 1, &l);
  if (!next) return std::nullopt;
  long n = std::strtol(l.c_str(), nullptr, 10);
  if (n < 0 || n > 1 << 20) {
    *bad = true;
    return std::nullopt;
  }
  p = *next;
  Args a;
  for (long i = 0; i < n; ++i) {
    if (p >= buf.size()) return std::nullopt;
    if (buf[p] != '$') {
      *bad = true;
      return std::nullopt;
    }
    auto after = line(p + 1, &l);
    if (!after) return std::nullopt;
    long len = std::strtol(l.c_str(), nullptr, 10);
    if (len < 0 || len > 512L << 20) {
      *bad = true;
      return std::nullopt;
    }
    // The 2 is the line end after the data. In "*1\r\n$4\r\nPING\r\n" the data starts at 8, and 8
    // + 4 + 2 = 14 is the whole buffer, so the request is complete.
    if (*after + len + 2 > buf.size()) return std::nullopt;
    a.push_back(buf.substr(*after, len));
    p = *after + len + 2;
  }
  *pos = p;
  return a;
}

// `in` holds bytes not yet parsed and `out` replies not yet written; an fd of -1 marks a client to
// be dropped at the end of the pass.
struct Client {
  int fd;
  std::string in;
  std::string out;
};

}  // namespace

int main(int argc, char** argv) {
  std::string bind = "127.0.0.1";
  int port = 5055;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--bind" && i + 1 < argc) {
      bind = argv[++i];
    } else if (a == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: kuv-refcache [--bind ADDRESS] [--port PORT]\n");
      return a == "--help" ? 0 : 2;
    }
  }
  // Otherwise writing to a connection the peer has closed would end the process; now write fails
  // with EPIPE and only that client is closed.
  signal(SIGPIPE, SIG_IGN);
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  // Lets a restarted server bind the port while old connections still linger in TIME_WAIT.
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, bind.c_str(), &addr.sin_addr) != 1 ||
      ::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(lfd, 128) != 0) {
    std::fprintf(stderr, "kuv-refcache: cannot listen on %s:%d: %s\n", bind.c_str(), port, std::strerror(errno));
    return 1;
  }
  std::fprintf(stderr, "kuv-refcache: listening on %s:%d\n", bind.c_str(), port);
  Store store;
  std::vector<Client> clients;
  for (;;) {
    // Rebuilt on every pass: fds[0] is the listener and fds[i] belongs to clients[i - 1].
    std::vector<pollfd> fds = {{lfd, POLLIN, 0}};
    // POLLOUT is asked for only while replies wait; an idle socket is nearly always writable, so
    // poll would otherwise return at once and the loop would spin.
    for (const Client& c : clients) fds.push_back({c.fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (fds[0].revents & POLLIN) {
      int fd = accept(lfd, nullptr, nullptr);
      if (fd >= 0) {
        // A blocking read or write on one client would hold up all the others.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        // Appended after fds was built, so the loop below does not reach the new client; it is
        // polled from the next pass on.
        clients.push_back({fd, "", ""});
      }
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      Client& c = clients[i - 1];
      bool close_it = false;
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[65536];
        ssize_t n = read(c.fd, buf, sizeof buf);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
          // nothing to read after all
        } else if (n <= 0) {
          close_it = true;
        } else {
          c.in.append(buf, n);
          size_t pos = 0;
          bool bad = false;
          // Answers every complete pipelined request in the buffer, in order, so replies line up
          // with requests.
          while (auto req = Parse(c.in, &pos, &bad)) {
            if (req->empty()) continue;
            // Handled here, so it never enters the log; requests behind it are not run.
            if (Lower((*req)[0]) == "quit") {
              c.out += "+OK\r\n";
              close_it = true;
              break;
            }
            c.out += store.Handle(*req);
          }
          // After a malformed request the start of the next one cannot be found, so the connection
          // ends, behind the replies to the good requests before it.
          if (bad) {
            c.out += Err("Protocol error");
            close_it = true;
          }
          c.in.erase(0, pos);
        }
      }
      // Tries to write at once, without waiting for POLLOUT; what the socket does not take stays
      // in `out` for a later pass. It comes before the close so that a last reply can still go
      // out.
      if (!c.out.empty()) {
        ssize_t n = write(c.fd, c.out.data(), c.out.size());
        if (n > 0) c.out.erase(0, n);
        else if (n < 0 && errno != EAGAIN && errno != EINTR) close_it = true;
      }
      if (close_it) {
        ::close(c.fd);
        c.fd = -1;
      }
    }
    // Erased only after the loop, since removing a client earlier would shift the others away from
    // their fds entries.
    clients.erase(std::remove_if(clients.begin(), clients.end(), [](const Client& c) { return c.fd < 0; }),
                  clients.end());
  }
}
