// Ref: one reference found in a message, and the two standard sets of
// reference option names that callers hand to ComputeRefs.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>

#include "absl/hash/hash.h"
#include "utils/string_set.h"

namespace kuv::ext {

// A reference: the referenced object type as the field's option names it
// ("auto" stays "auto") and the uuid the field holds; a file reference holds
// only the file name.
struct Ref {
  std::string Model;
  std::string Uuid;
  std::string FileName;

  friend bool operator==(const Ref&, const Ref&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const Ref& r) {
    return H::combine(std::move(h), r.Model, r.Uuid, r.FileName);
  }
};

// All six reference option names.
const utils::StringSet& AllRefTypes();
// The four that leave out SE references and file references.
const utils::StringSet& NoSeRefTypes();

}  // namespace kuv::ext

template <>
struct std::hash<kuv::ext::Ref> {
  size_t operator()(const kuv::ext::Ref& r) const { return absl::HashOf(r); }
};
