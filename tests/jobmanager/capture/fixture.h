// Shared by the tests of the SE capture helpers: the worker's stores (real
// redis servers with the project's scripts, reached through the process's
// own datastore), PostgreSQL with the model tables and the reference cache,
// all under one test root that also holds the stand-ins of sshfs, mount and
// fusermount and a link to the real mergecap. Each test uses virtual
// service and SE names of its own, so tests share the stores.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "analytics_profile.pb.h"
#include "application_profile.pb.h"
#include "cloud_objects.pb.h"
#include "debug_se.pb.h"
#include "infra/datastore.h"
#include "infra/db.h"
#include "infra/db_cache.h"
#include "infra/ext_services.h"
#include "infra/paths.h"
#include "infra/redis_client.h"
#include "infra/run_tool.h"
#include "models/model.h"
#include "models/startup.h"
#include "models/table_sql.h"
#include "protobuf-ext/registry.h"
#include "se_group_runtime.pb.h"
#include "secure_channel.pb.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"
#include "tests/support/process_db.h"
#include "tests/support/refcache_server.h"
#include "tests/support/se_mount_standin.h"
#include "tests/support/servers.h"
#include "tests/support/worker_stack.h"
#include "vs.pb.h"

namespace kuv::capture_test {

namespace fs = std::filesystem;

using testing::ReadText;

class CaptureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (stack_ != nullptr) return;
    ext::Init();
    infra::InstallExtServices();
    models::Init();

    std::string err;
    stack_ = testing::WorkerStack::Start("se-capture", &err).release();
    ASSERT_NE(stack_, nullptr) << err;
    const fs::path root = stack_->root();
    fs::create_directories(root / "mnt/serviceengine");
    infra::SetRootPrefixForTest(root.string());
    // The process's datastore finds its stores as a worker does.
    for (const std::string& e : stack_->Env()) {
      if (e.rfind("KUV_PORT_", 0) != 0) continue;
      const size_t eq = e.find('=');
      ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }

    testing::ModelDb db;
    ASSERT_NO_FATAL_FAILURE(testing::StartModelDb(root, &db));
    pg_ = db.pg;
    refcache_ = db.refcache;
    cache_client_ = new std::shared_ptr<infra::RedisClient>(db.cache_client);
    // The cloud and profiles a virtual service refers to by default.
    Cloud cloud;
    cloud.set_uuid("Default-Cloud");
    cloud.set_name("Default-Cloud");
    cloud.set_vtype(CLOUD_NONE);
    cloud.set_tenant_uuid("admin");
    SaveRow("Cloud", &cloud);
    ApplicationProfile http;
    http.set_uuid("applicationprofile-http-capture");
    http.set_name("System-HTTP");
    http.set_type(APPLICATION_PROFILE_TYPE_HTTP);
    http.set_tenant_uuid("admin");
    SaveRow("ApplicationProfile", &http);
    ASSERT_TRUE(pg_->RunSql("INSERT INTO api_networkprofile (uuid, name, tenant_ref_id) SELECT "
                            "'networkprofile-tcp-capture', 'System-TCP-Proxy', id FROM api_tenant WHERE uuid = 'admin'",
                            &err))
        << err;
    AnalyticsProfile analytics;
    analytics.set_uuid("analyticsprofile-capture");
    analytics.set_name("System-Analytics-Profile");
    analytics.set_tenant_uuid("admin");
    SaveRow("AnalyticsProfile", &analytics);

