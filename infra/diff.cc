#include "infra/diff.h"

#include <glog/logging.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <deque>
#include <limits>
#include <set>
#include <variant>

#include <google/protobuf/stubs/strutil.h>

#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "infra/db.h"
#include "protobuf-ext/no_diffs.h"
#include "protobuf/table_pb_name_map.h"
#include "utils/json.h"
#include "utils/json_string.h"
#include "utils/strings.h"
#include "utils/log_safe.h"
#include "utils/utf8.h"

namespace kuv::infra {
namespace {

using Json = nlohmann::json;

// Whether INFO lines reach the log at all. LOG formats a line even when the
// process's least level drops it, so the lines that every save writes are
// guarded by this (LOG_IF) and cost nothing where they would go nowhere.
bool InfoLogged() { return FLAGS_minloglevel <= google::GLOG_INFO; }

std::string FillAll(std::string format, std::initializer_list<std::string> values) {
  for (const std::string& v : values) {
    const size_t at = format.find('%');
    if (at == std::string::npos) break;
    const size_t len = format.compare(at, 3, "%+v") == 0 ? 3 : 2;
    format.replace(at, len, v);
  }
  return format;
}

void EncodeString(const std::string& s, std::string* out) {
  utils::AppendJsonString(s, utils::JsonEscapes::kHtmlSafe, out);
}

void EncodeNumber(double d, std::string* out) {
  if (!std::isfinite(d)) {
    *out += "null";  // JSON has no such numbers; the forms never hold them
    return;
  }
  char buf[64];
  const double a = std::fabs(d);
  std::to_chars_result r;
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string t(buf, r.ptr);
    // "1e-07" is written "1e-7".
    const size_t e = t.find('e');
    if (e != std::string::npos && e + 2 < t.size() && t[e + 2] == '0') t.erase(e + 2, 1);
    *out += t;
    return;
  }
  r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  out->append(buf, r.ptr);
}

void Encode(const Json& v, std::string* out) {
  switch (v.type()) {
    case Json::value_t::null: *out += "null"; return;
    case Json::value_t::boolean: *out += v.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer: EncodeNumber(static_cast<double>(v.get<int64_t>()), out); return;
    case Json::value_t::number_unsigned: EncodeNumber(static_cast<double>(v.get<uint64_t>()), out); return;
    case Json::value_t::number_float: EncodeNumber(v.get<double>(), out); return;
    case Json::value_t::string: EncodeString(v.get_ref<const std::string&>(), out); return;
    case Json::value_t::array: {
      out->push_back('[');
      bool first = true;
      for (const Json& e : v) {
        if (!first) out->push_back(',');
        first = false;
        Encode(e, out);
      }
      out->push_back(']');
      return;
    }
    case Json::value_t::object: {
      out->push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {  // std::map: byte order of keys
        if (!first) out->push_back(',');
        first = false;
        EncodeString(it.key(), out);
        out->push_back(':');
        Encode(it.value(), out);
      }
      out->push_back('}');
      return;
    }
    default: *out += "null"; return;
  }
}

size_t EncodedLen(const Json& v) {
  std::string s;
  Encode(v, &s);
  return s.size();
}

// Numbers compare as doubles, whatever form the parser kept them in.
bool DeepEqual(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!DeepEqual(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto jt = b.find(it.key());
      if (jt == b.end() || !DeepEqual(it.value(), *jt)) return false;
    }
    return true;
  }
  return a == b;
}

// ---- The search. Values are pointers into the two trees, which outlive it.

struct Change {
  std::string to;
  const Json* before = nullptr;
  const Json* after = nullptr;
  size_t len = 0;  // encoded length of this change
};

Change MakeChange(std::string to, const Json* before, const Json* after) {
  Change c{std::move(to), before, after, 0};
  // {"after":A,"before":B,"to":"P"}
  std::string path;
  EncodeString(c.to, &path);
  c.len = 2 + 5 + path.size();
  if (after) c.len += 8 + EncodedLen(*after) + 1;
  if (before) c.len += 9 + EncodedLen(*before) + 1;
  return c;
}

enum class StepKind { kCompare = 0, kObject = 1, kList = 2 };
struct Step {
  StepKind kind;
  std::string path;
  size_t a = 0;
  size_t b = 0;
  const Json* old_v;
  const Json* new_v;
};

