// The adapter as a non-blocking descriptor in the loop's reactor: frames are read in a row with
// plain reads until the descriptor has none left, and only then is readiness waited for (reading
// also starts, and resumes after a pause, with a read rather than a wait: the frames are usually
// there already); each frame is written with a plain write, and only a write the descriptor cannot
// take at once waits for readiness.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "net/adapter_port.h"
#include "net/ws_internal.h"

namespace orv::net {

namespace {

// Frames read in one turn before the other handlers get theirs.
constexpr int kReadBatch = 64;

class PosixPort final : public AdapterPort {
 public:
  PosixPort(asio::io_context& io, std::size_t maxFrame, Events& events, std::weak_ptr<void> owner)
      : sd_(io), rbuf_(maxFrame), events_(events), owner_(std::move(owner)) {
    pending_.reserve(maxFrame);
  }

  // Takes the descriptor; on failure it is closed.
  Error Assign(int fd) {
    error_code ec;
    sd_.assign(fd, ec);
    if (ec) {
      ::close(fd);
      return FromErrno(ec.value());
    }
    fd_ = fd;
    return Error();
  }

  void Read() override {
    if (waitingRead_ || closed_) return;
    auto keep = owner_.lock();
    if (!keep) return;
    // Through the loop, never inside the caller: the frames go to the events from a handler.
    // The arena keeps the heap out of it.
    waitingRead_ = true;
    asio::post(sd_.get_executor(), asio::bind_allocator(ArenaAllocator<void>(&readArena_),
                                                        [this, keep = std::move(keep)] {
                                                          waitingRead_ = false;
                                                          if (!closed_) drain();
                                                        }));
  }

  Put Write(std::span<const std::uint8_t> frame) override {
    for (;;) {
      ssize_t n = ::write(fd_, frame.data(), frame.size());
      if (n >= 0) return Put::Taken;
      int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        pending_.assign(frame.begin(), frame.end());
        waitWritable();
        return Put::Full;
      }
      if (AdapterRefusedFrame(err)) return Put::Refused;
      reportWriteFailure(err);
      return Put::Full;
    }
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    error_code ignored;
    sd_.close(ignored);
  }

 private:
  // Reads what is ready; once the descriptor has nothing more, waits for it.
  void drain() {
    for (int i = 0; i < kReadBatch; ++i) {
      ssize_t n = ::read(fd_, rbuf_.data(), rbuf_.size());
      if (n < 0) {
        int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) {
          waitReadable();
          return;
        }
        events_.ReadFailed(err);
        return;
      }
      if (n == 0) {
        events_.ReadFailed(0);
        return;
      }
      if (!events_.Frame(std::span<const std::uint8_t>(rbuf_.data(), static_cast<size_t>(n))) ||
          closed_) {
        return;
      }
    }
    // A long burst gives the other handlers their turn, and goes on after them.
    Read();
  }

  void waitReadable() {
    auto keep = owner_.lock();
    if (!keep) return;
    waitingRead_ = true;
    sd_.async_wait(asio::posix::descriptor_base::wait_read,
                   [this, keep = std::move(keep)](const error_code& ec) {
                     waitingRead_ = false;
                     if (closed_) return;
                     if (ec) {
                       events_.ReadFailed(ec.value());
                       return;
                     }
                     drain();
                   });
  }

  void waitWritable() {
    auto keep = owner_.lock();
    if (!keep) return;
    sd_.async_wait(asio::posix::descriptor_base::wait_write,
                   [this, keep = std::move(keep)](const error_code& ec) {
                     if (closed_) return;
                     if (ec) {
                       events_.WriteFailed(ec.value());
                       return;
                     }
                     for (;;) {
                       ssize_t n = ::write(fd_, pending_.data(), pending_.size());
                       if (n >= 0) break;
                       int err = errno;
                       if (err == EINTR) continue;
                       if (err == EAGAIN || err == EWOULDBLOCK) {
                         waitWritable();
                         return;
                       }
                       if (AdapterRefusedFrame(err)) {
                         events_.FrameRefused(pending_.size());
                         if (closed_) return;
                         break;
                       }
                       events_.WriteFailed(err);
                       return;
                     }
                     events_.WriteRoom();
                   });
  }

  // Through the loop, so that a failing Write never calls back into its caller.
  void reportWriteFailure(int err) {
    auto keep = owner_.lock();
    if (!keep) return;
    asio::post(sd_.get_executor(), [this, err, keep = std::move(keep)] {
      if (!closed_) events_.WriteFailed(err);
    });
  }

  asio::posix::stream_descriptor sd_;
  int fd_ = -1;
  std::vector<std::uint8_t> rbuf_;
  std::vector<std::uint8_t> pending_;  // the frame the descriptor could not take at once
  HandlerArena readArena_;
  Events& events_;
  std::weak_ptr<void> owner_;
  bool waitingRead_ = false;
  bool closed_ = false;
};

}  // namespace

// What the TAP driver answers for one frame it cannot take as a frame (EINVAL: shorter than an
// Ethernet header; EMSGSIZE: longer than it carries), the adapter itself being fine.
bool AdapterRefusedFrame(long code) { return code == EINVAL || code == EMSGSIZE; }

Result<std::unique_ptr<AdapterPort>> AdapterPort::Open(asio::io_context& io, AdapterHandle handle,
                                                       std::size_t maxFrame, Events& events,
                                                       std::weak_ptr<void> owner) {
  int fd = ::fcntl(static_cast<int>(handle), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Fail(FromErrno(errno));
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    int err = errno;
    ::close(fd);
    return Fail(FromErrno(err));
  }
  auto port = std::make_unique<PosixPort>(io, maxFrame, events, std::move(owner));
  if (Error e = port->Assign(fd)) return Fail(e);
  return std::unique_ptr<AdapterPort>(std::move(port));
}

}  // namespace orv::net
