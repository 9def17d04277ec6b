#include "utils/json.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/type_resolver.h>
#include <google/protobuf/util/type_resolver_util.h>

#include <memory>

#include "absl/strings/str_cat.h"
#include "infra/logging.h"
#include "utils/texts.h"

namespace kuv::utils {
namespace {

namespace pb = google::protobuf;

constexpr char kTypeUrlPrefix[] = "type.googleapis.com";

absl::Status FromProtobuf(const pb::util::Status& s) {
  if (s.ok()) return absl::OkStatus();
  return absl::Status(static_cast<absl::StatusCode>(s.code()), std::string(s.message()));
}

// The resolver of the generated types is built once; a message of another
// pool (a dynamic message) gets its own for the call.
std::shared_ptr<pb::util::TypeResolver> ResolverFor(const pb::DescriptorPool* pool) {
  if (pool == pb::DescriptorPool::generated_pool()) {
    // Never destroyed: threads that outlive main may still encode.
    static const auto* const kGenerated = new std::shared_ptr<pb::util::TypeResolver>(
        pb::util::NewTypeResolverForDescriptorPool(kTypeUrlPrefix, pool));
    return *kGenerated;
  }
  return std::shared_ptr<pb::util::TypeResolver>(pb::util::NewTypeResolverForDescriptorPool(kTypeUrlPrefix, pool));
}

}  // namespace

absl::StatusOr<std::string> TryMarshalJson(const pb::Message& m) {
  // The JSON writer goes through the binary form, which has no room for a
  // missing required field: refuse before serializing.
  if (!m.IsInitialized()) {
    return absl::FailedPreconditionError(
        absl::StrCat("missing required fields: ", m.InitializationErrorString()));
  }
  pb::util::JsonPrintOptions options;
  options.add_whitespace = false;
  options.always_print_primitive_fields = false;
  options.always_print_enums_as_ints = false;
  options.preserve_proto_field_names = true;
  std::string out;
  absl::Status s = FromProtobuf(pb::util::MessageToJsonString(m, &out, options));
  if (!s.ok()) return s;
  return out;
}

std::string MarshalJson(const pb::Message& m) {
  absl::StatusOr<std::string> json = TryMarshalJson(m);
  if (!json.ok()) infra::Fatal(texts::MarshalJsonFailed(m.GetTypeName(), std::string(json.status().message())));
  return *std::move(json);
}

absl::Status UnmarshalJson(std::string_view text, pb::Message* m) {
  const pb::Descriptor* d = m->GetDescriptor();
  std::shared_ptr<pb::util::TypeResolver> resolver = ResolverFor(d->file()->pool());
  pb::util::JsonParseOptions options;
  options.ignore_unknown_fields = true;
  std::string binary;
  absl::Status s = FromProtobuf(pb::util::JsonToBinaryString(
      resolver.get(), absl::StrCat(kTypeUrlPrefix, "/", d->full_name()),
      pb::StringPiece(text.data(), text.size()), &binary, options));
  if (!s.ok()) return s;
  // Parse partially so that a missing required field is reported by name
  // rather than as unreadable output.
  if (!m->ParsePartialFromString(binary)) {
    return absl::InternalError(absl::StrCat("JSON text gave no valid ", d->full_name()));
  }
  if (!m->IsInitialized()) {
    return absl::InvalidArgumentError(absl::StrCat(d->full_name(), ": missing required fields: ",
                                                   m->InitializationErrorString()));
  }
  return absl::OkStatus();
}

}  // namespace kuv::utils
