// Counts heap allocations per binary WebSocket message written by the client on the steady path,
// and prints the write rate. The peer is a raw socket that discards what it reads (it allocates
// nothing), so every allocation counted belongs to the client: the writing thread and the
// client's I/O thread.
//
//   orv_net_bench_ws_alloc [messages] [bytes]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "net/http.h"
#include "net/testing/raw_server.h"
#include "net/websocket.h"

namespace {
std::atomic<long> gAllocations{0};
std::atomic<bool> gCounting{false};
}  // namespace

void* operator new(std::size_t n) {
  if (gCounting.load(std::memory_order_relaxed))
    gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

int main(int argc, char** argv) {
  using namespace orv;
  long messages = argc > 1 ? std::atol(argv[1]) : 20000;
  size_t bytes = argc > 2 ? static_cast<size_t>(std::atol(argv[2])) : 1400;

  net::testing::RawServer sink([](net::testing::RawConn& c) {
    c.AcceptWebSocket(c.ReadHead());
    c.Drain();
  });
  net::HttpOptions opts;
  opts.proxy = net::ProxyConfig{};
  auto client = net::HttpClient::New(opts);
  if (!client) {
    std::fprintf(stderr, "client: %s\n", client.error().Message().c_str());
    return 1;
  }
  auto ws = (*client)->DialWebSocket(Context::Background(), "ws://" + sink.Address() + "/", {}, {});
  if (!ws) {
    std::fprintf(stderr, "dial: %s\n", ws.error().Message().c_str());
    return 1;
  }
  std::vector<std::uint8_t> frame(bytes, 0x5a);
  Context ctx = Context::Background();
  for (int i = 0; i < 2000; ++i) {
    if (Error e = (*ws)->WriteBinary(ctx, frame)) {
      std::fprintf(stderr, "write: %s\n", e.Message().c_str());
      return 1;
    }
  }
  gCounting = true;
  auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < messages; ++i) {
    if (Error e = (*ws)->WriteBinary(ctx, frame)) {
      std::fprintf(stderr, "write: %s\n", e.Message().c_str());
      return 1;
    }
  }
  auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  gCounting = false;
  long allocs = gAllocations.load();
  std::printf("messages: %ld of %zu bytes\n", messages, bytes);
  std::printf("allocations: %ld (%.3f per message)\n", allocs,
              static_cast<double>(allocs) / static_cast<double>(messages));
  std::printf("rate: %.0f messages/s, %.1f MB/s\n", static_cast<double>(messages) / took,
              static_cast<double>(messages) * static_cast<double>(bytes) / took / 1e6);
  (void)(*ws)->Close(net::kCloseNormal, "");
  return 0;
}
