// Reading a whole file: the one file reader of the runtime. Every error of
// the file system (a missing file, a directory, no permission, an I/O error)
// comes back as a status; nothing throws. Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace kuv::utils {

// The content of the file at path, byte for byte. Errors name the path and
// the system's reason: NotFound when the file or a directory on its way is
// missing, PermissionDenied when access is refused, Unavailable for any
// other failure (a directory in place of the file, an I/O error).
absl::StatusOr<std::string> ReadFile(std::string_view path);

}  // namespace kuv::utils
