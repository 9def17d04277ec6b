// Type keys, Ref values and the two reference option sets.
#include "protobuf-ext/type_key.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "absl/container/flat_hash_set.h"
#include "protobuf-ext/ref.h"

namespace kuv::ext {
namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::MessageFactory;

// A key is the prefix "kuvproto." and a camel-case name. The first letter is raised, and an
// underscore before a small letter is dropped while that letter is raised: cc_lookup_network_ip
// becomes CcLookupNetworkIp. An underscore before a capital stays, as in CC_OpenStack. The dot of
// a nested type disappears, so QueueStats.queue_info becomes QueueStatsQueueInfo.
TEST(TypeKeyTest, KeysOfSchemaNames) {
  struct Row {
    const char* schema_name;
    const char* key;
  } rows[] = {
      {"ClusterNode", "kuvproto.ClusterNode"},
      {"cc_lookup_network_ip", "kuvproto.CcLookupNetworkIp"},
      {"vNIC", "kuvproto.VNIC"},
      {"CC_OpenStack", "kuvproto.CC_OpenStack"},
      {"section", "kuvproto.Section"},
      {"QueueStats.queue_info", "kuvproto.QueueStatsQueueInfo"},
      {"GslbApplicationPersistenceProfileRuntime", "kuvproto.GslbApplicationPersistenceProfileRuntime"},
      {"vCloudAirConfiguration", "kuvproto.VCloudAirConfiguration"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.schema_name);
    const auto* type = DescriptorPool::generated_pool()->FindMessageTypeByName(row.schema_name);
    // The lookup finds only types linked into the test binary, and the descriptor is dereferenced
    // next, so a null has to stop the test here.
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(TypeKey(*type), row.key);
    // A message finds the key of its own concrete type.
    std::unique_ptr<google::protobuf::Message> msg(
        MessageFactory::generated_factory()->GetPrototype(type)->New());
    EXPECT_EQ(TypeKey(msg.get()), row.key);
  }
  // This is the longest name in the table. Its row above expects the key in full, so a key must
  // not be cut short at this length.
  EXPECT_EQ(std::string("GslbApplicationPersistenceProfileRuntime").size(), 40u);
  // The cast gives the null a message pointer type. A null message has an empty key.
  EXPECT_EQ(TypeKey(static_cast<const google::protobuf::Message*>(nullptr)), "");
}

TEST(RefTest, EqualityAndHashCoverAllThreeTexts) {
  const Ref base{"Pool", "pool-1", ""};
  // Each variant differs from the base in exactly one text, so leaving any one of the three out of
  // the comparison would make a variant equal to the base.
  const Ref variants[] = {{"Pool", "pool-1", "f"}, {"Pool", "pool-2", ""}, {"VsVip", "pool-1", ""}};
  // Two containers, because the standard and the Abseil set each use their own hashing hook, and
  // Ref has to work with both.
  std::unordered_set<Ref> std_set{base};
  absl::flat_hash_set<Ref> absl_set{base};
  for (const Ref& v : variants) {
    EXPECT_FALSE(v == base);
    EXPECT_TRUE(std_set.insert(v).second) << v.Model << " " << v.Uuid << " " << v.FileName;
    EXPECT_TRUE(absl_set.insert(v).second);
  }
  // An equal value built anew is refused, so membership goes by content.
  EXPECT_FALSE(std_set.insert(Ref{"Pool", "pool-1", ""}).second);
  // Two refs that differ only in the file name are two map keys.
  std::unordered_map<Ref, int> by_ref;
  by_ref[Ref{"", "", "a.dat"}] = 1;
  by_ref[Ref{"", "", "b.dat"}] = 2;
  EXPECT_EQ(by_ref.size(), 2u);
}

TEST(RefTypesTest, TheTwoOptionSets) {
  // The arrays are sorted before comparing, so the test does not rely on the order in which the
  // set lists its names.
  auto sorted = [](const utils::StringSet& s) {
    auto v = s.ToArr();
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(AllRefTypes()), (std::vector<std::string>{"belongs_to", "file_refers_to", "hyperlink_to",
                                                             "refers_to", "se_refers_to", "weak_refers_to"}));
  EXPECT_EQ(sorted(NoSeRefTypes()),
            (std::vector<std::string>{"belongs_to", "hyperlink_to", "refers_to", "weak_refers_to"}));
  EXPECT_FALSE(NoSeRefTypes().Has("se_refers_to"));
  EXPECT_FALSE(NoSeRefTypes().Has("file_refers_to"));
  EXPECT_FALSE(AllRefTypes().Has("disp_hyperlink_to"));
  // One set for the life of the process.
  EXPECT_EQ(&AllRefTypes(), &AllRefTypes());
}

}  // namespace
}  // namespace kuv::ext
