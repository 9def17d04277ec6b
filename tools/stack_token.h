// A token for a stand-in SE, signed by the local stack's token key (the one
// the workers' token guards check), as the token server would issue it.
#pragma once

#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "controller/segrpcauthserver/texts.h"
#include "infra/paths.h"
#include "infra/se_token.h"

namespace kuv::tools {

inline constexpr int64_t kStandinTokenLifetimeSecs = 3600;

inline absl::StatusOr<std::string> StackSeToken(const std::string& se_uuid) {
  const std::string path = infra::SystemPath(controller::segrpcauthserver::kPrivateKeyPath);
  std::ifstream in(path);
  if (!in) return absl::NotFoundError(absl::StrCat("cannot read ", path));
  std::stringstream pem;
  pem << in.rdbuf();
  auto key = infra::ParseRsaPrivateKeyPem(pem.str());
  if (!key.ok()) return absl::InvalidArgumentError(absl::StrCat("token key ", path, ": ", key.status().message()));
  return infra::SignSeToken(**key, se_uuid, std::time(nullptr) + kStandinTokenLifetimeSecs);
}

}  // namespace kuv::tools
