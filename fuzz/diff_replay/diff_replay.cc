// A row of the diff table replayed on a stored object: the first line of
// the input is the row's model and uuid ("Pool:pool-1"), the rest its
// payload. The payload is replayed forwards and backwards on a stored
// object of the model's type (a Pool when the name is no message type),
// forwards on no object, and, when it is a list of changes, on the JSON
// form of a worked example directly.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "absl/strings/str_cat.h"
#include "fuzz/common.h"
#include "infra/diff.h"
#include "utils/json.h"

namespace {

using google::protobuf::Message;

const Message* PrototypeOf(const std::string& model) {
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  const google::protobuf::Descriptor* type = pool->FindMessageTypeByName(model);
  if (type == nullptr) type = pool->FindMessageTypeByName("Pool");
  return google::protobuf::MessageFactory::generated_factory()->GetPrototype(type);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kuv::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto [model_uuid, payload] = kuv::fuzz::SplitFirstLine(kuv::fuzz::AsText(data, size));
  kuv::infra::Diff diff{1, std::string(model_uuid), std::string(payload)};
  const auto [model, uuid] = diff.GetModelUuid();
  const Message* prototype = PrototypeOf(std::string(model_uuid.substr(0, model_uuid.find(':'))));
  const kuv::infra::MessageFactory make = [prototype] { return std::unique_ptr<Message>(prototype->New()); };

  std::unique_ptr<Message> stored = make();
  (void)kuv::utils::UnmarshalJson(absl::StrCat(R"({"uuid":")", "stored-1", R"(","name":"stored"})"), stored.get());
  if (kuv::infra::ApplyDiff(&stored, diff, make, false).ok()) {
    (void)kuv::infra::ApplyDiff(&stored, diff, make, true);
  }
  std::unique_ptr<Message> none;
  (void)kuv::infra::ApplyDiff(&none, diff, make, false);

  const nlohmann::json changes = nlohmann::json::parse(payload, nullptr, false);
  if (changes.is_array()) {
    nlohmann::json tree = nlohmann::json::parse(R"({"name":"a","level2_refs":["r1","r2"],"o":{"p":1},"x":[1,2,3]})");
    if (kuv::infra::ApplyChanges(&tree, changes, false).ok()) {
      (void)kuv::infra::ApplyChanges(&tree, changes, true);
    }
  }
  return 0;
}
