/*
 * Converts SE ids between their prefixed forms, removes duplicate services, tests addresses
 * against CIDR blocks, matches search text and sizes SE disks. The functions share no state and
 * may be called in any order, except that a search query is built once and then applied to each
 * set of values. The CIDR syntax test and the membership test rest on one strict parser, while the
 * prefix filler splits its text on its own, more loosely. Text taken from input passes through
 * LogSafe before it is logged.
 */
#include "controller/cloudconnector/cc_utils.h"

#include <arpa/inet.h>
#include <glog/logging.h>
#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <tuple>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "options.pb.h"
#include "se_res_mgr.pb.h"
#include "utils/log_safe.h"

namespace kuv::controller::cloudconnector {

namespace {

struct Network {
  int family = 0;
  unsigned char addr[16] = {};
  int bits = 0;
};

// Parses "addr/len"; false with *why set when it does not parse.
bool ParseNetwork(const std::string& text, Network* out, std::string* why) {
  const size_t slash = text.find('/');
  if (slash == std::string::npos) {
    *why = "invalid CIDR address: " + text;
    return false;
  }
  const std::string addr = text.substr(0, slash);
  const std::string len = text.substr(slash + 1);
  int bits = -1;
  // SimpleAtoi alone would also take signs and surrounding blanks, hence the digits-only test
  // before it.
  if (len.empty() || len.size() > 3 || len.find_first_not_of("0123456789") != std::string::npos ||
      !absl::SimpleAtoi(len, &bits)) {
    *why = "invalid CIDR address: " + text;
    return false;
  }
  if (inet_pton(AF_INET, addr.c_str(), out->addr) == 1) {
    out->family = AF_INET;
    if (bits > 32) return *why = "invalid CIDR address: " + text, false;
  } else if (inet_pton(AF_INET6, addr.c_str(), out->addr) == 1) {
    out->family = AF_INET6;
    if (bits > 128) return *why = "invalid CIDR address: " + text, false;
  } else {
    *why = "invalid CIDR address: " + text;
    return false;
  }
  out->bits = bits;
  return true;
}

// An end port that is unset and one set to 0 both give 0, so they compare as the same service.
int PortEnd(const VsProtocol& s) { return s.has_service_port_end() ? s.service_port_end() : 0; }

}  // namespace

std::string LogSafeError(const absl::Status& err) {
  // Rebuilt from pointer and size because absl's string_view may be a type of its own. The status
  // code is not part of the result.
  return utils::LogSafe(std::string_view(err.message().data(), err.message().size()));
}

// Takes off one prefix at most; an id with neither comes back unchanged. The two functions below
// therefore accept any form: sevm-42, se-42 and 42 all give se-42 from Seuuid.
std::string Ccuuid(const std::string& id) {
  if (id.rfind("sevm-", 0) == 0) return id.substr(5);
  if (id.rfind("se-", 0) == 0) return id.substr(3);
  return id;
}

std::string Seuuid(const std::string& id) { return "se-" + Ccuuid(id); }
std::string Sevmuuid(const std::string& id) { return "sevm-" + Ccuuid(id); }

std::string ApiUuidToDsUuid(const std::string& uuid) {
  // The first "se-" is replaced wherever it stands, not only at the start. An id already in the
  // form sevm-42 contains no "se-" and stays as it is.
  const size_t at = uuid.find("se-");
  if (at == std::string::npos) return uuid;
  std::string out = uuid;
  out.replace(at, 3, "sevm-");
  return out;
}

bool ServicePresent(const std::vector<VsProtocol>& list, const VsProtocol& service) {
  return std::any_of(list.begin(), list.end(), [&](const VsProtocol& s) {
    return s.service_port() == service.service_port() && PortEnd(s) == PortEnd(service) &&
           s.type() == service.type();
  });
}

std::vector<VsProtocol> GetUniqueServices(const std::vector<VsProtocol>& list) {
  // The list comes in a request, as long as its sender makes it: one look-up
  // per service, not a walk of those kept so far.
  absl::flat_hash_set<std::tuple<int32_t, int, int>> seen;
  std::vector<VsProtocol> out;
  for (const auto& s : list) {
    // insert reports true only for a new key, so the first of equal services is kept and the order
    // of the list is preserved.
    if (seen.insert({s.service_port(), PortEnd(s), static_cast<int>(s.type())}).second) out.push_back(s);
  }
  return out;
}

bool IsIDlikeCidr(const std::string& text) {
  Network n;
  std::string why;
  return ParseNetwork(text, &n, &why);
}

// Returns false, with the output untouched, only when there is no slash. The family comes from the
// caller, not from the text. A length that is not a plain number leaves the mask unset and still
// returns true; anything after a second slash is ignored.
bool FillPrefix(const std::string& cidr, bool is_v4, IpAddrPrefix* out) {
  const size_t slash = cidr.find('/');
  if (slash == std::string::npos) return false;
  out->mutable_ip_addr()->set_addr(cidr.substr(0, slash));
  out->mutable_ip_addr()->set_type(is_v4 ? V4 : V6);
  std::string rest = cidr.substr(slash + 1);
  const size_t next = rest.find('/');
  if (next != std::string::npos) rest = rest.substr(0, next);
  int mask = 0;
  if (!rest.empty() && rest.find_first_not_of("0123456789") == std::string::npos && absl::SimpleAtoi(rest, &mask)) {
    out->set_mask(mask);
  }
  return true;
}

bool CheckIpinCidr(const std::string& cidr, const IpAddr* address) {
  if (cidr.empty() || address == nullptr) return false;
  Network net;
  std::string why;
  if (!ParseNetwork(cidr, &net, &why)) {
    LOG(ERROR) << utils::LogSafe(why);
    return false;
  }
  unsigned char ip[16] = {};
  const int family = address->addr().find(':') == std::string::npos ? AF_INET : AF_INET6;
  if (family != net.family || inet_pton(family, address->addr().c_str(), ip) != 1) return false;
  int bits = net.bits;
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    const unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((ip[i] & mask) != (net.addr[i] & mask)) return false;
  }
  return true;
}

