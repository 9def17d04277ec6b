// The real servers that integration tests run on: each starts on a free
// loopback port, answers, runs beside another of its kind, and is gone after
// Stop() or destruction.
#include "tests/support/servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/process.h"
#include "tests/support/test_paths.h"
#include "tests/support/wait.h"
#include "tests/support/worker_stack.h"

namespace {

using kuv::testing::Exchange;
using kuv::testing::RedisServer;
using std::chrono::milliseconds;

// A RESP command from words.
std::string Resp(std::initializer_list<std::string> words) {
  std::string out = "*" + std::to_string(words.size()) + "\r\n";
  for (const std::string& w : words) out += "$" + std::to_string(w.size()) + "\r\n" + w + "\r\n";
  return out;
}

std::string RedisCall(const RedisServer& r, std::initializer_list<std::string> words) {
  return Exchange(r.host(), r.port(), Resp(words), milliseconds(2000));
}

// True when something accepts a TCP connection on host:port.
bool Listening(const std::string& host, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

TEST(RedisServerTest, TwoRunSideBySideAndKeepTheirOwnData) {
  std::string error;
  auto a = RedisServer::Start(&error);
  ASSERT_NE(a, nullptr) << error;
  auto b = RedisServer::Start({.config = {"notify-keyspace-events KA"}}, &error);
  ASSERT_NE(b, nullptr) << error;

  EXPECT_NE(a->port(), b->port());
  EXPECT_EQ(a->host(), "127.0.0.1");
  EXPECT_EQ(a->address(), "127.0.0.1:" + std::to_string(a->port()));
  EXPECT_TRUE(a->Ping());
  EXPECT_TRUE(b->Ping());

  EXPECT_EQ(RedisCall(*a, {"SET", "k", "from-a"}), "+OK\r\n");
  EXPECT_EQ(RedisCall(*a, {"GET", "k"}), "$6\r\nfrom-a\r\n");
  EXPECT_EQ(RedisCall(*b, {"GET", "k"}), "$-1\r\n");
  // Extra config lines reach the server.
  EXPECT_NE(RedisCall(*b, {"CONFIG", "GET", "notify-keyspace-events"}).find("AK"), std::string::npos);
  EXPECT_NE(RedisCall(*a, {"CONFIG", "GET", "notify-keyspace-events"}).find("$0\r\n"), std::string::npos);
}

TEST(RedisServerTest, StopEndsTheServerAndDestructionRemovesItsDir) {
  std::string error;
  auto r = RedisServer::Start(&error);
  ASSERT_NE(r, nullptr) << error;
  const int port = r->port();
  const std::string dir = r->dir();
  EXPECT_TRUE(std::filesystem::exists(r->log_file()));

  r->Stop();
  EXPECT_FALSE(r->running());
  EXPECT_FALSE(r->Ping());
  EXPECT_FALSE(Listening("127.0.0.1", port));
  r->Stop();  // idempotent

  r.reset();
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(RedisServerTest, RestartComesBackEmptyOnTheSamePort) {
  std::string error;
  auto r = RedisServer::Start(&error);
  ASSERT_NE(r, nullptr) << error;
  const int port = r->port();
  ASSERT_EQ(RedisCall(*r, {"SET", "k", "v"}), "+OK\r\n");

  ASSERT_TRUE(r->Restart(&error)) << error;
  EXPECT_EQ(r->port(), port);
  EXPECT_TRUE(r->running());
  EXPECT_EQ(RedisCall(*r, {"EXISTS", "k"}), ":0\r\n");

  // Also from the stopped state.
  r->Stop();
  ASSERT_TRUE(r->Restart(&error)) << error;
  EXPECT_TRUE(r->Ping());
}

// Not reached on 127.0.0.1: whatever else may listen on that port there
// (another process that draws ports without the reservations), it is not
// this server, which holds a value of its own.
TEST(RedisServerTest, BindsAnotherLoopbackAddress) {
  std::string error;
  auto r = RedisServer::Start({.bind = "127.0.0.2"}, &error);
  ASSERT_NE(r, nullptr) << error;
  EXPECT_EQ(r->host(), "127.0.0.2");
  EXPECT_TRUE(r->Ping());
  const std::string mark = "bound-" + std::to_string(::getpid()) + "-" + std::to_string(r->port());
  ASSERT_EQ(RedisCall(*r, {"SET", "kuv-bind-mark", mark}), "+OK\r\n");
  const std::string get = Resp({"GET", "kuv-bind-mark"});
  EXPECT_NE(Exchange(r->host(), r->port(), get, milliseconds(2000), 2).find(mark), std::string::npos);
  EXPECT_EQ(Exchange("127.0.0.1", r->port(), get, milliseconds(2000), 2).find(mark), std::string::npos);
}

TEST(RedisServerTest, AGivenPortThatIsTakenFailsNamingTheLogFile) {
  std::string error;
  auto first = RedisServer::Start(&error);
  ASSERT_NE(first, nullptr) << error;
  auto second = RedisServer::Start({.port = first->port()}, &error);
  EXPECT_EQ(second, nullptr);
  EXPECT_NE(error.find("redis-server on 127.0.0.1:" + std::to_string(first->port())), std::string::npos) << error;
  EXPECT_NE(error.find("redis.log"), std::string::npos) << error;
  EXPECT_NE(error.find("Address already in use"), std::string::npos) << error;
  EXPECT_TRUE(first->Ping());
}

TEST(RedisServerTest, BadConfigFailsWithTheServersOwnWords) {
  std::string error;
  auto r = RedisServer::Start({.config = {"no-such-directive yes"}}, &error);
  EXPECT_EQ(r, nullptr);
  EXPECT_NE(error.find("exited at start"), std::string::npos) << error;
  EXPECT_NE(error.find("no-such-directive"), std::string::npos) << error;
}

// What a forked copy of the test process (a death test) started is gone when
// it exits, even through exit() that skips destructors; what its parent
// started stays.
TEST(RedisServerTest, AForkedChildThatExitsCleansUpItsOwnServersOnly) {
  std::string error;
  auto parents = RedisServer::Start(&error);
  ASSERT_NE(parents, nullptr) << error;
  struct Started {
    int port = 0;
    char dir[512] = {};
  };
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    auto* leaked = RedisServer::Start(&error).release();  // never destroyed
    Started s;
    if (leaked != nullptr) {
      s.port = leaked->port();
      leaked->dir().copy(s.dir, sizeof s.dir - 1);
    }
    [[maybe_unused]] auto n = ::write(fds[1], &s, sizeof s);
    std::exit(0);
  }
  ::close(fds[1]);
  Started s;
  ASSERT_EQ(::read(fds[0], &s, sizeof s), static_cast<ssize_t>(sizeof s));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_NE(s.port, 0);
  EXPECT_FALSE(Listening("127.0.0.1", s.port));
  EXPECT_FALSE(std::filesystem::exists(s.dir));
  EXPECT_TRUE(parents->Ping());
  EXPECT_TRUE(std::filesystem::exists(parents->dir()));
}

// Forks a test process that runs `start` (which starts servers and never
// destroys them), sends back what it returns, and waits to be killed, as a
// test process that crashes is: no destructor, no atexit. A parent that
// ends first (a failed check before its kill) takes it along, instead of
// leaving it to hold the output that the test runner waits on. False when
// no word came back.
template <typename Word>
bool ForkTestProcessUntilKilled(const std::function<Word()>& start, pid_t* pid, Word* word) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  const pid_t parent = ::getpid();
  *pid = ::fork();
  if (*pid < 0) return false;
  if (*pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    ::close(fds[0]);
    const Word said = start();
    [[maybe_unused]] auto n = ::write(fds[1], &said, sizeof said);
    ::pause();
    ::_exit(0);
  }
  ::close(fds[1]);
  const bool read = ::read(fds[0], word, sizeof *word) == static_cast<ssize_t>(sizeof *word);
  ::close(fds[0]);
  return read;
}

// A crashed test process leaves no server behind: the child gets SIGKILL from
// the kernel when its parent dies.
TEST(RedisServerTest, ServerDiesWithACrashedTestProcess) {
  struct Started {
    int port = 0;
    char dir[512] = {};
  };
  pid_t pid = -1;
  Started s;
  ASSERT_TRUE(ForkTestProcessUntilKilled<Started>(
      [] {
        std::string error;
        auto r = RedisServer::Start(&error).release();  // never destroyed
        Started started;
        if (r != nullptr) {
          started.port = r->port();
          r->dir().copy(started.dir, sizeof started.dir - 1);
        }
        return started;
      },
      &pid, &s));
  ASSERT_NE(s.port, 0);
  EXPECT_TRUE(Listening("127.0.0.1", s.port));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (Listening("127.0.0.1", s.port) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_FALSE(Listening("127.0.0.1", s.port));
  // A crash may leave the dir, or the server's own clean-up may be removing
  // it at this moment; the server is what matters.
  std::error_code ec;
  std::filesystem::remove_all(s.dir, ec);
}

// Nor a program it spawned (a worker, a helper): a worker left behind would
// serve on ports that later tests are given.
TEST(SpawnLoggedTest, ProgramDiesWithAKilledTestProcess) {
  const std::filesystem::path log = std::filesystem::path(::testing::TempDir()) /
                                    ("spawn-" + std::to_string(::getpid()) + ".log");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    ::close(fds[0]);
    const pid_t spawned = kuv::testing::SpawnLogged("/bin/sleep", {"600"}, {"PATH=/usr/bin:/bin"}, log);
    [[maybe_unused]] auto n = ::write(fds[1], &spawned, sizeof spawned);
    ::pause();  // until killed: no destructor, no atexit
    ::_exit(0);
  }
  ::close(fds[1]);
  pid_t spawned = -1;
  ASSERT_EQ(::read(fds[0], &spawned, sizeof spawned), static_cast<ssize_t>(sizeof spawned));
  ::close(fds[0]);
  ASSERT_GT(spawned, 0);
  // Opened while its parent lives, so the number cannot name another
  // process by the time it is polled.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, spawned, 0));
  ASSERT_GE(pidfd, 0) << std::strerror(errno);
  pollfd alive{pidfd, POLLIN, 0};
  EXPECT_EQ(::poll(&alive, 1, 0), 0) << "the program did not run";
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pollfd gone{pidfd, POLLIN, 0};
  const bool ended = ::poll(&gone, 1, 5000) == 1;
  EXPECT_TRUE(ended) << "pid " << spawned << " outlived the test process";
  if (!ended) ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
  ::close(pidfd);
  std::filesystem::remove(log);
}

// A program that cannot be run is a failed spawn, as with posix_spawn.
TEST(SpawnLoggedTest, AProgramThatCannotRunIsAFailedSpawn) {
  const std::filesystem::path log = std::filesystem::path(::testing::TempDir()) /
                                    ("spawn-missing-" + std::to_string(::getpid()) + ".log");
  EXPECT_EQ(kuv::testing::SpawnLogged("/nonexistent/program", {}, {}, log), -1);
  EXPECT_EQ(kuv::testing::SpawnLogged("/bin/true", {}, {}, "/nonexistent/folder/log"), -1);
  std::filesystem::remove(log);
}

}  // namespace

