// Running a program from a test: an argument list handed to the program
// directly (no shell), its standard output and standard error captured
// together, and a time limit after which it is killed.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kuv::testing {

struct ProcessResult {
  int exit_code = -1;  // -1: could not start, killed by a signal, or timed out
  std::string output;  // standard output and standard error, interleaved
};

// Runs argv[0] (searched in PATH when it holds no '/') with argv. Standard
// input is /dev/null. A program still running after limit is killed and its
// output so far is returned with exit_code -1 and a note at the end.
ProcessResult RunProcess(const std::vector<std::string>& argv,
                         std::chrono::milliseconds limit = std::chrono::seconds(120));

// Writes an executable script (mode 0750) at path, making its folders and
// replacing what was there (a link is replaced, never written through); the
// stand-in tools of the tests. False with *error set when it cannot.
bool InstallScript(const std::filesystem::path& path, std::string_view text, std::string* error);

}  // namespace kuv::testing
