#include "base/context.h"

#include <algorithm>
#include <map>
#include <thread>
#include <vector>

namespace orv {

const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

struct Context::State : std::enable_shared_from_this<Context::State> {
  std::shared_ptr<State> parent;
  std::optional<Clock::time_point> deadline;  // effective: min of own and ancestors'
  mutable std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  // Registered callbacks; on cancel they move to `due` and run one at a time, outside the lock,
  // on the cancelling thread, with `running` naming the one in progress so that Reset can wait
  // for it.
  std::map<unsigned long, std::function<void()>> callbacks;
  std::map<unsigned long, std::function<void()>> due;
  unsigned long running = 0;
  std::thread::id runner;
  std::vector<std::weak_ptr<State>> children;
  unsigned long nextID = 1;
  unsigned long parentReg = 0;

  void cancel() {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard lk(mu);
      if (cancelled) return;
      cancelled = true;
      due.swap(callbacks);
      runner = std::this_thread::get_id();
      kids.swap(children);
    }
    cv.notify_all();
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lk(mu);
        if (due.empty()) break;
        running = due.begin()->first;
        fn = std::move(due.begin()->second);
        due.erase(due.begin());
      }
      fn();
      fn = nullptr;  // what the callback holds goes before Reset may return
      {
        std::lock_guard lk(mu);
        running = 0;
      }
      cv.notify_all();
    }
    for (auto& w : kids) {
      if (auto k = w.lock()) k->cancel();
    }
  }

  // Unregisters id; a callback of id that is running on another thread is waited for.
  void unregister(unsigned long id) {
    std::unique_lock lk(mu);
    callbacks.erase(id);
    due.erase(id);
    if (runner == std::this_thread::get_id()) return;  // Reset from inside a callback
    cv.wait(lk, [&] { return running != id; });
  }

  bool isCancelled() const {
    std::lock_guard lk(mu);
    return cancelled;
  }
};

void CancelFunc::operator()() const {
  if (state_) static_cast<Context::State*>(state_.get())->cancel();
}

namespace {
std::shared_ptr<Context::State> root() {
  static auto r = std::make_shared<Context::State>();
  return r;
}

std::pair<std::shared_ptr<Context::State>, bool> derive(
    const std::shared_ptr<Context::State>& parent, std::optional<Clock::time_point> at) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent;
  s->deadline = parent->deadline;
  if (at && (!s->deadline || *at < *s->deadline)) s->deadline = at;
  bool parentDone;
  {
    std::lock_guard lk(parent->mu);
    parentDone = parent->cancelled;
    if (!parentDone) {
      auto& kids = parent->children;
      // Forget children that are gone so long-lived parents do not grow without bound.
      std::erase_if(kids, [](const std::weak_ptr<Context::State>& w) { return w.expired(); });
      kids.push_back(s);
    }
  }
  return {s, parentDone};
}
}  // namespace

Context::Context() : s_(root()) {}

Context Context::Background() { return Context(root()); }

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  auto [s, done] = derive(parent.s_, std::nullopt);
  if (done) s->cancel();
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> Context::WithDeadline(const Context& parent, Clock::time_point at) {
  auto [s, done] = derive(parent.s_, at);
  if (done) s->cancel();
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent, Clock::duration d) {
  return WithDeadline(parent, Clock::now() + d);
}

Error Context::Err() const {
  for (const State* s = s_.get(); s; s = s->parent.get()) {
    if (s->isCancelled()) return ErrCanceled;
  }
  if (s_->deadline && Clock::now() >= *s_->deadline) return ErrDeadlineExceeded;
  return Error();
}

std::optional<Clock::time_point> Context::Deadline() const { return s_->deadline; }

bool Context::SleepFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  bool full = true;
  if (s_->deadline && *s_->deadline < until) {
    until = *s_->deadline;
    full = false;
  }
  std::unique_lock lk(s_->mu);
  if (s_->cv.wait_until(lk, until, [&] { return s_->cancelled; })) return false;
  return full;
}

void Context::Wait() const {
  std::unique_lock lk(s_->mu);
  if (s_->deadline) {
    s_->cv.wait_until(lk, *s_->deadline, [&] { return s_->cancelled; });
  } else {
    s_->cv.wait(lk, [&] { return s_->cancelled; });
  }
}

Context::Registration Context::OnCancel(std::function<void()> fn) const {
  Registration reg;
  {
    std::lock_guard lk(s_->mu);
    if (!s_->cancelled) {
      reg.id_ = s_->nextID++;
      s_->callbacks.emplace(reg.id_, std::move(fn));
      reg.state_ = std::static_pointer_cast<void>(s_);
      return reg;
    }
  }
  fn();
  return reg;
}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

Context::Registration::~Registration() { Reset(); }

void Context::Registration::Reset() {
  if (auto p = state_.lock()) static_cast<Context::State*>(p.get())->unregister(id_);
  state_.reset();
  id_ = 0;
}

}  // namespace orv
