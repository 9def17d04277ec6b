#include "utils/debug_se_utils.h"

#include <fcntl.h>
#include <glog/logging.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "absl/cleanup/cleanup.h"
#include "absl/status/statusor.h"
#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "infra/datastore.h"
#include "infra/db_cache.h"
#include "infra/paths.h"
#include "infra/run_tool.h"
#include "se_group_runtime.pb.h"
#include "utils/json_string.h"
#include "utils/log_safe.h"
#include "utils/se_sshfs.h"
#include "utils/stored_object.h"
#include "utils/texts.h"
#include "vs.pb.h"

namespace kuv::utils {
namespace {

namespace fs = std::filesystem;

constexpr char kSeGroupTable[] = "serviceenginegroup";
constexpr char kServiceEngineModel[] = "ServiceEngine";

// A list in the "[a b c]" form of the log lines; the items, which name
// SEs' files and uuids, escaped.
std::string ListText(const std::vector<std::string>& items) {
  std::vector<std::string> shown;
  shown.reserve(items.size());
  for (const std::string& i : items) shown.push_back(LogSafe(i));
  return absl::StrCat("[", absl::StrJoin(shown, " "), "]");
}

// The names in dir that begin with `prefix` and, after it, hold `infix`
// (the glob "<prefix>*<infix>*"; with `at_end`, end in it: "<prefix>*<infix>"),
// as full paths in name order. Only regular files are listed, tested without
// following links: a link on an SE's mount is resolved on the controller, so
// it could hand this capture another service's merged capture or another
// SE's files. Other entries are logged and passed over. A directory that
// cannot be read lists nothing.
std::vector<std::string> Matching(const std::string& dir, std::string_view prefix, std::string_view infix,
                                  bool at_end) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const std::string_view rest = std::string_view(name).substr(prefix.size());
    if (at_end ? !rest.ends_with(infix) : rest.find(infix) == std::string_view::npos) continue;
    struct stat st;
    const std::string path = absl::StrCat(dir, "/", name);
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) continue;
    if (!S_ISREG(st.st_mode)) {
      LOG(WARNING) << absl::StrFormat(texts::kSeFileNotRegular, LogSafe(path));
      continue;
    }
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  for (auto& n : names) n = absl::StrCat(dir, "/", n);
  return names;
}

// A progress record of an SE: a regular file (not followed through a link)
// of at most kSeProgressLimit bytes; anything else is an error.
absl::StatusOr<std::string> ReadProgressFile(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return absl::ErrnoToStatus(errno, "open");
  absl::Cleanup close_fd = [fd] { ::close(fd); };
  struct stat st;
  if (::fstat(fd, &st) != 0) return absl::ErrnoToStatus(errno, "stat");
  if (!S_ISREG(st.st_mode)) return absl::FailedPreconditionError("not a regular file");
  // One byte beyond the limit tells a record that is too large, whatever
  // size the file claims.
  std::string out(kSeProgressLimit + 1, '\0');
  size_t len = 0;
  while (len < out.size()) {
    const ssize_t n = ::read(fd, out.data() + len, out.size() - len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return absl::ErrnoToStatus(errno, "read");
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  if (len > kSeProgressLimit) {
    return absl::OutOfRangeError(absl::StrFormat("larger than %d bytes", kSeProgressLimit));
  }
  out.resize(len);
  return out;
}

std::string SePcapDir(const std::string& mount_dir) { return absl::StrCat(mount_dir, kSePcapDir); }

// RFC 3339 in the controller's local time, whole seconds, with the offset
// ("Z" for UTC).
std::string LocalRfc3339(absl::Time t) {
  const absl::TimeZone local = absl::LocalTimeZone();
  if (local.At(t).offset == 0) return absl::FormatTime("%Y-%m-%dT%H:%M:%SZ", t, local);
  return absl::FormatTime("%Y-%m-%dT%H:%M:%S%Ez", t, local);
}

// Writes the merge's metadata: {"name": ..., "timestamp": ...}, mode 0644.
absl::Status WriteMeta(const std::string& path, const std::string& vs_name, absl::Time when) {
  std::string text = "{\"name\":";
  AppendJsonString(vs_name, JsonEscapes::kHtmlSafe, &text);
  text += ",\"timestamp\":";
  AppendJsonString(LocalRfc3339(when), JsonEscapes::kHtmlSafe, &text);
  text += "}";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return absl::ErrnoToStatus(errno, "open");
  absl::Status result;
  if (::fchmod(fd, 0644) != 0) result = absl::ErrnoToStatus(errno, "chmod");
  size_t done = 0;
  while (result.ok() && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) result = absl::ErrnoToStatus(errno, "write");
    else done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && result.ok()) result = absl::ErrnoToStatus(errno, "close");
  return result;
}

// Makes the merged capture's file before mergecap writes it, so that it is
// never readable by others (it holds customer traffic): mergecap truncates a
// file that exists and keeps its mode.
bool PrepareCaptureFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) return false;
  (void)::fchmod(fd, 0640);
  ::close(fd);
  return true;
}

}  // namespace

