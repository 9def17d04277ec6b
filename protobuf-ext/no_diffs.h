// The fields configuration diffs leave out, per schema message: the dotted
// paths, relative to the message, of every field marked f_nodiff that the
// message holds directly or through its message fields. A repeated field is
// named without an index. Keyed by the schema's own message name
// ("cc_autoscale_group_info", not its type name).
//
// Immutable once made; any thread may ask at once. Paths are built anew on
// every call.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"

namespace kuv::ext {

// One item of an entry: a leaf (a marked field of the message itself, entry
// empty) or a descent through a message field into the named entry.
struct NoDiffItem {
  std::string_view field;
  std::string_view entry{};
};

struct NoDiffEntry {
  std::string_view message;
  std::vector<NoDiffItem> items;
};

class NoDiffMappings {
 public:
  explicit NoDiffMappings(std::vector<NoDiffEntry> entries);

  // The paths of `message`, each behind `prefix` and "." when prefix is not
  // empty, depth first in item order. A descent into a message without an
  // entry adds nothing; a message without an entry gives none.
  std::vector<std::string> Paths(std::string_view message, std::string_view prefix) const;
  const std::vector<NoDiffEntry>& entries() const { return entries_; }

 private:
  void Expand(std::string_view message, std::string_view prefix, size_t depth,
              std::vector<std::string>* out) const;

  std::vector<NoDiffEntry> entries_;  // in registration order
  absl::flat_hash_map<std::string_view, size_t> index_;
};

// The worker's table.
const NoDiffMappings& BuiltinNoDiffMappings();

// The paths configuration diffs leave out of `message`; none when it has no
// entry.
std::vector<std::string> GetNoDiffMappings(std::string_view message);

}  // namespace kuv::ext