namespace {

// A shared temp root of the test's own (sticky and open to all, as /tmp),
// removed at the end.
class SharedTempRoot {
 public:
  SharedTempRoot() {
    std::string templ = (std::filesystem::path(::testing::TempDir()) / "kuv-shared-XXXXXX").string();
    if (::mkdtemp(templ.data()) != nullptr) {
      path_ = templ;
      ::chmod(path_.c_str(), 01777);
    }
  }
  ~SharedTempRoot() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

using kuv::testing::PostgresServer;

TEST(PostgresServerTest, TwoRunSideBySideWithTheirOwnDatabaseAndRole) {
  std::string error;
  auto a = PostgresServer::Start(&error);
  ASSERT_NE(a, nullptr) << error;
  auto b = PostgresServer::Start({.database = "other db", .user = "someone"}, &error);
  ASSERT_NE(b, nullptr) << error;

  EXPECT_NE(a->port(), b->port());
  EXPECT_EQ(a->host(), "127.0.0.1");
  EXPECT_EQ(a->ConnectionParams(), "host=127.0.0.1 port=" + std::to_string(a->port()) + " dbname=kuv user=kuv");
  EXPECT_EQ(b->ConnectionParams(),
            "host=127.0.0.1 port=" + std::to_string(b->port()) + " dbname='other db' user=someone");

  // The role owns its database, so it can create tables there (PostgreSQL 15
  // lets only the database owner create in the public schema).
  ASSERT_TRUE(a->RunSql("CREATE TABLE t (v int); INSERT INTO t VALUES (1)", &error)) << error;
  ASSERT_TRUE(b->RunSql("CREATE TABLE t (v int)", &error)) << error;
  // b's table is empty: the servers share nothing.
  EXPECT_TRUE(a->RunSql("DO $$ BEGIN IF (SELECT count(*) FROM t) <> 1 THEN RAISE 'rows'; END IF; END $$", &error))
      << error;
  EXPECT_TRUE(b->RunSql("DO $$ BEGIN IF (SELECT count(*) FROM t) <> 0 THEN RAISE 'rows'; END IF; END $$", &error))
      << error;
  // Not a superuser unless asked for.
  EXPECT_FALSE(a->RunSql("CREATE ROLE x", &error));
  EXPECT_NE(error.find("permission denied"), std::string::npos) << error;
}

TEST(PostgresServerTest, ListensOnLoopbackTcpOnlyAndStops) {
  std::string error;
  auto pg = PostgresServer::Start({.superuser = true}, &error);
  ASSERT_NE(pg, nullptr) << error;
  EXPECT_TRUE(pg->RunSql("CREATE ROLE x", &error)) << error;
  EXPECT_TRUE(pg->RunSql(
      "DO $$ BEGIN IF current_setting('listen_addresses') <> '127.0.0.1' "
      "OR current_setting('unix_socket_directories') <> '' THEN RAISE 'exposed'; END IF; END $$",
      &error))
      << error;
  const int port = pg->port();
  const std::string dir = pg->dir();
  ASSERT_TRUE(Listening("127.0.0.1", port));

  pg->Stop();
  EXPECT_FALSE(pg->running());
  EXPECT_FALSE(Listening("127.0.0.1", port));
  pg->Stop();
  pg.reset();
  EXPECT_FALSE(std::filesystem::exists(dir));
}

// The id of the System V segment a running server named in its postmaster.pid.
int SegmentOf(const PostgresServer& pg) {
  std::ifstream in(pg.dir() + "/data/postmaster.pid");
  std::string line;
  for (int i = 0; i < 7 && std::getline(in, line); ++i) {
  }
  unsigned long key = 0;
  int id = -1;
  return in && std::sscanf(line.c_str(), "%lu %d", &key, &id) == 2 ? id : -1;
}

bool SegmentExists(int id) {
  shmid_ds ds{};
  return ::shmctl(id, IPC_STAT, &ds) == 0;
}

// Killed servers leave their segment behind; the machine-wide cap on
// segments then fails every later start. A server killed at the exit of the
// process that started it takes its segment along, and one killed with a
// crashed test process has it removed by the next sweep.
TEST(PostgresServerTest, KilledServersLeaveNoSegmentBehind) {
  for (const bool crash : {false, true}) {
    SCOPED_TRACE(crash ? "test process crashed" : "test process exited");
    int fds[2];
    int go[2];  // the parent's word that it has seen the segment
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::pipe(go), 0);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // As above: a parent that ends early takes the child with it.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(1);
      ::close(fds[0]);
      ::close(go[1]);
      std::string error;
      auto* leaked = PostgresServer::Start(&error).release();  // never destroyed
      const int id = leaked != nullptr ? SegmentOf(*leaked) : -1;
      [[maybe_unused]] auto n = ::write(fds[1], &id, sizeof id);
      if (crash) ::pause();  // until killed: no destructor, no atexit
      // Not before the parent looked: the exit takes the segment along.
      char word = 0;
      [[maybe_unused]] auto r = ::read(go[0], &word, 1);
      std::exit(0);
    }
    ::close(fds[1]);
    ::close(go[0]);
    int id = -1;
    ASSERT_EQ(::read(fds[0], &id, sizeof id), static_cast<ssize_t>(sizeof id));
    ::close(fds[0]);
    ASSERT_GE(id, 0);
    EXPECT_TRUE(SegmentExists(id));
    ::close(go[1]);  // the child may exit now
    if (crash) ::kill(pid, SIGKILL);
    ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
    // The server's processes go with their parent (an exit waits for the
    // postmaster alone, and removes the segment, which goes once the last
    // backend killed with it has detached); after a crash, once the last
    // has detached, the sweep takes the segment.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
      if (crash) kuv::testing::RemoveLeakedPostgresSegments();
      if (!SegmentExists(id)) break;
      std::this_thread::sleep_for(milliseconds(20));
    } while (std::chrono::steady_clock::now() < end);
    EXPECT_FALSE(SegmentExists(id));
  }
}

