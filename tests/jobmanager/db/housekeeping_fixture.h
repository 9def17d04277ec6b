// Job manager processes running the four housekeeping jobs whose work is
// one POST to the REST API stand-in, which counts them: one entry per type
// and due time stands for one job run per POST of its path. Shared by the
// tests of re-arms, take-overs and outages.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_format.h"
#include "infra/redis_client.h"
#include "tests/jobmanager/db/role_fixture.h"
#include "tests/support/reply_cutter.h"

namespace kuv::controller::jobmanager {

// The four housekeeping jobs whose work is one POST, by the path each posts.
inline const std::map<JobType, std::string>& PostPaths() {
  static const auto* paths = new std::map<JobType, std::string>{
      {JOB_TYPE_SESSION, "api/jobmanager/session-job/"},
      {JOB_TYPE_AUTHTOKEN, "api/jobmanager/auth-token-job/"},
      {JOB_TYPE_CONSISTENCY_CHECK, "api/jobmanager/consistency-check-job/"},
      {JOB_TYPE_SE_SECURE_CHANNEL_CLEANUP, "api/jobmanager/secure-channel-cleanup-job/"},
  };
  return *paths;
}

// How many times `text` stands in the file.
inline int Count(const std::filesystem::path& log, const std::string& text) {
  const std::string all = testing::ReadText(log);
  int n = 0;
  for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++n;
  return n;
}

class HousekeepingRoleTest : public JobManagerRoleTest {
 protected:
  // `per_type` due entries of each of the four types; their uuids.
  std::vector<std::string> StoreHousekeeping(int per_type) {
    std::vector<std::string> uuids;
    for (const auto& [type, path] : PostPaths()) {
      for (int i = 0; i < per_type; ++i) {
        uuids.push_back(absl::StrFormat("job-%s-%d", JobTypeText(type), i));
        StoreDue(uuids.back(), type);
      }
    }
    return uuids;
  }
  // Each POST is answered `delay` after it came.
  void SlowPosts(std::chrono::milliseconds delay) {
    for (const auto& [type, path] : PostPaths()) {
      rest_->Script({.path = path, .times = 1000, .body = R"({"status":"done"})", .delay = delay});
    }
  }
  // The job POSTs received so far, per path.
  std::map<std::string, int> Posts() {
    std::map<std::string, int> n;
    for (const auto& r : rest_->Requests()) {
      if (r.method == "POST" && absl::StartsWith(r.Path(), "api/jobmanager/")) ++n[r.Path()];
    }
    return n;
  }
  int AllPosts() {
    int n = 0;
    for (const auto& [path, count] : Posts()) n += count;
    return n;
  }
  // Each type's POSTs number its entries, `per_type`.
  void ExpectOncePerJob(int per_type) {
    for (const auto& [type, path] : PostPaths()) EXPECT_EQ(Posts()[path], per_type) << path;
  }
  // The stack of a round and a job manager of `uuid` on it (logging to
  // `log` under the stack's root, made absolute in place): eight
  // housekeeping jobs due, each POST answered after 3 s, the first four
  // under way.
  void FirstJobsUnderWay(const std::string& uuid, std::filesystem::path& log, pid_t* pid, std::vector<std::string>* uuids) {
    ASSERT_NO_FATAL_FAILURE(StartStack(uuid));
    SlowPosts(std::chrono::seconds(3));
    log = stack_->root() / log;
    *pid = StartJobManager(uuid, log);
    ASSERT_GT(*pid, 0);
    ASSERT_TRUE(testing::WaitForText(log, kReadyLine, std::chrono::seconds(60))) << testing::ReadText(log);
    *uuids = StoreHousekeeping(2);
    ASSERT_TRUE(testing::WaitFor([&] { return AllPosts() >= 4; }, std::chrono::seconds(60))) << testing::ReadText(log);
  }
  // The same, and PostgreSQL stopped 1.5 s into the first four.
  void JobsUnderWayAsTheDatabaseStops(const std::string& uuid, std::filesystem::path& log, pid_t* pid,
                                      std::vector<std::string>* uuids) {
    ASSERT_NO_FATAL_FAILURE(FirstJobsUnderWay(uuid, log, pid, uuids));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    env_->pg()->Stop();
  }
  // A worker's environment whose script store is reached through `relay`
  // (its task-queue shard directly).
  std::vector<std::string> ThroughRelay(const testing::ReplyCutter& relay) {
    std::vector<std::string> env;
    for (std::string& e : stack_->Env()) {
      if (e.rfind("KUV_PORT_SCRIPT_STORE=", 0) != 0) env.push_back(std::move(e));
    }
    env.push_back("KUV_PORT_SCRIPT_STORE=" + std::to_string(relay.port()));
    return env;
  }
  // What a store holds under `key` ("" for nothing).
  static std::string Get(testing::RedisServer& s, const std::string& key) {
    infra::RedisClient raw(s.host(), s.port());
    auto v = raw.Get(key);
    return v.ok() ? *v : std::string();
  }
  // Holds the rows of the entries FOR UPDATE in a transaction of the test.
  infra::DbTransaction HoldRows(const std::vector<std::string>& uuids) {
    auto txn = db().Begin();
    EXPECT_TRUE(txn.ok()) << txn.status();
    for (const std::string& u : uuids) {
      auto rows = txn->Query("SELECT \"id\" FROM \"api_jobentry\" WHERE \"uuid\" = $1 FOR UPDATE", {u});
      EXPECT_TRUE(rows.ok() && rows->size() == 1) << u;
    }
    return *std::move(txn);
  }
};

}  // namespace kuv::controller::jobmanager
