// `status -json` and `segments -json`: one JSON document each, with the keys docs/status.md names.
#include "base/json.h"
#include "cmd/orvmesh/command_test_fixture.h"

namespace orvmesh {
namespace {

using orv::config::Membership;

// A value at a JSON pointer, written as compact JSON; "(absent)" when nothing is there.
std::string at(const orv::json::Value& doc, const std::string& pointer) {
  orv::json::Value::json_pointer p(pointer);
  if (!doc.contains(p)) return "(absent)";
  return doc.at(p).dump();
}

struct JsonCase {
  const char* label;
  std::vector<Membership> settings;  // none: no settings written
  const char* report;                // nullptr: no report
  std::vector<std::string> args;
  int code;
  // JSON pointer, then the value as compact JSON or "(absent)".
  std::vector<std::pair<std::string, std::string>> want;
  const char* rawSettings = nullptr;  // written as the settings file instead of `settings`
};

const char* kTwoSegments = R"({
  "state": "connected", "server": "https://admin:pw@a.example", "name": "desk",
  "segment": "Office", "segmentId": "s1", "address": "10.1.0.5/24", "mac": "00:ff:12:34:56:78",
  "adapter": "ORV-Meshway",
  "peers": [{"name": "build-box", "address": "10.1.0.7", "online": true}],
  "connectedAt": "2026-12-05T10:00:01.5+03:00",
  "segments": [
    {"state": "connected", "server": "https://admin:pw@a.example", "name": "desk",
     "segment": "Office", "segmentId": "s1", "address": "10.1.0.5/24",
     "mac": "00:ff:12:34:56:78", "adapter": "ORV-Meshway",
     "peers": [{"name": "build-box", "address": "10.1.0.7", "online": true}],
     "connectedAt": "2026-12-05T10:00:01.5+03:00"},
    {"state": "error", "detail": "dial failed", "server": "b.example", "adapter": "ORV-Meshway 2",
     "connectedAt": "0001-01-01T00:00:00Z", "someKeyOfANewerClient": 7}],
  "updatedAt": "2026-12-05T11:04:36.123456789+03:00",
  "updates": {"checkedAt": "2026-12-05T09:30:00+03:00", "offered": "1.0.80", "error": "no route"}
})";

void PrintTo(const JsonCase& c, std::ostream* os) { *os << c.label; }

class JsonOutputTest : public CommandTest, public ::testing::WithParamInterface<JsonCase> {};

TEST_P(JsonOutputTest, OneDocumentWithTheReportsKeys) {
  const JsonCase& c = GetParam();
  if (!c.settings.empty()) seed(c.settings);
  if (c.rawSettings) {
    ASSERT_FALSE(orv::WriteFile(o_.configPath, c.rawSettings, 0644));
  }
  if (c.report) writeReport(c.report);
  ASSERT_EQ(runMain(c.args), c.code) << err_.str();
  if (c.code != 0) {
    // Like the plain commands: nothing on standard output, one error line.
    EXPECT_EQ(out_.str(), "");
    EXPECT_TRUE(err_.str().starts_with("error: ")) << err_.str();
    return;
  }
  EXPECT_EQ(err_.str(), "");
  auto doc = orv::json::Parse(out_.str());
  ASSERT_TRUE(doc.has_value()) << out_.str();
  ASSERT_TRUE(doc->is_object()) << out_.str();
  for (const auto& [pointer, value] : c.want) EXPECT_EQ(at(*doc, pointer), value) << pointer;
}

