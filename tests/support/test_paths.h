#pragma once
// Where the tests find the source tree, their data and the worker binary.
// The paths live in one generated object of the test support library rather
// than in every test's compile line, so that a test object compiled in one
// checkout is the same object in another (the compiler cache reuses it).

namespace kuv::testing::paths {
extern const char* const kSourceDir;
extern const char* const kTestDataDir;
extern const char* const kWorkerBin;
// The library that stands in for a system out of threads (LD_PRELOAD).
extern const char* const kThreadLimitLib;
// The library that makes a process's wall clock step (LD_PRELOAD).
extern const char* const kClockStepLib;
}  // namespace kuv::testing::paths

#ifndef KUV_SOURCE_DIR
#define KUV_SOURCE_DIR (::kuv::testing::paths::kSourceDir)
#endif
#ifndef KUV_TEST_DATA_DIR
#define KUV_TEST_DATA_DIR (::kuv::testing::paths::kTestDataDir)
#endif
#ifndef KUV_WORKER_BIN
#define KUV_WORKER_BIN (::kuv::testing::paths::kWorkerBin)
#endif
