/*
 * Joins an operator's TCP connection on the loopback address to a WebSocket opened by a node. Open
 * makes a listener and a session under a random id, Expects tells whether a node's socket is
 * awaited for that id, and Serve takes the socket and copies bytes both ways until one side ends.
 * Serve uses the calling thread for node to operator and a second thread for the other direction.
 * The Forwarder's mu_ guards the table and each Entry's mu its state; where both are held, mu_ is
 * taken first.
 */
#include "devserver/forward.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <thread>

#include "base/text.h"
#include "net/crypto/crypto.h"

namespace orv::devserver {

namespace {

// How many finished sessions stay listed before purgeLocked drops the oldest.
constexpr size_t kKeepFinished = 64;
constexpr std::string_view kRefused = "refused: ";

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a vanished peer into an
// error return instead of a SIGPIPE that could end the process.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Resets the number to -1, so a second call cannot close a descriptor that has since been reused.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// Shared between the table and a running Serve, so the descriptors live until the last holder lets
// go, even after Cancel.
struct Forwarder::Entry {
  ~Entry() {
    closeFd(listenFd);
    closeFd(wakeFd);
    closeFd(opFd);
  }
  // The eventfd is never read, so once woken it stays readable and a wake sent before the poll
  // starts is not lost.
  void Wake() {
    uint64_t one = 1;
    if (wakeFd >= 0) (void)!::write(wakeFd, &one, sizeof one);
  }

