#include "base/log.h"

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

void Logger::Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs) const {
  if (!Enabled(l)) return;
  std::string line = Format(FormatRFC3339(Now(), Frac::Millis), l, msg, preset_, attrs);
  line += '\n';
  sink_->Write(line);
}

}  // namespace orv
