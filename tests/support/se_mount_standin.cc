/*
 * Imitates mounting a service engine's files over sshfs without a real mount: Install writes shell
 * scripts named sshfs, mount and fusermount under a root folder. Scripts and class meet only in
 * the files of one state folder, which hold the mount table, a log of each tool's runs, a failure
 * switch and a folder per engine. A mount is a table line plus a "var" link in the mount point,
 * and fusermount takes both away.
 */
#include "tests/support/se_mount_standin.h"

#include <cstdint>
#include <fstream>
#include <sstream>
#include <system_error>

#include "tests/support/process.h"

namespace kuv::testing {
namespace fs = std::filesystem;
namespace {

// Each script starts with: state=<the state folder>
constexpr char kSshfs[] = R"SH(
printf '%s\n' "$*" >> "$state/sshfs.runs"
[ -e "$state/sshfs.fail" ] && { echo "sshfs: failing as told" >&2; exit 1; }
target=""; point=""; next=0
for a in "$@"; do
  if [ "$next" = 1 ]; then point="$a"; next=0; fi
  case "$a" in *@*:/) target="$a"; next=1 ;; esac
done
host=${target#*@}; host=${host%:/}; host=${host#[}; host=${host%]}
if [ -z "$host" ] || [ ! -d "$state/se/$host" ]; then
  echo "read: Connection reset by peer" >&2; exit 1
fi
[ -d "$point" ] || { echo "fuse: bad mount point \`$point': No such file or directory" >&2; exit 1; }
# A mount shadows what the point held, a link left by an earlier run included.
ln -sfn "$state/se/$host/var" "$point/var" || exit 1
flock "$state/lock" sh -c 'printf "%s on %s type fuse.sshfs (ro,nosuid,nodev,relatime,user_id=0,group_id=0,allow_other)\n" "$1" "$2" >> "$3"' sh "$target" "$point" "$state/mtab"
)SH";

// The proc line is printed but is not in the table file, so MountPoints does not return it.
constexpr char kMount[] = R"SH(
printf '%s\n' "$*" >> "$state/mount.runs"
echo "proc on /proc type proc (rw,nosuid,nodev,noexec,relatime)"
cat "$state/mtab"
)SH";

// Drops every table line whose mount point equals the argument exactly, and fails if there was
// none. The table is rewritten under the lock that sshfs appends under; otherwise a mount made
// between awk and mv would be lost. Only a link named var is removed, so a real folder of that
// name stays.
constexpr char kFusermount[] = R"SH(
printf '%s\n' "$*" >> "$state/fusermount.runs"
[ "$1" = "-u" ] && [ -n "$2" ] || { echo "fusermount: usage" >&2; exit 1; }
point=$2
flock "$state/lock" sh -c '
  awk -v p="$1" "{ s = index(\$0, \" on \"); t = index(\$0, \" type \");
                   if (s && t && substr(\$0, s + 4, t - s - 4) == p) { found = 1; next } print }
                 END { exit !found }" "$2/mtab" > "$2/mtab.new"
  found=$?
  mv "$2/mtab.new" "$2/mtab"
  exit $found' sh "$point" "$state" || { echo "fusermount: entry for $point not found in /etc/mtab" >&2; exit 1; }
[ -L "$point/var" ] && rm "$point/var"
exit 0
)SH";

// The state path goes between single quotes, so spaces and dollar signs are taken literally, but
// the path must not contain a single quote.
bool WriteScript(const fs::path& path, const fs::path& state, const char* body, std::string* error) {
  return InstallScript(path, "#!/bin/sh\n# Test stand-in.\nstate='" + state.string() + "'\n" + body, error);
}

