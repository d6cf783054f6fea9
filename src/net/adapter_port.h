// Internal to net: a virtual adapter's handle driven by a connection's event loop, one frame per
// read and per write as the adapter itself carries them. Runtime thread only; the events are
// called from its handlers, never from inside Read or Write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"
#include "net/frame_link.h"
#include "net/io_internal.h"

namespace orv::net {

class AdapterPort {
 public:
  class Events {
   public:
    virtual ~Events() = default;
    // One frame read; false stops reading until the next Read.
    virtual bool Frame(std::span<const std::uint8_t> frame) = 0;
    // Reading has ended with the system's code (0: the handle reported its end).
    virtual void ReadFailed(int code) = 0;
    // The adapter takes frames again after a Write that answered Full.
    virtual void WriteRoom() = 0;
    virtual void WriteFailed(int code) = 0;
    // The adapter refused a frame a Write had taken (AdapterRefusedFrame); it is dropped and the
    // writes go on.
    virtual void FrameRefused(std::size_t size) = 0;
  };

  enum class Put {
    Taken,    // the frame is written or queued
    Full,     // the frame is taken, but no more until WriteRoom (or WriteFailed)
    Refused,  // the adapter refused this frame (AdapterRefusedFrame); it takes the next
  };

  // Opens a duplicate of `handle` on io. Pending operations keep `owner` alive.
  static Result<std::unique_ptr<AdapterPort>> Open(asio::io_context& io, AdapterHandle handle,
                                                   std::size_t maxFrame, Events& events,
                                                   std::weak_ptr<void> owner);

  virtual ~AdapterPort() = default;
  // Waits for frames and hands them to Frame until it says stop; a no-op while a wait is pending.
  virtual void Read() = 0;
  virtual Put Write(std::span<const std::uint8_t> frame) = 0;
  // The end of a batch of Writes: frames the port holds back to write together (merged into one)
  // are written now. False when the adapter takes no more until WriteRoom (or WriteFailed); the
  // frames are kept until then.
  virtual bool Flush() { return true; }
  // Ends every pending operation (their handlers report nothing) and closes the duplicate.
  virtual void Close() = 0;
};

}  // namespace orv::net
