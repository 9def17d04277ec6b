// kuv-worker in the cloudconnectorgo role beside crowds of clouds whose
// accounts hang, against the local AWS stand-in: the stand-in holds every
// call signed with the hung clouds' key unanswered (as an account, or a
// proxy many clouds share, that does not answer) and answers the others,
// slowly where a test asks. What holds: the role's start, a healthy cloud's
// create, a healthy cloud's initialisation that gave way and a healthy
// cloud's refresh are never held back by the hung ones; and a failed look-up
// of a subnet's parking interface makes no interface.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "cloud_connector_rpc.pb.h"
#include "cloud_objects.pb.h"
#include "system.pb.h"
#include "tests/cloudconnector/role_stack.h"
#include "tests/support/aws_standin.h"
#include "tests/support/process.h"
#include "tests/support/test_paths.h"
#include "tests/support/wait.h"
#include "tests/support/worker_stack.h"

namespace kuv::cc_crowd_test {
namespace {

using testing::AwsStandin;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr char kSecret[] = "crowd-test-secret";
// The accounts: one that never answers, one that answers every call after
// 600 ms, and two that answer at once.
constexpr char kHungKey[] = "AKIDCROWDHUNG";
constexpr char kSlowKey[] = "AKIDCROWDSLOW";
constexpr char kGoodKey[] = "AKIDCROWDGOOD";
constexpr char kOtherKey[] = "AKIDCROWDOTHER";
// An account a little slower than the give-way's patience, reached with its
// keys or through a role it assumes (the role's key answers as slowly).
constexpr char kSlowerKey[] = "AKIDCROWDSLOWER";
constexpr char kRoleKey[] = "AKIDCROWDROLE";
constexpr char kAssumedKey[] = "ASIACROWDASSUMED";
constexpr char kRoleArn[] = "arn:aws:iam::1:role/crowd";
constexpr char kZone[] = "us-west-2a";

void Baseline(AwsStandin::State& s) {
  s = AwsStandin::State();
  s.vpcs.push_back({"vpc-1", "10.0.0.0/16", "default"});
  s.subnets.push_back({"subnet-a1", "vpc-1", "10.0.1.0/24", kZone, "available", {}});
}

// An AWS cloud of the account of `key`; with `mgmt`, its zone's management
// network (a subnet id).
::Cloud AwsCloud(const std::string& uuid, const std::string& key, const std::string& mgmt = "") {
  ::Cloud cloud;
  cloud.set_uuid(uuid);
  cloud.set_name(uuid);
  cloud.set_vtype(::CLOUD_AWS);
  cloud.set_tenant_uuid("admin");
  auto* aws = cloud.mutable_aws_configuration();
  aws->set_access_key_id(key);
  aws->set_secret_access_key(kSecret);
  aws->set_region("us-west-2");
  aws->set_vpc_id("vpc-1");
  if (!mgmt.empty()) {
    auto* zone = aws->add_zones();
    zone->set_availability_zone(kZone);
    zone->set_mgmt_network_name(mgmt);
  }
  return cloud;
}

std::vector<std::string> Names(const std::string& prefix, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(absl::StrCat(prefix, i < 10 ? "00" : i < 100 ? "0" : "", i));
  return out;
}

class Crowd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (role_ != nullptr) return;
    std::string err;
    aws_ = AwsStandin::Start("us-west-2", &err).release();
    ASSERT_NE(aws_, nullptr) << err;
    for (const char* key : {kHungKey, kSlowKey, kGoodKey, kOtherKey, kSlowerKey, kRoleKey}) aws_->AddKey(key, kSecret);
    const std::string expiry = absl::FormatTime("%Y-%m-%d%ET%H:%M:%SZ", absl::Now() + absl::Hours(6), absl::UTCTimeZone());
    aws_->SetAssumedRole(kRoleArn, {kAssumedKey, "crowd-assumed-secret", "crowd-token", expiry});
    auto* role = new testing::CcRoleStack();
    ASSERT_NO_FATAL_FAILURE(testing::StartCcWorkerStack("cc-crowd", "cc_crowd_test", *aws_, role));
    role_ = role;
  }

  void SetUp() override {
    ASSERT_NE(role_, nullptr) << "the stack did not start";
    aws_->WithState(Baseline);
  }
  void TearDown() override {
    aws_->Release(kHungKey);
    for (const char* key : {kSlowKey, kSlowerKey, kRoleKey, kAssumedKey}) aws_->SetKeyFaults(key, {});
    testing::KillAndReap(pid_);
    for (const std::string& uuid : saved_) (void)role_->ds->Delete("cloud", uuid);
  }