struct Candidate {
  std::vector<Step> stack;
  std::vector<Change> changes;
  size_t sum = 0;  // sum of the changes' lengths

  size_t Len() const { return changes.empty() ? 2 : 2 + sum + changes.size() - 1; }
  void Add(Change c) {
    sum += c.len;
    changes.push_back(std::move(c));
  }
};

Json ToJson(const std::vector<Change>& changes) {
  Json out = Json::array();
  for (const Change& c : changes) {
    Json o = Json::object();
    o["to"] = c.to;
    if (c.before) o["before"] = *c.before;
    if (c.after) o["after"] = *c.after;
    out.push_back(std::move(o));
  }
  return out;
}

// One change per differing top-level member: always valid, rarely shortest.
std::vector<Change> TopLevelChanges(const Json& old_tree, const Json& new_tree) {
  std::vector<Change> out;
  if (!old_tree.is_object() || !new_tree.is_object()) return out;
  std::set<std::string> keys;
  for (auto it = old_tree.begin(); it != old_tree.end(); ++it) keys.insert(it.key());
  for (auto it = new_tree.begin(); it != new_tree.end(); ++it) keys.insert(it.key());
  for (const std::string& k : keys) {
    auto o = old_tree.find(k);
    auto n = new_tree.find(k);
    const Json* ov = o == old_tree.end() ? nullptr : &*o;
    const Json* nv = n == new_tree.end() ? nullptr : &*n;
    if (ov && nv && DeepEqual(*ov, *nv)) continue;
    out.push_back(MakeChange("root." + k, ov, nv));
  }
  return out;
}

void RunStep(Candidate c, std::deque<Candidate>* queue) {
  Step step = std::move(c.stack.back());
  c.stack.pop_back();
  switch (step.kind) {
    case StepKind::kCompare: {
      if (step.old_v->is_object()) {
        c.stack.push_back({StepKind::kObject, step.path, 0, 0, step.old_v, step.new_v});
      } else if (step.old_v->is_array()) {
        c.stack.push_back({StepKind::kList, step.path, 0, 0, step.old_v, step.new_v});
      } else if (!DeepEqual(*step.old_v, *step.new_v)) {
        c.Add(MakeChange(step.path, step.old_v, step.new_v));
      }
      queue->push_back(std::move(c));
      return;
    }
    case StepKind::kObject: {
      // The keys of both objects, merged in byte order, from the a-th on.
      // Both maps keep their keys in that order, so the merge is walked in
      // step instead of being gathered and sorted again at every step.
      static const Json::object_t kNoMembers;
      const Json::object_t& o =
          step.old_v->is_object() ? *step.old_v->get_ptr<const Json::object_t*>() : kNoMembers;
      const Json::object_t& n =
          step.new_v->is_object() ? *step.new_v->get_ptr<const Json::object_t*>() : kNoMembers;
      auto oi = o.begin();
      auto ni = n.begin();
      for (size_t k = 0; oi != o.end() || ni != n.end(); ++k) {
        const bool in_old = oi != o.end() && (ni == n.end() || oi->first <= ni->first);
        const bool in_new = ni != n.end() && (oi == o.end() || ni->first <= oi->first);
        const auto at_old = oi;
        const auto at_new = ni;
        if (in_old) ++oi;
        if (in_new) ++ni;
        if (k < step.a) continue;
        if (in_old && in_new && DeepEqual(at_old->second, at_new->second)) continue;
        c.stack.push_back({StepKind::kObject, step.path, k + 1, 0, step.old_v, step.new_v});
        const std::string path = step.path + "." + (in_old ? at_old->first : at_new->first);
        if (!in_old) {
          c.Add(MakeChange(path, nullptr, &at_new->second));
        } else if (!in_new) {
          c.Add(MakeChange(path, &at_old->second, nullptr));
        } else {
          c.stack.push_back({StepKind::kCompare, path, 0, 0, &at_old->second, &at_new->second});
        }
        break;
      }
      queue->push_back(std::move(c));
      return;
    }
    case StepKind::kList: {
      const Json& o = *step.old_v;
      const Json& n = *step.new_v;
      const std::string prefix = step.path + "@";
      size_t inside = 0;
      for (const Change& ch : c.changes) inside += ch.to.compare(0, prefix.size(), prefix) == 0;
      if (inside >= 5) {
        std::vector<Change> kept;
        size_t sum = 0;
        for (Change& ch : c.changes) {
          if (ch.to.compare(0, prefix.size(), prefix) == 0) continue;
          sum += ch.len;
          kept.push_back(std::move(ch));
        }
        c.changes = std::move(kept);
        c.sum = sum;
        c.Add(MakeChange(step.path, step.old_v, step.new_v));
        queue->push_back(std::move(c));
        return;
      }
      const size_t os = o.is_array() ? o.size() : 0;
      const size_t ns = n.is_array() ? n.size() : 0;
      size_t a = step.a;
      size_t b = step.b;
      while (a < os && b < ns && DeepEqual(o[a], n[b])) ++a, ++b;
      if (a >= os || b >= ns) {
        for (size_t i = b; i < ns; ++i) c.Add(MakeChange(prefix + std::to_string(i), nullptr, &n[i]));
        for (size_t i = a; i < os; ++i) c.Add(MakeChange(prefix + std::to_string(b), &o[i], nullptr));
        queue->push_back(std::move(c));
        return;
      }
      const std::string at = prefix + std::to_string(b);
      Candidate ins = c;
      ins.stack.push_back({StepKind::kList, step.path, a, b + 1, step.old_v, step.new_v});
      ins.Add(MakeChange(at, nullptr, &n[b]));
      Candidate del = c;
      del.stack.push_back({StepKind::kList, step.path, a + 1, b, step.old_v, step.new_v});
      del.Add(MakeChange(at, &o[a], nullptr));
      Candidate mod = std::move(c);
      mod.stack.push_back({StepKind::kList, step.path, a + 1, b + 1, step.old_v, step.new_v});
      mod.stack.push_back({StepKind::kCompare, at, 0, 0, &o[a], &n[b]});
      queue->push_back(std::move(ins));
      queue->push_back(std::move(del));
      queue->push_back(std::move(mod));
      return;
    }
  }
}

}  // namespace

