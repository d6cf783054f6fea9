// The WebSocket client's conformance where the protocol says MUST: random masking keys and
// nonces, the server's choices in its handshake answer, well-formed text, close codes and
// reasons, and frame lengths. Raw peers show what goes over the wire.
#include <gtest/gtest.h>

#include <array>
#include <mutex>
#include <set>
#include <thread>

#include "net/http.h"
#include "net/testing/direct_client.h"
#include "net/testing/raw_server.h"
#include "net/websocket.h"
#include "net/ws_close.h"
#include "net/ws_frame.h"

namespace orv::net {
namespace {

using namespace std::chrono_literals;
using testing::RawConn;
using testing::RawServer;

// One frame as it crossed the wire, with its masking key.
struct WireFrame {
  int opcode = 0;
  bool masked = false;
  // Stays all zero for an unmasked frame, which makes the unmasking loop in readWireFrame leave
  // its payload unchanged.
  std::array<uint8_t, 4> key{};
  std::string payload;  // unmasked
};

// Reads the two fixed bytes, the longer length if there is one, the key and then the payload. A
// connection that ends early gives nullopt, which also ends the callers' read loops.
std::optional<WireFrame> readWireFrame(RawConn& conn) {
  std::string h = conn.ReadExactly(2);
  if (h.size() < 2) return std::nullopt;
  WireFrame f;
  f.opcode = h[0] & 0x0F;
  f.masked = (h[1] & 0x80) != 0;
  uint64_t len = h[1] & 0x7F;
  // 126 announces a two-byte length and 127 an eight-byte one, high byte first. The bytes 0x01
  // 0x2C give 1 * 256 + 44 = 300; the cast keeps bytes from 0x80 up from being sign-extended.
  if (len >= 126) {
    std::string ext = conn.ReadExactly(len == 126 ? 2 : 8);
    len = 0;
    for (char c : ext) len = (len << 8) | static_cast<unsigned char>(c);
  }
  if (f.masked) {
    std::string k = conn.ReadExactly(4);
    if (k.size() < 4) return std::nullopt;
    std::copy(k.begin(), k.end(), f.key.begin());
  }
  f.payload = conn.ReadExactly(len);
  if (f.payload.size() < len) return std::nullopt;
  for (size_t i = 0; i < f.payload.size(); ++i) f.payload[i] ^= static_cast<char>(f.key[i % 4]);
  return f;
}

// The accept value must be derived from this request's key, or the client would refuse the answer
// for that reason. `extra` holds whole header lines with their line ends; the last CRLF closes the
// head.
std::string switchingProtocols(RawConn& conn, const std::string& requestHead,
                               const std::string& extra) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         testing::WebSocketAccept(conn.HeaderOf(requestHead, "Sec-WebSocket-Key")) + "\r\n" +
         extra + "\r\n";
}

// The code is the first two payload bytes, high byte first: 0x03 0xE8 is 1000. A close frame
// without a code gives 0.
uint16_t closeCodeOf(const WireFrame& f) {
  if (f.payload.size() < 2) return 0;
  return static_cast<uint16_t>((static_cast<unsigned char>(f.payload[0]) << 8) |
                               static_cast<unsigned char>(f.payload[1]));
}

// Pings the client sends, pongs it answers with and its close frame are masked with keys drawn
// by the protocol library, and each dial's nonce too; none may repeat.
TEST(WsProtocolTest, ControlFrameMasksAndHandshakeNoncesDoNotRepeat) {
  constexpr int kDials = 5;
  constexpr int kPings = 12;
  std::mutex mu;
  std::vector<std::string> nonces;
  std::vector<std::array<uint8_t, 4>> masks;
  std::vector<int> opcodes;
  RawServer raw([&](RawConn& conn) {
    std::string head = conn.ReadHead();
    {
      std::lock_guard lk(mu);
      nonces.push_back(conn.HeaderOf(head, "Sec-WebSocket-Key"));
    }
    conn.AcceptWebSocket(head);
    // These go out before any client frame is read, so the client's pongs can mix with its own
    // pings in any order; the test therefore counts opcodes and ignores their sequence.
    for (int i = 0; i < kPings; ++i) conn.WriteFrame(9, "s" + std::to_string(i));
    while (auto f = readWireFrame(conn)) {
      {
        std::lock_guard lk(mu);
        // An unmasked frame adds an opcode but no key, so the comparison of the two sizes below
        // would expose it.
        if (f->masked) masks.push_back(f->key);
        opcodes.push_back(f->opcode);
      }
      if (f->opcode == 9) conn.WriteFrame(10, f->payload);
      if (f->opcode == 8) {
        // The answer repeats just the two-byte code, without a reason.
        conn.WriteFrame(8, f->payload.substr(0, 2));
        break;
      }
    }
    conn.Close();
  });
  auto client = testing::DirectClient();
  for (int d = 0; d < kDials; ++d) {
    auto ws = client->DialWebSocket(Context::Background(), "ws://" + raw.Address() + "/", {}, {});
    ASSERT_TRUE(ws) << ws.error().Message();
    // Reads until Read returns an error. The jthread joins at the end of each round, so Close has
    // to make Read fail for the loop to go on.
    std::jthread reader([ws = *ws] {
      WsMessage m;
      while (!ws->Read(Context::Background(), m)) {
      }
    });
    // Each call returns only after its own pong or an error, so these pings go out one after
    // another.
    for (int i = 0; i < kPings; ++i) ASSERT_FALSE((*ws)->Ping(Context::Background(), 5s));
    EXPECT_FALSE((*ws)->Close(kCloseNormal, ""));
  }
  // Close may return before the peer has recorded everything, so this waits up to 2 seconds. Each
  // dial gives 12 pings, 12 pongs and a close: 5 * 25 = 125 frames.
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lk(mu);
      if (static_cast<int>(opcodes.size()) >= kDials * (2 * kPings + 1)) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard lk(mu);
  ASSERT_EQ(static_cast<int>(opcodes.size()), kDials * (2 * kPings + 1));
  EXPECT_EQ(std::count(opcodes.begin(), opcodes.end(), 9), kDials * kPings);   // pings
  EXPECT_EQ(std::count(opcodes.begin(), opcodes.end(), 10), kDials * kPings);  // pongs
  ASSERT_EQ(masks.size(), opcodes.size());  // a client masks every frame
  std::set<std::array<uint8_t, 4>> distinctMasks(masks.begin(), masks.end());
  // With random 32-bit keys, 125 frames make 7750 pairs, so a chance repeat happens about twice in
  // a million runs.
  EXPECT_EQ(distinctMasks.size(), masks.size());
  ASSERT_EQ(nonces.size(), size_t{kDials});
  EXPECT_EQ(std::set<std::string>(nonces.begin(), nonces.end()).size(), nonces.size());
}

TEST(WsProtocolTest, HandshakeAnswerMayChooseOnlyWhatWasOffered) {
  // Each row pairs what the client offers with what the server picks. The last row differs from
  // its offer in letter case, X-Test against x-test, and must still be accepted.
  struct Case {
    const char* name;
    Headers offered;
    std::string answer;  // extra header lines of the 101
    std::string want;    // the dial's error; empty: it succeeds
  } cases[] = {
      {"no choices", {}, "", ""},
      {"an extension not offered",
       {},
       "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n",
       "websocket: bad handshake: the server chose extension \"permessage-deflate\", which was "
       "not offered"},
      {"a subprotocol not offered",
       {},
       "Sec-WebSocket-Protocol: chat\r\n",
       "websocket: bad handshake: the server chose subprotocol \"chat\", which was not offered"},
      {"one of the offered subprotocols",
       {{"Sec-WebSocket-Protocol", "chat, superchat"}},
       "Sec-WebSocket-Protocol: superchat\r\n",
       ""},
      {"another subprotocol than offered",
       {{"Sec-WebSocket-Protocol", "chat"}},
       "Sec-WebSocket-Protocol: superchat\r\n",
       "websocket: bad handshake: the server chose subprotocol \"superchat\", which was not "
       "offered"},
      {"more than one subprotocol",
       {{"Sec-WebSocket-Protocol", "chat, superchat"}},
       "Sec-WebSocket-Protocol: chat, superchat\r\n",
       "websocket: bad handshake: the server chose more than one subprotocol"},
      {"an offered extension, with parameters",
       {{"Sec-WebSocket-Extensions", "x-test; level=1, x-other"}},
       "Sec-WebSocket-Extensions: X-Test; level=1\r\n",
       ""},
  };
  auto client = testing::DirectClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answer = c.answer;
    RawServer raw([answer](RawConn& conn) {
      std::string head = conn.ReadHead();
      conn.Write(switchingProtocols(conn, head, answer));
      // A client that leaves without a close frame makes the read fail, and the peer then just
      // closes.
      if (auto f = readWireFrame(conn); f && f->opcode == 8) {
        conn.WriteFrame(8, f->payload.substr(0, 2));
      }
      conn.Close();
    });
    HttpResponse res;
    auto ws = client->DialWebSocket(Context::Background(), "ws://" + raw.Address() + "/", c.offered,
                                    {}, &res);
    if (c.want.empty()) {
      ASSERT_TRUE(ws) << ws.error().Message();
      (void)(*ws)->Close(kCloseNormal, "");
      continue;
    }
    ASSERT_FALSE(ws);
    EXPECT_EQ(ws.error().Message(), c.want);
    // The answer is handed out even though the dial failed, so a caller can still look at the
    // status.
    EXPECT_EQ(res.status, 101);
  }
}

