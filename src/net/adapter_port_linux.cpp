// The adapter as a non-blocking descriptor in the loop's reactor: frames are read in a row with
// plain reads until the descriptor has none left, and only then is readiness waited for (reading
// also starts, and resumes after a pause, with a read rather than a wait: the frames are usually
// there already); each frame is written with a plain write, and only a write the descriptor cannot
// take at once waits for readiness.
//
// A TAP opened with a virtio-net header (IFF_VNET_HDR) is given the TCP offloads: the kernel hands
// over TCP super-frames of up to 64 KiB, cut here into the frames the wire carries, and frames with
// their checksum left to complete; frames written to it that continue one TCP flow are merged into
// one super-frame, written when the relay's batch ends (Flush), when a frame that does not merge
// comes, or when the adapter takes frames again. The offloads are handed back when the port
// closes, so that the device's own Read and Write see ordinary frames.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <optional>
#include <vector>

#include "net/adapter_port.h"
#include "net/offload.h"
#include "net/ws_internal.h"

namespace orv::net {

namespace {

static_assert(std::endian::native == std::endian::little,
              "the virtio-net header is read in a little-endian host's order");

// Frames read in one turn before the other handlers get theirs.
constexpr int kReadBatch = 64;

// The offloads asked of a TAP with a virtio-net header, most first: what the kernel refuses is
// left to it.
constexpr unsigned kOffloads[] = {TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6, TUN_F_CSUM};

// The size of the virtio-net header in front of the descriptor's frames; 0 without one (not a
// TAP, or one opened without IFF_VNET_HDR).
std::size_t vnetHeaderSize(int fd) {
  ifreq ifr{};
  if (::ioctl(fd, TUNGETIFF, &ifr) != 0 || (ifr.ifr_flags & IFF_VNET_HDR) == 0) return 0;
  int size = 0;
  if (::ioctl(fd, TUNGETVNETHDRSZ, &size) != 0 || size < static_cast<int>(VnetHeader::kSize) ||
      size > 64) {
    return 0;
  }
  return static_cast<std::size_t>(size);
}

class PosixPort final : public AdapterPort {
 public:
  // vnet: the size of the descriptor's virtio-net header, 0 without one.
  PosixPort(asio::io_context& io, std::size_t maxFrame, std::size_t vnet, Events& events,
            std::weak_ptr<void> owner)
      : sd_(io),
        maxFrame_(maxFrame),
        vnet_(vnet),
        rbuf_(vnet ? vnet + kMaxSuperFrame : maxFrame),
        events_(events),
        owner_(std::move(owner)) {
    if (vnet_) {
      segment_.resize(maxFrame);
      zeroHeader_.resize(vnet_);
      merged_.emplace(vnet_);
      pending_.reserve(vnet_ + kMaxSuperFrame);
    } else {
      pending_.reserve(maxFrame);
    }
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
    if (vnet_) {
      for (unsigned offloads : kOffloads) {
        if (::ioctl(fd_, TUNSETOFFLOAD, offloads) == 0) break;
      }
    }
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
    if (!vnet_) return writeNow({iovec{const_cast<std::uint8_t*>(frame.data()), frame.size()}});
    if (blocked_) {
      // A message that was being read when reading paused: held with the rest, if there is room.
      return merged_->Merge(frame) || merged_->Hold(frame) ? Put::Full : Put::Refused;
    }
    if (merged_->Merge(frame)) return Put::Taken;
    if (!merged_->Empty()) {
      switch (writeMerged()) {
        case Sent::Done:
          break;
        case Sent::Blocked:
          (void)merged_->Hold(frame);
          return Put::Full;
        case Sent::Failed:
          return Put::Full;
      }
    }
    if (merged_->Start(frame)) return Put::Taken;
    return writeNow({iovec{zeroHeader_.data(), vnet_},
                     iovec{const_cast<std::uint8_t*>(frame.data()), frame.size()}});
  }

  bool Flush() override {
    if (blocked_) return false;
    if (!merged_ || merged_->Empty()) return true;
    return writeMerged() == Sent::Done;
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    // The device's own Read and Write carry ordinary frames again.
    if (vnet_) (void)::ioctl(fd_, TUNSETOFFLOAD, 0u);
    error_code ignored;
    sd_.close(ignored);
  }

 private:
  enum class Sent { Done, Blocked, Failed };

  // Reads what is ready; once the descriptor has nothing more, waits for it.
  void drain() {
    if (!segmenter_.Done() && !sendSegments()) return;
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
      if (!(vnet_ ? offloaded(static_cast<std::size_t>(n))
                  : events_.Frame(
                        std::span<const std::uint8_t>(rbuf_.data(), static_cast<size_t>(n)))) ||
          closed_) {
        return;
      }
    }
    // A long burst gives the other handlers their turn, and goes on after them.
    Read();
  }

