#include "models/startup.h"

#include <mutex>

#include "models/refs.h"

namespace kuv::models {

void Init() {
  static std::once_flag once;
  std::call_once(once, [] { BuildModelTables(); });
}

}  // namespace kuv::models
