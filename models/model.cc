#include "models/model.h"

#include <glog/logging.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/message_differencer.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <type_traits>

#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "infra/db_cache.h"
#include "infra/diff.h"
#include "models/json_view.h"
#include "models/table_sql.h"
#include "protobuf-ext/registry.h"
#include "protobuf-ext/secrets.h"
#include "protobuf-ext/type_key.h"
#include "utils/json.h"
#include "utils/utf8.h"
#include "utils/uuid.h"

namespace kuv::models {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

bool IsType(const Message& m, const std::string& name) {
  return m.GetDescriptor()->full_name() == name;
}

absl::Status WrongType(const std::string& model, const std::string& want, const Message* got) {
  return absl::InvalidArgumentError(absl::StrCat("model ", model, " takes a ", want, " message, not ",
                                                 got == nullptr ? "none" : got->GetDescriptor()->full_name()));
}

const FieldDescriptor* UuidField(const Message& m) {
  const FieldDescriptor* f = m.GetDescriptor()->FindFieldByName("uuid");
  if (f == nullptr || f->is_repeated() || f->cpp_type() != FieldDescriptor::CPPTYPE_STRING) return nullptr;
  return f;
}

absl::Status WrongJsonType(const std::string& key) {
  return absl::InvalidArgumentError(absl::StrCat("wrong JSON type under key \"", key, "\""));
}

// The text a number column stores. A double the JSON view writes as text
// (NaN, Infinity, -Infinity) is stored as PostgreSQL's own value of that
// name; an unsigned 32-bit column takes the number truncated toward zero,
// its low 32 bits.
absl::StatusOr<std::string> NumberText(const ColumnSpec& c, const nlohmann::json& v) {
  const bool is_double = !c.unsigned32 && (c.sql_type.empty() || c.sql_type == "double precision");
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (is_double && (s == "NaN" || s == "Infinity" || s == "-Infinity")) return s;
    return WrongJsonType(c.key);
  }
  if (!v.is_number()) return WrongJsonType(c.key);
  if (v.is_number_float() && !std::isfinite(v.get<double>())) {
    if (!is_double) return WrongJsonType(c.key);
    const double d = v.get<double>();
    return std::string(std::isnan(d) ? "NaN" : d > 0 ? "Infinity" : "-Infinity");
  }
  if (!c.unsigned32) return v.dump();
  uint32_t low = 0;
  if (v.is_number_unsigned()) {
    low = static_cast<uint32_t>(v.get<uint64_t>());
  } else if (v.is_number_integer()) {
    low = static_cast<uint32_t>(static_cast<uint64_t>(v.get<int64_t>()));
  } else {
    constexpr double kTwo32 = 4294967296.0;
    double m = std::fmod(std::trunc(v.get<double>()), kTwo32);
    if (m < 0) m += kTwo32;
    low = static_cast<uint32_t>(m);
  }
  return absl::StrCat(low);
}

// Text the row cannot hold as given. The JSON view would carry a NUL as
// \u0000, which PostgreSQL's JSON operators refuse for every query that
// reads the view of the table; the JSON printer drops bytes that are not
// UTF-8, so the view, the name column, the cache and the diff would differ
// from pb_data. Such a message is refused whole, naming the first field.
std::string_view TextFault(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '\0') return "holds a NUL character";
    char32_t cp;
    const size_t n = utils::DecodeUtf8(s, i, &cp);
    if (n == 0) return "holds text that is not UTF-8";
    i += n;
  }
  return {};
}

absl::Status CheckText(const Message& m, const std::string& path) {
  const Descriptor* d = m.GetDescriptor();
  const google::protobuf::Reflection* r = m.GetReflection();
  std::string scratch;
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    const bool text = f->type() == FieldDescriptor::TYPE_STRING;
    const bool message = f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE;
    if (!text && !message) continue;
    // Paths are named only where a message is entered or a fault found:
    // most text is sound, and a save checks every field.
    auto name = [&] { return path.empty() ? f->name() : absl::StrCat(path, ".", f->name()); };
    if (f->is_repeated()) {
      const int n = r->FieldSize(m, f);
      for (int k = 0; k < n; ++k) {
        auto at = [&] { return absl::StrCat(name(), "[", k, "]"); };
        if (message) {
          if (absl::Status s = CheckText(r->GetRepeatedMessage(m, f, k), at()); !s.ok()) return s;
        } else if (auto fault = TextFault(r->GetRepeatedStringReference(m, f, k, &scratch)); !fault.empty()) {
          return absl::InvalidArgumentError(absl::StrCat("field \"", at(), "\" ", std::string(fault)));
        }
      }
    } else if (r->HasField(m, f)) {
      if (message) {
        if (absl::Status s = CheckText(r->GetMessage(m, f), name()); !s.ok()) return s;
      } else if (auto fault = TextFault(r->GetStringReference(m, f, &scratch)); !fault.empty()) {
        return absl::InvalidArgumentError(absl::StrCat("field \"", name(), "\" ", std::string(fault)));
      }
    }
  }
  return absl::OkStatus();
}

// Clears the fields of a runtime message that its stored extension has no
// field of the same name for, at every depth: the row never holds them, so
// their content cannot fail the save. A field whose counterpart is of
// another kind stays, for the copy to judge.
void KeepStoredFields(Message& m, const Descriptor& stored) {
  const Descriptor* d = m.GetDescriptor();
  const google::protobuf::Reflection* r = m.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    const FieldDescriptor* kept = stored.FindFieldByName(f->name());
    if (kept == nullptr) {
      // A required field stays: the copy needs the message whole.
      if (!f->is_required()) r->ClearField(&m, f);
      continue;
    }
    if (f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE || kept->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) {
      continue;
    }
    if (f->is_repeated()) {
      for (int k = 0; k < r->FieldSize(m, f); ++k) {
        KeepStoredFields(*r->MutableRepeatedMessage(&m, f, k), *kept->message_type());
      }
    } else if (r->HasField(m, f)) {
      KeepStoredFields(*r->MutableMessage(&m, f), *kept->message_type());
    }
  }
}

bool PlanMayLookUp(const ext::TypePlan& plan) {
  for (const ext::DefaultItem& item : plan.default_strings) {
    if (item.kind == ext::DefaultItem::Kind::kReferenceName) return true;
  }
  for (const ext::DefaultChild& child : plan.default_children) {
    if (child.plan != nullptr && PlanMayLookUp(*child.plan)) return true;
  }
  return false;
}

