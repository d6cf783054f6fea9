// Preloaded into a process (LD_PRELOAD), counts its heap allocations and writes the running count
// to the file named by ORV_ALLOC_COUNT_FILE every 100 ms, so a benchmark can read the count before
// and after a run.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);

namespace {
std::atomic<unsigned long long> allocations{0};

struct Reporter {
  Reporter() {
    const char* path = std::getenv("ORV_ALLOC_COUNT_FILE");
    if (!path) return;
    std::thread([path] {
      // Started before the program's main, this thread would otherwise take the signals the
      // program blocks in its own threads to wait for them (SIGTERM would end the client at once,
      // without its orderly stop).
      sigset_t all;
      sigfillset(&all);
      pthread_sigmask(SIG_BLOCK, &all, nullptr);
      for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (FILE* f = std::fopen(path, "w")) {
          std::fprintf(f, "%llu\n", allocations.load(std::memory_order_relaxed));
          std::fclose(f);
        }
      }
    }).detach();
  }
} reporter;
}  // namespace

extern "C" void* malloc(size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t m) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, m);
}
extern "C" void* realloc(void* p, size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
