/*
 * Installs a shell script in place of the tool and talks to it only through small files in one
 * folder. SetMode and SetEcho write files the script reads when it runs; Runs, LastTool and
 * LastCrl read those the script writes. No process handle is held, so the script can be started by
 * any process.
 */
#include "tests/support/crl_tool_standin.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include "tests/support/process.h"

namespace kuv::testing {
namespace {

// The control folder is written into the script between single quotes.
constexpr char kScriptHead[] = "#!/bin/sh\n# Stand-in of the controller's CRL tool (tests).\ndir='";
// The mode is read afresh on each run, so a change applies from the next start; with no mode file
// it echoes. printf '%s' adds no newline, which keeps the recorded arguments exact. exec puts
// sleep in the shell's own process, so killing that pid ends the wait. An unknown mode exits 2.
constexpr char kScriptBody[] = R"('
printf '%s' "$1" > "$dir/tool"
printf '%s' "$2" > "$dir/crl"
echo run >> "$dir/runs"
mode=echo
if [ -r "$dir/mode" ]; then mode=$(cat "$dir/mode"); fi
case "$mode" in
  echo) printf '%s' "$2"; if [ -r "$dir/echo" ]; then cat "$dir/echo"; fi; exit 0 ;;
  fail) exit 1 ;;
  garbage) printf 'this is not a CRL\n'; exit 0 ;;
  empty) exit 0 ;;
  hang) exec sleep 3600 ;;
esac
exit 2
)";

// A file that is missing reads as an empty string.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream is closed at the end of the statement, so the bytes are written out before
// the caller goes on.
void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace

std::unique_ptr<CrlToolStandin> CrlToolStandin::Install(const std::filesystem::path& path,
                                                        const std::filesystem::path& dir, std::string* error) {
  // A quote would end the script's single-quoted dir value early.
  if (dir.string().find('\'') != std::string::npos) {
    *error = "the control folder " + dir.string() + " holds a quote";
    return nullptr;
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    *error = "cannot make " + dir.string() + ": " + ec.message();
    return nullptr;
  }
  if (!InstallScript(path, std::string(kScriptHead) + dir.string() + kScriptBody, error)) return nullptr;
  std::unique_ptr<CrlToolStandin> s(new CrlToolStandin(dir));
  // A folder used before may hold old records and settings; removing them starts at zero runs in
  // echo mode.
  s->Clear();
  for (const char* name : {"mode", "echo"}) std::filesystem::remove(s->File(name), ec);
  return s;
}

void CrlToolStandin::SetMode(Mode mode) {
  const char* text = "echo";
  switch (mode) {
    case Mode::kEcho: text = "echo"; break;
    case Mode::kFail: text = "fail"; break;
    case Mode::kGarbage: text = "garbage"; break;
    case Mode::kEmpty: text = "empty"; break;
    case Mode::kHang: text = "hang"; break;
  }
  WriteFile(File("mode"), text);
}

void CrlToolStandin::SetEcho(const std::string& appended) { WriteFile(File("echo"), appended); }

void CrlToolStandin::Clear() {
  std::error_code ec;
  for (const char* name : {"runs", "tool", "crl"}) std::filesystem::remove(File(name), ec);
}

int CrlToolStandin::Runs() const {
  std::ifstream in(File("runs"));
  int n = 0;
  // One line per run: three runs give 3, and a missing file gives 0.
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

std::string CrlToolStandin::LastTool() const { return ReadFile(File("tool")); }
std::string CrlToolStandin::LastCrl() const { return ReadFile(File("crl")); }

}  // namespace kuv::testing