std::string EncodeDiffJson(const Json& value) {
  std::string out;
  Encode(value, &out);
  return out;
}

size_t DiffLen(const Json& changes) { return EncodedLen(changes); }

Json GetDiffs(const Json& old_tree, const Json& new_tree, size_t budget) {
  std::deque<Candidate> queue;
  Candidate start;
  start.stack.push_back({StepKind::kCompare, "root", 0, 0, &old_tree, &new_tree});
  queue.push_back(std::move(start));
  std::optional<Candidate> best;
  size_t taken = 0;
  while (!queue.empty()) {
    if (taken++ == budget) {
      std::vector<Change> fallback = TopLevelChanges(old_tree, new_tree);
      Candidate f;
      for (Change& ch : fallback) f.Add(std::move(ch));
      if (best && best->Len() <= f.Len()) return ToJson(best->changes);
      LOG(WARNING) << "diff search stopped after " << budget << " candidates; recording whole members";
      return ToJson(f.changes);
    }
    Candidate c = std::move(queue.front());
    queue.pop_front();
    if (best && c.Len() >= best->Len()) continue;
    if (c.stack.empty()) {
      best = std::move(c);
      continue;
    }
    RunStep(std::move(c), &queue);
  }
  return best ? ToJson(best->changes) : Json::array();
}

// ---- Messages and payloads