TEST(PostgresServerTest, SqlErrorsComeBackWithPsqlsWords) {
  std::string error;
  auto pg = PostgresServer::Start(&error);
  ASSERT_NE(pg, nullptr) << error;
  EXPECT_FALSE(pg->RunSql("SELECT * FROM no_such_table", &error));
  EXPECT_NE(error.find("relation \"no_such_table\" does not exist"), std::string::npos) << error;
}

// A file of root's alone (mode 0600 in a folder of root's), and whether it
// is still as it was made.
struct RootsFile {
  RootsFile(const std::string& dir, const std::string& name) : path(dir + "/" + name) {
    std::ofstream(path) << "root's own\n";
    ::chmod(path.c_str(), 0600);
  }
  // "" while it is as it was, else how it is now.
  std::string Changed() const {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return "gone";
    const std::string text = kuv::testing::ReadText(path);
    if (st.st_uid == 0 && st.st_gid == 0 && (st.st_mode & 07777) == 0600 && text == "root's own\n") return "";
    return "uid " + std::to_string(st.st_uid) + " gid " + std::to_string(st.st_gid) + " mode " +
           std::to_string(st.st_mode & 07777) + ": " + text;
  }
  const std::string path;
};

// What the postgres user puts in a server's data folder (its own) as soon
// as initdb has written the authentication rules there: a link to a file of
// root's in their place, a FIFO, a folder. A test process of root's starts
// its servers all the same, and nothing of root's is written, changed or
// given to that user, nor does anything wait on the FIFO.
TEST(PostgresServerTest, AStartAsRootLeavesWhatThePostgresUserPutsInItsDataFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (the data folder is another user's only for root)";
  std::string error;
  const std::string base = kuv::testing::MakeTestDir("kuv-stack-plant-", &error);
  ASSERT_FALSE(base.empty()) << error;
  for (const std::string form : {"link", "fifo", "folder"}) {
    SCOPED_TRACE(form);
    SharedTempRoot root;
    ASSERT_FALSE(root.path().empty());
    const RootsFile victim(base, "roots-own-" + form);
    // As soon as the rules are a file of initdb's, they are replaced.
    const std::string plant =
        "while :; do\n"
        "  for d in \"$0\"/kuv-pg-*/data; do\n"
        "    f=$d/pg_hba.conf\n"
        "    [ -f \"$f\" ] && [ ! -L \"$f\" ] || continue\n"
        "    case $2 in\n"
        "      link) ln -sfn \"$1\" \"$d/.plant\" && mv -fT \"$d/.plant\" \"$f\" ;;\n"
        "      fifo) rm -f \"$d/.plant\"; mkfifo \"$d/.plant\" && mv -fT \"$d/.plant\" \"$f\" ;;\n"
        "      folder) rm -f \"$f\" && mkdir \"$f\" ;;\n"
        "    esac 2>/dev/null && echo \"planted in $d\"\n"
        "  done\n"
        "  sleep 0.002\n"
        "done\n";
    kuv::testing::ServerProcess planter;
    ASSERT_TRUE(planter.Spawn({"/bin/bash", {"-c", plant, root.path().string(), victim.path, form},
                               base + "/plant-" + form + ".log", "/", true},
                              &error))
        << error;
    // Three servers, one after the other, in a test process whose temp
    // folder is that root.
    const std::string errors = base + "/start-" + form + ".log";
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::setenv("TMPDIR", root.path().c_str(), 1);
      for (int i = 0; i < 3; ++i) {
        std::string failed;
        if (PostgresServer::Start(&failed) == nullptr) {
          std::ofstream(errors) << failed;
          kuv::testing::CleanUpTestProcess();
          ::_exit(1);
        }
      }
      kuv::testing::CleanUpTestProcess();
      ::_exit(0);
    }
    int status = -1;
    const bool ended = kuv::testing::WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                                             std::chrono::seconds(240));
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    planter.Kill();
    EXPECT_TRUE(ended) << "the starts did not end within 240 s";
    EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0) << kuv::testing::ReadText(errors);
    EXPECT_NE(kuv::testing::ReadText(base + "/plant-" + form + ".log").find("planted in "), std::string::npos)
        << "nothing was planted";
    EXPECT_EQ(victim.Changed(), "");
  }
  kuv::testing::RemoveTestDir(base);
}

}  // namespace