SearchQuery GetSearchQuery(const std::string& search) {
  SearchQuery q;
  if (search.empty()) return q;
  q.text = absl::AsciiStrToLower(search);
  // Longer text is not compiled; it still filters as a plain substring.
  if (q.text.size() > kMaxSearchPattern) return q;
  RE2::Options options;
  // RE2 would otherwise log the raw pattern itself; the error is logged below through LogSafe
  // instead.
  options.set_log_errors(false);
  auto re = std::make_shared<re2::RE2>(q.text, options);
  if (!re->ok()) {
    LOG(ERROR) << "search pattern does not compile: " << utils::LogSafe(re->error());
    return q;
  }
  q.pattern = std::move(re);
  return q;
}

// An empty query accepts everything, even an empty list; otherwise one matching value is enough.
// The query text is lower case and values are compared as given, so callers must lower-case them
// for a match that ignores case. The substring test lets text that is no valid pattern, such as
// "a(b", still match.
bool FilterSearchQuery(const std::vector<std::string>& values, const SearchQuery& query) {
  if (query.text.empty() && query.pattern == nullptr) return true;
  for (const auto& v : values) {
    if (!query.text.empty() && v.find(query.text) != std::string::npos) return true;
    if (query.pattern != nullptr && RE2::PartialMatch(v, *query.pattern)) return true;
  }
  return false;
}

// The cpu count has no effect. The floor of 10 holds up to a ram of 2.5; a ram of 4 gives 13, and
// 2.6 gives 10.2, rounded up to 11.
double GetMinSEDisk(double /*cpu*/, double ram) { return std::max(10.0, std::ceil(2 * ram + 5)); }

}  // namespace kuv::controller::cloudconnector
