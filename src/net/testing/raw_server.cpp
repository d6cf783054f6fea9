/*
 * Runs a test's script against raw loopback connections, each on its own thread, with blocking
 * calls throughout; the io_context is never run. Reads go through a per-connection buffer, so
 * bytes that arrive behind a request head or frame wait for the next read call. On top of that sit
 * helpers for HTTP headers, WebSocket frames and tunnelling to another local port. The destructor
 * sets a stop flag, shuts the sockets down, wakes sleepers and the accept call, and then joins the
 * threads.
 */
#include "net/testing/raw_server.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <boost/asio.hpp>
#include <chrono>
#include <condition_variable>

#include "base/text.h"

namespace orv::net::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// `mu` guards the stop flag and both lists while the accept thread runs; `cv` wakes scripts
// waiting in Sleep.
struct RawServer::State {
  asio::io_context io;
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::vector<std::shared_ptr<RawConn::Impl>> conns;
  std::vector<std::thread> threads;
};

struct RawConn::Impl {
  explicit Impl(tcp::socket s, RawServer::State* st) : sock(std::move(s)), state(st) {}
  tcp::socket sock;
  // A plain pointer, because State owns the connections through `conns` and a shared one would
  // form a cycle. The server joins the script threads before it lets go of State.
  RawServer::State* state;
  std::string pending;  // read past what a caller took
};

// Computes the handshake answer: SHA-1 of the key plus the protocol's fixed string, in Base64. The
// 20-byte digest gives 28 characters, and EVP_EncodeBlock's count leaves out the terminating zero
// it also writes.
std::string WebSocketAccept(const std::string& key) {
  std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

// Returns everything up to and including the blank line and keeps the rest: after "GET /
// HTTP/1.1\r\n\r\nabc", "abc" stays in `pending`. A stream that ends or fails first gives an empty
// string.
std::string RawConn::ReadHead() {
  for (;;) {
    auto end = impl_->pending.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::string head = impl_->pending.substr(0, end + 4);
      impl_->pending.erase(0, end + 4);
      return head;
    }
    char buf[4096];
    boost::system::error_code ec;
    size_t n = impl_->sock.read_some(asio::buffer(buf), ec);
    if (ec) return "";
    impl_->pending.append(buf, n);
  }
}

// A result shorter than `n` is how callers learn that the stream ended or failed.
std::string RawConn::ReadExactly(size_t n) {
  while (impl_->pending.size() < n) {
    char buf[4096];
    boost::system::error_code ec;
    size_t got = impl_->sock.read_some(asio::buffer(buf), ec);
    if (ec) break;
    impl_->pending.append(buf, got);
  }
  size_t take = std::min(n, impl_->pending.size());
  std::string out = impl_->pending.substr(0, take);
  impl_->pending.erase(0, take);
  return out;
}

// `max` stops further reading but does not trim the result: the last read may carry it past the
// limit by up to 4095 bytes.
std::string RawConn::ReadToEof(size_t max) {
  while (impl_->pending.size() < max) {
    char buf[4096];
    boost::system::error_code ec;
    size_t got = impl_->sock.read_some(asio::buffer(buf), ec);
    if (ec) break;
    impl_->pending.append(buf, got);
  }
  std::string out = std::move(impl_->pending);
  impl_->pending.clear();
  return out;
}

// Discards input until the stream ends or fails and returns its size, counting bytes already
// buffered.
size_t RawConn::Drain() {
  size_t total = impl_->pending.size();
  impl_->pending.clear();
  char buf[65536];
  for (;;) {
    boost::system::error_code ec;
    size_t n = impl_->sock.read_some(asio::buffer(buf), ec);
    if (ec) return total;
    total += n;
  }
}

bool RawConn::Write(std::string_view data) {
  boost::system::error_code ec;
  asio::write(impl_->sock, asio::buffer(data.data(), data.size()), ec);
  return !ec;
}

void RawConn::ShutdownWrite() {
  boost::system::error_code ec;
  impl_->sock.shutdown(tcp::socket::shutdown_send, ec);
}

void RawConn::Close() {
  boost::system::error_code ec;
  impl_->sock.shutdown(tcp::socket::shutdown_both, ec);
  impl_->sock.close(ec);
}

bool RawConn::Sleep(std::chrono::milliseconds d) {
  std::unique_lock lk(impl_->state->mu);
  // wait_for returns the predicate's value, so Sleep is true after the full time and false as soon
  // as the server is stopping.
  return !impl_->state->cv.wait_for(lk, d, [&] { return impl_->state->stopping; });
}

std::string RawConn::HeaderOf(const std::string& head, const std::string& name) {
  size_t pos = 0;
  while (pos < head.size()) {
    size_t eol = head.find("\r\n", pos);
    if (eol == std::string::npos) break;
    std::string line = head.substr(pos, eol - pos);
    pos = eol + 2;
    auto colon = line.find(':');
    if (colon != std::string::npos && EqualFold(line.substr(0, colon), name)) {
      return std::string(TrimSpace(line.substr(colon + 1)));
    }
  }
  return "";
}

bool RawConn::AcceptWebSocket(const std::string& head) {
  std::string key = HeaderOf(head, "Sec-WebSocket-Key");
  return Write(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      WebSocketAccept(key) + "\r\n\r\n");
}

