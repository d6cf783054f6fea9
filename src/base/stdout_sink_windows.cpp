#include <windows.h>

#include <mutex>

#include "base/log.h"

namespace orv {

namespace {
class HandleSink : public LogSink {
 public:
  explicit HandleSink(HANDLE h) : h_(h) {}
  void Write(std::string_view line) override {
    std::lock_guard lk(mu_);
    if (h_ == nullptr || h_ == INVALID_HANDLE_VALUE) return;
    while (!line.empty()) {
      DWORD n = 0;
      if (!::WriteFile(h_, line.data(), static_cast<DWORD>(line.size()), &n, nullptr) || n == 0)
        return;
      line.remove_prefix(n);
    }
  }

 private:
  std::mutex mu_;
  HANDLE h_;
};
}  // namespace

std::shared_ptr<LogSink> StdoutSink() {
  return std::make_shared<HandleSink>(GetStdHandle(STD_OUTPUT_HANDLE));
}

}  // namespace orv
