// StringSet: a set of strings. Not synchronised: one writer at a time.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace kuv::utils {

class StringSet {
 public:
  StringSet() = default;
  StringSet(std::initializer_list<std::string> members);

  template <typename... S>
  void Add(const S&... s) {
    (members_.emplace(s), ...);
  }
  template <typename... S>
  void Remove(const S&... s) {
    (members_.erase(std::string(s)), ...);
  }
  bool Has(std::string_view s) const;
  // The members, each once, in no particular order.
  std::vector<std::string> ToArr() const;
  size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }

 private:
  std::unordered_set<std::string> members_;
};

}  // namespace kuv::utils
