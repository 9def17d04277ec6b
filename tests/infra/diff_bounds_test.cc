// The replay of diff rows read back from the database: a row's payload and
// paths are outside input, so their depth is bounded where they are read.
// Rows include inputs the fuzz target diff_replay was given.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "infra/diff.h"
#include "test.pb.h"
#include "vs_runtime.pb.h"

namespace {

std::string Nested(int depth, const std::string& inner = "1") {
  return std::string(static_cast<size_t>(depth), '[') + inner + std::string(static_cast<size_t>(depth), ']');
}

std::string Path(int steps) {
  std::string p = "root";
  for (int i = 0; i < steps; ++i) p += ".a";
  return p + ".b";
}

TEST(DiffReplayBounds, DeepRowsAreRefusedAndRowsWithinTheBoundReplay) {
  const char* kTooDeep = "diff payload is not a JSON object nesting at most 512 levels";
  const char* kPathTooDeep = "diff path nests too deep";
  const struct {
    const char* name;
    std::string payload;
    bool stored;        // replayed on a stored object (else on none)
    const char* error;  // "" for success
  } cases[] = {
      {"create nesting 30000 levels", R"({"create":{"uuid":"u-1","data":)" + Nested(30000) + "}}", false, kTooDeep},
      {"create nesting 600 levels", R"({"create":)" + Nested(600, "{}") + "}", false, kTooDeep},
      // Within the bound the row is read, and refused for what it holds.
      {"other key nesting 400 levels", R"({"other":)" + Nested(400) + "}", true,
       "invalid payload - no create, update, or delete"},
      {"update value nesting 30000 levels",
       R"({"update":[{"after":)" + Nested(30000) + R"(,"to":"root.data"}]})", true, kTooDeep},
      {"unknown key nesting 30000 levels", R"({"other":)" + Nested(30000) + "}", true, kTooDeep},
      {"path of 3000 steps", R"({"update":[{"after":1,"to":")" + Path(3000) + R"("}]})", true, kPathTooDeep},
      {"path of 600 steps", R"({"update":[{"after":1,"to":")" + Path(600) + R"("}]})", true, kPathTooDeep},
      {"a plain update", R"({"update":[{"after":"b","before":"a","to":"root.name"}]})", true, ""},
      {"a plain create", R"({"create":{"uuid":"u-1","name":"a"}})", false, ""},
  };
  auto make = [] { return std::make_unique<Level1>(); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<google::protobuf::Message> current;
    if (c.stored) {
      auto l = std::make_unique<Level1>();
      l->set_uuid("u-1");
      l->set_name("a");
      current = std::move(l);
    }
    const kuv::infra::Diff diff{1, "Level1:u-1", c.payload};
    const absl::Status s = kuv::infra::ApplyDiff(&current, diff, make, false);
    EXPECT_EQ(s.message(), c.error);
  }
}

TEST(DiffReplayBounds, ChangesWithinTheBoundStillBuildTheirPath) {
  nlohmann::json tree = nlohmann::json::object();
  const nlohmann::json changes = {{{"after", 1}, {"to", Path(100)}}};
  ASSERT_TRUE(kuv::infra::ApplyChanges(&tree, changes, false).ok());
  const nlohmann::json* at = &tree;
  for (int i = 0; i < 100; ++i) at = &(*at)["a"];
  EXPECT_EQ((*at)["b"], 1);
  const nlohmann::json deep = {{{"after", 1}, {"to", Path(513)}}};
  EXPECT_EQ(kuv::infra::ApplyChanges(&tree, deep, false).message(), "diff path nests too deep");
}

}  // namespace

namespace {

// A runtime row's uuid goes into the JSON form the message is filled from;
// one that is not UTF-8 cannot, and the row is refused like any malformed
// one (it aborted the process before).
TEST(DiffReplayBounds, ARuntimeRowWhoseUuidIsNotUtf8IsRefused) {
  auto make = [] { return std::make_unique<VirtualServiceRuntime>(); };
  for (const std::string& uuid : {std::string("vs-\xc3\x28"), std::string("vs-\xff"), std::string("vs-\xed\xa0\x80")}) {
    std::unique_ptr<google::protobuf::Message> current;
    const kuv::infra::Diff diff{1, "VirtualServiceRuntime:" + uuid, R"({"create":{"vip_runtime":[{"vip_id":"0"}]}})"};
    const absl::Status s = kuv::infra::ApplyDiff(&current, diff, make, false);
    EXPECT_EQ(s.code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(current, nullptr);
  }
  std::unique_ptr<google::protobuf::Message> current;
  const kuv::infra::Diff good{1, "VirtualServiceRuntime:vs-\xc3\xa9", R"({"create":{"vip_runtime":[{"vip_id":"0"}]}})"};
  ASSERT_TRUE(kuv::infra::ApplyDiff(&current, good, make, false).ok());
  EXPECT_EQ(dynamic_cast<VirtualServiceRuntime&>(*current).uuid(), "vs-\xc3\xa9");
}

}  // namespace
