#include "infra/endpoints.h"

#include <cstdlib>
#include <string>

#include "utils/strings.h"

namespace kuv::infra {

int PortFor(std::string_view name, int default_port) {
  const std::string var = "KUV_PORT_" + std::string(name);
  const char* value = std::getenv(var.c_str());
  if (value == nullptr) return default_port;
  const std::string_view text(value);
  int port = 0;
  if (!utils::ParseDecimal(text, &port) || port < 1 || port > 65535) {
    return default_port;
  }
  return port;
}

}  // namespace kuv::infra