namespace {

namespace pb = google::protobuf;

// The JSON form written straight from the message, with the values
// protobuf's JSON printer would give (read back as Json::parse reads its
// text). Messages holding what that printer treats in its own ways (the
// well-known types, maps, groups, extensions, unknown fields, enum numbers
// without a name, text that is not UTF-8) get no form here: false, and the
// printer makes it.
bool DirectScalar(const pb::Message& m, const pb::Reflection* r, const pb::FieldDescriptor* f, int k, Json* out);

bool DirectForm(const pb::Message& m, Json* out) {
  const pb::Descriptor* d = m.GetDescriptor();
  if (d->file()->package() == "google.protobuf") return false;
  const pb::Reflection* r = m.GetReflection();
  if (!r->GetUnknownFields(m).empty()) return false;
  std::vector<const pb::FieldDescriptor*> fields;
  r->ListFields(m, &fields);
  *out = Json::object();
  for (const pb::FieldDescriptor* f : fields) {
    if (f->is_extension() || f->is_map() || f->type() == pb::FieldDescriptor::TYPE_GROUP) return false;
    Json& slot = (*out)[f->name()];
    if (f->is_repeated()) {
      slot = Json::array();
      const int n = r->FieldSize(m, f);
      for (int k = 0; k < n; ++k) {
        Json e;
        if (!DirectScalar(m, r, f, k, &e)) return false;
        slot.push_back(std::move(e));
      }
    } else if (!DirectScalar(m, r, f, -1, &slot)) {
      return false;
    }
  }
  return true;
}

bool WholeUtf8(std::string_view s) {
  char32_t cp;
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t n = utils::DecodeUtf8(s, i, &cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool FloatingValue(double v, const std::string& finite_text, Json* out) {
  if (std::isnan(v)) {
    *out = "NaN";
  } else if (std::isinf(v)) {
    *out = v > 0 ? "Infinity" : "-Infinity";
  } else {
    *out = Json::parse(finite_text, nullptr, false);
    if (out->is_discarded()) return false;
  }
  return true;
}

// Field f of m (element k of a repeated field; -1: the singular field).
bool DirectScalar(const pb::Message& m, const pb::Reflection* r, const pb::FieldDescriptor* f, int k, Json* out) {
  using FD = pb::FieldDescriptor;
  const bool rep = k >= 0;
  // Non-negative whole numbers read back unsigned, negative ones signed.
  auto whole = [out](int64_t v) {
    if (v >= 0) {
      *out = static_cast<uint64_t>(v);
    } else {
      *out = v;
    }
  };
  switch (f->cpp_type()) {
    case FD::CPPTYPE_INT32: whole(rep ? r->GetRepeatedInt32(m, f, k) : r->GetInt32(m, f)); return true;
    case FD::CPPTYPE_UINT32: *out = static_cast<uint64_t>(rep ? r->GetRepeatedUInt32(m, f, k) : r->GetUInt32(m, f)); return true;
    // 64-bit numbers are written as text.
    case FD::CPPTYPE_INT64: *out = std::to_string(rep ? r->GetRepeatedInt64(m, f, k) : r->GetInt64(m, f)); return true;
    case FD::CPPTYPE_UINT64: *out = std::to_string(rep ? r->GetRepeatedUInt64(m, f, k) : r->GetUInt64(m, f)); return true;
    case FD::CPPTYPE_BOOL: *out = rep ? r->GetRepeatedBool(m, f, k) : r->GetBool(m, f); return true;
    case FD::CPPTYPE_DOUBLE: {
      const double v = rep ? r->GetRepeatedDouble(m, f, k) : r->GetDouble(m, f);
      return FloatingValue(v, std::isfinite(v) ? pb::SimpleDtoa(v) : "", out);
    }
    case FD::CPPTYPE_FLOAT: {
      const float v = rep ? r->GetRepeatedFloat(m, f, k) : r->GetFloat(m, f);
      return FloatingValue(v, std::isfinite(v) ? pb::SimpleFtoa(v) : "", out);
    }
    case FD::CPPTYPE_ENUM: {
      const pb::EnumValueDescriptor* e = rep ? r->GetRepeatedEnum(m, f, k) : r->GetEnum(m, f);
      if (e == nullptr || e->type()->FindValueByNumber(e->number()) != e) return false;
      *out = e->name();
      return true;
    }
    case FD::CPPTYPE_STRING: {
      std::string scratch;
      const std::string& v = rep ? r->GetRepeatedStringReference(m, f, k, &scratch) : r->GetStringReference(m, f, &scratch);
      if (f->type() == FD::TYPE_BYTES) {
        *out = absl::Base64Escape(v);
        return true;
      }
      if (!WholeUtf8(v)) return false;
      *out = v;
      return true;
    }
    case FD::CPPTYPE_MESSAGE:
      return DirectForm(rep ? r->GetRepeatedMessage(m, f, k) : r->GetMessage(m, f), out);
  }
  return false;
}

}  // namespace

absl::StatusOr<Json> JsonForm(const google::protobuf::Message& m) {
  // As the printer, a message with an unset required field has no form.
  if (!m.IsInitialized()) {
    return absl::FailedPreconditionError(absl::StrCat("missing required fields: ", m.InitializationErrorString()));
  }
  if (Json direct; DirectForm(m, &direct)) return direct;
  return PrintedJsonForm(m);
}

absl::StatusOr<Json> PrintedJsonForm(const google::protobuf::Message& m) {
  auto text = utils::TryMarshalJson(m);
  if (!text.ok()) return text.status();
  Json tree = Json::parse(*text, nullptr, false);
  if (tree.is_discarded()) return absl::InternalError("JSON form does not read back");
  return tree;
}

namespace {

void RemovePath(Json* v, const std::vector<std::string>& parts, size_t i) {
  if (v->is_object()) {
    if (i + 1 == parts.size()) {
      v->erase(parts[i]);
      return;
    }
    auto it = v->find(parts[i]);
    if (it != v->end()) RemovePath(&*it, parts, i + 1);
  } else if (v->is_array()) {
    for (Json& e : *v) RemovePath(&e, parts, i);
  } else {
    LOG(ERROR) << FillAll(kUnrecognizedType, {v->dump()});
  }
}

// Removes the fields diffs leave out of the message type `d` from its JSON form.
void RemoveNoDiff(const google::protobuf::Descriptor* d, Json* tree) {
  for (const std::string& p : ext::GetNoDiffMappings(d->full_name())) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t dot; (dot = p.find('.', start)) != std::string::npos; start = dot + 1) {
      parts.push_back(p.substr(start, dot - start));
    }
    parts.push_back(p.substr(start));
    RemovePath(tree, parts, 0);
  }
}

}  // namespace

