#include "net/frame_link.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/text.h"
#include "base/wait.h"
#include "net/adapter_port.h"
#include "net/loop_socket.h"
#include "net/ws_internal.h"

namespace orv::net {

namespace {

// What the loop leaves to the control task besides the texts.
struct ControlItem {
  // Ended: reading ended (err says why) while texts read before it still waited their turn.
  enum class Kind { Text, Alive, Dropped, Ended } kind = Kind::Text;
  std::string text;
  std::size_t size = 0;
  std::uint64_t count = 0;
  Error err;
};

// Shared by the loop, the control task and the caller of RunFrameLink; guarded by mu.
struct LinkState {
  LinkState(std::shared_ptr<LoopSocket> sock, std::size_t backlog)
      : texts(std::move(sock), backlog) {}

  std::mutex mu;
  std::condition_variable cv;
  Error first;
  bool failed = false;
  TextHandoff texts;               // the relay's texts, in order
  std::deque<ControlItem> events;  // the keep-alive's answers and the drops
  std::optional<Error> ended;      // reading ended behind the texts still waiting
  bool acting = false;             // the control task is acting on an item it took
  bool controlStop = false;

  void Fail(Error e) {
    {
      std::lock_guard lk(mu);
      if (failed) return;
      failed = true;
      first = std::move(e);
    }
    cv.notify_all();
  }
};

class Link final : public LoopSocket::Handler,
                   public AdapterPort::Events,
                   public std::enable_shared_from_this<Link> {
 public:
  Link(asio::io_context& io, std::shared_ptr<LoopSocket> sock, const FrameLinkOptions& options,
       const FrameLinkEvents& events, std::shared_ptr<LinkState> state)
      : io_(io),
        sock_(std::move(sock)),
        opts_(options),
        maxWrite_(options.maxWrite > 0 && options.maxWrite < options.maxFrame ? options.maxWrite
                                                                              : options.maxFrame),
        events_(events),
        state_(std::move(state)),
        keepAlive_(io),
        pongWait_(io),
        sendLimit_(io) {}

  ~Link() override { gone_->Finish(); }

  std::shared_ptr<Completion> Gone() const { return gone_; }

  // Loop thread, from here on.
  void Start(AdapterHandle handle) {
    auto port = AdapterPort::Open(io_, handle, opts_.maxFrame, *this, weak_from_this());
    if (!port) {
      state_->Fail(Wrap(port.error(), "reading from the adapter"));
      return;
    }
    port_ = std::move(*port);
    sock_->Attach(shared_from_this());
    port_->Read();
    armKeepAlive();
    if (opts_.nudge) {
      opts_.nudge->Attach([weak = weak_from_this(), &io = io_] {
        asio::post(io, [weak] {
          if (auto self = weak.lock()) self->pingNow();
        });
      });
    }
  }

  void Stop() {
    if (opts_.nudge) opts_.nudge->Detach();
    stopped_ = true;
    sock_->Detach();
    if (port_) port_->Close();
    keepAlive_.cancel();
    pongWait_.cancel();
    sendLimit_.cancel();
  }

  // --- the connection ---

  void OnMessage(bool text, std::string_view data) override {
    if (stopped_) return;
    if (text) {
      // The texts may pause reading (their backlog): the frames before them go now.
      flushAdapter();
      {
        std::lock_guard lk(state_->mu);
        state_->texts.Push(data);
      }
      state_->cv.notify_all();
      return;
    }
    // What a peer sends is checked against what the adapter takes before it is written: a write
    // the adapter refuses must not end the link for everyone else's frames.
    if (data.size() < opts_.minFrame || data.size() > maxWrite_) {
      if (opts_.counters) {
        LinkCounters::Add(data.size() < opts_.minFrame ? opts_.counters->tooShort
                                                       : opts_.counters->tooLong);
      }
      drop(data.size());
      return;
    }
    auto frame = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()),
                                               data.size());
    switch (port_->Write(frame)) {
      case AdapterPort::Put::Taken:
        if (opts_.counters) {
          LinkCounters::Add(opts_.counters->framesIn);
          LinkCounters::Add(opts_.counters->bytesIn, data.size());
        }
        return;
      case AdapterPort::Put::Refused:
        if (opts_.counters) LinkCounters::Add(opts_.counters->refused);
        drop(data.size());
        return;
      case AdapterPort::Put::Full:
        // WriteRoom (or WriteFailed, which ends the link) follows.
        pauseForAdapter();
        return;
    }
  }

  void OnReadWait() override {
    if (!stopped_) flushAdapter();
  }

  void OnReadEnded(Error err) override {
    if (stopped_) return;
    flushAdapter();
    Error e = Wrap(err, "reading from the relay");
    {
      // What the server said before it closed (its goodbye, say) is acted on first, and may
      // itself end the link with its own reason.
      std::lock_guard lk(state_->mu);
      if (state_->acting || !state_->texts.Empty() || !state_->events.empty()) {
        state_->ended = std::move(e);
        state_->cv.notify_all();
        return;
      }
    }
    state_->Fail(std::move(e));
  }

