// A stand-in for a virtual adapter's handle in tests: two connected ends that keep frame
// boundaries, one for the code under test (the kind of handle a real adapter gives: a non-blocking
// descriptor on Linux, an overlapped HANDLE on Windows) and one the test drives with blocking
// calls. The test's end may be used by one reader and one writer thread at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "net/frame_link.h"

namespace orv::net::testing {

class AdapterPair {
 public:
  AdapterPair();
  ~AdapterPair();
  AdapterPair(const AdapterPair&) = delete;
  AdapterPair& operator=(const AdapterPair&) = delete;

  // The end for the code under test; closed with the pair.
  AdapterHandle LinkEnd() const { return link_; }
  // Writes one frame from "the system"; blocks while the other end takes no more. False once the
  // pair is closing.
  bool Send(std::string_view frame);
  // The next frame written to the adapter, or nothing within `limit`.
  std::optional<std::string> Receive(std::chrono::milliseconds limit);
  // Closes the test's end: the other end reads the end of the handle.
  void CloseTestEnd();
  // Closes the other end: a Send blocked on it returns false.
  void CloseLinkEnd();
  // Where the platform can end one direction of the pair alone (kHalfClose): the code under test
  // reads the end of the handle (EndLinkReads), or its writes fail as into a closed handle
  // (FailLinkWrites), while the other direction goes on. False where it cannot.
  bool EndLinkReads();
  bool FailLinkWrites();
  static const bool kHalfClose;
  // Handles (descriptors) the process holds open, and whether that count moves only with the
  // handles the code opens (not on Windows, where threads hold handles too).
  static std::size_t OpenHandles();
  static const bool kExactHandleCount;

 private:
  AdapterHandle link_ = -1;
  AdapterHandle test_ = -1;
  void* readEvent_ = nullptr;   // Windows only
  void* writeEvent_ = nullptr;  // Windows only
};

}  // namespace orv::net::testing
