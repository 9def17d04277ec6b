// Helpers for the tests of the platform/ tools: run a tool, talk to redis,
// run a script in a PID namespace of its own, stand decoys on pids.
#pragma once

#include <hiredis/hiredis.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_split.h"
#include "gtest/gtest.h"
#include "tests/support/process.h"
#include "tests/support/servers.h"
#include "tests/support/test_paths.h"

namespace kuv::testing {

inline const std::string kPlatformDir = std::string(KUV_TEST_DATA_DIR) + "/../../platform";

using ToolResult = ProcessResult;

// Runs a platform tool: its path, then the words of args (split at spaces;
// the tests' arguments hold none of their own). No shell is involved.
inline ToolResult RunTool(const std::string& tool, const std::string& args = "") {
  std::vector<std::string> argv = {tool};
  for (absl::string_view word : absl::StrSplit(args, ' ', absl::SkipEmpty())) argv.emplace_back(word);
  return RunProcess(argv);
}

// Runs script under bash as the first process of a PID namespace of its
// own, so that nothing it starts outlives it (the kernel ends the
// namespace's processes with it); its output is written to base/run.log.
// Returns the output, or fails the test when the script has not ended
// within limit. Needs root.
inline std::string RunInPidNamespace(const std::string& base, const std::string& script, std::chrono::seconds limit,
                                     const std::vector<std::string>& env = {}) {
  const std::string log = base + "/run.log";
  ServerProcess run;
  std::string error;
  std::vector<std::string> args = env;
  for (const char* word : {"/usr/bin/unshare", "--pid", "--fork", "--kill-child", "--mount-proc", "bash", "-c"}) {
    args.emplace_back(word);
  }
  args.push_back(script);
  EXPECT_TRUE(run.Spawn({"/usr/bin/env", args, log, base, false}, &error)) << error;
  const int status = run.WaitExit(limit);
  const std::string output = ReadText(log);
  EXPECT_NE(status, -1) << "still running after " << limit.count() << " s:\n" << output;
  return output;
}

// Bash functions for such a script: decoys, processes that stand on the
// pids a tool's files name once the processes there have ended, as other
// processes take up such pids on a busy machine. The namespace hands out
// the pid asked for (ns_last_pid), so the reuse is certain. A decoy is a
// process outside the caller's process tree (a child of the namespace's
// first process) that stops itself at once: a signal sent to it stays
// pending, and SIGKILL ends it, so whatever a tool sends it shows.
//   decoy_on PID     a decoy on PID, noted in $DECOYS ("PID GOT")
//   decoys_report    a line per decoy: "decoy PID untouched", "decoy PID
//                    signalled: ..." or "decoy missed PID"
inline constexpr char kDecoyFunctions[] = R"sh(
decoy_on() {
  local try got
  for try in 1 2 3 4 5 6 7 8 9 10; do
    # Another fork of the namespace may come first: that decoy goes, and
    # the pid is asked for again once it is free.
    # It stops itself, once its descriptors are its own.
    got=$(echo $(($1 - 1)) >/proc/sys/kernel/ns_last_pid
      setsid bash -c 'kill -STOP $$; exec sleep 600' </dev/null >/dev/null 2>&1 &
      echo $!)
    if [ "$got" = "$1" ]; then
      # Once it has stopped, a signal shows.
      for _ in $(seq 1000); do
        [ "$(sed -n 's/^State:[[:space:]]*\(.\).*/\1/p' "/proc/$got/status" 2>/dev/null)" != T ] || break
        sleep 0.01
      done
      break
    fi
    [ -z "$got" ] || kill -KILL "$got"
    for _ in $(seq 200); do [ -e "/proc/$1" ] || break; sleep 0.01; done
  done
  echo "$1 $got" >>"$DECOYS"
}
decoys_report() {
  local want got state pending
  [ -f "$DECOYS" ] || return 0
  while read -r want got; do
    if [ "$want" != "$got" ]; then echo "decoy missed $want (got $got)"; continue; fi
    state=$(sed -n 's/^State:[[:space:]]*\(.\).*/\1/p' "/proc/$got/status" 2>/dev/null)
    pending=$(sed -n 's/^\(SigPnd\|ShdPnd\):[[:space:]]*//p' "/proc/$got/status" 2>/dev/null | tr '\n' ' ')
    if [ "$state" = T ] && [ "$pending" = "0000000000000000 0000000000000000 " ]; then
      echo "decoy $want untouched"
    else
      echo "decoy $want signalled: state ${state:-gone}, pending ${pending:-none}"
    fi
  done <"$DECOYS"
}
)sh";

