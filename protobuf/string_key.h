// Lookup keys for the tables' hash maps. The abseil build the worker links
// has its own string_view type, distinct from std::string_view, and its maps
// look keys up by that type.
#pragma once

#include <string_view>

#include "absl/strings/string_view.h"

namespace kuv::schema {

inline absl::string_view Key(std::string_view s) { return absl::string_view(s.data(), s.size()); }

}  // namespace kuv::schema
