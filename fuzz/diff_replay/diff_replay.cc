// A row of the diff table replayed on a stored object: the first line of
// the input is the row's model and uuid ("Pool:pool-1"), the rest its
// payload. The payload is replayed forwards and backwards on a stored
// object of the model's type (a Pool when the name is no message type),
// forwards on no object, and, when it is a list of changes, as an update.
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
  (void)diff.GetModelUuid();
  const Message* prototype = PrototypeOf(std::string(model_uuid.substr(0, model_uuid.find(':'))));
  const kuv::infra::MessageFactory make = [prototype] { return std::unique_ptr<Message>(prototype->New()); };

  std::unique_ptr<Message> stored = make();
  (void)kuv::utils::UnmarshalJson(R"({"uuid":"stored-1","name":"stored"})", stored.get());
  if (kuv::infra::ApplyDiff(&stored, diff, make, false).ok()) {
    (void)kuv::infra::ApplyDiff(&stored, diff, make, true);
  }
  std::unique_ptr<Message> none;
  (void)kuv::infra::ApplyDiff(&none, diff, make, false);

  // A payload that is a list of changes is replayed as an update of the
  // stored object, so that the changes meet a tree of the model's form.
  if (!payload.empty() && payload.front() == '[') {
    kuv::infra::Diff update{2, diff.model_uuid, absl::StrCat(R"({"update":)", std::string(payload), "}")};
    std::unique_ptr<Message> current = make();
    (void)kuv::utils::UnmarshalJson(R"({"uuid":"stored-1","name":"a","level2_refs":["r1","r2"]})", current.get());
    if (kuv::infra::ApplyDiff(&current, update, make, false).ok()) {
      (void)kuv::infra::ApplyDiff(&current, update, make, true);
    }
  }
  return 0;
}
