#include "net/tcp.h"

#include <fmt/format.h>

#include <charconv>
#include <mutex>

#include "net/io_internal.h"

namespace orv::net {

const Error ErrEOF = Error::New("EOF");

namespace {

Result<tcp::endpoint> parseEndpoint(std::string_view address) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return Fail(Error::New(fmt::format("address {}: missing port in address", address)));
  }
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return Fail(Error::New(fmt::format("address {}: invalid port", address)));
  }
  error_code aec;
  auto ip = asio::ip::make_address(std::string(host), aec);
  if (aec) return Fail(Error::New(fmt::format("address {}: not a numeric IP address", address)));
  return tcp::endpoint(ip, static_cast<unsigned short>(value));
}

}  // namespace

// The socket is touched only on the runtime's thread; callers post work there and wait for it.
class TcpConn::Impl : public std::enable_shared_from_this<TcpConn::Impl> {
 public:
  explicit Impl(asio::io_context& io) : io_(io), sock_(io) {}

  // Called on the runtime's thread once the socket is connected.
  void Connected() {
    error_code ec;
    sock_.set_option(tcp::no_delay(true), ec);
    local_ = EndpointText(sock_.local_endpoint(ec));
    remote_ = EndpointText(sock_.remote_endpoint(ec));
  }

  Result<size_t> Read(const Context& ctx, std::span<uint8_t> buf) {
    std::lock_guard rl(readMu_);
    if (isClosed()) return Fail(closedError("read"));
    if (buf.empty()) return 0;
    readDone_->Reset();
    asio::post(io_, [self = shared_from_this(), buf] {
      self->sock_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                  [self](const error_code& ec, size_t n) {
                                    {
                                      std::lock_guard lk(self->mu_);
                                      self->readEc_ = ec;
                                      self->readN_ = n;
                                    }
                                    self->readDone_->Finish();
                                  });
    });
    Error ctxErr;
    if (readDone_->Wait(ctx, std::nullopt, &ctxErr) != Completion::Outcome::Finished) {
      abort();
      readDone_->WaitFinished();
      return Fail(Wrap(ctxErr, fmt::format("read tcp {}->{}", local_, remote_)));
    }
    std::lock_guard lk(mu_);
    if (!readEc_) return readN_;
    if (readEc_ == asio::error::eof) return Fail(ErrEOF);
    if (closed_) return Fail(closedError("read"));
    return Fail(IoError("read", local_, remote_, readEc_));
  }

  Error Write(const Context& ctx, std::span<const uint8_t> data) {
    std::lock_guard wl(writeMu_);
    if (isClosed()) return closedError("write");
    if (data.empty()) return Error();
    writeDone_->Reset();
    asio::post(io_, [self = shared_from_this(), data] {
      asio::async_write(self->sock_, asio::buffer(data.data(), data.size()),
                        [self](const error_code& ec, size_t) {
                          {
                            std::lock_guard lk(self->mu_);
                            self->writeEc_ = ec;
                          }
                          self->writeDone_->Finish();
                        });
    });
    Error ctxErr;
    if (writeDone_->Wait(ctx, std::nullopt, &ctxErr) != Completion::Outcome::Finished) {
      abort();
      writeDone_->WaitFinished();
      return Wrap(ctxErr, fmt::format("write tcp {}->{}", local_, remote_));
    }
    std::lock_guard lk(mu_);
    if (!writeEc_) return Error();
    if (closed_) return closedError("write");
    return IoError("write", local_, remote_, writeEc_);
  }

  // Closes the socket and waits until that has happened.
  void Close() {
    auto done = std::make_shared<Completion>();
    abort(done);
    done->WaitFinished();
  }

  // Marks the connection closed and closes the socket on the runtime's thread, which ends any
  // operation in progress there. `done` (optional) is finished once the socket is closed.
  void abort(std::shared_ptr<Completion> done = nullptr) {
    bool first;
    {
      std::lock_guard lk(mu_);
      first = !closed_;
      closed_ = true;
    }
    if (!first) {
      // Already closed, or being closed: the posted close runs before anything posted later.
      if (done) asio::post(io_, [done] { done->Finish(); });
      return;
    }
    asio::post(io_, [self = shared_from_this(), done] {
      error_code ec;
      self->sock_.shutdown(tcp::socket::shutdown_both, ec);
      self->sock_.close(ec);
      if (done) done->Finish();
    });
  }

  const std::string& local() const { return local_; }
  const std::string& remote() const { return remote_; }

  tcp::socket& socket() { return sock_; }

 private:
  bool isClosed() {
    std::lock_guard lk(mu_);
    return closed_;
  }
  Error closedError(std::string_view op) const {
    return Error::New(
        fmt::format("{} tcp {}->{}: use of closed network connection", op, local_, remote_));
  }

  asio::io_context& io_;
  tcp::socket sock_;
  std::string local_, remote_;  // fixed once connected
  std::mutex readMu_, writeMu_;
  std::shared_ptr<Completion> readDone_ = std::make_shared<Completion>();
  std::shared_ptr<Completion> writeDone_ = std::make_shared<Completion>();
  std::mutex mu_;  // guards the fields below
  bool closed_ = false;
  error_code readEc_, writeEc_;
  size_t readN_ = 0;
};

TcpConn::TcpConn(std::shared_ptr<Impl> impl, std::shared_ptr<void> keepAlive)
    : keepAlive_(std::move(keepAlive)), impl_(std::move(impl)) {}

TcpConn::~TcpConn() {
  if (impl_) impl_->Close();
}

Result<size_t> TcpConn::Read(const Context& ctx, std::span<uint8_t> buf) {
  return impl_->Read(ctx, buf);
}