namespace {

using kuv::testing::ZooKeeperServer;

std::string FourLetterWord(const ZooKeeperServer& zk, const std::string& word) {
  return Exchange(zk.host(), zk.port(), word, milliseconds(5000), 1 << 20);
}

TEST(ZooKeeperServerTest, TwoRunSideBySideAndStop) {
  std::string error;
  auto a = ZooKeeperServer::Start(&error);
  ASSERT_NE(a, nullptr) << error;
  auto b = ZooKeeperServer::Start(&error);
  ASSERT_NE(b, nullptr) << error;

  EXPECT_NE(a->port(), b->port());
  EXPECT_EQ(a->address(), "127.0.0.1:" + std::to_string(a->port()));
  EXPECT_TRUE(a->Serving());
  EXPECT_TRUE(b->Serving());
  EXPECT_EQ(FourLetterWord(*a, "ruok"), "imok");
  EXPECT_NE(FourLetterWord(*a, "srvr").find("Mode: standalone"), std::string::npos);
  // Each keeps its data in its own dir.
  EXPECT_NE(FourLetterWord(*b, "conf").find("dataDir=" + b->dir() + "/data"), std::string::npos);
  EXPECT_EQ(FourLetterWord(*a, "conf").find(b->dir()), std::string::npos);

  const int port = a->port();
  const std::string dir = a->dir();
  a->Stop();
  EXPECT_FALSE(a->running());
  EXPECT_FALSE(Listening("127.0.0.1", port));
  a.reset();
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_TRUE(b->Serving());
}

TEST(ZooKeeperServerTest, CreatesZnodes) {
  std::string error;
  auto zk = ZooKeeperServer::Start(&error);
  ASSERT_NE(zk, nullptr) << error;
  ASSERT_TRUE(zk->CreateZnode("/cluster-1", "", &error)) << error;
  ASSERT_TRUE(zk->CreateZnode("/cluster-1/child", "data", &error)) << error;
  EXPECT_FALSE(zk->CreateZnode("/cluster-1", "", &error));
  EXPECT_NE(error.find("already exists"), std::string::npos) << error;
  EXPECT_FALSE(zk->CreateZnode("/no/parent", "", &error));
  // Root, /zookeeper and its config and quota nodes, and the two made here.
  EXPECT_NE(FourLetterWord(*zk, "srvr").find("Node count: 7"), std::string::npos) << FourLetterWord(*zk, "srvr");
}

}  // namespace

