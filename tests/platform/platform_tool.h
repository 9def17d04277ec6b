// Helpers for the tests of the platform/ tools: run a tool, talk to redis.
#pragma once

#include <hiredis/hiredis.h>

#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_split.h"
#include "tests/support/process.h"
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
