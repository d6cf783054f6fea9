// A stand-in for an SSH server in the end-to-end tests: it listens on the given address, greets
// each connection with an SSH-style banner line and echoes every byte back until the peer closes.
// Each accepted connection is reported on standard output as one line "accepted <peer>".
// Usage: orvmesh-e2e-echo ADDRESS (for example 127.0.0.1:22). Runs until killed.
#include <cstdio>
#include <string_view>
#include <thread>

#include "net/tcp.h"

namespace {

void serve(std::unique_ptr<orv::net::TcpConn> c) {
  const orv::Context bg = orv::Context::Background();
  if (c->Write(bg, std::string_view("SSH-2.0-lab-echo\r\n"))) return;
  uint8_t buf[4096];
  for (;;) {
    auto n = c->Read(bg, buf);
    if (!n || c->Write(bg, std::span<const uint8_t>(buf, *n))) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: orvmesh-e2e-echo ADDRESS\n");
    return 2;
  }
  auto l = orv::net::ListenTCP(argv[1]);
  if (!l) {
    std::fprintf(stderr, "error: %s\n", l.error().Message().c_str());
    return 1;
  }
  std::printf("listening %s\n", (*l)->Address().c_str());
  std::fflush(stdout);
  for (;;) {
    auto c = (*l)->Accept(orv::Context::Background());
    if (!c) {
      std::fprintf(stderr, "error: %s\n", c.error().Message().c_str());
      return 1;
    }
    std::printf("accepted %s\n", (*c)->RemoteAddress().c_str());
    std::fflush(stdout);
    std::thread(serve, std::move(*c)).detach();
  }
}
