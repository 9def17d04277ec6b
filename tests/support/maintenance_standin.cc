#include "tests/support/maintenance_standin.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include "tests/support/process.h"

namespace kuv::testing {
namespace {

constexpr char kScript[] = R"(#!/bin/sh
# Stand-in of the cluster maintenance program (tests).
dir=$(dirname "$0")
printf '%s %s\n' "$#" "$*" >> "$dir/maintenance.args"
while [ -e "$dir/maintenance.hold" ]; do sleep 0.02; done
code=0
if [ -r "$dir/maintenance.exit" ]; then code=$(cat "$dir/maintenance.exit"); fi
exit "$code"
)";

}  // namespace

std::unique_ptr<MaintenanceStandin> MaintenanceStandin::Install(const std::filesystem::path& path,
                                                                std::string* error) {
  if (!InstallScript(path, kScript, error)) return nullptr;
  std::unique_ptr<MaintenanceStandin> s(new MaintenanceStandin(path));
  std::error_code ec;
  std::filesystem::remove(s->File("maintenance.args"), ec);
  std::filesystem::remove(s->File("maintenance.hold"), ec);
  std::filesystem::remove(s->File("maintenance.exit"), ec);
  return s;
}

void MaintenanceStandin::SetExitStatus(int status) {
  std::ofstream(File("maintenance.exit"), std::ios::trunc) << status << "\n";
}

void MaintenanceStandin::Hold() { std::ofstream(File("maintenance.hold"), std::ios::trunc) << "hold\n"; }

void MaintenanceStandin::Release() {
  std::error_code ec;
  std::filesystem::remove(File("maintenance.hold"), ec);
}

std::vector<std::string> MaintenanceStandin::Runs() const {
  std::vector<std::string> runs;
  std::ifstream in(File("maintenance.args"));
  for (std::string line; std::getline(in, line);) runs.push_back(line);
  return runs;
}

}  // namespace kuv::testing
