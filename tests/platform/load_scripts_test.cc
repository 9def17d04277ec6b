// platform/redis/load-scripts: the script index, the sources and the loaded
// scripts, as the worker's loaders read them.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "gtest/gtest.h"
#include "infra/redis_scripts.h"
#include "lua_scripts.pb.h"
#include "tests/platform/platform_tool.h"
#include "tests/support/process.h"
#include "tests/support/servers.h"
#include "tests/support/test_paths.h"

namespace {

using kuv::testing::kPlatformDir;
using kuv::testing::RedisConn;
using kuv::testing::RedisServer;
using kuv::testing::RunTool;
using kuv::testing::ToolResult;

const std::string kTestScripts = std::string(KUV_TEST_DATA_DIR) + "/redis_scripts";

using kuv::testing::ReadText;

ToolResult LoadScripts(const std::string& args) { return RunTool(kPlatformDir + "/redis/load-scripts", args); }

class LoadScriptsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    store_ = RedisServer::Start(&error);
    ASSERT_NE(store_, nullptr) << error;
    shard_ = RedisServer::Start(&error);
    ASSERT_NE(shard_, nullptr) << error;
    other_ = RedisServer::Start(&error);
    ASSERT_NE(other_, nullptr) << error;
  }

  std::unique_ptr<RedisServer> store_, shard_, other_;
};

TEST_F(LoadScriptsTest, WritesIndexAndSourcesAndLoadsEveryInstance) {
  const auto r = LoadScripts("--store " + store_->address() + " --instance " + shard_->address() +
                             " --scripts " + kTestScripts);
  ASSERT_EQ(r.exit_code, 0) << r.output;

  RedisConn store(store_->host(), store_->port());
  ASSERT_TRUE(store.ok());
  LuaScripts index;
  ASSERT_TRUE(index.ParseFromString(store.Text({"GET", "lua_script_hash"})));
  // Sorted by name; the hash is the lower-case SHA-1 of the file's bytes (the
  // second file has no final newline: nothing may add one).
  ASSERT_EQ(index.scripts_size(), 2);
  EXPECT_EQ(index.scripts(0).name(), "count_keys");
  EXPECT_EQ(index.scripts(0).hash(), "cb35aa5ca859d59b3e50fa6f9efbe7e14b5215dd");
  EXPECT_EQ(index.scripts(1).name(), "echo_keys");
  EXPECT_EQ(index.scripts(1).hash(), "cdf6fa890d76c01068340e5bd737e030fef2db40");

  EXPECT_EQ(store.Text({"GET", "script:count_keys"}), "return #KEYS");
  EXPECT_EQ(store.Text({"GET", "script:echo_keys"}), ReadText(kTestScripts + "/echo_keys.lua"));

  // Callable by hash alone on the store and on the shard; not on a server that
  // was not named.
  for (RedisServer* s : {store_.get(), shard_.get()}) {
    SCOPED_TRACE(s->address());
    RedisConn c(s->host(), s->port());
    EXPECT_EQ(c.Text({"EVALSHA", "cb35aa5ca859d59b3e50fa6f9efbe7e14b5215dd", "3", "a", "b", "c"}), "<integer 3>");
    auto keys = c.Call({"EVALSHA", "cdf6fa890d76c01068340e5bd737e030fef2db40", "2", "q:x", "y"});
    ASSERT_NE(keys, nullptr);
    ASSERT_EQ(keys->type, REDIS_REPLY_ARRAY);
    ASSERT_EQ(keys->elements, 2u);
    EXPECT_EQ(std::string(keys->element[0]->str), "q:x");
  }
  RedisConn other(other_->host(), other_->port());
  EXPECT_EQ(other.Text({"EVALSHA", "cb35aa5ca859d59b3e50fa6f9efbe7e14b5215dd", "0"}).rfind("<error: NOSCRIPT", 0), 0u);
  EXPECT_EQ(other.Text({"EXISTS", "lua_script_hash"}), "<integer 0>");
}

TEST_F(LoadScriptsTest, RunningAgainGivesTheSameIndexAndReloadsARestartedInstance) {
  const std::string args = "--store " + store_->address() + " --instance " + shard_->address() + " --scripts " +
                           kTestScripts + " --quiet";
  auto r = LoadScripts(args);
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.output, "");
  RedisConn before(store_->host(), store_->port());
  const std::string first = before.Text({"GET", "lua_script_hash"});

  std::string error;
  ASSERT_TRUE(shard_->Restart(&error)) << error;
  RedisConn shard(shard_->host(), shard_->port());
  EXPECT_EQ(shard.Text({"EVALSHA", "cb35aa5ca859d59b3e50fa6f9efbe7e14b5215dd", "0"}).rfind("<error: NOSCRIPT", 0), 0u);
  r = LoadScripts(args);
  ASSERT_EQ(r.exit_code, 0) << r.output;
  RedisConn after(store_->host(), store_->port());
  EXPECT_EQ(after.Text({"GET", "lua_script_hash"}), first);
  RedisConn shard2(shard_->host(), shard_->port());
  EXPECT_EQ(shard2.Text({"EVALSHA", "cb35aa5ca859d59b3e50fa6f9efbe7e14b5215dd", "0"}), "<integer 0>");
}

