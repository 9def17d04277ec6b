// Graph: the references between the objects the SE datastore holds, and
// the files they name, in both directions, so that a change can be traced
// up to the virtual services above it.
//
// A reference inside the graph is either an object (model in small letters,
// uuid) or a file (file name only). Only files and models with a
// constructor are recorded; references to anything else are dropped.
//
// Thread-safe: one reader-writer lock guards both maps. Callers that also
// hold the store's lock take it first.
#pragma once

#include <shared_mutex>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "google/protobuf/message.h"
#include "protobuf-ext/ref.h"

namespace kuv::controller::sedatastore {

using Ref = ext::Ref;
using RefSet = absl::flat_hash_set<Ref>;

// ref with its model in small letters (aliases applied).
Ref SanitizeRef(const Ref& ref);
// Each ref sanitized; kept, in order, when it names a file or a model with a
// constructor. Duplicates stay.
std::vector<Ref> SanitizeRefs(const std::vector<Ref>& refs);

class Graph {
 public:
  // Makes the out-edges of ref those of pb's references. ref is used as
  // given (callers sanitize it).
  void Set(const Ref& ref, const google::protobuf::Message& pb);
  // Drops the out-edges of ref; objects that refer to ref keep theirs.
  void Remove(const Ref& ref);
  // What lies within depth edges of ref (0: any distance), following
  // parents when up, else children.
  RefSet Get(bool up, const Ref& ref, int depth) const;
  // The file names of every file ever referred to.
  std::vector<std::string> GetAllFiles() const;

  size_t UpSize() const;
  size_t DownSize() const;

 private:
  void DropOutEdges(const Ref& ref) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  mutable std::shared_mutex mu_;
  absl::flat_hash_map<Ref, RefSet> down_ ABSL_GUARDED_BY(mu_);
  absl::flat_hash_map<Ref, RefSet> up_ ABSL_GUARDED_BY(mu_);
};

}  // namespace kuv::controller::sedatastore
