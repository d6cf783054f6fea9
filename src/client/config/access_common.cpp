#include <chrono>
#include <cstdio>
#include <mutex>

#include "base/fileio.h"
#include "base/timefmt.h"
#include "client/config/access.h"
#include "client/config/access_internal.h"

namespace orv::config {

const Error ErrNeedsAdministrator = Error::New("only an administrator may create the settings");

namespace {
std::mutex noticeMu;
std::function<void(const std::string&)>& noticeHandler() {
  static std::function<void(const std::string&)> tell;
  return tell;
}
}  // namespace

void SetSettingsNotice(std::function<void(const std::string&)> tell) {
  std::lock_guard lk(noticeMu);
  noticeHandler() = std::move(tell);
}

void tellNotice(const std::string& sentence) {
  std::function<void(const std::string&)> tell;
  {
    std::lock_guard lk(noticeMu);
    tell = noticeHandler();
  }
  if (tell) {
    tell(sentence);
    return;
  }
  std::string line = "warning: " + sentence + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::string untrustedName(const std::string& dir) {
  std::string stamp;
  for (char c : FormatRFC3339(InUTC(std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                  std::chrono::system_clock::now())),
                              Frac::None)) {
    if (c != '-' && c != ':') stamp += c;  // no ":" in a Windows file name
  }
  std::string base = dir + ".untrusted-" + stamp;
  std::string name = base;
  for (int n = 2; FileExists(name); ++n) name = base + "-" + std::to_string(n);
  return name;
}

std::string movedAsideNotice(const std::string& dir, const std::string& why,
                             const std::string& aside) {
  return "the settings folder " + dir + " " + why + "; it was moved to " + aside +
         " and nothing in it is used (join the networks again if it held yours)";
}

}  // namespace orv::config