const Membership kJoinedA{"https://admin:pw@a.example", "", "n1", "T1", "s1", "ORV-Meshway", false};
const Membership kOffB{"b.example", "", "n2", "T2", "s2", "ORV-Meshway 2", true};
const Membership kInvitedC{"c.example", "CODE", "", "", "", "ORV-Meshway 3", false};

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonOutputTest,
    ::testing::Values(
        JsonCase{"status before the client has run",
                 {},
                 nullptr,
                 {"status", "-json"},
                 0,
                 {{"/state", R"("not configured")"},
                  {"/detail", R"("the client has not run yet")"},
                  {"/connectedAt", R"("0001-01-01T00:00:00Z")"},
                  {"/updatedAt", R"("0001-01-01T00:00:00Z")"},
                  {"/updates/checkedAt", R"("0001-01-01T00:00:00Z")"},
                  {"/segments", "(absent)"}}},
        JsonCase{"status of two segments",
                 {},
                 kTwoSegments,
                 // The switch may stand before the command word too.
                 {"-json", "status"},
                 0,
                 {{"/state", R"("connected")"},
                  {"/server", R"("https://a.example")"},
                  {"/name", R"("desk")"},
                  {"/segment", R"("Office")"},
                  {"/segmentId", R"("s1")"},
                  {"/address", R"("10.1.0.5/24")"},
                  {"/mac", R"("00:ff:12:34:56:78")"},
                  {"/adapter", R"("ORV-Meshway")"},
                  {"/peers/0", R"({"name":"build-box","address":"10.1.0.7","online":true})"},
                  {"/connectedAt", R"("2026-12-05T10:00:01.5+03:00")"},
                  {"/segments/0/server", R"("https://a.example")"},
                  {"/segments/1/state", R"("error")"},
                  {"/segments/1/detail", R"("dial failed")"},
                  {"/segments/1/server", R"("b.example")"},
                  {"/segments/1/connectedAt", R"("0001-01-01T00:00:00Z")"},
                  {"/segments/1/peers", "(absent)"},
                  {"/segments/2", "(absent)"},
                  {"/updatedAt", R"("2026-12-05T11:04:36.123456789+03:00")"},
                  {"/updates/checkedAt", R"("2026-12-05T09:30:00+03:00")"},
                  {"/updates/offered", R"("1.0.80")"},
                  {"/updates/error", R"("no route")"},
                  {"/updates/off", "(absent)"}}},
        JsonCase{"status of a report an older client wrote",
                 {},
                 R"({"state": "connecting", "updatedAt": "2026-12-05T11:04:36Z"})",
                 {"status", "-json"},
                 0,
                 {{"/state", R"("connecting")"},
                  {"/detail", "(absent)"},
                  {"/connectedAt", R"("0001-01-01T00:00:00Z")"},
                  {"/updatedAt", R"("2026-12-05T11:04:36Z")"},
                  {"/updates/checkedAt", R"("0001-01-01T00:00:00Z")"}}},
        JsonCase{"status of a broken report", {}, "{\"state\": ", {"status", "-json"}, 1, {}},
        JsonCase{"segments without memberships",
                 {},
                 nullptr,
                 {"segments", "-json"},
                 0,
                 {{"/segments", "[]"}}},
        JsonCase{"segments with the report",
                 {kJoinedA, kOffB, kInvitedC},
                 kTwoSegments,
                 {"networks", "-json"},
                 0,
                 {{"/segments/0/number", "1"},
                  {"/segments/0/name", R"("Office")"},
                  {"/segments/0/server", R"("https://a.example")"},
                  {"/segments/0/adapter", R"("ORV-Meshway")"},
                  {"/segments/0/segmentId", R"("s1")"},
                  {"/segments/0/joined", "true"},
                  {"/segments/0/switchedOff", "false"},
                  {"/segments/0/address", R"("10.1.0.5/24")"},
                  {"/segments/0/state", R"("connected")"},
                  // Switched off in the settings wins over what the report still says.
                  {"/segments/1/number", "2"},
                  {"/segments/1/switchedOff", "true"},
                  {"/segments/1/state", R"("switched off")"},
                  {"/segments/1/detail", "(absent)"},
                  {"/segments/2/number", "3"},
                  {"/segments/2/name", "(absent)"},
                  {"/segments/2/joined", "false"},
                  {"/segments/2/segmentId", "(absent)"},
                  {"/segments/2/state", "(absent)"},
                  {"/segments/3", "(absent)"}}},
        JsonCase{"segments with unreadable settings",
                 {},
                 nullptr,
                 {"segments", "-json"},
                 1,
                 {},
                 "{not json"}),
    [](const auto& info) {
      std::string name;
      for (char ch : std::string(info.param.label)) name += std::isalnum(ch) ? ch : '_';
      return name;
    });

}  // namespace
}  // namespace orvmesh
