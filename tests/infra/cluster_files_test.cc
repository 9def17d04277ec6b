// What the worker reads of the cluster from files, and the watchers' pure
// helpers.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "infra/cluster_nodes.h"
#include "infra/cluster_watcher.h"
#include "infra/service_watcher.h"
#include "tests/infra_redis/cluster_nodes_support.h"
#include "tests/support/log_capture.h"

namespace {

using kuv::infra::ServiceMap;
using kuv::redis_test::kNodeFile;
using kuv::redis_test::TempRoot;
using Strings = std::vector<std::string>;

// Both paths are absolute, leading slash included. Write and Remove take them as they stand, while
// the directory test further down drops the slash before joining them to the temporary root.
constexpr char kClusterFile[] = "/var/lib/kuv/etc/cluster.conf";
constexpr char kVersionFile[] = "/bootstrap/VERSION";

// A member counts only if it is an object whose name is a text. Of the five here n1 and n2 pass;
// n3 has no name, n4 is a bare string and n5 has a number for a name. The bad ones are dropped
// without spoiling the rest, and a uuid of the wrong type costs n2 its uuid but not its place.
TEST(NodeFile, MembersGiveTheNodeNames) {
  TempRoot root;
  root.Write(kNodeFile,
             R"({"n1": {"name": "10.0.0.1", "uuid": "node-1"},
                 "n2": {"name": "10.0.0.2", "uuid": 7, "extra": true},
                 "n3": {"uuid": "node-3"},
                 "n4": "10.0.0.4",
                 "n5": {"name": 5}})");
  const kuv::infra::ZkServersMap m = kuv::infra::GetZkServersMap();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.at("n1").name, "10.0.0.1");
  EXPECT_EQ(m.at("n1").uuid, "node-1");
  EXPECT_EQ(m.at("n2").name, "10.0.0.2");
  EXPECT_FALSE(m.at("n2").uuid.has_value());  // not a text
  const std::vector<std::string> names = kuv::infra::GetZkServersList();
  EXPECT_EQ(names, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
}

