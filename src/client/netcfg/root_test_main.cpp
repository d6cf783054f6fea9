// The root tests' program. Each test process moves into network and mount namespaces of its own
// before anything runs, so the TAP interfaces, addresses, nftables tables and bind mounts the
// tests make never touch the machine's and vanish with the process.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "client/netcfg/root_test_support.h"

namespace orv::testing {

std::string& rootSkipReason() {
  static std::string reason;
  return reason;
}

}  // namespace orv::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::string& reason = orv::testing::rootSkipReason();
  if (::geteuid() != 0) {
    reason = "needs root";
  } else if (::access("/dev/net/tun", R_OK | W_OK) != 0) {
    reason = "needs /dev/net/tun";
  } else if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    reason = std::string("cannot make private namespaces: ") + std::strerror(errno);
  } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    reason = std::string("cannot make the mounts private: ") + std::strerror(errno);
  }
  return RUN_ALL_TESTS();
}
