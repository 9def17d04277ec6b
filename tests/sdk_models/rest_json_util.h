// Helpers of the REST JSON tests: write an object to its text, read an object
// from a text, through the public functions.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "sdk/models/object_types.h"
#include "sdk/models/rest_object.h"

namespace kuv::sdk::testing {

template <class M>
absl::StatusOr<std::string> TryWrite(const RestObject<M>& o, bool mask_secrets = false) {
  std::string out;
  absl::Status s = models::WriteObject(kRestTypeName<M>, o.msg, ExtrasOf(o), mask_secrets, &out);
  if (!s.ok()) return s;
  return out;
}

// The text of o; a failure fails the test.
template <class M>
std::string Write(const RestObject<M>& o, bool mask_secrets = false) {
  absl::StatusOr<std::string> out = TryWrite(o, mask_secrets);
  EXPECT_TRUE(out.ok()) << out.status();
  return out.ok() ? *out : std::string();
}

// Reads text (which must be valid JSON) into *o.
template <class M>
absl::Status Read(std::string_view text, RestObject<M>* o) {
  return models::ReadObject(kRestTypeName<M>, nlohmann::json::parse(text), &o->msg, ExtrasOf(o));
}

template <class M>
RestObject<M> ReadOk(std::string_view text) {
  RestObject<M> o;
  absl::Status s = Read(text, &o);
  EXPECT_TRUE(s.ok()) << s;
  return o;
}

}  // namespace kuv::sdk::testing
