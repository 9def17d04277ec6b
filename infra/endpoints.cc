#include "infra/endpoints.h"

#include <charconv>
#include <cstdlib>
#include <string>

namespace kuv::infra {

int PortFor(std::string_view name, int default_port) {
  const std::string var = "KUV_PORT_" + std::string(name);
  const char* value = std::getenv(var.c_str());
  if (value == nullptr) return default_port;
  const std::string_view text(value);
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) {
    return default_port;
  }
  return port;
}

}  // namespace kuv::infra
