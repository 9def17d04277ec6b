// The per-type walks that registry entries run: each follows one TypePlan
// over a message of the plan's type. The registry checks the message's type
// before it calls a walk.
#pragma once

#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "protobuf-ext/plan.h"
#include "protobuf-ext/ref.h"
#include "utils/string_set.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace kuv::infra {
class DbTransaction;
}  // namespace kuv::infra

namespace kuv::ext {

// The references of msg through fields whose option name is in `kinds`.
std::vector<Ref> WalkRefs(const TypePlan& plan, const google::protobuf::Message& msg,
                          const utils::StringSet& kinds);
// Fills the defaults of msg for `tenant`; db is only passed on to name lookups.
void WalkDefaults(const TypePlan& plan, google::protobuf::Message& msg, std::string_view tenant,
                  infra::DbTransaction* db);
// Enciphers / deciphers the sensitive fields of msg in place.
absl::Status WalkEncrypt(const TypePlan& plan, google::protobuf::Message& msg);
absl::Status WalkDecrypt(const TypePlan& plan, google::protobuf::Message& msg);

}  // namespace kuv::ext