std::vector<std::string> VsSeList(const VirtualService& vs) {
  std::vector<std::string> ses;
  if (vs.east_west_placement()) {
    ServiceEngineGroupRuntime runtime;
    std::unique_ptr<infra::Datastore> ds = infra::GetDatastore();
    (void)ds->Get(kSeGroupTable, vs.se_group_uuid(), nullptr, &runtime);
    ses.assign(runtime.up_se().begin(), runtime.up_se().end());
    return ses;
  }
  infra::DbCache cache = infra::GetDbCache();
  auto refs = cache.GetChildren(vs.uuid(), vs, {kServiceEngineModel});
  if (!refs.ok()) {
    LOG(ERROR) << absl::StrFormat(texts::kChildRefsError, LogSafe(vs.uuid()));
    return ses;
  }
  for (const infra::ModelRef& r : *refs) ses.push_back(r.GetUuid());
  return ses;
}

uint64_t CapturePercent(uint64_t captured, uint64_t configured, uint32_t duration_minutes, int64_t elapsed_seconds) {
  if (configured != 0) return captured * 100 / configured;
  if (duration_minutes == 0) return 0;
  const int64_t durations = elapsed_seconds / (static_cast<int64_t>(duration_minutes) * 60);
  // More than one whole duration; compared without scaling, which would
  // overflow for the far-off start times an SE may write.
  return durations > 1 ? 100 : 0;
}

void CaptureTotals::Add(std::string_view record) {
  DebugVirtualServiceCaptureMetadata meta;
  if (!meta.ParseFromArray(record.data(), static_cast<int>(record.size()))) meta.Clear();
  captured += meta.captured_num_pkts();
  configured += meta.configured_num_pkts();
  if (!start_seen) {
    start_seen = true;
    start = meta.start_time();
  }
}

int64_t CaptureTotals::ElapsedAt(int64_t now) const {
  // The record's unsigned seconds are taken as signed, as the SE counts
  // them; the difference stops at the limits instead of overflowing.
  int64_t elapsed = 0;
  if (__builtin_sub_overflow(now, static_cast<int64_t>(start), &elapsed)) {
    elapsed = static_cast<int64_t>(start) < 0 ? INT64_MAX : INT64_MIN;
  }
  return elapsed;
}

void FillCaptureProgress(const CaptureTotals& totals, uint32_t duration_minutes, int64_t elapsed_seconds,
                         DebugVirtualServiceCaptureProgress* progress) {
  // The field holds 32 bits: a percentage beyond them reads as the largest
  // it holds, never as its low bits (4,294,967,300 % would read as 4 %).
  const uint64_t percent = CapturePercent(totals.captured, totals.configured, duration_minutes, elapsed_seconds);
  progress->set_progress_percent(static_cast<uint32_t>(std::min<uint64_t>(percent, UINT32_MAX)));
  progress->set_captured_num_pkts(static_cast<uint32_t>(totals.captured));
  progress->set_max_num_pkts(static_cast<uint32_t>(totals.configured));
  progress->set_time_elapsed(static_cast<uint32_t>(elapsed_seconds));
  progress->set_duration_configured(duration_minutes);
}

std::unique_ptr<DebugVirtualServiceCaptureProgress> GetDebugVsCaptureProgress(std::string_view vs_uuid) {
  // The uuid names files on the SEs below.
  if (!IsSafeObjectId(vs_uuid)) {
    LOG(ERROR) << absl::StrFormat(texts::kVsBadUuid, LogSafe(vs_uuid));
    return nullptr;
  }
  auto debug_vs = ReadStored<DebugVirtualService>("DebugVirtualService", vs_uuid);
  if (!debug_vs.ok()) {
    LOG(INFO) << absl::StrFormat(texts::kDebugVsNotFound, LogSafe(vs_uuid));
    return nullptr;
  }
  auto vs = ReadStored<VirtualService>("VirtualService", vs_uuid);
  if (!vs.ok()) {
    LOG(INFO) << absl::StrFormat(texts::kVsNotFound, LogSafe(vs_uuid));
    return nullptr;
  }
  const uint32_t duration = (*debug_vs)->capture_params().duration();

  const std::vector<std::string> ses = VsSeList(**vs);
  const int64_t now = absl::ToUnixSeconds(absl::Now());
  auto progress = std::make_unique<DebugVirtualServiceCaptureProgress>();
  if (ses.empty()) {
    progress->set_progress_percent(0);
    progress->set_captured_num_pkts(0);
    progress->set_time_elapsed(0);
    progress->set_duration_configured(duration);
    progress->set_reason(texts::kNoServiceEngine);
    progress->set_vs_name((*vs)->name());
    return progress;
  }

  CaptureTotals totals;
  int64_t elapsed = 0;
  for (const std::string& se : ses) {
    ServiceEngineSSHFS mount;
    mount.InitServiceEngineSSHFS(se);
    auto dir = mount.Mount();
    if (!dir.ok()) continue;
    for (const std::string& path : Matching(SePcapDir(*dir), vs_uuid, ".progress", true)) {
      auto bytes = ReadProgressFile(path);
      if (!bytes.ok()) {
        // Not a record at all: it counts neither packets nor a start time.
        LOG(ERROR) << absl::StrFormat(texts::kSeProgressUnreadable, LogSafe(path), bytes.status().message());
        continue;
      }
      totals.Add(*bytes);
    }
    elapsed = totals.ElapsedAt(now);
    // The mount stays for the next look; a merge unmounts it once no
    // reader holds it.
    mount.Release();
  }
  FillCaptureProgress(totals, duration, elapsed, progress.get());
  return progress;
}

