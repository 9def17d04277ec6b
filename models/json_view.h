// The JSON view of a stored object: its message in the JSON mapping (schema
// field names, enums by name, unset fields left out), every reference field
// of the model's reference table rewritten as a reference URI under a key
// ending in "_ref" or "_refs", and the object's own URI under "url". Also
// the conversions between uuids and reference URIs, the masking of
// sensitive values, and the one JSON writer of every model.
//
// Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "models/refs.h"
#include "nlohmann/json.hpp"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace kuv::models {

inline constexpr char kSensitiveMask[] = "<sensitive>";

// The view of pb. A message with an unset required field (at any depth) has
// none: the error names the field. refs may be null.
absl::StatusOr<nlohmann::json> Pb2Json(const google::protobuf::Message& pb, const RefTable* refs);
// The same view built from pb's JSON form (infra::JsonForm) made already.
absl::StatusOr<nlohmann::json> Pb2Json(const google::protobuf::Message& pb, const RefTable* refs,
                                       nlohmann::json form);
// Rewrites the reference fields that refs names, in place.
absl::Status PopulateReferenceUris(nlohmann::json& view, const RefTable& refs);
// The reverse for every path of refs: "_ref"/"_refs" keys back to uuids
// under the field's own name, at any depth.
void TransformJsonRefsToUuids(nlohmann::json& view, const RefTable& refs);

// "/api/<type in small letters>/<uuid>"; "" for an empty uuid; no uuid for
// a global type (exact, case-sensitive name).
std::string UriFromSlug(std::string_view obj_type, std::string_view slug);
// The uuid of a reference URI; a bare uuid, or text that does not parse as
// a URL, is given back unchanged.
std::string SlugFromUri(std::string_view uri);
// UriFromSlug and SlugFromUri for the target of a reference entry.
std::string RefUri(const RefEntry& r, std::string_view slug);
std::string RefSlug(const RefEntry& r, std::string_view uri);

// The one writer of every stored JSON text: sorted keys, compact, <, >, &
// escaped.
std::string MarshalMapToJson(const nlohmann::json& in);

// Replaces the value at each path with "<sensitive>"; a path that does not
// fit is skipped.
void RemoveSensitiveFields(nlohmann::json& view, const SensitiveList& paths);

}  // namespace kuv::models
