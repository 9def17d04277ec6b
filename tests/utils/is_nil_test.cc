/*
 * Checks which arguments IsNil counts as absent: a null pointer or empty holder is nil, while a
 * value that has no null state is not. The two tests split along that line, so together they fix
 * both what the helper accepts and what it answers.
 */
#include "utils/is_nil.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_rpc_proxy.pb.h"

namespace {

using kuv::utils::IsNil;

TEST(IsNil, NullReferencesOfEveryKind) {
  TestMessage message;
  TestMessage* null_message = nullptr;
  const google::protobuf::Message* null_base = nullptr;
  const google::protobuf::Message* base = &message;
  std::unique_ptr<TestMessage> null_owned;
  auto owned = std::make_unique<TestMessage>();
  std::shared_ptr<TestMessage> null_shared;
  auto shared = std::make_shared<TestMessage>();
  std::function<void()> no_function;
  std::function<void()> function = [] {};
  std::optional<int> no_number;
  // Holds a value, so it must not be nil even though that value is 0; the check asks about
  // presence, not about what is inside.
  std::optional<int> zero = 0;
  std::string TestMessage::*null_member = nullptr;

  // A call with no argument at all counts as nil too.
  EXPECT_TRUE(IsNil());
  EXPECT_TRUE(IsNil(nullptr));
  EXPECT_TRUE(IsNil(null_message));
  EXPECT_TRUE(IsNil(null_base));
  EXPECT_TRUE(IsNil(null_owned));
  EXPECT_TRUE(IsNil(null_shared));
  EXPECT_TRUE(IsNil(no_function));
  EXPECT_TRUE(IsNil(no_number));
  EXPECT_TRUE(IsNil(null_member));

  EXPECT_FALSE(IsNil(&message));
  EXPECT_FALSE(IsNil(base));
  EXPECT_FALSE(IsNil(owned));
  EXPECT_FALSE(IsNil(shared));
  EXPECT_FALSE(IsNil(function));
  EXPECT_FALSE(IsNil(zero));
}

TEST(IsNil, ValuesThatCannotBeNullNeverAre) {
  // Zero, empty texts and containers, and an empty message held by value
  // are values, not absences; none of these may be compared with null.
  EXPECT_FALSE(IsNil(0));
  EXPECT_FALSE(IsNil(0.0));
  EXPECT_FALSE(IsNil(false));
  EXPECT_FALSE(IsNil(std::string()));
  EXPECT_FALSE(IsNil(std::vector<std::string>()));
  EXPECT_FALSE(IsNil(TestMessage()));
  // Evaluated while compiling, so IsNil must stay usable in constant expressions; losing that
  // breaks the build rather than a run.
  static_assert(!IsNil(0));
  static_assert(IsNil(nullptr));
}

}  // namespace
