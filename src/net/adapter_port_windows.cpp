// The adapter as an overlapped handle on the loop's completion port: one read in flight at a time,
// each completion one frame; frames for the adapter wait in a short ring of their own while a
// write is in flight.
#include <windows.h>

#include <array>
#include <vector>

#include "base/win32.h"
#include "net/adapter_port.h"

namespace orv::net {

namespace {

// Frames that may wait for the adapter before the connection's reading pauses.
constexpr std::size_t kWriteSlots = 32;

class OverlappedPort final : public AdapterPort {
 public:
  OverlappedPort(asio::io_context& io, std::size_t maxFrame, Events& events,
                 std::weak_ptr<void> owner)
      : handle_(io), rbuf_(maxFrame), events_(events), owner_(std::move(owner)) {
    for (auto& slot : slots_) slot.data.resize(maxFrame);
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
    if (reading_ || closed_) return;
    auto keep = owner_.lock();
    if (!keep) return;
    reading_ = true;
    handle_.async_read_some(
        asio::buffer(rbuf_), [this, keep = std::move(keep)](const error_code& ec, size_t n) {
          reading_ = false;
          if (closed_) return;
          // A message longer than the buffer arrives cut, as a blocking read would give it.
          if (ec && ec.value() != ERROR_MORE_DATA) {
            events_.ReadFailed(ec == asio::error::eof ? 0 : ec.value());
            return;
          }
          if (events_.Frame(std::span<const std::uint8_t>(rbuf_.data(), n)) && !closed_) Read();
        });
  }

  Put Write(std::span<const std::uint8_t> frame) override {
    Slot& slot = slots_[(head_ + count_) % kWriteSlots];
    std::copy(frame.begin(), frame.end(), slot.data.begin());
    slot.len = frame.size();
    ++count_;
    if (!writing_) writeFront();
    return count_ == kWriteSlots ? Put::Full : Put::Taken;
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    // Closing a duplicate cancels nothing while the caller's handle stays open: cancel first.
    error_code ignored;
    handle_.cancel(ignored);
    handle_.close(ignored);
  }

 private:
  struct Slot {
    std::vector<std::uint8_t> data;
    std::size_t len = 0;
  };

  void writeFront() {
    auto keep = owner_.lock();
    if (!keep) return;
    writing_ = true;
    Slot& slot = slots_[head_];
    handle_.async_write_some(asio::buffer(slot.data.data(), slot.len),
                             [this, keep = std::move(keep)](const error_code& ec, size_t) {
                               writing_ = false;
                               if (closed_) return;
                               if (ec) {
                                 if (!AdapterRefusedFrame(ec.value())) {
                                   events_.WriteFailed(ec.value());
                                   return;
                                 }
                                 // Dropped; the frames behind it are written all the same.
                                 events_.FrameRefused(slots_[head_].len);
                                 if (closed_) return;
                               }
                               bool wasFull = count_ == kWriteSlots;
                               head_ = (head_ + 1) % kWriteSlots;
                               --count_;
                               if (count_ > 0) writeFront();
                               if (wasFull) events_.WriteRoom();
                             });
  }

  asio::windows::stream_handle handle_;
  std::vector<std::uint8_t> rbuf_;
  std::array<Slot, kWriteSlots> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  Events& events_;
  std::weak_ptr<void> owner_;
  bool reading_ = false;
  bool writing_ = false;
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
