// Debug packet captures of virtual services on their service engines: the
// progress the SEs report while they capture, and the merge of their capture
// files into one file on the controller. The SEs' file systems are reached
// through read-only mounts (se_sshfs.h). Stateless apart from the shared
// mounts; thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "debug_se.pb.h"

class VirtualService;

namespace kuv::utils {

// Where merged captures go (under the root prefix), and the SE directory
// that holds capture and progress files (under each SE's mount).
inline constexpr char kVsPcapDir[] = "/var/lib/kuv/vs-pcap";
inline constexpr char kSePcapDir[] = "/var/lib/kuv/log/pcap";
inline constexpr char kMergecapTool[] = "/usr/bin/mergecap";
inline constexpr std::chrono::minutes kMergecapLimit{10};
// The largest progress record read from an SE (a record is a few dozen bytes).
inline constexpr size_t kSeProgressLimit = 4096;

// The SEs a virtual service is placed on: the SE group's up SEs for an
// east-west virtual service, else the SE references the reference cache
// holds for it.
std::vector<std::string> VsSeList(const VirtualService& vs);

// The capture percentage: captured * 100 / configured (whole, may exceed
// 100) when a packet total is configured; otherwise, for a capture bounded
// by time, 100 once more than one whole duration has passed since its start
// and 0 before; 0 without a duration.
uint64_t CapturePercent(uint64_t captured, uint64_t configured, uint32_t duration_minutes, int64_t elapsed_seconds);

// The sums of a capture's progress records, taken one record at a time in
// the order they are read.
struct CaptureTotals {
  uint64_t captured = 0;
  uint64_t configured = 0;
  bool start_seen = false;
  uint64_t start = 0;  // the start time of the first record taken
  // Adds one record's bytes; bytes that do not decode count as an empty
  // record (no packets, start time 0).
  void Add(std::string_view record);
  // Seconds from the start time to now (Unix seconds).
  int64_t ElapsedAt(int64_t now) const;
};

// The progress reply's totals, percentage and times.
void FillCaptureProgress(const CaptureTotals& totals, uint32_t duration_minutes, int64_t elapsed_seconds,
                         DebugVirtualServiceCaptureProgress* progress);

// The progress of the debug capture of virtual service vs_uuid, summed over
// its SEs' progress files; null when the debug virtual service or the
// virtual service is not found.
std::unique_ptr<DebugVirtualServiceCaptureProgress> GetDebugVsCaptureProgress(std::string_view vs_uuid);

// Merges the capture files of vs_uuid's SEs into
// "<kVsPcapDir>/vs_<vs_uuid>.<unix seconds>.pcap" (mode 0640) and writes the
// ".meta" file beside it (mode 0644), also when the merge fails; every SE
// mount taken is given back. The capture path (under the root prefix), also
// after a failed merge; "" when the virtual service is not found or vs_uuid
// is not of its form.
std::string MergeVsFile(std::string_view vs_uuid);

}  // namespace kuv::utils
