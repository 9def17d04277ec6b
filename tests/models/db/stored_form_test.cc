// What a save stores, pinned for every model: a message filled with awkward
// but storable values (escapes, U+2028, negative zero, big and fractional
// numbers, nested and repeated members, references) is created and then
// changed, and the row (pb_data, json_data, extension data, slug, columns),
// the diff rows and the reference-cache commands of each step must be the
// bytes recorded in tests/data/models/stored_forms.txt. Other controller
// processes read these rows, diffs and cache entries: a faster save must
// store exactly what the earlier one did.
//
// KUV_WRITE_STORED_FORMS=<file> writes the digests of this build there
// instead of comparing (for a deliberate change of what is stored), and the
// records themselves beside it (<file>.records).
#include <gtest/gtest.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <openssl/sha.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "options.pb.h"
#include "tests/models/db/model_fixture.h"
#include "tests/support/test_paths.h"

namespace kuv::models {
namespace {

namespace pb = google::protobuf;
using FD = pb::FieldDescriptor;

constexpr char kCloud[] = "cloud-pin-default";

const std::vector<std::string> kTexts = {"plain", "", "quote\" back\\slash \n\t\x01\x1f",
                                         "\xc3\xa9t\xc3\xa9 \xe2\x80\xa8\xe2\x80\xa9 \xf0\x9f\x98\x80",
                                         "</script>&amp;", "/api/x/y#z"};
const std::vector<double> kDoubles = {0.0, -0.0, 0.1, 1.5, -2.25, 1e21, 1e-7, 123456789.125,
                                      std::numeric_limits<double>::quiet_NaN(),
                                      std::numeric_limits<double>::infinity()};
const std::vector<float> kFloats = {0.0f, -0.0f, 0.1f, 3.0f, -2.5f, 16777217.0f};
const std::vector<int64_t> kInts = {0, 1, -1, 2147483647, -2147483648LL, std::numeric_limits<int64_t>::max()};

// Whether a message of this type must hold a sensitive field (at any depth).
bool NeedsSecret(const pb::Descriptor* d, int depth = 0) {
  if (depth > 8) return false;
  for (int i = 0; i < d->field_count(); ++i) {
    const FD* f = d->field(i);
    if (!f->is_required()) continue;
    if (f->options().GetExtension(f_sensitive)) return true;
    if (f->cpp_type() == FD::CPPTYPE_MESSAGE && NeedsSecret(f->message_type(), depth + 1)) return true;
  }
  return false;
}

// Fills a message with a seeded mix of values. Sensitive fields stay unset
// (their envelopes take a fresh IV every time), and so do sub-messages that
// would need one; reference fields name the
// admin tenant, the pinned cloud or a made-up object, except the ones that
// feed a reference id column of another target (no such row exists).
class Filler {
 public:
  Filler(uint32_t seed, const ModelSpec& spec) : rng_(seed), refs_(RefsOf(spec.name)) {
    for (const ColumnSpec& c : spec.columns) {
      if (c.kind == ColumnKind::kRefId) id_paths_.push_back(c.ref_path);
    }
  }

  void Fill(pb::Message* m, const std::string& path, int depth) {
    const pb::Descriptor* d = m->GetDescriptor();
    const pb::Reflection* r = m->GetReflection();
    for (int i = 0; i < d->field_count(); ++i) {
      const FD* f = d->field(i);
      if (f->options().GetExtension(f_sensitive)) continue;
      if (!f->is_required() && Pick(3) == 0) continue;
      if (f->cpp_type() == FD::CPPTYPE_MESSAGE && !f->is_required() && NeedsSecret(f->message_type())) continue;
      if (f->cpp_type() == FD::CPPTYPE_MESSAGE && depth >= 3 && !f->is_required()) continue;
      const std::string at = absl::StrCat(path, ".", f->name());
      if (f->is_repeated()) {
        const int n = static_cast<int>(Pick(3));
        for (int k = 0; k < n; ++k) Put(m, r, f, at, depth, true);
      } else {
        Put(m, r, f, at, depth, false);
      }
    }
  }

 private:
  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  template <typename T>
  const T& Any(const std::vector<T>& v) {
    return v[Pick(v.size())];
  }

  // Text for field f at path; false: leave it unset.
  bool Text(const FD* f, const std::string& at, std::string* out) {
    if (f->type() == FD::TYPE_BYTES) {
      *out = std::string("\0\x01\xfe\xff binary", 11);
      return true;
    }
    const RefEntry* e = FindRef(refs_, at);
    if (e == nullptr) {
      *out = Any(kTexts);
      return true;
    }
    if (e->model == "Tenant") {
      *out = "admin";
    } else if (e->model == "Cloud") {
      *out = kCloud;
    } else if (std::find(id_paths_.begin(), id_paths_.end(), at) != id_paths_.end()) {
      return false;
    } else {
      *out = absl::StrCat(absl::AsciiStrToLower(e->model), "-pin-", Pick(3));
    }
    return true;
  }

