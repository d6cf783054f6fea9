#include "net/websocket.h"

#include "base/text.h"
#include "net/ws_internal.h"

namespace orv::net {

WebSocket::Impl::Impl(asio::io_context& io, WsOptions options, std::string remote)
    : io_(io), opts_(options), remote_(std::move(remote)) {}

void WebSocket::Impl::Drop() {
  {
    std::lock_guard lk(mu_);
    if (dropped_) return;
    dropped_ = true;
  }
  slotFreed_.notify_all();
  readable_.notify_all();
  asio::post(io_, [self = shared_from_this()] {
    self->dropConnection();
    self->endIdleLoopRead();
  });
}

void WebSocket::Impl::SetReadLimit(size_t bytes) {
  {
    std::lock_guard lk(mu_);
    opts_.readLimit = bytes;
  }
  // Applied on the runtime's thread between reads; a read in progress keeps the old limit.
  auto done = std::make_shared<Completion>();
  asio::post(io_, [self = shared_from_this(), bytes, done] {
    self->applyReadLimit(bytes);
    done->Finish();
  });
  done->WaitFinished();
}

int WebSocket::Impl::CloseCode() {
  std::lock_guard lk(mu_);
  return peerCloseCode_;
}

std::string WebSocket::Impl::CloseReason() {
  std::lock_guard lk(mu_);
  return peerCloseReason_;
}

std::shared_ptr<WebSocket> MakeWebSocket(std::shared_ptr<Runtime> rt,
                                         std::shared_ptr<WebSocket::Impl> impl) {
  return std::make_shared<WebSocket>(std::move(impl), std::move(rt));
}

std::shared_ptr<WebSocket::Impl> ImplOf(WebSocket& ws) { return ws.impl_; }

WebSocket::WebSocket(std::shared_ptr<Impl> impl, std::shared_ptr<void> keepAlive)
    : keepAlive_(std::move(keepAlive)), impl_(std::move(impl)) {}

WebSocket::~WebSocket() {
  if (impl_) impl_->Drop();
}

Error WebSocket::Read(const Context& ctx, WsMessage& msg) { return impl_->Read(ctx, msg); }

Result<WsMessage> WebSocket::Read(const Context& ctx) {
  WsMessage m;
  if (Error e = impl_->Read(ctx, m)) return Fail(e);
  return m;
}

Error WebSocket::WriteText(const Context& ctx, std::string_view text) {
  if (!ValidUtf8(text)) return Error::New("websocket: write: invalid UTF-8 in text message");
  return impl_->Write(ctx, false, text.data(), text.size());
}

Error WebSocket::WriteBinary(const Context& ctx, std::span<const std::uint8_t> data) {
  return impl_->Write(ctx, true, data.data(), data.size());
}

Error WebSocket::WriteBinary(const Context& ctx, std::string_view data) {
  return impl_->Write(ctx, true, data.data(), data.size());
}

Error WebSocket::WriteBinary(const Context& ctx, std::span<const std::uint8_t> data,
                             Clock::duration limit) {
  return impl_->Write(ctx, true, data.data(), data.size(), Clock::now() + limit);
}

Error WebSocket::Ping(const Context& ctx, Clock::duration limit) { return impl_->Ping(ctx, limit); }

Error WebSocket::Close(int code, std::string_view reason) { return impl_->Close(code, reason); }

void WebSocket::SetReadLimit(size_t bytes) { impl_->SetReadLimit(bytes); }

int WebSocket::CloseCode() const { return impl_->CloseCode(); }

std::string WebSocket::CloseReason() const { return impl_->CloseReason(); }

std::string WebSocket::RemoteAddress() const { return impl_->Remote(); }

}  // namespace orv::net
