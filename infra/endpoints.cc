#include "infra/endpoints.h"

#include <cstdlib>
#include <string>

#include "utils/strings.h"

namespace kuv::infra {

std::optional<int> ParsePort(std::string_view text) {
  int port = 0;
  if (text.empty() || text[0] == '-' || !utils::ParseDecimal(text, &port) || port < 1 || port > 65535) {
    return std::nullopt;
  }
  return port;
}

bool IsHostAndPort(std::string_view text) {
  const size_t colon = text.rfind(':');
  return colon != std::string_view::npos && colon > 0 && ParsePort(text.substr(colon + 1)).has_value();
}

int PortFor(std::string_view name, int default_port) {
  const std::string var = "KUV_PORT_" + std::string(name);
  const char* value = std::getenv(var.c_str());
  if (value == nullptr) return default_port;
  return ParsePort(value).value_or(default_port);
}

}  // namespace kuv::infra