// Expects decoys_report's lines in output to say that `count` decoys were
// made on the pids asked for and that none was signalled.
inline void ExpectDecoysUntouched(const std::string& output, size_t count) {
  size_t untouched = 0;
  for (size_t at = output.find(" untouched\n"); at != std::string::npos; at = output.find(" untouched\n", at + 1)) {
    ++untouched;
  }
  EXPECT_EQ(untouched, count) << output;
  EXPECT_EQ(output.find("signalled:"), std::string::npos) << output;
  EXPECT_EQ(output.find("decoy missed"), std::string::npos) << output;
}

// A decoy outside a namespace: a process of the test's own (a `sleep` in a
// process group of its own, gone with the test), stopped at once, whose
// pid a test writes where a tool will look for one of its own processes.
class Decoy {
 public:
  explicit Decoy(const std::string& log) {
    std::string error;
    EXPECT_TRUE(process_.Spawn({"/bin/sleep", {"600"}, log, "/", false}, &error)) << error;
    if (process_.pid() > 0) ::kill(process_.pid(), SIGSTOP);
  }
  pid_t pid() const { return process_.pid(); }
  // "" while it is stopped with no signal pending, else what it shows.
  std::string Touched() const {
    std::ifstream in("/proc/" + std::to_string(pid()) + "/status");
    std::string line, state, pending;
    while (std::getline(in, line)) {
      if (line.rfind("State:", 0) == 0) state = line;
      if ((line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) &&
          line.find_first_not_of("0", line.find_first_not_of(" \t", 7)) != std::string::npos) {
        pending += line + " ";
      }
    }
    if (state.find("T (stopped)") == std::string::npos) return "not stopped: " + (state.empty() ? "gone" : state);
    return pending.empty() ? "" : "pending: " + pending;
  }

 private:
  ServerProcess process_;
};

struct RedisContextDeleter {
  void operator()(redisContext* c) const { redisFree(c); }
};
struct RedisReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using RedisReplyPtr = std::unique_ptr<redisReply, RedisReplyDeleter>;

// A plain connection for checking what the tools wrote.
class RedisConn {
 public:
  RedisConn(const std::string& host, int port) : c_(redisConnect(host.c_str(), port)) {}
  bool ok() const { return c_ != nullptr && c_->err == 0; }

  RedisReplyPtr Call(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const std::string& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    return RedisReplyPtr(static_cast<redisReply*>(
        redisCommandArgv(c_.get(), static_cast<int>(args.size()), argv.data(), lens.data())));
  }
  // The string reply of a command; "<nil>" for a nil reply, "<error: ...>"
  // for an error, "<integer N>" for an integer.
  std::string Text(const std::vector<std::string>& args) {
    RedisReplyPtr r = Call(args);
    if (r == nullptr) return "<no reply>";
    switch (r->type) {
      case REDIS_REPLY_STRING:
      case REDIS_REPLY_STATUS:
        return std::string(r->str, r->len);
      case REDIS_REPLY_NIL:
        return "<nil>";
      case REDIS_REPLY_INTEGER:
        return "<integer " + std::to_string(r->integer) + ">";
      case REDIS_REPLY_ERROR:
        return "<error: " + std::string(r->str, r->len) + ">";
      default:
        return "<other>";
    }
  }

 private:
  std::unique_ptr<redisContext, RedisContextDeleter> c_;
};

}  // namespace kuv::testing
