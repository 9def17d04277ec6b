#include "protobuf-ext/plan.h"

#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <array>
#include <optional>

#include "absl/status/status.h"
#include "absl/strings/str_format.h"
#include "options.pb.h"
#include "protobuf-ext/texts.h"
#include "protobuf-ext/type_key.h"

namespace kuv::ext {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// Schemas of the test bed that the worker carries but never treats: no entry,
// and no other type's walk enters their messages.
constexpr std::array<std::string_view, 2> kExcludedFiles = {"robot_topology.proto", "test_log.proto"};

bool ExcludedFile(const FileDescriptor* file) {
  return std::find(kExcludedFiles.begin(), kExcludedFiles.end(), file->name()) != kExcludedFiles.end();
}

// Types that are never registered and never entered: those of the excluded
// files and those holding a oneof.
bool InScope(const Descriptor* type) {
  return !ExcludedFile(type->file()) && type->real_oneof_decl_count() == 0;
}

// Types whose registrations differ from what the rules derive from this
// library's schemas. Applied where the type's own plan is derived, so types
// that hold it derive from the corrected answer.
struct Override {
  std::string_view type;  // full name
  bool refs, crypt, defaults;
};
constexpr Override kOverrides[] = {
    // mask declares the default 0, yet an address prefix has no set-defaults
    // entry of its own, nor lends one to the types that hold it.
    {"IpAddrPrefix", false, false, false},
    // Their fields are not in this library's schema: the entries stay, and
    // find nothing until the fields are there.
    {"User", true, false, true},
    {"UserRole", true, false, true},
};

bool IsMessage(const FieldDescriptor* f) { return f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE; }
bool IsString(const FieldDescriptor* f) { return f->type() == FieldDescriptor::TYPE_STRING; }

// The message type a field leads to, or null when it leads nowhere.
const Descriptor* LeadsTo(const FieldDescriptor* f) {
  if (!IsMessage(f) || !InScope(f->message_type())) return nullptr;
  return f->message_type();
}

bool DeprecatedIn(const FieldDescriptor* f) { return f->options().HasExtension(deprecated_in); }
bool Sensitive(const FieldDescriptor* f) { return f->options().GetExtension(f_sensitive); }

struct KindOption {
  RefKind kind;
  std::string model;
};

// The reference option a field carries, if any. Two on one field is an error.
absl::StatusOr<std::optional<KindOption>> KindOf(const FieldDescriptor* f) {
  const google::protobuf::FieldOptions& o = f->options();
  std::vector<KindOption> found;
  if (o.HasExtension(refers_to)) found.push_back({RefKind::kRefersTo, o.GetExtension(refers_to)});
  if (o.HasExtension(weak_refers_to)) {
    found.push_back({RefKind::kWeakRefersTo, o.GetExtension(weak_refers_to)});
  }
  if (o.HasExtension(belongs_to)) found.push_back({RefKind::kBelongsTo, o.GetExtension(belongs_to)});
  if (o.HasExtension(hyperlink_to)) found.push_back({RefKind::kHyperlinkTo, o.GetExtension(hyperlink_to)});
  if (o.HasExtension(se_refers_to)) found.push_back({RefKind::kSeRefersTo, o.GetExtension(se_refers_to)});
  if (o.GetExtension(file_refers_to)) found.push_back({RefKind::kFileRefersTo, ""});
  if (found.empty()) return std::nullopt;
  const std::string type = f->containing_type()->full_name();
  if (found.size() > 1) {
    return absl::FailedPreconditionError(
        absl::StrFormat(kTwoKinds, f->name(), type, RefKindName(found[0].kind), RefKindName(found[1].kind)));
  }
  if (!IsString(f)) {
    return absl::FailedPreconditionError(
        absl::StrFormat(kKindOnNonString, RefKindName(found[0].kind), f->name(), type));
  }
  return found[0];
}

class Builder {
 public:
  explicit Builder(PlanSet* set) : set_(set) {}

  // The plan of `type`, built after the plans of every type it leads to.
  absl::StatusOr<TypePlan*> Build(const Descriptor* type) {
    auto [it, added] = set_->plans.try_emplace(type);
    if (!added) {
      if (it->second == nullptr) {
        return absl::FailedPreconditionError(absl::StrFormat(kCycle, type->full_name()));
      }
      return it->second.get();
    }
    // The entry stays null while the type's fields are followed, which is how
    // a cycle shows. It is found again afterwards: the map may have grown.
    auto plan = std::make_unique<TypePlan>();
    plan->type = type;
    plan->key = TypeKey(*type);
    if (InScope(type)) {
      if (auto s = Derive(plan.get()); !s.ok()) return s;
    }
    TypePlan* out = plan.get();
    set_->plans[type] = std::move(plan);
    return out;
  }

