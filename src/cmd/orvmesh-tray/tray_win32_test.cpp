// The tray's Windows-facing operations, driven in-process through the Win32 API: fixed-field
// copies, the menu as the system holds it, the drawn icon's pixels, and what reaches
// Shell_NotifyIconW on start, on each refresh and for balloons.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/fileio.h"
#include "base/text.h"
#include "cmd/orvmesh-tray/app.h"
#include "cmd/orvmesh-tray/menu.h"
#include "cmd/orvmesh-tray/texts.h"
#include "cmd/orvmesh-tray/win32.h"
#include "test_support/tempdir.h"

namespace orv::tray {
namespace {

size_t units(const wchar_t* s) { return std::wstring_view(s).size(); }

TEST(TrayWin32Test, CopyIntoFixedFields) {
  std::string ascii200(200, 'a');
  std::string cyr200;
  for (int i = 0; i < 200; ++i) cyr200 += "ж";  // 2 bytes of UTF-8, 1 unit of UTF-16
  std::string smiles;
  for (int i = 0; i < 70; ++i) smiles += "\U0001F600";  // 4 bytes, 2 units
  struct Case {
    const char* label;
    std::string text;
    size_t want;
  } cases[] = {
      {"short", "ORV-Meshway", 11},
      {"ASCII cut to 127", ascii200, 127},
      {"Cyrillic cut by units, not bytes", cyr200, 127},
      {"a surrogate pair is never split", smiles, 126},
      {"exactly 127", std::string(127, 'b'), 127},
      {"a zero character makes it empty", std::string("ab\0cd", 5), 0},
  };
  for (const auto& c : cases) {
    wchar_t field[128];
    std::fill(std::begin(field), std::end(field), L'#');
    copyUTF16(field, c.text);
    EXPECT_EQ(units(field), c.want) << c.label;
  }
  wchar_t small[4];
  copyUTF16(small, "жжжж");
  EXPECT_EQ(std::wstring_view(small), L"жжж");
}

struct MenuRead {
  unsigned id;
  unsigned type;
  unsigned state;
  std::wstring text;
};

std::vector<MenuRead> readBack(HMENU menu) {
  std::vector<MenuRead> out;
  int n = GetMenuItemCount(menu);
  for (int i = 0; i < n; ++i) {
    wchar_t buf[256] = {};
    MENUITEMINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = MIIM_ID | MIIM_FTYPE | MIIM_STATE | MIIM_STRING;
    info.dwTypeData = buf;
    info.cch = 255;
    if (!GetMenuItemInfoW(menu, static_cast<UINT>(i), TRUE, &info)) {
      ADD_FAILURE() << "item " << i << ": " << GetLastError();
      continue;
    }
    out.push_back({info.wID, info.fType, info.fState, buf});
  }
  return out;
}

TEST(TrayWin32Test, MenuAsTheSystemHoldsIt) {
  agent::SegmentStatus office;
  office.State = "connected";
  office.Segment = "Office";
  office.Address = "10.20.0.2";
  office.Server = "https://vpn.example";
  agent::SegmentStatus home;
  home.State = "error";
  home.Segment = "Home";
  agent::SegmentStatus lab;
  lab.State = "waiting for approval";
  lab.Segment = "Lab";

  // The state compared: MF_GRAYED and MF_CHECKED (a separator's state is not compared).
  const unsigned grayed = MF_GRAYED, checked = MF_CHECKED, plain = 0;
  struct Case {
    const char* label;
    std::vector<agent::SegmentStatus> segments;
    int service;
    std::vector<MenuRead> want;
  } cases[] = {
      {"one network, service running",
       {office},
       kServiceRunning,
       {{100, MFT_STRING, grayed, L"Connected"},
        {101, MFT_STRING, grayed, L"Address: 10.20.0.2"},
        {102, MFT_STRING, grayed, L"Segment: Office"},
        {0, MFT_SEPARATOR, plain, L""},
        {105, MFT_STRING, plain, L"Stop the service"},
        {0, MFT_SEPARATOR, plain, L""},
        {106, MFT_STRING, checked, L"Show notifications"},
        {107, MFT_STRING, plain, L"Update automatically"},
        {108, MFT_STRING, plain, L"Networks and joining…"},
        {109, MFT_STRING, plain, L"Check for updates"},
        {110, MFT_STRING, plain, L"Open the dashboard"},
        {0, MFT_SEPARATOR, plain, L""},
        {111, MFT_STRING, plain, L"About"},
        {112, MFT_STRING, plain, L"Close the icon"}}},
      {"three networks, service not installed",
       {office, home, lab},
       kServiceUnknown,
       {{100, MFT_STRING, grayed, L"Office — Connected · 10.20.0.2"},
        {100, MFT_STRING, grayed, L"Home — Not connected"},
        {100, MFT_STRING, grayed, L"Lab — Awaiting approval"},
        {0, MFT_SEPARATOR, plain, L""},
        {106, MFT_STRING, checked, L"Show notifications"},
        {107, MFT_STRING, plain, L"Update automatically"},
        {108, MFT_STRING, plain, L"Networks and joining…"},
        {109, MFT_STRING, plain, L"Check for updates"},
        {110, MFT_STRING, plain, L"Open the dashboard"},
        {0, MFT_SEPARATOR, plain, L""},
        {111, MFT_STRING, plain, L"About"},
        {112, MFT_STRING, plain, L"Close the icon"}}},
  };
  for (const auto& c : cases) {
    agent::Status s;
    s.Overall = c.segments.front();
    s.Segments = c.segments;
    HMENU menu = buildMenu(menuItems(s, c.service, true, false));
    ASSERT_NE(menu, nullptr);
    auto got = readBack(menu);
    DestroyMenu(menu);
    ASSERT_EQ(got.size(), c.want.size()) << c.label;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].id, c.want[i].id) << c.label << " #" << i;
      EXPECT_EQ(got[i].type, c.want[i].type) << c.label << " #" << i;
      if (got[i].type != MFT_SEPARATOR) {
        EXPECT_EQ(got[i].state & (MF_GRAYED | MF_CHECKED), c.want[i].state) << c.label << " #" << i;
      }
      EXPECT_EQ(got[i].text, c.want[i].text) << c.label << " #" << i;
    }
  }
}

