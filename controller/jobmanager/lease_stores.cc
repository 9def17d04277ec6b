#include "controller/jobmanager/lease_stores.h"

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "controller/jobmanager/texts.h"
#include "infra/redis_client.h"
#include "infra/redis_scripts.h"
#include "infra/taskqueue.h"
#include "infra/taskqueue_texts.h"

namespace kuv::controller::jobmanager {
namespace {

using infra::RedisReply;

// How many fields one HSCAN step asks for.
constexpr char kScanStep[] = "500";

// A glob that matches exactly the names beginning with `prefix`.
std::string PrefixGlob(std::string_view prefix) {
  std::string out;
  for (char c : prefix) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('*');
  return out;
}

std::string TextOf(const RedisReply& r) {
  return r.kind == RedisReply::Kind::kInteger ? std::to_string(r.integer)
         : r.kind == RedisReply::Kind::kString ? r.str
                                                : std::string();
}

}  // namespace

JobManager::Options::OwedStore LeaseStoreRecords(std::shared_ptr<infra::RedisClient> store) {
  JobManager::Options::OwedStore o;
  o.put = [store](const std::string& field, const std::string& record) {
    return store->HSet(kOwedKey, field, record);
  };
  o.get = [store](const std::vector<std::string>& fields) -> absl::StatusOr<std::vector<std::optional<std::string>>> {
    std::vector<std::string_view> argv = {"HMGET", kOwedKey};
    for (const std::string& f : fields) argv.push_back(f);
    absl::StatusOr<RedisReply> r = store->Do(argv);
    if (!r.ok()) return r.status();
    if (r->kind != RedisReply::Kind::kArray || r->elements.size() != fields.size()) {
      return absl::InternalError("the lease store's reply is not a value per field");
    }
    std::vector<std::optional<std::string>> out;
    for (const RedisReply& e : r->elements) {
      out.push_back(e.kind == RedisReply::Kind::kString ? std::optional<std::string>(e.str) : std::nullopt);
    }
    return out;
  };
  o.scan = [store](const std::string& prefix,
                   size_t most) -> absl::StatusOr<std::vector<std::pair<std::string, std::string>>> {
    std::map<std::string, std::string> found;  // a scan may name a field twice
    const std::string glob = PrefixGlob(prefix);
    std::string cursor = "0";
    do {
      absl::StatusOr<RedisReply> r = store->Do({std::string_view("HSCAN"), std::string_view(kOwedKey),
                                                std::string_view(cursor), std::string_view("MATCH"),
                                                std::string_view(glob), std::string_view("COUNT"),
                                                std::string_view(kScanStep)});
      if (!r.ok()) return r.status();
      if (r->kind != RedisReply::Kind::kArray || r->elements.size() != 2 ||
          r->elements[1].kind != RedisReply::Kind::kArray) {
        return absl::InternalError("the lease store's scan reply is not a cursor and a list");
      }
      cursor = TextOf(r->elements[0]);
      const std::vector<RedisReply>& pairs = r->elements[1].elements;
      for (size_t i = 0; i + 1 < pairs.size() && found.size() < most; i += 2) {
        found.insert_or_assign(pairs[i].str, pairs[i + 1].str);
      }
    } while (cursor != "0" && !cursor.empty() && found.size() < most);
    return std::vector<std::pair<std::string, std::string>>(found.begin(), found.end());
  };
  o.remove = [store](const std::vector<std::string>& fields) -> absl::Status {
    if (fields.empty()) return absl::OkStatus();
    std::vector<std::string_view> argv = {"HDEL", kOwedKey};
    for (const std::string& f : fields) argv.push_back(f);
    return store->Do(argv).status();
  };
  return o;
}

LeaseStores TaskQueueLeases(infra::Taskqueue& tq) {
  LeaseStores o;
  for (const auto& [label, client] : tq.clients()) o.labels.push_back(label);
  o.lease = infra::TaskqueueOptions{}.lease;  // the process's task queue keeps the default
  o.look = [&tq](const std::string& label,
                 const std::vector<std::string>& nodes) -> absl::StatusOr<std::vector<LeaseView>> {
    auto client = tq.clients().find(label);
    if (client == tq.clients().end()) return absl::NotFoundError(label);
    // Per uuid: the run holding it, its count, the runs that gave it up and
    // were taken over there, and its count of takes and renewals.
    constexpr std::string_view kKeys[] = {"qlease:", "qlease_gen:", "qlease_given:", "qlease_over:", "qlease_seq:"};
    std::vector<std::string> argv = {"MGET"};
    for (const std::string& node : nodes) {
      for (std::string_view k : kKeys) argv.push_back(std::string(k) + node);
    }
    absl::StatusOr<RedisReply> r = client->second->Do(argv);
    if (!r.ok()) return r.status();
    if (r->kind != RedisReply::Kind::kArray || r->elements.size() != argv.size() - 1) {
      return absl::InternalError("the lease store's reply is not a value per key");
    }
    std::vector<LeaseView> out;
    for (size_t i = 0; i < nodes.size(); ++i) {
      const RedisReply* e = &r->elements[i * std::size(kKeys)];
      LeaseView v;
      v.holder = TextOf(e[0]);
      const std::string count = TextOf(e[1]);
      const size_t tab = count.find('\t');
      v.count = count.substr(0, tab);
      if (tab != std::string::npos) v.count_run = count.substr(tab + 1);
      v.given_by = TextOf(e[2]);
      v.over = TextOf(e[3]);
      v.renewals = TextOf(e[4]);
      out.push_back(std::move(v));
    }
    return out;
  };
  o.take_over = [&tq](const std::string& label, const std::string& node, const std::string& seen_count,
                      int64_t above) -> absl::StatusOr<bool> {
    auto client = tq.clients().find(label);
    if (client == tq.clients().end()) return absl::NotFoundError(label);
    // The count seen, no renewals (nobody holds it), and the count to pass.
    std::string seen = seen_count;
    seen.push_back('\0');
    seen.push_back('\0');
    seen += std::to_string(above);
    const std::vector<std::string> keys = {tq.GetNodeUuid(), tq.RunId(), "1", node, seen};
    absl::StatusOr<RedisReply> r = infra::RunScript(*client->second, tq.scripts(), infra::kTakeOverLapsedScript, keys);
    if (!r.ok()) return r.status();
    if (r->kind != RedisReply::Kind::kArray || r->elements.size() != 2 ||
        r->elements[1].kind != RedisReply::Kind::kArray) {
      return absl::InternalError("the lease store's take-over reply is not as sent");
    }
    return !r->elements[1].elements.empty();
  };
  return o;
}

}  // namespace kuv::controller::jobmanager
