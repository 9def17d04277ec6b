// The encrypt and decrypt walks of a registered type: one pass in declaration
// order over its own sensitive fields and the message fields that lead to
// one, deprecated fields included. Each present value goes through the
// installed field cipher and is replaced only when the cipher succeeds.
//
// Encrypt stops at the first failure anywhere in the tree and returns it; the
// message is then partly enciphered. Decrypt stops at the first failure of a
// message's own fields; a sub-message's failure is not returned (the walk
// goes on with the next field), only recorded for DecryptRecordingNested.
// Neither logs: the cipher does, without the values.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <string>

#include "absl/strings/str_cat.h"
#include "nlohmann/json.hpp"
#include "protobuf-ext/registry.h"
#include "protobuf-ext/secrets.h"
#include "protobuf-ext/services.h"
#include "protobuf-ext/walkers.h"

namespace kuv::ext {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Where a sub-message sits below the top message: a chain of field steps.
struct Step {
  const Step* up;
  const FieldDescriptor* field;
  int index;  // -1 for a singular field
};

std::string PathOf(const Step* step, const FieldDescriptor* last, int last_index) {
  std::string path = last_index < 0 ? last->name() : absl::StrCat(last->name(), "[", last_index, "]");
  for (const Step* s = step; s != nullptr; s = s->up) {
    path = absl::StrCat(s->index < 0 ? s->field->name() : absl::StrCat(s->field->name(), "[", s->index, "]"), ".",
                        path);
  }
  return path;
}

bool HasEnvelopeForm(const std::string& value) {
  const nlohmann::json j = nlohmann::json::parse(value, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return false;
  auto iv = j.find("iv");
  auto str = j.find("str");
  return iv != j.end() && iv->is_string() && str != j.end() && str->is_string();
}

// The nested failures of the DecryptRecordingNested call running on this
// thread, if any.
thread_local std::vector<NestedDecryptFailure>* t_nested = nullptr;

enum class Direction { kEncrypt, kDecrypt };

// Replaces one stored value by the cipher's result. The error on failure,
// with the value left as it was.
absl::Status CipherValue(Direction dir, Message& msg, const FieldDescriptor* f, int index, const Step* at) {
  const Reflection* r = msg.GetReflection();
  std::string scratch;
  const std::string& value =
      index < 0 ? r->GetStringReference(msg, f, &scratch) : r->GetRepeatedStringReference(msg, f, index, &scratch);
  FieldCipher& cipher = GetFieldCipher();
  auto out = dir == Direction::kEncrypt ? cipher.Encrypt(value) : cipher.Decrypt(value);
  if (!out.ok()) {
    if (dir == Direction::kDecrypt && at != nullptr && t_nested != nullptr) {
      t_nested->push_back({msg.GetDescriptor()->full_name(), PathOf(at, f, index), out.status(),
                           HasEnvelopeForm(value)});
    }
    return out.status();
  }
  if (index < 0) {
    r->SetString(&msg, f, *std::move(out));
  } else {
    r->SetRepeatedString(&msg, f, index, *std::move(out));
  }
  return absl::OkStatus();
}

// The walk of one message; `at` is where it sits below the top message (null
// for the top message itself).
absl::Status Walk(Direction dir, const TypePlan& plan, Message& msg, const Step* at) {
  const Reflection* r = msg.GetReflection();
  for (const SensitiveItem& item : plan.sensitive) {
    const FieldDescriptor* f = item.field;
    if (item.plan == nullptr) {
      if (f->is_repeated()) {
        const int n = r->FieldSize(msg, f);
        for (int i = 0; i < n; ++i) {
          if (auto s = CipherValue(dir, msg, f, i, at); !s.ok()) return s;
        }
      } else if (r->HasField(msg, f)) {
        if (auto s = CipherValue(dir, msg, f, -1, at); !s.ok()) return s;
      }
      continue;
    }
    auto enter = [&](Message& sub, int index) {
      const Step step{at, f, index};
      absl::Status s = Walk(dir, *item.plan, sub, &step);
      // A sub-message's decrypt failure is recorded where it happened and
      // does not end this walk.
      return dir == Direction::kEncrypt ? s : absl::OkStatus();
    };
    if (f->is_repeated()) {
      const int n = r->FieldSize(msg, f);
      for (int i = 0; i < n; ++i) {
        if (auto s = enter(*r->MutableRepeatedMessage(&msg, f, i), i); !s.ok()) return s;
      }
    } else if (r->HasField(msg, f)) {
      if (auto s = enter(*r->MutableMessage(&msg, f), -1); !s.ok()) return s;
    }
  }
  return absl::OkStatus();
}

}  // namespace

absl::Status WalkEncrypt(const TypePlan& plan, Message& msg) { return Walk(Direction::kEncrypt, plan, msg, nullptr); }
absl::Status WalkDecrypt(const TypePlan& plan, Message& msg) { return Walk(Direction::kDecrypt, plan, msg, nullptr); }

absl::Status DecryptRecordingNested(Message* msg, std::vector<NestedDecryptFailure>* nested) {
  nested->clear();
  std::vector<NestedDecryptFailure>* outer = t_nested;
  t_nested = nested;
  absl::Status s = Decrypt(msg);
  t_nested = outer;
  return s;
}

}  // namespace kuv::ext
