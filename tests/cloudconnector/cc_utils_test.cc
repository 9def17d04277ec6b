// The cloud connector's small utilities: SE id forms, services, prefixes,
// CIDR tests, searches and the minimum SE disk.

#include "controller/cloudconnector/cc_utils.h"

#include <gtest/gtest.h>

#include "options.pb.h"
#include "se_res_mgr.pb.h"

namespace {

using namespace kuv::controller::cloudconnector;

TEST(CcUtils, SeIdForms) {
  struct Case {
    const char* in;
    const char* bare;
  } cases[] = {{"sevm-1234", "1234"}, {"se-1234", "1234"}, {"se-", ""}, {"1234", "1234"}, {"sevm1234", "sevm1234"}};
  for (const auto& c : cases) EXPECT_EQ(Ccuuid(c.in), c.bare) << c.in;
  EXPECT_EQ(Sevmuuid("se-1234"), "sevm-1234");
  EXPECT_EQ(Seuuid("sevm-1234"), "se-1234");
  EXPECT_EQ(ApiUuidToDsUuid("se-1234"), "sevm-1234");
  EXPECT_EQ(ApiUuidToDsUuid("abc-se-1-se-2"), "abc-sevm-1-se-2");
}

TEST(CcUtils, UniqueServicesKeepTheFirstOfEach) {
  auto svc = [](int port, ProtocolType type) {
    VsProtocol p;
    p.set_service_port(port);
    p.set_type(type);
    return p;
  };
  VsProtocol explicit_zero_end = svc(80, PROTOCOL_TYPE_TCP_PROXY);
  explicit_zero_end.set_service_port_end(0);
  auto out = GetUniqueServices({svc(80, PROTOCOL_TYPE_TCP_PROXY), svc(80, PROTOCOL_TYPE_UDP_PROXY),
                                svc(80, PROTOCOL_TYPE_TCP_PROXY), explicit_zero_end});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].type(), PROTOCOL_TYPE_UDP_PROXY);

  // A request may carry a long list (its sender's choice): each service is
  // kept once, in the order of its first appearance, port ranges apart.
  std::vector<VsProtocol> many;
  for (int round = 0; round < 2; ++round) {
    for (int port = 1; port <= 20000; ++port) many.push_back(svc(port, PROTOCOL_TYPE_TCP_PROXY));
  }
  VsProtocol range = svc(1, PROTOCOL_TYPE_TCP_PROXY);
  range.set_service_port_end(9);
  many.push_back(range);
  const auto kept = GetUniqueServices(many);
  ASSERT_EQ(kept.size(), 20001u);
  for (int port = 1; port <= 20000; ++port) ASSERT_EQ(kept[port - 1].service_port(), port);
  EXPECT_EQ(kept.back().service_port_end(), 9);
}

TEST(CcUtils, PrefixesAndCidrs) {
  IpAddrPrefix p;
  ASSERT_TRUE(FillPrefix("10.0.0.0/16", true, &p));
  EXPECT_EQ(p.ip_addr().addr(), "10.0.0.0");
  EXPECT_EQ(p.ip_addr().type(), V4);
  EXPECT_EQ(p.mask(), 16);
  IpAddrPrefix none;
  EXPECT_FALSE(FillPrefix("10.0.0.0", true, &none));
  IpAddrPrefix nomask;
  ASSERT_TRUE(FillPrefix("10.0.0.0/x", true, &nomask));
  EXPECT_EQ(nomask.ip_addr().addr(), "10.0.0.0");
  EXPECT_FALSE(nomask.has_mask());

  struct Case {
    const char* text;
    bool cidr;
  } cases[] = {{"10.0.1.0/24", true}, {"fd00::/8", true}, {"10.0.1.0", false}, {"subnet-1", false},
               {"10.0.1.0/33", false}, {"10.0.1.0/", false}, {"10.0.1.0/2a", false}};
  for (const auto& c : cases) EXPECT_EQ(IsIDlikeCidr(c.text), c.cidr) << c.text;

  IpAddr in;
  in.set_addr("10.0.1.7");
  IpAddr out;
  out.set_addr("10.0.2.7");
  EXPECT_TRUE(CheckIpinCidr("10.0.1.0/24", &in));
  EXPECT_FALSE(CheckIpinCidr("10.0.1.0/24", &out));
  EXPECT_TRUE(CheckIpinCidr("10.0.0.0/15", &out));
  EXPECT_FALSE(CheckIpinCidr("", &in));
  EXPECT_FALSE(CheckIpinCidr("10.0.1.0/24", nullptr));
  EXPECT_FALSE(CheckIpinCidr("garbage", &in));
}

TEST(CcUtils, Searches) {
  EXPECT_TRUE(FilterSearchQuery({"anything"}, GetSearchQuery("")));
  auto q = GetSearchQuery("WEB");
  EXPECT_EQ(q.text, "web");
  EXPECT_TRUE(FilterSearchQuery({"subnet-1", "my-web-net"}, q));
  EXPECT_FALSE(FilterSearchQuery({"subnet-1", "MY-WEB-NET"}, q));  // values keep their case
  EXPECT_TRUE(FilterSearchQuery({"subnet-17"}, GetSearchQuery("subnet-1[0-9]")));
  // A pattern that does not compile is searched as text only.
  auto broken = GetSearchQuery("a(b");
  EXPECT_EQ(broken.pattern, nullptr);
  EXPECT_TRUE(FilterSearchQuery({"xa(by"}, broken));

  // A pattern built to backtrack: a backtracking matcher would not finish
  // within the test's time-out on this value.
  const std::string value = std::string(20000, 'a') + "!";
  EXPECT_FALSE(FilterSearchQuery({value}, GetSearchQuery("^(a+)+$")));

  // Beyond 256 characters the search is plain text.
  const std::string long_search = std::string(299, 'x') + ".";
  auto plain = GetSearchQuery(long_search);
  EXPECT_EQ(plain.pattern, nullptr);
  EXPECT_FALSE(FilterSearchQuery({std::string(299, 'x') + "y"}, plain));
  EXPECT_TRUE(FilterSearchQuery({"<" + long_search + ">"}, plain));
}

TEST(CcUtils, MinimumSeDisk) {
  EXPECT_EQ(GetMinSEDisk(2, 8), 21);
  EXPECT_EQ(GetMinSEDisk(1, 1), 10);
  EXPECT_EQ(GetMinSEDisk(4, 3.75), 13);
}

}  // namespace