namespace {

using kuv::testing::ServerProcess;

// The folders under root whose names begin with prefix.
std::vector<std::string> FoldersOf(const std::string& root, const std::string& prefix) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0) found.push_back(name);
  }
  return found;
}

// Starts kuv-aws-standin (a program whose first step makes a temp folder,
// so sweeping those of processes that are gone) with TMPDIR=root, under
// `wrap` (words put before it); true once it has printed its endpoints.
bool StartStandin(ServerProcess& p, const std::string& root, const std::string& log,
                  const std::vector<std::string>& wrap = {}) {
  const std::string worker = KUV_WORKER_BIN;
  std::vector<std::string> args = {"TMPDIR=" + root};
  args.insert(args.end(), wrap.begin(), wrap.end());
  args.push_back(worker.substr(0, worker.rfind('/')) + "/tests/kuv-aws-standin");
  std::string error;
  EXPECT_TRUE(p.Spawn({"/usr/bin/env", args, log, "/", false}, &error)) << error;
  return kuv::testing::WaitForText(log, "\"ca_file\"", std::chrono::seconds(60));
}

// The temp folders of a process stay while it lives, whoever sweeps: also
// a sweep from another pid namespace sharing the temp folder (a container,
// a run under `unshare -p`), where the owner's pid names no process. A
// folder whose owner is gone (killed outright) is swept, and so is one
// that no process holds locked while another process runs on its pid.
TEST(TestDirsTest, ASweepTakesOnlyTheFoldersOfProcessesThatAreGone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a PID namespace (unshare --pid)";
  std::string error;
  const std::string root = kuv::testing::MakeTestDir("kuv-sweep-root-", &error);
  ASSERT_FALSE(root.empty()) << error;
  ServerProcess live, killed, pid_taker;
  ASSERT_TRUE(StartStandin(live, root, root + "/live.log")) << kuv::testing::ReadText(root + "/live.log");
  ASSERT_TRUE(StartStandin(killed, root, root + "/killed.log")) << kuv::testing::ReadText(root + "/killed.log");
  const std::string live_prefix = "kuv-https-" + std::to_string(live.pid()) + "-";
  const std::string killed_prefix = "kuv-https-" + std::to_string(killed.pid()) + "-";
  killed.Kill();  // no clean-up of its own: its folder stays
  ASSERT_EQ(FoldersOf(root, killed_prefix).size(), 1u);

  ServerProcess other_namespace;
  ASSERT_TRUE(StartStandin(other_namespace, root, root + "/other.log",
                           {"/usr/bin/unshare", "--pid", "--fork", "--kill-child", "--mount-proc"}))
      << kuv::testing::ReadText(root + "/other.log");
  EXPECT_EQ(FoldersOf(root, live_prefix).size(), 1u) << "a live process's folder was swept";
  EXPECT_TRUE(FoldersOf(root, killed_prefix).empty()) << "the folder of a process that is gone stays";
  // A folder that nothing holds locked, its pid another live process's.
  ASSERT_TRUE(pid_taker.Spawn({"/bin/sleep", {"600"}, root + "/sleep.log", "/", false}, &error)) << error;
  const std::string unlocked = "kuv-https-" + std::to_string(pid_taker.pid()) + "-abc123";
  std::filesystem::create_directory(root + "/" + unlocked);
  ServerProcess here;
  ASSERT_TRUE(StartStandin(here, root, root + "/here.log")) << kuv::testing::ReadText(root + "/here.log");
  EXPECT_FALSE(std::filesystem::exists(root + "/" + unlocked));
  EXPECT_EQ(FoldersOf(root, live_prefix).size(), 1u);
}