  std::mutex mu;  // guards everything below but the fds' numbers, fixed before sharing
  std::condition_variable cv;
  Session info;
  Clock::time_point deadline;
  int listenFd = -1;
  int wakeFd = -1;
  int opFd = -1;
  bool claimed = false;     // a socket came for it
  bool acceptOver = false;  // the operator came, or will not
  // The session is over, whether served, expired or shut down; no socket can claim it any more.
  bool done = false;
};

Forwarder::Forwarder(Options options, Logger log) : opts_(options), log_(std::move(log)) {}

Forwarder::~Forwarder() { Shutdown(); }

Result<Forwarder::Session> Forwarder::Open(const std::string& node, int port) {
  auto e = std::make_shared<Entry>();
  e->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (e->listenFd < 0) return Fail(FromErrno("making the operator's listener", errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port is left at 0, so the system picks a free one and getsockname reads it back for the
  // address shown to the operator.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(e->listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(e->listenFd, 1) != 0 ||
      ::getsockname(e->listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return Fail(FromErrno("making the operator's listener", errno));
  }
  e->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (e->wakeFd < 0) return Fail(FromErrno("making the operator's listener", errno));
  auto raw = crypto::RandomBytes(16);
  if (!raw) return Fail(raw.error());
  e->info = Session{HexLower(*raw), node, port, fmt::format("127.0.0.1:{}", ntohs(addr.sin_port)),
                    "waiting"};
  e->deadline = Clock::now() + opts_.sessionTimeout;
  // Copied before the entry is shared, since from then on info may only be read under its lock.
  Session out = e->info;
  {
    std::lock_guard lk(mu_);
    // Checked under the lock that Shutdown takes, so no session can slip in after it has gone
    // through the table.
    if (closed_) return Fail(Error::New("the server is stopping"));
    purgeLocked();
    sessions_[out.id] = e;
    order_.push_back(out.id);
  }
  log_.Info("terminal session opened",
            {{"node", node}, {"session", out.id}, {"listen", out.listen}, {"port", port}});
  return out;
}

void Forwarder::Cancel(const std::string& id) {
  std::lock_guard lk(mu_);
  sessions_.erase(id);
  std::erase(order_, id);
}

// Only looks and claims nothing; a second socket may get the same answer. Serve does not compare
// the node, so ask here first.
bool Forwarder::Expects(const std::string& id, const std::string& node) {
  std::shared_ptr<Entry> e;
  {
    std::lock_guard lk(mu_);
    purgeLocked();
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return false;
    e = it->second;
  }
  std::lock_guard lk(e->mu);
  return e->info.node == node && !e->claimed && !e->done;
}

void Forwarder::Serve(const std::string& id, std::shared_ptr<net::WebSocket> ws) {
  std::shared_ptr<Entry> e;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(id);
    if (it != sessions_.end()) e = it->second;
  }
  bool taken = false;
  if (e) {
    std::lock_guard lk(e->mu);
    // Test and claim happen under one lock, so of two sockets for the same id just one goes on.
    taken = !e->claimed && !e->done;
    e->claimed = true;
  }
  if (!taken) {
    (void)ws->Close(net::kClosePolicyViolation, "no such terminal session");
    return;
  }

  // Operator to node: accept the operator, then copy its bytes into the socket.
  std::thread pump([this, e, ws] {
    int fd = -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(e->deadline - Clock::now());
    pollfd fds[2] = {{e->listenFd, POLLIN, 0}, {e->wakeFd, POLLIN, 0}};
    int rc;
    do {
      // A negative timeout would make poll wait for ever, so a deadline already past becomes 0.
      rc = ::poll(fds, 2, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    } while (rc < 0 && errno == EINTR);
    if (rc > 0 && (fds[0].revents & POLLIN))
      fd = ::accept4(e->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    {
      std::lock_guard lk(e->mu);
      closeFd(e->listenFd);  // one operator per session
      // The session may have ended during the accept. The new connection is then closed and fd
      // becomes -1, which the check below treats like no operator at all.
      if (fd >= 0 && !e->done) {
        e->opFd = fd;
        if (e->info.state == "waiting") e->info.state = "connected";
      } else {
        closeFd(fd);
      }
      // Set even when nobody came, to release the reader that waits for it with the node's first
      // bytes.
      e->acceptOver = true;
    }
    e->cv.notify_all();
    if (fd < 0) {
      (void)ws->Close(net::kCloseNormal, "");
      return;
    }
    log_.Info("operator connected to the terminal session", {{"session", e->info.id}});
    std::vector<char> buf(16 << 10);
    for (;;) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (ws->WriteBinary(Context::Background(),
                          std::string_view(buf.data(), static_cast<size_t>(n)))) {
        break;
      }
    }
    (void)ws->Close(net::kCloseNormal, "");
  });

  // Node to operator, on this thread.
  net::WsMessage msg;
  while (!ws->Read(Context::Background(), msg)) {
    // Node output comes as binary messages. Of the text ones only a refusal matters; others are
    // skipped.
    if (msg.type == net::WsMessageType::Text) {
      if (HasPrefix(msg.data, kRefused)) {
        std::string why(TrimSpace(msg.data.substr(0, 300)));
        {
          std::lock_guard lk(e->mu);
          e->info.state = why;
        }
        log_.Warn("the node refused the terminal session",
                  {{"node", e->info.node},
                   {"session", e->info.id},
                   {"reason", why.substr(kRefused.size())}});
        break;
      }
      continue;
    }
    int fd;
    {
      std::unique_lock lk(e->mu);
      // The node may speak before the operator has connected. Its message is held here until then,
      // or until the deadline.
      e->cv.wait_until(lk, e->deadline, [&] { return e->acceptOver || e->done; });
      fd = e->opFd;
    }
    if (fd < 0 || !sendAll(fd, msg.data)) break;
  }

  {
    std::lock_guard lk(e->mu);
    e->done = true;
    if (e->info.state == "connected") e->info.state = "ended";
    if (e->info.state == "waiting") e->info.state = "expired";
    // Shut down but not closed: the pump may be blocked in recv on this descriptor. The shutdown
    // ends that call, and the number stays reserved until the pump is joined.
    if (e->opFd >= 0) ::shutdown(e->opFd, SHUT_RDWR);
  }
  e->cv.notify_all();
  // Ends the pump's poll when no operator has come yet.
  e->Wake();
  (void)ws->Close(net::kCloseNormal, "");
  pump.join();
  {
    std::lock_guard lk(e->mu);
    closeFd(e->opFd);
  }
  log_.Info("terminal session ended", {{"node", e->info.node}, {"session", e->info.id}});
}

// The caller holds mu_. Claimed sessions are left alone even past the deadline, as Serve ends
// those itself.
void Forwarder::purgeLocked() {
  auto now = Clock::now();
  for (auto& [id, e] : sessions_) {
    std::lock_guard lk(e->mu);
    if (!e->claimed && !e->done && now >= e->deadline) {
      e->done = true;
      e->info.state = "expired";
      closeFd(e->listenFd);
    }
  }
  size_t finished = 0;
  // Walks from newest to oldest, counting finished sessions. With 70 of them the newest 64 stay
  // and the 6 oldest go; unfinished ones are kept and not counted.
  for (auto it = order_.rbegin(); it != order_.rend();) {
    auto s = sessions_.find(*it);
    bool over = false;
    if (s != sessions_.end()) {
      std::lock_guard lk(s->second->mu);
      over = s->second->done;
    }
    if (s == sessions_.end() || (over && ++finished > kKeepFinished)) {
      if (s != sessions_.end()) sessions_.erase(s);
      // next(it).base() is the forward iterator to the element under it. In a, b, c with it at b,
      // erase returns c, and the reverse iterator made from that points at a, the next to visit.
      it = decltype(it)(order_.erase(std::next(it).base()));
    } else {
      ++it;
    }
  }
}

std::vector<Forwarder::Session> Forwarder::Sessions() {
  std::lock_guard lk(mu_);
  purgeLocked();
  std::vector<Session> out;
  for (const auto& id : order_) {
    auto& e = sessions_.at(id);
    std::lock_guard elk(e->mu);
    out.push_back(e->info);
  }
  return out;
}

// Only signals and does not wait for running Serve calls. The wake or the socket shutdown makes
// each pump close its WebSocket. Repeating it does no harm, so the destructor calls it again.
void Forwarder::Shutdown() {
  std::lock_guard lk(mu_);
  closed_ = true;
  for (auto& [id, e] : sessions_) {
    std::lock_guard elk(e->mu);
    e->done = true;
    if (e->opFd >= 0) ::shutdown(e->opFd, SHUT_RDWR);
    e->Wake();
    e->cv.notify_all();
  }
}

}  // namespace orv::devserver
