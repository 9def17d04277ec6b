/*
 * Checks, against a Redis server started for each test, how Lua scripts are loaded and run by
 * name. Install fills Redis with the script cache, the sources and a protobuf index;
 * TryLoadLuaScripts reads the index and the sources into a RedisScriptSet; RunScript and AddScript
 * then look scripts up in that set. The failure tests remove one of these pieces first, to show
 * which layer reports the error and what is logged.
 */
#include "infra/redis_scripts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "lua_scripts.pb.h"
#include "tests/support/log_capture.h"
#include "tests/support/servers.h"
#include "tests/support/watchdog.h"

namespace {

using kuv::infra::RedisClient;
using kuv::infra::RedisReply;
using kuv::infra::RedisScriptSet;
using kuv::testing::LogCapture;
using kuv::testing::RedisServer;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The order of the table fixes the reply indexes the tests read. Redis cuts a table reply at its
// first nil, so four elements come back only when two keys are passed; with one key there would be
// three.
constexpr char kEcho[] = "return {#KEYS, #ARGV, KEYS[1], KEYS[2]}";
constexpr char kNil[] = "return nil";

class RedisScriptsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed assertion here makes gtest skip the test body, so the tests can use client_ without
    // a null check.
    std::string error;
    server_ = RedisServer::Start(&error);
    ASSERT_NE(server_, nullptr) << error;
    client_ = std::make_unique<RedisClient>(server_->host(), server_->port());
  }

  // What the controller's redis set-up does for a script: load it, keep its
  // source and list it in the index.
  void Install(const std::vector<std::pair<std::string, std::string>>& scripts, bool load = true) {
    ::LuaScripts index;
    // Index entries keep the order of the vector, and MissingSourceIsTriedSixTimesThenReported
    // depends on that.
    for (const auto& [name, source] : scripts) {
      if (load) ASSERT_TRUE(client_->Do({"SCRIPT", "LOAD", source}).ok());
      ASSERT_TRUE(client_->Set("script:" + name, source).ok());
      ::LuaScript* entry = index.add_scripts();
      entry->set_name(name);
      // SCRIPT LOAD files a script under the SHA-1 of its source, so this digest is the one Redis
      // knows it by.
      entry->set_hash(kuv::infra::Sha1Hex(source));
    }
    ASSERT_TRUE(client_->Set("lua_script_hash", index.SerializeAsString()).ok());
  }

  RedisScriptSet Loaded() {
    RedisScriptSet set;
    const absl::Status s = kuv::infra::TryLoadLuaScripts(*client_, &set);
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void.
    EXPECT_TRUE(s.ok()) << s;
    return set;
  }

  // Members are destroyed in reverse order, so the client goes away before the server it talks to.
  std::unique_ptr<RedisServer> server_;
  std::unique_ptr<RedisClient> client_;
  kuv::testing::Watchdog watchdog_{"redis scripts test", milliseconds(60000)};
};

TEST_F(RedisScriptsTest, LoaderReadsTheIndexAndEverySource) {
  Install({{"db_save", kEcho}, {"db_del", kNil}});
  const RedisScriptSet set = Loaded();
  ASSERT_EQ(set.hashes.size(), 2u);
  EXPECT_EQ(set.hashes.at("db_save"), kuv::infra::Sha1Hex(kEcho));
  ASSERT_EQ(set.scripts.size(), 2u);
  EXPECT_EQ(set.scripts.at("db_del").source(), kNil);
  EXPECT_EQ(set.scripts.at("db_del").sha1(), set.hashes.at("db_del"));
}

TEST_F(RedisScriptsTest, ScriptRunsByNameWithEveryValueAsAKey) {
  Install({{"db_save", kEcho}, {"db_del", kNil}});
  const RedisScriptSet set = Loaded();
  // The explicit length 7 keeps the embedded zero byte; without it the string would end after
  // "se". It shows that keys are passed by length.
  const std::vector<std::string> keys = {"first", std::string("se\0cond", 7)};
  const absl::StatusOr<RedisReply> r = kuv::infra::RunScript(*client_, set.scripts, "db_save", keys);
  ASSERT_TRUE(r.ok()) << r.status();
  ASSERT_EQ(r->elements.size(), 4u);
  EXPECT_EQ(r->elements[0].integer, 2);  // keys
  EXPECT_EQ(r->elements[1].integer, 0);  // no arguments
  EXPECT_EQ(r->elements[2].str, "first");
  EXPECT_EQ(r->elements[3].str, std::string("se\0cond", 7));

  // A script answering nil gives the nil error, which writers take as success.
  EXPECT_EQ(kuv::infra::RunScript(*client_, set.scripts, "db_del", keys).status().message(), "redis: nil");

  // The same call in a pipeline.
  kuv::infra::RedisPipeline p = client_->Pipeline();
  // Adding only queues the call. Exec gives one result per queued script, in the order added, and
  // the nil of the second leaves the first intact.
  ASSERT_TRUE(kuv::infra::AddScript(p, set.scripts, "db_save", keys).ok());
  ASSERT_TRUE(kuv::infra::AddScript(p, set.scripts, "db_del", keys).ok());
  const auto results = p.Exec();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]->elements[2].str, "first");
  EXPECT_EQ(results[1].status().message(), "redis: nil");
}

