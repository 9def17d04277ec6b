// kuv-worker: one controller worker process in the role its command line names.

#include <gflags/gflags.h>
#include <glog/logging.h>
#include <google/protobuf/stubs/common.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "controller/texts.h"
#include "infra/logging.h"

DEFINE_string(worker_uuid, "", "Unique worker UUID for the controller process");
DEFINE_string(worker_type, "", "Worker Type for the controller process");

namespace {

constexpr int kLogFileMiB = 30;

// Flushes the levelled log every second for the life of the process.
void FlushLogs(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  while (!cv.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; })) {
    google::FlushLogFiles(google::GLOG_INFO);
  }
}

}  // namespace

int main(int argc, char** argv) {
  GOOGLE_PROTOBUF_VERIFY_VERSION;
  FLAGS_max_log_size = kLogFileMiB;
  gflags::ParseCommandLineFlags(&argc, &argv, true);
  google::InitGoogleLogging(argv[0]);
  kuv::infra::RouteProtobufLog();

  std::jthread flusher(FlushLogs);
  struct FlushOnExit {
    ~FlushOnExit() { google::FlushLogFiles(google::GLOG_INFO); }
  } flush_on_exit;

  if (FLAGS_worker_uuid.empty()) kuv::infra::Fatal(kuv::controller::kNeedsWorkerUuid);
  LOG(INFO) << kuv::controller::kStarting << FLAGS_worker_uuid;
  LOG(INFO) << "Processors available: " << std::thread::hardware_concurrency();

  // No role service is built into this worker yet, so every worker type is
  // one it cannot run.
  kuv::infra::Fatal(kuv::controller::kNeedsWorkerType);
}
