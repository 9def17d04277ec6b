/*
 * Walks the JSON form of a message along dotted paths to turn uuids into reference URIs, to turn
 * them back, or to mask values. Pb2Json rewrites the reference fields first, passing uuids through
 * CheckedSlug and RefUri, and then adds the object's own URL; TransformJsonRefsToUuids goes the
 * other way through SlugFromUri. An array met on a path uses up no path component: the rest of the
 * path is applied to its elements. The walks change the caller's JSON in place and keep no state
 * between calls.
 */
#include "models/json_view.h"

#include <glog/logging.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cctype>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "infra/db.h"
#include "infra/diff.h"
#include "models/model_rows.h"
#include "protobuf/table_pb_name_map.h"
#include "utils/json.h"
#include "utils/log_safe.h"

namespace kuv::models {
namespace {

// "root.a.b" gives {"a", "b"}. Even an empty path gives one (empty) component, so the walks may
// read c[0] without a check.
std::vector<std::string> Components(std::string_view path) {
  if (path.substr(0, 5) == "root.") path.remove_prefix(5);
  return absl::StrSplit(std::string(path), '.');
}

// The suffix is swapped, not added to: "pool_uuid" becomes "pool_ref" and, for a list,
// "pool_uuids" becomes "pool_refs". A field without the suffix just gains one. Both directions
// compute the key here, so a change applies to writing and reading alike.
std::string RefKey(const std::string& field, bool list) {
  if (list) {
    if (absl::EndsWith(field, "_uuids")) return field.substr(0, field.size() - 6) + "_refs";
    return field + "_refs";
  }
  if (absl::EndsWith(field, "_uuid")) return field.substr(0, field.size() - 5) + "_ref";
  return field + "_ref";
}

absl::Status PopulateOne(nlohmann::json& j, const std::vector<std::string>& c, size_t at, const RefEntry& r);

// Empty text is not plain, so an empty reference takes the longer way through CheckedSlug and
// comes out as "".
bool PlainSlug(std::string_view s) {
  if (s.empty()) return false;
  for (char ch : s) {
    if (!absl::ascii_isalnum(static_cast<unsigned char>(ch)) && ch != '-' && ch != '_') return false;
  }
  return true;
}

// The uuid a reference value names: a bare uuid, or the last path element
// of a reference URI. A uuid with "/", "#" or "?" in it would come back from
// its URI as another uuid (the readers take the last path element, without
// query or fragment): it is refused, naming it, rather than resolved to
// another object.
absl::StatusOr<std::string> CheckedSlug(const std::string& field, const std::string& value, const RefEntry& r) {
  // A plain uuid (letters, digits, "-" and "_") is its own slug and fits
  // every URI: the common case, without the round trip through a URI.
  if (PlainSlug(value)) return value;
  // "a/b" is refused here: read as a URL it gives "b", which is not the value, and the value does
  // not start like a URI. "a?b" comes back unchanged but fails the round trip below, where its URI
  // gives "a".
  std::string slug = SlugFromUri(value);
  const bool uri = absl::StartsWith(value, "/") || absl::StartsWith(value, "http://") ||
                   absl::StartsWith(value, "https://");
  // A value that is itself a URI may differ from its slug; a bare one may not. The round trip is
  // left out for an empty slug, which has no URI, and for global types, whose URI carries no uuid.
  const bool fits = (uri || slug == value) &&
                    (slug.empty() || IsGlobalApi(r.model) || SlugFromUri(UriFromSlug(r.model, slug)) == slug);
  if (!fits) {
    return absl::InvalidArgumentError(
        absl::StrCat("reference ", field, " names \"", utils::LogSafe(value), "\", which a reference URI cannot carry"));
  }
  return slug;
}

// Passes the same position on, since the array itself has no name in the path. Elements that are
// neither objects nor arrays are skipped.
absl::Status PopulateArr(nlohmann::json& arr, const std::vector<std::string>& c, size_t at, const RefEntry& r) {
  for (auto& e : arr) {
    if (e.is_object()) {
      if (auto s = PopulateOne(e, c, at, r); !s.ok()) return s;
    } else if (e.is_array()) {
      if (auto s = PopulateArr(e, c, at, r); !s.ok()) return s;
    }
  }
  return absl::OkStatus();
}

absl::Status PopulateOne(nlohmann::json& j, const std::vector<std::string>& c, size_t at, const RefEntry& r) {
  const std::string& key = c[at];
  auto it = j.find(key);
  // An unset field is left out of the JSON form, so a missing key is normal. It also makes a
  // second run harmless, as the first has already replaced the uuid key.
  if (it == j.end()) return absl::OkStatus();
  if (at + 1 < c.size()) {
    if (it->is_object()) return PopulateOne(*it, c, at + 1, r);
    if (it->is_array()) return PopulateArr(*it, c, at + 1, r);
    return absl::OkStatus();
  }
  if (it->is_array()) {
    nlohmann::json uris = nlohmann::json::array();
    for (const auto& e : *it) {
      if (!e.is_string()) return absl::InternalError(absl::StrCat("unexpected type for: ", e.dump()));
      auto slug = CheckedSlug(key, e.get<std::string>(), r);
      if (!slug.ok()) return slug.status();
      std::string uri = RefUri(r, *slug);
      if (!uri.empty()) uris.push_back(std::move(uri));
    }
    // Erased only once every element has been converted: the loop reads from this array, and a
    // refused element leaves the field as it was. The new key is written even when the list is
    // empty.
    j.erase(it);
    j[RefKey(key, true)] = std::move(uris);
    return absl::OkStatus();
  }
  if (it->is_string()) {
    auto slug = CheckedSlug(key, it->get<std::string>(), r);
    if (!slug.ok()) return slug.status();
    std::string uri = RefUri(r, *slug);
    j.erase(it);
    // Unlike a list, an empty single reference leaves neither the old key nor a new one.
    if (!uri.empty()) j[RefKey(key, false)] = std::move(uri);
    return absl::OkStatus();
  }
  // The tables come from the same schemas as the messages: this cannot be
  // reached by a stored message, and it is refused rather than guessed at.
  return absl::InternalError(absl::StrCat("unexpected type for: ", it->dump()));
}

// Never fails: what does not fit the path is left alone. An empty uuid dropped by PopulateOne does
// not come back, so the field is then absent.
void TransformOne(nlohmann::json& j, const std::vector<std::string>& c, size_t at) {
  if (!j.is_object()) {
    if (j.is_array()) {
      for (auto& e : j) TransformOne(e, c, at);
    }
    return;
  }
  const std::string& field = c[at];
  if (at + 1 < c.size()) {
    auto it = j.find(field);
    if (it != j.end()) TransformOne(*it, c, at + 1);
    return;
  }
  if (auto it = j.find(RefKey(field, false)); it != j.end() && it->is_string()) {
    j[field] = SlugFromUri(it->get<std::string>());
    j.erase(RefKey(field, false));
  }
  // Runs after the single form, so if both keys exist the list is what remains under the field's
  // name. Elements that are not strings are dropped.
  if (auto it = j.find(RefKey(field, true)); it != j.end() && it->is_array()) {
    nlohmann::json uuids = nlohmann::json::array();
    for (const auto& e : *it) {
      if (e.is_string()) uuids.push_back(SlugFromUri(e.get<std::string>()));
    }
    j[field] = std::move(uuids);
    j.erase(RefKey(field, true));
  }
}

// The escaped path of a URL (no query or fragment); false when the text is
// no URL: a control character, a space in the authority or a bad escape.
bool UrlPath(std::string_view url, std::string* path) {
  for (char ch : url) {
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) return false;
  }
  std::string_view rest = url;
  if (rest.substr(0, 1) != "/") {
    size_t scheme = rest.find("://");
    if (scheme == std::string_view::npos) return false;
    rest.remove_prefix(scheme + 3);
    size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    if (authority.find(' ') != std::string_view::npos) return false;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  // The query and fragment go before the escapes are checked, so a bad "%" there does no harm.
  // Escapes are checked but not decoded.
  size_t cut = rest.find_first_of("?#");
  if (cut != std::string_view::npos) rest = rest.substr(0, cut);
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') continue;
    // Two hex digits must follow: "%41" passes, while "%4" at the end of the path fails on the
    // length test before anything past the end is read.
    if (i + 2 >= rest.size() || !std::isxdigit(static_cast<unsigned char>(rest[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(rest[i + 2]))) {
      return false;
    }
  }
  *path = std::string(rest);
  return true;
}

void MaskMap(nlohmann::json& j, std::string_view path);

void MaskArr(nlohmann::json& arr, std::string_view path) {
  for (auto& e : arr) {
    if (e.is_object()) {
      MaskMap(e, path);
    } else if (e.is_array()) {
      MaskArr(e, path);
    }
  }
}

void MaskMap(nlohmann::json& j, std::string_view path) {
  if (path.substr(0, 5) == "root.") path.remove_prefix(5);
  size_t dot = path.find('.');
  std::string head(path.substr(0, dot));
  auto it = j.find(head);
  if (it == j.end()) return;
  // The last component replaces the whole value, whatever its type, so a masked object or array
  // becomes a single string. For "configs.password" with a list under "configs", MaskArr masks
  // "password" in each object of the list.
  if (dot == std::string_view::npos) {
    *it = kSensitiveMask;
    return;
  }
  std::string_view rest = path.substr(dot + 1);
  if (it->is_object()) {
    MaskMap(*it, rest);
  } else if (it->is_array()) {
    MaskArr(*it, rest);
  }
}

}  // namespace

// Stops at the first failure with the earlier paths already rewritten, so the view should be
// dropped on error, as Pb2Json does. Steps split beforehand are used when the entry has them.
absl::Status PopulateReferenceUris(nlohmann::json& view, const RefTable& refs) {
  for (const auto& [path, entry] : refs) {
    if (!entry.steps.empty()) {
      if (auto s = PopulateOne(view, entry.steps, 0, entry); !s.ok()) return s;
    } else if (auto s = PopulateOne(view, Components(path), 0, entry); !s.ok()) {
      return s;
    }
  }
  return absl::OkStatus();
}

void TransformJsonRefsToUuids(nlohmann::json& view, const RefTable& refs) {
  for (const auto& [path, entry] : refs) TransformOne(view, entry.steps.empty() ? Components(path) : entry.steps, 0);
}

absl::StatusOr<nlohmann::json> Pb2Json(const google::protobuf::Message& pb, const RefTable* refs) {
  auto form = infra::JsonForm(pb);
  if (!form.ok()) return form.status();
  return Pb2Json(pb, refs, *std::move(form));
}

absl::StatusOr<nlohmann::json> Pb2Json(const google::protobuf::Message& pb, const RefTable* refs,
                                       nlohmann::json view) {
  if (!view.is_object()) return absl::InternalError("the JSON form of the message does not read back");
  if (refs != nullptr) {
    if (auto s = PopulateReferenceUris(view, *refs); !s.ok()) return s;
  }
  std::string url = absl::StrCat("/api/", infra::StrNameFromObj(pb), "/");
  // A global type's URL ends after the type. For others the name follows "#" and so stays out of
  // the uuid, because SlugFromUri cuts the fragment.
  if (!IsGlobalApi(pb.GetDescriptor()->name())) {
    if (auto u = view.find("uuid"); u != view.end() && u->is_string()) {
      absl::StrAppend(&url, u->get<std::string>());
      if (auto n = view.find("name"); n != view.end() && n->is_string()) {
        absl::StrAppend(&url, "#", n->get<std::string>());
      }
    }
  }
  view["url"] = url;
  return view;
}

std::string UriFromSlug(std::string_view obj_type, std::string_view slug) {
  // Tested before the global case, so an empty uuid gives "" for a global type too. Callers take
  // "" to mean no reference.
  if (slug.empty()) return "";
  std::string uri = absl::StrCat("/api/", schema::LowerCaseName(obj_type), "/");
  if (IsGlobalApi(obj_type)) return uri;
  uri.append(slug);
  return uri;
}

std::string SlugFromUri(std::string_view uri) {
  // Without "." or "/" the text comes back as it is, whether or not it
  // reads as a URL.
  if (uri.find_first_of("./") == std::string_view::npos) return std::string(uri);
  std::string fixed(uri);
  // Text such as "host/api/pool/p1" gets a scheme so that UrlPath can tell the host from the path.
  if (!(fixed.rfind("http://", 0) == 0 || fixed.rfind("https://", 0) == 0 || fixed.rfind('/', 0) == 0)) {
    fixed = "http://" + fixed;
  }
  std::string path;
  if (!UrlPath(fixed, &path)) return std::string(uri);
  if (uri.find('.') == std::string_view::npos && uri.find('/') == std::string_view::npos) return std::string(uri);
  std::string slug;
  // Trailing slashes are passed over: in "/api/p1/" end is 6 and the slash before it is at 4, so
  // two characters from 5 are taken, "p1".
  size_t end = path.find_last_not_of('/');
  if (path.empty()) {
    slug = ".";
  } else if (end == std::string::npos) {
    slug = "/";
  } else {
    size_t start = path.rfind('/', end);
    slug = path.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
  }
  // Reached by text with a dot but no path: "a.b" is read as a host, its path is empty, and the
  // text itself is returned.
  if (slug == ".") {
    LOG(INFO) << "url parse error, defaulting to original uri";
    return std::string(uri);
  }
  return slug;
}

std::string RefUri(const RefEntry& r, std::string_view slug) {
  if (r.uri_prefix.empty()) return UriFromSlug(r.model, slug);
  if (slug.empty()) return "";
  if (r.global) return r.uri_prefix;
  // No separator is added, so the prefix has to end with its own "/".
  std::string uri = r.uri_prefix;
  uri.append(slug);
  return uri;
}

std::string RefSlug(const RefEntry& r, std::string_view uri) {
  // The URI of a plain uuid, as the view writes it, ends in that uuid.
  if (!r.global && !r.uri_prefix.empty() && uri.substr(0, r.uri_prefix.size()) == r.uri_prefix &&
      PlainSlug(uri.substr(r.uri_prefix.size()))) {
    return std::string(uri.substr(r.uri_prefix.size()));
  }
  // Takes what the shortcut does not, such as a URI with "#" and a name after the uuid, another
  // prefix, or a global target.
  return SlugFromUri(uri);
}

std::string MarshalMapToJson(const nlohmann::json& in) { return infra::EncodeDiffJson(in); }

// Overwrites values for good, so call it on a copy, as Model::ToNative does; Model::BuildProtobuf
// refuses a stored view that holds the mask.
void RemoveSensitiveFields(nlohmann::json& view, const SensitiveList& paths) {
  if (!view.is_object()) return;
  for (const std::string& p : paths) MaskMap(view, p);
}

}  // namespace kuv::models
