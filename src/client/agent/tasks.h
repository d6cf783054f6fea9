// A registry of the client's tasks for the watchdog's report: each task registers itself with a
// name and says, at each blocking step, what it is doing now. Dump lists every task with its
// activity and since when. All operations are safe from any thread and cheap (one short lock).
#pragma once

#include <string>

namespace orv::agent {

// Registers the calling thread as a task for the scope's life.
class TaskScope {
 public:
  explicit TaskScope(std::string name);
  ~TaskScope();
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;

  void Doing(std::string what);

 private:
  unsigned long id_;
};

// What the calling thread's task is doing now (no effect for threads without a TaskScope).
void taskDoing(std::string what);

// A readable listing of every registered task, followed by the calling thread's native stack.
std::string DumpTasks();

}  // namespace orv::agent
