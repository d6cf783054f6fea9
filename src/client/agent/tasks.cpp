#include "client/agent/tasks.h"

#include <chrono>
#include <map>
#include <mutex>

#include "base/text.h"
#include "base/timefmt.h"
#include "client/agent/platform.h"

namespace orv::agent {

namespace {
struct Entry {
  std::string name;
  std::string doing = "starting";
  std::chrono::system_clock::time_point since = std::chrono::system_clock::now();
};

std::mutex mu;
std::map<unsigned long, Entry> tasks;
unsigned long nextID = 1;
thread_local unsigned long currentTask = 0;

void setDoing(unsigned long id, std::string what) {
  std::lock_guard lk(mu);
  auto it = tasks.find(id);
  if (it == tasks.end()) return;
  it->second.doing = std::move(what);
  it->second.since = std::chrono::system_clock::now();
}
}  // namespace

TaskScope::TaskScope(std::string name) {
  std::lock_guard lk(mu);
  id_ = nextID++;
  tasks[id_].name = std::move(name);
  currentTask = id_;
}

TaskScope::~TaskScope() {
  std::lock_guard lk(mu);
  tasks.erase(id_);
  if (currentTask == id_) currentTask = 0;
}

void TaskScope::Doing(std::string what) { setDoing(id_, std::move(what)); }

void taskDoing(std::string what) {
  if (currentTask != 0) setDoing(currentTask, std::move(what));
}

std::string DumpTasks() {
  auto now = std::chrono::system_clock::now();
  std::string out;
  {
    std::lock_guard lk(mu);
    out += "tasks: " + std::to_string(tasks.size()) + "\n";
    for (const auto& [id, e] : tasks) {
      auto since = InLocal(std::chrono::time_point_cast<std::chrono::nanoseconds>(e.since));
      out += "task " + std::to_string(id) + ": " + e.name + "\n";
      out += "    " + e.doing + " since " + FormatRFC3339(since, Frac::None) + " (" +
             FormatDuration(std::chrono::round<std::chrono::seconds>(now - e.since)) + ")\n";
    }
  }
  std::string stack = nativeStack();
  if (!stack.empty()) out += "\nstack of the reporting task:\n" + stack;
  return out;
}

}  // namespace orv::agent