// Whether the default walk of a message of this type can look a name up: a
// reference-name default at any depth, or a default hook. Only such a walk
// is run ahead on a copy to send its lookups early; any other walk would
// note none. Worked out once per type.
bool DefaultsMayLookUp(const Descriptor* d) {
  static std::shared_mutex mu;
  static auto* known = new std::map<const Descriptor*, bool>;
  {
    std::shared_lock lock(mu);
    if (auto it = known->find(d); it != known->end()) return it->second;
  }
  const std::string key = ext::TypeKey(*d);
  bool may = ext::PbDefaultRegistry::Find(key) != nullptr;
  if (!may) {
    const auto& walks = ext::GetRegistries().set_default_values;
    auto it = walks.find(key);
    may = it != walks.end() && PlanMayLookUp(it->second.plan());
  }
  std::unique_lock lock(mu);
  known->emplace(d, may);
  return may;
}

bool HoldsFloat(const nlohmann::json& j) {
  if (j.is_number_float()) return true;
  if (j.is_object() || j.is_array()) {
    for (const auto& e : j) {
      if (HoldsFloat(e)) return true;
    }
  }
  return false;
}

bool HoldsMask(const nlohmann::json& j) {
  if (j.is_string()) return j.get_ref<const std::string&>() == kSensitiveMask;
  if (j.is_object() || j.is_array()) {
    for (const auto& e : j) {
      if (HoldsMask(e)) return true;
    }
  }
  return false;
}

}  // namespace

Model::Model(const ModelSpec& spec) : spec_(&spec) {
  for (const ColumnSpec& c : spec.columns) {
    if (c.kind == ColumnKind::kBool && c.not_null) {
      columns_[c.column] = "false";
    } else if ((c.kind == ColumnKind::kText || c.kind == ColumnKind::kRefText) && c.not_null) {
      // An empty reference leaves no key in the view: a new row holds the
      // empty text, as for a text column that never got its key.
      columns_[c.column] = "";
    } else if (c.kind == ColumnKind::kEnum || c.kind == ColumnKind::kNumber) {
      // A new row that never got the key holds 0, the enumeration's first
      // value or the number's zero.
      columns_[c.column] = "0";
    } else {
      columns_[c.column] = std::nullopt;
    }
  }
}

Model::Model(const ModelSpec& spec, NoColumns) : spec_(&spec) {}

Model::~Model() = default;

std::unique_ptr<Message> Model::NewMessage(const std::string& name) const {
  const Descriptor* d =
      google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(name);
  if (d == nullptr) return nullptr;
  const Message* proto = google::protobuf::MessageFactory::generated_factory()->GetPrototype(d);
  return proto == nullptr ? nullptr : std::unique_ptr<Message>(proto->New());
}

std::optional<std::string> Model::Column(const std::string& column) const {
  auto it = columns_.find(column);
  return it == columns_.end() ? std::nullopt : it->second;
}

void Model::GenUuid() { uuid_ = spec_->UuidPrefix() + utils::Uuid4(); }

void Model::BeforeSave() {
  if (uuid_.empty()) GenUuid();
  if (slug_.empty()) slug_ = uuid_;
}

void Model::CopyRowFrom(const Model& other) {
  id_ = other.id_;
  uuid_ = other.uuid_;
  slug_ = other.slug_;
  pb_data_ = other.pb_data_;
  json_data_ = other.json_data_;
  pb_ext_data_ = other.pb_ext_data_;
  json_ext_data_ = other.json_ext_data_;
  columns_ = other.columns_;
  last_modified_ = other.last_modified_;
  view_ = other.view_;
}

void Model::TakeBuiltFrom(Model& built) {
  uuid_ = std::move(built.uuid_);
  pb_data_ = std::move(built.pb_data_);
  json_data_ = std::move(built.json_data_);
  view_ = std::move(built.view_);
  ref_checks_ = std::move(built.ref_checks_);
  for (auto& [column, value] : built.columns_) columns_[column] = std::move(value);
  if (built.last_modified_from_view_) last_modified_ = std::move(built.last_modified_);
}

void Model::TakeRowFrom(Model& other) {
  id_ = other.id_;
  uuid_ = other.uuid_;
  slug_ = std::move(other.slug_);
  pb_data_ = other.pb_data_;
  json_data_ = std::move(other.json_data_);
  pb_ext_data_ = other.pb_ext_data_;
  json_ext_data_ = other.json_ext_data_;
  columns_ = std::move(other.columns_);
  last_modified_ = std::move(other.last_modified_);
  view_ = std::move(other.view_);
}

absl::Status Model::FromRow(const infra::DbRow& row) { return ReadRow(*this, row); }

// Row is infra::DbRow or const infra::DbRow: a row that is the reader's own
// gives its texts up instead of having them copied.
template <typename Row>
absl::Status Model::ReadRow(Model& m, Row& row) {
  auto text = [&](const char* column) -> absl::StatusOr<std::string> {
    auto it = row.find(column);
    if (it == row.end()) {
      return absl::FailedPreconditionError(absl::StrCat("table ", m.spec_->Table(), " has no column ", column));
    }
    if constexpr (std::is_const_v<Row>) {
      return it->second.value_or("");
    } else {
      return it->second ? std::move(*it->second) : std::string();
    }
  };
  auto id = text("id");
  if (!id.ok()) return id.status();
  if (!absl::SimpleAtoi(*id, &m.id_)) return absl::InternalError("row id is not a number");
  for (auto [column, field] : {std::pair{"uuid", &m.uuid_},
                               {"slug", &m.slug_},
                               {"json_data", &m.json_data_},
                               {"_last_modified", &m.last_modified_}}) {
    auto v = text(column);
    if (!v.ok()) return v.status();
    *field = *std::move(v);
  }
  // bytea columns come as their bytes (DbTransaction::Query).
  auto pb = text("pb_data");
  if (!pb.ok()) return pb.status();
  m.pb_data_ = *std::move(pb);
  if (m.spec_->shape == Shape::kExtension) {
    auto ext = text("pb_extension_data");
    if (!ext.ok()) return ext.status();
    m.pb_ext_data_ = *std::move(ext);
    auto json_ext = text("json_extension_data");
    if (!json_ext.ok()) return json_ext.status();
    m.json_ext_data_ = *std::move(json_ext);
  }
  for (const ColumnSpec& c : m.spec_->columns) {
    auto it = row.find(c.column);
    if (it == row.end()) {
      return absl::FailedPreconditionError(absl::StrCat("table ", m.spec_->Table(), " has no column ", c.column));
    }
    std::optional<std::string> v;
    if constexpr (std::is_const_v<Row>) {
      v = it->second;
    } else {
      v = std::move(it->second);
    }
    if (v && c.kind == ColumnKind::kBool) v = (*v == "t" || *v == "true") ? "true" : "false";
    m.columns_[c.column] = std::move(v);
  }
  m.view_.reset();
  m.decoded_.reset();
  m.decoded_ext_.reset();
  return absl::OkStatus();
}

