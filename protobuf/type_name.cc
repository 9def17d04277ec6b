#include "protobuf/type_name.h"

#include <google/protobuf/descriptor.h>

namespace kuv::schema {
namespace {

bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
char Raise(char c) { return static_cast<char>(c - 'a' + 'A'); }

// The name path of a type: its full name without the package.
std::string_view NamePath(const std::string& full_name, const std::string& package) {
  std::string_view path = full_name;
  if (!package.empty()) path.remove_prefix(package.size() + 1);
  return path;
}

}  // namespace

std::string CamelCaseTypeName(std::string_view name_path) {
  std::string out;
  out.reserve(name_path.size());
  for (size_t i = 0; i < name_path.size(); ++i) {
    const char c = name_path[i] == '.' ? '_' : name_path[i];
    const bool before_lower = i + 1 < name_path.size() && IsLower(name_path[i + 1]);
    if (c == '_' && before_lower) {
      out.push_back(Raise(name_path[++i]));
    } else if (i == 0 && IsLower(c)) {
      out.push_back(Raise(c));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string CamelCaseTypeName(const google::protobuf::Descriptor& type) {
  return CamelCaseTypeName(NamePath(type.full_name(), type.file()->package()));
}

std::string CamelCaseTypeName(const google::protobuf::EnumDescriptor& type) {
  return CamelCaseTypeName(NamePath(type.full_name(), type.file()->package()));
}

}  // namespace kuv::schema
