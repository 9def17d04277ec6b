#include "infra/endpoints.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "absl/strings/ascii.h"
#include "utils/strings.h"

namespace kuv::infra {

std::optional<int> ParsePort(std::string_view text) {
  int port = 0;
  if (text.empty() || text[0] == '-' || !utils::ParseDecimal(text, &port) || port < 1 || port > 65535) {
    return std::nullopt;
  }
  return port;
}

namespace {

// A host name or IPv4 address as the override takes it: letters, digits,
// dots and dashes. Nothing else can reach a URL or a resolver unnoticed
// (a scheme, a space, a path, a user part).
bool IsPlainHost(std::string_view host) {
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return absl::ascii_isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
  });
}

// "[address]" with an IPv6 address inside.
bool IsBracketedIpv6(std::string_view host) {
  if (host.size() < 3 || host.front() != '[' || host.back() != ']') return false;
  const std::string inner(host.substr(1, host.size() - 2));
  in6_addr addr;
  return ::inet_pton(AF_INET6, inner.c_str(), &addr) == 1;
}

}  // namespace

bool IsHostAndPort(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || !ParsePort(text.substr(colon + 1)).has_value()) return false;
  const std::string_view host = text.substr(0, colon);
  return IsPlainHost(host) || IsBracketedIpv6(host);
}

int PortFor(std::string_view name, int default_port) {
  const std::string var = "KUV_PORT_" + std::string(name);
  const char* value = std::getenv(var.c_str());
  if (value == nullptr) return default_port;
  return ParsePort(value).value_or(default_port);
}

}  // namespace kuv::infra