Error TcpConn::Write(const Context& ctx, std::span<const uint8_t> data) {
  return impl_->Write(ctx, data);
}

Error TcpConn::Write(const Context& ctx, std::string_view data) {
  return impl_->Write(
      ctx, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

void TcpConn::Close() { impl_->Close(); }

std::string TcpConn::LocalAddress() const { return impl_->local(); }
std::string TcpConn::RemoteAddress() const { return impl_->remote(); }

Result<std::unique_ptr<TcpConn>> DialTCP(const Context& ctx, std::string_view address,
                                         Clock::duration limit) {
  auto ep = parseEndpoint(address);
  if (!ep) return Fail(Wrap(ep.error(), "dial tcp"));
  std::string target = EndpointText(*ep);
  auto rt = Runtime::Start();
  auto impl = std::make_shared<TcpConn::Impl>(rt->io());
  auto done = std::make_shared<Completion>();
  auto result = std::make_shared<error_code>();
  asio::post(rt->io(), [impl, ep = *ep, done, result] {
    impl->socket().async_connect(ep, [impl, done, result](const error_code& ec) {
      *result = ec;
      if (!ec) impl->Connected();
      done->Finish();
    });
  });
  Error ctxErr;
  auto out = done->Wait(ctx, Clock::now() + limit, &ctxErr);
  if (out != Completion::Outcome::Finished) {
    impl->abort();
    done->WaitFinished();
    if (out == Completion::Outcome::TimedOut) {
      return Fail(Error::New(fmt::format("dial tcp {}: i/o timeout", target)));
    }
    return Fail(Wrap(ctxErr, "dial tcp " + target));
  }
  if (*result) {
    impl->Close();
    return Fail(Error::WithCode(
        fmt::format("dial tcp {}: connect: {}", target, IoErrorText(*result)), result->value()));
  }
  return std::make_unique<TcpConn>(std::move(impl), std::move(rt));
}

class TcpListener::Impl : public std::enable_shared_from_this<TcpListener::Impl> {
 public:
  explicit Impl(asio::io_context& io) : io_(io), acc_(io) {}

  Error Listen(const tcp::endpoint& ep) {
    error_code ec;
    acc_.open(ep.protocol(), ec);
    if (!ec) PrepareListener(acc_);
    if (!ec) acc_.bind(ep, ec);
    if (!ec) acc_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      return Error::WithCode(fmt::format("listen tcp {}: {}", EndpointText(ep), IoErrorText(ec)),
                             ec.value());
    }
    auto bound = acc_.local_endpoint(ec);
    address_ = EndpointText(bound);
    port_ = bound.port();
    return Error();
  }

  Result<std::shared_ptr<TcpConn::Impl>> Accept(const Context& ctx) {
    std::lock_guard al(acceptMu_);
    auto conn = std::make_shared<TcpConn::Impl>(io_);
    done_->Reset();
    asio::post(io_, [self = shared_from_this(), conn] {
      self->acc_.async_accept(conn->socket(), [self, conn](const error_code& ec) {
        {
          std::lock_guard lk(self->mu_);
          self->ec_ = ec;
        }
        if (!ec) conn->Connected();
        self->done_->Finish();
      });
    });
    Error ctxErr;
    if (done_->Wait(ctx, std::nullopt, &ctxErr) != Completion::Outcome::Finished) {
      Close();
      done_->WaitFinished();
      return Fail(Wrap(ctxErr, "accept tcp " + address_));
    }
    std::lock_guard lk(mu_);
    if (ec_) {
      std::string why = closed_ ? "use of closed network connection" : IoErrorText(ec_);
      return Fail(Error::New(fmt::format("accept tcp {}: {}", address_, why)));
    }
    return conn;
  }

  void Close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    auto done = std::make_shared<Completion>();
    asio::post(io_, [self = shared_from_this(), done] {
      error_code ec;
      self->acc_.close(ec);
      done->Finish();
    });
    done->WaitFinished();
  }

  const std::string& address() const { return address_; }
  int port() const { return port_; }

 private:
  asio::io_context& io_;
  tcp::acceptor acc_;
  std::string address_;
  int port_ = 0;
  std::mutex acceptMu_;
  std::shared_ptr<Completion> done_ = std::make_shared<Completion>();
  std::mutex mu_;  // guards the fields below
  bool closed_ = false;
  error_code ec_;
};

TcpListener::TcpListener(std::shared_ptr<Impl> impl, std::shared_ptr<void> keepAlive)
    : keepAlive_(std::move(keepAlive)), impl_(std::move(impl)) {}

TcpListener::~TcpListener() {
  if (impl_) impl_->Close();
}

Result<std::unique_ptr<TcpConn>> TcpListener::Accept(const Context& ctx) {
  auto conn = impl_->Accept(ctx);
  if (!conn) return Fail(conn.error());
  return std::make_unique<TcpConn>(std::move(*conn), keepAlive_);
}

void TcpListener::Close() { impl_->Close(); }
std::string TcpListener::Address() const { return impl_->address(); }
int TcpListener::Port() const { return impl_->port(); }

Result<std::unique_ptr<TcpListener>> ListenTCP(std::string_view address) {
  auto ep = parseEndpoint(address);
  if (!ep) return Fail(Wrap(ep.error(), "listen tcp"));
  auto rt = Runtime::Start();
  auto impl = std::make_shared<TcpListener::Impl>(rt->io());
  if (Error e = impl->Listen(*ep)) return Fail(e);
  return std::make_unique<TcpListener>(std::move(impl), std::move(rt));
}

}  // namespace orv::net