TEST_F(RedisScriptsTest, AnUnknownNameFailsWithoutReachingRedis) {
  Install({{"db_save", kEcho}});
  const RedisScriptSet set = Loaded();
  // Clears the command counters after loading, so any EVALSHA listed below could only come from
  // the calls under test.
  ASSERT_TRUE(client_->Do({"CONFIG", "RESETSTAT"}).ok());
  const std::vector<std::string> keys = {"k"};
  const auto r = kuv::infra::RunScript(*client_, set.scripts, "db_nope", keys);
  EXPECT_EQ(r.status().code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(r.status().message(), "redis script db_nope is not loaded");
  kuv::infra::RedisPipeline p = client_->Pipeline();
  EXPECT_FALSE(kuv::infra::AddScript(p, set.scripts, "db_nope", keys).ok());
  // The failed add must leave nothing queued, or a later Exec would send it.
  EXPECT_EQ(p.size(), 0u);
  const auto stats = client_->Do({"INFO", "commandstats"});
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats->str.find("cmdstat_evalsha"), std::string::npos);
}

TEST_F(RedisScriptsTest, AScriptRedisDoesNotHoldFailsAndIsNeverLoadedByTheWorker) {
  Install({{"db_save", kEcho}});
  const RedisScriptSet set = Loaded();
  std::string error;
  // The set in memory survives, so the name lookup still succeeds and the error comes from Redis
  // itself.
  ASSERT_TRUE(server_->Restart(&error)) << error;  // the script cache is gone
  const std::vector<std::string> keys = {"k"};
  // The second round would succeed if the first failure had caused the script to be loaded.
  for (int i = 0; i < 2; ++i) {
    const auto r = kuv::infra::RunScript(*client_, set.scripts, "db_save", keys);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message(), "NOSCRIPT No matching script. Please use EVAL.");
  }
  // The reply holds 1 or 0 for each digest asked about; 0 shows that the second attempt did not
  // load it either.
  const auto exists = client_->Do({"SCRIPT", "EXISTS", kuv::infra::Sha1Hex(kEcho)});
  ASSERT_TRUE(exists.ok());
  EXPECT_EQ(exists->elements.at(0).integer, 0);
}

TEST_F(RedisScriptsTest, MissingIndexIsLoggedAndReported) {
  LogCapture log;
  RedisScriptSet set;
  const absl::Status s = kuv::infra::TryLoadLuaScripts(*client_, &set);
  EXPECT_EQ(s.message(), "lua_script_hash does not exist in redis");
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "lua_script_hash does not exist in redis"));
}

TEST_F(RedisScriptsTest, MalformedIndexIsLoggedAndReported) {
  const struct {
    const char* name;
    std::string value;
  } cases[] = {
      {"not protobuf", "\xff\xff\xff"},
      {"entry without hash", std::string("\x0a\x04\x0a\x02gz", 6)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(client_->Set("lua_script_hash", c.value).ok());
    // Created anew for each case, so a line logged by the first cannot satisfy the second.
    LogCapture log;
    RedisScriptSet set;
    const absl::Status s = kuv::infra::TryLoadLuaScripts(*client_, &set);
    EXPECT_EQ(s.code(), absl::StatusCode::kInvalidArgument) << s;
    EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "Could not unmarshal lua_script_hash"));
  }
}

TEST_F(RedisScriptsTest, MissingSourceIsTriedSixTimesThenReported) {
  Install({{"db_save", kEcho}, {"db_del", kNil}});
  // The index still lists db_del, so only the read of its source fails.
  ASSERT_TRUE(client_->Del("script:db_del").ok());
  LogCapture log;
  RedisScriptSet set;
  const auto start = Clock::now();
  const absl::Status s =
      kuv::infra::TryLoadLuaScripts(*client_, &set, {.source_tries = 6, .retry_delay = milliseconds(50)});
  // Six tries have five gaps of 50 ms, hence 250 ms. Only a lower bound is checked, since a slow
  // machine may take longer.
  EXPECT_GE(Clock::now() - start, milliseconds(250));  // five pauses
  EXPECT_EQ(s.message(), "redis: nil");
  int lines = 0;
  for (const auto& line : log.Lines()) {
    if (line.severity == google::GLOG_ERROR &&
        line.text == "Could not get lua script db_del error redis: nil retrying...") {
      ++lines;
    }
  }
  // The last try logs the same text although no further one follows, so the count equals the
  // tries, not the pauses.
  EXPECT_EQ(lines, 6);
  EXPECT_EQ(set.scripts.count("db_save"), 1u);  // the entries before it were loaded
}

TEST_F(RedisScriptsTest, ASourceThatAppearsDuringTheRetriesIsTaken) {
  Install({{"db_save", kEcho}});
  ASSERT_TRUE(client_->Del("script:db_save").ok());
  // With tries about 200 ms apart, those near 0 and 200 ms miss and the one near 400 ms finds the
  // source set at 250 ms. The remaining tries leave room for a slow thread.
  std::thread late([&] {
    std::this_thread::sleep_for(milliseconds(250));
    ASSERT_TRUE(client_->Set("script:db_save", kEcho).ok());
  });
  LogCapture log;
  RedisScriptSet set;
  const absl::Status s =
      kuv::infra::TryLoadLuaScripts(*client_, &set, {.source_tries = 6, .retry_delay = milliseconds(200)});
  // The thread must be joined before it goes out of scope, or its destructor would terminate the
  // process.
  late.join();
  EXPECT_TRUE(s.ok()) << s;
  EXPECT_EQ(set.scripts.at("db_save").sha1(), kuv::infra::Sha1Hex(kEcho));
  EXPECT_TRUE(
      log.Contains(google::GLOG_ERROR, "Could not get lua script db_save error redis: nil retrying..."));
}

TEST_F(RedisScriptsTest, TheDatastoreLoaderEndsTheProcessWithoutItsIndex) {
  // The threadsafe style runs the test binary again for the child, so SetUp runs there too.
  // Nothing is installed, so the index is missing.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  RedisScriptSet set;
  EXPECT_EXIT(kuv::infra::LoadLuaScripts(*client_, &set), ::testing::ExitedWithCode(255),
              "lua_script_hash does not exist in redis");
}

}  // namespace
