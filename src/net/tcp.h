// Plain TCP connections with a blocking, context-aware API: dialling a numeric address under a time
// limit, reading and writing bytes, closing from any thread; and a small listener for tests and
// local tools. No name lookup, no TLS.
//
// Thread safety: a TcpConn allows one reader and one writer at the same time; Close may be called
// from any thread, any number of times, and ends a blocked Read or Write. A TcpListener allows one
// Accept at a time; its Close, from any thread, ends a blocked Accept. A context that ends
// interrupts a blocked call and closes the connection or listener (a byte stream may have been cut
// short). Each dialled connection and each listener runs its I/O on a thread of its own; accepted
// connections share their listener's.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace orv::net {

// The end of the peer's byte stream ("EOF"), returned bare by TcpConn::Read and recognised by
// identity.
extern const Error ErrEOF;

class TcpConn {
 public:
  class Impl;

  TcpConn(std::shared_ptr<Impl> impl, std::shared_ptr<void> keepAlive);
  // Closes the connection. No Read or Write may be in progress.
  ~TcpConn();
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  // Reads at least one byte into buf. ErrEOF when the peer has closed its side; after Close,
  // "read tcp <local>-><remote>: use of closed network connection".
  [[nodiscard]] Result<size_t> Read(const Context& ctx, std::span<uint8_t> buf);
  // Writes every byte of data.
  [[nodiscard]] Error Write(const Context& ctx, std::span<const uint8_t> data);
  [[nodiscard]] Error Write(const Context& ctx, std::string_view data);
  // Shuts both directions down and releases the socket. Harmless when already closed.
  void Close();

  // "ip:port" of each end.
  std::string LocalAddress() const;
  std::string RemoteAddress() const;

 private:
  std::shared_ptr<void> keepAlive_;  // the I/O thread; released last
  std::shared_ptr<Impl> impl_;
};

// Connects to "ip:port" (IPv6 as "[ip]:port") within `limit` and the context. Errors read like
// "dial tcp 127.0.0.1:22: connect: connection refused" and "dial tcp 127.0.0.1:22: i/o timeout".
[[nodiscard]] Result<std::unique_ptr<TcpConn>> DialTCP(const Context& ctx, std::string_view address,
                                                       Clock::duration limit);

class TcpListener {
 public:
  class Impl;

  TcpListener(std::shared_ptr<Impl> impl, std::shared_ptr<void> keepAlive);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // Waits for the next connection.
  [[nodiscard]] Result<std::unique_ptr<TcpConn>> Accept(const Context& ctx);
  // Stops listening. Harmless when already closed.
  void Close();
  // "ip:port" as bound.
  std::string Address() const;
  int Port() const;

 private:
  std::shared_ptr<void> keepAlive_;
  std::shared_ptr<Impl> impl_;
};

// Listens on "ip:port"; port 0 picks a free one.
[[nodiscard]] Result<std::unique_ptr<TcpListener>> ListenTCP(std::string_view address);

}  // namespace orv::net
