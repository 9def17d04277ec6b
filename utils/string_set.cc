#include "utils/string_set.h"

namespace kuv::utils {

StringSet::StringSet(std::initializer_list<std::string> members) : members_(members) {}

bool StringSet::Has(std::string_view s) const { return members_.contains(std::string(s)); }

std::vector<std::string> StringSet::ToArr() const {
  return std::vector<std::string>(members_.begin(), members_.end());
}

}  // namespace kuv::utils
