#include "controller/runnotifications/unique_holder.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"

namespace kuv::controller::runnotifications {
namespace {

// A unique index by its schema (where the refusal named none, one of a
// table this session sees) and name, one row per key column in order:
// the table (quoted), the column or expression as the server words it in a
// refusal's key, the type its values are read back into, the collation the
// index compares them in (null for none), the index's predicate (null for
// none), whether it holds nulls equal, and whether the table's rows carry a
// uuid. Everything but the bound names is the server's own text.
constexpr char kIndexKeysSql[] =
    "SELECT x.indexrelid::bigint AS oid, quote_ident(n.nspname) || '.' || quote_ident(t.relname) AS tbl, "
    "  pg_get_indexdef(x.indexrelid, k, true) AS expr, format_type(a.atttypid, NULL) AS type, "
    "  (SELECT quote_ident(cn.nspname) || '.' || quote_ident(c.collname) FROM pg_collation c "
    "     JOIN pg_namespace cn ON cn.oid = c.collnamespace WHERE c.oid = x.indcollation[k - 1]) AS coll, "
    "  pg_get_expr(x.indpred, x.indrelid) AS pred, "
    "  coalesce((to_jsonb(x) ->> 'indnullsnotdistinct')::boolean, false) AS nulls_equal, "
    "  EXISTS (SELECT 1 FROM pg_attribute u WHERE u.attrelid = t.oid AND u.attname = 'uuid' "
    "    AND NOT u.attisdropped) AS has_uuid "
    "FROM pg_class i JOIN pg_namespace n ON n.oid = i.relnamespace JOIN pg_index x ON x.indexrelid = i.oid "
    "JOIN pg_class t ON t.oid = x.indrelid CROSS JOIN LATERAL generate_series(1, x.indnkeyatts::int) AS k "
    "JOIN pg_attribute a ON a.attrelid = x.indexrelid AND a.attnum = k "
    "WHERE (n.nspname = $1 OR ($1 = '' AND pg_table_is_visible(t.oid))) AND i.relname = $2 AND x.indisunique "
    "ORDER BY x.indexrelid, k";

// Ways of parting a key's text read at most: a text with many ", " in a key
// of several columns has many; beyond these the look-up finds nothing.
constexpr size_t kMostReadings = 64;

struct KeyColumn {
  std::string expr;
  std::string type;
  std::string collation;  // "" for none
};
struct Index {
  std::string table;
  std::optional<std::string> predicate;
  bool nulls_equal = false;
  bool has_uuid = false;
  std::vector<KeyColumn> keys;
};

// One way of reading the key's values: each a value's text, or nullopt for
// a null (of an index that holds nulls equal, which the server words
// "null").
using Reading = std::vector<std::optional<std::string>>;

// The text of the values the server found taken: what follows "(k1, k2)=("
// in its detail, up to the detail's last ")" (the words around them may be
// in the server's language). The key's columns as the index's definition
// words them, or, where the server worded them otherwise, the first ")=(".
std::optional<std::string> TakenText(const std::string& detail, const Index& index) {
  std::vector<std::string> exprs;
  for (const KeyColumn& k : index.keys) exprs.push_back(k.expr);
  const std::string head = absl::StrCat("(", absl::StrJoin(exprs, ", "), ")=(");
  size_t begin = detail.find(head);
  if (begin != std::string::npos) {
    begin += head.size();
  } else if (begin = detail.find(")=("); begin != std::string::npos) {
    begin += 3;
  } else {
    return std::nullopt;
  }
  const size_t end = detail.rfind(')');
  if (end == std::string::npos || end < begin) return std::nullopt;
  return detail.substr(begin, end - begin);
}

// Every way of parting `text` into `count` values at its ", " (the server
// joins the values so, and a value may hold it too), at most kMostReadings;
// `cut` tells that there were more.
std::vector<Reading> Readings(const std::string& text, size_t count, bool nulls_equal, bool& cut) {
  cut = false;
  std::vector<size_t> seps;
  for (size_t at = text.find(", "); at != std::string::npos; at = text.find(", ", at + 1)) seps.push_back(at);
  std::vector<Reading> out;
  if (count == 0 || seps.size() < count - 1) return out;
  std::vector<size_t> chosen;  // indices into seps, increasing
  auto emit = [&] {
    Reading r;
    size_t from = 0;
    for (size_t c : chosen) {
      r.emplace_back(text.substr(from, seps[c] - from));
      from = seps[c] + 2;
    }
    r.emplace_back(text.substr(from));
    // A null of an index that holds nulls equal is worded "null", as a
    // text of "null" is: both are read.
    std::vector<Reading> forms = {std::move(r)};
    if (nulls_equal) {
      for (size_t i = 0; i < forms.front().size(); ++i) {
        if (forms.front()[i] != "null") continue;
        const size_t n = forms.size();
        for (size_t f = 0; f < n; ++f) {
          if (forms.size() >= kMostReadings) {
            cut = true;
            break;
          }
          Reading as_null = forms[f];
          as_null[i] = std::nullopt;
          forms.push_back(std::move(as_null));
        }
      }
    }
    for (Reading& f : forms) {
      if (out.size() < kMostReadings) {
        out.push_back(std::move(f));
      } else {
        cut = true;
      }
    }
  };
  // The combinations of count - 1 separators, in order.
  auto choose = [&](auto& self, size_t first) -> void {
    if (cut) return;
    if (chosen.size() == count - 1) {
      if (out.size() >= kMostReadings) {
        cut = true;
        return;
      }
      emit();
      return;
    }
    for (size_t i = first; i < seps.size(); ++i) {
      chosen.push_back(i);
      self(self, i + 1);
      chosen.pop_back();
    }
  };
  choose(choose, 0);
  return out;
}

// The read of the rows of other objects that hold this key: each key column
// compared, in the index's collation, with its value read back into its
// type, under the index's predicate, so that the index serves it.
infra::DbStatement HolderRead(const Index& index, const Reading& reading, std::string_view own_uuid) {
  infra::DbStatement s;
  std::vector<std::string> terms;
  for (size_t i = 0; i < index.keys.size(); ++i) {
    const KeyColumn& k = index.keys[i];
    if (!reading[i].has_value()) {
      terms.push_back(absl::StrCat("(", k.expr, ") IS NULL"));
      continue;
    }
    s.params.values.emplace_back(*reading[i]);
    terms.push_back(absl::StrCat("(", k.expr, ")", k.collation.empty() ? "" : " COLLATE " + k.collation, " = $",
                                 s.params.values.size(), "::", k.type));
  }
  s.params.values.emplace_back(std::string(own_uuid));
  terms.push_back(absl::StrCat("uuid IS DISTINCT FROM $", s.params.values.size()));
  if (index.predicate.has_value()) terms.push_back(absl::StrCat("(", *index.predicate, ")"));
  s.sql = absl::StrCat("SELECT uuid FROM ", index.table, " WHERE ", absl::StrJoin(terms, " AND "), " LIMIT 2");
  return s;
}

struct Plan {
  UniqueHolders::Found without_reads = UniqueHolders::Found::kFree;  // when there is nothing to read
  std::vector<infra::DbStatement> reads;
  bool cut = false;  // the key's text parts in more ways than are read
};

absl::StatusOr<Plan> PlanReads(infra::DbTransaction& txn, const infra::DbViolation& v, std::string_view own_uuid) {
  Plan plan;
  if (v.constraint.empty() || v.detail.empty()) {
    plan.without_reads = UniqueHolders::Found::kUnknown;
    return plan;
  }
  absl::StatusOr<std::vector<infra::DbRow>> rows = txn.Query(kIndexKeysSql, {v.schema, v.constraint});
  if (!rows.ok()) return rows.status();
  if (rows->empty()) return plan;  // no such index now
  Index index;
  const infra::DbRow& first = rows->front();
  index.table = first.at("tbl").value_or("");
  index.predicate = first.at("pred");
  index.nulls_equal = first.at("nulls_equal").value_or("f") == "t";
  index.has_uuid = first.at("has_uuid").value_or("f") == "t";
  for (const infra::DbRow& row : *rows) {
    if (row.at("oid") != first.at("oid")) break;  // another schema's index of that name: the first is read
    index.keys.push_back(
        KeyColumn{row.at("expr").value_or(""), row.at("type").value_or(""), row.at("coll").value_or("")});
  }
  if (!index.has_uuid) {
    plan.without_reads = UniqueHolders::Found::kUnknown;
    return plan;
  }
  const std::optional<std::string> taken = TakenText(v.detail, index);
  if (!taken.has_value()) return plan;
  for (const Reading& r : Readings(*taken, index.keys.size(), index.nulls_equal, plan.cut)) {
    plan.reads.push_back(HolderRead(index, r, own_uuid));
  }
  return plan;
}

// A value that its type's input refuses: a wrong way of parting the text.
bool RefusedValue(const absl::Status& st) { return absl::StartsWith(infra::SqlState(st), "22"); }

}  // namespace

absl::StatusOr<std::vector<infra::DbStatement>> UniqueHolderReads(infra::DbTransaction& txn,
                                                                  const infra::DbViolation& violation,
                                                                  std::string_view own_uuid) {
  absl::StatusOr<Plan> plan = PlanReads(txn, violation, own_uuid);
  if (!plan.ok()) return plan.status();
  return std::move(plan->reads);
}

absl::StatusOr<UniqueHolders> FindUniqueHolders(infra::DbTransaction& txn, const infra::DbViolation& violation,
                                                std::string_view own_uuid) {
  UniqueHolders out;
  out.index = violation.constraint;
  absl::StatusOr<Plan> plan = PlanReads(txn, violation, own_uuid);
  if (!plan.ok()) return plan.status();
  out.readings_cut = plan->cut;
  if (plan->reads.empty()) {
    out.found = plan->without_reads;
    return out;
  }
  // Several ways of parting the text: each read in a savepoint of its own,
  // so that one whose values their types refuse leaves the others to read.
  const bool several = plan->reads.size() > 1;
  out.several_readings = several;
  for (infra::DbStatement& read : plan->reads) {
    std::vector<infra::DbStatement> batch;
    if (several) {
      infra::DbStatement savepoint;
      savepoint.sql = "SAVEPOINT kuv_unique_holder";
      batch.push_back(std::move(savepoint));
    }
    batch.push_back(std::move(read));
    absl::StatusOr<std::vector<std::vector<infra::DbRow>>> got = txn.Batch(std::move(batch));
    if (!got.ok()) {
      if (!RefusedValue(got.status())) return got.status();
      if (several) {
        absl::StatusOr<int64_t> back = txn.Exec("ROLLBACK TO SAVEPOINT kuv_unique_holder");
        if (!back.ok()) return back.status();
      }
      continue;
    }
    for (const infra::DbRow& row : got->back()) {
      const std::optional<std::string>& uuid = row.at("uuid");
      if (uuid.has_value() && std::find(out.holders.begin(), out.holders.end(), *uuid) == out.holders.end()) {
        out.holders.push_back(*uuid);
      }
    }
  }
  out.found = out.holders.empty() ? UniqueHolders::Found::kFree : UniqueHolders::Found::kHolders;
  return out;
}

}  // namespace kuv::controller::runnotifications
