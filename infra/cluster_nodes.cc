#include "infra/cluster_nodes.h"

#include <glog/logging.h>
#include <yaml-cpp/yaml.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "infra/endpoints.h"
#include "infra/paths.h"
#include "infra/texts.h"
#include "utils/file.h"
#include "utils/yaml.h"

namespace kuv::infra {
namespace {

constexpr std::chrono::milliseconds kZkSessionTimeout{1000};
constexpr int kZkTries = 3;

// Whether a plain (unquoted) YAML scalar reads as something other than a
// text: null, a boolean, an integer or a floating-point number, by the
// YAML 1.1 rules that the cluster's other tools apply.
bool PlainScalarIsNotText(const std::string& s) {
  static const std::regex kNull("^(|~|null|Null|NULL)$");
  static const std::regex kBool(
      "^(y|Y|yes|Yes|YES|n|N|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF)$");
  static const std::regex kInt("^[-+]?(0[xX][0-9a-fA-F_]+|0[oO][0-7_]+|0[bB][01_]+|[0-9][0-9_]*)$");
  static const std::regex kFloat(
      "^[-+]?(\\.[0-9]+|[0-9][0-9_]*(\\.[0-9_]*)?)([eE][-+]?[0-9]+)?$|^[-+]?\\.(inf|Inf|INF)$|^\\.(nan|NaN|"
      "NAN)$");
  return std::regex_match(s, kNull) || std::regex_match(s, kBool) || std::regex_match(s, kInt) ||
         std::regex_match(s, kFloat);
}

bool IsYamlText(const YAML::Node& n) {
  if (!n.IsScalar()) return false;
  const std::string& tag = n.Tag();
  if (tag == "!" || tag == "tag:yaml.org,2002:str" || tag == "!!str") return true;  // quoted or tagged
  if (tag != "?") return false;
  return !PlainScalarIsNotText(n.Scalar());
}

bool IsYamlNull(const YAML::Node& n) {
  return !n.IsDefined() || n.IsNull() ||
         (n.IsScalar() && n.Tag() == "?" && std::regex_match(n.Scalar(), std::regex("^(~|null|Null|NULL)$")));
}

// A value in its plain text form: scalars as written, "<nil>" for a
// missing or null value, lists and maps in brackets.
std::string YamlValueText(const YAML::Node& n) {
  if (IsYamlNull(n)) return kNilValue;
  if (n.IsScalar()) return n.Scalar();
  if (n.IsSequence()) {
    std::vector<std::string> parts;
    for (const YAML::Node& e : n) parts.push_back(YamlValueText(e));
    return absl::StrCat("[", absl::StrJoin(parts, " "), "]");
  }
  std::map<std::string, std::string> members;
  for (const auto& kv : n) members.emplace(YamlValueText(kv.first), YamlValueText(kv.second));
  std::vector<std::string> parts;
  for (const auto& [k, v] : members) parts.push_back(absl::StrCat(k, ":", v));
  return absl::StrCat("map[", absl::StrJoin(parts, " "), "]");
}

}  // namespace

absl::StatusOr<ZkServersMap> ReadZkServersFile() {
  const std::string path = SystemPath(kZkServersFile);
  absl::StatusOr<std::string> text = utils::ReadFile(path);
  if (!text.ok()) return text.status();
  const nlohmann::json doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return absl::InvalidArgumentError(absl::StrCat(path, ": not valid JSON"));
  if (!doc.is_object()) return absl::InvalidArgumentError(absl::StrCat(path, ": not a JSON object"));
  ZkServersMap out;
  for (const auto& [key, value] : doc.items()) {
    if (!value.is_object()) continue;
    auto name = value.find("name");
    if (name == value.end() || !name->is_string()) continue;
    ZkServerEntry entry;
    entry.name = name->get<std::string>();
    auto uuid = value.find("uuid");
    if (uuid != value.end() && uuid->is_string()) entry.uuid = uuid->get<std::string>();
    out.insert_or_assign(key, std::move(entry));
  }
  return out;
}

ZkServersMap GetZkServersMap() {
  absl::StatusOr<ZkServersMap> m = ReadZkServersFile();
  if (m.ok()) return *std::move(m);
  if (!absl::IsNotFound(m.status())) LOG(WARNING) << "node file ignored: " << m.status().message();
  return {};
}

std::vector<std::string> GetZkServersList() {
  std::vector<std::string> names;
  for (const auto& [key, entry] : GetZkServersMap()) names.push_back(entry.name);
  if (names.empty()) names.push_back(kLocalhost);
  return names;
}

std::unique_ptr<ZkClient> GetZkClient() {
  const int port = PortFor(kZooKeeper, kZooKeeperPort);
  std::vector<std::string> servers;
  for (const std::string& name : GetZkServersList()) servers.push_back(absl::StrFormat("%s:%d", name, port));
  absl::StatusOr<std::unique_ptr<ZkClient>> zk =
      ZkClient::Open(absl::StrJoin(servers, ","), kZkSessionTimeout);
  if (!zk.ok()) {
    LOG(WARNING) << zk.status().message();
    return nullptr;
  }
  // Each try waits for the session to be made (or to fail) before it
  // answers, so the tries follow one another without a pause of their own.
  for (int i = 0; i < kZkTries; ++i) {
    absl::StatusOr<std::vector<std::string>> children = (*zk)->GetChildren("/");
    if (children.ok()) return *std::move(zk);
    VLOG(1) << children.status().message();
  }
  return nullptr;
}

absl::StatusOr<std::string> ClusterUuidFromFile() {
  const std::string path = SystemPath(kClusterConfFile);
  absl::StatusOr<utils::YamlMap> doc = utils::ReadYaml(path);
  if (!doc.ok()) return doc.status();
  auto it = doc->find("uuid");
  if (it == doc->end()) return absl::NotFoundError(absl::StrCat(path, ": no \"uuid\""));
  if (!IsYamlText(it->second))
    return absl::InvalidArgumentError(absl::StrCat(path, ": \"uuid\" is not a text"));
  return it->second.Scalar();
}

std::string ClusterUuidFromZk() {
  std::unique_ptr<ZkClient> zk = GetZkClient();
  if (zk == nullptr) return "";
  absl::StatusOr<std::vector<std::string>> children = zk->GetChildren("/");
  if (!children.ok()) return "";
  for (const std::string& child : *children) {
    if (absl::StrContains(child, "zookeeper") || absl::StrContains(child, "upgrade")) continue;
    if (absl::StartsWith(child, "cluster")) return child;
  }
  return "";
}

std::string ClusterUuid() {
  absl::StatusOr<std::string> uuid = ClusterUuidFromFile();
  if (uuid.ok()) return *std::move(uuid);
  VLOG(1) << "cluster uuid not in the cluster file: " << uuid.status().message();
  return ClusterUuidFromZk();
}

std::string ControllerFullVersion() {
  absl::StatusOr<utils::YamlMap> doc = utils::ReadYaml(SystemPath(kVersionFile));
  if (!doc.ok()) {
    LOG(ERROR) << kNoControllerVersion;
    return "";
  }
  auto value = [&](const char* key) -> std::string {
    auto it = doc->find(key);
    return it == doc->end() ? std::string(kNilValue) : YamlValueText(it->second);
  };
  return absl::StrFormat(kControllerVersion, value("Version"), value("build"), value("Date"));
}

}  // namespace kuv::infra
