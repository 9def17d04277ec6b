#include "utils/yaml.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"

namespace kuv::utils {
namespace {

absl::Status ErrnoStatus(std::string_view what, std::string_view path, int err) {
  std::string msg =
      std::string(what) + " " + std::string(path) + ": " + std::error_code(err, std::generic_category()).message();
  return err == ENOENT ? absl::NotFoundError(msg) : absl::UnavailableError(msg);
}

}  // namespace

absl::StatusOr<YamlMap> ReadYaml(std::string_view path) {
  const std::string p(path);
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return ErrnoStatus("stat", p, errno);

  std::ifstream in(p, std::ios::binary);
  if (!in) return ErrnoStatus("open", p, errno);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return absl::UnavailableError(absl::StrCat("read ", p, ": read error"));

  YAML::Node doc;
  try {
    doc = YAML::Load(text);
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