  void OnFlushed(bool failed) override {
    if (stopped_ || failed || !pausedForBacklog_ || sock_->Backlogged()) return;
    // A write failure reaches the next append, which says why.
    pausedForBacklog_ = false;
    sendLimit_.cancel();
    port_->Read();
  }

  void OnPong(std::string_view payload) override {
    if (stopped_ || !awaitingPong_ || payload != pingPayload_) return;
    awaitingPong_ = false;
    pongWait_.cancel();
    if (opts_.counters) {
      opts_.counters->rttMicros.store(
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - pingAt_).count(),
          std::memory_order_relaxed);
    }
    post({ControlItem::Kind::Alive});
    armKeepAlive();
  }

  // --- the adapter ---

  bool Frame(std::span<const std::uint8_t> frame) override {
    if (stopped_) return false;
    if (frame.size() < opts_.minFrame || frame.size() > opts_.maxFrame) {
      if (opts_.counters) {
        LinkCounters::Add(frame.size() < opts_.minFrame ? opts_.counters->tooShort
                                                        : opts_.counters->tooLong);
      }
      return true;
    }
    if (!sock_->Append(
            true, std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()))) {
      state_->Fail(Wrap(sock_->WriteError(), "sending to the relay"));
      return false;
    }
    if (opts_.counters) {
      LinkCounters::Add(opts_.counters->framesOut);
      LinkCounters::Add(opts_.counters->bytesOut, frame.size());
    }
    sock_->Flush();
    if (sock_->Backlogged()) {
      pausedForBacklog_ = true;
      armSendLimit();
      return false;
    }
    return true;
  }

  void ReadFailed(int code) override {
    if (!stopped_) state_->Fail(Wrap(events_.adapterError(true, code), "reading from the adapter"));
  }

  void WriteRoom() override {
    if (stopped_ || !pausedForAdapter_) return;
    pausedForAdapter_ = false;
    sock_->ResumeRead();
  }

  void WriteFailed(int code) override {
    if (!stopped_) state_->Fail(Wrap(events_.adapterError(false, code), "writing to the adapter"));
  }

  void FrameRefused(std::size_t size) override {
    if (stopped_) return;
    // Counted as taken when the write took it.
    if (opts_.counters) LinkCounters::Add(opts_.counters->refused);
    drop(size);
  }

 private:
  // Reading waits for the adapter's WriteRoom; once however many writes found it full.
  void pauseForAdapter() {
    if (pausedForAdapter_) return;
    pausedForAdapter_ = true;
    sock_->PauseRead();
  }

  // The frames the adapter holds back to write together go now.
  void flushAdapter() {
    if (port_ && !port_->Flush()) pauseForAdapter();
  }

  // Counts a message the adapter did not take; the 1st, 2nd, 4th, 8th... are reported.
  void drop(std::size_t size) {
    uint64_t n =
        opts_.dropCount ? opts_.dropCount->fetch_add(1, std::memory_order_relaxed) + 1 : ++dropped_;
    if ((n & (n - 1)) == 0) post({ControlItem::Kind::Dropped, {}, size, n});
  }

  void post(ControlItem item) {
    {
      std::lock_guard lk(state_->mu);
      state_->events.push_back(std::move(item));
    }
    state_->cv.notify_all();
  }

  void armKeepAlive() {
    if (opts_.keepAlive <= Clock::duration::zero()) return;
    keepAlive_.expires_after(opts_.keepAlive);
    keepAlive_.async_wait([self = shared_from_this()](const error_code& ec) {
      if (!ec && !self->stopped_) self->ping();
    });
  }

  // The next ping, now rather than at the end of the period.
  void pingNow() {
    if (stopped_ || awaitingPong_ || opts_.keepAlive <= Clock::duration::zero()) return;
    keepAlive_.cancel();
    ping();
  }

  void ping() {
    pingPayload_ = std::to_string(++pingSeq_);
    pingAt_ = Clock::now();
    Error failed;
    if (!sock_->Ping(pingPayload_, &failed) && failed) {
      state_->Fail(Wrap(failed, "the server stopped answering"));
      return;
    }
    // A ping that found no room in the queue is as good as unanswered.
    awaitingPong_ = true;
    pongWait_.expires_after(opts_.pongWait);
    pongWait_.async_wait([self = shared_from_this()](const error_code& ec) {
      if (ec || self->stopped_ || !self->awaitingPong_) return;
      self->state_->Fail(Error::New("the server stopped answering: websocket: no pong within " +
                                    FormatDuration(self->opts_.pongWait)));
    });
  }

  void armSendLimit() {
    sendLimit_.expires_after(opts_.sendLimit);
    sendLimit_.async_wait([self = shared_from_this()](const error_code& ec) {
      if (ec || self->stopped_ || !self->pausedForBacklog_) return;
      // As a writer stuck behind a write that does not move: the connection is given up.
      self->state_->Fail(
          Wrap(Wrap(ErrDeadlineExceeded, "websocket: write"), "sending to the relay"));
      self->sock_->Drop();
    });
  }

  asio::io_context& io_;
  const std::shared_ptr<LoopSocket> sock_;
  const FrameLinkOptions opts_;
  const std::size_t maxWrite_;
  // The caller's, by reference: RunFrameLink does not return before this link is destroyed (it
  // waits for gone_, which the destructor finishes), so the events outlive every use here.
  const FrameLinkEvents& events_;
  const std::shared_ptr<LinkState> state_;
  const std::shared_ptr<Completion> gone_ = std::make_shared<Completion>();
  std::unique_ptr<AdapterPort> port_;
  asio::steady_timer keepAlive_;
  asio::steady_timer pongWait_;
  asio::steady_timer sendLimit_;
  // Loop thread only.
  bool stopped_ = false;
  bool pausedForBacklog_ = false;  // the adapter's reading is paused: the connection is backlogged
  bool pausedForAdapter_ = false;  // the connection's reading is paused: the adapter is full
  bool awaitingPong_ = false;
  std::string pingPayload_;
  Clock::time_point pingAt_;
  unsigned long pingSeq_ = 0;
  uint64_t dropped_ = 0;
};

