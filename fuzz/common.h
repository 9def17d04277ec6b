// Helpers shared by the fuzz targets of this folder.
#pragma once

#include <glog/logging.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "infra/logging.h"
#include "infra/paths.h"

namespace kuv::fuzz {

// The targets run the code as the worker does, log lines included (their
// text is built from the input, so it is part of what is tried), but
// printing them would drown the fuzzer's own output and slow every run.
inline void QuietLogs() {
  // The protobuf library's own messages (UTF-8 reports) go into the log as
  // in the worker, and a protobuf FATAL ends the run as it ends the worker.
  infra::RouteProtobufLog();
  FLAGS_minloglevel = google::GLOG_FATAL;
  FLAGS_logtostderr = false;
  FLAGS_stderrthreshold = google::GLOG_FATAL;
}

// A new empty folder under /tmp, made the root prefix of every system path
// the code reads or writes, and removed when the target exits.
inline void UsePrivateRoot(std::string_view tag) {
  static std::string* root = new std::string;
  *root = "/tmp/kuv-fuzz-" + std::string(tag) + "-XXXXXX";
  if (mkdtemp(root->data()) == nullptr) std::abort();
  infra::SetRootPrefixForTest(*root);
  std::atexit([] { std::filesystem::remove_all(*root); });
}

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// The text before the first newline and the text after it; without a
// newline, all of it is the first part.
inline std::pair<std::string_view, std::string_view> SplitFirstLine(std::string_view text) {
  const size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return {text, {}};
  return {text.substr(0, nl), text.substr(nl + 1)};
}

// The next part of an input made of parts that each begin with a two-byte
// length (big-endian): its bytes, cut short where the input ends, and *rest
// moved past it. Empty once fewer than two bytes remain.
inline std::string_view TakeLengthPrefixed(std::string_view* rest) {
  if (rest->size() < 2) {
    rest->remove_prefix(rest->size());
    return {};
  }
  const size_t len = static_cast<size_t>(static_cast<uint8_t>((*rest)[0])) << 8 | static_cast<uint8_t>((*rest)[1]);
  rest->remove_prefix(2);
  const std::string_view part = rest->substr(0, len);
  rest->remove_prefix(part.size());
  return part;
}

}  // namespace kuv::fuzz