namespace {

// The locked select of each model's row, built once: the columns FromRow
// reads, by name, so that the statement keeps its result columns whatever
// columns an upgrade adds, and each connection prepares it once.
std::string MakeLockRowSql(const ModelSpec& spec) {
  std::vector<std::string> columns = {"id", "uuid", "slug", "pb_data", "json_data"};
  if (spec.shape == Shape::kExtension) {
    columns.push_back("pb_extension_data");
    columns.push_back("json_extension_data");
  }
  for (const ColumnSpec& c : spec.columns) columns.push_back(c.column);
  columns.push_back("_last_modified");
  std::string list;
  for (const std::string& c : columns) absl::StrAppend(&list, list.empty() ? "" : ", ", infra::DbTransaction::QuoteName(c));
  return absl::StrCat("SELECT ", list, " FROM ", infra::DbTransaction::QuoteName(spec.Table()), " WHERE \"uuid\" = $1",
                      infra::kFirstByIdOrder, " FOR UPDATE");
}

std::string LockRowSql(const ModelSpec& spec) {
  static const auto* registered = [] {
    auto* out = new std::map<const ModelSpec*, std::string>;
    for (const ModelSpec& s : AllModelSpecs()) (*out)[&s] = MakeLockRowSql(s);
    return out;
  }();
  auto it = registered->find(&spec);
  return it != registered->end() ? it->second : MakeLockRowSql(spec);
}

}  // namespace

absl::StatusOr<bool> Model::LockRow(infra::DbTransaction& db, std::string_view uuid) {
  SendLockRow(db, uuid);
  return TakeLockedRow(db);
}

void Model::SendLockRow(infra::DbTransaction& db, std::string_view uuid) {
  infra::DbStatement st;
  st.sql = LockRowSql(*spec_);
  st.params.values.push_back(std::string(uuid));
  st.reuse = true;
  std::vector<infra::DbStatement> one;
  one.push_back(std::move(st));
  db.SendAhead(std::move(one));
}

absl::StatusOr<bool> Model::TakeLockedRow(infra::DbTransaction& db) {
  auto rows = db.TakeAhead();
  if (!rows.ok()) return rows.status();
  if (rows->front().empty()) return absl::NotFoundError(infra::kDbNotFound);
  if (auto s = ReadRow(*this, rows->front().front()); !s.ok()) return s;
  return true;
}

absl::StatusOr<bool> Model::Load(infra::DbTransaction& db, std::string_view uuid) {
  auto rows = db.Query(absl::StrCat("SELECT * FROM ", infra::DbTransaction::QuoteName(spec_->Table()),
                                    " WHERE \"uuid\" = $1", infra::kFirstByIdOrder),
                       {std::string(uuid)});
  if (!rows.ok()) return rows.status();
  if (rows->empty()) return absl::NotFoundError(infra::kDbNotFound);
  if (auto s = FromRow(rows->front()); !s.ok()) return s;
  return true;
}

std::unique_ptr<Message> Model::StoredAsIs() const {
  auto m = NewMessage(spec_->name);
  if (m == nullptr) return nullptr;
  if (!m->ParsePartialFromString(pb_data_)) {
    LOG(ERROR) << kUnmarshalError << "cannot decode " << m->GetDescriptor()->full_name();
    return nullptr;
  }
  if (!m->IsInitialized()) {
    LOG(ERROR) << kUnmarshalError << "missing required fields: " << m->InitializationErrorString();
    return nullptr;
  }
  return m;
}

std::unique_ptr<Message> Model::Protobuf() const {
  auto m = StoredAsIs();
  if (m == nullptr) return nullptr;
  std::vector<ext::NestedDecryptFailure> nested;
  if (absl::Status s = ext::DecryptRecordingNested(m.get(), &nested); !s.ok()) {
    LOG(ERROR) << s.message();
    return nullptr;
  }
  for (const auto& f : nested) {
    if (f.envelope) {
      // A stored envelope that does not open: handing the object out would
      // let a re-save wrap the still-enciphered value again.
      LOG(ERROR) << "cannot decrypt " << f.type << " field " << f.path << ": " << f.status.message();
      return nullptr;
    }
  }
  return m;
}

std::unique_ptr<Message> Model::ProtobufExtension() const {
  if (spec_->shape != Shape::kExtension) return nullptr;
  auto m = NewMessage(spec_->extension_message);
  if (m == nullptr) return nullptr;
  if (!m->ParsePartialFromString(pb_ext_data_)) {
    LOG(ERROR) << kRuntimeUnmarshalError << "cannot decode " << m->GetDescriptor()->full_name();
  }
  return m;
}

const Message* Model::ProtobufGeneric() const {
  decoded_ = Protobuf();
  return decoded_.get();
}

const Message* Model::ProtobufExtensionGeneric() const {
  decoded_ext_ = ProtobufExtension();
  return decoded_ext_.get();
}

namespace {
nlohmann::json ParseObject(const std::string& text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) {
    LOG(ERROR) << "json_data is no JSON object (" << text.size() << " bytes)";
    return nlohmann::json::object();
  }
  return j;
}
}  // namespace

nlohmann::json Model::Json() const { return ParseObject(json_data_); }
nlohmann::json Model::JsonExtension() const { return ParseObject(json_ext_data_); }

absl::StatusOr<nlohmann::json> Model::ToNative() const {
  nlohmann::json out = view_ ? *view_ : Json();
  out["uuid"] = uuid_;
  for (const ColumnSpec& c : spec_->columns) {
    if (c.write_back) out[c.key] = Column(c.column).value_or("");
  }
  out["_last_modified"] = last_modified_;
  if (spec_->shape == Shape::kExtension) {
    const nlohmann::json ext = JsonExtension();
    for (const auto& [k, v] : ext.items()) out[k] = v;
  }
  RemoveSensitiveFields(out, SensitiveFieldsOf(spec_->name));
  return out;
}

namespace {

// Text JSON carries between quotes as it is: printable ASCII but for the
// quote and the backslash (what nlohmann's dump escapes, or checks as
// UTF-8, is left to it).
bool VerbatimText(const std::string& s) {
  for (char ch : s) {
    if (ch < 0x20 || ch > 0x7e || ch == '"' || ch == '\\') return false;
  }
  return true;
}

void AppendQuoted(const std::string& s, std::string* out) {
  if (!VerbatimText(s)) {
    *out += nlohmann::json(s).dump();
    return;
  }
  *out += '"';
  *out += s;
  *out += '"';
}

// Appends what v.dump() gives, without a string of its own per value.
void AppendDump(const nlohmann::json& v, std::string* out) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null: *out += "null"; return;
    case T::boolean: *out += v.get<bool>() ? "true" : "false"; return;
    case T::number_integer: absl::StrAppend(out, v.get<int64_t>()); return;
    case T::number_unsigned: absl::StrAppend(out, v.get<uint64_t>()); return;
    case T::string: AppendQuoted(v.get_ref<const std::string&>(), out); return;
    case T::array: {
      *out += '[';
      bool first = true;
      for (const nlohmann::json& e : v) {
        if (!first) *out += ',';
        first = false;
        AppendDump(e, out);
      }
      *out += ']';
      return;
    }
    case T::object: {
      *out += '{';
      bool first = true;
      for (const auto& [k, e] : *v.get_ptr<const nlohmann::json::object_t*>()) {
        if (!first) *out += ',';
        first = false;
        AppendQuoted(k, out);
        *out += ':';
        AppendDump(e, out);
      }
      *out += '}';
      return;
    }
    default: *out += v.dump(); return;  // floating-point numbers, binary
  }
}

}  // namespace