 private:
  absl::Status Derive(TypePlan* plan) {
    const Descriptor* type = plan->type;
    bool qualifies = false;  // holds something a set-defaults walk acts on
    bool declares_default = false;
    bool child_defaults = false;  // a message field leads to a set-defaults type
    for (int i = 0; i < type->field_count(); ++i) {
      const FieldDescriptor* f = type->field(i);
      const bool deprecated = DeprecatedIn(f);
      auto kind = KindOf(f);
      if (!kind.ok()) return kind.status();
      if (Sensitive(f) && !IsString(f)) {
        return absl::FailedPreconditionError(
            absl::StrFormat(kSensitiveOnNonString, f->name(), type->full_name()));
      }
      if (f->has_default_value()) declares_default = true;
      if (IsMessage(f) || kind->has_value() || Sensitive(f)) qualifies = true;

      const TypePlan* child = nullptr;
      if (const Descriptor* to = LeadsTo(f)) {
        auto built = Build(to);
        if (!built.ok()) return built.status();
        child = *built;
      }

      // References: deprecated_in fields are disregarded.
      if (!deprecated) {
        if (kind->has_value()) plan->ref_fields.push_back({f, (*kind)->kind, (*kind)->model});
        if (child != nullptr && child->refs) plan->ref_nested.push_back({f, child});
      }
      // Encryption: every field counts.
      if (Sensitive(f)) plan->sensitive.push_back({f, nullptr});
      if (child != nullptr && child->crypt) plan->sensitive.push_back({f, child});
      // Defaults.
      if (child != nullptr && child->defaults) child_defaults = true;
      if (!deprecated) {
        if (child != nullptr) plan->default_children.push_back({f, child->defaults ? child : nullptr});
        if (kind->has_value() && !f->is_repeated()) AddDefaultString(plan, f, **kind);
      }
    }
    plan->refs = !plan->ref_fields.empty() || !plan->ref_nested.empty();
    plan->crypt = !plan->sensitive.empty();
    plan->defaults = qualifies && (declares_default || child_defaults);
    for (const Override& o : kOverrides) {
      if (o.type != type->full_name()) continue;
      plan->refs = o.refs;
      plan->crypt = o.crypt;
      plan->defaults = o.defaults;
    }
    return absl::OkStatus();
  }

  static void AddDefaultString(TypePlan* plan, const FieldDescriptor* f, const KindOption& kind) {
    if (kind.kind == RefKind::kFileRefersTo) {
      plan->default_strings.push_back({f, DefaultItem::Kind::kFile, "", kFileDefault});
    } else if (f->has_default_value()) {
      // A declared empty default is left to the schema-defaults operation.
      if (!f->default_value_string().empty()) {
        plan->default_strings.push_back(
            {f, DefaultItem::Kind::kReferenceName, kind.model, f->default_value_string()});
      }
    } else if (f->name() == "tenant_uuid") {
      plan->default_strings.push_back({f, DefaultItem::Kind::kTenant, "", kTenantDefault});
    }
  }

  PlanSet* set_;
};

void AddWithNested(const Descriptor* type, std::vector<const Descriptor*>* out) {
  out->push_back(type);
  for (int i = 0; i < type->nested_type_count(); ++i) AddWithNested(type->nested_type(i), out);
}

}  // namespace

std::string_view RefKindName(RefKind kind) {
  switch (kind) {
    case RefKind::kRefersTo:
      return kRefersTo;
    case RefKind::kWeakRefersTo:
      return kWeakRefersTo;
    case RefKind::kBelongsTo:
      return kBelongsTo;
    case RefKind::kHyperlinkTo:
      return kHyperlinkTo;
    case RefKind::kSeRefersTo:
      return kSeRefersTo;
    case RefKind::kFileRefersTo:
      return kFileRefersTo;
  }
  return "";
}

const TypePlan* PlanSet::Find(const google::protobuf::Descriptor* type) const {
  auto it = plans.find(type);
  return it == plans.end() ? nullptr : it->second.get();
}

absl::StatusOr<std::unique_ptr<const PlanSet>> BuildPlans(const std::vector<const FileDescriptor*>& files) {
  auto set = std::make_unique<PlanSet>();
  std::vector<const Descriptor*> types;
  for (const FileDescriptor* file : files) {
    for (int i = 0; i < file->message_type_count(); ++i) AddWithNested(file->message_type(i), &types);
  }
  Builder builder(set.get());
  absl::flat_hash_map<std::string_view, const Descriptor*> keys;
  for (const Descriptor* type : types) {
    auto plan = builder.Build(type);
    if (!plan.ok()) return plan.status();
    const TypePlan* p = *plan;
    if (!p->refs && !p->crypt && !p->defaults) continue;
    auto [it, added] = keys.emplace(p->key, type);
    if (!added) {
      return absl::FailedPreconditionError(
          absl::StrFormat(kDuplicateKey, p->key, type->full_name(), it->second->full_name()));
    }
    set->registered.push_back(p);
  }
  return std::unique_ptr<const PlanSet>(std::move(set));
}

}  // namespace kuv::ext