// The three readers show the same trouble differently: ReadZkServersFile says what went wrong,
// GetZkServersMap comes back empty, and GetZkServersList falls back to the single name localhost.
// A valid but empty object is no error, yet it leads to the same empty map and the same fallback.
TEST(NodeFile, AMissingOrUnusableFileReadsAsNoNodes) {
  TempRoot root;
  const struct {
    const char* name;
    const char* text;  // nullptr: no file
    absl::StatusCode code;
    const char* why;
  } cases[] = {
      {"missing", nullptr, absl::StatusCode::kNotFound, "No such file or directory"},
      {"not JSON", "{\"n1\": ", absl::StatusCode::kInvalidArgument, "zk_servers.txt: not valid JSON"},
      {"a list", "[{\"name\": \"a\"}]", absl::StatusCode::kInvalidArgument,
       "zk_servers.txt: not a JSON object"},
      {"empty object", "{}", absl::StatusCode::kOk, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one root, so the file of the case before has to go first; otherwise a case
    // without text could read its predecessor's.
    root.Remove(kNodeFile);
    if (c.text != nullptr) root.Write(kNodeFile, c.text);
    const auto read = kuv::infra::ReadZkServersFile();
    EXPECT_EQ(read.status().code(), c.code);
    EXPECT_NE(read.status().message().find(c.why), std::string::npos) << read.status();
    EXPECT_TRUE(kuv::infra::GetZkServersMap().empty());
    EXPECT_EQ(kuv::infra::GetZkServersList(), std::vector<std::string>{"localhost"});
  }
}

// What counts is the type YAML gives the scalar: 12345 and yes are refused as a number and a
// boolean, while digits in quotes are a text and pass.
TEST(ClusterFile, UuidMustBeAText) {
  TempRoot root;
  // Scalars of any length are classified without recursing per character.
  const std::string long_number = "uuid: " + std::string(60000, '1') + "\n";
  const std::string long_float = "uuid: 1." + std::string(60000, '1') + "\n";
  const std::string long_text = "uuid: c" + std::string(60000, '1') + "\n";
  // What long_text must come back as: the same 60001 characters without the key and the line end.
  // The long strings stand ahead of the table because it keeps only their c_str() pointers, which
  // need the strings alive and unchanged.
  const std::string long_text_value = "c" + std::string(60000, '1');
  const struct {
    const char* name;
    const char* text;  // nullptr: no file
    const char* uuid;  // nullptr: the step fails
  } cases[] = {
      {"plain text", "uuid: cluster-5b1e\nname: c\n", "cluster-5b1e"},
      {"quoted number", "uuid: \"12345\"\n", "12345"},
      {"number", "uuid: 12345\n", nullptr},
      {"float", "uuid: 1.5e3\n", nullptr},
      {"boolean", "uuid: yes\n", nullptr},
      {"null", "uuid:\n", nullptr},
      {"list", "uuid: [a, b]\n", nullptr},
      {"no uuid", "name: c\n", nullptr},
      {"not a mapping", "- a\n- b\n", nullptr},
      {"not YAML", "uuid: [unclosed\n", nullptr},
      {"missing", nullptr, nullptr},
      {"number of 60000 digits", long_number.c_str(), nullptr},
      {"float of 60000 digits", long_float.c_str(), nullptr},
      {"text of 60001 characters", long_text.c_str(), long_text_value.c_str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    root.Remove(kClusterFile);
    if (c.text != nullptr) root.Write(kClusterFile, c.text);
    const absl::StatusOr<std::string> uuid = kuv::infra::ClusterUuidFromFile();
    if (c.uuid != nullptr) {
      ASSERT_TRUE(uuid.ok()) << uuid.status();
      EXPECT_EQ(*uuid, c.uuid);
    } else {
      EXPECT_FALSE(uuid.ok());
      // Whatever the cause, be it an absent file, broken YAML or a wrong type, the message has to
      // name the file.
      EXPECT_NE(uuid.status().message().find("cluster.conf"), std::string::npos) << uuid.status();
    }
  }
}

// The text is put together as version(build) date. A key that is absent or null shows as <nil>, so
// even an empty file gives a full line. Lists print as [1 2] and maps in key order, which is why
// {b: c, a: ~} comes out as map[a:<nil> b:c].
TEST(ControllerVersion, VersionBuildAndDateFromTheVersionFile) {
  TempRoot root;
  const struct {
    const char* name;
    const char* text;  // nullptr: no file
    const char* version;
  } cases[] = {
      {"all three", "Version: 1.2.3\nbuild: 45\nDate: 2020-01-02\nTag: t\n", "1.2.3(45) 2020-01-02"},
      {"without build", "Version: 1.2.3\nDate: 2020-01-02\n", "1.2.3(<nil>) 2020-01-02"},
      {"null build", "Version: 1.2.3\nbuild: ~\nDate: 2020-01-02\n", "1.2.3(<nil>) 2020-01-02"},
      {"quoted", "Version: \"22.1.3\"\nbuild: '9001'\nDate: 2021-03-04 05:06:07\n",
       "22.1.3(9001) 2021-03-04 05:06:07"},
      {"empty file", "", "<nil>(<nil>) <nil>"},
      {"a list and a map", "Version: [1, 2]\nbuild: {b: c, a: ~}\nDate: x\n", "[1 2](map[a:<nil> b:c]) x"},
      {"aliases", "v: &v 1.2.3\nVersion: *v\nbuild: 7\nDate: *v\n", "1.2.3(7) 1.2.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    root.Write(kVersionFile, c.text);
    EXPECT_EQ(kuv::infra::ControllerFullVersion(), c.version);
  }
}

TEST(ControllerVersion, AnUnreadableFileGivesEmptyTextAndAnErrorLine) {
  TempRoot root;
  // 524 bytes whose aliases name a value of 10^9 elements: its text form
  // is never built.
  std::string laughs = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Each level is a list of ten aliases to the level before: a0 has 10 elements, a1 stands for
  // 100, and a8 for 10^9, though the text grows by only one short line a level.
  for (int i = 1; i <= 8; ++i) {
    laughs += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) laughs += (j ? ", *a" : "*a") + std::to_string(i - 1);
    laughs += "]\n";
  }
  laughs += "Version: *a8\n";
  const std::string too_long = "Version: " + std::string(5000, 'v') + "\n";
  // Found by the fuzz target yaml_files: aliases that yaml-cpp reads as a
  // value holding itself, which the text form walked without end.
  const std::string holds_itself = R"(a0: &a0 [x, x, x, x, x,, uu: zix, x, x]
a1: &a1 [*a0, *a0, *a0, *a0, *a0, *a0, *a0, *a0, *a0, *a0]
a1: &a2 [*a1, *a1, *a1, *a1, *a1, *a1, *a1, *a1, *a1, *a1]
a3: &a3 [*a2, *a2, *a2, *a2, *a2, *a2, *a2, *a2, *a2, *a2]
a4: &a4 [a3, *a3, *a3, *a3]
a5: &a5 [*a4, *a4, *a4, *a4, ]
a5: &a5 [*a4, *a4, *a4, *a4, *a4, *a4, *a4, *a4, *a4, *a4]
a6: &a6 [*a5, *a5, *a5, *a5, *a5, *a5, *a5, *a5, *a5, *a5]
a7: &a7 [*a6, *a6, *a6, *a6, *a6, *a6, *a6, *a6, *a6, *a6]
a8: &a8 [*a7, *a7, *a7, *a7, *a7, *a7, *a7, *a7, *a7, *a7]
Version: *a8
)";
  // The cast gives the first element the type const char*; a bare nullptr has a type of its own,
  // and the list's element type could not be deduced.
  for (const char* text :
       {static_cast<const char*>(nullptr), "- a list\n", "Version: [1\n", laughs.c_str(), too_long.c_str(),
        holds_itself.c_str()}) {
    root.Remove(kVersionFile);
    if (text != nullptr) root.Write(kVersionFile, text);
    // Each input gets a fresh capture, so an error line logged for an earlier one cannot satisfy
    // the check for this one.
    kuv::testing::LogCapture log;
    EXPECT_EQ(kuv::infra::ControllerFullVersion(), "");
    EXPECT_TRUE(
        log.Contains(google::GLOG_ERROR, "unable to retrieve controller version! things might break"));
  }
}

TEST(ClusterFiles, AFileThatCannotBeReadCountsAsAbsent) {
  // A directory in place of a file fails the read itself (not the open):
  // each reader must take it as a file it cannot use, never end the process.
  TempRoot root;
  for (const char* file : {kNodeFile, kClusterFile, kVersionFile}) {
    // Adding 1 skips the leading slash. With it the right-hand path would be absolute, and
    // operator/ would then discard root.dir() and aim at the real system path.
    std::filesystem::create_directories(root.dir() / (file + 1));
  }
  const auto nodes = kuv::infra::ReadZkServersFile();
  EXPECT_EQ(nodes.status().code(), absl::StatusCode::kUnavailable) << nodes.status();
  EXPECT_EQ(kuv::infra::GetZkServersList(), std::vector<std::string>{"localhost"});

  const absl::StatusOr<std::string> uuid = kuv::infra::ClusterUuidFromFile();
  ASSERT_FALSE(uuid.ok());
  EXPECT_NE(uuid.status().message().find("cluster.conf: Is a directory"), std::string::npos) << uuid.status();

  kuv::testing::LogCapture log;
  EXPECT_EQ(kuv::infra::ControllerFullVersion(), "");
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "unable to retrieve controller version! things might break"));
}