// A missing file gives an empty list, so a tool that has not run since Reset shows no runs.
std::vector<std::string> Lines(const fs::path& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Lowest byte first whatever the host's byte order: 0xa1b2c3d4 is written as d4 c3 b2 a1.
void Put32(std::string* s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void Put16(std::string* s, uint16_t v) {
  for (int i = 0; i < 2; ++i) s->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

std::unique_ptr<SeMountStandin> SeMountStandin::Install(const fs::path& root, std::string* error) {
  const fs::path state = root / "se-standin";
  std::error_code ec;
  fs::create_directories(state / "se", ec);
  if (ec) {
    *error = "cannot make " + state.string() + ": " + ec.message();
    return nullptr;
  }
  if (!WriteScript(root / "usr/bin/sshfs", state, kSshfs, error) ||
      !WriteScript(root / "usr/bin/mount", state, kMount, error) ||
      !WriteScript(root / "usr/bin/fusermount", state, kFusermount, error)) {
    return nullptr;
  }
  std::unique_ptr<SeMountStandin> s(new SeMountStandin(state));
  // Creates the empty table that mount and fusermount read, and clears what an earlier install in
  // the same root left in the logs and the switch.
  s->Reset();
  return s;
}

// Creating the folder is what makes the engine reachable: the sshfs script answers "Connection
// reset by peer" for a host without one. Files already there are kept.
fs::path SeMountStandin::SeRoot(const std::string& local_ip) const {
  const fs::path p = state_ / "se" / local_ip;
  fs::create_directories(p / "var");
  return p;
}

fs::path SeMountStandin::SePcapDir(const std::string& local_ip) const {
  const fs::path p = SeRoot(local_ip) / "var/lib/kuv/log/pcap";
  fs::create_directories(p);
  return p;
}

// One string per run, its arguments joined by spaces. Failed runs count too, because each script
// logs before it checks anything.
std::vector<std::string> SeMountStandin::Runs(const std::string& tool) const {
  return Lines(state_ / (tool + ".runs"));
}

std::vector<std::string> SeMountStandin::MountPoints() const {
  std::vector<std::string> out;
  for (const std::string& line : Lines(state_ / "mtab")) {
    const size_t on = line.find(" on ");
    const size_t type = line.find(" type ");
    // The 4 is the length of " on ". In "x on /mnt/a type fuse", on is 1 and type is 11, so 6
    // characters from position 5 give "/mnt/a".
    if (on != std::string::npos && type != std::string::npos && type > on) out.push_back(line.substr(on + 4, type - on - 4));
  }
  return out;
}

// Adds the table line only, with no var link at the point.
void SeMountStandin::AddTableEntry(const std::string& what, const std::string& point) {
  std::ofstream(state_ / "mtab", std::ios::app) << what << " on " << point << " type fuse.sshfs (ro,allow_other)\n";
}

void SeMountStandin::FailSshfs(bool fail) {
  std::error_code ec;
  if (fail) {
    std::ofstream(state_ / "sshfs.fail") << "fail\n";
  } else {
    fs::remove(state_ / "sshfs.fail", ec);
  }
}

// Leaves the engines' folders and any var links in mount points; a later sshfs run replaces such a
// link.
void SeMountStandin::Reset() {
  std::error_code ec;
  for (const char* tool : {"sshfs", "mount", "fusermount"}) fs::remove(state_ / (std::string(tool) + ".runs"), ec);
  fs::remove(state_ / "sshfs.fail", ec);
  std::ofstream(state_ / "mtab", std::ios::trunc);
}

// The header takes 24 bytes and each packet 16 + 60, so two packets give 176 bytes; zero packets
// give a header alone.
std::string PcapFile(int packets, uint32_t first_second) {
  std::string f;
  Put32(&f, 0xa1b2c3d4);  // magic, microsecond stamps
  Put16(&f, 2);
  Put16(&f, 4);
  Put32(&f, 0);      // zone
  Put32(&f, 0);      // accuracy
  Put32(&f, 65535);  // snapshot length
  Put32(&f, 1);      // Ethernet
  for (int i = 0; i < packets; ++i) {
    std::string frame(60, '\0');
    frame[12] = 0x08;  // IPv4 ether type; the rest zero
    // Tells the frames apart by their last byte, which repeats after 256 packets.
    frame[59] = static_cast<char>(i);
    // Stamps are one second apart: from 100, three packets get 100, 101 and 102.
    Put32(&f, first_second + static_cast<uint32_t>(i));
    Put32(&f, 0);
    // Captured and original length are equal, so no frame reads as cut short.
    Put32(&f, static_cast<uint32_t>(frame.size()));
    Put32(&f, static_cast<uint32_t>(frame.size()));
    f += frame;
  }
  return f;
}

}  // namespace kuv::testing
