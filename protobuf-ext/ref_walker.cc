// The reference walk: follows a type's plan over one message. Pass 1 takes the
// plan's reference strings, pass 2 the message fields whose types have a
// reference entry, both in declaration order; the nested result is appended
// whole, depth-first. Every option was resolved when the plans were built, so
// a walk only tests presence, reads values and appends.
#include <google/protobuf/message.h>
#include <google/protobuf/reflection.h>

#include <cstdint>

#include "protobuf-ext/plan.h"
#include "protobuf-ext/ref.h"
#include "protobuf-ext/walkers.h"

namespace kuv::ext {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// The kinds of a set as one bit per RefKind; names that are no kind are
// dropped here, which is all the effect they ever have.
using KindMask = uint32_t;

constexpr KindMask Bit(RefKind kind) { return KindMask{1} << static_cast<int>(kind); }

KindMask MaskOf(const utils::StringSet& kinds) {
  KindMask mask = 0;
  for (RefKind k : {RefKind::kRefersTo, RefKind::kWeakRefersTo, RefKind::kBelongsTo, RefKind::kHyperlinkTo,
                    RefKind::kSeRefersTo, RefKind::kFileRefersTo}) {
    if (kinds.Has(RefKindName(k))) mask |= Bit(k);
  }
  return mask;
}

void Append(const RefField& rf, const std::string& value, std::vector<Ref>* out) {
  if (rf.kind == RefKind::kFileRefersTo) {
    out->push_back(Ref{"", "", value});
  } else {
    out->push_back(Ref{rf.model, value, ""});
  }
}

void Walk(const TypePlan& plan, const Message& msg, KindMask mask, std::vector<Ref>* out) {
  const Reflection* r = msg.GetReflection();
  std::string scratch;
  for (const RefField& rf : plan.ref_fields) {
    if ((mask & Bit(rf.kind)) == 0) continue;
    const FieldDescriptor* f = rf.field;
    if (f->is_repeated()) {
      const int n = r->FieldSize(msg, f);
      for (int i = 0; i < n; ++i) Append(rf, r->GetRepeatedStringReference(msg, f, i, &scratch), out);
    } else if (r->HasField(msg, f)) {
      Append(rf, r->GetStringReference(msg, f, &scratch), out);
    }
  }
  for (const NestedField& nf : plan.ref_nested) {
    const FieldDescriptor* f = nf.field;
    if (f->is_repeated()) {
      const int n = r->FieldSize(msg, f);
      for (int i = 0; i < n; ++i) Walk(*nf.plan, r->GetRepeatedMessage(msg, f, i), mask, out);
    } else if (r->HasField(msg, f)) {
      Walk(*nf.plan, r->GetMessage(msg, f), mask, out);
    }
  }
}

}  // namespace

std::vector<Ref> WalkRefs(const TypePlan& plan, const Message& msg, const utils::StringSet& kinds) {
  std::vector<Ref> out;
  const KindMask mask = MaskOf(kinds);
  if (mask == 0) return out;
  // Most objects name a handful of others: spare the first few regrowths.
  out.reserve(16);
  Walk(plan, msg, mask, &out);
  return out;
}

}  // namespace kuv::ext
