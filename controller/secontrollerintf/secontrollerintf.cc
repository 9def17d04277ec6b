#include "controller/secontrollerintf/secontrollerintf.h"

#include <glog/logging.h>
#include <sys/stat.h>


#include "absl/strings/ascii.h"
#include "absl/strings/str_replace.h"
#include "controller/secontrollerintf/texts.h"
#include "infra/endpoints.h"
#include "infra/logging.h"
#include "infra/paths.h"
#include "infra/run_tool.h"
#include "infra/se_token_guard.h"
#include "utils/file.h"
#include "utils/yaml.h"
#include "utils/log_safe.h"

namespace kuv::controller::secontrollerintf {
namespace {

grpc::Status Unknown(const char* text) { return grpc::Status(grpc::StatusCode::UNKNOWN, text); }

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

absl::StatusOr<VersionData> GetVersionData() {
  auto map = utils::ReadYaml(infra::SystemPath(kVersionFile));
  if (!map.ok()) {
    LOG(ERROR) << "reading " << kVersionFile << ": " << map.status().message();
    return map.status();
  }
  VersionData v;
  const std::pair<const char*, std::string*> keys[] = {
      {"build", &v.build},     {"Tag", &v.tag},         {"ProductName", &v.product_name},
      {"min_version", &v.min_version}, {"Version", &v.version}, {"Product", &v.product},
      {"Date", &v.date},       {"se_patch", &v.se_patch}};
  for (const auto& [key, slot] : keys) {
    auto it = map->find(key);
    if (it == map->end() || it->second.IsNull()) continue;
    if (!it->second.IsScalar()) {
      LOG(ERROR) << "reading " << kVersionFile << ": " << utils::LogSafe(key) << " is not a text";
      return absl::InvalidArgumentError(std::string(key) + " is not a text");
    }
    *slot = it->second.Scalar();
  }
  return v;
}

grpc::Status SeControllerIntf::GetAdminPassword(grpc::ServerContext* context, const SeControllerIntfRequest*,
                                                SeControllerIntfResponse* response) {
  if (grpc::Status s = guard_.Check(*context, nullptr); !s.ok()) return s;
  auto run = infra::RunTool(infra::SystemPath(kGetAuthTool), {kAdminPasswdArg}, tool_limit_);
  if (!run.ok() || run->exit_status != 0) {
    // Only the error of running the tool: its output is the password.
    LOG(ERROR) << "GetAdminPassword: " << (run.ok() ? "exit status " + std::to_string(run->exit_status)
                                                    : std::string(run.status().message()));
    return Unknown(kShellCommandError);
  }
  response->set_result(std::string(absl::StripAsciiWhitespace(run->output)));
  return grpc::Status::OK;
}

grpc::Status SeControllerIntf::GetSePatch(grpc::ServerContext* context, const SeControllerIntfRequest*,
                                          SeControllerIntfResponse* response) {
  if (grpc::Status s = guard_.Check(*context, nullptr); !s.ok()) return s;
  auto v = GetVersionData();
  if (!v.ok()) return Unknown(kVersionDataError);
  response->set_result(v->se_patch);
  return grpc::Status::OK;
}

grpc::Status SeControllerIntf::GetTag(grpc::ServerContext* context, const SeControllerIntfRequest*,
                                      SeControllerIntfResponse* response) {
  if (grpc::Status s = guard_.Check(*context, nullptr); !s.ok()) return s;
  auto v = GetVersionData();
  if (!v.ok()) return Unknown(kVersionDataError);
  response->set_result(v->tag);
  return grpc::Status::OK;
}

grpc::Status SeControllerIntf::GetKuvSeUserPubKey(grpc::ServerContext* context, const SeControllerIntfRequest*,
                                                  SeControllerIntfResponse* response) {
  if (grpc::Status s = guard_.Check(*context, nullptr); !s.ok()) return s;
  const std::string path = infra::SystemPath(kSePubKeyFile);
  absl::StatusOr<std::string> text = utils::ReadFile(path);
  if (!text.ok()) {
    LOG(ERROR) << "GetKuvSeUserPubKey: " << text.status().message();
    return Unknown(kSePubFileError);
  }
  response->set_result(*std::move(text));
  return grpc::Status::OK;
}

grpc::Status SeControllerIntf::UpgradeAbortInProgress(grpc::ServerContext* context,
                                                      const SeControllerIntfRequest*,
                                                      SeControllerIntfBoolResponse* response) {
  if (grpc::Status s = guard_.Check(*context, nullptr); !s.ok()) return s;
  const bool host = Exists(infra::SystemPath(kHostRolledBackMarker));
  const bool vol = Exists(infra::SystemPath(kVolRolledBackMarker));
  response->set_result(host || vol);
  return grpc::Status::OK;
}

infra::LocalGrpcServer ServiceInitialize(infra::SeTokenGuard& guard) {
  LOG(INFO) << kInitializing;
  auto server = infra::StartLocalGrpcServer(std::make_unique<SeControllerIntf>(guard),
                                            infra::PortFor(kPortName, kPort));
  if (!server.ok()) infra::Fatal(absl::StrReplaceAll(kListenFailed, {{"%v", std::string(server.status().message())}}));
  return std::move(*server);
}

}  // namespace kuv::controller::secontrollerintf
