#include "net/loop_socket.h"

#include <cstdio>
#include <cstdlib>

#include "net/ws_internal.h"

namespace orv::net {

#ifdef ORV_LOOP_CHECKS
void LoopCheckFailed(const char* function) {
  std::fprintf(stderr,
               "net: %s is for the connection's event loop only, and was called elsewhere\n",
               function);
  std::abort();
}
#endif

struct LoopSocket::Impl {
  Impl(std::shared_ptr<WebSocket> w, std::shared_ptr<WebSocket::Impl> c)
      : ws(std::move(w)), conn(std::move(c)) {}

  const std::shared_ptr<WebSocket> ws;  // empty when the caller keeps the connection
  const std::shared_ptr<WebSocket::Impl> conn;
  std::shared_ptr<Handler> handler;  // loop thread only; reset by Detach
  std::mutex mu;                     // guards detaching
  bool detaching = false;
  bool detached = false;  // loop thread only
};

std::shared_ptr<LoopSocket> LoopSocket::Open(std::shared_ptr<WebSocket> ws) {
  auto conn = ImplOf(*ws);
  return std::make_shared<LoopSocket>(std::make_shared<Impl>(std::move(ws), std::move(conn)));
}

std::shared_ptr<LoopSocket> LoopSocket::Open(WebSocket& ws) {
  return std::make_shared<LoopSocket>(std::make_shared<Impl>(nullptr, ImplOf(ws)));
}

void LoopSocket::Attach(std::shared_ptr<Handler> handler) {
  auto attach = [impl = impl_, handler = std::move(handler)]() mutable {
    if (impl->detached) return;
    impl->handler = std::move(handler);
    impl->conn->Attach(impl->handler.get());
  };
  if (OnLoop()) {
    attach();
  } else {
    asio::post(impl_->conn->io(), std::move(attach));
  }
}

LoopSocket::LoopSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

LoopSocket::~LoopSocket() { Detach(); }

void LoopSocket::Post(std::function<void()> fn) {
  asio::post(impl_->conn->io(), [keep = impl_, fn = std::move(fn)] { fn(); });
}

bool LoopSocket::OnLoop() const {
  return impl_->conn->io().get_executor().running_in_this_thread();
}

bool LoopSocket::SameLoop(const LoopSocket& other) const {
  return &impl_->conn->io() == &other.impl_->conn->io();
}

void LoopSocket::Detach() {
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->detaching) return;
    impl_->detaching = true;
  }
  if (OnLoop()) {
    impl_->detached = true;
    impl_->conn->Detach();
    impl_->handler.reset();
    return;
  }
  auto done = std::make_shared<Completion>();
  asio::post(impl_->conn->io(), [impl = impl_, done] {
    impl->detached = true;
    impl->conn->Detach();
    // Released on the loop: the handler's last call has returned and none comes after it.
    impl->handler.reset();
    done->Finish();
  });
  done->WaitFinished();
}

void LoopSocket::Drop() { impl_->conn->Drop(); }

bool LoopSocket::Append(bool binary, std::string_view data) {
  return impl_->conn->Append(binary, data);
}

bool LoopSocket::Backlogged() { return impl_->conn->Backlogged(); }

void LoopSocket::Flush() { impl_->conn->Flush(); }

void LoopSocket::WhenSent(std::function<void(bool sent)> fn) {
  impl_->conn->WhenSent([keep = impl_, fn = std::move(fn)](error_code ec) { fn(!ec); });
}

bool LoopSocket::Ping(const std::string& payload, Error* failed) {
  return impl_->conn->Ping(payload, failed);
}

Error LoopSocket::WriteError() { return impl_->conn->WriteError(); }

void LoopSocket::PauseRead() { impl_->conn->PauseRead(); }

void LoopSocket::ResumeRead() { impl_->conn->ResumeRead(); }

TextHandoff::TextHandoff(std::shared_ptr<LoopSocket> sock, std::size_t backlog)
    : sock_(std::move(sock)), backlog_(backlog > 0 ? backlog : 1) {}

void TextHandoff::Push(std::string_view text) {
  texts_.emplace_back(text);
  if (paused_ || texts_.size() < backlog_) return;
  paused_ = true;
  sock_->PauseRead();
}

std::string TextHandoff::Take() {
  std::string text = std::move(texts_.front());
  texts_.pop_front();
  if (paused_ && texts_.size() <= backlog_ / 2) {
    paused_ = false;
    sock_->Post([sock = sock_] { sock->ResumeRead(); });
  }
  return text;
}

}  // namespace orv::net
