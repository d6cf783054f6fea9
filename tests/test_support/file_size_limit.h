// A file size limit for the length of a scope, standing in for a disk that fills up: a write past
// the limit fails (EFBIG) instead of the process being signalled. Linux only.
#pragma once

#include <sys/resource.h>

#include <csignal>

namespace orv::testing {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    if (::getrlimit(RLIMIT_FSIZE, &old_) != 0) return;
    oldSignal_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old_;
    small.rlim_cur = bytes;
    set_ = ::setrlimit(RLIMIT_FSIZE, &small) == 0;
  }
  ~FileSizeLimit() {
    if (set_) ::setrlimit(RLIMIT_FSIZE, &old_);
    if (oldSignal_ != SIG_ERR) ::signal(SIGXFSZ, oldSignal_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  // Whether the limit is in force.
  bool set() const { return set_; }

 private:
  rlimit old_{};
  void (*oldSignal_)(int) = SIG_ERR;
  bool set_ = false;
};

}  // namespace orv::testing