// The icon's colour pixels, top row first, as 0xAARRGGBB.
std::vector<uint32_t> pixels(HICON icon) {
  ICONINFO ii{};
  if (!GetIconInfo(icon, &ii)) return {};
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = 32;
  info.bmiHeader.biHeight = -32;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  std::vector<uint32_t> px(32 * 32);
  HDC dc = GetDC(nullptr);
  int rows = GetDIBits(dc, ii.hbmColor, 0, 32, px.data(), &info, DIB_RGB_COLORS);
  ReleaseDC(nullptr, dc);
  DeleteObject(ii.hbmColor);
  DeleteObject(ii.hbmMask);
  if (rows != 32) return {};
  return px;
}

TEST(TrayWin32Test, IconIsADiscInsideARing) {
  HICON icon = makeIcon(248, 81, 73);
  ASSERT_NE(icon, nullptr);
  auto px = pixels(icon);
  DestroyIcon(icon);
  ASSERT_EQ(px.size(), 1024u);
  auto at = [&](int x, int y) { return px[y * 32 + x]; };
  const uint32_t red = 0xFFF85149;
  EXPECT_EQ(at(15, 15), red) << "centre of the disc";
  EXPECT_EQ(at(15, 7), red) << "edge of the disc (d = 72.5)";
  EXPECT_EQ(at(15, 6), 0u) << "gap between disc and ring (d = 90.5)";
  EXPECT_EQ(at(15, 5), 0u) << "gap (d = 110.5)";
  EXPECT_EQ(at(15, 4), red) << "inner edge of the ring (d = 132.5)";
  EXPECT_EQ(at(15, 2), red) << "outer edge of the ring (d = 182.5)";
  EXPECT_EQ(at(15, 1), 0u) << "outside (d = 210.5)";
  EXPECT_EQ(at(0, 0), 0u) << "corner";
  EXPECT_EQ(at(16, 16), at(15, 15)) << "symmetric about 15.5";
  EXPECT_EQ(at(29, 15), red) << "right side of the ring (d = 182.5)";
  EXPECT_EQ(at(30, 15), 0u) << "right of the ring (d = 210.5)";
}

// An App whose Shell_NotifyIconW calls are recorded, reading reports from a folder of its own.
class TrayAppTest : public ::testing::Test {
 protected:
  struct Call {
    DWORD message;
    NOTIFYICONDATAW data;
  };

  void SetUp() override {
    setLanguage(Language::English);
    a_.configPath = dir_.path() + "\\config.json";
    a_.exePath = dir_.path() + "\\orvmesh-tray.exe";
    a_.hwnd = reinterpret_cast<HWND>(0x1234);
    a_.shellNotify = [this](DWORD m, NOTIFYICONDATAW* d) {
      calls_.push_back({m, *d});
      return TRUE;
    };
    a_.now = [this] { return now_; };
    a_.serviceState = [this] { return service_; };
  }

  void writeReport(const std::string& json) {
    ASSERT_FALSE(WriteFile(dir_.path() + "\\status.json", json, 0644));
  }
  void removeReport() { (void)RemoveFile(dir_.path() + "\\status.json"); }

