// A stored row of any model as the models read it back from PostgreSQL:
// the input's first line names the model ("Pool", "VirtualService", ...),
// its second line is the row's json_data text and the rest its pb_data
// (PostgreSQL's hex form "\x..." when it starts so, else the stored bytes);
// an extension model's extension columns hold the same texts. Every other
// column is null. The row is taken as the model takes a row it selected,
// then read as its callers read it: the stored message (decrypted), the
// JSON view, the native form and the message rebuilt from the view.
#include <google/protobuf/message.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "fuzz/common.h"
#include "infra/db.h"
#include "models/model.h"
#include "models/model_rows.h"
#include "models/startup.h"
#include "protobuf-ext/registry.h"

namespace models = kuv::models;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kuv::fuzz::QuietLogs();
  kuv::fuzz::UsePrivateRoot("models");
  kuv::ext::Init();
  models::Init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto [name, after] = kuv::fuzz::SplitFirstLine(kuv::fuzz::AsText(data, size));
  const models::ModelSpec* spec = models::FindModelSpec(name);
  if (spec == nullptr) return 0;
  const auto [json, pb_view] = kuv::fuzz::SplitFirstLine(after);
  const std::string pb(pb_view);
  const std::string pb_bytes = absl::StartsWith(pb, "\\x") ? absl::HexStringToBytes(pb.substr(2)) : pb;
  kuv::infra::DbRow row = {
      {"id", "1"},
      {"uuid", "fuzz-1"},
      {"slug", "fuzz-1"},
      {"json_data", std::string(json)},
      {"_last_modified", "1767225600000000"},
      {"pb_data", pb_bytes},
      {"pb_extension_data", pb_bytes},
      {"json_extension_data", std::string(json)},
  };
  for (const models::ColumnSpec& c : spec->columns) row.emplace(c.column, std::nullopt);
  models::Model model(*spec);
  if (!model.FromRow(row).ok()) __builtin_trap();  // every column is there
  if (std::unique_ptr<google::protobuf::Message> pb_msg = model.Protobuf()) (void)pb_msg->ByteSizeLong();
  (void)model.ProtobufExtension();
  (void)model.Json().dump();
  (void)model.JsonExtension();
  (void)model.ToNative();
  (void)model.BuildProtobuf();
  return 0;
}
