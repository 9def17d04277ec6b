#include "utils/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "absl/cleanup/cleanup.h"
#include "absl/status/status.h"
#include "absl/strings/str_cat.h"

namespace kuv::utils {
namespace {

absl::Status ErrnoStatus(const char* what, const std::string& path, int err) {
  const std::string msg = absl::StrCat(what, " ", path, ": ", std::error_code(err, std::generic_category()).message());
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return absl::NotFoundError(msg);
    case EACCES:
    case EPERM:
      return absl::PermissionDeniedError(msg);
    default:
      return absl::UnavailableError(msg);
  }
}

}  // namespace

absl::StatusOr<std::string> ReadFile(std::string_view path) {
  const std::string p(path);
  int fd;
  do {
    fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return ErrnoStatus("open", p, errno);
  absl::Cleanup close_fd = [fd] { ::close(fd); };

  // Read straight into the result: for a regular file one buffer of its
  // size (and a byte to see the end) takes it all, so no copy of the content
  // (a key, a password) is left behind in freed memory. Files without a size
  // (/proc) or growing meanwhile enlarge the buffer as they are read.
  size_t size_hint = 0;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) size_hint = static_cast<size_t>(st.st_size);
  std::string out(size_hint > 0 ? size_hint + 1 : 4096, '\0');
  size_t len = 0;
  for (;;) {
    if (len == out.size()) out.resize(out.size() * 2);
    const ssize_t n = ::read(fd, out.data() + len, out.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::explicit_bzero(out.data(), out.size());  // the part read may be a secret
      return ErrnoStatus("read", p, err);
    }
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  out.resize(len);
  return out;
}

}  // namespace kuv::utils
