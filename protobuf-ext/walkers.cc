// Until the reference walk is built, a registered type gives no references.
// The set-defaults walk is in defaults_walker.cc, the secret walks in
// secrets_walker.cc.
#include "protobuf-ext/walkers.h"

namespace kuv::ext {

std::vector<Ref> WalkRefs(const TypePlan&, const google::protobuf::Message&, const utils::StringSet&) {
  return {};
}

}  // namespace kuv::ext
