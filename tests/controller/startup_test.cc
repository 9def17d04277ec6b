// Start-up of the kuv-worker program, run as a child process.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace {

struct WorkerRun {
  int status;
  std::string output;  // standard error and standard output
};

WorkerRun RunWorker(const std::string& args) {
  const std::string cmd = std::string(KUV_WORKER_BIN) + " --logtostderr " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  WorkerRun r{-1, {}};
  if (p == nullptr) return r;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.output.append(buf.data(), n);
  const int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

TEST(WorkerStartup, EmptyOrMissingWorkerUuidEndsTheProcess) {
  for (const char* args : {"", "--worker_uuid= --worker_type=test", "--worker_type=client"}) {
    SCOPED_TRACE(args);
    const WorkerRun r = RunWorker(args);
    EXPECT_EQ(r.status, 255);
    EXPECT_THAT(r.output, ::testing::HasSubstr("Controller process needs a non-empty worker UUID"));
    EXPECT_THAT(r.output, ::testing::Not(::testing::HasSubstr("Starting controller process")));
  }
}

}  // namespace
