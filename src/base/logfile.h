// The service log: a file the logger appends records to, which the process's standard output and
// error are sent to as well, moved aside while running once it has grown past a limit so that a
// chatty or flooded client cannot fill the disk. The previous file ("<file>.1") is the only one
// kept. A reader that holds the file (or the previous one) open so that it cannot be moved never
// stops the writing: the move is tried again later and the file is appended to meanwhile. Safe
// from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/log.h"

namespace orv {

struct LogFileOptions {
  std::uintmax_t limit = 10u << 20;
  // A move that a reader blocked is tried again this long after.
  std::chrono::milliseconds retryAfter{30000};
  // Standard output and error follow the file (each time it is opened anew).
  bool redirectStandardStreams = false;
};

// "<path>.1": where the file goes when it is moved aside.
std::string PreviousLogFile(const std::string& path);

// An open log file. Platform internals live in the .cpp files.
class LogFile final : public LogSink {
 public:
  // Opens path for appending (creating it, mode 0644, without following a link), after moving it
  // aside when it is already past the limit.
  [[nodiscard]] static Result<std::shared_ptr<LogFile>> Open(const std::string& path,
                                                             LogFileOptions opts = {});
  ~LogFile() override;

  void Write(std::string_view line) override;

 private:
  LogFile(std::string path, LogFileOptions opts, intptr_t handle)
      : path_(std::move(path)), opts_(opts), h_(handle) {}
  // Moves the file aside and opens a new one if it is past the limit; called with mu_ held.
  void rotateIfDue();

  const std::string path_;
  const LogFileOptions opts_;
  std::mutex mu_;
  intptr_t h_;
  std::chrono::steady_clock::time_point nextTry_{};
};

namespace logfile_internal {
// The platform's pieces: open for appending (an invalid handle, -1, and the error on failure),
// write, size, close, and sending standard output and error to the handle.
Result<intptr_t> openAppend(const std::string& path);
void writeAll(intptr_t h, std::string_view data);
std::uintmax_t sizeOf(intptr_t h);
void closeHandle(intptr_t h);
void redirectStandardStreams(intptr_t h);
}  // namespace logfile_internal

}  // namespace orv
