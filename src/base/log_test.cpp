#include "base/log.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <regex>

namespace orv {
namespace {

using namespace std::chrono_literals;

class MemorySink : public LogSink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lk(mu);
    text += line;
  }
  std::mutex mu;
  std::string text;
};

TEST(LogTest, RecordFormatAndQuoting) {
  std::string line = Logger::Format(
      "2026-12-05T10:04:36.120+02:00", Level::Info, "ORV-Meshway client starting",
      {Attr("card", "ORV-Meshway 2")},
      {Attr("version", "1.0.77"), Attr("config", R"(C:\ProgramData\ORV-Meshway\config.json)"),
       Attr("empty", ""), Attr("eq", "a=b"), Attr("q", "say \"x\""), Attr("nl", "two\nlines"),
       Attr("n", 42), Attr("on", true), Attr("d", 90s),
       Attr("err", Error::New("dial tcp: refused"))});
  EXPECT_EQ(
      line,
      "time=2026-12-05T10:04:36.120+02:00 level=INFO msg=\"ORV-Meshway client starting\" "
      "card=\"ORV-Meshway 2\" version=1.0.77 config=C:\\ProgramData\\ORV-Meshway\\config.json "
      "empty=\"\" eq=\"a=b\" q=\"say \\\"x\\\"\" nl=\"two\\nlines\" n=42 on=true d=1m30s "
      "err=\"dial tcp: refused\"");
}

TEST(LogTest, LevelsFilterAndParse) {
  const std::pair<const char*, Level> words[] = {
      {"debug", Level::Debug},  {"DEBUG", Level::Debug},  {"warn", Level::Warn},
      {"Warning", Level::Warn}, {"error", Level::Error},  {"info", Level::Info},
      {"", Level::Info},        {"verbose", Level::Info},
  };
  for (const auto& [w, l] : words) EXPECT_EQ(ParseLevel(w), l) << w;

  auto sink = std::make_shared<MemorySink>();
  Logger log(Level::Warn, sink);
  log.Info("dropped");
  log.Debug("dropped too");
  log.Warn("kept");
  log.With({Attr("card", "ORV-Meshway")}).Error("also kept", {Attr("err", "x")});
  auto lines = sink->text;
  EXPECT_EQ(lines.find("dropped"), std::string::npos);
  std::regex rec(
      R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=WARN msg=kept
time=\S+ level=ERROR msg="also kept" card=ORV-Meshway err=x
)");
  EXPECT_TRUE(std::regex_match(lines, rec)) << lines;
}

// The records a logger wrote, each without its time.
std::vector<std::string> withoutTimes(const std::string& text) {
  std::vector<std::string> out;
  std::regex time(R"(^time=\S+ )");
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    out.push_back(std::regex_replace(text.substr(start, end - start), time, ""));
    start = end + 1;
  }
  return out;
}

// What a server can make the client say again and again costs a line per window and a count.
TEST(LogTest, RepeatedWarningsAreSaidOnceWithACount) {
  using Step = std::function<void(const Logger&)>;
  struct Case {
    const char* name;
    int burst;
    std::vector<std::pair<std::chrono::seconds, Step>> steps;  // at this many seconds, log
    std::vector<std::string> want;
  };
  auto refuse = [](int port) {
    return [port](const Logger& l) {
      l.Warn("refusing a forward to an unexpected port", {Attr("port", port)});
    };
  };
  const Case cases[] = {
      {"a flood within the window: the first, then the count with the last one's attributes",
       1,
       {{0s, refuse(1)},
        {1s, refuse(2)},
        {2s, refuse(3)},
        {61s, [](const Logger& l) { l.Info("connected"); }}},
       {"level=WARN msg=\"refusing a forward to an unexpected port\" card=C port=1",
        "level=WARN msg=\"refusing a forward to an unexpected port\" card=C port=3 repeated=2",
        "level=INFO msg=connected card=C"}},
      {"after the window the same warning is written again, after the count",
       1,
       {{0s, refuse(1)}, {10s, refuse(2)}, {70s, refuse(3)}},
       {"level=WARN msg=\"refusing a forward to an unexpected port\" card=C port=1",
        "level=WARN msg=\"refusing a forward to an unexpected port\" card=C port=2 repeated=1",
        "level=WARN msg=\"refusing a forward to an unexpected port\" card=C port=3"}},
      {"other messages, levels and cards are not repeats; information is never held back",
       1,
       {{0s, refuse(1)},
        {1s, [](const Logger& l) { l.Error("refusing a forward to an unexpected port"); }},
        {2s,
         [](const Logger& l) {
           l.With({Attr("card", "D")}).Warn("refusing a forward to an unexpected port");
         }},
        {3s, [](const Logger& l) { l.Info("connected"); }},
        {4s, [](const Logger& l) { l.Info("connected"); }}},
       {"level=WARN msg=\"refusing a forward to an unexpected port\" card=C port=1",
        "level=ERROR msg=\"refusing a forward to an unexpected port\" card=C",
        "level=WARN msg=\"refusing a forward to an unexpected port\" card=C card=D",
        "level=INFO msg=connected card=C", "level=INFO msg=connected card=C"}},
      {"a count still open is written when the logger goes",
       1,
       {{0s, refuse(1)}, {1s, refuse(2)}},
       {"level=WARN msg=\"refusing a forward to an unexpected port\" card=C port=1",
        "level=WARN msg=\"refusing a forward to an unexpected port\" card=C port=2 repeated=1"}},
      {"a burst is written whole before the counting starts; the window counts from the first",
       3,
       {{0s, refuse(1)},
        {1s, refuse(2)},
        {2s, refuse(3)},
        {3s, refuse(4)},
        {4s, refuse(5)},
        {60s, refuse(6)}},
       {"level=WARN msg=\"refusing a forward to an unexpected port\" card=C port=1",
        "level=WARN msg=\"refusing a forward to an unexpected port\" card=C port=2",
        "level=WARN msg=\"refusing a forward to an unexpected port\" card=C port=3",
        "level=WARN msg=\"refusing a forward to an unexpected port\" card=C port=5 repeated=2",
        "level=WARN msg=\"refusing a forward to an unexpected port\" card=C port=6"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<MemorySink>();
    auto now = std::chrono::steady_clock::time_point{};
    {
      Logger log = Logger(Level::Info, sink)
                       .CoalescingRepeats(60s, c.burst, [&now] { return now; })
                       .With({Attr("card", "C")});
      for (const auto& [at, step] : c.steps) {
        now = std::chrono::steady_clock::time_point{} + at;
        step(log);
      }
    }
    EXPECT_EQ(withoutTimes(sink->text), c.want);
  }
}

TEST(LogTest, DefaultLoggerDropsEverything) {
  Logger none;
  EXPECT_FALSE(none.Enabled(Level::Error));
  none.Error("nowhere");  // must not crash
}

}  // namespace
}  // namespace orv
