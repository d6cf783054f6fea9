// A log sink that keeps every record in memory, for tests that check what was logged. Safe to
// write from any thread while a test reads it.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "base/log.h"

namespace orv {

class MemorySink : public LogSink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lk(mu_);
    text_ += line;
  }
  std::string Text() {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

}  // namespace orv
