// Reading a YAML file into a map keyed by text. Stateless; safe from any
// thread.
#pragma once

#include <yaml-cpp/yaml.h>

#include <map>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace kuv::utils {

using YamlMap = std::map<std::string, YAML::Node>;

// The top-level mapping of the YAML file at path (taken as given, no root
// prefix). A file that cannot be read gives ReadFile's error (NotFound when
// it is missing, see utils/file.h); an empty document (or a null
// one) gives an empty map; a document whose top level is not a mapping with
// scalar keys is an InvalidArgument error. Values keep yaml-cpp's generic
// forms (scalars, sequences and mappings as YAML::Node).
absl::StatusOr<YamlMap> ReadYaml(std::string_view path);

}  // namespace kuv::utils
