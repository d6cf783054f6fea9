// A scripted TCP server for tests: each connection runs a test-written script with blocking
// reads and writes, so a test can answer with anything (slow or missing headers, malformed or
// endless bodies, a hand-made WebSocket that never answers pings, oversize or invalid frames).
// Listens on 127.0.0.1; the destructor drops every connection and joins every thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orv::net::testing {

class RawConn {
 public:
  struct Impl;
  explicit RawConn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  // Reads up to and including the blank line ending a request or response head; "" on EOF.
  std::string ReadHead();
  // Reads exactly n bytes (fewer on EOF).
  std::string ReadExactly(size_t n);
  // Reads until EOF or `max` bytes.
  std::string ReadToEof(size_t max = 1u << 20);
  // Reads and discards until EOF, without allocating; returns the byte count.
  size_t Drain();
  bool Write(std::string_view data);
  void ShutdownWrite();
  void Close();
  // Sleeps up to d, returning early (false) when the server is stopping.
  bool Sleep(std::chrono::milliseconds d);

  // Answers a WebSocket upgrade request head with 101 and the right accept key.
  bool AcceptWebSocket(const std::string& head);
  // Writes one unmasked frame (as a server does).
  bool WriteFrame(int opcode, std::string_view payload, bool fin = true);
  struct Frame {
    int opcode = 0;
    bool fin = true;
    std::string payload;
  };
  // Reads one frame, unmasking it; nullopt on EOF.
  std::optional<Frame> ReadFrame();

  std::string HeaderOf(const std::string& head, const std::string& name);

  // Connects to 127.0.0.1:port, sends `first` and whatever this connection had read ahead, then
  // copies bytes both ways until either side ends. False when the upstream cannot be reached.
  bool Splice(int port, const std::string& first);

 private:
  std::shared_ptr<Impl> impl_;
};

class RawServer {
 public:
  using Script = std::function<void(RawConn&)>;
  explicit RawServer(Script script);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int Accepted() const { return accepted_.load(); }

  struct State;

 private:
  std::shared_ptr<State> state_;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread acceptThread_;
};

// "258EAFA5-…" accept key for a Sec-WebSocket-Key.
std::string WebSocketAccept(const std::string& key);

}  // namespace orv::net::testing
