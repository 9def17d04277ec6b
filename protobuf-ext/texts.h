// Texts of the object extension registry: the start-up failures and the
// type-mismatch end of a per-type entry.
#pragma once

namespace kuv::ext {

// Prefix of every type key.
inline constexpr char kTypeKeyPrefix[] = "kuvproto.";

// The reference option names, as callers put them in an option set.
inline constexpr char kRefersTo[] = "refers_to";
inline constexpr char kWeakRefersTo[] = "weak_refers_to";
inline constexpr char kBelongsTo[] = "belongs_to";
inline constexpr char kHyperlinkTo[] = "hyperlink_to";
inline constexpr char kSeRefersTo[] = "se_refers_to";
inline constexpr char kFileRefersTo[] = "file_refers_to";

// Values the set-defaults walk gives absent special string fields.
inline constexpr char kTenantDefault[] = "admin";
inline constexpr char kFileDefault[] = "None";

// Start-up failures of the plan builder (each names the type).
inline constexpr char kCycle[] = "extension registry: message types form a cycle through %s";
inline constexpr char kKindOnNonString[] =
    "extension registry: option %s on field %s of %s, which is not a string field";
inline constexpr char kSensitiveOnNonString[] =
    "extension registry: f_sensitive on field %s of %s, which is not a string field";
inline constexpr char kTwoKinds[] = "extension registry: field %s of %s carries both %s and %s";
inline constexpr char kDuplicateKey[] = "extension registry: type key %s of %s is already taken by %s";

// A per-type entry handed a message of another type.
inline constexpr char kTypeMismatch[] = "extension registry: type mismatch: entry of %s called with a %s";
// A dispatcher called before the start-up routine ran.
inline constexpr char kNotStarted[] = "extension registry: used before its start-up routine ran";

// A name lookup before the database's is installed: the field keeps its
// default name.
inline constexpr char kNoNameLookup[] = "no name lookup installed";

// PbDefaultRegistry refusals.
inline constexpr char kHookTaken[] = "default hook for %s is already registered";
inline constexpr char kHooksFrozen[] = "default hooks are frozen; %s registered too late";

}  // namespace kuv::ext
