// Linux adapters are persistent TAP interfaces "orvtap<n>". A single-queue TAP interface takes one
// attached file at a time, so an adapter this or another program holds is refused with EBUSY and
// skipped, as an exclusively opened device is on Windows. The interface alias plays the connection
// name.
//
// The file is attached with a virtio-net header in front of each frame (IFF_VNET_HDR), so that the
// event loop that drives it may take the kernel's TCP offloads (see net/adapter_port.h); until it
// does, and here, every frame is an ordinary one behind a header of zeros. A kernel that refuses
// the header gets ordinary frames; so does a client started with ORV_TEST_NO_OFFLOAD set (the
// end-to-end tests' peer without offloads).
#include <linux/if_tun.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/fileio.h"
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

// The virtio-net header's size in front of each frame, as the kernel's default (struct
// virtio_net_hdr).
constexpr std::size_t kVnetHeader = 10;

class tapLinux final : public Device, public GUIDSource, public LoopHandleSource {
 public:
  // vnet: the size of the header in front of each frame, 0 without one.
  tapLinux(int fd, int wake, std::string name, std::string guid, int mtu, std::size_t vnet)
      : fd_(fd),
        wake_(wake),
        name_(std::move(name)),
        guid_(std::move(guid)),
        mtu_(mtu),
        vnet_(vnet) {}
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
    std::uint8_t header[kVnetHeader];
    iovec parts[2] = {{header, vnet_}, {buf.data(), buf.size()}};
    auto n = transfer(POLLIN, [&] { return ::readv(fd_, parts + (vnet_ ? 0 : 1), vnet_ ? 2 : 1); });
    if (!n) return n;
    return *n < vnet_ ? 0 : *n - vnet_;
  }

  Result<std::size_t> Write(std::span<const std::uint8_t> frame) override {
    std::lock_guard lock(writeMu_);
    std::uint8_t header[kVnetHeader] = {};
    iovec parts[2] = {{header, vnet_}, {const_cast<std::uint8_t*>(frame.data()), frame.size()}};
    auto n =
        transfer(POLLOUT, [&] { return ::writev(fd_, parts + (vnet_ ? 0 : 1), vnet_ ? 2 : 1); });
    if (!n) return n;
    return *n < vnet_ ? 0 : *n - vnet_;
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
  const std::size_t vnet_;
  std::mutex readMu_;
  std::mutex writeMu_;
  std::atomic<bool> closed_{false};
};

// Attaches with a virtio-net header when it may, without one where the kernel refuses it. The
// offloads a loop asked of the adapter before are handed back: frames are ordinary until the next
// loop asks again.
Result<std::pair<int, std::size_t>> attachTap(const std::string& name) {
  if (Getenv("ORV_TEST_NO_OFFLOAD").empty()) {
    auto fd = AttachTap(name, IFF_VNET_HDR);
    if (fd) {
      int size = static_cast<int>(kVnetHeader);
      if (::ioctl(*fd, TUNSETVNETHDRSZ, &size) == 0 && ::ioctl(*fd, TUNSETOFFLOAD, 0u) == 0) {
        return std::pair{*fd, kVnetHeader};
      }
      ::close(*fd);
    } else if (fd.error().Code() != EINVAL) {
      return Fail(fd.error());
    }
  }
  auto fd = AttachTap(name, 0);
  if (!fd) return Fail(fd.error());
  (void)::ioctl(*fd, TUNSETOFFLOAD, 0u);
  return std::pair{*fd, std::size_t{0}};
}

Attach attachLinux(const Adapter& a, const OpenOptions& options) {
  auto attached = attachTap(a.GUID);
  if (!attached) return Attach{nullptr, attached.error(), true};
  auto [fd, vnet] = *attached;
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int err = errno;
    ::close(fd);
    return Attach{nullptr, FromErrno(err)};
  }
  auto dev = std::make_unique<tapLinux>(fd, wake, a.Name, a.GUID, options.MTU, vnet);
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
