// How an owed elastic-IP release judges the service whose act owes it: the
// act as its mark carries it (read back, also from marks made before acts
// carried their own word and version), the service's state in the objects
// store ordered against the act by its object's version, and when a
// release held back by that state is said.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "controller/cloudconnector/cloudtask/aws_tasks.h"
#include "controller/cloudconnector/datastore_client.h"

namespace kuv::cc_owed_releases_test {
namespace {

namespace cc = controller::cloudconnector;
using namespace std::chrono_literals;
using Count = cc::OwnService::Count;

// The act's text as the mark carries it, and what any run reads back from
// it; marks written before acts carried their own word (a VIP's word alone)
// read as acts of no known version.
TEST(OwedReleaseAct, TheMarkCarriesTheActItsServiceAndItsVersion) {
  const struct {
    const char* name;
    const char* text;
    bool removes_vip, release, update;
    std::optional<int64_t> version;
    const char* service;
  } cases[] = {
      {"a delete", "10.0.1.1 delete release delete@12 vs-a", true, true, false, 12, "vs-a"},
      {"an update taking the address off", "10.0.1.1 update release update@7 vs-b", false, true, true, 7, "vs-b"},
      {"an update moving its VIP", "10.0.1.1 delete release update@3 vs-c", true, true, true, 3, "vs-c"},
      {"an update that keeps the address allocated", "10.0.1.1 update keep update@0 vs-d", false, false, true, 0,
       "vs-d"},
      {"a delete whose VIP goes with its own task", "10.0.1.1 update release delete@5 vs-e", false, true, false, 5,
       "vs-e"},
      {"a version not known", "10.0.1.1 update release update@- vs f", false, true, true, std::nullopt, "vs f"},
      {"an old delete", "10.0.1.1 delete release vs-g", true, true, false, std::nullopt, "vs-g"},
      {"an old update", "10.0.1.1 update release vs-h", false, true, true, std::nullopt, "vs-h"},
      {"an old act whose service reads like a word", "10.0.1.1 update release update@x vs-i", false, true, true,
       std::nullopt, "update@x vs-i"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cc::OwedReleaseOf of;
    ASSERT_TRUE(cc::ParseOwedAct(c.text, &of));
    EXPECT_EQ(of.vip, "10.0.1.1");
    EXPECT_EQ(of.removes_vip, c.removes_vip);
    EXPECT_EQ(of.release, c.release);
    EXPECT_EQ(of.update, c.update);
    EXPECT_EQ(of.version, c.version);
    EXPECT_EQ(of.service, c.service);
    // What the mark of this act reads back as the same act.
    cc::OwedReleaseOf again;
    ASSERT_TRUE(cc::ParseOwedAct(cc::OwedActText(of), &again));
    EXPECT_EQ(again.update, of.update);
    EXPECT_EQ(again.version, of.version);
    EXPECT_EQ(again.service, of.service);
    EXPECT_EQ(again.removes_vip, of.removes_vip);
  }
  cc::OwedReleaseOf none;
  EXPECT_FALSE(cc::ParseOwedAct("10.0.1.1 move release vs-x", &none));
  EXPECT_FALSE(cc::ParseOwedAct("10.0.1.1 delete", &none));
}

// The act's own service at a look: a delete's counts (holding the owe
// back) until the store holds it no more; an update's is left out where
// it does not use what the act takes away, holds the owe back where it
// does at the act's version or before, and counts as any other service
// (the address given back) where it was saved after the act, or where the
// act's version is not known.
TEST(OwedReleaseAct, TheActsOwnServiceCountsAsTheStoreShowsItOrderedByVersion) {
  const std::string fip = "198.51.100.1";
  // vs-own as the store holds it: naming `fip` on 10.0.1.1 or not, holding
  // the VIP or not, at `version` (none: not held).
  auto use_of = [&](std::optional<int64_t> version, bool names, bool holds) {
    cc::DatastoreClient::AddressUse use;
    use.versions["vs-other"] = 40;
    use.naming[fip]["vs-other"].insert("10.0.9.9");
    if (!version.has_value()) return use;
    use.versions["vs-own"] = *version;
    if (names) use.naming[fip]["vs-own"].insert("10.0.1.1");
    if (holds) use.holding["10.0.1.1"].insert("vs-own");
    return use;
  };
  const struct {
    const char* name;
    bool update, removes_vip;
    std::optional<int64_t> act_version;
    std::optional<int64_t> now;  // the service's version now (none: not held)
    bool names, holds;
    Count expected;
  } cases[] = {
      {"a delete, its service gone", false, true, 5, std::nullopt, false, false, Count::kLeftOut},
      {"a delete, its delete not seen yet", false, true, 5, 5, true, true, Count::kHeldBack},
      {"a delete, its service saved again since", false, true, 5, 9, false, false, Count::kHeldBack},
      {"a delete of no known version, its service still held", false, true, std::nullopt, 5, true, true,
       Count::kHeldBack},
      {"an update, its service gone", true, false, 5, std::nullopt, false, false, Count::kLeftOut},
      {"an update, its state naming no address", true, false, 5, 5, false, true, Count::kLeftOut},
      {"an update, its state saved after naming none", true, false, 5, 8, false, true, Count::kLeftOut},
      {"an update, the store behind it", true, false, 5, 5, true, true, Count::kHeldBack},
      {"an update, the store older than it", true, false, 5, 3, true, true, Count::kHeldBack},
      {"an update, the address given back after it", true, false, 5, 6, true, true, Count::kCounted},
      {"an update of no known version, its state naming it", true, false, std::nullopt, 2, true, true,
       Count::kCounted},
      {"an update moving its VIP, the store still holding the old one", true, true, 5, 5, false, true,
       Count::kHeldBack},
      {"an update moving its VIP, saved after holding the old one", true, true, 5, 6, false, true, Count::kCounted},
      {"an update keeping its VIP, holding it", true, false, 5, 5, false, true, Count::kLeftOut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cc::OwedReleaseOf of;
    of.vip = "10.0.1.1";
    of.service = "vs-own";
    of.update = c.update;
    of.removes_vip = c.removes_vip;
    of.version = c.act_version;
    const cc::OwnService own = cc::JudgeOwnService(use_of(c.now, c.names, c.holds), fip, of);
    EXPECT_EQ(own.count, c.expected);
    EXPECT_EQ(own.version, c.now.value_or(0));
    // Counted, it is a user as any other; otherwise only the others are.
    const cc::AddressUsers users =
        cc::UsersOf(use_of(c.now, c.names, c.holds), fip, of, own.count == Count::kCounted);
    EXPECT_EQ(users.naming.count("vs-own") != 0, own.count == Count::kCounted && c.names);
    EXPECT_EQ(users.naming.count("vs-other"), 1u);
  }
  // An act of no service (an allocation's undo): every service is a user.
  cc::OwedReleaseOf plain;
  EXPECT_EQ(cc::JudgeOwnService(use_of(5, true, true), fip, plain).count, Count::kLeftOut);
  EXPECT_EQ(cc::UsersOf(use_of(5, true, true), fip, plain).naming.size(), 2u);
}

// A release held back is said once it has lasted longer than a reconcile's
// period, then every `every` while it lasts; one that ended starts again.
TEST(OwedReleaseAct, AHeldReleaseIsSaidOnceItLastedAndThenEveryPeriod) {
  cc::HeldOwes held;
  const cc::HeldOweLines lines{300s, 600s};
  const auto t0 = cc::HeldOwes::Clock::time_point() + 1000h;
  const struct {
    std::chrono::seconds at;
    bool said;
  } looks[] = {{0s, false}, {30s, false}, {300s, false}, {301s, true}, {330s, false},
               {900s, false}, {901s, true}, {1200s, false}, {1501s, true}};
  for (const auto& l : looks) {
    SCOPED_TRACE(l.at.count());
    EXPECT_EQ(held.Held("cloud-a", "eipalloc-1", lines, 7, t0 + l.at), l.said);
  }
  EXPECT_EQ(held.HeldFor("cloud-a", "eipalloc-1", t0 + 1501s), 1501s);
  EXPECT_EQ(held.Looks("cloud-a", "eipalloc-1"), 9);
  // Another cloud's owe of the same id is its own.
  EXPECT_FALSE(held.Held("cloud-b", "eipalloc-1", lines, 3, t0 + 1501s));
  EXPECT_EQ(held.HeldAt("cloud-a", "eipalloc-1"), 7);
  EXPECT_EQ(held.HeldAt("cloud-b", "eipalloc-1"), 3);
  held.Ended("cloud-a", "eipalloc-1");
  EXPECT_EQ(held.HeldFor("cloud-a", "eipalloc-1", t0 + 1502s), cc::HeldOwes::Clock::duration::zero());
  EXPECT_EQ(held.HeldAt("cloud-a", "eipalloc-1"), std::nullopt);
  EXPECT_FALSE(held.Held("cloud-a", "eipalloc-1", lines, 7, t0 + 1600s));
  EXPECT_TRUE(held.Held("cloud-a", "eipalloc-1", lines, 7, t0 + 1901s));
  // One not looked at for an hour is forgotten, whoever settled it.
  EXPECT_FALSE(held.Held("cloud-c", "eipalloc-2", lines, 1, t0 + 1901s + 2h));
  EXPECT_EQ(held.HeldFor("cloud-b", "eipalloc-1", t0 + 1901s + 2h), cc::HeldOwes::Clock::duration::zero());
}

}  // namespace
}  // namespace kuv::cc_owed_releases_test
