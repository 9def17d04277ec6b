#include "controller/cloudconnector/agent_log.h"

#include <fcntl.h>
#include <glog/logging.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "infra/paths.h"

namespace kuv::controller::cloudconnector {

namespace {

constexpr char kLogPrefix[] = "cc_agent_go_";

// A value longer than this (request text from outside can be megabytes)
// is written cut there, followed by its length.
constexpr size_t kMaxValueBytes = 4096;

bool NeedsQuotes(std::string_view v) {
  if (v.empty() || v.size() > kMaxValueBytes) return true;
  for (unsigned char c : v) {
    if (c <= ' ' || c == '=' || c == '"' || c >= 0x7f) return true;
  }
  return false;
}

void AppendValue(std::string* out, std::string_view v) {
  if (!NeedsQuotes(v)) {
    out->append(v);
    return;
  }
  std::string_view kept = v;
  if (v.size() > kMaxValueBytes) {
    size_t cut = kMaxValueBytes;
    // Not inside a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(v[cut]) & 0xC0) == 0x80) --cut;
    kept = v.substr(0, cut);
  }
  out->push_back('"');
  for (unsigned char c : kept) {
    switch (c) {
      case '"': out->append("\\\""); break;
      case '\\': out->append("\\\\"); break;
      case '\n': out->append("\\n"); break;
      case '\r': out->append("\\r"); break;
      case '\t': out->append("\\t"); break;
      default:
        if (c < ' ' || c == 0x7f) {
          absl::StrAppend(out, "\\x", absl::Hex(c, absl::kZeroPad2));
        } else {
          out->push_back(static_cast<char>(c));
        }
    }
  }
  if (kept.size() < v.size()) absl::StrAppend(out, "... (", v.size(), " bytes)");
  out->push_back('"');
}

void WriteAll(int fd, const std::string& line) {
  size_t off = 0;
  while (off < line.size()) {
    const ssize_t n = ::write(fd, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace

std::string AgentLogFileName(std::string_view cloud_name) {
  std::string name(kLogPrefix);
  for (char c : cloud_name) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '-';
    name.push_back(keep ? c : '_');
  }
  name.append(".log");
  return name;
}

AgentLogger::AgentLogger(std::string_view cloud_name) {
  const std::string path = infra::SystemPath(absl::StrCat(kAgentLogDir, "/", AgentLogFileName(cloud_name)));
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) {
    LOG(INFO) << "cannot open the cloud log " << path << ": " << std::strerror(errno);
    return;
  }
  fd_ = fd;
  path_ = path;
}

AgentLogger::~AgentLogger() { Close(); }

std::string AgentLogger::FormatLine(std::string_view time, std::string_view level, std::string_view msg,
                                    const Fields& fields) {
  std::string line = "time=";
  AppendValue(&line, time);
  line.append(" level=");
  AppendValue(&line, level);
  line.append(" msg=");
  AppendValue(&line, msg);
  for (const auto& [key, value] : fields) {
    line.push_back(' ');
    line.append(key);
    line.push_back('=');
    AppendValue(&line, value);
  }
  return line;
}

void AgentLogger::Write(std::string_view level, std::string_view msg, const Fields& fields) {
  const std::string time = absl::FormatTime("%Y-%m-%dT%H:%M:%SZ", absl::Now(), absl::UTCTimeZone());
  std::string line = FormatLine(time, level, msg, fields);
  line.push_back('\n');
  std::lock_guard lock(mu_);
  if (closed_) {
    line.pop_back();
    LOG(INFO) << line;
    return;
  }
  WriteAll(fd_ >= 0 ? fd_ : STDOUT_FILENO, line);
}

void AgentLogger::Close() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  closed_ = true;
}

}  // namespace kuv::controller::cloudconnector
