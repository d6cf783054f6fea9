#include "net/loop_socket.h"

#include "net/ws_internal.h"

namespace orv::net {

// Lives on the loop: the sink the connection calls, forwarding to the handler until detached.
struct LoopSocket::Impl final : LoopSink {
  explicit Impl(std::shared_ptr<WebSocket> w) : ws(std::move(w)), conn(ImplOf(*ws)) {}

  bool OnMessage(bool text, std::string_view data) override {
    return handler ? handler->OnMessage(text, data) : false;
  }
  void OnReadEnded(Error err) override {
    if (handler) handler->OnReadEnded(std::move(err));
  }
  void OnFlushed(const error_code& ec) override {
    if (handler) handler->OnFlushed(static_cast<bool>(ec));
  }
  void OnPong(std::string_view) override {}

  const std::shared_ptr<WebSocket> ws;
  const std::shared_ptr<WebSocket::Impl> conn;
  std::shared_ptr<Handler> handler;  // loop thread only; reset by Detach
  std::mutex mu;                     // guards detaching
  bool detaching = false;
  bool detached = false;  // loop thread only
};

std::shared_ptr<LoopSocket> LoopSocket::Open(std::shared_ptr<WebSocket> ws) {
  return std::make_shared<LoopSocket>(std::make_shared<Impl>(std::move(ws)));
}

void LoopSocket::Attach(std::shared_ptr<Handler> handler) {
  asio::post(impl_->conn->io(), [impl = impl_, handler = std::move(handler)]() mutable {
    if (impl->detached) return;
    impl->handler = std::move(handler);
    impl->conn->AttachLoop(impl.get());
  });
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
    impl_->conn->DetachLoop();
    impl_->handler.reset();
    return;
  }
  auto done = std::make_shared<Completion>();
  asio::post(impl_->conn->io(), [impl = impl_, done] {
    impl->detached = true;
    impl->conn->DetachLoop();
    // Released on the loop: the handler's last call has returned and none comes after it.
    impl->handler.reset();
    done->Finish();
  });
  done->WaitFinished();
}

void LoopSocket::Drop() { impl_->conn->Drop(); }

bool LoopSocket::Append(bool binary, std::string_view data) {
  return impl_->conn->LoopAppend(binary, data);
}

bool LoopSocket::Backlogged() { return impl_->conn->LoopBacklogged(); }

void LoopSocket::Flush() { impl_->conn->LoopFlush(); }

void LoopSocket::ResumeRead() { impl_->conn->ResumeLoopRead(); }

void LoopSocket::WhenSent(std::function<void(bool sent)> fn) {
  impl_->conn->LoopWhenFlushed([keep = impl_, fn = std::move(fn)](error_code ec) { fn(!ec); });
}

}  // namespace orv::net
