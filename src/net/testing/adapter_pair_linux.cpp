/*
 * Builds the pair from a connected Unix socket pair whose packet type keeps each frame whole. The
 * link end is non-blocking for the code under test, while the test end stays blocking for Send and
 * Receive. A value of -1 marks an end as closed or never opened, and the methods check for it
 * before using a descriptor.
 */
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "net/testing/adapter_pair.h"

namespace orv::net::testing {

const bool AdapterPair::kExactHandleCount = true;
const bool AdapterPair::kHalfClose = true;

AdapterPair::AdapterPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return;
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  link_ = fds[0];
  test_ = fds[1];
}

AdapterPair::~AdapterPair() {
  CloseLinkEnd();
  CloseTestEnd();
}

// Resetting to -1 makes a second call harmless; the number may by then belong to another
// descriptor.
void AdapterPair::CloseLinkEnd() {
  if (link_ >= 0) ::close(static_cast<int>(link_));
  link_ = -1;
}

bool AdapterPair::Send(std::string_view frame) {
  if (test_ < 0) return false;
  for (;;) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a signal that would kill the
    // test process.
    ssize_t n = ::send(static_cast<int>(test_), frame.data(), frame.size(), MSG_NOSIGNAL);
    if (n >= 0) return true;
    if (errno != EINTR) return false;
  }
}

std::optional<std::string> AdapterPair::Receive(std::chrono::milliseconds limit) {
  if (test_ < 0) return std::nullopt;
  pollfd p{static_cast<int>(test_), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
  std::string buf(65536, '\0');
  ssize_t n = ::recv(static_cast<int>(test_), buf.data(), buf.size(), 0);
  if (n <= 0) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  return buf;
}

bool AdapterPair::EndLinkReads() {
  // Ending the test end's sending side is what the link end sees as end of stream.
  return test_ >= 0 && ::shutdown(static_cast<int>(test_), SHUT_WR) == 0;
}

bool AdapterPair::FailLinkWrites() {
  // A peer that reads no more makes the other end's sends fail with EPIPE.
  return test_ >= 0 && ::shutdown(static_cast<int>(test_), SHUT_RD) == 0;
}

void AdapterPair::CloseTestEnd() {
  if (test_ >= 0) ::close(static_cast<int>(test_));
  test_ = -1;
}

std::size_t AdapterPair::OpenHandles() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

}  // namespace orv::net::testing