absl::StatusOr<std::string> Model::NativeText() const {
  // The masks reach into the view at any depth: such a form is made whole.
  if (!view_ || !view_->is_object() || !SensitiveFieldsOf(spec_->name).empty()) {
    return infra::BaseModel::NativeText();
  }
  // What ToNative sets over the view, in the order it sets it: a later key
  // replaces an earlier one of the same name. Text values, or the
  // extension's members.
  struct Over {
    const std::string* key;
    const std::string* text;
    const nlohmann::json* value;
  };
  static const std::string kUuidKey = "uuid";
  static const std::string kLastModifiedKey = "_last_modified";
  static const std::string kNoText;
  std::vector<Over> over;
  over.reserve(spec_->columns.size() + 2);
  over.push_back({&kUuidKey, &uuid_, nullptr});
  for (const ColumnSpec& c : spec_->columns) {
    if (!c.write_back) continue;
    auto it = columns_.find(c.column);
    over.push_back({&c.key, it != columns_.end() && it->second ? &*it->second : &kNoText, nullptr});
  }
  over.push_back({&kLastModifiedKey, &last_modified_, nullptr});
  nlohmann::json ext;
  if (spec_->shape == Shape::kExtension) {
    ext = JsonExtension();
    for (const auto& [k, v] : ext.get_ref<const nlohmann::json::object_t&>()) over.push_back({&k, nullptr, &v});
  }
  // In key order, the settings of one key in the order made (a handful:
  // sorted in place).
  for (size_t i = 1; i < over.size(); ++i) {
    for (size_t j = i; j > 0 && *over[j].key < *over[j - 1].key; --j) std::swap(over[j], over[j - 1]);
  }
  // The members of both in byte order of their keys, as the dump of the
  // merged object writes them.
  std::string text = "{";
  text.reserve(json_data_.size() + 256);
  auto key = [&](const std::string& k) {
    if (text.size() > 1) text += ',';
    AppendQuoted(k, &text);
    text += ':';
  };
  const nlohmann::json::object_t& view = *view_->get_ptr<const nlohmann::json::object_t*>();
  auto vi = view.begin();
  for (size_t oi = 0; vi != view.end() || oi < over.size();) {
    if (oi == over.size() || (vi != view.end() && vi->first < *over[oi].key)) {
      key(vi->first);
      AppendDump(vi->second, &text);
      ++vi;
      continue;
    }
    // The last setting of a key stands.
    size_t last = oi;
    while (last + 1 < over.size() && *over[last + 1].key == *over[oi].key) ++last;
    if (vi != view.end() && vi->first == *over[oi].key) ++vi;
    key(*over[last].key);
    if (over[last].text != nullptr) {
      AppendQuoted(*over[last].text, &text);
    } else {
      AppendDump(*over[last].value, &text);
    }
    oi = last + 1;
  }
  text += '}';
  return text;
}

absl::Status Model::FromNative(nlohmann::json view, infra::DbTransaction& db) {
  bool looked_up = false;
  absl::Status s = FillFromView(std::move(view), db, &looked_up);
  if (!s.ok() && !looked_up) LOG(ERROR) << s.message();
  return s;
}

absl::Status Model::FillFromView(nlohmann::json view, infra::DbTransaction& db, bool* lookup_failed,
                                 bool keep_view) {
  view_.reset();
  if (!view.is_object()) return absl::InvalidArgumentError("the view is no JSON object");
  if (!view.contains("uuid")) {
    GenUuid();
    view["uuid"] = uuid_;
  }
  if (!view["uuid"].is_string()) return WrongJsonType("uuid");
  uuid_ = view["uuid"].get<std::string>();
  ref_checks_.clear();
  for (const ColumnSpec& c : spec_->columns) {
    auto it = view.find(c.key);
    if (it == view.end()) continue;
    const nlohmann::json& v = *it;
    switch (c.kind) {
      case ColumnKind::kText:
        if (!v.is_string()) return WrongJsonType(c.key);
        columns_[c.column] = v.get<std::string>();
        break;
      case ColumnKind::kRefText:
        if (!v.is_string()) return WrongJsonType(c.key);
        columns_[c.column] = SlugFromUri(v.get<std::string>());
        break;
      case ColumnKind::kRefId: {
        if (!v.is_string()) return WrongJsonType(c.key);
        const RefEntry* entry = FindRef(RefsOf(spec_->name), c.ref_path);
        if (entry == nullptr) {
          return absl::InternalError(absl::StrCat("no reference entry ", c.ref_path, " in ", spec_->name, "Refs"));
        }
        const std::string target_uuid = RefSlug(*entry, v.get_ref<const std::string&>());
        auto id = infra::GetIdFromUuid(entry->model, target_uuid, db);
        if (!id.ok()) {
          *lookup_failed = true;  // logged by the lookup
          return id.status();
        }
        columns_[c.column] = absl::StrCat(*id);
        // The id may come from the cache: the write checks it.
        ref_checks_[c.column] = RefCheck{entry->model, target_uuid, c.key};
        break;
      }
      case ColumnKind::kBool:
        if (!v.is_boolean()) return WrongJsonType(c.key);
        columns_[c.column] = v.get<bool>() ? "true" : "false";
        break;
      case ColumnKind::kEnum: {
        if (!v.is_string()) return WrongJsonType(c.key);
        int number = 0;
        if (const auto* e = google::protobuf::DescriptorPool::generated_pool()->FindEnumTypeByName(c.enum_type)) {
          if (const auto* value = e->FindValueByName(v.get<std::string>())) number = value->number();
        }
        columns_[c.column] = absl::StrCat(number);
        break;
      }
      case ColumnKind::kNumber: {
        auto text = NumberText(c, v);
        if (!text.ok()) return text.status();
        columns_[c.column] = *std::move(text);
        break;
      }
      case ColumnKind::kList:
        if (v.is_array()) {
          columns_[c.column] = MarshalMapToJson(v);
        } else if (v.is_string()) {
          columns_[c.column] = v.get<std::string>();
        } else {
          return WrongJsonType(c.key);
        }
        break;
    }
  }
  last_modified_from_view_ = false;
  if (auto it = view.find("_last_modified"); it != view.end()) {
    if (!it->is_string()) return WrongJsonType("_last_modified");
    last_modified_ = it->get<std::string>();
    last_modified_from_view_ = true;
  }
  json_data_ = MarshalMapToJson(view);
  if (keep_view && !HoldsFloat(view)) view_ = std::move(view);
  return absl::OkStatus();
}