  // Stores the cloud; with `notify`, tells the role's watchers (a create
  // or an update), as the controller does.
  void Save(const ::Cloud& cloud, bool notify = true) {
    ASSERT_TRUE(role_->ds->Save("cloud", cloud.uuid(), &cloud, nullptr).ok()) << cloud.uuid();
    saved_.insert(cloud.uuid());
    if (notify) ASSERT_TRUE(role_->ds->DbNotify("Cloud", "", cloud.uuid(), false, false, false).ok());
  }

  // Starts the worker and waits for its service to be registered: said
  // right after it, the line comes only once the role's start has
  // returned.
  void StartWorker(const std::string& name) {
    log_ = (role_->stack->root() / (name + ".log")).string();
    pid_ = testing::SpawnWorker(KUV_WORKER_BIN, "cc-crowd-1", "cloudconnectorgo",
                                testing::CcWorkerEnv(*role_, *aws_), log_, {});
    ASSERT_GT(pid_, 0);
  }
  bool Serving(std::chrono::seconds limit) { return testing::WaitForText(log_, "Entering Main Event Loop", limit); }

  // Whether the cloud's agent answers as ready.
  static bool Ready(const std::string& uuid) {
    ::cc_health_req req;
    req.set_cc_id(uuid);
    ::cc_rsp rsp;
    return role_->tq->Invoke({}, "/CloudConnectorGoService/cc_health_check", req, &rsp).ok() &&
           rsp.ret_status() == ::SYSERR_SUCCESS;
  }
  // Waits until every one of the clouds is ready, asking those not yet
  // ready each round; the ones still not ready at the limit.
  static std::vector<std::string> NotReady(const std::vector<std::string>& uuids, std::chrono::seconds limit) {
    std::set<std::string> left(uuids.begin(), uuids.end());
    testing::WaitFor(
        [&] {
          for (auto it = left.begin(); it != left.end();) it = Ready(*it) ? left.erase(it) : std::next(it);
          return left.empty();
        },
        limit);
    return {left.begin(), left.end()};
  }

  // The worker's threads of the name.
  int Threads(const std::string& name) const {
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string line;
      if (std::getline(comm, line) && line == name) ++n;
    }
    return n;
  }

  std::string AgentLog(const std::string& cloud) const {
    return testing::ReadText((role_->stack->root() / "var/log/upstart" / ("cc_agent_go_" + cloud + ".log")).string());
  }

  static inline AwsStandin* aws_ = nullptr;
  static inline testing::CcRoleStack* role_ = nullptr;
  pid_t pid_ = -1;
  std::string log_;
  std::set<std::string> saved_;
};

// Three stored clouds whose account hangs, sorting before a healthy one:
// the worker's service is registered, and the healthy cloud ready, while
// the hung clouds' first calls are still held; once their account answers,
// they are made too.
TEST_F(Crowd, StoredCloudsWhoseAccountHangsHoldBackNeitherTheStartNorAHealthyCloud) {
  const std::vector<std::string> hung = Names("cc-a-hung-", 3);
  for (const std::string& uuid : hung) Save(AwsCloud(uuid, kHungKey), false);
  Save(AwsCloud("cc-m-00", kGoodKey), false);
  aws_->Hold(kHungKey);
  ASSERT_NO_FATAL_FAILURE(StartWorker("start"));
  ASSERT_TRUE(Serving(60s)) << testing::ReadText(log_);
  EXPECT_TRUE(NotReady({"cc-m-00"}, 60s).empty()) << testing::ReadText(log_);
  // Still the first call of each: none answered, none timed out. Under
  // load the healthy cloud may be ready before every hung one has sent its
  // first call.
  EXPECT_TRUE(testing::WaitFor([] { return aws_->held_calls() >= 3; }, 60s)) << aws_->held_calls();
  EXPECT_EQ(aws_->held_calls(), 3);
  EXPECT_EQ(aws_->calls_of(kHungKey), 3);
  for (const std::string& uuid : hung) EXPECT_FALSE(Ready(uuid)) << uuid;
  aws_->Release(kHungKey);
  EXPECT_THAT(NotReady(hung, 60s), ::testing::IsEmpty()) << testing::ReadText(log_);
  // Told once the last of them is made, which may be just after it answers.
  EXPECT_TRUE(testing::WaitForText(log_, "Initialized 4 clouds", 60s)) << testing::ReadText(log_);
}

