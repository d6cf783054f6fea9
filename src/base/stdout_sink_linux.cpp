#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/log.h"

namespace orv {

namespace {
class FdSink : public LogSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void Write(std::string_view line) override {
    std::lock_guard lk(mu_);
    while (!line.empty()) {
      ssize_t n = ::write(fd_, line.data(), line.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      line.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  std::mutex mu_;
  int fd_;
};
}  // namespace

std::shared_ptr<LogSink> StdoutSink() {
  // A private copy of the descriptor keeps the binding even if fd 1 is later redirected.
  int fd = ::dup(STDOUT_FILENO);
  return std::make_shared<FdSink>(fd >= 0 ? fd : STDOUT_FILENO);
}

}  // namespace orv