  // One read from a descriptor with a virtio-net header; false: stop reading.
  bool offloaded(std::size_t n) {
    // Nothing the kernel hands over is shorter than its header; a super-frame that cannot be cut
    // and a checksum that cannot be completed leave nothing to send.
    if (n < vnet_) return true;
    VnetHeader h = VnetHeader::Parse(rbuf_);
    auto frame = std::span<std::uint8_t>(rbuf_.data() + vnet_, n - vnet_);
    if (h.gsoType != VnetHeader::kGsoNone) {
      if (!segmenter_.Start(h, frame, maxFrame_)) return true;
      return sendSegments();
    }
    if ((h.flags & VnetHeader::kNeedsCsum) != 0 &&
        !CompleteChecksum(frame, h.csumStart, h.csumOffset)) {
      return true;
    }
    return events_.Frame(frame);
  }

  // The super-frame's frames not yet handed over; false: stop reading (the rest go first when
  // reading goes on).
  bool sendSegments() {
    while (std::size_t len = segmenter_.Next(segment_)) {
      if (!events_.Frame(std::span<const std::uint8_t>(segment_.data(), len)) || closed_) {
        return false;
      }
    }
    return true;
  }

  // Writes one frame (with its header, when the descriptor has one) now, or keeps it until the
  // descriptor takes it.
  Put writeNow(std::initializer_list<iovec> parts) {
    for (;;) {
      ssize_t n = ::writev(fd_, parts.begin(), static_cast<int>(parts.size()));
      if (n >= 0) return Put::Taken;
      int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        pending_.clear();
        for (const iovec& p : parts) {
          auto* b = static_cast<const std::uint8_t*>(p.iov_base);
          pending_.insert(pending_.end(), b, b + p.iov_len);
        }
        blocked_ = true;
        waitWritable();
        return Put::Full;
      }
      if (AdapterRefusedFrame(err)) return Put::Refused;
      reportWriteFailure(err);
      return Put::Full;
    }
  }

  // Writes what the coalescer holds, which it lets go of either way.
  Sent writeMerged() {
    auto out = merged_->Finish();
    for (;;) {
      ssize_t n = ::write(fd_, out.data(), out.size());
      if (n >= 0) break;
      int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        pending_.assign(out.begin(), out.end());
        merged_->Clear();
        blocked_ = true;
        waitWritable();
        return Sent::Blocked;
      }
      merged_->Clear();
      if (AdapterRefusedFrame(err)) {
        // Counted as taken when each was written: its refusal is reported like a later one's.
        reportRefused(out.size() - vnet_);
        return Sent::Done;
      }
      reportWriteFailure(err);
      return Sent::Failed;
    }
    merged_->Clear();
    return Sent::Done;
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
                         events_.FrameRefused(pending_.size() - vnet_);
                         if (closed_) return;
                         break;
                       }
                       events_.WriteFailed(err);
                       return;
                     }
                     blocked_ = false;
                     // What came while the descriptor took nothing goes before anything new.
                     if (merged_ && !merged_->Empty() && writeMerged() != Sent::Done) return;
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

  void reportRefused(std::size_t size) {
    auto keep = owner_.lock();
    if (!keep) return;
    asio::post(sd_.get_executor(), [this, size, keep = std::move(keep)] {
      if (!closed_) events_.FrameRefused(size);
    });
  }

  asio::posix::stream_descriptor sd_;
  int fd_ = -1;
  const std::size_t maxFrame_;
  const std::size_t vnet_;
  std::vector<std::uint8_t> rbuf_;
  std::vector<std::uint8_t> pending_;  // what the descriptor could not take at once
  // With a virtio-net header only.
  std::vector<std::uint8_t> segment_;     // one frame cut from a super-frame
  std::vector<std::uint8_t> zeroHeader_;  // in front of a frame written as it is
  Segmenter segmenter_;                   // the super-frame in rbuf_ being cut
  std::optional<Coalescer> merged_;       // frames to the adapter, merged
  HandlerArena readArena_;
  Events& events_;
  std::weak_ptr<void> owner_;
  bool waitingRead_ = false;
  bool blocked_ = false;  // a write waits for the descriptor (pending_)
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
  auto port =
      std::make_unique<PosixPort>(io, maxFrame, vnetHeaderSize(fd), events, std::move(owner));
  if (Error e = port->Assign(fd)) return Fail(e);
  return std::unique_ptr<AdapterPort>(std::move(port));
}

}  // namespace orv::net
