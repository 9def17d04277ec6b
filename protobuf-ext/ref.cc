#include "protobuf-ext/ref.h"

#include "protobuf-ext/texts.h"

namespace kuv::ext {

const utils::StringSet& AllRefTypes() {
  static const auto* set =
      new utils::StringSet{kRefersTo, kWeakRefersTo, kBelongsTo, kHyperlinkTo, kSeRefersTo, kFileRefersTo};
  return *set;
}

const utils::StringSet& NoSeRefTypes() {
  static const auto* set = new utils::StringSet{kRefersTo, kWeakRefersTo, kBelongsTo, kHyperlinkTo};
  return *set;
}

}  // namespace kuv::ext