// Two clouds the start could not read (their stored bytes are no cloud),
// saved again readable with the hung account: the retry that reads them
// makes them on their lines, and while their initialisations hang, a new
// healthy cloud's create and a healthy cloud's update are taken.
TEST_F(Crowd, RetriedCloudsWhoseAccountHangsHoldBackNoOtherCloudsCreate) {
  const std::vector<std::string> unread = Names("cc-b-unread-", 2);
  for (const std::string& uuid : unread) {
    ::CloudStatus not_a_cloud;  // parses, but lacks a cloud's required fields
    not_a_cloud.set_cc_id(uuid);
    ASSERT_TRUE(role_->ds->Save("cloud", uuid, &not_a_cloud, nullptr).ok());
    saved_.insert(uuid);
  }
  Save(AwsCloud("cc-m-00", kGoodKey), false);
  aws_->Hold(kHungKey);
  ASSERT_NO_FATAL_FAILURE(StartWorker("retry"));
  ASSERT_TRUE(Serving(60s)) << testing::ReadText(log_);
  ASSERT_TRUE(NotReady({"cc-m-00"}, 60s).empty()) << testing::ReadText(log_);
  EXPECT_TRUE(testing::WaitForText(log_, "2 clouds not read yet: trying again in", 60s)) << testing::ReadText(log_);
  for (const std::string& uuid : unread) Save(AwsCloud(uuid, kHungKey), false);
  ASSERT_TRUE(testing::WaitFor([] { return aws_->held_calls() >= 1; }, 60s))
      << "the retry did not read the clouds again\n"
      << testing::ReadText(log_);
  Save(AwsCloud("cc-n-new", kOtherKey));
  EXPECT_TRUE(NotReady({"cc-n-new"}, 60s).empty()) << testing::ReadText(log_);
  ::Cloud renamed = AwsCloud("cc-m-00", kGoodKey);
  renamed.set_name("cc-m-00-renamed");
  Save(renamed);
  EXPECT_TRUE(testing::WaitFor([&] { return !AgentLog("cc-m-00-renamed").empty(); }, 60s))
      << "the update was not taken\n"
      << testing::ReadText(log_);
  EXPECT_TRUE(testing::WaitFor([] { return aws_->held_calls() >= 2; }, 60s)) << aws_->held_calls();
  EXPECT_EQ(aws_->held_calls(), 2) << "the hung initialisations ended meanwhile";
  aws_->Release(kHungKey);
  EXPECT_THAT(NotReady(unread, 60s), ::testing::IsEmpty()) << testing::ReadText(log_);
}

// 100 clouds whose account hangs, created first; once their initialisations
// have given way to each other, 80 clouds whose account answers each call
// after 600 ms (an initialisation of about 2 s): every one of the 80 is
// ready before any hung call could have timed out (60 s), those that gave
// way resumed before the hung ones.
TEST_F(Crowd, HealthyCloudsOfASlowAccountAreNotHeldBackByHungOnes) {
  ASSERT_NO_FATAL_FAILURE(StartWorker("slow"));
  ASSERT_TRUE(Serving(60s)) << testing::ReadText(log_);
  aws_->Hold(kHungKey);
  AwsStandin::KeyFaults slow;
  slow.delay = 600ms;
  aws_->SetKeyFaults(kSlowKey, slow);
  for (const std::string& uuid : Names("cc-h-", 100)) Save(AwsCloud(uuid, kHungKey));
  auto gave_way = [&] {
    const std::string text = testing::ReadText(log_);
    int n = 0;
    for (size_t at = text.find("its initialisation gives way after"); at != std::string::npos;
         at = text.find("its initialisation gives way after", at + 1)) {
      ++n;
    }
    return n;
  };
  ASSERT_TRUE(testing::WaitFor([&] { return gave_way() >= 36; }, 60s)) << testing::ReadText(log_);
  const auto created = std::chrono::steady_clock::now();
  const std::vector<std::string> healthy = Names("cc-s-", 80);
  for (const std::string& uuid : healthy) Save(AwsCloud(uuid, kSlowKey));
  const std::vector<std::string> late = NotReady(healthy, 50s);
  EXPECT_THAT(late, ::testing::IsEmpty()) << late.size() << " of 80 not ready";
  const int all_ready_ms = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - created).count());
  RecordProperty("all_ready_ms", all_ready_ms);
  std::cout << (80 - late.size()) << " of 80 ready beside 100 hung, the last at +" << all_ready_ms << " ms\n";
  EXPECT_LE(Threads("kuv-cc-clouds"), 64);
}