// The tests' own temporary folder (GoogleTest's TempDir(), where the tests
// make names of their own, as root too) is a folder that the test process
// made for itself in the shared one, where another user could have made any
// name first: this user's, open to others' passing alone.
TEST(TestDirsTest, TheTestsTempDirIsAFolderOfTheirProcesssOwn) {
  const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()).parent_path();
  const char* tmp = std::getenv("TMPDIR");
  EXPECT_EQ(dir.parent_path(), std::filesystem::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp"));
  EXPECT_EQ(dir.filename().string().rfind("kuv-stack-" + std::to_string(::getpid()) + "-", 0), 0u) << dir;
  struct stat st {};
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0) << dir;
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// The lock files by which the test processes of a temporary folder take
// turns making their folders, made first by another local user (whoever
// comes first after a boot makes them in the shared temporary folder) and
// held locked by them: a test process's first step, which makes a temp
// folder, takes no lock on another user's file and goes on at once.
TEST(TestDirsTest, ALockFileOfAnotherUserHoldsNoTestProcessBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to be another user (setpriv)";
  std::string error;
  const std::string root = kuv::testing::MakeTestDir("kuv-turn-root-", &error);
  ASSERT_FALSE(root.empty()) << error;
  ::chmod(root.c_str(), 0755);
  constexpr uid_t kOther = 47119;
  // The files of the earlier form and of this one, as that user made them.
  const std::vector<std::string> files = {root + "/kuv-test-dirs.lock",
                                          root + "/kuv-test-dirs-" + std::to_string(::geteuid()) + ".lock"};
  std::string held = "exec";
  int fd = 3;
  for (const std::string& f : files) {
    std::ofstream(f).flush();
    ASSERT_EQ(::chown(f.c_str(), kOther, kOther), 0) << f;
    ::chmod(f.c_str(), 0644);
    held += " " + std::to_string(fd++) + "<" + f;
  }
  held += "; flock -x 3 && flock -x 4 && echo held; exec sleep 600";
  ServerProcess other;
  ASSERT_TRUE(other.Spawn({"/usr/bin/setpriv",
                           {"--reuid=" + std::to_string(kOther), "--regid=" + std::to_string(kOther), "--clear-groups",
                            "/bin/bash", "-c", held},
                           root + "/other.log", "/", false},
                          &error))
      << error;
  ASSERT_TRUE(kuv::testing::WaitForText(root + "/other.log", "held", std::chrono::seconds(20)))
      << kuv::testing::ReadText(root + "/other.log");
  ServerProcess standin;
  EXPECT_TRUE(StartStandin(standin, root, root + "/standin.log")) << kuv::testing::ReadText(root + "/standin.log");
}

}  // namespace

namespace {

namespace fs = std::filesystem;

// Runs the sweep with `root` as TMPDIR, in a child: each process sweeps
// once. Its exit status; -1 when it had not ended after 60 s (it is killed).
int SweepIn(const fs::path& root) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("TMPDIR", root.c_str(), 1);
    kuv::testing::SweepDeadTestDirs();
    ::_exit(0);
  }
  int status = -1;
  if (!kuv::testing::WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(60))) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return status;
}

// A System V segment made by a process that has ended since: {its id, the
// pid that made it}.
std::pair<int, pid_t> SegmentOfADeadProcess() {
  int fds[2];
  if (::pipe(fds) != 0) return {-1, -1};
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int id = ::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    [[maybe_unused]] auto n = ::write(fds[1], &id, sizeof id);
    ::_exit(0);
  }
  ::close(fds[1]);
  int id = -1;
  if (::read(fds[0], &id, sizeof id) != static_cast<ssize_t>(sizeof id)) id = -1;
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return {id, pid};
}

// The sweep removes a dead server's folder and segment, and nothing that is
// not this user's or that the folder only names: another user's folder of
// the servers' form (and the segment it names), a segment that the server
// the folder names did not make.
TEST(TempDirSweepTest, TakesOnlyThisUsersFoldersAndItsDeadServersSegments) {
  struct Case {
    const char* name;
    bool others_folder;   // the folder is another user's
    bool live_segment;    // the segment is this test process's own
    bool folder_goes, segment_goes;
  };
  const Case cases[] = {
      {"a dead server's own folder", false, false, true, true},
      {"another user's folder", true, false, false, false},
      {"a segment the named server did not make", false, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.others_folder && ::geteuid() != 0) {
      std::printf("[ SKIPPED  ] %s: another user's folder needs root to make\n", c.name);
      continue;
    }
    SharedTempRoot root;
    ASSERT_FALSE(root.path().empty());
    auto [segment, dead] = SegmentOfADeadProcess();
    ASSERT_GE(segment, 0) << std::strerror(errno);
    int named = segment;
    if (c.live_segment) {
      named = ::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
      ASSERT_GE(named, 0);
    }
    const fs::path folder = root.path() / ("kuv-pg-" + std::to_string(dead) + "-abc123");
    fs::create_directories(folder / "data");
    {
      std::ofstream pid_file(folder / "data" / "postmaster.pid");
      pid_file << dead << "\n" << (folder / "data").string() << "\n0\n5432\n/tmp\n127.0.0.1\n"
               << "0 " << named << "\nready\n";
    }
    if (c.others_folder) {
      for (const fs::path& p : {folder, folder / "data", folder / "data" / "postmaster.pid"}) {
        ASSERT_EQ(::lchown(p.c_str(), 65534, 65534), 0) << p;
      }
    }
    EXPECT_EQ(SweepIn(root.path()), 0);
    EXPECT_EQ(!fs::exists(folder), c.folder_goes);
    shmid_ds ds{};
    EXPECT_EQ(::shmctl(named, IPC_STAT, &ds) != 0, c.segment_goes);
    for (int id : {segment, named}) ::shmctl(id, IPC_RMID, nullptr);
  }
}

// Runs `argv` as the postgres user; true when it succeeded.
bool AsPostgres(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"/usr/sbin/runuser", "-u", "postgres", "--"});
  return kuv::testing::RunProcess(argv).exit_code == 0;
}