void runControl(LinkState& st, const FrameLinkEvents& events) {
  std::shared_ptr<void> scope;
  if (events.controlTask) scope = events.controlTask();
  std::unique_lock lk(st.mu);
  for (;;) {
    st.cv.wait(
        lk, [&] { return st.controlStop || !st.texts.Empty() || !st.events.empty() || st.ended; });
    if (st.controlStop) return;
    ControlItem item;
    if (!st.texts.Empty()) {
      item.text = st.texts.Take();
    } else if (!st.events.empty()) {
      item = std::move(st.events.front());
      st.events.pop_front();
    } else {
      item.kind = ControlItem::Kind::Ended;
      item.err = std::move(*st.ended);
      st.ended.reset();
    }
    bool failed = st.failed;
    st.acting = true;
    lk.unlock();
    // Once the link has failed, what is left is not acted on.
    if (!failed) {
      switch (item.kind) {
        case ControlItem::Kind::Text:
          if (events.text) {
            if (Error e = events.text(item.text)) st.Fail(std::move(e));
          }
          break;
        case ControlItem::Kind::Alive:
          if (events.alive) events.alive();
          break;
        case ControlItem::Kind::Dropped:
          if (events.dropped) events.dropped(item.size, item.count);
          break;
        case ControlItem::Kind::Ended:
          st.Fail(std::move(item.err));
          break;
      }
    }
    lk.lock();
    st.acting = false;
  }
}

}  // namespace

void KeepAliveNudge::Now() {
  std::lock_guard lk(mu_);
  if (ping_) {
    ping_();
  } else {
    missed_ = true;
  }
}

void KeepAliveNudge::Attach(std::function<void()> ping) {
  std::lock_guard lk(mu_);
  ping_ = std::move(ping);
  if (std::exchange(missed_, false) && ping_) ping_();
}

void KeepAliveNudge::Detach() {
  std::lock_guard lk(mu_);
  ping_ = nullptr;
}

std::size_t MaxAdapterFrame(int mtu, std::size_t maxFrame) {
  // An Ethernet header (14 bytes) and an 802.1Q tag (4) around the MTU's payload.
  constexpr std::size_t kFraming = 18;
  if (mtu <= 0) return maxFrame;
  return std::min(maxFrame, static_cast<std::size_t>(mtu) + kFraming);
}

Error RunFrameLink(const Context& ctx, WebSocket& ws, AdapterHandle adapter,
                   const FrameLinkOptions& options, const FrameLinkEvents& events) {
  asio::io_context& io = ImplOf(ws)->io();
  auto sock = LoopSocket::Open(ws);
  auto state = std::make_shared<LinkState>(sock, options.controlBacklog);
  auto link = std::make_shared<Link>(io, sock, options, events, state);
  std::shared_ptr<Completion> gone = link->Gone();
  asio::post(io, [link, adapter] { link->Start(adapter); });
  std::jthread control([&] { runControl(*state, events); });

  Error first;
  {
    std::unique_lock lk(state->mu);
    Error ctxErr;
    (void)CancellableWait(
        lk, state->cv, ctx, std::nullopt, [&] { return state->failed; }, &ctxErr);
    first = state->first;
  }
  // Nothing of the link may run once this returns: the loop lets go of the adapter and the
  // connection, the link's last handler ends, and the control task finishes what it is doing.
  asio::post(io, [link] { link->Stop(); });
  link.reset();
  gone->WaitFinished();
  {
    std::lock_guard lk(state->mu);
    state->controlStop = true;
  }
  state->cv.notify_all();
  control.join();
  // A stopping client also ends the link's I/O with errors of its own; the stop wins.
  if (ctx.Done()) return Error();
  return first;
}

}  // namespace orv::net
