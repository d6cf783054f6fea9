// Relay benchmark: starts a development server in this process, connects two members over the
// loopback interface and streams Ethernet frames from one to the other through the relay.
// Prints, per frame size: the rate the receiver saw with a bounded number of frames in flight
// (no loss), the rate with the sender unpaced (and how many frames the relay dropped), and the
// heap allocations per relayed frame counted in the whole process (sender, relay and receiver
// together) while frames flow.
//
//   orvmesh-devserver-bench [--frames N] [--window W] [--sizes 1514,512,64]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "devserver/devserver.h"
#include "net/http.h"
#include "net/websocket.h"
#include "proto/proto.h"

namespace {
std::atomic<uint64_t> gAllocs{0};
}  // namespace

// Every allocation of the process is counted; the replacements pair malloc with free, which the
// compiler cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace orv;
using Clock = std::chrono::steady_clock;

struct Setup {
  std::unique_ptr<devserver::DevServer> server;
  std::shared_ptr<net::HttpClient> client;
  std::shared_ptr<net::WebSocket> a, b;
  std::string adminUrl;
};

std::string must(Result<net::HttpResponse> r, const char* what) {
  if (!r || r->status >= 300) {
    std::fprintf(stderr, "bench: %s failed: %s\n", what,
                 r ? r->body.c_str() : r.error().Message().c_str());
    std::exit(1);
  }
  return r->body;
}

std::shared_ptr<net::WebSocket> member(Setup& s, const std::string& name) {
  proto::EnrollRequest req;
  req.Protocol = 1;
  req.Invite = "bench";
  req.Name = name;
  req.HWID = "bench-" + name;
  net::HttpRequest hr{"POST", s.server->BaseUrl() + "/api/v1/enroll", {}, proto::Encode(req)};
  auto resp =
      proto::DecodeEnrollResponse(must(s.client->Do(Context::Background(), hr), "enrolling"));
  std::string url = "ws" + s.server->BaseUrl().substr(4) + "/api/v1/stream";
  auto ws =
      s.client->DialWebSocket(Context::Background(), url,
                              {{"Authorization", "Bearer " + resp->NodeToken}}, net::WsOptions{});
  if (!ws) {
    std::fprintf(stderr, "bench: relay dial failed: %s\n", ws.error().Message().c_str());
    std::exit(1);
  }
  return *ws;
}

uint64_t dropsOf(Setup& s, const char* node) {
  net::HttpRequest hr{"GET",
                      s.server->BaseUrl() + "/admin/v1/nodes/" + node,
                      {{"Authorization", "Bearer bench"}},
                      ""};
  auto v = json::Parse(must(s.client->Do(Context::Background(), hr), "reading counters"));
  return (*v)["frames"]["dropped"].get<uint64_t>();
}

struct Run {
  double seconds = 0;
  uint64_t received = 0;
  uint64_t allocs = 0;
};