// A dead server's folder as root's test processes leave it: its data folder
// the postgres user's, who put something of its own where the server's pid
// file was: a link to a file of root's that names a segment of root's as
// the server's (made by a process that is gone), a FIFO, a folder; and, in
// the data, a link to a folder of root's. The sweep removes the folder and
// nothing else: root's segment and files stay, and nothing waits on the
// FIFO.
TEST(TempDirSweepTest, ADeadServersFolderGoesWithNothingItsUserLinkedThere) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (the data folder is another user's only for root)";
  std::string error;
  const std::string base = kuv::testing::MakeTestDir("kuv-stack-sweep-", &error);
  ASSERT_FALSE(base.empty()) << error;
  for (const std::string form : {"link", "fifo", "folder"}) {
    SCOPED_TRACE(form);
    SharedTempRoot root;
    ASSERT_FALSE(root.path().empty());
    auto [segment, dead] = SegmentOfADeadProcess();
    ASSERT_GE(segment, 0) << std::strerror(errno);
    const fs::path claim = fs::path(base) / ("claim-" + form), kept = fs::path(base) / ("kept-" + form);
    {
      std::ofstream out(claim);
      out << dead << "\n/nowhere\n0\n5432\n/tmp\n127.0.0.1\n0 " << segment << "\nready\n";
    }
    ::chmod(claim.c_str(), 0600);
    fs::create_directories(kept);
    std::ofstream(kept / "file") << "root's own\n";
    const fs::path folder = root.path() / ("kuv-pg-" + std::to_string(dead) + "-abc123"), data = folder / "data";
    fs::create_directories(data);
    ASSERT_EQ(::chmod(folder.c_str(), 0711), 0);
    ASSERT_TRUE(kuv::testing::RunProcess({"/bin/chown", "postgres:", data.string()}).exit_code == 0);
    const std::string pid_file = (data / "postmaster.pid").string();
    if (form == "link") {
      ASSERT_TRUE(AsPostgres({"/bin/ln", "-s", claim.string(), pid_file}));
    } else if (form == "fifo") {
      ASSERT_TRUE(AsPostgres({"/usr/bin/mkfifo", pid_file}));
    } else {
      ASSERT_TRUE(AsPostgres({"/bin/mkdir", pid_file}));
    }
    ASSERT_TRUE(AsPostgres({"/bin/ln", "-s", kept.string(), (data / "base").string()}));
    EXPECT_EQ(SweepIn(root.path()), 0) << "the sweep did not end";
    EXPECT_FALSE(fs::exists(folder));
    shmid_ds ds{};
    EXPECT_EQ(::shmctl(segment, IPC_STAT, &ds), 0) << "root's segment was removed";
    EXPECT_EQ(kuv::testing::ReadText(claim), std::to_string(dead) + "\n/nowhere\n0\n5432\n/tmp\n127.0.0.1\n0 " +
                                                std::to_string(segment) + "\nready\n");
    EXPECT_EQ(kuv::testing::ReadText(kept / "file"), "root's own\n");
    ::shmctl(segment, IPC_RMID, nullptr);
  }
  kuv::testing::RemoveTestDir(base);
}

// Whether process `pid` has ended (a zombie that its new parent has not
// reaped yet has too).
bool ProcessGone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t end = stat.rfind(") ");
  return end == std::string::npos || stat.compare(end + 2, 1, "Z") == 0;
}

// The folders of the test support's form left in `root`.
std::vector<std::string> TestFoldersIn(const fs::path& root) {
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("kuv-", 0) == 0 && entry.is_directory()) left.push_back(name);
  }
  return left;
}

// A test process killed with its PostgreSQL up (a time-out, a crash, a
// Ctrl-C) leaves the server's folder: the next test process's sweep removes
// it, as root too, where the server runs as the postgres user.
TEST(TempDirSweepTest, AKilledTestProcesssPostgresFolderGoesWithTheNextSweep) {
  SharedTempRoot root;
  ASSERT_FALSE(root.path().empty());
  pid_t pid = -1;
  char up = 0;
  ASSERT_TRUE(ForkTestProcessUntilKilled<char>(
      [&] {
        ::setenv("TMPDIR", root.path().c_str(), 1);
        std::string error;
        return kuv::testing::PostgresServer::Start(&error).release() != nullptr ? 1 : 0;  // never destroyed
      },
      &pid, &up));
  ASSERT_EQ(up, 1);
  const std::vector<std::string> made = TestFoldersIn(root.path());
  ASSERT_EQ(made.size(), 1u);
  pid_t server = 0;
  std::ifstream(root.path() / made[0] / "data" / "postmaster.pid") >> server;
  ASSERT_GT(server, 0);
  ::kill(pid, SIGKILL);
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  // The server goes with the process that started it.
  ASSERT_TRUE(kuv::testing::WaitFor([&] { return ProcessGone(server); }, std::chrono::seconds(30)));
  EXPECT_EQ(SweepIn(root.path()), 0);
  EXPECT_EQ(TestFoldersIn(root.path()), std::vector<std::string>{});
}

// A killed test process's folder is known by its lock alone: the pid in
// its name soon comes to another process. A folder of the test support's
// form that nothing has locked goes, whoever runs on its pid; one whose
// maker holds its lock stays.
TEST(TempDirSweepTest, AFolderGoesByItsLockAloneWhoeverRunsOnItsPid) {
  SharedTempRoot root;
  ASSERT_FALSE(root.path().empty());
  const fs::path unlocked = root.path() / "unlocked", locked = root.path() / "locked";
  fs::create_directories(unlocked);
  fs::create_directories(locked);
  // Two live processes: one that holds the lock of the folder named after
  // it, one that holds nothing.
  ServerProcess holder, other;
  std::string error;
  ASSERT_TRUE(holder.Spawn(
      {"/usr/bin/flock", {"-s", locked.string(), "/bin/sleep", "600"}, (root.path() / "holder.log").string(), "/", false},
      &error))
      << error;
  ASSERT_TRUE(other.Spawn({"/bin/sleep", {"600"}, (root.path() / "other.log").string(), "/", false}, &error)) << error;
  const fs::path kept = root.path() / ("kuv-redis-" + std::to_string(holder.pid()) + "-abc123");
  const fs::path gone = root.path() / ("kuv-pg-" + std::to_string(other.pid()) + "-abc123");
  // The holder's lock is on the folder it opened, which takes its name.
  ASSERT_TRUE(kuv::testing::WaitFor(
      [&] {
        return kuv::testing::RunProcess({"/usr/bin/flock", "-n", "-x", locked.string(), "true"}).exit_code != 0;
      },
      std::chrono::seconds(20)));
  fs::rename(locked, kept);
  fs::rename(unlocked, gone);
  EXPECT_EQ(SweepIn(root.path()), 0);
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_FALSE(fs::exists(gone));
}

