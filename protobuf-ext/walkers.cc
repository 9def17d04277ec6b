// Until the reference, defaults and secret walks are built, a registered type
// is served exactly as an unregistered one: no references, the schema
// defaults, no change to its sensitive fields.
#include "protobuf-ext/walkers.h"

#include "protobuf-ext/schema_defaults.h"

namespace kuv::ext {

std::vector<Ref> WalkRefs(const TypePlan&, const google::protobuf::Message&, const utils::StringSet&) {
  return {};
}

void WalkDefaults(const TypePlan&, google::protobuf::Message& msg, std::string_view, infra::DbTransaction*) {
  ApplySchemaDefaults(msg);
}

absl::Status WalkEncrypt(const TypePlan&, google::protobuf::Message&) { return absl::OkStatus(); }
absl::Status WalkDecrypt(const TypePlan&, google::protobuf::Message&) { return absl::OkStatus(); }

}  // namespace kuv::ext