// Streams `frames` frames of `size` bytes from A to B; with window > 0 the sender keeps at most
// that many frames unreceived.
Run stream(Setup& s, size_t size, uint64_t frames, uint64_t window) {
  std::string frame(size, '\0');
  const unsigned char dst[6] = {0x02, 0xbb, 0, 0, 0, 2}, src[6] = {0x02, 0xaa, 0, 0, 0, 1};
  std::copy(dst, dst + 6, frame.begin());
  std::copy(src, src + 6, frame.begin() + 6);
  frame[12] = static_cast<char>(0x88);
  frame[13] = static_cast<char>(0xb5);
  std::string stop = frame;
  stop[14] = 'S';  // the last frame, sent after the measured ones
  std::atomic<uint64_t> got{0};
  std::atomic<bool> done{false};
  std::thread receiver([&] {
    net::WsMessage msg;
    msg.data.reserve(2048);
    while (!s.b->Read(Context::Background(), msg)) {
      if (msg.type != net::WsMessageType::Binary) continue;
      if (msg.data.size() > 14 && msg.data[14] == 'S') break;
      got.fetch_add(1, std::memory_order_release);
    }
    done = true;
  });
  uint64_t allocs0 = gAllocs.load();
  auto t0 = Clock::now();
  for (uint64_t i = 0; i < frames; ++i) {
    if (window > 0) {
      while (i - got.load(std::memory_order_acquire) >= window) std::this_thread::yield();
    }
    if (s.a->WriteBinary(Context::Background(), frame)) {
      std::fprintf(stderr, "bench: send failed\n");
      std::exit(1);
    }
  }
  // Let what is in flight arrive; frames the relay dropped never will.
  auto settle = Clock::now();
  uint64_t last = got.load();
  while (got.load() < frames && Clock::now() - settle < std::chrono::milliseconds(300)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (got.load() != last) {
      last = got.load();
      settle = Clock::now();
    }
  }
  auto t1 = Clock::now();
  Run r;
  r.allocs = gAllocs.load() - allocs0;
  r.received = got.load();
  r.seconds = std::chrono::duration<double>(t1 - t0).count() -
              (got.load() < frames ? 0.3 : 0.0);  // the final quiet wait is not transfer time
  (void)s.a->WriteBinary(Context::Background(), stop);
  receiver.join();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t frames = 200000, window = 128;
  std::vector<size_t> sizes = {1514, 512, 64};
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string f = argv[i];
    if (f == "--frames") frames = std::stoull(argv[i + 1]);
    if (f == "--window") window = std::stoull(argv[i + 1]);
    if (f == "--sizes") {
      sizes.clear();
      std::string list = argv[i + 1];
      for (size_t at = 0; at < list.size();) {
        size_t comma = list.find(',', at);
        sizes.push_back(std::stoul(list.substr(at, comma - at)));
        at = comma == std::string::npos ? list.size() : comma + 1;
      }
    }
  }
  devserver::Options o;
  o.listen = "127.0.0.1:0";
  o.adminToken = "bench";
  auto seg = devserver::ParseSegmentFlag("id=bench,cidr=10.250.0.0/24,invite=bench,approval=auto");
  o.segments = {*seg};
  Setup s;
  auto server = devserver::DevServer::Start(o, Logger());
  if (!server) {
    std::fprintf(stderr, "bench: %s\n", server.error().Message().c_str());
    return 1;
  }
  s.server = std::move(*server);
  net::HttpOptions ho;
  ho.proxy = net::ProxyConfig{};
  s.client = *net::HttpClient::New(ho);
  s.a = member(s, "a");
  s.b = member(s, "b");
  // Teach the relay B's address (and drain the peer lists).
  {
    std::string hello(60, '\0');
    const unsigned char bc[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
                        src[6] = {0x02, 0xbb, 0, 0, 0, 2};
    std::copy(bc, bc + 6, hello.begin());
    std::copy(src, src + 6, hello.begin() + 6);
    (void)s.b->WriteBinary(Context::Background(), hello);
    net::WsMessage msg;
    while (!s.a->Read(Context::Background(), msg) && msg.type != net::WsMessageType::Binary) {
    }
  }
  std::printf(
      "relay benchmark: one member to one member through orvmesh-devserver over loopback\n");
  std::printf("%8s  %14s %10s  %14s %10s %9s  %12s\n", "frame", "paced fr/s", "Mbit/s",
              "unpaced fr/s", "Mbit/s", "dropped", "allocs/frame");
  for (size_t size : sizes) {
    (void)stream(s, size, std::min<uint64_t>(frames / 10, 20000), window);  // warm-up
    Run paced = stream(s, size, frames, window);
    uint64_t drops0 = dropsOf(s, "node-2");
    Run blast = stream(s, size, frames, 0);
    uint64_t drops = dropsOf(s, "node-2") - drops0;
    auto rate = [](const Run& r) { return r.received / r.seconds; };
    auto mbit = [&](const Run& r) { return rate(r) * static_cast<double>(size) * 8 / 1e6; };
    std::printf("%8zu  %14.0f %10.1f  %14.0f %10.1f %9llu  %12.3f\n", size, rate(paced),
                mbit(paced), rate(blast), mbit(blast), static_cast<unsigned long long>(drops),
                static_cast<double>(paced.allocs) / static_cast<double>(frames));
  }
  (void)s.a->Close(net::kCloseNormal, "");
  (void)s.b->Close(net::kCloseNormal, "");
  s.server->Stop();
  return 0;
}
