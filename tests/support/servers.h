// Real servers for integration tests: redis, PostgreSQL and ZooKeeper from
// Debian's packages, each started as a direct child of the test process on a
// free loopback port in a temp dir of its own, and gone when the test is:
//  - the destructor stops the server and removes its dir;
//  - an exit() that skips destructors still kills every server this process
//    started and removes its dir (an atexit hook);
//  - a crash or SIGKILL of the test process kills them too: each child asks
//    the kernel for SIGKILL when its parent dies (PR_SET_PDEATHSIG).
// The kernel ties that signal to the *thread* that forked the child, so start
// servers from a thread that outlives them (a test body, SetUp or
// SetUpTestSuite on the main thread), never from a short-lived helper thread.
// A forked copy of the test process (a death test) never stops or removes
// what the process it was forked from started; what it starts itself goes
// when it exits. A crash (or std::_Exit) leaves the temp dirs
// ($TMPDIR/kuv-{redis,pg,zk}-<pid>-XXXXXX) but no server; the next process
// that starts a server removes the dirs of processes that are gone.
//
// Start() returns only once the server answers (or fails with an error naming
// the server and its log file, with the log's last lines). Each class is
// single-threaded: one thread starts, restarts and stops an instance; the
// accessors are plain reads and may be called from any thread while the server
// runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kuv::testing {

// One child process in its own process group, with its output in a log file.
// Used by the server classes below; tests rarely need it directly.
class ServerProcess {
 public:
  struct Spec {
    std::string program;            // absolute path
    std::vector<std::string> args;  // without argv[0]
    std::string log_file;           // stdout and stderr, appended
    std::string work_dir;
    bool as_postgres_user = false;  // drop to the `postgres` user when root
    std::vector<std::string> env{};  // entries added to the test's environment
  };

  ServerProcess() = default;
  ~ServerProcess();  // Kill()
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts the program. False with *error set when it cannot be started.
  bool Spawn(const Spec& spec, std::string* error);
  // True while the child has not exited (reaps it when it has).
  bool Alive();
  // Sends `signal` to the child; waits up to `grace` for it to end, then
  // kills its process group. Returns false when it had to kill.
  bool Stop(int signal, std::chrono::milliseconds grace);
  // SIGKILL to the process group, and reap.
  void Kill();
  // Waits until the child exits by itself, at most `limit`. Returns its exit
  // status as from waitpid, or -1 when it is still running at the limit.
  int WaitExit(std::chrono::milliseconds limit);
  // Sleeps for `d`, cut short when the child exits: the pause between
  // readiness probes.
  void Pause(std::chrono::milliseconds d);

  pid_t pid() const { return pid_; }
  // Exit status (waitpid form) once the child has ended, else -1.
  int exit_status() const { return status_; }

 private:
  bool Exited();  // without reaping
  void Reap();

  pid_t pid_ = -1;
  int pidfd_ = -1;  // readable once the child exits
  int status_ = -1;
};

// A redis-server with no persistence.
class RedisServer {
 public:
  struct Options {
    int port = 0;                       // 0: a free port
    std::string bind = "127.0.0.1";     // any 127.x.y.z works on Linux
    std::vector<std::string> config{};  // extra redis.conf lines, e.g. "notify-keyspace-events KA"
    std::vector<std::string> env{};     // extra environment entries of the server process
  };

  // Starts a server and waits until it answers PING. Null with *error set
  // when it cannot (the error names the log file and quotes its end).
  static std::unique_ptr<RedisServer> Start(const Options& options, std::string* error);
  static std::unique_ptr<RedisServer> Start(std::string* error) { return Start(Options{}, error); }
  ~RedisServer();  // Stop(), then removes the temp dir
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // Ends the server at once (SIGKILL: nothing is persisted, so nothing is
  // lost); clients see their connections closed. Idempotent.
  void Stop();
  // Stops (when running) and starts again on the same address and port, empty:
  // nothing is persisted, as when a cache restarts. False with *error set
  // when it does not come back (say, another process took the port).
  bool Restart(std::string* error);
  // True when this server (not merely something on its port) answers now.
  bool Ping() const;
  bool running() const { return running_; }

