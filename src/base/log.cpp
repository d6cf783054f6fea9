#include "base/log.h"

#include <map>
#include <mutex>

#include "base/text.h"
#include "base/timefmt.h"

namespace orv {

Level ParseLevel(std::string_view text) {
  std::string l = AsciiLower(text);
  if (l == "debug") return Level::Debug;
  if (l == "warn" || l == "warning") return Level::Warn;
  if (l == "error") return Level::Error;
  return Level::Info;
}

const char* LevelName(Level l) {
  switch (l) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "INFO";
}

Attr::Attr(std::string k, std::chrono::nanoseconds d)
    : key(std::move(k)), value(FormatDuration(d)) {}

Logger::Logger() = default;

Logger::Logger(Level level, std::shared_ptr<LogSink> sink)
    : level_(level), sink_(std::move(sink)) {}

Logger Logger::With(std::initializer_list<Attr> attrs) const {
  Logger l = *this;
  l.preset_.insert(l.preset_.end(), attrs.begin(), attrs.end());
  return l;
}

namespace {
void appendPair(std::string& out, std::string_view key, std::string_view value) {
  out += ' ';
  out += key;
  out += '=';
  if (NeedsLogQuoting(value)) {
    out += Quote(value);
  } else {
    out += value;
  }
}
}  // namespace

std::string Logger::Format(const std::string& time, Level l, std::string_view msg,
                           const std::vector<Attr>& preset, std::initializer_list<Attr> attrs) {
  std::string out = "time=" + time + " level=" + LevelName(l);
  appendPair(out, "msg", msg);
  for (const auto& a : preset) appendPair(out, a.key, a.value);
  for (const auto& a : attrs) appendPair(out, a.key, a.value);
  return out;
}

// What a coalescing logger remembers per repeated record: when its window began, how often it was
// written in it, and the occurrences left out since with the last of them.
class Logger::Repeats {
 public:
  Repeats(std::chrono::milliseconds window, int burst, Clock clock, std::shared_ptr<LogSink> sink)
      : window_(window), burst_(burst), clock_(std::move(clock)), sink_(std::move(sink)) {}
  ~Repeats() {
    std::lock_guard lk(mu_);
    for (auto& [key, r] : seen_) writeCount(r);
  }

  // Writes what is due and tells whether the record itself is to be written.
  bool Admit(Level l, std::string_view msg, const std::vector<Attr>& preset,
             std::initializer_list<Attr> attrs) {
    auto now = clock_();
    std::lock_guard lk(mu_);
    for (auto it = seen_.begin(); it != seen_.end();) {
      if (now - it->second.since < window_) {
        ++it;
        continue;
      }
      writeCount(it->second);
      it = seen_.erase(it);
    }
    if (l < Level::Warn) return true;
    std::string key = Format("", l, msg, preset, {});
    auto it = seen_.find(key);
    if (it == seen_.end()) {
      // A bounded memory: past its size, records are written as they come.
      if (seen_.size() < kMaxKeys) {
        seen_.emplace(key, Seen{now, l, std::string(msg), preset, {}, 1, 0});
      }
      return true;
    }
    if (it->second.written < burst_) {
      it->second.written++;
      return true;
    }
    it->second.left++;
    it->second.last.assign(attrs.begin(), attrs.end());
    return false;
  }

 private:
  static constexpr size_t kMaxKeys = 256;
  struct Seen {
    std::chrono::steady_clock::time_point since;  // the window's start
    Level level;
    std::string msg;
    std::vector<Attr> preset;
    std::vector<Attr> last;
    int written;
    uint64_t left;
  };

  void writeCount(Seen& r) {
    if (r.left == 0) return;
    std::vector<Attr> preset = r.preset;
    preset.insert(preset.end(), r.last.begin(), r.last.end());
    std::string line = Format(FormatRFC3339(Now(), Frac::Millis), r.level, r.msg, preset,
                              {Attr("repeated", r.left)});
    line += '\n';
    sink_->Write(line);
    r.left = 0;
  }

  const std::chrono::milliseconds window_;
  const int burst_;
  const Clock clock_;
  const std::shared_ptr<LogSink> sink_;
  std::mutex mu_;
  std::map<std::string, Seen> seen_;
};

Logger Logger::CoalescingRepeats(std::chrono::milliseconds window, int burst, Clock clock) const {
  Logger l = *this;
  if (sink_) l.repeats_ = std::make_shared<Repeats>(window, burst, std::move(clock), sink_);
  return l;
}

void Logger::Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs) const {
  if (!Enabled(l)) return;
  if (repeats_ && !repeats_->Admit(l, msg, preset_, attrs)) return;
  std::string line = Format(FormatRFC3339(Now(), Frac::Millis), l, msg, preset_, attrs);
  line += '\n';
  sink_->Write(line);
}

}  // namespace orv
