// Helpers for the tests of the platform/ tools: run a tool, talk to redis.
#pragma once

#include <hiredis/hiredis.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace kuv::testing {

inline const std::string kPlatformDir = std::string(KUV_TEST_DATA_DIR) + "/../../platform";

struct ToolResult {
  int exit_code = -1;
  std::string output;  // stdout and stderr
};

// Runs `command_line` through the shell.
inline ToolResult RunTool(const std::string& command_line) {
  ToolResult r;
  FILE* p = ::popen((command_line + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.output.append(buf.data(), n);
  const int status = ::pclose(p);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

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