absl::Status Model::UpdatePb(Message* pb, infra::DbTransaction& db, nlohmann::json* form) {
  if (absl::Status s = ext::Encrypt(pb); !s.ok()) {
    LOG(ERROR) << s.message();
    return s;
  }
  if (absl::Status s = CheckText(*pb, ""); !s.ok()) {
    LOG(ERROR) << spec_->name << " not stored: " << s.message();
    return s;
  }
  // One JSON form of the message serves the view and the diff.
  auto plain = infra::JsonForm(*pb);
  if (!plain.ok()) {
    LOG(ERROR) << plain.status().message();
    return plain.status();
  }
  if (form != nullptr) *form = *plain;
  auto view = Pb2Json(*pb, &RefsOf(spec_->name), *std::move(plain));
  if (!view.ok()) {
    LOG(ERROR) << view.status().message();
    return view.status();
  }
  // Failures are logged where they arise: a reference id lookup by
  // GetIdFromUuid, the rest here, as FromNative does.
  bool looked_up = false;
  if (absl::Status s = FillFromView(*std::move(view), db, &looked_up, /*keep_view=*/true); !s.ok()) {
    if (!looked_up) LOG(ERROR) << s.message();
    return s;
  }
  std::string data;
  if (!pb->SerializeToString(&data)) {
    // A required field missing is the change's own fault; any other is ours.
    absl::Status s = pb->IsInitialized()
                         ? absl::InternalError(absl::StrCat("cannot encode ", pb->GetDescriptor()->full_name()))
                         : absl::InvalidArgumentError(absl::StrCat("cannot encode ", pb->GetDescriptor()->full_name(),
                                                                   ": missing required fields: ",
                                                                   pb->InitializationErrorString()));
    LOG(ERROR) << s.message();
    return s;
  }
  pb_data_ = std::move(data);
  return absl::OkStatus();
}

namespace {

// The text a reference id column takes when no single row carries the
// uuid it names: not a number, so the statement fails, saying which.
constexpr char kGoneReference[] = "kuv: no stored row for the reference under ";

struct BoundCheck {
  std::string column;
  std::string model;
  std::string uuid;
  std::string key;
  std::string cached_id;
};

// A write refused for a reference whose row is gone fails the save, naming
// the reference, and so does one whose uuid several rows carry now (a table
// without its unique index on uuid), as the lookup of an uncached id would;
// every other failure stays as it is.
infra::DbExplain ExplainGoneReferences(std::shared_ptr<const std::vector<BoundCheck>> checks) {
  return [checks = std::move(checks)](const absl::Status& failure) -> absl::Status {
    // 21000: a scalar subquery gave more than one row; the server does not
    // say which, so every checked reference is read afresh next time.
    if (infra::SqlState(failure) == "21000") {
      std::vector<std::string> named;
      for (const BoundCheck& check : *checks) {
        infra::ForgetCachedId(check.model, check.uuid);
        named.push_back(absl::StrCat(check.key, " (", check.model, " ", check.uuid, ")"));
      }
      return absl::FailedPreconditionError(absl::StrCat(checks->size() == 1 ? "reference " : "one of the references ",
                                                        absl::StrJoin(named, ", "),
                                                        " names a uuid that more than one stored row carries"));
    }
    if (infra::SqlState(failure) != "22P02") return failure;
    for (const BoundCheck& check : *checks) {
      // The server quotes the text it could not read as a number.
      if (!absl::StrContains(failure.message(), absl::StrCat(kGoneReference, check.key, "\""))) continue;
      // The cached id named a row that is gone: read it afresh next time.
      infra::ForgetCachedId(check.model, check.uuid);
      absl::Status gone = absl::FailedPreconditionError(
          absl::StrCat("reference ", check.key, " names ", check.model, " ", check.uuid, ", which is no longer stored"));
      infra::MarkMissingRow(gone, check.model, check.uuid);
      return gone;
    }
    return failure;
  };
}

// After the write: a reference whose cached id was stale (its row made
// again under a new id) is forgotten by the id cache, which reads it afresh.
void ForgetStaleIds(const std::vector<BoundCheck>& checks, const std::vector<infra::DbRow>& rows) {
  if (rows.size() != 1) return;
  for (const BoundCheck& check : checks) {
    auto written = rows.front().find(check.column);
    if (written != rows.front().end() && written->second != check.cached_id) {
      infra::ForgetCachedId(check.model, check.uuid);
    }
  }
}

// What a row write binds, which alone decides its statement text beside the
// model and insert or update: per JSON column and own column, 'n' for NULL
// or 'v' for a bound value, and 'c' and the target model (ended by '\0')
// for a reference id checked in the statement.
constexpr char kNullValue = 'n';
constexpr char kBoundValue = 'v';
constexpr char kCheckedId = 'c';

// The statement text of a row write of this form, with the values numbered
// as Model::Write binds them: the stored messages as $1 (and $2), then the
// text values in row order (two for a checked reference id: the uuid and
// the text of its failure), then the row id of an update.
std::string WriteSql(const ModelSpec& spec, bool update, std::string_view form) {
  using infra::DbTransaction;
  const bool extension = spec.shape == Shape::kExtension;
  std::vector<std::string> names;
  std::vector<std::string> values;  // SQL value expressions
  int bound = 0;
  auto next = [&] { return absl::StrCat("$", ++bound); };
  auto add = [&](std::string_view column, std::string value) {
    names.push_back(DbTransaction::QuoteName(column));
    values.push_back(std::move(value));
  };
  // The form is Write's for this spec, so it never runs short.
  size_t at = 0;
  auto kind = [&] { return at < form.size() ? form[at++] : kNullValue; };
  add("pb_data", next());
  if (extension) add("pb_extension_data", next());
  add("uuid", next());
  add("slug", next());
  add("json_data", kind() == kNullValue ? "NULL" : absl::StrCat(next(), "::json"));
  if (extension) add("json_extension_data", kind() == kNullValue ? "NULL" : absl::StrCat(next(), "::json"));
  // What the write stored in its checked reference columns comes back.
  std::string returning = " RETURNING \"id\"";
  bool checked = false;
  for (const ColumnSpec& c : spec.columns) {
    const char k = kind();
    if (k == kNullValue) {
      add(c.column, "NULL");
      continue;
    }
    if (k == kCheckedId) {
      const size_t end = std::min(form.find('\0', at), form.size());
      const std::string target = DbTransaction::QuoteName(infra::TableNameFromStr(form.substr(at, end - at)));
      at = end + 1;
      // The id the cache gave may be stale: the statement writes the id of
      // the row that carries the uuid now, one look at the uuid's index;
      // none fails the statement naming the reference (the text is cast
      // outside the subquery, so that the planner never folds the cast of
      // the failure text), several fail it as a scalar subquery does. The
      // stored id comes back and tells whether the cache was stale.
      const std::string uuid = next();
      const std::string gone = next();
      add(c.column, absl::StrCat("CAST(COALESCE((SELECT r.\"id\"::text FROM ", target, " r WHERE r.\"uuid\" = ", uuid,
                                 "), ", gone, ") AS bigint)"));
      absl::StrAppend(&returning, ", ", DbTransaction::QuoteName(c.column));
      checked = true;
      continue;
    }
    std::string cast;
    switch (c.kind) {
      case ColumnKind::kBool: cast = "boolean"; break;
      case ColumnKind::kRefId: cast = "bigint"; break;
      case ColumnKind::kEnum: cast = "integer"; break;
      case ColumnKind::kNumber: cast = c.sql_type.empty() ? "double precision" : c.sql_type; break;
      default: break;
    }
    add(c.column, cast.empty() ? next() : absl::StrCat(next(), "::", cast));
  }
  add("_last_modified", next());
  const std::string table = DbTransaction::QuoteName(spec.Table());
  if (update) {
    std::vector<std::string> sets;
    for (size_t i = 0; i < names.size(); ++i) sets.push_back(absl::StrCat(names[i], " = ", values[i]));
    return absl::StrCat("UPDATE ", table, " SET ", absl::StrJoin(sets, ", "), " WHERE \"id\" = ", next(),
                        checked ? returning : "");
  }
  // The unique index on uuid makes a second creator of one uuid wait for the
  // first and then insert nothing: no row comes back, and the caller saves
  // again as an update. The conflict target names that index's column, so a
  // table still without it (an upgrade left rows sharing a uuid) refuses
  // the create instead of taking a second row of the uuid.
  return absl::StrCat("INSERT INTO ", table, " (", absl::StrJoin(names, ", "), ") VALUES (",
                      absl::StrJoin(values, ", "), ") ON CONFLICT (\"uuid\") DO NOTHING", returning);
}

// The texts of the forms written so far, per thread (each save would
// otherwise build its text again, column by column). A thread that meets
// more forms than this starts afresh.
constexpr size_t kMaxWriteTexts = 1024;

const std::string& CachedWriteSql(const ModelSpec& spec, bool update, const std::string& form) {
  // Only the specs of the registry live as long as the process: a text kept
  // under the address of another could be handed to a spec made later at
  // the same address.
  static const auto* registered = [] {
    auto* out = new std::set<const ModelSpec*>;
    for (const ModelSpec& s : AllModelSpecs()) out->insert(&s);
    return out;
  }();
  if (!registered->contains(&spec)) {
    thread_local std::string once;
    once = WriteSql(spec, update, form);
    return once;
  }
  thread_local std::map<std::pair<const ModelSpec*, bool>, std::map<std::string, std::string, std::less<>>> texts;
  thread_local size_t count = 0;
  auto& of_spec = texts[{&spec, update}];
  if (auto it = of_spec.find(form); it != of_spec.end()) return it->second;
  if (count >= kMaxWriteTexts) {
    texts.clear();
    count = 0;
  }
  ++count;
  return texts[{&spec, update}].emplace(form, WriteSql(spec, update, form)).first->second;
}

}  // namespace

