/*
 * Builds four callbacks that keep records as fields of one Redis hash. Each callback holds its own
 * shared pointer to the client, so the client lives as long as a copy of one does. Put, get and
 * remove work by exact field name, while scan pages through the hash by prefix. Failed calls come
 * back as their status, and get and scan also check the shape of a reply before they read it.
 */
#include "controller/jobmanager/lease_stores.h"

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "controller/jobmanager/texts.h"
#include "infra/redis_client.h"

namespace kuv::controller::jobmanager {
namespace {

using infra::RedisReply;

// How many fields one HSCAN step asks for.
constexpr char kScanStep[] = "500";

// A glob that matches exactly the names beginning with `prefix`.
std::string PrefixGlob(std::string_view prefix) {
  std::string out;
  for (char c : prefix) {
    // Glob signs in the prefix must match literally: "a*" becomes "a\**", which matches "a*1" but
    // not "ab1".
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('*');
  return out;
}

// A reply of another kind gives empty text, which ends the scan loop when it stands for the
// cursor.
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
    // HMGET answers in the order asked, with a nil for an absent field, so equal sizes let the
    // caller pair results with fields by index.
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
    // A step may return no pairs and still a cursor other than "0", so an empty page does not end
    // the scan.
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
      // Fields and values alternate in one flat list. COUNT is only a hint, so the limit is
      // checked at each pair: with `most` 2, a page of three new fields gives two.
      for (size_t i = 0; i + 1 < pairs.size() && found.size() < most; i += 2) {
        found.insert_or_assign(pairs[i].str, pairs[i + 1].str);
      }
    } while (cursor != "0" && !cursor.empty() && found.size() < most);
    // Sorted by field name, but a scan cut short by `most` holds the first fields met, not the
    // lowest names.
    return std::vector<std::pair<std::string, std::string>>(found.begin(), found.end());
  };
  o.remove = [store](const std::vector<std::string>& fields) -> absl::Status {
    // HDEL without a field is an error in Redis, so an empty list ends here.
    if (fields.empty()) return absl::OkStatus();
    std::vector<std::string_view> argv = {"HDEL", kOwedKey};
    for (const std::string& f : fields) argv.push_back(f);
    return store->Do(argv).status();
  };
  return o;
}

}  // namespace kuv::controller::jobmanager