  int port() const { return port_; }
  const std::string& host() const { return options_.bind; }
  std::string address() const;  // "host:port"
  const std::string& dir() const { return dir_; }
  // The server's process (to pause it with SIGSTOP); -1 when not running.
  pid_t pid() const { return process_.pid(); }
  const std::string& log_file() const { return log_file_; }

 private:
  RedisServer() = default;
  bool Launch(std::string* error);

  Options options_;
  int port_ = 0;
  std::string dir_;
  std::string log_file_;
  bool running_ = false;
  ServerProcess process_;
};

// A PostgreSQL cluster of its own (initdb into the temp dir), listening on
// 127.0.0.1 only (no unix socket), trust authentication from loopback, with
// one login role owning one database. When the test runs as root, initdb and
// postgres run as the `postgres` user, which owns the temp dir.
class PostgresServer {
 public:
  struct Options {
    int port = 0;                   // 0: a free port
    std::string database = "kuv";
    std::string user = "kuv";       // owner of `database`; no password
    bool superuser = false;         // give `user` SUPERUSER
    // Server settings ("max_connections=20"), over the defaults.
    std::vector<std::string> settings = {};
  };

  static std::unique_ptr<PostgresServer> Start(const Options& options, std::string* error);
  static std::unique_ptr<PostgresServer> Start(std::string* error) { return Start(Options{}, error); }
  ~PostgresServer();  // Stop(), then removes the temp dir
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // Fast shutdown (SIGINT: sessions are ended), SIGKILL after 20 s. Idempotent.
  void Stop();
  // Stops the server (as Stop, when running) and starts it again on the same
  // port over the same data, as an operator's restart does. False with
  // *error set when it does not come back.
  bool Restart(std::string* error);
  bool running() const { return running_; }

  int port() const { return port_; }
  const std::string& host() const { return host_; }
  const std::string& database() const { return options_.database; }
  const std::string& user() const { return options_.user; }
  // libpq keyword/value form: "host=127.0.0.1 port=<port> dbname=<db> user=<user>".
  std::string ConnectionParams() const;
  // The same for another database or user (e.g. the superuser "postgres").
  std::string ConnectionParams(const std::string& database, const std::string& user) const;
  // Runs psql with `sql` (as one -c command, stopping at the first error) in
  // `database` as `user`. False with *error holding psql's output.
  bool RunSql(const std::string& sql, std::string* error, const std::string& database = "",
              const std::string& user = "") const;
  const std::string& dir() const { return dir_; }
  const std::string& log_file() const { return log_file_; }
  const std::string& bin_dir() const { return bin_dir_; }

 private:
  PostgresServer() = default;
  // Spawns the postmaster on port_ over the data dir and waits until it is
  // ready. False with *error set when it is not; *exited (when given) tells
  // that it ended by itself rather than hanging.
  bool Launch(std::string* error, bool* exited);

  Options options_;
  std::string host_ = "127.0.0.1";
  int port_ = 0;
  std::string dir_;
  std::string log_file_;
  std::string bin_dir_;
  bool running_ = false;
  ServerProcess process_;
};

// A standalone ZooKeeper server (the Debian package's jars on a Java
// runtime): 127.0.0.1 only, a free client port, admin server off, data in
// the temp dir. It answers the "srvr" and "ruok" four-letter words.
class ZooKeeperServer {
 public:
  struct Options {
    int port = 0;  // client port; 0: a free port
  };

  static std::unique_ptr<ZooKeeperServer> Start(const Options& options, std::string* error);
  static std::unique_ptr<ZooKeeperServer> Start(std::string* error) { return Start(Options{}, error); }
  ~ZooKeeperServer();  // Stop(), then removes the temp dir
  ZooKeeperServer(const ZooKeeperServer&) = delete;
  ZooKeeperServer& operator=(const ZooKeeperServer&) = delete;