// Clouds whose accounts answer a little slower than the give-way's patience
// (1 s), made after 200 clouds whose account hangs: each call answered
// after 1.2 s, or, for clouds with a role to assume, the AssumeRole and
// each call after it answered after 600 ms. A slow cloud's run cut during
// its first call is counted once that call answered, as one that heard
// its account, and a cloud whose account answered in its run is not
// silent: none waits among the hung ones, and all 80 are ready within 30
// s (a hung call would time out after 60 s).
TEST_F(Crowd, ACloudSlowerThanThePatienceIsNotTakenForAHungOne) {
  struct Case {
    const char* name;
    const char* key;
    std::chrono::milliseconds per_call;
    bool role;
  };
  for (const Case& c : {Case{"1.2 s a call", kSlowerKey, 1200ms, false},
                        Case{"a role to assume, 600 ms a call", kRoleKey, 600ms, true}}) {
    SCOPED_TRACE(c.name);
    const std::string tag = c.role ? "role" : "keys";
    ASSERT_NO_FATAL_FAILURE(StartWorker("slower-" + tag));
    ASSERT_TRUE(Serving(60s)) << testing::ReadText(log_);
    aws_->Hold(kHungKey);
    AwsStandin::KeyFaults slow;
    slow.delay = c.per_call;
    aws_->SetKeyFaults(c.key, slow);
    if (c.role) aws_->SetKeyFaults(kAssumedKey, slow);
    const std::vector<std::string> hung = Names("cc-h" + tag + "-", 200);
    for (const std::string& uuid : hung) Save(AwsCloud(uuid, kHungKey));
    ASSERT_TRUE(testing::WaitFor([&] { return aws_->held_calls() >= 64; }, 60s)) << testing::ReadText(log_);
    const auto created = std::chrono::steady_clock::now();
    const std::vector<std::string> slower = Names("cc-s" + tag + "-", 80);
    for (const std::string& uuid : slower) {
      ::Cloud cloud = AwsCloud(uuid, c.key);
      if (c.role) cloud.mutable_aws_configuration()->set_iam_assume_role(kRoleArn);
      Save(cloud);
    }
    const std::vector<std::string> late = NotReady(slower, 30s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - created);
    std::cout << "[" << c.name << "] " << (slower.size() - late.size()) << " of 80 ready, the last at +" << took.count()
              << " ms\n";
    EXPECT_THAT(late, ::testing::IsEmpty()) << late.size() << " of 80 not ready within 30 s";
    aws_->Release(kHungKey);
    testing::KillAndReap(pid_);
    pid_ = -1;
    for (const std::string& uuid : hung) (void)role_->ds->Delete("cloud", uuid);
    for (const std::string& uuid : slower) (void)role_->ds->Delete("cloud", uuid);
  }
}

// Clouds that failed (a management network missing) and whose refreshes
// then hang, more than the refreshes' 64 threads, and one cloud that failed
// the same way and can recover: after a change of the system configuration
// asks every cloud's refresh, the cloud that can recover is ready while the
// hung refreshes are still held, and the refreshes take no more threads
// than before.
TEST_F(Crowd, HungRefreshesHoldBackNoCloudThatCanRecover) {
  for (const int n : {70, 200}) {
    SCOPED_TRACE(std::to_string(n) + " hung refreshes");
    aws_->WithState(Baseline);
    aws_->Release(kHungKey);
    ASSERT_NO_FATAL_FAILURE(StartWorker("refresh-" + std::to_string(n)));
    ASSERT_TRUE(Serving(60s)) << testing::ReadText(log_);
    const std::vector<std::string> hung = Names("cc-r" + std::to_string(n) + "-", n);
    for (const std::string& uuid : hung) Save(AwsCloud(uuid, kHungKey, "subnet-missing"));
    const std::string recover = "cc-z-recover-" + std::to_string(n);
    Save(AwsCloud(recover, kOtherKey, "subnet-mgmt"));
    std::vector<std::string> all = hung;
    all.push_back(recover);
    ASSERT_TRUE(testing::WaitFor(
        [&] {
          for (const std::string& uuid : all) {
            if (AgentLog(uuid).find("Management network for AZ us-west-2a not found") == std::string::npos) {
              return false;
            }
          }
          return true;
        },
        60s))
        << "the clouds did not fail\n"
        << testing::ReadText(log_);
    aws_->WithState([](AwsStandin::State& s) {
      s.subnets.push_back({"subnet-mgmt", "vpc-1", "10.0.2.0/24", kZone, "available", {}});
    });
    aws_->Hold(kHungKey);
    ::SystemConfiguration sys;
    sys.set_uuid("sys-crowd");
    ASSERT_TRUE(role_->ds->Save("systemconfiguration", sys.uuid(), &sys, nullptr).ok());
    absl::Cleanup forget = [&] { (void)role_->ds->Delete("systemconfiguration", sys.uuid()); };
    ASSERT_TRUE(role_->ds->DbNotify("SystemConfiguration", "", sys.uuid(), false, false, false).ok());
    ASSERT_TRUE(testing::WaitFor([&] { return aws_->held_calls() >= 64; }, 60s)) << testing::ReadText(log_);
    EXPECT_TRUE(NotReady({recover}, 40s).empty()) << testing::ReadText(log_);
    EXPECT_GT(aws_->held_calls(), 0);
    EXPECT_LE(Threads("kuv-cc-refresh"), 64);
    aws_->Release(kHungKey);
    testing::KillAndReap(pid_);
    pid_ = -1;
    for (const std::string& uuid : all) (void)role_->ds->Delete("cloud", uuid);
  }
}

