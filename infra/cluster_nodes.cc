#include "infra/cluster_nodes.h"

#include <glog/logging.h>
#include <yaml-cpp/yaml.h>

#include <re2/re2.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "infra/endpoints.h"
#include "infra/paths.h"
#include "infra/texts.h"
#include "utils/file.h"
#include "utils/log_safe.h"
#include "utils/yaml.h"

namespace kuv::infra {
namespace {

constexpr std::chrono::milliseconds kZkSessionTimeout{1000};
constexpr int kZkTries = 3;
// The most characters the values of the version text may take together.
constexpr size_t kMaxVersionText = 4096;
// The deepest nesting of lists and maps a version value is shown with.
constexpr int kMaxYamlDepth = 32;

// Whether a plain (unquoted) YAML scalar reads as something other than a
// text: null, a boolean, an integer or a floating-point number, by the
// YAML 1.1 rules that the cluster's other tools apply. Scalars come from a
// file and may be of any length: RE2 matches in linear time without
// recursion (std::regex recursed once per character and overflowed the
// stack on a long number).
bool PlainScalarIsNotText(const std::string& s) {
  static const RE2 kNull("^(|~|null|Null|NULL)$");
  static const RE2 kBool(
      "^(y|Y|yes|Yes|YES|n|N|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF)$");
  static const RE2 kInt("^[-+]?(0[xX][0-9a-fA-F_]+|0[oO][0-7_]+|0[bB][01_]+|[0-9][0-9_]*)$");
  static const RE2 kFloat(
      "^[-+]?(\\.[0-9]+|[0-9][0-9_]*(\\.[0-9_]*)?)([eE][-+]?[0-9]+)?$|^[-+]?\\.(inf|Inf|INF)$|^\\.(nan|NaN|"
      "NAN)$");
  return RE2::FullMatch(s, kNull) || RE2::FullMatch(s, kBool) || RE2::FullMatch(s, kInt) ||
         RE2::FullMatch(s, kFloat);
}

bool IsYamlText(const YAML::Node& n) {
  if (!n.IsScalar()) return false;
  const std::string& tag = n.Tag();
  if (tag == "!" || tag == "tag:yaml.org,2002:str" || tag == "!!str") return true;  // quoted or tagged
  if (tag != "?") return false;
  return !PlainScalarIsNotText(n.Scalar());
}

bool IsYamlNull(const YAML::Node& n) {
  static const RE2 kNullWord("^(~|null|Null|NULL)$");
  return !n.IsDefined() || n.IsNull() ||
         (n.IsScalar() && n.Tag() == "?" && RE2::FullMatch(n.Scalar(), kNullWord));
}

// A value in its plain text form: scalars as written, "<nil>" for a
// missing or null value, lists and maps in brackets; none when the form
// would take more than *budget characters or nest deeper than
// kMaxYamlDepth. Aliases let a file of a few hundred bytes name a value
// whose text form is gigabytes long, or one that holds itself, so the walk
// stops, at the latest, once the budget is spent or the depth reached.
std::optional<std::string> YamlValueText(const YAML::Node& n, size_t* budget, int depth = 0) {
  const auto spend = [budget](size_t chars) {
    if (chars > *budget) return false;
    *budget -= chars;
    return true;
  };
  if (depth > kMaxYamlDepth) return std::nullopt;
  if (!spend(1)) return std::nullopt;  // every node costs, so empty lists add up too
  if (IsYamlNull(n)) return spend(sizeof(kNilValue) - 1) ? std::optional<std::string>(kNilValue) : std::nullopt;
  if (n.IsScalar()) return spend(n.Scalar().size()) ? std::optional<std::string>(n.Scalar()) : std::nullopt;
  if (n.IsSequence()) {
    std::vector<std::string> parts;
    for (const YAML::Node& e : n) {
      std::optional<std::string> part = YamlValueText(e, budget, depth + 1);
      if (!part) return std::nullopt;
      parts.push_back(*std::move(part));
    }
    return absl::StrCat("[", absl::StrJoin(parts, " "), "]");
  }
  std::map<std::string, std::string> members;
  for (const auto& kv : n) {
    std::optional<std::string> key = YamlValueText(kv.first, budget, depth + 1);
    if (!key) return std::nullopt;
    std::optional<std::string> value = YamlValueText(kv.second, budget, depth + 1);
    if (!value) return std::nullopt;
    members.emplace(*std::move(key), *std::move(value));
  }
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
    if (children.ok()) {
      // Sessions are made for each use: the first one on these servers
      // tells where.
      const std::string where = absl::StrJoin(servers, ",");
      static auto* told_mu = new std::mutex;
      static auto* told = new std::string;  // under told_mu
      bool tell = false;
      {
        std::lock_guard lock(*told_mu);
        tell = *told != where;
        if (tell) *told = where;
      }
      if (tell) LOG(INFO) << absl::StrFormat(kStoreReached, "ZooKeeper", utils::LogSafe(where));
      return *std::move(zk);
    }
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
  return ClusterUuidFromChildren(*children);
}

std::string ClusterUuidFromChildren(const std::vector<std::string>& children) {
  for (const std::string& child : children) {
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
  // The three values together; a version text is a few tens of characters.
  size_t budget = kMaxVersionText;
  auto value = [&](const char* key) -> std::optional<std::string> {
    auto it = doc->find(key);
    return it == doc->end() ? std::optional<std::string>(kNilValue) : YamlValueText(it->second, &budget);
  };
  const std::optional<std::string> version = value("Version");
  const std::optional<std::string> build = version ? value("build") : std::nullopt;
  const std::optional<std::string> date = build ? value("Date") : std::nullopt;
  if (!date) {
    LOG(ERROR) << kNoControllerVersion;
    return "";
  }
  return absl::StrFormat(kControllerVersion, *version, *build, *date);
}

}  // namespace kuv::infra
