/*
 * Turns object type names into path words and uuids into object paths for the typed clients, and
 * holds the one instantiation of ObjectClient for each row of the type table.
 */
#include "sdk/clients/object_client.h"

#include "absl/strings/str_format.h"
#include "protobuf/table_pb_name_map.h"

namespace kuv::sdk {

std::string PathWord(std::string_view type_name) { return schema::TableName(type_name); }

std::string ObjectPath(std::string_view collection, std::string_view uuid) {
  std::string path;
  path.reserve(collection.size() + 1 + uuid.size());
  path.append(collection).push_back('/');
  // "." and ".." alone would be dot segments, which a server resolves.
  const bool dots_only = uuid == "." || uuid == "..";
  for (const char ch : uuid) {
    // A uuid "a/b" ends as "a%2Fb" and ".." as "%2E%2E", while "a..b" keeps its dots.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        (c == '.' && !dots_only) || c == '_' || c == '~') {
      path.push_back(ch);
    } else {
      absl::StrAppendFormat(&path, "%%%02X", c);
    }
  }
  return path;
}

#define KUV_REST_CLIENT_INSTANCE_(Name, Class) template class ObjectClient<Class>;
KUV_REST_OBJECT_TYPES(KUV_REST_CLIENT_INSTANCE_)
#undef KUV_REST_CLIENT_INSTANCE_

}  // namespace kuv::sdk
