#include "utils/yaml.h"

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "utils/file.h"

namespace kuv::utils {

absl::StatusOr<YamlMap> ReadYaml(std::string_view path) {
  const std::string p(path);
  absl::StatusOr<std::string> text = ReadFile(p);
  if (!text.ok()) return text.status();

  YAML::Node doc;
  try {
    doc = YAML::Load(*text);
  } catch (const YAML::Exception& e) {  // yaml-cpp reports syntax errors by exception
    return absl::InvalidArgumentError(absl::StrCat("yaml ", p, ": ", e.what()));
  }
  YamlMap out;
  if (doc.IsNull()) return out;
  if (!doc.IsMap()) {
    return absl::InvalidArgumentError(absl::StrCat("yaml ", p, ": top level is not a mapping"));
  }
  for (const auto& kv : doc) {
    if (!kv.first.IsScalar()) {
      return absl::InvalidArgumentError(absl::StrCat("yaml ", p, ": a key of the top level is not a scalar"));
    }
    out.insert_or_assign(kv.first.Scalar(), kv.second);
  }
  return out;
}

}  // namespace kuv::utils
