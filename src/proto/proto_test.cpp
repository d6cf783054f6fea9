/*
 * Pins down the JSON codec from both sides. The encoding tests compare whole texts, so key order,
 * omitted keys and escaping all count. The decoding tests cover round trips, key matching, merging
 * onto a filled record, number limits and the exact wording of errors, and a last test covers the
 * node states that hold a client back. The small builders at the top supply shared sample records,
 * and most tests walk a table whose entry is printed when a check fails.
 */
#include "proto/proto.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace orv::proto {
namespace {

// The text of a default segment. It is spliced into many expected texts below because the segment
// object is written even when nothing in it is set.
constexpr const char* kEmptySegment = R"({"id":"","name":"","cidr":"","prefix":0})";

SegmentInfo officeSegment() { return {"seg-1", "Office <LAN>", "10.20.0.0/16", 16}; }

// The second peer has a name outside ASCII, which must pass through unescaped, and is offline,
// which shows that a false "online" is still written.
std::vector<PeerInfo> twoPeers() {
  return {{"n2", "laptop", "10.20.0.3", "02:00:00:00:00:03", true},
          {"n3", "Сервер", "10.20.0.4", "02:00:00:00:00:04", false}};
}

// Both memory sizes lie beyond 32 bits (2^34 and 2^33), and 33.333332 needs all its digits to name
// the same float again.
SysInfo fullSysInfo() {
  return {"Windows 11 Pro 23H2 (build 22631)", 17179869184ULL, 8589934592ULL, 33.333332f,
          1700000000};
}

// The got text is already computed when the table is built; the label tells the failing row.
struct EncodeCase {
  const char* label;
  std::string got;
  std::string want;
};

TEST(ProtoEncodeTest, WritesExactWireText) {
  Control sysinfo;
  sysinfo.Type = "sysinfo";
  sysinfo.Sys = SysInfo{"Windows 10 Pro", 8589934592ULL, 4294967296ULL, 12.5f, 1700000000};

  // Facts that are present but all empty, to be told apart from a control message without any.
  Control emptySys;
  emptySys.Type = "sysinfo";
  emptySys.Sys = SysInfo{};

  // Designated initialisers must follow the order of declaration, which is also the order of the
  // keys in the expected text.
  Control full{.Type = "peers",
               .Reason = "maintenance",
               .Peers = twoPeers(),
               .Segment = officeSegment(),
               .MAC = "02:aa:bb:cc:dd:ee",
               .Address = "10.20.0.2",
               .MTU = 1400,
               .Session = "fw-7",
               .Port = 22,
               .Sys = SysInfo{}};
  Control bye;
  bye.Type = "bye";
  bye.Reason = "node removed";

  // Fills the first six fields by position, so reordering EnrollRequest would silently shift these
  // texts. The remaining fields keep their defaults and must not appear in the output.
  EnrollRequest join{kProtocolVersion, "ABC-123", "desk", "windows", "1.0.77", "hw-1"};
  EnrollRequest backIn = join;
  backIn.Invite = "";
  backIn.HWIDLegacy = "hw-0";
  backIn.Segment = "seg-1";
  backIn.Previous = "node-1";
  // Copied from join and not from backIn, so "forgotten" is the only optional key in its text.
  EnrollRequest forgotten = join;
  forgotten.Invite = "";
  forgotten.Forgotten = true;

  // Each field has a non-empty value, so no key is left out and the complete order is checked.
  NodeConfig fullConfig{.Protocol = 1,
                        .State = "blocked",
                        .Reason = "left the company",
                        .NodeID = "node-1",
                        .Name = "desk",
                        .Segment = officeSegment(),
                        .Address = "10.20.0.2",
                        .MAC = "02:aa:bb:cc:dd:ee",
                        .MTU = 1400,
                        .Peers = twoPeers(),
                        .PollSeconds = 30};

  // Neighbouring string literals join into one, so the line breaks inside an expected text are not
  // part of it. Rows that use kEmptySegment start from a std::string because two character
  // pointers cannot be added.
  const EncodeCase cases[] = {
      {"sysinfo control carries t, an empty segment object and sys, nothing else", Encode(sysinfo),
       std::string(R"({"t":"sysinfo","segment":)") + kEmptySegment +
           R"(,"sys":{"osName":"Windows 10 Pro","memTotal":8589934592,"memUsed":4294967296,)"
           R"("cpuPct":12.5,"at":1700000000}})"},
      {"empty control still writes t and the segment object", Encode(Control{}),
       std::string(R"({"t":"","segment":)") + kEmptySegment + "}"},
      {"a present but empty sys object is written", Encode(emptySys),
       std::string(R"({"t":"sysinfo","segment":)") + kEmptySegment + R"(,"sys":{}})"},
      {"bye control", Encode(bye),
       std::string(R"({"t":"bye","reason":"node removed","segment":)") + kEmptySegment + "}"},
      {"control with every field, in field order", Encode(full),
       R"({"t":"peers","reason":"maintenance","peers":[)"
       R"({"nodeId":"n2","name":"laptop","address":"10.20.0.3","mac":"02:00:00:00:00:03","online":true},)"
       R"({"nodeId":"n3","name":"Сервер","address":"10.20.0.4","mac":"02:00:00:00:00:04","online":false}],)"
       R"("segment":{"id":"seg-1","name":"Office \u003cLAN\u003e","cidr":"10.20.0.0/16","prefix":16},)"
       R"("mac":"02:aa:bb:cc:dd:ee","address":"10.20.0.2","mtu":1400,"session":"fw-7","port":22,)"
       R"("sys":{}})"},
      {"enrolment with an invitation code", Encode(join),
       R"({"protocol":1,"invite":"ABC-123","name":"desk","platform":"windows","version":"1.0.77",)"
       R"("hwid":"hw-1"})"},
      {"asking back in keeps the empty invite key", Encode(backIn),
       R"({"protocol":1,"invite":"","name":"desk","platform":"windows","version":"1.0.77",)"
       R"("hwid":"hw-1","hwidLegacy":"hw-0","segment":"seg-1","previous":"node-1"})"},
      {"forgotten node", Encode(forgotten),
       R"({"protocol":1,"invite":"","name":"desk","platform":"windows","version":"1.0.77",)"
       R"("hwid":"hw-1","forgotten":true})"},
      {"empty enrolment request writes every key not marked for omission", Encode(EnrollRequest{}),
       R"({"protocol":0,"invite":"","name":"","platform":"","version":"","hwid":""})"},
      {"enrolment answer", Encode(EnrollResponse{"node-1", "tok&en", "seg-1", "Office", "pending"}),
       R"({"nodeId":"node-1","nodeToken":"tok\u0026en","segmentId":"seg-1","segment":"Office",)"
       R"("state":"pending"})"},
      {"empty enrolment answer writes every key", Encode(EnrollResponse{}),
       R"({"nodeId":"","nodeToken":"","segmentId":"","segment":"","state":""})"},
      {"empty node configuration", Encode(NodeConfig{}),
       std::string(R"({"protocol":0,"state":"","segment":)") + kEmptySegment + "}"},
      {"full node configuration", Encode(fullConfig),
       R"({"protocol":1,"state":"blocked","reason":"left the company","nodeId":"node-1",)"
       R"("name":"desk","segment":{"id":"seg-1","name":"Office \u003cLAN\u003e",)"
       R"("cidr":"10.20.0.0/16","prefix":16},"address":"10.20.0.2","mac":"02:aa:bb:cc:dd:ee",)"
       R"("mtu":1400,"peers":[)"
       R"({"nodeId":"n2","name":"laptop","address":"10.20.0.3","mac":"02:00:00:00:00:03","online":true},)"
       R"({"nodeId":"n3","name":"Сервер","address":"10.20.0.4","mac":"02:00:00:00:00:04","online":false}],)"
       R"("pollSeconds":30})"},
      {"empty segment", Encode(SegmentInfo{}), kEmptySegment},
      {"empty peer", Encode(PeerInfo{}),
       R"({"nodeId":"","name":"","address":"","mac":"","online":false})"},
      {"empty machine facts", Encode(SysInfo{}), "{}"},
      {"machine facts at the 64-bit limits",
       Encode(SysInfo{"", 18446744073709551615ULL, 9007199254740993ULL, 0, -9007199254740993LL}),
       R"({"memTotal":18446744073709551615,"memUsed":9007199254740993,"at":-9007199254740993})"},
      {"empty adapter report keeps mac", Encode(AdapterReport{}), R"({"mac":""})"},
      {"adapter report", Encode(AdapterReport{"02:aa:bb:cc:dd:ee", 1400, "1.0.77"}),
       R"({"mac":"02:aa:bb:cc:dd:ee","mtu":1400,"version":"1.0.77"})"},
      {"empty update offer", Encode(UpdateInfo{}),
       R"({"version":"","url":"","size":0,"available":false})"},
      {"update offer beyond 2^53 bytes",
       Encode(
           UpdateInfo{"1.0.78", "https://h/setup.exe?a=1&b=2", 9007199254740993LL, true, "c2ln"}),
       R"({"version":"1.0.78","url":"https://h/setup.exe?a=1\u0026b=2","size":9007199254740993,)"
       R"("available":true,"signature":"c2ln"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.label;
}

// The load must be printed from the float itself. Widened to double first, 0.1f would come out as
// 0.10000000149011612. Both zeros are left out, since -0.0 equals 0.
TEST(ProtoEncodeTest, ProcessorLoadInShortestSinglePrecision) {
  const std::pair<float, const char*> cases[] = {
      {0.1f, R"({"cpuPct":0.1})"},
      {12.5f, R"({"cpuPct":12.5})"},
      {1e-7f, R"({"cpuPct":1e-7})"},
      {33.333332f, R"({"cpuPct":33.333332})"},
      {100.0f, R"({"cpuPct":100})"},
      {0.0f, "{}"},
      {-0.0f, "{}"},
  };
  for (const auto& [pct, want] : cases) {
    SysInfo s;
    s.CPUPct = pct;
    EXPECT_EQ(Encode(s), want) << pct;
  }
}

TEST(ProtoDecodeTest, ProcessorLoadReadsBackToTheSameFloat) {
  const std::pair<const char*, float> cases[] = {
      {"0.1", 0.1f},
      {"12.5", 12.5f},
      {"1e-7", 1e-7f},
      {"33.333332", 33.333332f},
      {"33.33333206176758", 33.333332f},  // the same value spelled in double precision
      {"7", 7.0f},
  };
  for (const auto& [text, want] : cases) {
    auto s = DecodeSysInfo(std::string(R"({"cpuPct":)") + text + "}");
    ASSERT_TRUE(s.has_value()) << text << ": " << s.error().Message();
    EXPECT_EQ(s->CPUPct, want) << text;
  }
}

// Encodes a record, decodes the text and expects an equal record as well as the same text on a
// second encoding.
TEST(ProtoDecodeTest, RoundTripsEveryRecord) {
  Control full{.Type = "forward",
               .Reason = "maintenance",
               .Peers = twoPeers(),
               .Segment = officeSegment(),
               .MAC = "02:aa:bb:cc:dd:ee",
               .Address = "10.20.0.2",
               .MTU = 1400,
               .Session = "fw-7",
               .Port = 22,
               .Sys = fullSysInfo()};
  // Reason and PollSeconds stay unset, so their keys are missing from the text and must come back
  // as defaults.
  NodeConfig cfg{.Protocol = 1,
                 .State = "approved",
                 .NodeID = "node-1",
                 .Name = "desk",
                 .Segment = officeSegment(),
                 .Address = "10.20.0.2",
                 .MAC = "02:aa:bb:cc:dd:ee",
                 .MTU = 1400,
                 .Peers = twoPeers()};
  // Invite stays empty but its key is written, so this also reads back an empty text.
  EnrollRequest req{.Protocol = 1,
                    .Name = "desk",
                    .Platform = "windows",
                    .Version = "dev",
                    .HWID = "hw-1",
                    .HWIDLegacy = "hw-0",
                    .Segment = "seg-1",
                    .Previous = "node-1",
                    .Forgotten = true};

  // Takes the decoder as an argument, which works because each Decode...Text-style function has a
  // name of its own; the overloaded Decode could not be passed like this. A failed ASSERT leaves
  // only the lambda, so the checks after it still run.
  auto check = [](const auto& record, auto decode) {
    std::string text = Encode(record);
    auto back = decode(text);
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error().Message();
    EXPECT_TRUE(*back == record) << text;
    EXPECT_EQ(Encode(*back), text);
  };
  check(full, DecodeControl);
  check(Control{}, DecodeControl);
  check(cfg, DecodeNodeConfig);
  check(req, DecodeEnrollRequest);
  // The characters < > & are escaped in the text and must come back as themselves.
  check(EnrollResponse{"node-1", "secret<>&", "seg-1", "Office", "blocked"}, DecodeEnrollResponse);
  check(officeSegment(), DecodeSegmentInfo);
  check(twoPeers()[1], DecodePeerInfo);
  // Takes the unsigned maximum, 2^64 - 1, and -(2^53 + 1), a number a double cannot hold.
  check(SysInfo{"x", 18446744073709551615ULL, 1, 1e-7f, -9007199254740993LL}, DecodeSysInfo);
  check(AdapterReport{"02:aa:bb:cc:dd:ee", 1500, "1.0.77"}, DecodeAdapterReport);
  // The size is 2^63 - 1, the largest a signed 64-bit field can take.
  check(UpdateInfo{"1.0.78", "https://h/p", 9223372036854775807LL, true, "sig"}, DecodeUpdateInfo);
}

TEST(ProtoDecodeTest, KeysMatchInAnyCaseAndUnknownKeysAreIgnored) {
  // "nodeTokenV2" begins like a known key but must not match it; if it did, its number would fail
  // as a wrong type for a text. The unknown "extra" holds nested values, which must be passed over
  // whole.
  auto resp = DecodeEnrollResponse(
      R"({"NODEID":"n1","NodeToken":"tok","segmentid":"s1","Segment":"Office","STATE":"pending",)"
      R"("extra":{"deep":[1,{"x":null}]},"nodeTokenV2":5})");
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(*resp, (EnrollResponse{"n1", "tok", "s1", "Office", "pending"}));

  // Unknown keys also sit inside the segment and inside a peer, so the rule is checked for nested
  // records and list items, not only at the top.
  auto cfg = DecodeNodeConfig(
      R"({"State":"pending","PollSeconds":7,"Segment":{"Name":"Lab","PREFIX":24,"vlan":3},)"
      R"("Peers":[{"NodeId":"p1","Online":true,"color":"red"}],"MTU":1280,"future":[]})");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  EXPECT_EQ(cfg->State, "pending");
  EXPECT_EQ(cfg->PollSeconds, 7);
  // Keys missing from the nested object leave the defaults, here an empty identifier and an empty
  // address range.
  EXPECT_EQ(cfg->Segment, (SegmentInfo{"", "Lab", "", 24}));
  ASSERT_EQ(cfg->Peers.size(), 1u);
  EXPECT_EQ(cfg->Peers[0], (PeerInfo{"p1", "", "", "", true}));
  EXPECT_EQ(cfg->MTU, 1280);

  // 0.5 has an exact binary form, so comparing the floats directly is sound.
  auto ctl = DecodeControl(R"({"T":"forward","Session":"abc","PORT":22,"Sys":{"CPUPCT":0.5}})");
  ASSERT_TRUE(ctl.has_value()) << ctl.error().Message();
  EXPECT_EQ(ctl->Type, "forward");
  EXPECT_EQ(ctl->Session, "abc");
  EXPECT_EQ(ctl->Port, 22);
  ASSERT_TRUE(ctl->Sys.has_value());
  EXPECT_EQ(ctl->Sys->CPUPct, 0.5f);
}

// Three ways to say nothing, an empty object, a bare null and null for single keys, must all give
// a default record.
TEST(ProtoDecodeTest, AbsentAndNullKeysLeaveFieldsEmpty) {
  for (const char* text : {"{}", "null",
                           R"({"protocol":null,"state":null,"segment":null,"peers":null,)"
                           R"("mtu":null,"pollSeconds":null})"}) {
    auto cfg = DecodeNodeConfig(text);
    ASSERT_TRUE(cfg.has_value()) << text << ": " << cfg.error().Message();
    EXPECT_EQ(*cfg, NodeConfig{}) << text;
    // An empty state is not one of the two words that hold a node back.
    EXPECT_TRUE(MayConnect(cfg->State)) << text;
  }
  auto ctl = DecodeControl(R"({"t":"bye","sys":null,"peers":null,"segment":null})");
  ASSERT_TRUE(ctl.has_value()) << ctl.error().Message();
  // Sys stays unset here: a null "sys" must not create an empty set of facts, which would compare
  // as different.
  Control want;
  want.Type = "bye";
  EXPECT_EQ(*ctl, want);
  auto upd = DecodeUpdateInfo(R"({"available":true})");
  ASSERT_TRUE(upd.has_value());
  EXPECT_EQ(*upd, (UpdateInfo{"", "", 0, true, ""}));
}

// Decoding onto a record that already holds values: absent keys keep them, null keeps plain
// fields and the segment but empties lists and the optional machine facts.
TEST(ProtoDecodeTest, DecodingOntoARecordMergesByKey) {
  // Holds a value for each kind of field the text below sets to null: plain text, list, nested
  // object and optional object.
  Control c{.Type = "peers",
            .Reason = "r",
            .Peers = twoPeers(),
            .Segment = officeSegment(),
            .MTU = 1400,
            .Sys = fullSysInfo()};
  auto v = json::Parse(R"({"reason":null,"peers":null,"segment":null,"sys":null,"mtu":1500})");
  ASSERT_TRUE(v.has_value());
  // An Error tests true when something failed, so success is the false case.
  ASSERT_FALSE(Decode(*v, c));
  // Reason and Segment survive their nulls, while Peers and Sys are missing because null emptied
  // them. Only the MTU takes a new value.
  Control want{.Type = "peers", .Reason = "r", .Segment = officeSegment(), .MTU = 1500};
  EXPECT_EQ(c, want);

  // A present list replaces the old one rather than merging element by element.
  NodeConfig cfg;
  // Two peers go in and one arrives. Its unnamed fields must be blank, with nothing carried over
  // from the first old peer.
  cfg.Peers = twoPeers();
  v = json::Parse(R"({"peers":[{"name":"only"}],"segment":{"name":"renamed"}})");
  ASSERT_TRUE(v.has_value());
  cfg.Segment = officeSegment();
  ASSERT_FALSE(Decode(*v, cfg));
  ASSERT_EQ(cfg.Peers.size(), 1u);
  EXPECT_EQ(cfg.Peers[0], (PeerInfo{"", "only", "", "", false}));
  // The nested segment merges by key: only the name changes, and the identifier, address range and
  // prefix 16 remain.
  SegmentInfo seg = officeSegment();
  seg.Name = "renamed";
  EXPECT_EQ(cfg.Segment, seg);

  // A sys object that arrives fills in facts present before.
  Control withSys;
  // The optional already holds facts, so the decoder must fill in the existing object and not
  // start a blank one.
  withSys.Sys = fullSysInfo();
  v = json::Parse(R"({"sys":{"osName":"new"}})");
  ASSERT_TRUE(v.has_value());
  ASSERT_FALSE(Decode(*v, withSys));
  SysInfo merged = fullSysInfo();
  merged.OSName = "new";
  EXPECT_EQ(withSys.Sys, merged);
}

// 9007199254740993 is 2^53 + 1, the first whole number a double cannot represent. A detour through
// floating point would give a number ending in 992, so these checks catch any such step, for the
// unsigned sizes as well as the signed fields.
TEST(ProtoDecodeTest, SixtyFourBitIntegersKeepEveryDigit) {
  auto s = DecodeSysInfo(
      R"({"memTotal":18446744073709551615,"memUsed":9007199254740993,"at":-9007199254740993})");
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(s->MemTotal, 18446744073709551615ULL);
  EXPECT_EQ(s->MemUsed, 9007199254740993ULL);
  EXPECT_EQ(s->At, -9007199254740993LL);

  auto u = DecodeUpdateInfo(R"({"size":9007199254740993})");
  ASSERT_TRUE(u.has_value()) << u.error().Message();
  EXPECT_EQ(u->Size, 9007199254740993LL);
}

// The decoding is held as a function and runs only when the row is checked.
struct DecodeErrorCase {
  const char* label;
  std::function<Error()> decode;
  const char* want;
};

// Wraps a text decoder so that decoders with different result types fit one table. An unexpected
// success becomes Error(), the value for no error. The lambda copies the text pointer, not the
// characters, so the text must outlive it; the string literals passed below do.
template <typename Decoder>
std::function<Error()> failing(Decoder decode, const char* text) {
  return [=] {
    auto r = decode(text);
    return r.has_value() ? Error() : r.error();
  };
}

// The full message is compared, prefixes included. Item numbers count from 0, so the bad second
// peer is "item 1". A list item of the wrong type names its record, PeerInfo, while a wrong
// segment or sys names its key, because those are checked before their record is decoded.
TEST(ProtoDecodeTest, WrongTypesAreReadableErrors) {
  const DecodeErrorCase cases[] = {
      {"text for an integer", failing(DecodeNodeConfig, R"({"mtu":"1400"})"),
       R"(json: cannot read string into field "mtu" of type integer)"},
      {"text for the segment object", failing(DecodeNodeConfig, R"({"segment":"Office"})"),
       R"(json: cannot read string into field "segment" of type object)"},
      {"wrong type inside the segment", failing(DecodeNodeConfig, R"({"segment":{"prefix":"24"}})"),
       R"(reading "segment": json: cannot read string into field "prefix" of type integer)"},
      {"object for the peer list", failing(DecodeControl, R"({"t":"peers","peers":{}})"),
       R"(json: cannot read object into field "peers" of type array)"},
      {"wrong type inside a peer",
       failing(DecodeControl, R"({"t":"peers","peers":[{},{"online":"yes"}]})"),
       R"(reading "peers" item 1: json: cannot read string into field "online" of type bool)"},
      {"number as a peer", failing(DecodeNodeConfig, R"({"peers":[7]})"),
       R"(reading "peers" item 0: json: cannot read number into record PeerInfo)"},
      {"list for the machine facts", failing(DecodeControl, R"({"sys":[]})"),
       R"(json: cannot read array into field "sys" of type object)"},
      {"negative memory", failing(DecodeControl, R"({"sys":{"memTotal":-1}})"),
       R"(reading "sys": json: number -1 overflows field "memTotal")"},
      {"fraction for memory", failing(DecodeSysInfo, R"({"memUsed":1.5})"),
       R"(json: number 1.5 is not an integer (field "memUsed"))"},
      {"text for memory", failing(DecodeSysInfo, R"({"memUsed":"1"})"),
       R"(json: cannot read string into field "memUsed" of type integer)"},
      {"text for the processor load", failing(DecodeSysInfo, R"({"cpuPct":"12"})"),
       R"(json: cannot read string into field "cpuPct" of type number)"},
      {"processor load beyond single precision", failing(DecodeSysInfo, R"({"cpuPct":1e39})"),
       R"(json: number 1e+39 overflows field "cpuPct")"},
      {"text for a boolean", failing(DecodeUpdateInfo, R"({"available":"true"})"),
       R"(json: cannot read string into field "available" of type bool)"},
      {"size beyond 64-bit signed", failing(DecodeUpdateInfo, R"({"size":18446744073709551615})"),
       R"(json: number 18446744073709551615 overflows field "size")"},
      {"fraction for the MTU", failing(DecodeNodeConfig, R"({"mtu":1400.5})"),
       R"(json: number 1400.5 is not an integer (field "mtu"))"},
      {"number for a text", failing(DecodeEnrollResponse, R"({"nodeToken":5})"),
       R"(json: cannot read number into field "nodeToken" of type string)"},
      {"bool for a text", failing(DecodeAdapterReport, R"({"mac":true})"),
       R"(json: cannot read bool into field "mac" of type string)"},
      {"list at the top", failing(DecodeControl, "[]"),
       "json: cannot read array into record Control"},
      {"text at the top", failing(DecodeSegmentInfo, R"("seg")"),
       "json: cannot read string into record SegmentInfo"},
      {"number as a peer at the top", failing(DecodePeerInfo, "1"),
       "json: cannot read number into record PeerInfo"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.decode().Message(), c.want) << c.label;
}

// A 32-bit field given a value beyond 32 bits keeps the record: the value is pinned to the end of
// the range it lies beyond, which no user of the field accepts (never wrapped into range: 2^32+22
// must not become port 22).
TEST(ProtoDecodeTest, IntegersBeyondThirtyTwoBitsArePinnedNotRefused) {
  constexpr int kMax = std::numeric_limits<int>::max(), kMin = std::numeric_limits<int>::min();
  // The rows cover each route into an int: 2147483648 is one past the maximum and 4294967318 is
  // 2^32 + 22. The numbers of 23 digits exceed 64 bits and arrive as floating point, as does 1e30.
  // 1500.0 is floating point too but has no fraction and is in range, so it stays 1500.
  const std::pair<const char*, int> values[] = {
      {"1400", 1400},
      {"2147483648", kMax},
      {"4294967318", kMax},
      {"-2147483649", kMin},
      {"18446744073709551615", kMax},
      {"99999999999999999999999", kMax},
      {"-99999999999999999999999", kMin},
      {"1e30", kMax},
      {"1500.0", 1500},
  };
  for (const auto& [text, want] : values) {
    SCOPED_TRACE(text);
    std::string n = text;
    // The same number goes into two top-level fields and one inside the segment. The name beside
    // them shows that the rest of the record is still read.
    auto cfg = DecodeNodeConfig(R"({"name":"node","mtu":)" + n + R"(,"pollSeconds":)" + n +
                                R"(,"segment":{"name":"Office","prefix":)" + n + "}}");
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
    EXPECT_EQ(cfg->Name, "node");
    EXPECT_EQ(cfg->MTU, want);
    EXPECT_EQ(cfg->PollSeconds, want);
    EXPECT_EQ(cfg->Segment.Prefix, want);
    // The port of a control message takes the same path; 4294967318 must not arrive as 22.
    auto c = DecodeControl(R"({"t":"forward","session":"s","port":)" + n + "}");
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    EXPECT_EQ(c->Port, want);
  }
}

// An empty text, a text cut off after a key, a complete object followed by more, and plain words.
// The third shows that the whole text must be one value, not merely begin with one.
TEST(ProtoDecodeTest, InvalidJsonIsAnError) {
  for (const char* text : {"", R"({"t":)", "{\"t\":\"bye\"} trailing", "not json"}) {
    auto c = DecodeControl(text);
    ASSERT_FALSE(c.has_value()) << text;
    // Only the prefix is compared, since the rest of the message depends on where and how the
    // parsing stopped.
    EXPECT_TRUE(c.error().Message().starts_with("invalid JSON: ")) << c.error().Message();
  }
}

// States are compared by exact case, unlike keys: "PENDING" is just another word and lets the node
// connect, as do the empty text and the unlisted "active".
TEST(ProtoNodeStateTest, OnlyPendingAndBlockedHoldANodeBack) {
  const std::pair<const char*, bool> cases[] = {
      {"pending", false}, {"blocked", false}, {"approved", true},
      {"active", true},   {"", true},         {"PENDING", true},
  };
  for (const auto& [state, may] : cases) EXPECT_EQ(MayConnect(state), may) << state;
  EXPECT_TRUE(IsPending("pending"));
  EXPECT_TRUE(IsBlocked("blocked"));
  EXPECT_FALSE(IsBlocked("pending"));
}

}  // namespace
}  // namespace orv::proto
