// The Linux watcher: the kernel's routing socket (rtnetlink) for links, addresses and routes, and a
// look at the clocks every second. A resume from suspend shows as a clock jump: the monotonic
// clock stands still while the machine sleeps.
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/error.h"
#include "base/unique.h"
#include "client/agent/netwatch.h"
#include "client/agent/netwatch_internal.h"

namespace orv::agent {

namespace {

std::string nameOf(int index) {
  char buf[IF_NAMESIZE + 1] = {};
  if (index > 0 && if_indextoname(static_cast<unsigned>(index), buf)) return buf;
  return "";
}

// The name an attribute of a link or address message carries (a deleted interface has no index
// to look up any more).
std::string attrName(const rtattr* rta, int len, unsigned short type) {
  for (; RTA_OK(rta, len); rta = RTA_NEXT(rta, len)) {
    if (rta->rta_type == type) {
      const char* s = static_cast<const char*>(RTA_DATA(rta));
      return std::string(s, strnlen(s, RTA_PAYLOAD(rta)));
    }
  }
  return "";
}

// The event one routing message stands for; an empty reason for messages that change nothing the
// links depend on.
NetEvent eventOf(const nlmsghdr* h) {
  switch (h->nlmsg_type) {
    case RTM_NEWLINK:
    case RTM_DELLINK: {
      auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
      std::string name = nameOf(ifi->ifi_index);
      if (name.empty()) name = attrName(IFLA_RTA(ifi), IFLA_PAYLOAD(h), IFLA_IFNAME);
      return {"interface change", name};
    }
    case RTM_NEWADDR:
    case RTM_DELADDR: {
      auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
      std::string name = nameOf(static_cast<int>(ifa->ifa_index));
      if (name.empty()) name = attrName(IFA_RTA(ifa), IFA_PAYLOAD(h), IFA_LABEL);
      return {"address change", name};
    }
    case RTM_NEWROUTE:
    case RTM_DELROUTE: {
      auto* rtm = static_cast<const rtmsg*>(NLMSG_DATA(h));
      // Cached clones of IPv6 routes come and go with traffic.
      if (rtm->rtm_flags & RTM_F_CLONED) return {};
      int len = static_cast<int>(RTM_PAYLOAD(h));
      for (auto* rta = RTM_RTA(rtm); RTA_OK(rta, len); rta = RTA_NEXT(rta, len)) {
        if (rta->rta_type == RTA_OIF) {
          int index;
          std::memcpy(&index, RTA_DATA(rta), sizeof index);
          return {"route change", nameOf(index)};
        }
      }
      return {"route change", ""};
    }
    default:
      return {};
  }
}

// Reads every message waiting on the socket.
void drain(int fd, const NetEventSink& sink) {
  alignas(nlmsghdr) char buf[16384];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) {
      // The kernel dropped messages for want of room: something changed, not known what.
      if (errno == ENOBUFS) sink({"address change", ""});
      if (errno == EINTR || errno == ENOBUFS) continue;
      return;
    }
    if (n == 0) return;
    int len = static_cast<int>(n);
    for (auto* h = reinterpret_cast<const nlmsghdr*>(buf); NLMSG_OK(h, len);
         h = NLMSG_NEXT(h, len)) {
      NetEvent e = eventOf(h);
      if (!e.reason.empty()) sink(e);
    }
  }
}

}  // namespace

void WatchNetwork(const Context& ctx, const NetEventSink& sink,
                  const std::function<void(std::string_view)>& problem) {
  ResumeListener resume(sink);
  UniqueFd nl(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  int failed = nl.valid() ? 0 : errno;
  if (nl.valid()) {
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE |
                   RTMGRP_IPV6_ROUTE;
    if (bind(nl.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      failed = errno;
      nl.reset();
    }
  }
  if (!nl.valid() && problem) problem(FromErrno("watching address changes", failed).Message());

  // The context's end wakes the poll.
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
    if (problem) problem(FromErrno("watching address changes", errno).Message());
    return;
  }
  UniqueFd wakeRead(pipeFds[0]), wakeWrite(pipeFds[1]);
  auto stop = ctx.OnCancel([fd = wakeWrite.get()] { (void)!write(fd, "x", 1); });

  ClockJump clock(kClockJumpThreshold);
  (void)clock.Look(std::chrono::system_clock::now(), std::chrono::steady_clock::now());
  while (!ctx.Done()) {
    pollfd fds[2] = {{wakeRead.get(), POLLIN, 0}, {nl.get(), POLLIN, 0}};
    int n = poll(fds, nl.get() >= 0 ? 2 : 1,
                 static_cast<int>(std::chrono::milliseconds(kClockLook).count()));
    if (ctx.Done()) return;
    if (clock.Look(std::chrono::system_clock::now(), std::chrono::steady_clock::now())) {
      sink({"clock jump", ""});
    }
    if (n > 0 && (fds[1].revents & POLLIN)) drain(nl.get(), sink);
  }
}

}  // namespace orv::agent
