#include "client/agent/background.h"

#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace orv::agent {

namespace {

struct Task {
  std::thread thread;
  bool done = false;
};

struct Registry {
  std::mutex mu;
  std::condition_variable ended;
  std::list<Task> tasks;
  // The tasks StopBackground gave up on: detached, each still marks itself done in its entry.
  std::list<Task> abandoned;
  Context stop;
  CancelFunc cancel;

  Registry() { fresh(); }
  void fresh() { std::tie(stop, cancel) = Context::WithCancel(Context::Background()); }

  // Under mu: joins the tasks that have finished (they only have to return).
  void reapLocked() {
    for (auto it = tasks.begin(); it != tasks.end();) {
      if (!it->done) {
        ++it;
        continue;
      }
      it->thread.join();
      it = tasks.erase(it);
    }
  }
};

// Never destroyed: a task left running at exit may still reach it.
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

}  // namespace

bool startBackground(std::function<void(const Context& stop)> fn) {
  Registry& r = registry();
  std::lock_guard lk(r.mu);
  r.reapLocked();
  r.tasks.emplace_back();
  Task* task = &r.tasks.back();
  try {
    task->thread = std::thread([task, fn = std::move(fn), stop = r.stop] {
      fn(stop);
      Registry& reg = registry();
      {
        std::lock_guard lk2(reg.mu);
        task->done = true;
      }
      reg.ended.notify_all();
    });
  } catch (const std::system_error&) {
    r.tasks.pop_back();
    return false;
  }
  return true;
}

size_t StopBackground(std::chrono::steady_clock::duration limit) {
  Registry& r = registry();
  CancelFunc cancel;
  {
    std::lock_guard lk(r.mu);
    cancel = r.cancel;
  }
  cancel();
  std::unique_lock lk(r.mu);
  r.ended.wait_for(lk, limit, [&] {
    for (const auto& t : r.tasks) {
      if (!t.done) return false;
    }
    return true;
  });
  r.reapLocked();
  size_t left = r.tasks.size();
  for (auto& t : r.tasks) t.thread.detach();
  // Detached tasks still mark themselves done in their entry: keep the entries, forget the threads.
  r.abandoned.splice(r.abandoned.end(), r.tasks);
  r.fresh();
  return left;
}

namespace {
// How many tasks of one of the registry's lists have not ended yet.
size_t running(std::list<Task> Registry::*list) {
  Registry& r = registry();
  std::lock_guard lk(r.mu);
  size_t n = 0;
  for (const auto& t : r.*list) n += !t.done;
  return n;
}
}  // namespace

size_t backgroundTasks() { return running(&Registry::tasks); }

size_t abandonedBackgroundTasks() { return running(&Registry::abandoned); }

}  // namespace orv::agent
