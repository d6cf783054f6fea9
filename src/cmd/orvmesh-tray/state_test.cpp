/*
 * Checks the tray's state functions mostly through tables: each row holds a label, the input and
 * the expected result, and a loop runs the function and prints the label or state word on failure.
 * Small builders assemble reports in memory, so no service or file is needed. Tests that compare
 * displayed texts from a table set the language for each row, since the same report reads
 * differently in English and Russian. State words are written out as literals, so a changed
 * constant shows up here as a failure.
 */
#include "cmd/orvmesh-tray/state.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "cmd/orvmesh-tray/testing/language_guard.h"
#include "cmd/orvmesh-tray/texts.h"

namespace orv::tray {
namespace {

using agent::SegmentStatus;
using agent::Status;

// The order is state, segment, address, detail, so a row that needs only a detail passes two empty
// strings before it.
SegmentStatus seg(std::string state, std::string segment = "", std::string address = "",
                  std::string detail = "") {
  SegmentStatus s;
  s.State = std::move(state);
  s.Segment = std::move(segment);
  s.Address = std::move(address);
  s.Detail = std::move(detail);
  return s;
}

// A report as the client writes it: the top level is a copy of the first network.
Status report(std::vector<SegmentStatus> segments) {
  Status s;
  // The copy has to come before the move on the next line, which leaves the parameter without
  // dependable contents. The check is needed because front() on an empty vector is undefined.
  if (!segments.empty()) s.Overall = segments.front();
  s.Segments = std::move(segments);
  return s;
}

// Leaves the network list empty, which makes overall() fall back to the top-level state and gives
// quietButRunning() no networks to loop over.
Status topOnly(std::string state) {
  Status s;
  s.Overall.State = std::move(state);
  return s;
}

// Rows with several networks also prove that the top level is ignored once networks are listed:
// for "connected" then "switched off" the top level says "connected", yet the expected answer is
// "switched off". The two rows pairing "error" with "switched off" in both orders pin the tie
// rule, as both rank 4 and the first one wins.
TEST(TrayStateTest, OverallIsTheWorstStateEarliestFirst) {
  struct Case {
    const char* label;
    Status s;
    std::string want;
  } cases[] = {
      {"no networks: the top-level state", topOnly("not configured"), "not configured"},
      {"no report at all", Status{}, ""},
      {"one network", report({seg("connected")}), "connected"},
      {"blocked beats everything", report({seg("blocked"), seg("error"), seg("connected")}),
       "blocked"},
      {"switched off (rank 4) beats connected", report({seg("connected"), seg("switched off")}),
       "switched off"},
      {"error before switched off", report({seg("error"), seg("switched off")}), "error"},
      {"switched off before error", report({seg("switched off"), seg("error")}), "switched off"},
      {"an unknown word ranks with error", report({seg("waiting for approval"), seg("weird")}),
       "weird"},
      {"waiting beats joining", report({seg("joining"), seg("waiting for approval")}),
       "waiting for approval"},
      {"not configured beats waiting", report({seg("waiting for approval"), seg("not configured")}),
       "not configured"},
      {"connecting beats connected", report({seg("connected"), seg("connecting")}), "connecting"},
  };
  for (const auto& c : cases) EXPECT_EQ(overall(c.s), c.want) << c.label;
}

// Ranks 1 and 2 share the "waiting" icon, and ranks 3 and 4 share "offline". The empty word is
// included because it has no rank of its own and must take the fallback.
TEST(TrayStateTest, IconForEachState) {
  struct Case {
    std::string state;
    std::string_view name;
    uint8_t r, g, b;
  } cases[] = {
      {"connected", "connected", 63, 185, 80},
      {"joining", "waiting", 210, 153, 34},
      {"connecting", "waiting", 210, 153, 34},
      {"waiting for approval", "waiting", 210, 153, 34},
      {"not configured", "offline", 139, 148, 163},
      {"error", "offline", 139, 148, 163},
      {"switched off", "offline", 139, 148, 163},
      {"", "offline", 139, 148, 163},
      {"blocked", "blocked", 248, 81, 73},
  };
  for (const auto& c : cases) {
    IconSpec spec = iconSpecFor(c.state);
    EXPECT_EQ(spec.name, c.name) << c.state;
    // The inner parentheses are required: the preprocessor does not treat braces as grouping, so
    // the commas between the colours would otherwise split the macro's arguments.
    EXPECT_EQ((std::array{spec.red, spec.green, spec.blue}), (std::array{c.r, c.g, c.b}))
        << c.state;
  }
}

// Covers the three shapes: product and state, a second line with segment and address when
// connected, and the count for two or more networks. In the count only "connected" adds one, so
// "connected" with "blocked" gives 1 of 2, and the blocked state itself is not named.
TEST(TrayStateTest, Tooltip) {
  struct Case {
    const char* label;
    Language lang;
    Status s;
    std::string want;
  } cases[] = {
      {"no report", Language::English, Status{}, "ORV-Meshway — State unknown"},
      {"connected", Language::English, report({seg("connected", "Office", "10.20.0.2")}),
       "ORV-Meshway — Connected\nOffice · 10.20.0.2"},
      {"connected, top level only", Language::English,
       [] {
         // Segment and address are set on the top level alone, with no network listed, to show
         // that the second line is read from there. The lambda is called on the spot because the
         // table needs a finished Status.
         Status s = topOnly("connected");
         s.Overall.Segment = "Lab";
         s.Overall.Address = "10.0.0.9";
         return s;
       }(),
       "ORV-Meshway — Connected\nLab · 10.0.0.9"},
      {"blocked", Language::English, report({seg("blocked")}), "ORV-Meshway — Access withdrawn"},
      {"not configured", Language::English, topOnly("not configured"),
       "ORV-Meshway — Not configured"},
      {"waiting", Language::English, report({seg("waiting for approval")}),
       "ORV-Meshway — Awaiting approval"},
      {"joining shows not connected", Language::English, report({seg("joining")}),
       "ORV-Meshway — Not connected"},
      {"two networks", Language::English, report({seg("connected"), seg("blocked")}),
       "ORV-Meshway\nnetworks: 1 of 2 connected"},
      {"three networks", Language::English,
       report({seg("connected"), seg("connected"), seg("switched off")}),
       "ORV-Meshway\nnetworks: 2 of 3 connected"},
      {"Russian, connected", Language::Russian, report({seg("connected", "Офис", "10.20.0.2")}),
       "ORV-Meshway — Подключено\nОфис · 10.20.0.2"},
      {"Russian, two networks", Language::Russian, report({seg("error"), seg("connected")}),
       "ORV-Meshway\nсетей: 1 из 2 на связи"},
      {"Russian, no report", Language::Russian, Status{}, "ORV-Meshway — Состояние неизвестно"},
  };
  for (const auto& c : cases) {
    // The guard must exist before tooltip() runs, since the texts are looked up during the call.
    // It lives for one pass of the loop, so each row gets its own.
    LanguageGuard g(c.lang);
    EXPECT_EQ(tooltip(c.s), c.want) << c.label;
  }
}

TEST(TrayStateTest, StateLine) {
  std::string long200(200, 'x');
  std::string cyr100;
  // Each of these letters takes two bytes in UTF-8, so 100 of them are 200 bytes. Counting bytes
  // instead of code points would keep fewer than the 89 letters expected below.
  for (int i = 0; i < 100; ++i) cyr100 += "ж";
  std::string cyr89;
  for (int i = 0; i < 89; ++i) cyr89 += "ж";
  // Sits exactly on the limit that stateLine() passes: the count reaches 90 but does not exceed
  // it, so no ellipsis is added. One more character would cut the text to 89.
  std::string exact90(90, 'y');
  struct Case {
    const char* label;
    Language lang;
    SegmentStatus s;
    std::string want;
  } cases[] = {
      {"empty state", Language::English, seg(""), "State unknown"},
      {"error with detail", Language::English, seg("error", "", "", "dial failed"),
       "Not connected: dial failed"},
      {"error without detail", Language::English, seg("error"), "Not connected"},
      {"error, 200-character detail cut to 89 and an ellipsis", Language::English,
       seg("error", "", "", long200), "Not connected: " + std::string(89, 'x') + "…"},
      {"error, 90 characters kept whole", Language::English, seg("error", "", "", exact90),
       "Not connected: " + exact90},
      {"error, Cyrillic detail counted in characters", Language::English,
       seg("error", "", "", cyr100), "Not connected: " + cyr89 + "…"},
      {"blocked keeps the colon with an empty detail", Language::English, seg("blocked"),
       "Access withdrawn: "},
      {"blocked detail is not shortened", Language::English, seg("blocked", "", "", long200),
       "Access withdrawn: " + long200},
      {"connected", Language::English, seg("connected"), "Connected"},
      {"not configured", Language::English, seg("not configured"), "Not configured"},
      {"waiting", Language::English, seg("waiting for approval"), "Awaiting approval"},
      {"joining", Language::English, seg("joining"), "Not connected"},
      {"connecting", Language::English, seg("connecting"), "Not connected"},
      {"switched off", Language::English, seg("switched off", "", "", "off"), "Not connected"},
      {"Russian error", Language::Russian, seg("error", "", "", "сбой"), "Нет связи: сбой"},
      {"Russian blocked", Language::Russian, seg("blocked", "", "", "нельзя"),
       "Доступ закрыт: нельзя"},
  };
  for (const auto& c : cases) {
    LanguageGuard g(c.lang);
    EXPECT_EQ(stateLine(c.s), c.want) << c.label;
  }
}

// An empty state on either side gives no balloon, nor does a repeated state. Losing the connection
// is announced only for a move from "connected" to "error" or "waiting for approval"; "connecting"
// stays silent, and so does "joining" to "error", where no connection existed.
TEST(TrayStateTest, BalloonsOnlyOnTheListedChanges) {
  Status connected = report({seg("connected", "Office \"A\"", "10.20.0.2")});
  Status blocked = report({seg("blocked", "", "", "removed by the administrator")});
  struct Case {
    const char* label;
    Language lang;
    std::string before, after;
    Status s;
    std::optional<Balloon> want;
  } cases[] = {
      {"first reading", Language::English, "", "connected", connected, std::nullopt},
      {"no change", Language::English, "connected", "connected", connected, std::nullopt},
      {"joining to connected", Language::English, "joining", "connected", connected,
       Balloon{"Network connected", R"(Segment "Office \"A\"", address 10.20.0.2)", 1}},
      {"Russian connected", Language::Russian, "joining", "connected", connected,
       Balloon{"Сеть подключена", "Сегмент «Office \"A\"», адрес 10.20.0.2", 1}},
      {"to blocked, with the report's detail", Language::English, "connected", "blocked", blocked,
       Balloon{"Access withdrawn", "removed by the administrator", 3}},
      {"connected to error", Language::English, "connected", "error", topOnly("error"),
       Balloon{"Connection lost", "It will reconnect by itself.", 2}},
      {"connected to waiting", Language::English, "connected", "waiting for approval",
       topOnly("waiting for approval"),
       Balloon{"Connection lost", "It will reconnect by itself.", 2}},
      {"connected to connecting", Language::English, "connected", "connecting",
       topOnly("connecting"), std::nullopt},
      {"joining to error", Language::English, "joining", "error", topOnly("error"), std::nullopt},
      {"connected to empty (report gone)", Language::English, "connected", "", Status{},
       std::nullopt},
      {"empty to connected (report back)", Language::English, "", "connected", connected,
       std::nullopt},
  };
  for (const auto& c : cases) {
    LanguageGuard g(c.lang);
    auto got = balloonFor(c.before, c.after, c.s);
    // A fatal check is used because the lines below dereference both optionals. If only one held a
    // balloon, carrying on would read an empty optional.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.label;
    // Both are empty at this point, which is the expected outcome for the silent rows.
    if (!got) continue;
    EXPECT_EQ(got->title, c.want->title) << c.label;
    EXPECT_EQ(got->text, c.want->text) << c.label;
    EXPECT_EQ(got->flags, c.want->flags) << c.label;
  }
}

TEST(TrayStateTest, StaleReports) {
  // A fixed moment stands in for the clock, so the boundary cases give the same result on every
  // run.
  Time now = ParseRFC3339("2026-12-17T10:00:00Z").value();
  auto written = [](const char* t) {
    Status s = report({seg("connected"), seg("waiting for approval")});
    s.UpdatedAt = ParseRFC3339(t).value();
    return s;
  };
  // The difference is 120 whole seconds and the nanoseconds are equal, so neither half of the
  // condition holds.
  EXPECT_FALSE(tooOld(written("2026-12-17T09:58:00Z"), now)) << "exactly 120 s";
  // The whole-second parts differ by 121, from 09:57:59 to 10:00:00, so the first comparison
  // already decides.
  EXPECT_TRUE(tooOld(written("2026-12-17T09:57:59.999Z"), now)) << "a moment more";
  // 11:57 at +02:00 is 09:57 UTC, 180 seconds before now; comparing the written clock times would
  // put it in the future.
  EXPECT_TRUE(tooOld(written("2026-12-17T11:57:00+02:00"), now)) << "offsets are instants";
  EXPECT_FALSE(tooOld(written("2026-12-17T09:59:30Z"), now));
  EXPECT_FALSE(tooOld(report({seg("connected")}), now)) << "no time: never stale";

  Status s = written("2026-12-17T09:00:00Z");
  markStale(s);
  // The top level is its own copy and not a reference to the first network, so all three entries
  // have to be checked. The second network began as "waiting for approval", which shows that
  // states other than "connected" are overwritten too.
  for (const auto* entry : {&s.Overall, &s.Segments[0], &s.Segments[1]}) {
    EXPECT_EQ(entry->State, "error");
    EXPECT_EQ(entry->Detail, "The service is not responding");
  }
  // Follows the marked report into the menu text: the new state selects the "Not connected"
  // wording and the new detail is appended after the colon.
  EXPECT_EQ(stateLine(s.Segments[1]), "Not connected: The service is not responding");
}

TEST(TrayStateTest, ARunningServiceWithoutConnectionsIsNotCalledStale) {
  EXPECT_TRUE(quietButRunning(report({seg("waiting for approval"), seg("switched off")}), 2));
  // With no networks listed, the answer rests on the top-level state alone.
  EXPECT_TRUE(quietButRunning(topOnly("not configured"), 2));
  // A connected network is rewritten every 15 seconds: silence there means trouble.
  EXPECT_FALSE(quietButRunning(report({seg("switched off"), seg("connected")}), 2));
  // Here only the top-level check can return false, as there is no network for the loop to find.
  EXPECT_FALSE(quietButRunning(topOnly("connected"), 2));
  // The same report gives true for service state 2, so the false results here come from the
  // service state alone.
  for (int service : {0, 1, 3}) {
    EXPECT_FALSE(quietButRunning(topOnly("not configured"), service)) << service;
  }
}

}  // namespace
}  // namespace orv::tray
