// How identifiers that come from outside (keys, uuids, names, queue and
// process names) are printed into log lines: every control character, quote,
// backslash and byte outside printable ASCII as a C escape, so no value can
// end a line, forge another or hide in the terminal; long values are cut,
// with their length. Use it for every such value in every log line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kuv::utils {

// Longest part of one identifier that a log line prints.
inline constexpr size_t kLogSafeLimit = 512;

// text escaped (C escapes; "\n", "\x01", "\xff"), cut to kLogSafeLimit bytes
// of input with "...(<n> bytes)" appended when longer.
std::string LogSafe(std::string_view text);

}  // namespace kuv::utils
