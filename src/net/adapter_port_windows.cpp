// The adapter as an overlapped handle on the loop's completion port. The driver completes one read
// per frame, so several reads wait on it at once, each into a buffer of its own: a frame that
// arrives while the loop is busy finds a read waiting for it rather than waiting for the loop's
// turn. Their frames are handed out in the order the reads were issued. Frames for the adapter go
// into a short ring of buffers, each written as it arrives, several writes in flight at once.
// Every buffer is allocated when the port opens, and every operation's handler has memory of its
// own beside its buffer: nothing is allocated per frame.
#include <windows.h>

#include <array>
#include <vector>

#include "base/win32.h"
#include "net/adapter_port.h"
#include "net/read_turns.h"
#include "net/ws_internal.h"

namespace orv::net {

namespace {

// Reads waiting on the adapter at once. Once the loop stops taking frames (its connection is
// backlogged), those already completed wait in their buffers and no read is issued again until it
// takes frames again.
constexpr std::size_t kReads = 8;
// Frames that may wait for the adapter before the connection's reading pauses; each is written at
// once, so this is also how many writes may be in flight.
constexpr std::size_t kWriteSlots = 32;
// What HandlerArena holds without reaching the heap; every operation below must fit.
constexpr std::size_t kArenaBytes = 256;

class OverlappedPort final : public AdapterPort {
 public:
  OverlappedPort(asio::io_context& io, std::size_t maxFrame, Events& events,
                 std::weak_ptr<void> owner)
      : handle_(io), events_(events), owner_(std::move(owner)) {
    for (auto& r : reads_) r.data.resize(maxFrame);
    for (auto& w : writes_) w.data.resize(maxFrame);
  }

  // Takes the handle; on failure it is closed.
  Error Assign(HANDLE h) {
    error_code ec;
    handle_.assign(h, ec);
    if (ec) {
      CloseHandle(h);
      return FromWin32(static_cast<unsigned long>(ec.value()));
    }
    return Error();
  }

  void Read() override {
    if (closed_ || readEnded_ || delivering_) return;
    taking_ = true;
    // Frames that completed while the loop took none go first, from a handler of their own.
    if (turns_.Ready()) {
      postDeliver();
      return;
    }
    issueReads();
  }

  Put Write(std::span<const std::uint8_t> frame) override {
    if (closed_ || writeEnded_ || queued_ == kWriteSlots) return Put::Full;
    std::size_t i = (head_ + queued_) % kWriteSlots;
    WriteSlot& slot = writes_[i];
    std::copy(frame.begin(), frame.end(), slot.data.begin());
    slot.len = frame.size();
    slot.done = false;
    ++queued_;
    issueWrite(i);
    return queued_ == kWriteSlots ? Put::Full : Put::Taken;
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    // Closing a duplicate cancels nothing while the caller's handle stays open: every read and
    // write pending on this one is cancelled first (CancelIoEx, for the whole handle). Their
    // handlers still run, and report nothing; until the last has, they keep the owner, and with
    // it this port and its buffers, alive.
    error_code ignored;
    handle_.cancel(ignored);
    handle_.close(ignored);
  }

 private:
  struct ReadSlot {
    std::vector<std::uint8_t> data;
    std::size_t len = 0;
    error_code ec;
    HandlerArena arena;
  };
  struct WriteSlot {
    std::vector<std::uint8_t> data;
    std::size_t len = 0;
    error_code ec;
    bool done = false;
    HandlerArena arena;
  };

  // Issues a read into every free buffer, in turn.
  void issueReads() {
    while (auto i = turns_.Free()) {
      auto keep = owner_.lock();
      if (!keep) return;
      turns_.Start();
      ReadSlot& slot = reads_[*i];
      auto done = asio::bind_allocator(
          ArenaAllocator<void>(&slot.arena),
          [this, b = *i, keep = std::move(keep)](const error_code& ec, size_t n) {
            reads_[b].ec = ec;
            reads_[b].len = n;
            turns_.Complete(b);
            if (!closed_ && !readEnded_ && taking_ && !delivering_) deliver();
          });
      static_assert(
          sizeof(asio::detail::win_iocp_handle_read_op<asio::mutable_buffer, decltype(done),
                                                       asio::any_io_executor>) <= kArenaBytes,
          "a read's handler would not fit its buffer's arena");
      handle_.async_read_some(asio::buffer(slot.data), std::move(done));
    }
  }

