// An object as the REST client reads it from a reply: the first line of the
// input names the object type ("Pool"; an unknown name picks a type from
// its bytes), the rest is the reply body. The body is decoded as the
// session decodes it, read into the type's message and extra texts, and
// written back in both forms an update sends (plain and masked for the
// log), as Get followed by Update does.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz/common.h"
#include "sdk/clients/object_client.h"
#include "sdk/models/object_types.h"
#include "sdk/models/rest_object.h"
#include "sdk/session/reply_body.h"

namespace {

namespace sdk = kuv::sdk;

template <class M>
void ReadAndWriteBack(const nlohmann::json& value) {
  std::unique_ptr<sdk::RestObject<M>> object;
  (void)sdk::clients_internal::ReadInto<M>(value, &object);
  if (object == nullptr) return;
  const auto extras = sdk::ExtrasOf(*object);
  std::string out;
  (void)sdk::models::WriteObject(sdk::kRestTypeName<M>, object->msg, extras, false, &out);
  (void)sdk::models::WriteObject(sdk::kRestTypeName<M>, object->msg, extras, true, &out);
}

struct TypeEntry {
  std::string_view name;
  void (*read)(const nlohmann::json&);
};

#define KUV_FUZZ_TYPE_ENTRY_(Name, Class) TypeEntry{#Name, &ReadAndWriteBack<Class>},
constexpr TypeEntry kTypes[] = {KUV_REST_OBJECT_TYPES(KUV_FUZZ_TYPE_ENTRY_)};
#undef KUV_FUZZ_TYPE_ENTRY_

const TypeEntry& TypeFor(std::string_view name) {
  size_t sum = 0;
  for (const TypeEntry& t : kTypes) {
    if (t.name == name) return t;
  }
  for (unsigned char c : name) sum += c;
  return kTypes[sum % std::size(kTypes)];
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kuv::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto [type_name, body] = kuv::fuzz::SplitFirstLine(kuv::fuzz::AsText(data, size));
  nlohmann::json value;
  const sdk::Error e = sdk::session_internal::DecodeJson(
      body, &value, sdk::KuvError{std::nullopt, "GET", "/api/fuzz", 200, std::nullopt});
  if (!e.ok()) return 0;
  TypeFor(type_name).read(value);
  return 0;
}
