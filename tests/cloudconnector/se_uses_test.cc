// The value of a recorded use of an SE's ports in the objects store: the
// service and VIP a request names come back as they were, whatever bytes
// they hold (NUL, bad UTF-8, the format's own separators), and a value cut
// short or mangled reads as no use, so that it names no port.

#include "controller/cloudconnector/cloudtask/se_uses.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kuv::cc_se_uses_test {
namespace {

namespace cc = controller::cloudconnector;

TEST(StoredSeUse, ReadsBackWhatWasWrittenWhateverBytesItHolds) {
  const std::vector<cc::SePort> web = {cc::SePort{80, 80, "tcp"}, cc::SePort{8000, 8100, "udp"}};
  struct Case {
    const char* name;
    std::string vs, vip;
    std::vector<cc::SePort> ports;
  };
  const Case cases[] = {
      {"plain", "vs-1", "10.0.1.100", web},
      {"no ports", "vs-1", "10.0.1.100", {}},
      {"a port of no protocol, a negative one", "vs-1", "10.0.1.100", {cc::SePort{-1, -1, ""}}},
      {"separators in the names", "vs 1:2,3/4", "3:1 x", web},
      {"NUL and bad UTF-8", std::string("vs\0\xff\xfe", 5), std::string("\xc3\x28", 2), web},
      {"empty names", "", "", web},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cc::StoredSeUse use{c.vs, c.vip, c.ports, std::chrono::system_clock::time_point(std::chrono::milliseconds(1234))};
    cc::StoredSeUse back;
    ASSERT_TRUE(cc::ParseStoredSeUse(cc::StoredSeUseValue(use), &back));
    EXPECT_EQ(back.vs, c.vs);
    EXPECT_EQ(back.vip, c.vip);
    EXPECT_EQ(cc::SePortsText(back.ports), cc::SePortsText(c.ports));
    EXPECT_EQ(back.when, use.when);
  }
}

TEST(StoredSeUse, AValueCutShortOrMangledIsNoUse) {
  const std::string good = cc::StoredSeUseValue({"vs-1", "10.0.1.100", {cc::SePort{80, 80, "tcp"}}, {}});
  ASSERT_EQ(good, "0 4:vs-1 10:10.0.1.100 80:80/tcp");
  const std::vector<std::string> bad = {
      "",
      "0",
      "0 4:vs",                            // cut short
      "0 4:vs-1 10:10.0.1",                // cut short
      "0 4:vs-1 10:10.0.1.100",            // no room for the ports
      "0 4:vs-1 10:10.0.1.100 80:80/tc",   // cut short
      "x 4:vs-1 10:10.0.1.100 80:80/tcp",
      "0 9:vs-1 10:10.0.1.100 80:80/tcp",  // a size beyond the value
      "0 -1:vs-1 10:10.0.1.100 80:80/tcp",
      "0 4:vs-110:10.0.1.100 80:80/tcp",
      "0 4:vs-1 10:10.0.1.100 80/tcp",
      "0 4:vs-1 10:10.0.1.100 80:x/tcp",
      "0 4:vs-1 10:10.0.1.100 80:80",
      "0 4:vs-1 10:10.0.1.100 80:80/sctp",
      "0 4:vs-1 10:10.0.1.100 80:80/tcp,",
  };
  for (const std::string& v : bad) {
    cc::StoredSeUse use;
    EXPECT_FALSE(cc::ParseStoredSeUse(v, &use)) << v;
  }
}

}  // namespace
}  // namespace kuv::cc_se_uses_test