  // The tooltip sent last.
  std::wstring lastTip() const {
    for (auto it = calls_.rbegin(); it != calls_.rend(); ++it) {
      if (it->data.uFlags & NIF_TIP) return it->data.szTip;
    }
    return L"(none)";
  }

  std::vector<Call> balloons() const {
    std::vector<Call> out;
    for (const auto& c : calls_) {
      if (c.data.uFlags & NIF_INFO) out.push_back(c);
    }
    return out;
  }

  TempDir dir_;
  App a_;
  std::vector<Call> calls_;
  Time now_ = ParseRFC3339("2026-12-17T10:00:00Z").value();
  int service_ = kServiceUnknown;
};

constexpr char kConnected[] = R"({
  "state": "connected", "segment": "Office", "address": "10.20.0.2",
  "segments": [{"state": "connected", "segment": "Office", "address": "10.20.0.2"}],
  "updatedAt": "2026-12-17T09:59:50Z"
})";

TEST_F(TrayAppTest, AddIconRegistersTheCallbackIconAndTooltip) {
  writeReport(kConnected);
  refresh(a_);
  calls_.clear();
  addIcon(a_);
  ASSERT_EQ(calls_.size(), 1u);
  const auto& d = calls_[0].data;
  EXPECT_EQ(calls_[0].message, static_cast<DWORD>(NIM_ADD));
  EXPECT_EQ(d.cbSize, 952u);
  EXPECT_EQ(d.hWnd, a_.hwnd);
  EXPECT_EQ(d.uID, 1u);
  EXPECT_EQ(d.uFlags, static_cast<UINT>(NIF_MESSAGE | NIF_ICON | NIF_TIP));
  EXPECT_EQ(d.uCallbackMessage, 0x8001u);
  EXPECT_EQ(std::wstring_view(d.szTip), L"ORV-Meshway — Connected\nOffice · 10.20.0.2");
  EXPECT_NE(d.hIcon, nullptr);
  EXPECT_EQ(d.hIcon, a_.icons.at("connected"));
  EXPECT_EQ(a_.current, "connected");

  calls_.clear();
  removeIcon(a_);
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].message, static_cast<DWORD>(NIM_DELETE));
  EXPECT_EQ(calls_[0].data.uID, 1u);
}

TEST_F(TrayAppTest, RefreshFollowsTheReportAndShowsBalloonsOnChanges) {
  // No report yet: grey, "State unknown", no balloon.
  refresh(a_);
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].message, static_cast<DWORD>(NIM_MODIFY));
  EXPECT_EQ(calls_[0].data.uFlags, static_cast<UINT>(NIF_ICON | NIF_TIP));
  EXPECT_EQ(lastTip(), L"ORV-Meshway — State unknown");
  EXPECT_EQ(a_.current, "offline");

  // Out of an empty state: no balloon.
  writeReport(kConnected);
  refresh(a_);
  EXPECT_TRUE(balloons().empty());
  EXPECT_EQ(a_.current, "connected");

  writeReport(R"({"state": "waiting for approval", "updatedAt": "2026-12-17T09:59:55Z"})");
  refresh(a_);
  auto shown = balloons();
  ASSERT_EQ(shown.size(), 1u);
  const auto& lost = shown[0].data;
  EXPECT_EQ(lost.cbSize, 952u);
  EXPECT_EQ(std::wstring_view(lost.szInfoTitle), L"Connection lost");
  EXPECT_EQ(std::wstring_view(lost.szInfo), L"It will reconnect by itself.");
  EXPECT_EQ(lost.dwInfoFlags, static_cast<DWORD>(NIIF_WARNING));
  EXPECT_EQ(a_.current, "waiting");

  writeReport(kConnected);
  refresh(a_);
  shown = balloons();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(std::wstring_view(shown[1].data.szInfoTitle), L"Network connected");
  EXPECT_EQ(std::wstring_view(shown[1].data.szInfo), L"Segment \"Office\", address 10.20.0.2");
  EXPECT_EQ(shown[1].data.dwInfoFlags, static_cast<DWORD>(NIIF_INFO));

  // The report disappears and comes back: no balloon either way.
  removeReport();
  refresh(a_);
  writeReport(kConnected);
  refresh(a_);
  EXPECT_EQ(balloons().size(), 2u);
}

TEST_F(TrayAppTest, NoBalloonsWhenSwitchedOff) {
  a_.notify = false;
  writeReport(R"({"state": "joining"})");
  refresh(a_);
  writeReport(kConnected);
  refresh(a_);
  balloon(a_, "t", "x", NIIF_INFO);
  EXPECT_TRUE(balloons().empty());
  EXPECT_EQ(a_.current, "connected");
}

