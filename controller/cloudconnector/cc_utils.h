// Small utilities shared by the cloud connector: SE identifier forms,
// service de-duplication, address and prefix helpers, search filters and
// the minimum SE disk size.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "google/protobuf/repeated_ptr_field.h"

class IpAddrPrefix;
class IpAddr;
class VsProtocol;
namespace re2 {
class RE2;
}  // namespace re2

namespace kuv::controller::cloudconnector {

// The bare SE id: "sevm-" or else "se-" removed from the front.
// The text of an error, escaped for a log line (utils::LogSafe): errors
// quote what EC2, the datastore or a request sent.
std::string LogSafeError(const absl::Status& err);

std::string Ccuuid(const std::string& id);
// "se-" + bare id.
std::string Seuuid(const std::string& id);
// "sevm-" + bare id.
std::string Sevmuuid(const std::string& id);
// The first "se-" in the text replaced by "sevm-".
std::string ApiUuidToDsUuid(const std::string& uuid);

// Whether a service with the same ports and type is in the list (absent
// values count as 0).
bool ServicePresent(const std::vector<VsProtocol>& list, const VsProtocol& service);
// The services in order, each dropped when an earlier one is the same.
std::vector<VsProtocol> GetUniqueServices(const std::vector<VsProtocol>& list);

// Whether the text is an address with a prefix length.
bool IsIDlikeCidr(const std::string& text);
// The prefix of "addr/len"; false (nothing filled) without a "/". A length
// that is not a decimal number leaves the mask unset.
bool FillPrefix(const std::string& cidr, bool is_v4, IpAddrPrefix* out);
// Whether the network contains the address; false for an empty CIDR, an
// absent address or a CIDR that does not parse (logged).
bool CheckIpinCidr(const std::string& cidr, const IpAddr* address);

// A search: its lowered text and the pattern compiled from it. The pattern
// is absent for an empty search, for one that does not compile (logged) and
// for one longer than kMaxSearchPattern characters, which is searched as
// plain text. Patterns run in linear time.
struct SearchQuery {
  std::string text;
  std::shared_ptr<const re2::RE2> pattern;
};
inline constexpr size_t kMaxSearchPattern = 256;
SearchQuery GetSearchQuery(const std::string& search);
// True when there is no search; else when some value contains the text or
// matches the pattern. Values keep their case.
bool FilterSearchQuery(const std::vector<std::string>& values, const SearchQuery& query);

// The smallest disk an SE needs, in the unit of ram: max(10, ceil(2 ram + 5)).
double GetMinSEDisk(double cpu, double ram);

}  // namespace kuv::controller::cloudconnector