    standin_ = testing::SeMountStandin::Install(root, &err).release();
    ASSERT_NE(standin_, nullptr) << err;
    if (fs::exists("/usr/bin/mergecap")) fs::create_symlink("/usr/bin/mergecap", root / "usr/bin/mergecap");
  }

  void SetUp() override {
    ASSERT_NE(standin_, nullptr) << "the test stack did not start";
    standin_->Reset();
  }

  static fs::path Root() { return stack_->root(); }
  static std::string MountDir(const std::string& se) { return (Root() / "mnt/serviceengine" / se).string(); }
  static bool HaveMergecap() { return fs::exists("/usr/bin/mergecap") && fs::exists("/usr/bin/capinfos"); }

  // A name no other test uses.
  static std::string Fresh(const std::string& kind) {
    static std::atomic<int> n{0};
    return kind + "-" + std::to_string(getpid()) + "-" + std::to_string(++n);
  }

  // Stores a message as a row of its model, committed.
  static void SaveRow(const std::string& model, google::protobuf::Message* pb) {
    const models::ModelSpec* spec = models::FindModelSpec(model);
    ASSERT_NE(spec, nullptr) << model;
    models::Model m(*spec);
    auto db = infra::GetDb();
    ASSERT_NE(db, nullptr);
    auto txn = db->Begin();
    ASSERT_TRUE(txn.ok()) << txn.status();
    infra::DbCache cache(*cache_client_);
    auto saved = m.Save(*txn, cache, false, pb, nullptr, false, true);
    ASSERT_TRUE(saved.ok()) << saved.status();
    ASSERT_TRUE(txn->Commit().ok());
  }

  // A virtual service (and its debug twin unless debug is false) with the
  // given capture duration in minutes.
  static VirtualService MakeVs(const std::string& uuid, uint32_t duration_minutes = 0, bool debug = true) {
    VirtualService vs;
    vs.set_uuid(uuid);
    vs.set_name("name-of-" + uuid);
    vs.set_tenant_uuid("admin");
    SaveRow("VirtualService", &vs);
    if (debug) MakeDebugVs(uuid, duration_minutes);
    return vs;
  }
  // The debug twin of virtual service uuid alone.
  static void MakeDebugVs(const std::string& uuid, uint32_t duration_minutes) {
    DebugVirtualService d;
    d.set_uuid(uuid);
    d.set_name("name-of-" + uuid);
    d.set_tenant_uuid("admin");
    d.set_capture(true);
    d.mutable_capture_params()->set_duration(duration_minutes);
    SaveRow("DebugVirtualService", &d);
  }

  // The SE's secure-channel record, holding local_ip.
  static void SetSeAddress(const std::string& se, const std::string& local_ip) {
    SecureChannelMapping m;
    m.set_uuid(se);
    m.set_name(se);
    m.set_local_ip(local_ip);
    auto ds = infra::GetDatastore();
    ASSERT_TRUE(ds->Save("securechannelmapping", se, &m, nullptr).ok());
  }

  // The reference cache's SE children of a virtual service.
  static void PlaceOn(const std::string& vs, const std::vector<std::string>& ses) {
    std::vector<std::string> cmd = {"dbcache.set_refs", "virtualservice", vs, "1", "serviceengine",
                                    std::to_string(ses.size())};
    cmd.insert(cmd.end(), ses.begin(), ses.end());
    auto r = (*cache_client_)->Do(cmd);
    ASSERT_TRUE(r.ok()) << r.status();
  }

  // An SE reached at ip whose fixture is ready, placed for a virtual service
  // by the caller.
  static std::string MakeSe(const std::string& ip) {
    const std::string se = Fresh("se");
    SetSeAddress(se, ip);
    standin_->SePcapDir(ip);
    return se;
  }

  static void WriteFile(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  static void WriteProgress(const std::string& ip, const std::string& name, uint32_t captured, uint32_t configured,
                            uint64_t start_time) {
    DebugVirtualServiceCaptureMetadata m;
    m.set_captured_num_pkts(captured);
    m.set_configured_num_pkts(configured);
    if (start_time != 0) m.set_start_time(start_time);
    WriteFile(standin_->SePcapDir(ip) / name, m.SerializeAsString());
  }
  static void WritePcap(const std::string& ip, const std::string& name, int packets) {
    WriteFile(standin_->SePcapDir(ip) / name, testing::PcapFile(packets));
  }

  // The packet count of a capture file, by capinfos; -1 when it cannot tell.
  static int CountPackets(const std::string& path) {
    auto run = infra::RunTool("/usr/bin/capinfos", {"-M", "-c", path}, std::chrono::seconds(30));
    if (!run.ok() || run->exit_status != 0) return -1;
    const size_t colon = run->output.rfind("Number of packets:");
    if (colon == std::string::npos) return -1;
    return std::atoi(run->output.c_str() + colon + 18);
  }

  static inline testing::WorkerStack* stack_ = nullptr;
  static inline testing::PostgresServer* pg_ = nullptr;
  static inline testing::RefCacheServer* refcache_ = nullptr;
  static inline std::shared_ptr<infra::RedisClient>* cache_client_ = nullptr;
  static inline testing::SeMountStandin* standin_ = nullptr;
};

}  // namespace kuv::capture_test