  void Put(pb::Message* m, const pb::Reflection* r, const FD* f, const std::string& at, int depth, bool add) {
    switch (f->cpp_type()) {
      case FD::CPPTYPE_INT32: {
        const auto v = static_cast<int32_t>(Any(kInts));
        add ? r->AddInt32(m, f, v) : r->SetInt32(m, f, v);
        break;
      }
      case FD::CPPTYPE_INT64: add ? r->AddInt64(m, f, Any(kInts)) : r->SetInt64(m, f, Any(kInts)); break;
      case FD::CPPTYPE_UINT32: {
        const auto v = static_cast<uint32_t>(Any(kInts));
        add ? r->AddUInt32(m, f, v) : r->SetUInt32(m, f, v);
        break;
      }
      case FD::CPPTYPE_UINT64: {
        const auto v = static_cast<uint64_t>(Any(kInts));
        add ? r->AddUInt64(m, f, v) : r->SetUInt64(m, f, v);
        break;
      }
      case FD::CPPTYPE_DOUBLE: add ? r->AddDouble(m, f, Any(kDoubles)) : r->SetDouble(m, f, Any(kDoubles)); break;
      case FD::CPPTYPE_FLOAT: add ? r->AddFloat(m, f, Any(kFloats)) : r->SetFloat(m, f, Any(kFloats)); break;
      case FD::CPPTYPE_BOOL: add ? r->AddBool(m, f, Pick(2) == 0) : r->SetBool(m, f, Pick(2) == 0); break;
      case FD::CPPTYPE_ENUM: {
        const pb::EnumValueDescriptor* e = f->enum_type()->value(static_cast<int>(Pick(f->enum_type()->value_count())));
        add ? r->AddEnum(m, f, e) : r->SetEnum(m, f, e);
        break;
      }
      case FD::CPPTYPE_STRING: {
        std::string v;
        if (!Text(f, at, &v)) return;
        add ? r->AddString(m, f, v) : r->SetString(m, f, v);
        break;
      }
      case FD::CPPTYPE_MESSAGE: Fill(add ? r->AddMessage(m, f) : r->MutableMessage(m, f), at, depth + 1); break;
    }
  }