absl::Status Model::Write(infra::DbTransaction& db, bool update, bool* lost_race) {
  BeforeSave();
  const bool extension = spec_->shape == Shape::kExtension;
  // The values in the order WriteSql numbers them; the stored messages
  // travel as binary bytea parameters.
  infra::DbParams params;
  params.bytes.push_back(pb_data_);
  if (extension) params.bytes.push_back(pb_ext_data_);
  params.values.push_back(uuid_);
  params.values.push_back(slug_);
  std::string form;
  auto json = [&](const std::string& text) {
    if (text.empty()) {
      form += kNullValue;
    } else {
      form += kBoundValue;
      params.values.push_back(text);
    }
  };
  json(json_data_);
  if (extension) json(json_ext_data_);
  std::vector<BoundCheck> checks;
  for (const ColumnSpec& c : spec_->columns) {
    auto value = columns_.find(c.column);
    if (value == columns_.end() || !value->second) {
      form += kNullValue;
      continue;
    }
    auto check = ref_checks_.find(c.column);
    if (c.kind == ColumnKind::kRefId && check != ref_checks_.end()) {
      form += kCheckedId;
      form += check->second.model;
      form += '\0';
      checks.push_back({c.column, check->second.model, check->second.uuid, check->second.key, *value->second});
      params.values.push_back(check->second.uuid);
      params.values.push_back(absl::StrCat(kGoneReference, check->second.key));
      continue;
    }
    form += kBoundValue;
    params.values.push_back(*value->second);
  }
  params.values.push_back(last_modified_);
  if (update) params.values.push_back(absl::StrCat(id_));
  infra::DbStatement st;
  st.sql = CachedWriteSql(*spec_, update, form);
  st.params = std::move(params);
  st.reuse = true;
  if (!checks.empty()) {
    auto shared = std::make_shared<const std::vector<BoundCheck>>(std::move(checks));
    st.explain = ExplainGoneReferences(shared);
    st.done = [shared](const std::vector<infra::DbRow>& rows) { ForgetStaleIds(*shared, rows); };
  }
  if (update) {
    // The row is locked and its id known: nothing waits for the answer,
    // which goes out with the diff and the commit. A failure fails the
    // commit.
    db.Defer(std::move(st));
    return absl::OkStatus();
  }
  std::vector<infra::DbStatement> one;
  one.push_back(std::move(st));
  auto batch = db.Batch(std::move(one));
  // 42P10: no unique index matches the conflict target; 55000 with the
  // conflict target named: the one that matches is deferrable.
  if (!batch.ok() && (infra::SqlState(batch.status()) == "42P10" ||
                      (infra::SqlState(batch.status()) == kDeferrableArbiterState &&
                       absl::StrContains(batch.status().message(), "ON CONFLICT")))) {
    return CreateRefusedError(db, spec_->Table(), batch.status());
  }
  if (!batch.ok()) return batch.status();
  ForgetCreateRefusal(spec_->Table());
  const std::vector<infra::DbRow>& rows = batch->front();
  if (rows.empty()) {
    if (lost_race != nullptr) *lost_race = true;
    return absl::AlreadyExistsError(absl::StrCat("another transaction created ", uuid_, " first"));
  }
  if (!rows.front().at("id") || !absl::SimpleAtoi(*rows.front().at("id"), &id_)) {
    return absl::InternalError("insert gave no row id");
  }
  return absl::OkStatus();
}

