/*
 * Checks the segment parsers, the address helpers and the validation, mostly with tables of inputs
 * and expected results. Parsing and validation are tested apart, because a value such as an MTU of
 * 575 parses well and is refused only by Validate. Many error texts are compared in full, so a
 * change of wording in the code needs the same change here. SCOPED_TRACE puts the table row into a
 * failure message.
 */
#include "devserver/segment.h"

#include <gtest/gtest.h>

namespace orv::devserver {
namespace {

TEST(SegmentTest, ParsesCidrAndClearsHostBits) {
  struct Case {
    const char* text;
    bool ok;
    const char* network;
    int prefix;
  } cases[] = {
      {"10.77.0.0/24", true, "10.77.0.0", 24},
      {"10.77.0.9/24", true, "10.77.0.0", 24},
      {"192.168.5.130/25", true, "192.168.5.128", 25},
      {"0.0.0.0/0", true, "0.0.0.0", 0},
      {"10.0.0.1/32", true, "10.0.0.1", 32},
      {"10.0.0.0/33", false, "", 0},
      {"10.0.0.0", false, "", 0},
      {"10.0.0/24", false, "", 0},
      {"10.0.0.0.1/24", false, "", 0},
      {"10.0.0.256/24", false, "", 0},
      {"010.0.0.1/24", false, "", 0},
      {"10.0.0.1/-1", false, "", 0},
      {"10..0.1/24", false, "", 0},
      {"", false, "", 0},
  };
  // The rows cover both ends of the prefix range, 0 and 32, and the values just outside it, 33 and
  // -1. In the /25 row, 130 lies in the upper half of the last byte, so the network starts at 128.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto net = ParseCidr(c.text);
    // Has to be an ASSERT: on a mismatch the lines below would read a value or an error that is
    // not there.
    ASSERT_EQ(net.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(net.error().Message(), std::string("invalid CIDR address: ") + c.text);
      continue;
    }
    EXPECT_EQ(FormatIpv4(net->network), c.network);
    EXPECT_EQ(net->prefix, c.prefix);
  }
}

TEST(SegmentTest, HostAddressesSkipNetworkAndBroadcast) {
  // Of the four addresses, .0 is the network and .3 the broadcast address, which leaves .1 and .2.
  Ipv4Net net = *ParseCidr("10.77.0.0/30");
  ASSERT_EQ(HostCount(net), 2u);
  EXPECT_EQ(FormatIpv4(HostAddress(net, 0)), "10.77.0.1");
  EXPECT_EQ(FormatIpv4(HostAddress(net, 1)), "10.77.0.2");
  EXPECT_EQ(HostCount(*ParseCidr("10.0.0.0/24")), 254u);
  EXPECT_EQ(HostCount(*ParseCidr("10.0.0.0/31")), 0u);
  // 2^24 addresses less two.
  EXPECT_EQ(HostCount(*ParseCidr("10.0.0.0/8")), 16777214u);
}

TEST(SegmentTest, MacAddresses) {
  // In hexadecimal 10 is 0a and 77 is 4d.
  EXPECT_EQ(MacForAddress(*ParseIpv4("10.77.0.1")), "02:00:0a:4d:00:01");
  struct Case {
    const char* text;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"02:00:0A:4d:00:01", "02:00:0a:4d:00:01"},
      {"02-00-0a-4d-00-ff", "02:00:0a:4d:00:ff"},
      {"02:00:0a:4d:00", nullptr},
      {"02:00:0a:4d:00:0g", nullptr},
      {"02:00-0a:4d:00:01", nullptr},
      {"0200.0a4d.0001", nullptr},
      {"", nullptr},
  };
  // The refused rows fail at different checks: the dotted form has 14 characters and fails on
  // length, "0g" fails on its last digit, and the mixed form fails at position 5, where "-" was
  // needed to be ":".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto mac = NormaliseMac(c.text);
    if (!c.want) {
      EXPECT_FALSE(mac.has_value());
    } else {
      ASSERT_TRUE(mac.has_value());
      EXPECT_EQ(*mac, c.want);
    }
  }
}

TEST(SegmentTest, ParsesTheFlagForm) {
  // The space before "name" is trimmed from the key, while the one inside "Lab One" belongs to the
  // value and stays.
  auto s = ParseSegmentFlag(
      "id=lab, name=Lab One,cidr=10.77.0.7/24,mtu=1300,poll=9,invite=a,invite=b,approval=auto");
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(s->id, "lab");
  EXPECT_EQ(s->name, "Lab One");
  EXPECT_EQ(s->mtu, 1300);
  EXPECT_EQ(s->pollSeconds, 9);
  EXPECT_EQ(s->invites, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s->approval, Approval::Auto);
  // An Error tests true when it holds a problem, so ASSERT_FALSE means the segment passed.
  ASSERT_FALSE(Validate(*s));
  EXPECT_EQ(s->cidr, "10.77.0.0/24");

  struct Bad {
    const char* spec;
    const char* err;
  } bad[] = {
      {"id=lab,colour=red", "unknown segment setting \"colour\""},
      {"id=lab,mtu=big", "segment setting mtu: not a number: \"big\""},
      {"id=lab,approval=sometimes", "approval must be \"auto\" or \"admin\", not \"sometimes\""},
      {"id=lab,cidr", "segment setting \"cidr\" lacks \"=\""},
  };
  // These fail in the parser itself, so the messages carry no segment name, unlike those from
  // Validate.
  for (const auto& b : bad) {
    SCOPED_TRACE(b.spec);
    auto r = ParseSegmentFlag(b.spec);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), b.err);
  }
}