// initdb of the newest PostgreSQL installed, or "" when there is none.
std::string InitdbBinary() {
  std::string best;
  int best_version = -1;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    const int version = std::atoi(entry.path().filename().c_str());
    if (version > best_version && fs::exists(entry.path() / "bin" / "initdb")) {
      best_version = version;
      best = (entry.path() / "bin" / "initdb").string();
    }
  }
  return best;
}

// The System V segment a standalone backend of initdb's named in the
// postmaster.pid of `data` (its pid negative), caught while it runs: its
// id and the posix control segment its header names, once initdb (and the
// backend, in its process group) has been killed. {-1, ""} when none was
// caught within 60 s.
std::pair<int, std::string> KilledInitdbsSegments(const fs::path& folder, const fs::path& data) {
  std::string error;
  ServerProcess initdb;
  if (!initdb.Spawn({InitdbBinary(),
                     {"-D", data.string(), "-U", "postgres", "-A", "trust", "-E", "UTF8", "--locale=C", "--no-sync"},
                     (folder / "initdb.log").string(), folder.string(), true},
                    &error)) {
    ADD_FAILURE() << error;
    return {-1, ""};
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end && initdb.Alive()) {
    std::vector<std::string> lines;
    {
      std::ifstream in(data / "postmaster.pid");
      for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    unsigned long key = 0;
    int id = -1;
    if (lines.size() < 7 || lines[0].empty() || lines[0][0] != '-' ||
        std::sscanf(lines[6].c_str(), "%lu %d", &key, &id) != 2) {
      std::this_thread::sleep_for(milliseconds(2));
      continue;
    }
    const pid_t backend = static_cast<pid_t>(std::atol(lines[0].c_str() + 1));
    ::kill(backend, SIGSTOP);
    // Caught while it holds them, not as it ends: the header names its
    // control segment, which is there.
    std::string control;
    if (void* at = ::shmat(id, nullptr, SHM_RDONLY); at != reinterpret_cast<void*>(-1)) {
      uint32_t handle = 0;
      std::memcpy(&handle, static_cast<const char*>(at) + 24, sizeof handle);
      ::shmdt(at);
      control = "/dev/shm/PostgreSQL." + std::to_string(handle);
    }
    if (!control.empty() && fs::exists(control) && !ProcessGone(backend)) {
      initdb.Kill();
      ::kill(backend, SIGKILL);
      if (!kuv::testing::WaitFor([&] { return ProcessGone(backend); }, std::chrono::seconds(30))) return {-1, ""};
      return {id, control};
    }
    ::kill(backend, SIGCONT);
  }
  return {-1, ""};
}

// A test process killed during initdb (a time-out, a crash), its initdb
// killed with it, leaves the System V segment and the posix shared memory
// (in /dev/shm) of initdb's backend: the sweep of its folder removes them,
// as it does a dead server's segment, and so does the sweep of unattached
// segments, which a later test process runs once its folder is gone.
TEST(TempDirSweepTest, AKilledInitdbsSharedMemoryGoesWithTheSweeps) {
  if (InitdbBinary().empty()) GTEST_SKIP() << "no PostgreSQL installed";
  for (const bool folder_gone : {false, true}) {
    SCOPED_TRACE(folder_gone ? "the sweep of unattached segments" : "the sweep of its folder");
    SharedTempRoot root;
    ASSERT_FALSE(root.path().empty());
    auto [unused, dead] = SegmentOfADeadProcess();
    ::shmctl(unused, IPC_RMID, nullptr);
    const fs::path folder = root.path() / ("kuv-pg-" + std::to_string(dead) + "-abc123"), data = folder / "data";
    fs::create_directories(data);
    if (::geteuid() == 0) {
      ASSERT_EQ(::chmod(folder.c_str(), 0711), 0);
      ASSERT_EQ(kuv::testing::RunProcess({"/bin/chown", "postgres:", data.string()}).exit_code, 0);
    }
    const auto [segment, control] = KilledInitdbsSegments(folder, data);
    ASSERT_GE(segment, 0) << "no backend of initdb caught:\n" << kuv::testing::ReadText(folder / "initdb.log");
    if (folder_gone) {
      fs::remove_all(folder);
      kuv::testing::RemoveLeakedPostgresSegments();
    } else {
      EXPECT_EQ(SweepIn(root.path()), 0);
      EXPECT_FALSE(fs::exists(folder));
    }
    shmid_ds ds{};
    EXPECT_NE(::shmctl(segment, IPC_STAT, &ds), 0) << "the System V segment is left";
    EXPECT_FALSE(fs::exists(control)) << control << " is left";
    ::shmctl(segment, IPC_RMID, nullptr);
    std::error_code ec;
    fs::remove(control, ec);
  }
}

// The turn file of the temp root is made by the test process or left as it
// is: a name another user linked to a file of this user's (/etc/passwd for
// root) never changes that file's mode.
TEST(TempDirSweepTest, TheTurnFileNeverChangesAFileItDidNotMake) {
  SharedTempRoot root;
  ASSERT_FALSE(root.path().empty());
  const fs::path target = root.path() / "readable-by-all";
  { std::ofstream(target) << "root:x:0:0\n"; }
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  const fs::path turn = root.path() / ("kuv-test-dirs-" + std::to_string(::geteuid()) + ".lock");
  ASSERT_EQ(::link(target.c_str(), turn.c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(SweepIn(root.path()), 0);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // And one it makes itself is open to this user alone.
  fs::remove(turn);
  EXPECT_EQ(SweepIn(root.path()), 0);
  ASSERT_EQ(::stat(turn.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

}  // namespace