  std::mt19937 rng_;
  const RefTable& refs_;
  std::vector<std::string> id_paths_;
};

std::unique_ptr<pb::Message> New(const std::string& type) {
  const pb::Descriptor* d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(type);
  if (d == nullptr) return nullptr;
  return std::unique_ptr<pb::Message>(pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
}

std::string Sha256Hex(const std::string& s) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
  return absl::BytesToHexString(std::string(reinterpret_cast<const char*>(md), sizeof(md)));
}

std::string FormsFile() { return std::string(KUV_TEST_DATA_DIR) + "/models/stored_forms.txt"; }

// "<model> <step>" to digest.
std::map<std::string, std::string> ReadForms() {
  std::map<std::string, std::string> out;
  std::ifstream in(FormsFile());
  std::string model, step, digest;
  while (in >> model >> step >> digest) out[model + " " + step] = digest;
  return out;
}

class StoredFormTest : public ModelDbTest {
 protected:
  // The record of one save: its outcome, the row, the new diff rows and the
  // cache commands it held.
  std::string SaveAndRecord(const ModelSpec& spec, pb::Message* pb, pb::Message* rt) {
    const size_t diffs_before = Diffs().size();
    infra::DbCache cache(nullptr);
    cache.Defer();
    Model m(spec);
    auto txn = db().Begin();
    if (!txn.ok()) return absl::StrCat("begin: ", txn.status().ToString());
    auto saved = m.Save(*txn, cache, false, pb, rt, false, false);
    std::string out;
    if (!saved.ok()) {
      txn->Rollback();
      return absl::StrCat("refused: ", saved.status().message(), "\n");
    }
    if (absl::Status s = txn->Commit(); !s.ok()) return absl::StrCat("commit: ", s.ToString());
    // The cache entry is written straight from the view the save kept; it
    // must read as the saved model's whole form does.
    auto native = m.ToNative();
    auto text = m.NativeText();
    if (native.ok() && text.ok()) {
      EXPECT_EQ(*text, native->dump()) << spec.name;
    } else {
      ADD_FAILURE() << spec.name << ": " << native.status() << " / " << text.status();
    }
    absl::StrAppend(&out, "created: ", *saved, "\n");
    auto row = Stored(spec.name, m.GetUuid());
    if (row == nullptr) return out + "no row\n";
    absl::StrAppend(&out, "uuid: ", row->GetUuid(), "\nslug: ", row->slug(), "\n_last_modified: ",
                    row->last_modified(), "\npb_data: ", absl::BytesToHexString(row->pb_data()),
                    "\njson_data: ", row->json_data(),
                    "\npb_extension_data: ", absl::BytesToHexString(row->pb_extension_data()),
                    "\njson_extension_data: ", row->json_extension_data(), "\n");
    for (const ColumnSpec& c : spec.columns) {
      std::optional<std::string> v = row->Column(c.column);
      std::string shown = v ? *v : "NULL";
      // Ids depend on the order rows were made in; the uuid of the row
      // they name is pinned.
      if (c.kind == ColumnKind::kRefId && v) {
        const RefEntry* target = FindRef(RefsOf(spec.name), c.ref_path);
        shown = target == nullptr ? "<no target>"
                                  : "id of " + Scalar(absl::StrCat("SELECT \"uuid\" FROM \"",
                                                                   infra::TableNameFromStr(target->model),
                                                                   "\" WHERE \"id\" = $1"),
                                                      {*v});
      }
      absl::StrAppend(&out, "column ", c.column, ": ", shown, "\n");
    }
    auto diffs = Diffs();
    for (size_t i = diffs_before; i < diffs.size(); ++i) {
      absl::StrAppend(&out, "diff ", diffs[i].first, ": ", diffs[i].second, "\n");
    }
    for (const auto& command : cache.held_commands()) {
      absl::StrAppend(&out, "cache: ", absl::StrJoin(command, "\x1f"), "\n");
    }
    cache.Discard();
    return out;
  }
};

TEST_F(StoredFormTest, EverySaveStoresThePinnedBytes) {
  // Every table empty but for the admin tenant and the objects the default
  // walks find by name, so that the lookups give the same rows in any run.
  std::vector<std::string> tables = {"\"infrastructure_diff\""};
  for (const ModelSpec& spec : AllModelSpecs()) {
    if (spec.name != "Tenant" && spec.name != "Cloud") tables.push_back(absl::StrCat("\"", spec.Table(), "\""));
  }
  Sql("TRUNCATE " + absl::StrJoin(tables, ", "));
  Sql(absl::StrCat("UPDATE \"api_cloud\" SET \"uuid\" = '", kCloud, "' WHERE \"id\" = ", cloud_id_));
  for (const auto& [table, name] : std::vector<std::pair<std::string, std::string>>{
           {"api_analyticsprofile", "System-Analytics-Profile"},
           {"api_networkprofile", "System-TCP-Proxy"},
           {"api_vrfcontext", "global"},
           {"api_serviceenginegroup", "Default-Group"}}) {
    InsertObject(table, table.substr(4) + "-pin-default", name);
  }
  Sql(absl::StrCat("INSERT INTO \"api_applicationprofile\" (\"uuid\", \"name\", \"tenant_ref_id\", \"type\") "
                   "VALUES ('applicationprofile-pin-default', 'System-HTTP', ", admin_id_, ", 0)"));
  const char* write_to = std::getenv("KUV_WRITE_STORED_FORMS");
  const std::map<std::string, std::string> pinned = ReadForms();
  if (write_to == nullptr) ASSERT_FALSE(pinned.empty()) << "no digests in " << FormsFile();
  std::ostringstream written, records;
  int stored = 0;
  for (const ModelSpec& spec : AllModelSpecs()) {
    SCOPED_TRACE(spec.name);
    std::unique_ptr<pb::Message> pb = New(spec.name);
    ASSERT_NE(pb, nullptr);
    std::unique_ptr<pb::Message> rt = spec.shape == Shape::kExtension ? New(spec.runtime_message) : nullptr;
    const pb::FieldDescriptor* uuid = pb->GetDescriptor()->FindFieldByName("uuid");
    for (int step = 0; step < 2; ++step) {
      // The second step fills the message afresh under the same uuid: an update.
      pb->Clear();
      Filler(1000 + step, spec).Fill(pb.get(), "root", 0);
      if (uuid != nullptr && uuid->cpp_type() == FD::CPPTYPE_STRING && !uuid->is_repeated()) {
        pb->GetReflection()->SetString(pb.get(), uuid, spec.UuidPrefix() + "pin");
      }
      if (rt != nullptr) {
        rt->Clear();
        Filler(2000 + step, spec).Fill(rt.get(), "root", 0);
        if (const auto* ru = rt->GetDescriptor()->FindFieldByName("uuid"); ru != nullptr && !ru->is_repeated()) {
          rt->GetReflection()->SetString(rt.get(), ru, spec.UuidPrefix() + "pin");
        }
      }
      const bool runtime_only = spec.shape == Shape::kRuntimeOnly;
      const std::string record =
          SaveAndRecord(spec, runtime_only ? nullptr : pb.get(), runtime_only ? pb.get() : rt.get());
      stored += record.rfind("created: ", 0) == 0;
      const std::string key = absl::StrCat(spec.name, " ", step == 0 ? "create" : "update");
      const std::string digest = Sha256Hex(record);
      written << key << " " << digest << "\n";
      records << "== " << key << "\n" << record;
      if (write_to != nullptr) continue;
      auto it = pinned.find(key);
      ASSERT_NE(it, pinned.end()) << key << " is not pinned";
      EXPECT_EQ(digest, it->second) << key << " stores other bytes now:\n" << record;
    }
  }
  // Most samples are stored; the few a model refuses pin their refusal.
  EXPECT_GT(stored, 150);
  if (write_to != nullptr) {
    std::ofstream(write_to) << written.str();
    std::ofstream(std::string(write_to) + ".records") << records.str();
    GTEST_SKIP() << "digests written to " << write_to;
  }
}

}  // namespace
}  // namespace kuv::models
