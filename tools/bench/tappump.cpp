// orvmesh-tappump NETNS_A NETNS_B: creates the TAP interface "pump0" in each of two network
// namespaces and copies frames between them, one read and one write per frame, until stopped.
// It is the reference a tunnel is measured against: the fastest a user-space layer-2 path can be
// on this machine, without a server, TLS or WebSocket framing.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

int openTapIn(const std::string& ns) {
  int self = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  int target = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (self < 0 || target < 0 || setns(target, CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "tappump: entering %s: %s\n", ns.c_str(), std::strerror(errno));
    return -1;
  }
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  ifreq ifr{};
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, "pump0", IFNAMSIZ - 1);
  if (fd < 0 || ioctl(fd, TUNSETIFF, &ifr) != 0) {
    std::fprintf(stderr, "tappump: creating pump0 in %s: %s\n", ns.c_str(), std::strerror(errno));
    return -1;
  }
  setns(self, CLONE_NEWNET);
  close(self);
  close(target);
  return fd;
}

void copy(int from, int to) {
  unsigned char buf[1518];
  for (;;) {
    ssize_t n = read(from, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    if (write(to, buf, static_cast<size_t>(n)) < 0 && errno != EIO) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: orvmesh-tappump NETNS_A NETNS_B\n");
    return 2;
  }
  int a = openTapIn(argv[1]);
  int b = openTapIn(argv[2]);
  if (a < 0 || b < 0) return 1;
  std::printf("pumping\n");
  std::fflush(stdout);
  std::thread ab(copy, a, b);
  copy(b, a);
  ab.join();
  return 0;
}
