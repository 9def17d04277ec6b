/*
 * Walks the protobuf descriptors of the registered models and records, per model, the paths of its
 * reference fields and of its sensitive fields. TheTables runs the walks once, on first use, and
 * keeps the results for the process. RefsOf and SensitiveFieldsOf hand out references into those
 * results, and FindRef searches one reference table by path.
 */
#include "models/refs.h"

#include <google/protobuf/descriptor.h>
#include <glog/logging.h>

#include "absl/container/flat_hash_map.h"
#include "models/json_view.h"
#include "models/model_rows.h"
#include "absl/strings/str_split.h"
#include "options.pb.h"

namespace kuv::models {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// Message types on the current path; a schema that reached a type again
// would otherwise never end the walk.
bool OnPath(const std::vector<const Descriptor*>& path, const Descriptor* d) {
  for (const Descriptor* p : path) {
    if (p == d) return true;
  }
  return false;
}

// Depth first, in field order, with a field's own entry ahead of those beneath it. A type used by
// two sibling fields is walked under both paths; a type that is already an ancestor is not entered
// again, though the field holding it can still get an entry.
void WalkRefs(const Descriptor* d, const std::string& prefix, std::vector<const Descriptor*>& path, RefTable& out) {
  path.push_back(d);
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    const std::string key = prefix + "." + f->name();
    const auto& o = f->options();
    // The order here is the precedence: the loop stops at the first option that is set, so a field
    // yields at most one entry.
    const std::pair<const char*, const std::string*> options[] = {
        {"refers_to", o.HasExtension(refers_to) ? &o.GetExtension(refers_to) : nullptr},
        {"weak_refers_to", o.HasExtension(weak_refers_to) ? &o.GetExtension(weak_refers_to) : nullptr},
        {"belongs_to", o.HasExtension(belongs_to) ? &o.GetExtension(belongs_to) : nullptr},
        {"hyperlink_to", o.HasExtension(hyperlink_to) ? &o.GetExtension(hyperlink_to) : nullptr},
        {"disp_hyperlink_to", o.HasExtension(disp_hyperlink_to) ? &o.GetExtension(disp_hyperlink_to) : nullptr},
    };
    for (const auto& [option, value] : options) {
      if (value != nullptr) {
        // The URI of a uuid "x", less the uuid: what every reference URI
        // of this target starts with.
        const std::string any = UriFromSlug(*value, "x");
        // The five characters dropped are "root.", so root.a.b gives the steps a and b; a walk
        // must therefore start from the prefix root.
        RefEntry entry{option, *value, absl::StrSplit(key.substr(5), '.'), "", IsGlobalApi(*value)};
        entry.uri_prefix = entry.global ? any : any.substr(0, any.size() - 1);
        out.emplace_back(key, std::move(entry));
        break;
      }
    }
    if (f->type() == FieldDescriptor::TYPE_MESSAGE && !OnPath(path, f->message_type())) {
      WalkRefs(f->message_type(), key, path, out);
    }
  }
  path.pop_back();
}

void WalkSensitive(const Descriptor* d, const std::string& prefix, std::vector<const Descriptor*>& path,
                   SensitiveList& out) {
  path.push_back(d);
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    const std::string key = prefix + "." + f->name();
    // A sensitive field of message type is listed itself, and its own fields are still walked.
    if (f->options().GetExtension(f_sensitive)) out.push_back(key);
    if (f->type() == FieldDescriptor::TYPE_MESSAGE && !OnPath(path, f->message_type())) {
      WalkSensitive(f->message_type(), key, path, out);
    }
  }
  path.pop_back();
}

// Looks among the messages linked into the program, by full name; null when there is none.
const Descriptor* FindMessage(const std::string& name) {
  return google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(name);
}

struct Tables {
  absl::flat_hash_map<std::string, RefTable> refs;
  absl::flat_hash_map<std::string, SensitiveList> sensitive;
};

// The walks run inside the static's initialisation, so nothing they call may come back here.
const Tables& TheTables() {
  static const Tables* tables = [] {
    auto* t = new Tables();
    for (const ModelSpec& spec : AllModelSpecs()) {
      RefTable refs;
      SensitiveList sensitive;
      std::vector<const Descriptor*> path;
      // A model whose message type is not found still gets its entries below, though without
      // anything from that message.
      if (const Descriptor* d = FindMessage(spec.name)) {
        WalkRefs(d, "root", path, refs);
        WalkSensitive(d, "root", path, sensitive);
      } else {
        LOG(ERROR) << "no message type for model " << spec.name;
      }
      if (!spec.extension_message.empty()) {
        // Uses the same root prefix and table as the stored message, whose entries come first; on
        // an equal path FindRef returns the stored message's entry.
        if (const Descriptor* e = FindMessage(spec.extension_message)) WalkRefs(e, "root", path, refs);
      }
      refs.shrink_to_fit();
      t->refs.emplace(spec.name, std::move(refs));
      t->sensitive.emplace(spec.name, std::move(sensitive));
    }
    return t;
  }();
  return *tables;
}

}  // namespace

// Lets a caller pay for the walks ahead of the first lookup.
void BuildModelTables() { (void)TheTables(); }

// An unknown model gets the shared empty table, just like a model without references.
const RefTable& RefsOf(std::string_view model) {
  static const RefTable* empty = new RefTable();
  const auto& refs = TheTables().refs;
  auto it = refs.find(std::string(model));
  return it == refs.end() ? *empty : it->second;
}

const SensitiveList& SensitiveFieldsOf(std::string_view model) {
  static const SensitiveList* empty = new SensitiveList();
  const auto& lists = TheTables().sensitive;
  auto it = lists.find(std::string(model));
  return it == lists.end() ? *empty : it->second;
}

// The pointer is into refs and holds as long as that table is unchanged.
const RefEntry* FindRef(const RefTable& refs, std::string_view path) {
  for (const auto& [p, entry] : refs) {
    if (p == path) return &entry;
  }
  return nullptr;
}

}  // namespace kuv::models
