#include "base/fileio.h"
#include "base/logfile.h"

namespace orv {

using namespace logfile_internal;

std::string PreviousLogFile(const std::string& path) { return path + ".1"; }

Result<std::shared_ptr<LogFile>> LogFile::Open(const std::string& path, LogFileOptions opts) {
  auto h = openAppend(path);
  if (!h) return Fail(h.error());
  std::shared_ptr<LogFile> f(new LogFile(path, opts, *h));
  if (opts.redirectStandardStreams) redirectStandardStreams(*h);
  std::lock_guard lk(f->mu_);
  f->rotateIfDue();
  return f;
}

LogFile::~LogFile() { closeHandle(h_); }

void LogFile::Write(std::string_view line) {
  std::lock_guard lk(mu_);
  writeAll(h_, line);
  rotateIfDue();
}

void LogFile::rotateIfDue() {
  if (sizeOf(h_) <= opts_.limit) return;
  auto now = std::chrono::steady_clock::now();
  if (now < nextTry_) return;
  // Renamed while open (the file is opened so that this is allowed); a reader that holds it, or
  // the previous file, without allowing that makes the rename fail: appended to until next time.
  if (RenameReplacing(path_, PreviousLogFile(path_))) {
    nextTry_ = now + opts_.retryAfter;
    return;
  }
  auto fresh = openAppend(path_);
  if (!fresh) {
    // The old file (now the previous one) goes on taking the records; a new one is tried later.
    nextTry_ = now + opts_.retryAfter;
    return;
  }
  if (opts_.redirectStandardStreams) redirectStandardStreams(*fresh);
  closeHandle(h_);
  h_ = *fresh;
}

}  // namespace orv
