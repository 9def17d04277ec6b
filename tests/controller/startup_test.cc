// Start-up of the kuv-worker program, run as a child process.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "absl/strings/str_split.h"
#include "tests/support/process.h"

namespace {

// Runs the worker with --logtostderr and the words of args.
kuv::testing::ProcessResult RunWorker(const std::string& args) {
  std::vector<std::string> argv = {KUV_WORKER_BIN, "--logtostderr"};
  for (absl::string_view word : absl::StrSplit(args, ' ', absl::SkipEmpty())) argv.emplace_back(word);
  return kuv::testing::RunProcess(argv);
}

TEST(WorkerStartup, EmptyOrMissingWorkerUuidEndsTheProcess) {
  for (const char* args : {"", "--worker_uuid= --worker_type=test", "--worker_type=client"}) {
    SCOPED_TRACE(args);
    const kuv::testing::ProcessResult r = RunWorker(args);
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_THAT(r.output, ::testing::HasSubstr("Controller process needs a non-empty worker UUID"));
    EXPECT_THAT(r.output, ::testing::Not(::testing::HasSubstr("Starting controller process")));
  }
}

}  // namespace