std::pair<std::string, std::string> Diff::GetModelUuid() const {
  const size_t first = model_uuid.find(':');
  if (first == std::string::npos) return {schema::LowerCaseName(model_uuid), ""};
  std::string model = schema::LowerCaseName(std::string_view(model_uuid).substr(0, first));
  const size_t second = model_uuid.find(':', first + 1);
  return {model, model_uuid.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1)};
}

absl::StatusOr<std::optional<Diff>> MakeDiff(std::string_view model, std::string_view uuid,
                                             const google::protobuf::Message* old_msg,
                                             const google::protobuf::Message* new_msg,
                                             std::optional<Json> new_form) {
  Json payload = Json::object();
  if (old_msg == nullptr && new_msg == nullptr) return std::optional<Diff>();
  // The new side's form, made here unless the caller has it.
  auto new_side = [&]() -> absl::StatusOr<Json> {
    if (new_form) return *std::move(new_form);
    return JsonForm(*new_msg);
  };
  if (old_msg == nullptr) {
    auto form = new_side();
    if (!form.ok()) {
      LOG(ERROR) << form.status();
      return form.status();
    }
    payload["create"] = std::move(*form);
    LOG_IF(INFO, InfoLogged()) << kSavingCreate << utils::LogSafe(uuid);
  } else if (new_msg == nullptr) {
    auto form = JsonForm(*old_msg);
    if (!form.ok()) {
      LOG(ERROR) << form.status();
      return form.status();
    }
    payload["delete"] = std::move(*form);
    LOG_IF(INFO, InfoLogged()) << kSavingDelete << utils::LogSafe(uuid);
  } else {
    auto old_form = JsonForm(*old_msg);
    auto new_tree = new_side();
    for (const auto* f : {&old_form, &new_tree}) {
      if (!f->ok()) {
        LOG(ERROR) << f->status();
        return f->status();
      }
    }
    RemoveNoDiff(old_msg->GetDescriptor(), &*old_form);
    RemoveNoDiff(new_msg->GetDescriptor(), &*new_tree);
    Json changes = GetDiffs(*old_form, *new_tree);
    if (changes.empty()) return std::optional<Diff>();
    payload["update"] = std::move(changes);
    LOG_IF(INFO, InfoLogged()) << kSavingUpdate << utils::LogSafe(uuid);
  }
  Diff d;
  d.model_uuid = absl::StrCat(std::string(model), ":", std::string(uuid));
  d.payload = EncodeDiffJson(payload);
  return std::optional<Diff>(std::move(d));
}

std::string DiffChainSql(const std::string& before, const std::string& version, const std::string& model_uuid,
                         const std::string& payload) {
  return absl::StrCat("md5(COALESCE(", before, ", gen_random_uuid()::text) || ':' || (", version, ")::text || ':' || ",
                      model_uuid, " || ':' || md5((", payload, ")::text))");
}