  // SIGTERM, SIGKILL after 10 s. Idempotent.
  void Stop();
  bool running() const { return running_; }
  // True when the server reports that it serves requests now.
  bool Serving() const;

  int port() const { return port_; }
  const std::string& host() const { return host_; }
  std::string address() const;  // "127.0.0.1:<port>", the client's connect string
  // Creates a persistent znode with the package's command-line client (a JVM
  // of its own: about a second). False with *error holding the client's
  // output, e.g. when the node exists or its parent does not.
  bool CreateZnode(const std::string& path, const std::string& data, std::string* error) const;
  const std::string& dir() const { return dir_; }
  const std::string& log_file() const { return log_file_; }

 private:
  ZooKeeperServer() = default;

  Options options_;
  std::string host_ = "127.0.0.1";
  int port_ = 0;
  std::string dir_;
  std::string log_file_;
  bool running_ = false;
  ServerProcess process_;
};

// Temp folders and child processes of a test process, gone when it exits
// however its tests ended (also after a failed assertion, or an exit() that
// skips destructors): first every server and registered child it started is
// killed, then every folder registered here is removed. A crash or SIGKILL
// leaves the folders; the next process that makes one removes those of the
// MakeTestDir form whose process is gone, for the prefixes of this file's
// classes ("kuv-redis-", "kuv-pg-", "kuv-zk-", "kuv-refcache-", "kuv-https-",
// "kuv-stack-", the stepped clocks' "kuv-clock-" and the benchmarks' "kuv-bench-"). A process holds a lock on each folder it made for as long
// as it lives, and a folder goes once nothing holds that lock, whoever runs
// on the pid in its name by now (a pid comes to another process soon after
// its own ended): a sweep in another pid namespace that shares the temp
// folder (a container, a run under `unshare -p`) never takes a live
// process's folders.
// A fresh folder "<TMPDIR>/<prefix><pid>-XXXXXX", locked; "" with *error
// set when it cannot be made or locked.
std::string MakeTestDir(std::string_view prefix, std::string* error);
// Removes `path`, a folder or file that this process made, when it exits.
void RemoveAtExit(const std::filesystem::path& path);
// Removes now a path that this very process gave to MakeTestDir or
// RemoveAtExit (nothing for another).
void RemoveTestDir(const std::filesystem::path& path);
// Kills `pid`, a child this process spawned, when it exits, if it is still
// running then (before the folders go); ForgetAtExit once it was reaped.
void KillAtExit(pid_t pid);
void ForgetAtExit(pid_t pid);
// What the exit does, now: for a program that ends with std::_Exit (which
// runs no exit hook), just before it. The servers are gone afterwards.
void CleanUpTestProcess();

// Helpers the classes use, for tests that start their own processes.
// A port on `host` that nothing listened on a moment ago; 0 when none.
int FreeLoopbackPort(const std::string& host = "127.0.0.1");
// Connects to host:port, sends `request`, reads until the peer closes, the
// reply holds `lines` line ends, or `timeout` passes; returns what was read
// ("" when the connection failed).
std::string Exchange(const std::string& host, int port, const std::string& request,
                     std::chrono::milliseconds timeout, int lines = 1);
// Removes the System V segments of postgres servers that were killed (no
// process attached any more), with the posix shared memory in /dev/shm
// that each one's header names (a killed initdb's backends keep theirs
// there). A server removes its own only at a clean shutdown, and the
// kernel caps their number machine-wide, so leaked ones end up failing
// every later start. PostgresServer::Start runs it once per process.
void RemoveLeakedPostgresSegments();
// The sweep of the temp folders that dead test processes left (each process
// runs it once, at its first temp folder), run now: for tests of the sweep.
void SweepDeadTestDirs();

}  // namespace kuv::testing