TEST_F(TrayAppTest, BalloonFieldsAreCut) {
  balloon(a_, std::string(100, 't'), std::string(300, 'x'), NIIF_ERROR);
  auto shown = balloons();
  ASSERT_EQ(shown.size(), 1u);
  const auto& d = shown[0].data;
  EXPECT_EQ(units(d.szInfoTitle), 63u);
  EXPECT_EQ(units(d.szInfo), 255u);
  EXPECT_EQ(d.dwInfoFlags, static_cast<DWORD>(NIIF_ERROR));
  EXPECT_EQ(d.uTimeout, 0u);
}

TEST_F(TrayAppTest, AnOldReportIsShownAsNotResponding) {
  writeReport(R"({"state": "connected", "segment": "Office",
    "segments": [{"state": "connected"}, {"state": "connected"}],
    "updatedAt": "2026-12-17T09:57:59Z"})");
  // 120 seconds exactly: still fresh.
  now_ = ParseRFC3339("2026-12-17T09:59:59Z").value();
  refresh(a_);
  EXPECT_EQ(a_.current, "connected");
  EXPECT_EQ(lastTip(), L"ORV-Meshway\nnetworks: 2 of 2 connected");

  now_ = ParseRFC3339("2026-12-17T10:00:00Z").value();
  refresh(a_);
  EXPECT_EQ(a_.current, "offline");
  EXPECT_EQ(a_.status.Overall.Detail, "The service is not responding");
  EXPECT_EQ(a_.status.Segments[1].State, "error");
  EXPECT_EQ(lastTip(), L"ORV-Meshway\nnetworks: 0 of 2 connected");
  auto shown = balloons();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(std::wstring_view(shown[0].data.szInfoTitle), L"Connection lost");
}

TEST_F(TrayAppTest, AQuietReportOfARunningServiceIsNotStale) {
  writeReport(R"({"state": "waiting for approval", "updatedAt": "2026-12-17T08:00:00Z"})");
  service_ = kServiceRunning;
  refresh(a_);
  EXPECT_EQ(a_.status.Overall.State, "waiting for approval");
  service_ = kServiceStopped;
  refresh(a_);
  EXPECT_EQ(a_.status.Overall.State, "error");
}

TEST_F(TrayAppTest, IconsAreDrawnOncePerName) {
  auto [first, name] = iconFor(a_, "joining");
  auto [second, name2] = iconFor(a_, "waiting for approval");
  EXPECT_EQ(name, "waiting");
  EXPECT_EQ(name2, "waiting");
  EXPECT_EQ(first, second);
  EXPECT_NE(iconFor(a_, "blocked").first, first);
  EXPECT_EQ(a_.icons.size(), 2u);
}

// Another holder of the mutex with no tray window anywhere: an instance on its way out, or
// another user's. The wait ends as soon as the holder lets go, else at the deadline, and in both
// cases this process may run and holds the mutex.
TEST(TrayWin32Test, SingleInstanceWaitsForTheHolderOnly) {
  const std::wstring name = L"Local\\OrvMeshwayTrayTest" + std::to_wstring(GetCurrentProcessId());
  using Clock = std::chrono::steady_clock;
  auto held = [&] {
    HANDLE h = CreateMutexW(nullptr, FALSE, name.c_str());
    bool exists = GetLastError() == ERROR_ALREADY_EXISTS;
    CloseHandle(h);
    return exists;
  };
  // A process's first window call starts the display connection, which can take seconds under
  // Wine; it is not part of the waits measured below.
  trayWindowExists();

  HANDLE holder = CreateMutexW(nullptr, FALSE, name.c_str());
  ASSERT_NE(holder, nullptr);
  std::atomic<bool> released{false};
  std::jthread release([&] {
    Sleep(1000);
    released = true;
    CloseHandle(holder);
  });
  auto t0 = Clock::now();
  EXPECT_TRUE(singleInstance(name.c_str(), 60000));
  EXPECT_TRUE(released) << "it went ahead while the holder still held the mutex";
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(30)) << "it waited past the holder's release";
  release.join();
  EXPECT_TRUE(held()) << "the mutex is kept";

  // Still held by someone without a tray window when the wait runs out: it runs all the same,
  // after the wait.
  const std::wstring other = name + L"-b";
  HANDLE holder2 = CreateMutexW(nullptr, FALSE, other.c_str());
  t0 = Clock::now();
  EXPECT_TRUE(singleInstance(other.c_str(), 600));
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(500));
  CloseHandle(holder2);
}

TEST(TrayWin32Test, ClientProgramBesideTheTray) {
  App a;
  a.exePath = R"(C:\Program Files\ORV-Meshway\orvmesh-tray.exe)";
  EXPECT_EQ(clientExe(a), R"(C:\Program Files\ORV-Meshway\orvmesh.exe)");
  a.exePath = "orvmesh-tray.exe";
  EXPECT_EQ(clientExe(a), R"(.\orvmesh.exe)");
}

}  // namespace
}  // namespace orv::tray