absl::Status SaveDiff(DbTransaction& txn, std::string_view model, std::string_view uuid,
                      const google::protobuf::Message* old_msg, const google::protobuf::Message* new_msg,
                      std::optional<Json> new_form) {
  auto diff = MakeDiff(model, uuid, old_msg, new_msg, std::move(new_form));
  if (!diff.ok()) return diff.status();
  if (!diff->has_value()) {
    LOG_IF(INFO, InfoLogged()) << kNoDiff;
    return absl::OkStatus();
  }
  const std::string table = DbTransaction::QuoteName(TableNameFromStr("Diff"));
  // The lock and the row need no answer before the commit: both are
  // deferred and travel with it (or with the transaction's next statement),
  // and a failure of either fails that statement or the commit. The next
  // version is read, the row written and the listeners notified in one
  // statement; the table lock keeps the version and the row together, and
  // the notice is delivered at commit, when a listener can see the row.
  // Every save's commit takes this lock for a moment, so a wait for it
  // ends soon: it is waited for whatever limit the save puts on waits for
  // rows, which would otherwise make busy savers start over.
  txn.WaitForLocks();
  DbStatement lock;
  lock.sql = absl::StrCat("LOCK TABLE ", table, " IN EXCLUSIVE MODE");
  txn.Defer(std::move(lock));
  // Each row carries a digest chained over every row before it: a reader
  // that served a version takes the table's row there for the same history
  // only when the chain matches, not merely the row. A predecessor without
  // a chain (written before rows had one, or by another writer) starts a
  // new chain from a random seed, which no rewritten history can meet.
  DbStatement insert;
  insert.sql = absl::StrCat(
      "INSERT INTO ", table, " (\"version\", \"model_uuid\", \"payload\", \"chain\") SELECT n.\"v\", $1::text, $2::json, ",
      DiffChainSql("p.\"chain\"", "n.\"v\"", "$1::text", "$2::json"),
      " FROM (SELECT COALESCE(MAX(\"version\"), 0) + 1 AS \"v\" FROM ", table, ") n LEFT JOIN ", table,
      " p ON p.\"version\" = n.\"v\" - 1 RETURNING \"version\", pg_notify($3::text, '')");
  insert.params.values = {(*diff)->model_uuid, (*diff)->payload, std::string(kDiffChannel)};
  insert.reuse = true;
  insert.done = [uuid = std::string(uuid)](const std::vector<DbRow>& rows) {
    long long version = 0;
    if (rows.size() != 1 || !utils::ParseDecimal(rows.front().at("version").value_or(""), &version)) {
      LOG(ERROR) << "the new diff row gave no version";
      return;
    }
    LOG_IF(INFO, InfoLogged()) << FillAll(kWroteDiff, {std::to_string(version), utils::LogSafe(uuid)});
  };
  txn.Defer(std::move(insert));
  return absl::OkStatus();
}

// ---- Replay

namespace {

absl::Status Fail(absl::Status s) {
  LOG(ERROR) << s.message();
  return s;
}

absl::StatusOr<long long> ParseIndex(const std::string& text) {
  long long v = 0;
  if (!utils::ParseDecimal(text, &v)) {
    return Fail(absl::InvalidArgumentError(absl::StrCat("invalid index \"", text, "\" in diff path")));
  }
  return v;
}

using PathStep = std::variant<std::string, long long>;

// A diff row is read back from the database, where any writer of the table
// may have put it. Stored objects' JSON forms nest a few tens of levels;
// every walk over a payload or the tree it builds (copies, encoding)
// recurses once per level, so nothing deeper is taken: neither nesting in
// the payload nor a change path with more steps.
constexpr int kMaxDiffDepth = 512;

}  // namespace

Json ParseDiffPayload(std::string_view text) {
  bool too_deep = false;
  Json::parser_callback_t bound = [&too_deep](int depth, Json::parse_event_t, Json&) {
    if (depth > kMaxDiffDepth) too_deep = true;
    return !too_deep;
  };
  Json value = Json::parse(text, bound, /*allow_exceptions=*/false);
  if (too_deep) return Json(Json::value_t::discarded);
  return value;
}

