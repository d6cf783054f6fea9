/*
 * Lists network interfaces over a netlink socket and attaches files to TAP interfaces through
 * /dev/net/tun. ListLinks sends one dump request and turns each reply message into a Link, with
 * parseLinkInfo filling in the nested kind and type. IsOurAdapter then judges a Link by those
 * fields and its name. AdapterKernelName builds the names that AdapterNumber reads back.
 */
#include "client/tuntap/links_linux.h"

#include <fcntl.h>
#include <linux/if_link.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/text.h"
#include "base/unique.h"

namespace orv::tuntap {

namespace {

constexpr std::string_view kPrefix = "orvtap";

// The payload may or may not end in a null, so the length is bounded by both the first null and
// the payload size.
std::string attrString(const rtattr* a) {
  const char* p = static_cast<const char*>(RTA_DATA(a));
  size_t n = RTA_PAYLOAD(a);
  return std::string(p, strnlen(p, n));
}

// The kind and the type sit one and two levels down: the link info holds the kind and a data
// block, and the data block holds the tun type. RTA_NEXT lowers the length it is given, so each
// level counts its own remaining bytes.
void parseLinkInfo(const rtattr* info, Link& l) {
  int len = static_cast<int>(RTA_PAYLOAD(info));
  for (auto* a = static_cast<const rtattr*>(RTA_DATA(info)); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
    if (a->rta_type == IFLA_INFO_KIND) {
      l.kind = attrString(a);
    } else if (a->rta_type == IFLA_INFO_DATA) {
      int dlen = static_cast<int>(RTA_PAYLOAD(a));
      for (auto* d = static_cast<const rtattr*>(RTA_DATA(a)); RTA_OK(d, dlen);
           d = RTA_NEXT(d, dlen)) {
        if (d->rta_type == IFLA_TUN_TYPE && RTA_PAYLOAD(d) >= 1) {
          l.tunType = *static_cast<const unsigned char*>(RTA_DATA(d));
        }
      }
    }
  }
}

}  // namespace

Result<std::vector<Link>> ListLinks() {
  UniqueFd s{::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)};
  if (!s) return Fail(FromErrno("listing network interfaces", errno));
  struct {
    nlmsghdr h;
    ifinfomsg i;
  } req{};
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = RTM_GETLINK;
  // The dump flag asks for all interfaces instead of one.
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.h.nlmsg_seq = 1;
  req.i.ifi_family = AF_UNSPEC;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(s.get(), &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) <
      0) {
    return Fail(FromErrno("listing network interfaces", errno));
  }
  std::vector<Link> out;
  // Too large to put on the stack lightly, so each thread keeps its own; that also lets threads
  // list at the same time. The alignment is what the header casts below need.
  alignas(nlmsghdr) static thread_local char buf[1 << 16];
  // The answer spans several messages and possibly several reads, so reading goes on until the
  // kernel sends NLMSG_DONE.
  for (;;) {
    ssize_t n = ::recv(s.get(), buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(FromErrno("listing network interfaces", errno));
    }
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return out;
      if (h->nlmsg_type == NLMSG_ERROR) {
        auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
        // The kernel reports the error number negated.
        return Fail(FromErrno("listing network interfaces", -e->error));
      }
      if (h->nlmsg_type != RTM_NEWLINK) continue;
      auto* ifi = static_cast<ifinfomsg*>(NLMSG_DATA(h));
      Link l;
      l.index = ifi->ifi_index;
      int alen = static_cast<int>(IFLA_PAYLOAD(h));
      for (auto* a = IFLA_RTA(ifi); RTA_OK(a, alen); a = RTA_NEXT(a, alen)) {
        switch (a->rta_type) {
          case IFLA_IFNAME:
            l.name = attrString(a);
            break;
          case IFLA_IFALIAS:
            l.alias = attrString(a);
            break;
          case IFLA_LINKINFO:
            parseLinkInfo(a, l);
            break;
          default:
            break;
        }
      }
      out.push_back(std::move(l));
    }
  }
}

// Attaches a file to the TAP interface `name`; the kernel refuses a second file with EBUSY.
Error SetIfName(ifreq& ifr, const std::string& name) {
  if (name.empty() || name.size() >= IFNAMSIZ || name.find('\0') != std::string::npos) {
    return Error::New("invalid interface name " + Quote(name));
  }
  // Zeroing first also ends the name with a null, since the name is shorter than the field.
  std::memset(&ifr, 0, sizeof ifr);
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  return Error();
}

Result<int> AttachTap(const std::string& name, short extraFlags) {
  ifreq ifr;
  if (Error e = SetIfName(ifr, name)) return Fail(e);
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(FromErrno("opening /dev/net/tun", errno));
  ifr.ifr_flags = static_cast<short>(IFF_TAP | IFF_NO_PI | extraFlags);
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    // Kept before close, which may change errno.
    int err = errno;
    ::close(fd);
    return Fail(FromErrno(err));
  }
  return fd;
}

// Reads digits up to the end of the name, so "orvtap12" goes 1, then 12, and "orvtap1a" gives -1.
// The limit is tested before each multiplication, so n never passes 100000 * 10 + 9 = 1000009 and
// cannot overflow an int.
int AdapterNumber(const std::string& name) {
  if (!name.starts_with(kPrefix) || name.size() == kPrefix.size()) return -1;
  int n = 0;
  for (size_t i = kPrefix.size(); i < name.size(); ++i) {
    char c = name[i];
    if (c < '0' || c > '9' || n > 100000) return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

bool IsOurAdapter(const Link& l) {
  return l.kind == "tun" && l.tunType == IFF_TAP && AdapterNumber(l.name) >= 0;
}

std::string AdapterKernelName(int n) { return std::string(kPrefix) + std::to_string(n); }

}  // namespace orv::tuntap