// The look-up of the subnet's parking interface fails, once with 400 and
// once through the client's retries with 503, during an allocation: the
// allocation fails with the look-up's cause and no interface is created;
// the next allocation, the look-up answering, uses the parking interface
// there.
TEST_F(Crowd, AFailedParkingLookUpCreatesNoInterface) {
  std::vector<std::string> parked;
  for (int i = 10; i < 54; ++i) parked.push_back("10.0.1." + std::to_string(i));
  aws_->WithState([&](AwsStandin::State& s) {
    s.enis.push_back({"eni-park", "subnet-a1", "vpc-1", "Kuv Parking Network Interface", "02:00:00:00:00:99",
                      "10.0.1.9", parked, {{"Name", "KuvVipParking"}, {"KUVCLOUD_UUID", "cc-park"}}});
  });
  Save(AwsCloud("cc-park", kGoodKey, "subnet-a1"), false);
  ASSERT_NO_FATAL_FAILURE(StartWorker("parking"));
  ASSERT_TRUE(NotReady({"cc-park"}, 60s).empty()) << testing::ReadText(log_);
  auto interfaces = [] {
    int n = 0;
    for (const auto& e : aws_->Snapshot().enis) n += e.subnet == "subnet-a1";
    return n;
  };
  auto allocate = [] {
    ::cc_update_vip_req req;
    req.set_cc_id("cc-park");
    req.set_tenant_uuid("admin");
    req.set_vs_uuid("vs-park");
    req.mutable_new_()->set_vip_subnet("subnet-a1");
    req.mutable_new_()->set_alloc_vip(true);
    return testing::CcCall<::cc_update_vip_rsp>(role_->tq, "cc_update_vip", req);
  };
  // The allocation's look-up of its subnet's parking interface; the
  // cloud's reconcile lists the parking interfaces of every subnet meanwhile,
  // and must not take the fault meant for the allocation.
  auto parking_lookup = [](const AwsStandin::Request& r) {
    bool parking = false, by_subnet = false;
    for (const auto& [name, value] : r.params) {
      parking = parking || value == "KuvVipParking";
      by_subnet = by_subnet || value == "subnet-id";
    }
    return parking && by_subnet;
  };
  const struct {
    const char* name;
    int times, status;
    const char* code;
  } faults[] = {
      {"refused once", 1, 400, "InvalidParameterValue"},
      {"unavailable past the client's retries", 9, 503, "Unavailable"},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.name);
    aws_->ClearRequests();
    aws_->FailNextWhen("DescribeNetworkInterfaces", parking_lookup, f.times, f.code, f.status);
    const ::cc_update_vip_rsp rsp = allocate();
    EXPECT_EQ(rsp.ret_status(), ::SYSERR_FAILURE) << rsp.ShortDebugString();
    EXPECT_THAT(rsp.ret_string(), HasSubstr(f.code));
    EXPECT_TRUE(aws_->Requests("CreateNetworkInterface").empty());
    EXPECT_TRUE(aws_->Requests("AssignPrivateIpAddresses").empty());
    EXPECT_EQ(interfaces(), 1);
  }
  const ::cc_update_vip_rsp rsp = allocate();
  EXPECT_EQ(rsp.ret_status(), ::SYSERR_SUCCESS) << rsp.ShortDebugString();
  EXPECT_EQ(rsp.port_uuid(), "eni-park");
  EXPECT_EQ(interfaces(), 1);
}

}  // namespace
}  // namespace kuv::cc_crowd_test
