#include "base/log.h"

#include <gtest/gtest.h>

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

TEST(LogTest, DefaultLoggerDropsEverything) {
  Logger none;
  EXPECT_FALSE(none.Enabled(Level::Error));
  none.Error("nowhere");  // must not crash
}

}  // namespace
}  // namespace orv
