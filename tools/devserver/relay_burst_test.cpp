// The relay's frame path under load: bursts switched in order to several receivers, and a member
// that reads nothing losing frames (counted) in bounded memory while the others get everything.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "devserver/testing/harness.h"

namespace orv::devserver {
namespace {

using testing::EthFrame;
using testing::Harness;
using testing::kBroadcast;
using testing::LabOptions;
using testing::ReadControl;
using testing::ReadFrame;

const std::string kSender = "02:aa:00:00:00:01";

// Enrolled members, each connected and past its first peer list.
std::vector<std::shared_ptr<net::WebSocket>> connect(Harness& h, int n,
                                                     std::vector<std::string>* ids) {
  std::vector<std::shared_ptr<net::WebSocket>> ws;
  for (int i = 0; i < n; ++i) {
    std::string name(1, static_cast<char>('a' + i));
    auto node = h.Enroll("lab-code", name, "win-" + name);
    ids->push_back(node.NodeID);
    ws.push_back(h.RelayReady(node.NodeToken));
    EXPECT_NE(ws.back(), nullptr);
  }
  return ws;
}

uint64_t frames(Harness& h, const std::string& node, const char* key) {
  return h.AdminNode(node)["frames"][key].get<uint64_t>();
}

// The admin counters settle just after the peer has the frames.
uint64_t settled(Harness& h, const std::string& node, const char* key, uint64_t want) {
  uint64_t v = 0;
  for (int i = 0; i < 200 && (v = frames(h, node, key)) != want; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return v;
}

// A frame whose payload names its sequence number, of a size that varies with it (714-1518 bytes).
std::string numbered(int seq) {
  std::string p = std::to_string(seq) + ":";
  p.resize(700 + static_cast<size_t>(seq * 37 % 805), 'p');
  return EthFrame(kBroadcast, kSender, p);
}

// Reads binary messages, skipping peer lists, until `n` frames arrived; each must be numbered(i).
void expectInOrder(net::WebSocket& ws, int n, const std::string& who) {
  for (int i = 0; i < n; ++i) {
    auto f = ReadFrame(ws);
    ASSERT_TRUE(f.has_value()) << who << ": frame " << i << " missing";
    ASSERT_EQ(*f, numbered(i)) << who << ": frame " << i;
  }
}

long residentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST(RelayBurstTest, ABurstReachesEveryReceiverInOrder) {
  // A backlog as large as the burst, which is sent before anyone reads: none may be lost. The
  // burst (9 MB) is more than the receivers' sockets take (a few megabytes at most while nothing
  // is read), so much of it waits in each receiver's backlog and must come out after what went
  // straight into the connection.
  constexpr int kFrames = 8192;
  Options o = LabOptions();
  o.queueFrames = kFrames;
  Harness h(o);
  std::vector<std::string> ids;
  auto ws = connect(h, 3, &ids);
  ASSERT_EQ(ws.size(), 3u);
  uint64_t bytes = 0;
  for (int i = 0; i < kFrames; ++i) {
    auto f = numbered(i);
    bytes += f.size();
    ASSERT_FALSE(ws[0]->WriteBinary(Context::Background(), f));
  }
  std::vector<std::thread> readers;
  for (int r = 1; r < 3; ++r) {
    readers.emplace_back([&, r] { expectInOrder(*ws[r], kFrames, "receiver " + ids[r]); });
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(settled(h, ids[0], "in", kFrames), uint64_t(kFrames));
  EXPECT_EQ(frames(h, ids[0], "bytesIn"), bytes);
  EXPECT_EQ(frames(h, ids[0], "out"), 0u);  // nothing came back to the sender
  for (int r = 1; r < 3; ++r) {
    EXPECT_EQ(settled(h, ids[r], "out", kFrames), uint64_t(kFrames)) << ids[r];
    EXPECT_EQ(frames(h, ids[r], "bytesOut"), bytes) << ids[r];
    EXPECT_EQ(frames(h, ids[r], "dropped"), 0u) << ids[r];
  }
  // Nothing more than the burst arrives.
  auto extra = ReadFrame(*ws[1], std::chrono::milliseconds(200));
  EXPECT_FALSE(extra.has_value());
}

TEST(RelayBurstTest, AReceiverThatReadsNothingLosesFramesInBoundedMemory) {
  Harness h(LabOptions());
  std::vector<std::string> ids;
  auto ws = connect(h, 4, &ids);
  ASSERT_EQ(ws.size(), 4u);
  // D never reads. A sends bursts that B and C read in full before the next; D's share is far
  // more than its backlog and socket buffers take, so most of it must be dropped, not kept.
  constexpr int kBursts = 300, kBurst = 128;
  constexpr int kTotal = kBursts * kBurst;
  std::string payload(1400, 'x');
  long before = residentKiB();
  long peak = before;
  for (int burst = 0; burst < kBursts; ++burst) {
    for (int i = 0; i < kBurst; ++i) {
      std::string p = std::to_string(burst * kBurst + i) + ":" + payload;
      ASSERT_FALSE(ws[0]->WriteBinary(Context::Background(), EthFrame(kBroadcast, kSender, p)));
    }
    for (int r = 1; r <= 2; ++r) {
      for (int i = 0; i < kBurst; ++i) {
        auto f = ReadFrame(*ws[r]);
        ASSERT_TRUE(f.has_value()) << ids[r] << ": frame " << burst * kBurst + i;
        ASSERT_EQ(f->substr(14, f->find(':') - 14), std::to_string(burst * kBurst + i));
      }
    }
    peak = std::max(peak, residentKiB());
  }
  for (int r = 1; r <= 2; ++r) {
    EXPECT_EQ(settled(h, ids[r], "out", kTotal), uint64_t(kTotal)) << ids[r];
    EXPECT_EQ(frames(h, ids[r], "dropped"), 0u) << ids[r];
  }
  uint64_t out = frames(h, ids[3], "out");
  uint64_t dropped = frames(h, ids[3], "dropped");
  // Every frame for D went into its connection, was dropped, or waits in its backlog.
  EXPECT_LE(out + dropped, uint64_t(kTotal));
  EXPECT_GE(out + dropped, uint64_t(kTotal) - h.options().queueFrames);
  EXPECT_GT(dropped, uint64_t(kTotal) / 2);
  // 54 MB went D's way; what the process holds for it stays within a few megabytes.
  EXPECT_LT(peak - before, 24 * 1024) << "resident memory grew by " << (peak - before) << " KiB";
}

}  // namespace
}  // namespace orv::devserver
