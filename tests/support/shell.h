// Running the project's scripts from a test.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <string>

namespace kuv::testing {

// Runs cmd through the shell; its exit status, or -1 when it did not exit.
inline int Sh(const std::string& cmd) {
  const int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace kuv::testing
