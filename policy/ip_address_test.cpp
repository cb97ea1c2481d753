#include "policy/ip_address.h"

#include <gtest/gtest.h>

namespace quillmere::policy {
namespace {

TEST(IpAddress, ParsesAndWritesBackInCanonicalForm) {
  struct Case {
    const char* text;
    const char* written;
  };
  const Case cases[] = {
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"10.0.0.1", "10.0.0.1"},
      {"::", "::"},
      {"::1", "::1"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"0::1", "::1"},
      {"FE80::1", "fe80::1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      // A single zero group is not compressed; the first of equal runs is.
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"1::", "1::"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
      {"::ffff:93.184.216.34", "::ffff:93.184.216.34"},
      {"::FFFF:5db8:d822", "::ffff:93.184.216.34"},
      {"::10.0.0.1", "::a00:1"},
      {"64:ff9b::192.0.2.1", "64:ff9b::c000:201"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
  };
  for (const auto& c : cases) {
    auto ip = parse_ip_address(c.text);
    ASSERT_TRUE(ip.has_value()) << c.text;
    EXPECT_EQ(ip->to_string(), c.written) << c.text;
    // What is written parses back to the same address.
    EXPECT_EQ(parse_ip_address(ip->to_string()), ip) << c.text;
  }
}

TEST(IpAddress, RefusesLooseSpellings) {
  const char* refused[] = {
      "",
      "1.2.3",
      "1.2.3.4.5",
      "01.2.3.4",
      "1.2.3.04",
      "00.0.0.0",
      "256.0.0.1",
      "1.2.3.4.",
      " 1.2.3.4",
      "1..2.3",
      "0x1.2.3.4",
      "1.2.3.-4",
      "1234",
      "1.2.3.4%1",
      "+1.2.3.4",
      ":",
      ":::",
      "1:2",
      ":1::",
      "1::2::3",
      "1:2:3:4:5:6:7:8:9",
      "1:2:3:4:5:6:7:8::",
      "::1:2:3:4:5:6:7:8",
      "12345::",
      "1::2:",
      ":1:2:3:4:5:6:7",
      "g::1",
      "[::1]",
      "::1.2.3",
      "::1.2.3.4:5",
      "::01.2.3.4",
      "1:2:3:4:5:6:7:1.2.3.4",
      "::1%eth0",
      "::1 ",
  };
  for (const char* text : refused) EXPECT_FALSE(parse_ip_address(text)) << text;
  EXPECT_FALSE(parse_ipv4("::1"));
  EXPECT_FALSE(parse_ipv6("1.2.3.4"));
}

TEST(IpAddress, FoldsIpv4MappedAddressesOnly) {
  auto mapped = *parse_ipv6("::ffff:10.0.0.1");
  EXPECT_TRUE(mapped.is_v4_mapped());
  EXPECT_EQ(mapped.unmapped(), IpAddress::v4(10, 0, 0, 1));
  auto compatible = *parse_ipv6("::10.0.0.1");
  EXPECT_FALSE(compatible.is_v4_mapped());
  EXPECT_EQ(compatible.unmapped(), compatible);
  EXPECT_EQ(IpAddress::v4(1, 2, 3, 4).unmapped(), IpAddress::v4(1, 2, 3, 4));
}

TEST(SocketAddress, ComparesFlowLabelAndScopeForIpv6Only) {
  auto v6 = *parse_ipv6("fe80::1");
  EXPECT_EQ(SocketAddress::v6(v6, 443, 0, 2), SocketAddress::v6(v6, 443, 0, 2));
  EXPECT_NE(SocketAddress::v6(v6, 443, 0, 2), SocketAddress::v6(v6, 443, 0, 3));
  EXPECT_NE(SocketAddress::v6(v6, 443, 1, 2), SocketAddress::v6(v6, 443, 0, 2));
  auto v4 = IpAddress::v4(11, 1, 2, 3);
  EXPECT_EQ(SocketAddress::v4(v4, 443), SocketAddress::v4(v4, 443));
  EXPECT_NE(SocketAddress::v4(v4, 443), SocketAddress::v4(v4, 80));
}

}  // namespace
}  // namespace quillmere::policy