absl::StatusOr<bool> Model::Pb2ModelBase(infra::DbTransaction& db, infra::DbCache& cache, bool no_create,
                                         const Message* pb, const Message* pb_runtime, bool preserve_config,
                                         bool skip_save_diff) {
  std::unique_ptr<Message> config;
  std::unique_ptr<Message> runtime;
  if (pb != nullptr) {
    config.reset(pb->New());
    config->CopyFrom(*pb);
  }
  if (pb_runtime != nullptr) {
    runtime.reset(pb_runtime->New());
    runtime->CopyFrom(*pb_runtime);
  }
  return Save(db, cache, no_create, config.get(), runtime.get(), preserve_config, skip_save_diff);
}

absl::StatusOr<bool> Model::Save(infra::DbTransaction& db, infra::DbCache& cache, bool no_create, Message* pb,
                                 Message* pb_runtime, bool preserve_config, bool skip_save_diff) {
  switch (spec_->shape) {
    case Shape::kConfig:
      if (pb_runtime != nullptr) return absl::InvalidArgumentError(kCannotUseRuntime);
      if (pb == nullptr || !IsType(*pb, spec_->name)) return WrongType(spec_->name, spec_->name, pb);
      return Pb2Model(db, cache, no_create, pb, nullptr, false, skip_save_diff);
    case Shape::kRuntimeOnly:
      if (pb != nullptr) return absl::InvalidArgumentError(kCannotUseConfig);
      if (pb_runtime == nullptr || !IsType(*pb_runtime, spec_->name)) {
        return WrongType(spec_->name, spec_->name, pb_runtime);
      }
      return Pb2Model(db, cache, no_create, pb_runtime, nullptr, false, skip_save_diff);
    case Shape::kExtension:
      // A runtime-only update without a runtime part has nothing to do,
      // whatever the configuration place holds.
      if (preserve_config && pb_runtime == nullptr) return false;
      if (pb == nullptr || !IsType(*pb, spec_->name)) return WrongType(spec_->name, spec_->name, pb);
      if (pb_runtime != nullptr && !IsType(*pb_runtime, spec_->runtime_message)) {
        return WrongType(spec_->name, spec_->runtime_message, pb_runtime);
      }
      return Pb2Model(db, cache, no_create, pb, pb_runtime, preserve_config, skip_save_diff);
  }
  return absl::InternalError("unknown model shape");
}

absl::StatusOr<bool> Model::Pb2Model(infra::DbTransaction& db, infra::DbCache& cache, bool no_create, Message* pb,
                                     Message* pb_runtime, bool preserve_config, bool skip_save_diff) {
  // Two savers of one new uuid both find no row; the one whose insert comes
  // second saves again, from the messages as given, and finds the row of
  // the first. A third round that still meets a conflict means another
  // unique rule of the table refused the row.
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    Pristine pristine;
    bool lost_race = false;
    auto r =
        Pb2ModelOnce(db, cache, no_create, pb, pb_runtime, preserve_config, skip_save_diff, &pristine, &lost_race);
    if (!lost_race || attempt == kAttempts || pristine.pb == nullptr) return r;
    pb->CopyFrom(*pristine.pb);
    if (pb_runtime != nullptr && pristine.runtime != nullptr) pb_runtime->CopyFrom(*pristine.runtime);
    CopyRowFrom(Model(*spec_));
    decoded_.reset();
    decoded_ext_.reset();
  }
}

