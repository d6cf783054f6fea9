// Linux adapters are persistent TAP interfaces "orvtap<n>". A single-queue TAP interface takes one
// attached file at a time, so an adapter this or another program holds is refused with EBUSY and
// skipped, as an exclusively opened device is on Windows. The interface alias plays the connection
// name.
#include <net/if.h>
#include <net/if_arp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/text.h"
#include "client/tuntap/links_linux.h"
#include "client/tuntap/tap_internal.h"

namespace orv::tuntap {

namespace {

// Runs one interface ioctl on a throwaway socket.
Error ifIoctl(unsigned long request, ifreq& ifr) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return FromErrno(errno);
  int rc = ::ioctl(s, request, &ifr);
  int err = errno;
  ::close(s);
  return rc < 0 ? FromErrno(err) : Error();
}

Error linkUp(const std::string& name) {
  ifreq ifr;
  if (Error e = SetIfName(ifr, name)) return e;
  if (Error e = ifIoctl(SIOCGIFFLAGS, ifr)) return e;
  if (ifr.ifr_flags & IFF_UP) return Error();
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  return ifIoctl(SIOCSIFFLAGS, ifr);
}

Result<HardwareAddr> readMAC(const std::string& name) {
  ifreq ifr;
  if (Error e = SetIfName(ifr, name)) return Fail(e);
  if (Error e = ifIoctl(SIOCGIFHWADDR, ifr)) return Fail(e);
  if (ifr.ifr_hwaddr.sa_family != ARPHRD_ETHER) {
    return Fail(Error::New("the interface has no Ethernet address"));
  }
  const auto* b = reinterpret_cast<const std::uint8_t*>(ifr.ifr_hwaddr.sa_data);
  return HardwareAddr(b, b + 6);
}

class tapLinux final : public Device, public GUIDSource, public LoopHandleSource {
 public:
  tapLinux(int fd, int wake, std::string name, std::string guid, int mtu)
      : fd_(fd), wake_(wake), name_(std::move(name)), guid_(std::move(guid)), mtu_(mtu) {}
  ~tapLinux() override { (void)Close(); }

  void setMAC(HardwareAddr mac) { mac_ = std::move(mac); }

  Error Close() override {
    if (closed_.exchange(true)) return Error();
    // Wake the blocked calls; the event stays signalled, so later calls see it too.
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    // The descriptors close only once no call still uses them, so a number the system hands out
    // again can never be read by a late call. Woken calls leave at once.
    std::scoped_lock lock(readMu_, writeMu_);
    Error err;
    if (::close(fd_) != 0) err = FromErrno(errno);
    ::close(wake_);
    return err;
  }

  HardwareAddr MAC() const override { return mac_; }
  int MTU() const override { return mtu_; }
  std::string Name() const override { return name_; }
  std::string GUID() const override { return guid_; }
  LoopHandleSource* LoopSource() override { return this; }
  std::intptr_t LoopHandle() const override { return fd_; }
  Error LoopError(bool, int code) const override {
    if (closed_.load()) return ErrClosed;
    if (code == 0) return Error::New("EOF");
    return FromErrno(code);
  }

  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    std::lock_guard lock(readMu_);
    return transfer(POLLIN, [&] { return ::read(fd_, buf.data(), buf.size()); });
  }

  Result<std::size_t> Write(std::span<const std::uint8_t> frame) override {
    std::lock_guard lock(writeMu_);
    return transfer(POLLOUT, [&] { return ::write(fd_, frame.data(), frame.size()); });
  }

 private:
  template <typename Op>
  Result<std::size_t> transfer(short events, Op op) {
    for (;;) {
      if (closed_.load()) return Fail(ErrClosed);
      ssize_t n = op();
      if (n >= 0) return static_cast<std::size_t>(n);
      int err = errno;
      if (err == EINTR) continue;
      if (err != EAGAIN) return Fail(closed_.load() ? ErrClosed : FromErrno(err));
      pollfd fds[2] = {{fd_, events, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return Fail(FromErrno(errno));
    }
  }

  const int fd_;
  const int wake_;
  const std::string name_;
  const std::string guid_;
  HardwareAddr mac_;
  const int mtu_;
  std::mutex readMu_;
  std::mutex writeMu_;
  std::atomic<bool> closed_{false};
};

Attach attachLinux(const Adapter& a, const OpenOptions& options) {
  auto fd = AttachTap(a.GUID, 0);
  if (!fd) return Attach{nullptr, fd.error(), true};
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int err = errno;
    ::close(*fd);
    return Attach{nullptr, FromErrno(err)};
  }
  auto dev = std::make_unique<tapLinux>(*fd, wake, a.Name, a.GUID, options.MTU);
  if (Error e = linkUp(a.GUID)) {
    (void)dev->Close();
    return Attach{nullptr, Wrap(e, "bringing the adapter up")};
  }
  auto mac = readMAC(a.GUID);
  if (!mac) {
    (void)dev->Close();
    return Attach{nullptr, Wrap(mac.error(), "reading the adapter's MAC address")};
  }
  dev->setMAC(std::move(*mac));
  return Attach{std::move(dev)};
}

}  // namespace

Result<std::vector<Adapter>> ListAdapters() {
  auto links = ListLinks();
  if (!links) return Fail(Wrap(links.error(), "reading the network adapter list"));
  std::vector<Link> ours;
  for (auto& l : *links) {
    if (IsOurAdapter(l)) ours.push_back(std::move(l));
  }
  std::sort(ours.begin(), ours.end(), [](const Link& a, const Link& b) {
    return AdapterNumber(a.name) < AdapterNumber(b.name);
  });
  std::vector<Adapter> out;
  for (const auto& l : ours) out.push_back(Adapter{l.name, l.alias.empty() ? l.name : l.alias});
  return out;
}

Result<std::unique_ptr<Device>> Open(const OpenOptions& options) {
  return openWith(options, ListAdapters, attachLinux);
}

}  // namespace orv::tuntap