namespace {

absl::Status ApplyOne(Json* root, const Json& change, bool revert) {
  if (!change.is_object() || !change.contains("to") || !change["to"].is_string()) {
    return Fail(absl::InvalidArgumentError("diff change without a text \"to\""));
  }
  const char* put_key = revert ? "before" : "after";
  const char* old_key = revert ? "after" : "before";
  const bool has_put = change.contains(put_key);
  const bool has_old = change.contains(old_key);
  const std::string& to = change["to"].get_ref<const std::string&>();
  const size_t dot = to.rfind('.');
  if (dot == std::string::npos) return Fail(absl::InvalidArgumentError("diff path without a member"));
  const std::string parent = to.substr(0, dot);
  std::string last = to.substr(dot + 1);
  std::optional<long long> index;
  if (const size_t at = last.find('@'); at != std::string::npos) {
    const size_t end = last.find('@', at + 1);
    auto i = ParseIndex(last.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1));
    if (!i.ok()) return i.status();
    index = *i;
    last.resize(at);
  }
  std::vector<PathStep> steps;
  if (parent != "root") {
    if (parent.rfind("root.", 0) != 0) return Fail(absl::InvalidArgumentError("diff path not under root"));
    std::string rest = parent.substr(5);
    size_t start = 0;
    while (true) {
      const size_t d = rest.find('.', start);
      std::string piece = rest.substr(start, d == std::string::npos ? std::string::npos : d - start);
      size_t at = piece.find('@');
      steps.emplace_back(piece.substr(0, at));
      while (at != std::string::npos) {
        const size_t next = piece.find('@', at + 1);
        auto i = ParseIndex(piece.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1));
        if (!i.ok()) return i.status();
        steps.emplace_back(*i);
        at = next;
      }
      if (d == std::string::npos) break;
      start = d + 1;
    }
    if (steps.size() > static_cast<size_t>(kMaxDiffDepth)) {
      return Fail(absl::InvalidArgumentError("diff path nests too deep"));
    }
  }
  Json* cur = root;
  for (size_t s = 0; s < steps.size(); ++s) {
    const bool next_is_index = s + 1 < steps.size() && std::holds_alternative<long long>(steps[s + 1]);
    if (const std::string* m = std::get_if<std::string>(&steps[s])) {
      if (!cur->is_object()) return Fail(absl::InvalidArgumentError("diff path walks into a non-object"));
      if (!cur->contains(*m)) {
        if (has_old) return Fail(absl::FailedPreconditionError(kUnsetLocation));
        (*cur)[*m] = next_is_index ? Json::array() : Json::object();
      }
      cur = &(*cur)[*m];
    } else {
      const long long i = std::get<long long>(steps[s]);
      if (!cur->is_array()) return Fail(absl::InvalidArgumentError("diff path walks into a non-list"));
      if (!has_old && cur->empty()) cur->push_back(next_is_index ? Json::array() : Json::object());
      if (i < 0 || static_cast<size_t>(i) >= cur->size()) {
        return Fail(absl::OutOfRangeError(absl::StrCat(kOutOfBounds, i)));
      }
      cur = &(*cur)[static_cast<size_t>(i)];
    }
  }
  if (!cur->is_object()) return Fail(absl::InvalidArgumentError("diff path ends at a non-object"));
  const Json* put = has_put ? &change[put_key] : nullptr;
  if (!index) {
    if (put) {
      (*cur)[last] = *put;
    } else {
      cur->erase(last);
    }
    return absl::OkStatus();
  }
  Json list = Json::array();
  if (cur->contains(last) && (*cur)[last].is_array()) list = (*cur)[last];
  Json rebuilt = Json::array();
  const long long i = *index;
  for (size_t j = 0; j < list.size(); ++j) {
    if (static_cast<long long>(j) == i && put) rebuilt.push_back(*put);
    if (!(static_cast<long long>(j) == i && has_old)) rebuilt.push_back(list[j]);
  }
  if (i == static_cast<long long>(list.size()) && !has_old && put) rebuilt.push_back(*put);
  (*cur)[last] = std::move(rebuilt);
  return absl::OkStatus();
}