  // Hands out the completed frames in the order their reads were issued, issuing each buffer's
  // next read once its frame is handed out, until a read still pending or the loop stops taking.
  void deliver() {
    delivering_ = true;
    while (auto i = turns_.Ready()) {
      ReadSlot& slot = reads_[*i];
      turns_.Take();
      // A message longer than the buffer arrives cut, as a blocking read would give it.
      if (slot.ec && slot.ec.value() != ERROR_MORE_DATA) {
        // Reads issued after the failed one are left to the close.
        readEnded_ = true;
        delivering_ = false;
        events_.ReadFailed(slot.ec == asio::error::eof ? 0 : slot.ec.value());
        return;
      }
      bool more = events_.Frame(std::span<const std::uint8_t>(slot.data.data(), slot.len));
      if (closed_) break;
      if (!more) {
        // The buffer is issued again at the next Read, after the frames completed meanwhile.
        taking_ = false;
        break;
      }
      issueReads();
    }
    delivering_ = false;
  }

  void postDeliver() {
    if (deliverPosted_) return;
    auto keep = owner_.lock();
    if (!keep) return;
    deliverPosted_ = true;
    asio::post(
        handle_.get_executor(),
        asio::bind_allocator(ArenaAllocator<void>(&postArena_), [this, keep = std::move(keep)] {
          deliverPosted_ = false;
          if (closed_ || readEnded_ || !taking_) return;
          deliver();
          if (!closed_ && !readEnded_ && taking_) issueReads();
        }));
  }

  void issueWrite(std::size_t i) {
    auto keep = owner_.lock();
    if (!keep) return;
    WriteSlot& slot = writes_[i];
    auto done =
        asio::bind_allocator(ArenaAllocator<void>(&slot.arena),
                             [this, i, keep = std::move(keep)](const error_code& ec, size_t) {
                               writes_[i].ec = ec;
                               writes_[i].done = true;
                               if (!closed_ && !writeEnded_) writeDone();
                             });
    static_assert(
        sizeof(asio::detail::win_iocp_handle_write_op<asio::const_buffer, decltype(done),
                                                      asio::any_io_executor>) <= kArenaBytes,
        "a write's handler would not fit its buffer's arena");
    handle_.async_write_some(asio::buffer(slot.data.data(), slot.len), std::move(done));
  }

  // Frees the slots of the writes completed in turn, reporting each one's outcome.
  void writeDone() {
    bool wasFull = queued_ == kWriteSlots;
    while (queued_ > 0 && writes_[head_].done) {
      WriteSlot& slot = writes_[head_];
      if (slot.ec) {
        if (!AdapterRefusedFrame(slot.ec.value())) {
          writeEnded_ = true;
          events_.WriteFailed(slot.ec.value());
          return;
        }
        // Dropped; the frames behind it are written all the same.
        events_.FrameRefused(slot.len);
        if (closed_) return;
      }
      head_ = (head_ + 1) % kWriteSlots;
      --queued_;
    }
    if (wasFull && queued_ < kWriteSlots) events_.WriteRoom();
  }

  asio::windows::stream_handle handle_;
  std::array<ReadSlot, kReads> reads_;
  ReadTurns<kReads> turns_;
  HandlerArena postArena_;
  std::array<WriteSlot, kWriteSlots> writes_;
  std::size_t head_ = 0;    // the earliest write not yet completed in turn
  std::size_t queued_ = 0;  // writes issued and not yet completed in turn
  Events& events_;
  std::weak_ptr<void> owner_;
  bool taking_ = false;      // the loop takes frames: Read was called, and no Frame said stop since
  bool delivering_ = false;  // frames are being handed out (a Read meanwhile changes nothing)
  bool deliverPosted_ = false;
  bool readEnded_ = false;
  bool writeEnded_ = false;
  bool closed_ = false;
};

}  // namespace

// The driver completes a write it cannot take as a frame (too short, longer than the adapter's
// MTU) with an invalid-parameter status, which arrives as one of these.
bool AdapterRefusedFrame(long code) {
  return code == ERROR_INVALID_PARAMETER || code == ERROR_INVALID_USER_BUFFER;
}

Result<std::unique_ptr<AdapterPort>> AdapterPort::Open(asio::io_context& io, AdapterHandle handle,
                                                       std::size_t maxFrame, Events& events,
                                                       std::weak_ptr<void> owner) {
  HANDLE dup = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), reinterpret_cast<HANDLE>(handle), GetCurrentProcess(),
                       &dup, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return Fail(FromWin32(GetLastError()));
  }
  auto port = std::make_unique<OverlappedPort>(io, maxFrame, events, std::move(owner));
  if (Error e = port->Assign(dup)) return Fail(e);
  return std::unique_ptr<AdapterPort>(std::move(port));
}

}  // namespace orv::net