absl::StatusOr<bool> Model::Pb2ModelOnce(infra::DbTransaction& db, infra::DbCache& cache, bool no_create,
                                         Message* pb, Message* pb_runtime, bool preserve_config,
                                         bool skip_save_diff, Pristine* pristine, bool* lost_race) {
  const bool extension = spec_->shape == Shape::kExtension;
  const bool preserve = extension && preserve_config;
  if (preserve && pb_runtime == nullptr) return false;

  const FieldDescriptor* uuid_field = UuidField(*pb);
  if (uuid_field == nullptr) {
    return absl::InvalidArgumentError(absl::StrCat(pb->GetDescriptor()->full_name(), " has no uuid field"));
  }
  Model stored(*spec_, NoColumns{});  // FromRow sets every column, and only a row found is read
  bool found = false;
  absl::Status lookup;
  // An unset uuid counts as none, whatever its schema default ("default"
  // of SeProperties): the presence test comes before the defaults.
  const std::string given =
      pb->GetReflection()->HasField(*pb, uuid_field) ? pb->GetReflection()->GetString(*pb, uuid_field) : "";
  // The name lookups of the default walks depend on the message alone, not
  // on the stored row: a walk over copies notes them, and they go out with
  // the next statement (the locked select), one round trip for all.
  auto prefetch_lookups = [&] {
    db.RecordNameLookups();
    for (const Message* m : {static_cast<const Message*>(pb), static_cast<const Message*>(pb_runtime)}) {
      if (m == nullptr || !DefaultsMayLookUp(m->GetDescriptor())) continue;
      std::unique_ptr<Message> scratch(m->New());
      scratch->CopyFrom(*m);
      ext::SetDefaultValues(scratch.get(), "", &db);
    }
    db.PrefetchNameLookups(db.TakeRecordedNameLookups());
  };
  const bool config_diff = !spec_->diff_name.empty() && !preserve && !skip_save_diff;
  nlohmann::json pb_form;
  // Where the defaults read nothing from the database, the stored row
  // changes nothing of what UpdatePb makes (the messages with their
  // defaults, the view, the columns it fills): that is built while the
  // locked select of the stored row is on its way, and the row taken in
  // then gives the rest.
  const bool build_ahead = !given.empty() && !preserve && !DefaultsMayLookUp(pb->GetDescriptor()) &&
                           (pb_runtime == nullptr || !DefaultsMayLookUp(pb_runtime->GetDescriptor()));
  std::optional<Model> built;
  absl::Status building;
  // A save that ends before it stores anything hands the caller's messages
  // back as they were given.
  auto give_back = [&] {
    if (!built) return;
    pb->CopyFrom(*pristine->pb);
    if (pb_runtime != nullptr && pristine->runtime != nullptr) pb_runtime->CopyFrom(*pristine->runtime);
  };
  if (!given.empty()) {
    uuid_ = given;
    prefetch_lookups();
    if (build_ahead) {
      stored.SendLockRow(db, given);
      pristine->pb.reset(pb->New());
      pristine->pb->CopyFrom(*pb);
      if (pb_runtime != nullptr) {
        pristine->runtime.reset(pb_runtime->New());
        pristine->runtime->CopyFrom(*pb_runtime);
      }
      built.emplace(*spec_, NoColumns{});
      built->uuid_ = given;
      ext::SetDefaultValues(pb, "", &db);
      if (pb_runtime != nullptr) ext::SetDefaultValues(pb_runtime, "", &db);
      building = built->UpdatePb(pb, db, config_diff ? &pb_form : nullptr);
    }
    auto got = build_ahead ? stored.TakeLockedRow(db) : stored.LockRow(db, given);
    if (got.ok()) {
      found = true;
    } else if (infra::IsDbNotFound(got.status())) {
      lookup = got.status();
    } else {
      give_back();
      return got.status();
    }
  } else {
    // An empty uuid is taken as none: a row under "" could never be found again.
    if (preserve) return absl::InvalidArgumentError(kCannotPreserve);
    GenUuid();
    pb->GetReflection()->SetString(pb, uuid_field, uuid_);
  }
  if (!found && (no_create || preserve)) {
    give_back();
    if (!lookup.ok()) return lookup;
    return false;
  }
  if (given.empty()) prefetch_lookups();
  if (found) {
    TakeRowFrom(stored);
  } else {
    // A new row: nothing of an earlier save through this model whose
    // transaction did not commit (its slug, its runtime view) carries over.
    const std::string uuid = uuid_;
    CopyRowFrom(Model(*spec_));
    uuid_ = uuid;
    if (!built) {
      pristine->pb.reset(pb->New());
      pristine->pb->CopyFrom(*pb);
      if (pb_runtime != nullptr) {
        pristine->runtime.reset(pb_runtime->New());
        pristine->runtime->CopyFrom(*pb_runtime);
      }
    }
  }
  if (built) {
    if (!building.ok()) return building;
    TakeBuiltFrom(*built);
  }
  if (slug_.empty()) slug_ = uuid_;

  if (!built) {
    ext::SetDefaultValues(pb, "", &db);
    if (pb_runtime != nullptr) ext::SetDefaultValues(pb_runtime, "", &db);
    if (!preserve) {
      if (absl::Status s = UpdatePb(pb, db, config_diff ? &pb_form : nullptr); !s.ok()) return s;
    }
  }

  std::unique_ptr<Message> extension_msg;
  if (extension) {
    if (pb_runtime == nullptr && json_ext_data_.empty()) json_ext_data_ = MarshalMapToJson(nlohmann::json::object());
    if (pb_runtime != nullptr) {
      extension_msg = NewMessage(spec_->extension_message);
      if (extension_msg == nullptr) return absl::InternalError("no extension message type");
      // Only the runtime half that the row stores is checked and copied.
      std::unique_ptr<Message> stored_half(pb_runtime->New());
      stored_half->CopyFrom(*pb_runtime);
      KeepStoredFields(*stored_half, *extension_msg->GetDescriptor());
      if (absl::Status s = CheckText(*stored_half, ""); !s.ok()) {
        LOG(ERROR) << spec_->name << " not stored: runtime " << s.message();
        return absl::Status(s.code(), absl::StrCat("runtime ", s.message()));
      }
      auto text = utils::TryMarshalJson(*stored_half);
      if (!text.ok()) return text.status();
      if (absl::Status s = utils::UnmarshalJson(*text, extension_msg.get()); !s.ok()) return s;
      ext::SetDefaultValues(extension_msg.get(), "", &db);
      std::string data;
      if (!extension_msg->SerializeToString(&data)) return absl::InternalError("cannot encode the extension");
      auto view = Pb2Json(*extension_msg, &RefsOf(spec_->name));
      if (!view.ok()) return view.status();
      pb_ext_data_ = std::move(data);
      json_ext_data_ = MarshalMapToJson(*view);
    } else {
      extension_msg = ProtobufExtension();
    }
  }

  if (absl::Status s = Write(db, found, lost_race); !s.ok()) return s;

  if (config_diff) {
    std::unique_ptr<Message> old = found ? stored.StoredAsIs() : nullptr;
    if (absl::Status s = infra::SaveDiff(db, spec_->diff_name, uuid_, old.get(), pb, std::move(pb_form)); !s.ok()) {
      return s;
    }
  }
  if (!spec_->extension_diff_name.empty() && !skip_save_diff) {
    // A row that never held a runtime part (a new one, or one written
    // without its extension columns) has none: its first save records the
    // creation of the runtime object, empty without runtime data, which the
    // SE datastore keeps from then on (an east-west service is placed by
    // it). A row that holds one, even an empty one, is compared with it, so
    // a save without runtime data records nothing, and the first runtime
    // data is an update of the object created before, not a second creation
    // that a reader holding the empty object would refuse.
    std::unique_ptr<Message> old_ext = found && !stored.json_ext_data_.empty() ? stored.ProtobufExtension() : nullptr;
    if (absl::Status s = infra::SaveDiff(db, spec_->extension_diff_name, uuid_, old_ext.get(), extension_msg.get());
        !s.ok()) {
      return s;
    }
  }

  cache.DbSave(*this);
  absl::Status cached;
  switch (spec_->shape) {
    case Shape::kConfig: cached = cache.Save(uuid_, pb, nullptr); break;
    case Shape::kRuntimeOnly: cached = cache.Save(uuid_, nullptr, pb); break;
    case Shape::kExtension: cached = cache.Save(uuid_, preserve ? nullptr : pb, extension_msg.get()); break;
  }
  (void)cached;  // logged by the cache; the row stands
  return !found;
}

absl::StatusOr<std::unique_ptr<Message>> Model::BuildProtobuf() const {
  nlohmann::json view = Json();
  TransformJsonRefsToUuids(view, RefsOf(spec_->name));
  view.erase("url");
  view.erase("_last_modified");
  if (HoldsMask(view)) return absl::FailedPreconditionError("the stored view holds a masked value");
  auto m = NewMessage(spec_->name);
  if (m == nullptr) return absl::InternalError("no message type");
  if (absl::Status s = utils::UnmarshalJson(MarshalMapToJson(view), m.get()); !s.ok()) {
    LOG(ERROR) << kMarshalError << s.message();
    return s;
  }
  return m;
}

absl::StatusOr<bool> Model::SavePb(infra::DbTransaction& db) {
  auto rows = db.Query(absl::StrCat("SELECT \"id\" FROM ", infra::DbTransaction::QuoteName(spec_->Table()),
                                    " WHERE \"uuid\" = $1"),
                       {uuid_});
  if (!rows.ok()) return rows.status();
  if (rows->size() > 1) return absl::FailedPreconditionError(kMultipleObjects);
  auto built = BuildProtobuf();
  if (!built.ok()) return built.status();
  std::string data;
  if (!(*built)->SerializeToString(&data)) return absl::InternalError("cannot encode the rebuilt message");
  pb_data_ = std::move(data);
  const bool found = rows->size() == 1;
  if (found && id_ == 0) absl::SimpleAtoi(rows->front().at("id").value_or("0"), &id_);
  if (absl::Status s = Write(db, found); !s.ok()) return s;
  return !found;
}

}  // namespace kuv::models