// The result has one entry per list member, in order. A member that is null, has no ip or has a
// null one yields an empty text instead of being skipped, so positions still match the input.
// Empty input counts as an empty list, but a top level that is no list, a member that is a number,
// or an ip that is no text is an error.
TEST(ParseNodeList, IpOfEachMemberInAnyLetterCase) {
  const struct {
    const char* text;
    Strings ips;
  } good[] = {
      {"", {}},
      {"[]", {}},
      {R"([{"Ip":"a"},{"ip":"b"},{"IP":"c","port":1},{}])", {"a", "b", "c", ""}},
      {R"([{"Ip":"a","ip":"b"}])", {"b"}},  // the last one naming it wins
      {R"([null,{"Ip":null}])", {"", ""}},
  };
  for (const auto& c : good) {
    const auto ips = kuv::infra::ParseNodeList(c.text);
    ASSERT_TRUE(ips.ok()) << c.text << ": " << ips.status();
    EXPECT_EQ(*ips, c.ips) << c.text;
  }
  for (const char* bad : {"[", "{\"Ip\":\"a\"}", "[1]", "[{\"Ip\":2}]", "\"a\""}) {
    EXPECT_FALSE(kuv::infra::ParseNodeList(bad).ok()) << bad;
  }
}

// A node with an empty list differs from a node that is not there, and the same addresses in
// another order count as a change.
TEST(AreServiceMapsEqual, SameNodesWithTheSameListsInOrder) {
  const struct {
    const char* name;
    ServiceMap a, b;
    bool equal;
  } cases[] = {
      {"both empty", {}, {}, true},
      {"same", {{"n1", {"a:1", "b:2"}}}, {{"n1", {"a:1", "b:2"}}}, true},
      {"other order", {{"n1", {"a:1", "b:2"}}}, {{"n1", {"b:2", "a:1"}}}, false},
      {"extra node", {{"n1", {}}}, {{"n1", {}}, {"n2", {}}}, false},
      {"other node", {{"n1", {"a:1"}}}, {{"n2", {"a:1"}}}, false},
      {"shorter list", {{"n1", {"a:1"}}}, {{"n1", {"a:1", "a:1"}}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kuv::infra::AreServiceMapsEqual(c.a, c.b), c.equal) << c.name;
    // Asked both ways round because a comparison that walks only one side would miss what the
    // other has in surplus: in "shorter list" the first list is a prefix of the second.
    EXPECT_EQ(kuv::infra::AreServiceMapsEqual(c.b, c.a), c.equal) << c.name;
  }
}

}  // namespace
