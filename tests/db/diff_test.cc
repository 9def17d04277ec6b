#include <gtest/gtest.h>

#include <random>

#include "infra/diff.h"
#include "test.pb.h"
#include "tests/db/db_fixture.h"
#include "vs_runtime.pb.h"

namespace kuv::dbtest {
namespace {

using nlohmann::json;

struct DiffRow {
  const char* name;
  const char* old_tree;
  const char* new_tree;
  const char* changes;  // encoded
};

TEST(GetDiffsTest, WorkedExamples) {
  const DiffRow rows[] = {
      {"equal objects", R"({"a":1,"b":[1,2]})", R"({"a":1,"b":[1,2]})", "[]"},
      {"text member replaced", R"({"name":"a"})", R"({"name":"b"})",
       R"([{"after":"b","before":"a","to":"root.name"}])"},
      {"member added to a nested object", R"({"o":{"p":1}})", R"({"o":{"p":1,"q":2}})",
       R"([{"after":2,"to":"root.o.q"}])"},
      {"one removal from a list", R"({"x":[1,2,3]})", R"({"x":[1,3]})", R"([{"before":2,"to":"root.x@1"}])"},
      {"additions to an empty list", R"({"x":[]})", R"({"x":["a","b"]})",
       R"([{"after":"a","to":"root.x@0"},{"after":"b","to":"root.x@1"}])"},
      {"removals down to an empty list", R"({"x":["a","b"]})", R"({"x":[]})",
       R"([{"before":"a","to":"root.x@0"},{"before":"b","to":"root.x@0"}])"},
      {"four elements changed", R"({"x":[1,2,3,4]})", R"({"x":[10,20,30,40]})",
       R"([{"after":[10,20,30,40],"before":[1,2,3,4],"to":"root.x"}])"},
      {"every other of ten changed", R"({"x":[1,2,3,4,5,6,7,8,9,10]})", R"({"x":[1,20,3,40,5,60,7,80,9,100]})",
       R"([{"after":[1,20,3,40,5,60,7,80,9,100],"before":[1,2,3,4,5,6,7,8,9,10],"to":"root.x"}])"},
      {"member removed", R"({"a":1,"b":2})", R"({"a":1})", R"([{"before":2,"to":"root.b"}])"},
      {"members of both sides in turn", R"({"a":1,"c":2,"e":3})", R"({"b":1,"c":5,"d":4})",
       R"([{"before":1,"to":"root.a"},{"after":1,"to":"root.b"},{"after":5,"before":2,"to":"root.c"},)"
       R"({"after":4,"to":"root.d"},{"before":3,"to":"root.e"}])"},
      {"changes inside and after a nested object", R"({"o":{"a":1,"m":0,"z":{"q":1}},"p":2})",
       R"({"o":{"a":2,"m":0,"z":{"q":3}},"p":2,"r":true})",
       R"([{"after":2,"before":1,"to":"root.o.a"},{"after":3,"before":1,"to":"root.o.z.q"},)"
       R"({"after":true,"to":"root.r"}])"},
      {"escaped characters", R"({"s":"a"})", R"({"s":"<&>\u2028"})",
       R"([{"after":"\u003c\u0026\u003e\u2028","before":"a","to":"root.s"}])"},
  };
  for (const DiffRow& row : rows) {
    SCOPED_TRACE(row.name);
    json changes = infra::GetDiffs(json::parse(row.old_tree), json::parse(row.new_tree));
    EXPECT_EQ(infra::EncodeDiffJson(changes), row.changes);
  }
}

TEST(GetDiffsTest, EncoderWritesNumbersShortestAndKeysInByteOrder) {
  EXPECT_EQ(infra::EncodeDiffJson(json::parse(R"({"b":1.5,"B":1e21,"a":0.1,"c":1e-7,"d":100})")),
            R"({"B":1e+21,"a":0.1,"b":1.5,"c":1e-7,"d":100})");
}

TEST(GetDiffsTest, BudgetEndsALargeSearchWithAValidDiff) {
  json o = {{"x", json::array()}}, n = {{"x", json::array()}};
  for (int i = 0; i < 40; ++i) {
    o["x"].push_back({{"k", i}, {"v", "a"}});
    n["x"].push_back({{"k", i}, {"v", i % 2 ? "b" : "a"}});
  }
  json changes = infra::GetDiffs(o, n, 1000);
  json replay = o;
  ASSERT_TRUE(infra::ApplyChanges(&replay, changes, false).ok());
  EXPECT_EQ(replay, n);
  ASSERT_TRUE(infra::ApplyChanges(&replay, changes, true).ok());
  EXPECT_EQ(replay, o);
}

TEST(ApplyChangesTest, RandomPairsReplayForwardsAndBackwards) {
  std::mt19937 rng(7);
  auto random_tree = [&]() {
    json t = json::object();
    if (rng() % 2) t["name"] = std::string(1, static_cast<char>('a' + rng() % 3));
    json list = json::array();
    for (int i = rng() % 6; i > 0; --i) {
      json e = {{"id", static_cast<int>(rng() % 4)}};
      if (rng() % 2) e["tags"] = json::array({static_cast<int>(rng() % 3)});
      list.push_back(e);
    }
    t["x"] = list;
    if (rng() % 2) t["o"] = {{"p", static_cast<int>(rng() % 2)}};
    return t;
  };
  for (int i = 0; i < 300; ++i) {
    json a = random_tree(), b = random_tree();
    SCOPED_TRACE(a.dump() + " -> " + b.dump());
    json changes = infra::GetDiffs(a, b);
    json t = a;
    ASSERT_TRUE(infra::ApplyChanges(&t, changes, false).ok());
    EXPECT_EQ(t, b);
    ASSERT_TRUE(infra::ApplyChanges(&t, changes, true).ok());
    EXPECT_EQ(t, a);
  }
}

TEST(ApplyChangesTest, ListIndexEdgesAndErrors) {
  json t = {{"x", {1, 2, 3}}};
  json add = json::parse(R"([{"after":4,"to":"root.x@3"}])");
  ASSERT_TRUE(infra::ApplyChanges(&t, add, false).ok());
  EXPECT_EQ(t["x"], json({1, 2, 3, 4}));
  ASSERT_TRUE(infra::ApplyChanges(&t, add, true).ok());
  EXPECT_EQ(t["x"], json({1, 2, 3}));

  const json before = t;
  for (const char* to : {"root.x@3.name", "root.x@7.name"}) {
    json c = json::array({{{"to", to}, {"after", "n"}}});
    absl::Status s = infra::ApplyChanges(&t, c, false);
    EXPECT_EQ(s.message(), std::string("trying to modify at out-of-bounds index ") + (to[7] == '3' ? "3" : "7"));
    EXPECT_EQ(t, before);
  }
  json unset = json::parse(R"([{"before":1,"to":"root.missing.p"}])");
  EXPECT_EQ(infra::ApplyChanges(&t, unset, false).message(), "tried to get at unset location");
  EXPECT_FALSE(infra::ApplyChanges(&t, json::parse(R"([{"after":1,"to":"root.x@z"}])"), false).ok());
  EXPECT_FALSE(infra::ApplyChanges(&t, json::parse(R"([{"after":1,"to":"root"}])"), false).ok());
  EXPECT_EQ(t, before);
}

TEST(MakeDiffTest, PayloadsAndReplayOfMessages) {
  Level1 old_msg = MakeLevel1("u-1", "a", {"r1", "r2"});
  Level1 new_msg = MakeLevel1("u-1", "b", {"r2"});
  auto none = infra::MakeDiff("Level1", "u-1", &old_msg, &old_msg);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  auto update = infra::MakeDiff("Level1", "u-1", &old_msg, &new_msg);
  ASSERT_TRUE(update.ok() && update->has_value());
  EXPECT_EQ((*update)->model_uuid, "Level1:u-1");
  EXPECT_EQ((*update)->payload,
            R"({"update":[{"before":"r1","to":"root.level2_refs@0"},{"after":"b","before":"a","to":"root.name"}]})");

  auto make = [] { return std::make_unique<Level1>(); };
  std::unique_ptr<google::protobuf::Message> cur = std::make_unique<Level1>(old_msg);
  ASSERT_TRUE(infra::ApplyDiff(&cur, **update, make, false).ok());
  EXPECT_EQ(cur->SerializeAsString(), new_msg.SerializeAsString());
  ASSERT_TRUE(infra::ApplyDiff(&cur, **update, make, true).ok());
  EXPECT_EQ(cur->SerializeAsString(), old_msg.SerializeAsString());

  auto create = infra::MakeDiff("Level1", "u-1", nullptr, &new_msg);
  ASSERT_TRUE(create.ok() && create->has_value());
  EXPECT_EQ((*create)->payload, R"({"create":{"level2_refs":["r2"],"name":"b","uuid":"u-1"}})");
  std::unique_ptr<google::protobuf::Message> none_yet;
  ASSERT_TRUE(infra::ApplyDiff(&none_yet, **create, make, false).ok());
  ASSERT_NE(none_yet, nullptr);
  EXPECT_EQ(infra::ApplyDiff(&none_yet, **create, make, false).message(), "tried to create pb, but already had pb");
  ASSERT_TRUE(infra::ApplyDiff(&none_yet, **create, make, true).ok());
  EXPECT_EQ(none_yet, nullptr);
  EXPECT_EQ(infra::ApplyDiff(&none_yet, **update, make, false).message(), "tried to update pb, but didn't have pb");
  EXPECT_EQ(infra::ApplyDiff(&none_yet, **create, make, true).message(), "tried to delete pb, but didn't have pb");

  infra::Diff bad{0, "Level1:u-1", R"({"other":{}})"};
  EXPECT_EQ(infra::ApplyDiff(&cur, bad, make, false).message(), "invalid payload - no create, update, or delete");
}

// A virtual service's runtime object is recorded in the form of the
// service's extension, which has no uuid; the object made from it carries
// the diff's uuid, which it requires: from an empty creation, from a
// creation with data, and from a deletion undone.
TEST(MakeDiffTest, TheVirtualServiceRuntimeGetsTheDiffsUuid) {
  auto make = [] { return std::make_unique<VirtualServiceRuntime>(); };
  const struct {
    const char* name;
    const char* payload;
    bool revert;
    const char* controller_ip;
  } cases[] = {
      {"an empty creation", R"({"create":{}})", false, ""},
      {"a creation with data", R"({"create":{"controller_ip":"10.0.0.1","version":"3"}})", false, "10.0.0.1"},
      {"a deletion undone", R"({"delete":{"controller_ip":"10.0.0.2"}})", true, "10.0.0.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<google::protobuf::Message> held;
    ASSERT_TRUE(infra::ApplyDiff(&held, {7, "VirtualServiceRuntime:vs-1", c.payload}, make, c.revert).ok());
    ASSERT_NE(held, nullptr);
    const auto& rt = static_cast<const VirtualServiceRuntime&>(*held);
    EXPECT_EQ(rt.uuid(), "vs-1");
    EXPECT_EQ(rt.controller_ip(), c.controller_ip);
    // And an update of it, in the same form.
    ASSERT_TRUE(
        infra::ApplyDiff(&held, {8, "VirtualServiceRuntime:vs-1", R"({"update":[{"after":"10.0.0.9","to":"root.controller_ip"}]})"},
                         make, false)
            .ok());
    EXPECT_EQ(static_cast<const VirtualServiceRuntime&>(*held).uuid(), "vs-1");
    EXPECT_EQ(static_cast<const VirtualServiceRuntime&>(*held).controller_ip(), "10.0.0.9");
  }
}

TEST(DiffRecordTest, ModelUuid) {
  EXPECT_EQ((infra::Diff{0, "VirtualServiceRuntime:u-9", ""}.GetModelUuid()),
            (std::pair<std::string, std::string>{"virtualserviceruntime", "u-9"}));
  EXPECT_EQ((infra::Diff{0, "Pool:a:b", ""}.GetModelUuid()), (std::pair<std::string, std::string>{"pool", "a"}));
  EXPECT_EQ((infra::Diff{0, "Pool", ""}.GetModelUuid()), (std::pair<std::string, std::string>{"pool", ""}));
  // The row keeps the type's own name; readers get the alias.
  EXPECT_EQ((infra::Diff{0, "VSRaviZevizoSet:vsdatascriptset-1", ""}.GetModelUuid()),
            (std::pair<std::string, std::string>{"vsdatascriptset", "vsdatascriptset-1"}));
  EXPECT_EQ((infra::Diff{0, "VSRaviZevizoSet", ""}.GetModelUuid()),
            (std::pair<std::string, std::string>{"vsdatascriptset", ""}));
}

}  // namespace
}  // namespace kuv::dbtest
