// Random identifiers.
#pragma once

#include <string>

namespace kuv::utils {

// A random version-4 UUID in canonical form: 36 characters, lower-case hex
// in groups of 8-4-4-4-12. Without a working secure random source no
// identifier can be trusted to be unique: the error goes to standard error
// and the process ends with status 1. Thread-safe.
std::string Uuid4();

}  // namespace kuv::utils