std::string MergeVsFile(std::string_view vs_uuid) {
  LOG(INFO) << absl::StrFormat(texts::kMergeCalled, LogSafe(vs_uuid));
  // The uuid names files on the SEs and the merged capture.
  if (!IsSafeObjectId(vs_uuid)) {
    LOG(ERROR) << absl::StrFormat(texts::kVsBadUuid, LogSafe(vs_uuid));
    return "";
  }
  auto vs = ReadStored<VirtualService>("VirtualService", vs_uuid);
  if (!vs.ok()) {
    LOG(INFO) << absl::StrFormat(texts::kVsNotFound, LogSafe(vs_uuid));
    return "";
  }
  const std::vector<std::string> ses = VsSeList(**vs);
  LOG(INFO) << absl::StrFormat(texts::kSeRefs, ListText(ses));

  std::vector<std::unique_ptr<ServiceEngineSSHFS>> mounted;
  // Every mount taken is given back, the last first, however this ends.
  absl::Cleanup unmount = [&mounted] {
    for (auto it = mounted.rbegin(); it != mounted.rend(); ++it) (void)(*it)->Umount();
  };
  std::vector<std::string> files;
  for (const std::string& se : ses) {
    auto mount = std::make_unique<ServiceEngineSSHFS>();
    mount->InitServiceEngineSSHFS(se);
    auto dir = mount->Mount();
    if (!dir.ok()) continue;
    for (std::string& f : Matching(SePcapDir(*dir), vs_uuid, ".pcap", false)) files.push_back(std::move(f));
    mounted.push_back(std::move(mount));
  }
  LOG(INFO) << absl::StrFormat(texts::kMergeFiles, ListText(files));

  const std::string out_dir = infra::SystemPath(kVsPcapDir);
  (void)::mkdir(out_dir.c_str(), 0755);
  const absl::Time when = absl::Now();
  const int64_t stamp = absl::ToUnixSeconds(when);
  const std::string capture = absl::StrFormat("%s/vs_%s.%d.pcap", out_dir, vs_uuid, stamp);
  const std::string meta = absl::StrFormat("%s/vs_%s.%d.meta", out_dir, vs_uuid, stamp);
  LOG(INFO) << absl::StrFormat(texts::kMerging, ListText(files), capture);

  std::vector<std::string> args = {"-s", "9000", "-w", capture};
  args.insert(args.end(), files.begin(), files.end());
  std::vector<std::string> shown_args;
  for (const std::string& a : args) shown_args.push_back(LogSafe(a));
  const std::string arg_text = absl::StrJoin(shown_args, " ");
  LOG(INFO) << absl::StrFormat(texts::kRunningCommandArgs, "mergecap", arg_text);
  const bool prepared = PrepareCaptureFile(capture);
  auto run = infra::RunTool(infra::SystemPath(kMergecapTool), args, kMergecapLimit);
  if (!run.ok() || run->exit_status != 0) {
    const std::string error =
        run.ok() ? absl::StrFormat(texts::kExitStatus, run->exit_status) : std::string(run.status().message());
    LOG(ERROR) << absl::StrFormat(texts::kCommandArgsFailed, "mergecap", arg_text, error);
    // The empty file made for the merge is not left behind as if it were one.
    std::error_code ec;
    if (prepared && fs::file_size(capture, ec) == 0 && !ec) fs::remove(capture, ec);
  }

  if (absl::Status written = WriteMeta(meta, (*vs)->name(), when); !written.ok()) {
    LOG(WARNING) << absl::StrFormat(texts::kMetaWriteFailed, meta, written.message());
  }
  return capture;
}

}  // namespace kuv::utils
