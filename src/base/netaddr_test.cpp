/*
 * Checks the address, prefix and MAC parsers through tables of accepted and refused text,
 * comparing accepted values by their formatted form. The overlap cases go through ParsePrefix,
 * while an out-of-range prefix is built by hand.
 */
#include "base/netaddr.h"

#include <gtest/gtest.h>

namespace orv {
namespace {

TEST(NetAddrTest, ParseAndFormatAddresses) {
  // Input and expected text differ where formatting normalises: letters become lower case, the
  // first of two equal zero runs is shortened, and an IPv4 tail comes back as two hexadecimal
  // groups.
  const std::pair<const char*, const char*> good[] = {
      {"10.1.2.3", "10.1.2.3"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"fd00::1", "fd00::1"},
      {"::", "::"},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"::ffff:10.0.0.1", "::ffff:a00:1"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
  };
  for (const auto& [in, want] : good) {
    auto a = ParseIP(in);
    ASSERT_TRUE(a.has_value()) << in;
    EXPECT_EQ(a->String(), want);
  }
  for (const char* bad : {"", "10.1.2", "10.1.2.3.4", "256.1.1.1", "010.1.1.1", "10.1.1.1/24",
                          "1:2:3:4:5:6:7:8:9", "1::2::3", "fd00::g", "host", " 10.1.1.1"}) {
    EXPECT_FALSE(ParseIP(bad).has_value()) << bad;
  }
}

TEST(NetAddrTest, PrefixMaskOverlap) {
  Prefix p{*ParseIP("10.20.0.7"), 24};
  EXPECT_EQ(p.String(), "10.20.0.7/24");
  EXPECT_EQ(p.MaskedString(), "10.20.0.0/24");
  EXPECT_EQ(p.Netmask(), "255.255.255.0");
  // A length that ends inside a byte: 13 bits are 8 in the first byte and 5 in the second, giving
  // 248.
  EXPECT_EQ((Prefix{*ParseIP("10.0.0.1"), 13}).Netmask(), "255.248.0.0");
  struct Case {
    const char* a;
    const char* b;
    bool overlap;
  };
  const Case cases[] = {
      {"10.20.0.7/24", "10.20.0.200/24", true}, {"10.20.0.7/24", "10.20.1.1/24", false},
      {"10.0.0.1/8", "10.200.3.4/30", true},    {"10.1.0.1/16", "fd00::1/64", false},
      {"fd00::1/64", "fd00::2/120", true},      {"0.0.0.0/0", "192.168.1.1/32", true},
  };
  for (const auto& c : cases) {
    auto a = ParsePrefix(c.a), b = ParsePrefix(c.b);
    ASSERT_TRUE(a && b);
    // Overlap must not depend on which prefix is asked, so each pair is tried both ways.
    EXPECT_EQ(a->Overlaps(*b), c.overlap) << c.a << " " << c.b;
    EXPECT_EQ(b->Overlaps(*a), c.overlap) << c.b << " " << c.a;
  }
  // Filling the struct directly gets past ParsePrefix's range check, so Valid and Overlaps have to
  // refuse the 33 themselves.
  Prefix none{*ParseIP("10.1.1.1"), 33};
  EXPECT_FALSE(none.Valid());
  EXPECT_FALSE(none.Overlaps(*ParsePrefix("10.0.0.0/8")));
  EXPECT_FALSE(ParsePrefix("10.1.1.1/33").has_value());
  EXPECT_FALSE(ParsePrefix("10.1.1.1").has_value());
}

TEST(NetAddrTest, MacForms) {
  const std::pair<const char*, const char*> good[] = {
      {"02:AB:cd:00:11:22", "02:ab:cd:00:11:22"},
      {"02-ab-cd-00-11-22", "02:ab:cd:00:11:22"},
      {"02ab.cd00.1122", "02:ab:cd:00:11:22"},
      {"00:00:00:00:fe:80:00:01", "00:00:00:00:fe:80:00:01"},
  };
  for (const auto& [in, want] : good) {
    auto m = ParseMAC(in);
    ASSERT_TRUE(m.has_value()) << in;
    EXPECT_EQ(FormatMAC(*m), want);
  }
  // "02:ab:cd:00:11" is 14 characters long and passes the length test, but (14 + 1) / 3 = 5 is not
  // an accepted byte count. The seven-byte entry fails in the same way.
  for (const char* bad : {"", "02:ab:cd:00:11", "02:ab:cd:00:11:2", "02:ab-cd:00:11:22",
                          "zz:ab:cd:00:11:22", "02ab.cd00.112", "02:ab:cd:00:11:22:33"}) {
    EXPECT_FALSE(ParseMAC(bad).has_value()) << bad;
  }
  EXPECT_EQ(ParseMAC("bad").error().Message(), "address bad: invalid MAC address");
}

}  // namespace
}  // namespace orv
