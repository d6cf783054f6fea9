// The WebSocket reader a client runs on a server's bytes: Beast's websocket stream over our
// batching layer (BatchStream, with its length guard), given the server's answer to the opening
// handshake and then the input as the server's frames, in pieces of random sizes (the first byte
// seeds them). Reading ends by itself, and the messages it hands out never hold more bytes than it
// was given.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>
#include <memory>
#include <string>

#include "fuzz_check.h"
#include "net/ws_stream.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

namespace fuzzws {

// The server's side of the connection, in memory: reads hand out the answer to the handshake the
// client wrote and then the input; writes are kept and otherwise ignored.
class MemStream {
 public:
  using executor_type = asio::any_io_executor;

  MemStream(asio::io_context& io, std::string_view input, uint8_t seed)
      : ex_(io.get_executor()), input_(input), pieces_(seed, 4096) {}

  executor_type get_executor() { return ex_; }
  // The connection is closed: nothing more arrives.
  void Close() { closed_ = true; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, size_t)>(
        [this](auto handler, const Buffers& bufs) {
          if (!answered_) answer();
          error_code ec;
          size_t n = 0;
          if (closed_ || pos_ >= feed_.size()) {
            ec = asio::error::eof;
          } else {
            n = std::min({pieces_.Next(), feed_.size() - pos_, asio::buffer_size(bufs)});
            n = asio::buffer_copy(bufs, asio::buffer(feed_.data() + pos_, n));
            pos_ += n;
          }
          auto ex = asio::get_associated_executor(handler, ex_);
          asio::post(ex, asio::append(std::move(handler), ec, n));
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, size_t)>(
        [this](auto handler, const Buffers& bufs) {
          size_t n = asio::buffer_size(bufs);
          std::string chunk(n, '\0');
          asio::buffer_copy(asio::buffer(chunk), bufs);
          written_ += chunk;
          auto ex = asio::get_associated_executor(handler, ex_);
          asio::post(ex, asio::append(std::move(handler), error_code(), n));
        },
        token, buffers);
  }

 private:
  void answer() {
    answered_ = true;
    std::string key;
    constexpr std::string_view kKey = "Sec-WebSocket-Key: ";
    if (auto at = written_.find(kKey); at != std::string::npos) {
      at += kKey.size();
      key = written_.substr(at, written_.find("\r\n", at) - at);
    }
    websocket::detail::sec_ws_accept_type accept;
    websocket::detail::make_sec_ws_accept(accept, key);
    feed_ =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        std::string(accept.data(), accept.size()) + "\r\n\r\n";
    head_ = feed_.size();
    feed_ += input_;
  }

  executor_type ex_;
  std::string input_;
  orv::fuzz::Pieces pieces_;
  std::string written_;
  std::string feed_;
  size_t head_ = 0;
  size_t pos_ = 0;
  bool answered_ = false;
  bool closed_ = false;
};

template <class Handler>
void async_teardown(beast::role_type, MemStream& s, Handler&& handler) {
  asio::post(s.get_executor(), asio::append(std::forward<Handler>(handler), error_code()));
}

inline void teardown(beast::role_type, MemStream&, error_code& ec) { ec = {}; }

inline void beast_close_socket(MemStream& s) { s.Close(); }

}  // namespace fuzzws

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  asio::io_context io;
  auto owner = std::make_shared<int>(0);
  using Batch = orv::net::BatchStream<fuzzws::MemStream>;
  websocket::stream<Batch> ws(
      Batch(fuzzws::MemStream(io, orv::fuzz::AsText(data + 1, size - 1), data[0])));
  ws.next_layer().SetOwner(owner, nullptr);
  ws.next_layer().GuardLengths(true);
  ws.read_message_max(1 << 20);

  const size_t given = size - 1;
  size_t handedOut = 0;
  bool opened = false;
  bool ended = false;
  beast::flat_buffer buf;
  websocket::response_type res;
  std::function<void()> readNext = [&] {
    ws.async_read(buf, [&](const error_code& ec, size_t n) {
      if (ec) {
        ended = true;
        return;
      }
      FUZZ_CHECK(n == buf.size());
      handedOut += n;
      FUZZ_CHECK(handedOut <= given);
      buf.consume(buf.size());
      readNext();
    });
  };
  ws.async_handshake(res, "example.test", "/api/v1/stream", [&](const error_code& ec) {
    FUZZ_CHECK(!ec);  // the answer is always right
    opened = true;
    readNext();
  });
  io.run();
  FUZZ_CHECK(opened && ended);
  return 0;
}
