// The tests' own temporary folder. GoogleTest's TempDir() is the shared
// temporary folder unless TEST_TMPDIR names another, and the tests make
// names of their own there (a word and their pid), as root too: any other
// user can make such a name first, a link to a file of root's or a folder
// of theirs. So a test process that finds no TEST_TMPDIR makes a folder of
// its own there before its tests run (MakeTestDir: mkdtemp, gone at its
// exit and with the sweep after a crash; mode 0755, so that the other users
// the tests play pass it, and make nothing in it) and names it TEST_TMPDIR,
// for itself and what it starts.
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "tests/support/servers.h"

namespace {

const bool kPrivateTemp = [] {
  const char* given = std::getenv("TEST_TMPDIR");
  if (given != nullptr && *given != '\0') return false;
  std::string error;
  const std::string dir = kuv::testing::MakeTestDir("kuv-stack-", &error);
  if (dir.empty() || ::chmod(dir.c_str(), 0755) != 0) return false;
  return ::setenv("TEST_TMPDIR", dir.c_str(), 1) == 0;
}();

}  // namespace
