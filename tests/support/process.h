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

// Runs argv[0] (searched in PATH when it holds no '/') with argv, through
// infra's RunCaptured (standard input /dev/null, a process group of its own).
// A program still running after limit is killed with its group and its
// output so far is returned with exit_code -1 and a note at the end.
ProcessResult RunProcess(const std::vector<std::string>& argv,
                         std::chrono::milliseconds limit = std::chrono::seconds(120));

// The text of a file (a program's log, a file it wrote); "" when it cannot
// be read.
std::string ReadText(const std::filesystem::path& path);

// Waits until the file holds `text` (a line a program logs when it gets
// somewhere), at most `limit`.
bool WaitForText(const std::filesystem::path& path, std::string_view text, std::chrono::milliseconds limit);

// Writes an executable script (mode 0750) at path, making its folders and
// replacing what was there (a link is replaced, never written through); the
// stand-in tools of the tests. False with *error set when it cannot.
bool InstallScript(const std::filesystem::path& path, std::string_view text, std::string* error);

}  // namespace kuv::testing
