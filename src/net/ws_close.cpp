#include "net/ws_close.h"

#include <fmt/format.h>

#include <map>
#include <mutex>

#include "net/ws_frame.h"
#include "net/ws_internal.h"

namespace orv::net {

namespace {

const char* closeCodeName(int code) {
  switch (code) {
    case kCloseNormal:
      return "normal closure";
    case kCloseGoingAway:
      return "going away";
    case kCloseProtocolError:
      return "protocol error";
    case kCloseUnsupportedData:
      return "unsupported data";
    case kCloseNoStatus:
      return "no status received";
    case kCloseAbnormal:
      return "abnormal closure";
    case kCloseInvalidPayload:
      return "invalid payload data";
    case kClosePolicyViolation:
      return "policy violation";
    case kCloseMessageTooBig:
      return "message too big";
    case kCloseMandatoryExtension:
      return "mandatory extension";
    case kCloseInternalError:
      return "internal server error";
    case kCloseServiceRestart:
      return "service restart";
    case kCloseTryAgainLater:
      return "try again later";
    case kCloseTlsHandshake:
      return "TLS handshake";
    default:
      return nullptr;
  }
}

// One distinguished error per close code seen, so that CloseStatus can recognise a close error by
// identity through any wrapping.
std::mutex sentinelMu;
std::map<int, Error>& sentinels() {
  static auto* m = new std::map<int, Error>();
  return *m;
}

Error closeSentinel(int code) {
  std::lock_guard lk(sentinelMu);
  auto& m = sentinels();
  auto it = m.find(code);
  if (it != m.end()) return it->second;
  const char* name = closeCodeName(code);
  Error e = Error::New(name ? fmt::format("websocket: close {} ({})", code, name)
                            : fmt::format("websocket: close {}", code));
  m.emplace(code, e);
  return e;
}

}  // namespace

Error CloseError(int code, const std::string& reason) {
  Error base = closeSentinel(code);
  if (reason.empty()) return base;
  return Error::Wrapped(base.Message() + ": " + reason, base);
}

const Error& ErrUseOfClosed() {
  static const Error e = Error::New("websocket: use of closed network connection");
  return e;
}

bool CloseCodeMaySend(int code) {
  if (code >= kCloseFirstRegistered) return code <= kCloseLastPrivate;
  if (code >= kCloseNormal && code <= kCloseUnsupportedData) return true;
  return code >= kCloseInvalidPayload && code <= kCloseBadGateway;
}

int CloseStatus(const Error& err) {
  Error inner = err;
  while (inner.Cause()) inner = inner.Cause();
  if (!inner) return -1;
  std::lock_guard lk(sentinelMu);
  for (const auto& [code, e] : sentinels()) {
    if (inner.SameAs(e)) return code;
  }
  return -1;
}

Error WebSocket::Impl::Close(int code, std::string_view reason) {
  if (!CloseCodeMaySend(code)) {
    return Error::New(fmt::format("websocket: close code {} may not be sent", code));
  }
  auto until = Clock::now() + opts_.closeTimeout;
  Error timeout = Error::New("websocket: close: timed out");
  Error result;
  bool queued = false;
  {
    std::unique_lock lk(mu_);
    if (closeCalled_) return Error();
    if (!writeErr_ && !dropped_) {
      // Messages already queued go out before the close frame.
      if (Error e = waitForSlotLocked(lk, Context::Background(), until, timeout)) {
        result = Is(e, timeout) ? e : Error();
      } else {
        closeDone_->Reset();
        OutItem& item = pushLocked();
        item.kind = OutItem::Kind::Close;
        item.closeCode = code;
        item.data.assign(CutCloseReason(reason));
        kickLocked();
        queued = true;
      }
    }
    closeCalled_ = true;
  }
  if (queued) {
    Error ctxErr;
    if (closeDone_->Wait(Context::Background(), until, &ctxErr) != Completion::Outcome::Finished) {
      result = timeout;
    }
  }
  Drop();
  return result;
}

}  // namespace orv::net