// A peer that records the client's frames; the close frame ends it.
struct RecordingPeer {
  // Guards frames, which the peer's handler fills while the test polls.
  std::mutex mu;
  std::vector<WireFrame> frames;
  // Declared last on purpose of lifetime: the handler uses mu and frames, so they must be built
  // before the server and destroyed after it.
  RawServer raw{[this](RawConn& conn) {
    conn.AcceptWebSocket(conn.ReadHead());
    while (auto f = readWireFrame(conn)) {
      {
        std::lock_guard lk(mu);
        frames.push_back(*f);
      }
      if (f->opcode == 8) {
        conn.WriteFrame(8, f->payload.substr(0, 2));
        break;
      }
    }
    conn.Close();
  }};

  // Polls for up to 3 seconds and returns a copy. On a timeout it returns what has arrived so far,
  // and the caller's check of the frame count then fails.
  std::vector<WireFrame> WaitForClose() {
    for (int i = 0; i < 300; ++i) {
      {
        std::lock_guard lk(mu);
        if (!frames.empty() && frames.back().opcode == 8) return frames;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lk(mu);
    return frames;
  }
};

TEST(WsProtocolTest, InvalidTextIsRefusedAndNothingIsSent) {
  RecordingPeer peer;
  auto client = testing::DirectClient();
  auto ws =
      client->DialWebSocket(Context::Background(), "ws://" + peer.raw.Address() + "/", {}, {});
  ASSERT_TRUE(ws) << ws.error().Message();
  // 0xFF occurs nowhere in UTF-8, E2 82 is a three-byte character missing its last byte, and ED A0
  // 80 encodes the surrogate U+D800, which UTF-8 forbids.
  for (std::string bad : {"ok \xff", "cut \xe2\x82", "\xed\xa0\x80"}) {
    Error e = (*ws)->WriteText(Context::Background(), bad);
    EXPECT_EQ(e.Message(), "websocket: write: invalid UTF-8 in text message");
  }
  // The connection stays usable, and the same bytes go as binary.
  EXPECT_FALSE((*ws)->WriteText(Context::Background(), "caf\xc3\xa9"));
  EXPECT_FALSE((*ws)->WriteBinary(Context::Background(), std::string_view("ok \xff")));
  EXPECT_FALSE((*ws)->Close(kCloseNormal, ""));
  auto frames = peer.WaitForClose();
  // One text, one binary and the close frame. Anything sent for the refused strings would raise
  // the count.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].opcode, 1);
  EXPECT_EQ(frames[0].payload, "caf\xc3\xa9");
  EXPECT_EQ(frames[1].opcode, 2);
  EXPECT_EQ(frames[1].payload, "ok \xff");
}

// The rows sit on both sides of the borders: 999 and 1000, 1014 and 1015, 2999 and 3000, 4999 and
// 5000. 1004, 1005 and 1006 are refused although their neighbours may be sent.
TEST(WsProtocolTest, CloseCodesThatMayBeSent) {
  struct Case {
    int code;
    bool may;
  } cases[] = {
      {-1, false},   {0, false},    {999, false}, {1000, true}, {1003, true},  {1004, false},
      {1005, false}, {1006, false}, {1007, true}, {1011, true}, {1014, true},  {1015, false},
      {1016, false}, {2999, false}, {3000, true}, {4999, true}, {5000, false}, {65535, false},
  };
  for (const auto& c : cases) EXPECT_EQ(CloseCodeMaySend(c.code), c.may) << c.code;
}

TEST(WsProtocolTest, CloseReasonIsCutOnACharacterBoundary) {
  // A control frame carries at most 125 bytes and the code takes two, leaving 123 for the reason.
  // After 121 letters two bytes remain: a two-byte character fits, a three-byte one is dropped
  // whole.
  const std::string a121(121, 'a');
  struct Case {
    const char* name;
    std::string reason;
    std::string want;
  } cases[] = {
      {"fits", "bye", "bye"},
      {"exactly the limit", a121 + "bb", a121 + "bb"},
      {"ASCII over the limit", std::string(200, 'x'), std::string(123, 'x')},
      {"two-byte character across the limit", a121 + "b\xc3\xa9", a121 + "b"},
      {"three-byte character across the limit", a121 + "\xe2\x82\xac", a121},
      {"four-byte character across the limit", a121 + "b\xf0\x9f\x98\x80", a121 + "b"},
      {"character ending at the limit", a121 + "\xc3\xa9zz", a121 + "\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(CutCloseReason(c.reason), c.want) << c.name;
}

TEST(WsProtocolTest, CloseRefusesCodesItMayNotSendAndCutsTheReason) {
  RecordingPeer peer;
  auto client = testing::DirectClient();
  auto ws =
      client->DialWebSocket(Context::Background(), "ws://" + peer.raw.Address() + "/", {}, {});
  ASSERT_TRUE(ws) << ws.error().Message();
  // A refused code must leave the connection as it was, so the same socket is used for every code
  // and then for a normal message.
  for (int code : {999, kCloseNoStatus, kCloseAbnormal, kCloseTlsHandshake, 2000, 5000}) {
    EXPECT_EQ((*ws)->Close(code, "x").Message(),
              "websocket: close code " + std::to_string(code) + " may not be sent");
  }
  // Nothing was sent and the connection is still open.
  ASSERT_FALSE((*ws)->WriteText(Context::Background(), "still open"));
  // 122 + 2 = 124 bytes, one over the limit. Cutting at 123 would split the last character, so 122
  // letters are left.
  std::string reason = std::string(122, 'r') + "\xc3\xa9";
  EXPECT_FALSE((*ws)->Close(4000, reason));
  auto frames = peer.WaitForClose();
  // Just the message and the accepted close: none of the refused calls put a frame on the wire.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].payload, "still open");
  EXPECT_EQ(closeCodeOf(frames[1]), 4000);
  EXPECT_EQ(frames[1].payload.substr(2), std::string(122, 'r'));
}

// The bytes of a frame header; `masked` adds a zero key.
std::string header(uint8_t first, uint64_t len, bool masked = false, int lengthBytes = -1) {
  std::string h(1, static_cast<char>(first));
  uint8_t m = masked ? 0x80 : 0;
  // Without an explicit lengthBytes the shortest form is used: 5 fits in the second byte, 300
  // takes two more and 70000 takes eight. Passing 8 forces the long form even for a small length.
  if (lengthBytes < 0) lengthBytes = len < 126 ? 0 : len <= 0xFFFF ? 2 : 8;
  if (lengthBytes == 0) {
    h += static_cast<char>(m | len);
  } else {
    h += static_cast<char>(m | (lengthBytes == 2 ? 126 : 127));
    // High byte first, so 300 in two bytes is written as 0x01 0x2C.
    for (int i = lengthBytes - 1; i >= 0; --i) h += static_cast<char>(len >> (8 * i));
  }
  // A zero key leaves a masked payload equal to its plain bytes, so the tests can append it
  // unchanged.
  if (masked) h += std::string(4, '\0');
  return h;
}

TEST(WsProtocolTest, LengthGuardFindsOnlyATopBitLength) {
  const std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n";
  const uint64_t kTop = uint64_t{1} << 63;
  // Payloads that would read as such a header if they were not skipped.
  const std::string lookalike = header(0x82, kTop | 5, false, 8);
  // Goes through each length form, a masked frame and two empty ones. A guard that miscounts a
  // single frame would lose its place and take payload bytes for a header.
  const std::string frames = header(0x81, 5) + "hello" + header(0x82, 300) + std::string(300, 'p') +
                             header(0x82, lookalike.size()) + lookalike +
                             header(0x82, 70000, true) + std::string(70000, '\x7f') +
                             header(0x89, 0) + header(0x82, 0, false, 8);
  struct Case {
    const char* name;
    bool headFirst;
    std::string stream;
    size_t badAt;  // where the bad length starts; npos: none
  } cases[] = {
      {"valid frames after the head", true, head + frames, std::string::npos},
      {"valid frames, no head", false, frames, std::string::npos},
      {"top bit after the head", true, head + frames + header(0x82, kTop | 1, false, 8),
       head.size() + frames.size() + 2},
      {"top bit, masked, no head", false, frames + header(0x82, ~uint64_t{0}, true, 8) + "zzzz",
       frames.size() + 2},
  };
  for (const auto& c : cases) {
    // Chunks of one byte split every header at each possible point, while the last size passes the
    // whole stream at once. The guard has to carry its position from one Scan to the next.
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{7}, size_t{4096}, c.stream.size()}) {
      SCOPED_TRACE(std::string(c.name) + ", chunks of " + std::to_string(chunk));
      // Tells the guard whether to skip an HTTP head first or to expect a frame at the first byte.
      LengthGuard guard(c.headFirst);
      std::string out = c.stream;
      auto* p = reinterpret_cast<uint8_t*>(out.data());
      for (size_t at = 0; at < out.size(); at += chunk) {
        guard.Scan(p + at, std::min(chunk, out.size() - at));
      }
      std::string want = c.stream;
      // Scan works in place: the eight length bytes, two past the start of the bad header, must
      // become zero and all others stay as they were. In one-byte chunks it must act on the first
      // length byte, where the top bit lies.
      if (c.badAt != std::string::npos) want.replace(c.badAt, 8, std::string(8, '\0'));
      EXPECT_EQ(guard.Tripped(), c.badAt != std::string::npos);
      // Compared as a bool, so a mismatch does not print two streams of over 70000 bytes.
      EXPECT_TRUE(out == want);
    }
  }
}

TEST(WsProtocolTest, ATopBitLengthIsAProtocolError) {
  // The two lengths lie on either side of the protocol's limit. 2^63 + 10 is malformed and closes
  // with 1002; 2^63 - 1 is well formed but far over the read limit, so it closes with 1009.
  struct Case {
    const char* name;
    uint64_t length;
    std::string want;
    int peerCode;
  } cases[] = {
      {"top bit set", (uint64_t{1} << 63) | 10,
       "websocket: protocol error: a frame's 64-bit length has its top bit set", 1002},
      {"largest allowed", (uint64_t{1} << 63) - 1,
       "websocket: read limit exceeded: a message is over 100000 bytes", 1009},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written by the peer's handler and polled by the test; 0 means that no close frame has been
    // seen yet.
    std::atomic<int> peerClose{0};
    uint64_t length = c.length;
    RawServer raw([&, length](RawConn& conn) {
      conn.AcceptWebSocket(conn.ReadHead());
      conn.WriteFrame(2, std::string(300, 'a'));
      conn.WriteFrame(2, std::string(70000, 'b'));
      // The header in two writes, so that it arrives in two receives.
      std::string h = header(0x82, length, false, 8);
      // The first three bytes are the two fixed ones and the first length byte, which holds the
      // top bit. The other seven follow 50 ms later.
      conn.Write(h.substr(0, 3));
      conn.Sleep(50ms);
      conn.Write(h.substr(3));
      if (auto f = readWireFrame(conn); f && f->opcode == 8) {
        peerClose = closeCodeOf(*f);
        conn.WriteFrame(8, f->payload.substr(0, 2));
      }
      conn.Close();
    });
    auto client = testing::DirectClient();
    auto ws = client->DialWebSocket(Context::Background(), "ws://" + raw.Address() + "/", {},
                                    {.readLimit = 100000, .closeTimeout = 1s});
    ASSERT_TRUE(ws) << ws.error().Message();
    // Both messages are below the 100000-byte limit and came before the bad header, so they must
    // still be delivered in order.
    for (size_t size : {size_t{300}, size_t{70000}}) {
      auto m = (*ws)->Read(Context::Background());
      ASSERT_TRUE(m) << m.error().Message();
      EXPECT_EQ(m->data.size(), size);
    }
    auto m = (*ws)->Read(Context::Background());
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Message(), c.want);
    // The error can reach the reader before the peer has recorded the close frame, so this waits
    // up to 2 seconds for the code.
    for (int i = 0; i < 200 && peerClose == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(peerClose.load(), c.peerCode);
    (void)(*ws)->Close(kCloseNormal, "");
  }
}

}  // namespace
}  // namespace orv::net