TEST(SegmentTest, ValidationNamesTheProblem) {
  struct Case {
    const char* spec;
    const char* err;
  } cases[] = {
      {"cidr=10.0.0.0/24", "a segment needs an identifier (id)"},
      {"id=a b,cidr=10.0.0.0/24",
       "segment \"a b\": the identifier may hold only letters, digits, \".\", \"-\" and \"_\""},
      {"id=x,cidr=10.0.0.0/31",
       "segment \"x\": the network must have room for at least two nodes (/30 or larger)"},
      {"id=x,cidr=nonsense", "segment \"x\": invalid CIDR address: nonsense"},
      {"id=x,cidr=10.0.0.0/24,mtu=575", "segment \"x\": the MTU 575 is outside 576 to 1500"},
      {"id=x,cidr=10.0.0.0/24,mtu=1501", "segment \"x\": the MTU 1501 is outside 576 to 1500"},
      {"id=x,cidr=10.0.0.0/24,poll=0",
       "segment \"x\": the poll interval must be at least one second"},
  };
  // Apart from the first row, which has no identifier to quote, each message starts with the
  // segment's name. The MTU rows, 575 and 1501, lie one step outside the limits.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    auto s = ParseSegmentFlag(c.spec);
    // The parser must accept each row, or the test would not reach the check it is meant for.
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(Validate(*s).Message(), c.err);
  }
  // With only the two required settings the rest comes from the defaults in Segment, and the name
  // is copied from the identifier.
  auto ok = *ParseSegmentFlag("id=x,cidr=10.0.0.0/24");
  ASSERT_FALSE(Validate(ok));
  EXPECT_EQ(ok.name, "x");
  EXPECT_EQ(ok.mtu, 1400);
  EXPECT_EQ(ok.pollSeconds, 5);
  EXPECT_EQ(ok.approval, Approval::Admin);
}

TEST(SegmentTest, IdentifiersAndInvitationsAreUniqueAcrossSegments) {
  // The networks differ, so the repeated identifier is the only thing to object to.
  std::vector<Segment> twice = {*ParseSegmentFlag("id=a,cidr=10.0.0.0/24"),
                                *ParseSegmentFlag("id=a,cidr=10.1.0.0/24")};
  EXPECT_EQ(ValidateAll(twice).Message(), "segment \"a\" is given twice");
  std::vector<Segment> shared = {*ParseSegmentFlag("id=a,cidr=10.0.0.0/24,invite=code"),
                                 *ParseSegmentFlag("id=b,cidr=10.1.0.0/24,invite=code")};
  EXPECT_EQ(ValidateAll(shared).Message(),
            "segment \"b\": an invitation code is used by another segment");
}

TEST(SegmentTest, ParsesTheJsonFile) {
  // "Segments" and "MTU" are capitalised to show that the case of keys does not matter, and
  // "comment" shows that unknown keys are passed over. The second entry leaves out all but the
  // identifier and the CIDR.
  auto list = ParseSegmentsJson(R"({"Segments": [
      {"id": "lab", "name": "Lab", "cidr": "10.77.0.0/24", "MTU": 1300, "pollSeconds": 3,
       "invites": ["x", "y"], "approval": "automatic", "comment": "ignored"},
      {"id": "office", "cidr": "10.78.0.0/16"}]})");
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].mtu, 1300);
  EXPECT_EQ((*list)[0].invites.size(), 2u);
  EXPECT_EQ((*list)[0].approval, Approval::Auto);
  EXPECT_EQ((*list)[1].approval, Approval::Admin);
  // ValidateAll is needed even for the sparse second entry, which must pass on its defaults.
  ASSERT_FALSE(ValidateAll(*list));

  auto bare = ParseSegmentsJson(R"([{"id": "lab", "cidr": "10.77.0.0/24"}])");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->size(), 1u);

  struct Bad {
    const char* text;
    const char* err;
  } bad[] = {
      {R"({"nets": []})", "the segments file has no \"segments\" list"},
      {R"({"segments": {}})", "\"segments\" must be a list"},
      {R"([{"id": "lab", "mtu": "big"}])",
       "segment 1: json: cannot read string into field \"mtu\" of type integer"},
      {R"([{"id": "lab", "invites": "x"}])", "segment 1: \"invites\" must be a list of texts"},
      {R"([1])", "segment 1: not an object"},
  };
  // Errors inside an entry start with its position, counted from 1; errors about the list as a
  // whole have no such prefix.
  for (const auto& b : bad) {
    SCOPED_TRACE(b.text);
    auto r = ParseSegmentsJson(b.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), b.err);
  }
  // Only the failure is checked, as the text comes from the JSON parser.
  EXPECT_FALSE(ParseSegmentsJson("{not json").has_value());
}

}  // namespace
}  // namespace orv::devserver