// Exceptions: the one message type whose stored diff form lacks its uuid.
void PrepareNew(google::protobuf::Message* m, const Diff& diff) {
  if (m->GetDescriptor()->name() != "VirtualServiceRuntime") return;
  const google::protobuf::FieldDescriptor* f = m->GetDescriptor()->FindFieldByName("uuid");
  if (f != nullptr && f->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_STRING && !f->is_repeated()) {
    m->GetReflection()->SetString(m, f, diff.GetModelUuid().second);
  }
}

bool IsUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const size_t n = utils::DecodeUtf8(s, i, &cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

absl::StatusOr<std::unique_ptr<google::protobuf::Message>> Fill(const Json& form, const Diff& diff,
                                                                const MessageFactory& make) {
  std::unique_ptr<google::protobuf::Message> m = make();
  if (!m) return Fail(absl::InternalError("no message to fill"));
  PrepareNew(m.get(), diff);
  const bool keep_uuid = m->GetDescriptor()->name() == "VirtualServiceRuntime";
  // Its stored form (the virtual service's extension) has no uuid, which
  // the message requires: the diff's uuid goes into the form it is filled
  // from, since filling starts from an empty message.
  std::string text;
  if (keep_uuid && form.is_object() && !form.contains("uuid")) {
    // JSON text holds UTF-8 only: a uuid that is not cannot go into the
    // form, and the row is refused as any other malformed one.
    const std::string uuid = diff.GetModelUuid().second;
    if (!IsUtf8(uuid)) {
      return Fail(absl::InvalidArgumentError("diff's uuid " + utils::LogSafe(uuid) + " is not UTF-8"));
    }
    Json with_uuid = form;
    with_uuid["uuid"] = uuid;
    text = with_uuid.dump();
  } else {
    text = form.dump();
  }
  absl::Status s = utils::UnmarshalJson(text, m.get());
  if (!s.ok()) return Fail(s);
  if (keep_uuid) PrepareNew(m.get(), diff);
  return m;
}

}  // namespace

absl::Status ApplyChanges(Json* tree, const Json& changes, bool revert) {
  if (!changes.is_array()) return Fail(absl::InvalidArgumentError("diff update is not a list"));
  Json work = *tree;
  if (revert) {
    for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
      if (absl::Status s = ApplyOne(&work, *it, true); !s.ok()) return s;
    }
  } else {
    for (const Json& c : changes) {
      if (absl::Status s = ApplyOne(&work, c, false); !s.ok()) return s;
    }
  }
  *tree = std::move(work);
  return absl::OkStatus();
}

absl::Status ApplyDiff(std::unique_ptr<google::protobuf::Message>* current, const Diff& diff,
                       const MessageFactory& make, bool revert) {
  const char* create_key = revert ? "delete" : "create";
  const char* delete_key = revert ? "create" : "delete";
  Json payload = ParseDiffPayload(diff.payload);
  if (payload.is_discarded() || !payload.is_object()) {
    return Fail(absl::InvalidArgumentError("diff payload is not a JSON object nesting at most " +
                                           std::to_string(kMaxDiffDepth) + " levels"));
  }
  if (payload.contains(create_key)) {
    if (*current) return Fail(absl::FailedPreconditionError(kAlreadyHadPb));
    const Json& form = payload[create_key];
    if (!form.is_object()) return Fail(absl::InvalidArgumentError("diff create is not an object"));
    auto m = Fill(form, diff, make);
    if (!m.ok()) return m.status();
    *current = std::move(*m);
    return absl::OkStatus();
  }
  if (payload.contains(delete_key)) {
    if (!*current) return Fail(absl::FailedPreconditionError(kDeleteWithoutPb));
    current->reset();
    LOG(INFO) << FillAll(kDeleted, {utils::LogSafe(diff.model_uuid)});
    return absl::OkStatus();
  }
  if (payload.contains("update")) {
    if (!*current) return Fail(absl::FailedPreconditionError(kUpdateWithoutPb));
    auto form = JsonForm(**current);
    if (!form.ok()) return Fail(form.status());
    if (absl::Status s = ApplyChanges(&*form, payload["update"], revert); !s.ok()) return s;
    auto m = Fill(*form, diff, make);
    if (!m.ok()) return m.status();
    *current = std::move(*m);
    return absl::OkStatus();
  }
  absl::Status s = absl::InvalidArgumentError(kInvalidPayload);
  LOG(ERROR) << FillAll("%+v: %+v", {std::string(s.message()), payload.dump()});
  return s;
}

}  // namespace kuv::infra