// Every script the product ships compiles on redis and lands in the index.
TEST_F(LoadScriptsTest, TheShippedScriptsLoad) {
  const auto r = LoadScripts("--store " + store_->address());
  ASSERT_EQ(r.exit_code, 0) << r.output;
  std::set<std::string> shipped;
  for (const auto& e : std::filesystem::directory_iterator(kPlatformDir + "/redis/scripts")) {
    // prelude.lua is the helpers put before each script, no script itself.
    if (e.path().extension() == ".lua" && e.path().stem() != "prelude") shipped.insert(e.path().stem().string());
  }
  RedisConn store(store_->host(), store_->port());
  LuaScripts index;
  ASSERT_TRUE(index.ParseFromString(store.Text({"GET", "lua_script_hash"})));
  std::set<std::string> listed;
  for (const LuaScript& s : index.scripts()) {
    listed.insert(s.name());
    EXPECT_EQ(s.hash().size(), 40u);
    EXPECT_NE(store.Text({"GET", "script:" + s.name()}), "<nil>") << s.name();
  }
  EXPECT_EQ(listed, shipped);
}

// A folder's prelude.lua goes before each script of that folder that calls
// one of its functions, byte for byte: the source stored, the hash indexed
// and the script loaded are of the two together. A script that calls none
// (a name in a comment, a method of that name, a longer name) loads as it
// is, and so does every script of a folder without one; the prelude is no
// script of its own.
TEST_F(LoadScriptsTest, AFoldersPreludeGoesBeforeEachOfItsScriptsThatCallIt) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(::testing::TempDir()) / ("prelude-scripts-" + std::to_string(::getpid()));
  kuv::testing::RemoveAtExit(dir);
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string prelude =
      "-- helpers\nlocal function twice(n) return 2 * n end\nlocal function thrice(n) return 3 * n end\n";
  struct Case {
    std::string name, script;
    bool with_prelude;
    std::string reply;  // of the script run with three keys
  };
  const Case cases[] = {
      {"doubled", "return twice(#KEYS)", true, "<integer 6>"},
      {"tripled", "local n = #KEYS\nreturn thrice (n)", true, "<integer 9>"},
      {"in_comment", "-- not twice(n): the count alone\nreturn #KEYS", false, "<integer 3>"},
      {"method", "local t = {twice = function(_, n) return n end}\nreturn t:twice(#KEYS) + t.twice(t, 1)", false,
       "<integer 4>"},
      {"longer_name", "local function twice_more(n) return n end\nreturn twice_more(#KEYS)", false, "<integer 3>"},
      // The call on its first line, far more after it than a pipe holds.
      {"long", "local n = twice(#KEYS)\n" + [] {
         std::string body;
         for (int i = 0; i < 20000; ++i) body += "n = n + 0\n";
         return body;
       }() + "return n", true, "<integer 6>"},
  };
  std::ofstream(dir / "prelude.lua") << prelude;
  for (const Case& c : cases) std::ofstream(dir / (c.name + ".lua")) << c.script;
  const auto r = LoadScripts("--store " + store_->address() + " --instance " + shard_->address() + " --scripts " +
                             dir.string() + " --scripts " + kTestScripts);
  ASSERT_EQ(r.exit_code, 0) << r.output;

  RedisConn store(store_->host(), store_->port());
  RedisConn shard(shard_->host(), shard_->port());
  LuaScripts index;
  ASSERT_TRUE(index.ParseFromString(store.Text({"GET", "lua_script_hash"})));
  std::map<std::string, std::string> hash_of;
  for (const LuaScript& s : index.scripts()) hash_of[s.name()] = s.hash();
  EXPECT_EQ(hash_of.size(), std::size(cases) + 2);
  EXPECT_EQ(hash_of["count_keys"], "cb35aa5ca859d59b3e50fa6f9efbe7e14b5215dd");  // no prelude in its folder
  EXPECT_EQ(hash_of.count("prelude"), 0u);
  EXPECT_EQ(store.Text({"EXISTS", "script:prelude"}), "<integer 0>");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = c.with_prelude ? prelude + c.script : c.script;
    EXPECT_EQ(hash_of[c.name], kuv::infra::Sha1Hex(source));
    EXPECT_EQ(store.Text({"GET", "script:" + c.name}), source);
    EXPECT_EQ(shard.Text({"EVALSHA", kuv::infra::Sha1Hex(source), "3", "a", "b", "c"}), c.reply);
  }
}

TEST_F(LoadScriptsTest, FailsWithoutHalfAnIndex) {
  struct Case {
    std::string name;
    std::string args;
    std::string message;
  };
  const std::string dead = "127.0.0.1:" + std::to_string(kuv::testing::FreeLoopbackPort());
  const Case cases[] = {
      {"unreachable instance", "--instance " + dead + " --scripts " + kTestScripts,
       "load-scripts: redis " + dead + " unreachable"},
      {"same name twice", "--scripts " + kTestScripts + " --scripts " + kTestScripts,
       "load-scripts: script count_keys is in two places"},
      {"no such folder", "--scripts /nonexistent", "load-scripts: no such scripts directory: /nonexistent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = LoadScripts("--store " + store_->address() + " " + c.args);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    RedisConn store(store_->host(), store_->port());
    EXPECT_EQ(store.Text({"EXISTS", "lua_script_hash"}), "<integer 0>");
  }
}

}  // namespace