// Builds an unmasked frame, as a server sends. The length takes the shortest form: 5 bytes give
// the single byte 5, 300 give 126, 1, 44 (256 + 44), and anything above 65535 gives 127 and eight
// bytes, highest first.
bool RawConn::WriteFrame(int opcode, std::string_view payload, bool fin) {
  std::string f;
  f += static_cast<char>((fin ? 0x80 : 0) | (opcode & 0x0f));
  size_t n = payload.size();
  if (n < 126) {
    f += static_cast<char>(n);
  } else if (n <= 0xffff) {
    f += static_cast<char>(126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xff);
  } else {
    f += static_cast<char>(127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((n >> (8 * i)) & 0xff);
  }
  f += payload;
  return Write(f);
}

// Reads one frame, masked or not, and returns nothing if the stream ends inside it. Fragments are
// not joined; the caller sees `fin` and `opcode` as sent.
std::optional<RawConn::Frame> RawConn::ReadFrame() {
  std::string h = ReadExactly(2);
  if (h.size() < 2) return std::nullopt;
  Frame fr;
  fr.fin = (h[0] & 0x80) != 0;
  fr.opcode = h[0] & 0x0f;
  bool masked = (h[1] & 0x80) != 0;
  uint64_t len = static_cast<unsigned char>(h[1]) & 0x7f;
  if (len == 126) {
    std::string e = ReadExactly(2);
    if (e.size() < 2) return std::nullopt;
    // The casts matter where char is signed: a byte of 0x80 or more would otherwise be
    // sign-extended and spoil the length.
    len = (static_cast<unsigned char>(e[0]) << 8) | static_cast<unsigned char>(e[1]);
  } else if (len == 127) {
    std::string e = ReadExactly(8);
    if (e.size() < 8) return std::nullopt;
    len = 0;
    for (char c : e) len = (len << 8) | static_cast<unsigned char>(c);
  }
  std::string mask = masked ? ReadExactly(4) : "";
  fr.payload = ReadExactly(static_cast<size_t>(len));
  // A stream that ends within the mask leaves the payload short as well, so this check also keeps
  // the loop below from indexing a missing mask byte.
  if (fr.payload.size() < len) return std::nullopt;
  if (masked) {
    for (size_t i = 0; i < fr.payload.size(); ++i) fr.payload[i] ^= mask[i % 4];
  }
  return fr;
}

// Connects to a local port and copies both ways until either direction ends: this thread carries
// client to upstream, `back` carries the reverse. Each loop shuts down the socket the other one
// reads from, so neither stays blocked and the join returns. False means the connection could not
// be made.
bool RawConn::Splice(int port, const std::string& first) {
  tcp::socket up(impl_->sock.get_executor());
  boost::system::error_code ec;
  up.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)),
             ec);
  if (ec) return false;
  // Bytes the client sent behind its head are already in `pending` and must go out before anything
  // newly read.
  asio::write(up, asio::buffer(first + impl_->pending), ec);
  impl_->pending.clear();
  std::thread back([&] {
    char buf[16384];
    for (;;) {
      boost::system::error_code e;
      size_t n = up.read_some(asio::buffer(buf), e);
      if (e || !Write(std::string_view(buf, n))) break;
    }
    boost::system::error_code ignored;
    impl_->sock.shutdown(tcp::socket::shutdown_both, ignored);
  });
  char buf[16384];
  for (;;) {
    boost::system::error_code e;
    size_t n = impl_->sock.read_some(asio::buffer(buf), e);
    if (e) break;
    asio::write(up, asio::buffer(buf, n), e);
    if (e) break;
  }
  up.shutdown(tcp::socket::shutdown_both, ec);
  back.join();
  return true;
}

RawServer::RawServer(Script script) : state_(std::make_shared<State>()) {
  tcp::acceptor acc(state_->io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // The port is known, and the socket already listening, before the thread starts, so clients may
  // connect as soon as the constructor returns.
  port_ = acc.local_endpoint().port();
  acceptThread_ = std::thread([this, acc = std::move(acc), script]() mutable {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s(state_->io);
      acc.accept(s, ec);
      // The stop flag is checked under the lock the destructor sets it with. A connection is
      // therefore either listed in time to be shut down there, or dropped here without starting a
      // script.
      std::lock_guard lk(state_->mu);
      if (state_->stopping) return;
      if (ec) continue;
      ++accepted_;
      auto impl = std::make_shared<RawConn::Impl>(std::move(s), state_.get());
      state_->conns.push_back(impl);
      state_->threads.emplace_back([impl, script] {
        RawConn c(impl);
        script(c);
      });
    }
  });
}

RawServer::~RawServer() {
  {
    std::lock_guard lk(state_->mu);
    state_->stopping = true;
    for (auto& c : state_->conns) {
      boost::system::error_code ec;
      // Shutting down ends a script's blocked read or write, which lets its thread finish.
      c->sock.shutdown(tcp::socket::shutdown_both, ec);
    }
  }
  state_->cv.notify_all();
  {
    // Wake the blocked accept.
    boost::system::error_code ec;
    tcp::socket s(state_->io);
    s.connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)), ec);
    acceptThread_.join();
  }
  // With the accept thread gone the list no longer grows, so no lock is needed. Holding it would
  // deadlock with a script that has to reacquire `mu` to leave Sleep.
  for (auto& t : state_->threads) t.join();
}

}  // namespace orv::net::testing
