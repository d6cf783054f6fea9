// Structured text logger. One line per record:
//   time=<local RFC 3339 with ms> level=INFO msg="..." key=value ...
// Values are quoted (with backslash escapes) when empty or holding a space, "=", a double quote or
// a control character. A Logger is a cheap copyable handle; records from many threads never
// interleave within a line.
#pragma once

#include <chrono>
#include <concepts>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orv {

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// "debug" → Debug; "warn"/"warning" → Warn; "error" → Error; anything else → Info.
// Case-insensitive.
Level ParseLevel(std::string_view text);
const char* LevelName(Level l);

struct Attr {
  std::string key;
  std::string value;

  Attr(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const std::string& v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const Error& e) : key(std::move(k)), value(e.Message()) {}
  Attr(std::string k, bool b) : key(std::move(k)), value(b ? "true" : "false") {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) Attr(std::string k, T n)
      : key(std::move(k)), value(std::to_string(n)) {}
  Attr(std::string k, std::chrono::nanoseconds d);
};

// Where records go. Write receives whole lines, including the line feed.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Write(std::string_view line) = 0;
};

// The process's standard output as bound now (a later redirection does not move it).
std::shared_ptr<LogSink> StdoutSink();

class Logger {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Drops everything.
  Logger();
  Logger(Level level, std::shared_ptr<LogSink> sink);

  // This logger with repeats coalesced over `window` after `burst` of them (see above), for it and
  // every logger made from it with With. `clock` is for tests.
  Logger CoalescingRepeats(std::chrono::milliseconds window, int burst,
                           Clock clock = std::chrono::steady_clock::now) const;

  // A logger whose records carry attrs before their own.
  Logger With(std::initializer_list<Attr> attrs) const;

  bool Enabled(Level l) const { return sink_ && l >= level_; }
  void Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::Debug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::Info, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::Warn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::Error, msg, attrs);
  }

  // The record text without the line feed (exposed for tests of the format).
  static std::string Format(const std::string& time, Level l, std::string_view msg,
                            const std::vector<Attr>& preset, std::initializer_list<Attr> attrs);

 private:
  class Repeats;

  Level level_ = Level::Info;
  std::shared_ptr<LogSink> sink_;
  std::vector<Attr> preset_;
  std::shared_ptr<Repeats> repeats_;
};

// How the client's logger coalesces repeats: a few in a minute are written (a connection that
// fails again and again keeps each reason), more are counted.
inline constexpr std::chrono::seconds kLogRepeatWindow{60};
inline constexpr int kLogRepeatBurst = 5;

}  // namespace orv
