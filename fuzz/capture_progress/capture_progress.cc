// The progress records of a debug capture as the job manager reads them
// from the SEs' progress files: each record is added to the capture's
// totals in turn, and the progress reply is made from them at a fixed
// clock, for the capture's configured duration.
//
// The input's first byte is the configured duration in minutes (0: bounded
// by packets or not at all). The rest is up to 16 records, each a two-byte
// length (big-endian) and that many bytes, at most a progress file's limit;
// a record cut short by the input's end is the file as it was read.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "debug_se.pb.h"
#include "fuzz/common.h"
#include "utils/debug_se_utils.h"

namespace {

constexpr int kMaxRecords = 16;
// 2026-01-01T00:00:00Z.
constexpr int64_t kNow = 1767225600;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kuv::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint32_t duration = data[0];
  std::string_view rest = kuv::fuzz::AsText(data + 1, size - 1);
  kuv::utils::CaptureTotals totals;
  for (int i = 0; i < kMaxRecords && rest.size() >= 2; ++i) {
    const std::string_view record = kuv::fuzz::TakeLengthPrefixed(&rest);
    if (record.size() > kuv::utils::kSeProgressLimit) continue;  // refused before it is decoded
    totals.Add(record);
  }
  DebugVirtualServiceCaptureProgress progress;
  kuv::utils::FillCaptureProgress(totals, duration, totals.ElapsedAt(kNow), &progress);
  // A capture bounded by time reads 0 or 100 and nothing else.
  if (totals.configured == 0 && progress.progress_percent() != 0 && progress.progress_percent() != 100) {
    __builtin_trap();
  }
  (void)progress.ByteSizeLong();
  return 0;
}
