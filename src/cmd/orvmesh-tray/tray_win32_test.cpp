// The tray's Windows-facing operations, driven in-process through the Win32 API: fixed-field
// copies, the menu as the system holds it, the drawn icon's pixels, and what reaches
// Shell_NotifyIconW on start, on each refresh and for balloons.
#include "cmd/orvmesh-tray/tray_win32.h"

#include <gtest/gtest.h>
#include <objbase.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <set>
#include <thread>

#include "base/fileio.h"
#include "base/text.h"
#include "base/win32.h"
#include "cmd/orvmesh-tray/app.h"
#include "cmd/orvmesh-tray/dpi.h"
#include "cmd/orvmesh-tray/menu.h"
#include "cmd/orvmesh-tray/networks.h"
#include "cmd/orvmesh-tray/prefs.h"
#include "cmd/orvmesh-tray/texts.h"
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
        {113, MFT_STRING, plain, L"Collect diagnostics…"},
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
        {113, MFT_STRING, plain, L"Collect diagnostics…"},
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
  EXPECT_EQ(d.hIcon, a_.icons.at({"connected", iconSide(a_)}));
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

// The icon is drawn at the size the shell shows it: the small-icon size of the display's scale,
// not a larger picture the shell would shrink.
TEST(TrayWin32Test, IconsAreDrawnAtTheShellsSize) {
  const std::pair<unsigned, int> scales[] = {{96, 16}, {144, 24}, {192, 32}};
  for (auto [dpi, side] : scales) {
    setDpiSeam([dpi](HWND) { return dpi; });
    App a;
    EXPECT_EQ(iconSide(a), side) << dpi;
    HICON icon = iconFor(a, "connected").first;
    ASSERT_NE(icon, nullptr) << dpi;
    ICONINFO ii{};
    ASSERT_TRUE(GetIconInfo(icon, &ii));
    BITMAP bm{};
    GetObjectW(ii.hbmColor, sizeof bm, &bm);
    DeleteObject(ii.hbmColor);
    DeleteObject(ii.hbmMask);
    EXPECT_EQ(bm.bmWidth, side) << dpi;
    EXPECT_EQ(bm.bmHeight, side) << dpi;
  }
  setDpiSeam({});
}

TEST(TrayWin32Test, ClientProgramBesideTheTray) {
  App a;
  a.exePath = R"(C:\Program Files\ORV-Meshway\orvmesh-tray.exe)";
  EXPECT_EQ(clientExe(a), R"(C:\Program Files\ORV-Meshway\orvmesh.exe)");
  a.exePath = "orvmesh-tray.exe";
  EXPECT_EQ(clientExe(a), R"(.\orvmesh.exe)");
}

// Switching notifications from the menu: on shows "Notifications are on.", off shows nothing.
TEST_F(TrayAppTest, SwitchingNotificationsOnSaysSoAndOffSaysNothing) {
  bool stored = notificationsWanted();
  a_.notify = true;
  command(a_, kCmdNotifications);
  EXPECT_FALSE(a_.notify.load());
  EXPECT_TRUE(balloons().empty());
  command(a_, kCmdNotifications);
  EXPECT_TRUE(a_.notify.load());
  auto shown = balloons();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(std::wstring_view(shown[0].data.szInfoTitle), L"ORV-Meshway");
  EXPECT_EQ(std::wstring_view(shown[0].data.szInfo), L"Notifications are on.");
  EXPECT_EQ(shown[0].data.dwInfoFlags, static_cast<DWORD>(NIIF_INFO));
  setNotificationsWanted(stored);
}

// The client's settings file is closed to the tray (administrators only), so the menu's tick comes
// from the report, which the client rewrites with the new setting only when it starts again.
// After a successful switch the tick shows what was stored until the report says the same.
TEST_F(TrayAppTest, TheUpdateTickShowsTheStoredSettingUntilTheReportCatchesUp) {
  ASSERT_FALSE(WriteFile(a_.configPath, "{sealed", 0600));
  writeReport(R"({"state": "connected", "updatedAt": "2026-12-17T09:59:50Z"})");
  refresh(a_);
  a_.notify = false;
  std::atomic<int> starts{0};
  setShellExecuteSeam([&](SHELLEXECUTEINFOW*) {
    ++starts;
    return TRUE;
  });
  auto switchAndWait = [&] {
    int before = starts.load();
    int stored = a_.storedAutoUpdate.load();
    toggleAutoUpdate(a_);
    for (int i = 0; i < 500 && (starts.load() == before || a_.storedAutoUpdate.load() == stored);
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  EXPECT_TRUE(clientUpdatesItself(a_)) << "the report tells no reason for being off";
  switchAndWait();
  EXPECT_FALSE(clientUpdatesItself(a_)) << "switched off, the report not yet rewritten";
  EXPECT_FALSE(clientUpdatesItself(a_)) << "and again at the next opening of the menu";

  // The client restarted and reports the setting: the report decides again from now on.
  writeReport(R"({"state": "connected", "updates": {"off": "switched off for this machine"},
    "updatedAt": "2026-12-17T09:59:55Z"})");
  refresh(a_);
  EXPECT_FALSE(clientUpdatesItself(a_));
  EXPECT_EQ(a_.storedAutoUpdate.load(), -1);
  writeReport(R"({"state": "connected", "updatedAt": "2026-12-17T09:59:58Z"})");
  refresh(a_);
  EXPECT_TRUE(clientUpdatesItself(a_)) << "switched on elsewhere since";

  // A switch that fails stores nothing.
  setShellExecuteSeam([&](SHELLEXECUTEINFOW*) {
    ++starts;
    SetLastError(ERROR_CANCELLED);
    return FALSE;
  });
  setMessageBoxSeam([](HWND, std::string, std::string, UINT) { return IDOK; });
  int before = starts.load();
  toggleAutoUpdate(a_);
  for (int i = 0; i < 500 && starts.load() == before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(clientUpdatesItself(a_));
  setShellExecuteSeam({});
  setMessageBoxSeam({});
}

// What an elevated start hands the shell, recorded on the thread that asks.
struct ElevatedStart {
  HWND owner = nullptr;
  std::wstring verb, file, params;
  ULONG mask = 0;
  int show = -1;
  HRESULT comBefore = E_FAIL;  // CoInitializeEx's answer inside the start: S_FALSE when COM was on
};

ElevatedStart recordStart(const SHELLEXECUTEINFOW* info) {
  ElevatedStart s;
  s.owner = info->hwnd;
  s.verb = info->lpVerb ? info->lpVerb : L"";
  s.file = info->lpFile ? info->lpFile : L"";
  s.params = info->lpParameters ? info->lpParameters : L"";
  s.mask = info->fMask;
  s.show = info->nShow;
  s.comBefore = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (SUCCEEDED(s.comBefore)) CoUninitialize();
  return s;
}

// Every elevated start initialises COM (single-threaded apartment) on its thread for the time of
// the call and names the window that asked as the owner of the consent prompt; a declined prompt
// comes back as the system's error.
TEST(TrayElevationTest, StartsWithCOMAndAnOwnerWindow) {
  App& main = app();
  HWND savedMain = main.hwnd;
  main.hwnd = reinterpret_cast<HWND>(0x5678);
  HWND asker = reinterpret_cast<HWND>(0x1234);
  ElevatedStart seen;
  bool works = true;
  setShellExecuteSeam([&](SHELLEXECUTEINFOW* info) {
    seen = recordStart(info);
    if (!works) SetLastError(ERROR_CANCELLED);
    return works ? TRUE : FALSE;
  });
  struct Case {
    const char* label;
    std::function<Error()> start;
    HWND owner;
    int show;
  } cases[] = {
      {"waiting, from a window",
       [&] { return runElevated("C:\\p\\orvmesh.exe", "leave 1", asker); }, asker, SW_HIDE},
      {"waiting, from the menu", [&] { return runElevated("C:\\p\\orvmesh.exe", "leave 1"); },
       main.hwnd, SW_HIDE},
      {"not waiting", [&] { return runElevatedNoWait("C:\\p\\orvmesh.exe", "leave 1"); }, main.hwnd,
       SW_SHOW},
  };
  for (const auto& c : cases) {
    for (bool ok : {true, false}) {
      works = ok;
      seen = {};
      Error err;
      HRESULT comAfter = E_FAIL;
      std::thread([&] {
        err = c.start();
        comAfter = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        if (SUCCEEDED(comAfter)) CoUninitialize();
      }).join();
      EXPECT_EQ(seen.comBefore, S_FALSE) << c.label << ": COM was not initialised for the start";
      EXPECT_EQ(comAfter, S_OK) << c.label << ": COM was left initialised";
      EXPECT_EQ(seen.owner, c.owner) << c.label;
      EXPECT_EQ(seen.verb, L"runas") << c.label;
      EXPECT_EQ(seen.file, L"C:\\p\\orvmesh.exe") << c.label;
      EXPECT_EQ(seen.params, L"leave 1") << c.label;
      EXPECT_EQ(seen.show, c.show) << c.label;
      EXPECT_TRUE(seen.mask & SEE_MASK_NOCLOSEPROCESS) << c.label;
      if (ok) {
        EXPECT_FALSE(err) << c.label << ": " << err.Message();
      } else {
        EXPECT_EQ(err.Message(), FromWin32(ERROR_CANCELLED).Message()) << c.label;
      }
    }
  }
  setShellExecuteSeam({});
  main.hwnd = savedMain;
}

// The process's own main window and the networks and join windows, as a user meets them: the
// App of the process drives them, with the shell, the message boxes and the display's scale
// replaced.
class TrayWindowsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    App& a = app();
    if (!a.hwnd) {
      a.instance = GetModuleHandleW(nullptr);
      Error e = createWindow(a);
      ASSERT_FALSE(e) << e.Message();
    }
  }

  void SetUp() override {
    setLanguage(Language::English);
    App& a = app();
    a.configPath = dir_.path() + "\\config.json";
    a.exePath = dir_.path() + "\\orvmesh-tray.exe";
    a.serviceState = [] { return kServiceRunning; };
    a.now = [] { return ParseRFC3339("2026-12-17T10:00:00Z").value(); };
    a.notify = false;
    // A shell that holds the icons added to it, and knows none when it is not running.
    a.shellNotify = [this](DWORD m, NOTIFYICONDATAW* d) {
      std::lock_guard lock(shellMu_);
      calls_.push_back(m);
      bool held = shellIcons_.contains(d->uID);
      switch (m) {
        case NIM_ADD:
          if (!shellUp_ || held) return FALSE;
          shellIcons_.insert(d->uID);
          EXPECT_EQ(d->uCallbackMessage, kTrayMessage);
          EXPECT_NE(d->hIcon, nullptr);
          return TRUE;
        case NIM_MODIFY:
          return shellUp_ && held ? TRUE : FALSE;
        case NIM_DELETE:
          shellIcons_.erase(d->uID);
          return TRUE;
        default:
          return FALSE;
      }
    };
  }

  void TearDown() override {
    App& a = app();
    a.shellNotify = [](DWORD m, NOTIFYICONDATAW* d) { return Shell_NotifyIconW(m, d); };
    a.iconShown = false;
    setDpiSeam({});
    setShellExecuteSeam({});
    setMessageBoxSeam({});
    setLanguage(Language::English);
    for (const wchar_t* cls : {L"OrvMeshwayAddNetwork", L"OrvMeshwaySettings"}) {
      if (HWND w = ownWindow(cls)) SendMessageW(w, WM_CLOSE, 0, 0);
    }
    pump();
  }

  // Explorer restarting: the shell forgets every icon.
  void restartShell(bool up) {
    std::lock_guard lock(shellMu_);
    shellIcons_.clear();
    shellUp_ = up;
  }
  size_t adds() {
    std::lock_guard lock(shellMu_);
    return std::count(calls_.begin(), calls_.end(), static_cast<DWORD>(NIM_ADD));
  }
  bool iconHeld() {
    std::lock_guard lock(shellMu_);
    return shellIcons_.contains(kIconId);
  }

  static void tick() { SendMessageW(app().hwnd, WM_TIMER, kRefreshTimer, 0); }

  // Dispatches what is waiting for this thread's windows.
  static void pump() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }

  static HWND ownWindow(const wchar_t* cls) {
    for (HWND w = FindWindowExW(nullptr, nullptr, cls, nullptr); w;
         w = FindWindowExW(nullptr, w, cls, nullptr)) {
      DWORD pid = 0;
      GetWindowThreadProcessId(w, &pid);
      if (pid == GetCurrentProcessId()) return w;
    }
    return nullptr;
  }

  TempDir dir_;
  std::mutex shellMu_;
  std::set<UINT> shellIcons_;
  bool shellUp_ = true;
  std::vector<DWORD> calls_;
};

TEST_F(TrayWindowsTest, TheIconComesBackWhenExplorerStartsAfresh) {
  App& a = app();
  // Explorer is not ready at sign-in: the add fails, and each refresh tick tries again until the
  // shell holds the icon, and then no more.
  restartShell(false);
  EXPECT_FALSE(addIcon(a));
  tick();
  EXPECT_FALSE(iconHeld());
  restartShell(true);
  size_t before = adds();
  tick();
  EXPECT_TRUE(iconHeld());
  EXPECT_EQ(adds(), before + 1);
  tick();
  tick();
  EXPECT_EQ(adds(), before + 1) << "added again although the shell holds it";

  // Explorer restarts and broadcasts "TaskbarCreated": the icon is added at once.
  restartShell(true);
  SendMessageW(a.hwnd, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  EXPECT_TRUE(iconHeld());
  EXPECT_EQ(adds(), before + 2);

  // The same message when the shell still holds the icon (a taskbar rebuilt for a new scale): the
  // icon is refreshed, and the ticks do not keep adding it.
  SendMessageW(a.hwnd, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  tick();
  EXPECT_TRUE(iconHeld());
  EXPECT_TRUE(a.iconShown.load());
  EXPECT_EQ(adds(), before + 3);
}

// The icon's double click opens the networks window (the other clicks open the menu, which
// tests/windows/tray.sh checks from outside: it holds this thread until it closes).
TEST_F(TrayWindowsTest, ADoubleClickOnTheIconOpensTheNetworksWindow) {
  SendMessageW(app().hwnd, kTrayMessage, kIconId, WM_MOUSEMOVE);
  EXPECT_EQ(ownWindow(L"OrvMeshwaySettings"), nullptr);
  SendMessageW(app().hwnd, kTrayMessage, kIconId, WM_LBUTTONDBLCLK);
  HWND w = ownWindow(L"OrvMeshwaySettings");
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(IsWindowVisible(w));
}

// A command of the networks window asks for elevation with the networks window as the prompt's
// owner, and keeps that window disabled until the prompt and the command are over.
TEST_F(TrayWindowsTest, ANetworksCommandOwnsItsPromptAndWaitsDisabled) {
  ASSERT_FALSE(WriteFile(dir_.path() + "\\status.json",
                         R"({"state": "connected", "segment": "Office",
    "segments": [{"state": "connected", "segment": "Office"}], "updatedAt": "2026-12-17T09:59:59Z"})",
                         0644));
  std::mutex mu;
  std::condition_variable cv;
  bool asked = false, answered = false;
  ElevatedStart seen;
  setShellExecuteSeam([&](SHELLEXECUTEINFOW* info) {
    std::unique_lock lock(mu);
    seen = recordStart(info);
    asked = true;
    cv.notify_all();
    cv.wait(lock, [&] { return answered; });  // the prompt is up
    return TRUE;
  });
  showSettings(app());
  HWND w = ownWindow(L"OrvMeshwaySettings");
  ASSERT_NE(w, nullptr);
  SendMessageW(w, WM_COMMAND, 203, 0);  // "Switch off"
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return asked; }));
  }
  EXPECT_EQ(seen.owner, w);
  EXPECT_EQ(seen.params, L"network 1 off");
  EXPECT_EQ(seen.comBefore, S_FALSE);
  pump();
  EXPECT_FALSE(IsWindowEnabled(w)) << "usable while the prompt is up";
  {
    std::lock_guard lock(mu);
    answered = true;
  }
  cv.notify_all();
  for (int i = 0; i < 500 && !IsWindowEnabled(w); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    pump();
  }
  EXPECT_TRUE(IsWindowEnabled(w)) << "still disabled after the command";
}

std::string describe(HWND c) {
  wchar_t cls[64] = {};
  GetClassNameW(c, cls, 64);
  return Narrow(cls) + " " + std::to_string(GetDlgCtrlID(c)) + " '" + windowText(c) + "'";
}

RECT inClient(HWND parent, HWND c) {
  RECT r{};
  GetWindowRect(c, &r);
  MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&r), 2);
  return r;
}

// What is wrong with a window's layout: a control that leaves the client area, two that overlap,
// a text that does not fit its control, a font not made for the scale. Empty when nothing is.
std::string layoutProblems(HWND w, unsigned dpi) {
  std::string out;
  RECT client{};
  GetClientRect(w, &client);
  std::vector<HWND> controls;
  for (HWND c = GetWindow(w, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) controls.push_back(c);
  if (controls.size() < 7) out += "only " + std::to_string(controls.size()) + " controls; ";
  HFONT base = messageFontFor(kBaseDpi);
  LOGFONTW baseFont{};
  GetObjectW(base, sizeof baseFont, &baseFont);
  DeleteObject(base);
  for (size_t i = 0; i < controls.size(); ++i) {
    HWND c = controls[i];
    RECT r = inClient(w, c);
    if (r.left < client.left || r.top < client.top || r.right > client.right ||
        r.bottom > client.bottom) {
      out += describe(c) + " leaves the client area; ";
    }
    for (size_t j = i + 1; j < controls.size(); ++j) {
      RECT o = inClient(w, controls[j]), both{};
      if (IntersectRect(&both, &r, &o))
        out += describe(c) + " overlaps " + describe(controls[j]) + "; ";
    }
    auto font = reinterpret_cast<HFONT>(SendMessageW(c, WM_GETFONT, 0, 0));
    LOGFONTW lf{};
    if (!font || !GetObjectW(font, sizeof lf, &lf)) {
      out += describe(c) + " has no font; ";
      continue;
    }
    // The font grows with the scale (allowing for the rounding of small sizes).
    if (std::abs(lf.lfHeight) * 96 < std::abs(baseFont.lfHeight) * static_cast<int>(dpi) * 9 / 10) {
      out += describe(c) + " has a font of " + std::to_string(lf.lfHeight) + " at " +
             std::to_string(dpi) + " DPI; ";
    }
    std::wstring t = Widen(windowText(c));
    if (t.empty()) continue;
    wchar_t cls[64] = {};
    GetClassNameW(c, cls, 64);
    HDC dc = GetDC(c);
    HGDIOBJ old = SelectObject(dc, font);
    RECT need{0, 0, r.right - r.left, 0};
    bool button = _wcsicmp(cls, L"Button") == 0;
    DrawTextW(dc, t.c_str(), static_cast<int>(t.size()), &need,
              DT_CALCRECT | (button ? DT_SINGLELINE : DT_WORDBREAK));
    TEXTMETRICW tm{};
    GetTextMetricsW(dc, &tm);
    SelectObject(dc, old);
    ReleaseDC(c, dc);
    // A button's text needs a margin on each side for the button's edge and focus frame.
    int margin = button ? scaled(8, dpi) : 0;
    if (need.right + 2 * margin > r.right - r.left || need.bottom > r.bottom - r.top ||
        tm.tmHeight > r.bottom - r.top) {
      out += describe(c) + " needs " + std::to_string(need.right + 2 * margin) + "x" +
             std::to_string(need.bottom) + " but has " + std::to_string(r.right - r.left) + "x" +
             std::to_string(r.bottom - r.top) + "; ";
    }
  }
  return out;
}

// The windows at 100 %, 150 % and 200 %, in both languages: opened on a display of that scale, and
// moved there from another (WM_DPICHANGED with the system's suggested rectangle). Every control
// lies inside the client area, none overlaps another, every text fits, and the fonts are made for
// the scale.
TEST_F(TrayWindowsTest, WindowsAreLaidOutForTheDisplaysScale) {
  ASSERT_FALSE(WriteFile(dir_.path() + "\\status.json",
                         R"({"state": "connected", "segment": "Office",
    "segments": [{"state": "connected", "segment": "Office", "address": "10.20.0.2"},
                 {"state": "switched off", "segment": "Home"}],
    "updatedAt": "2026-12-17T09:59:59Z"})",
                         0644));
  auto suggested = [](HWND w, unsigned from, unsigned to) {
    RECT r{};
    GetWindowRect(w, &r);
    return RECT{r.left, r.top, r.left + MulDiv(r.right - r.left, to, from),
                r.top + MulDiv(r.bottom - r.top, to, from)};
  };
  // A window is never larger than the screen (its maximum tracking size): a screen too small for
  // the windows at 200 % cannot show them at that scale.
  const bool roomy = GetSystemMetrics(SM_CXSCREEN) >= 1200 && GetSystemMetrics(SM_CYSCREEN) >= 840;
  std::vector<unsigned> scales = {96, 144};
  if (roomy) scales.push_back(192);
  for (Language lang : {Language::English, Language::Russian}) {
    setLanguage(lang);
    const char* name = lang == Language::English ? "English" : "Russian";
    for (unsigned dpi : scales) {
      setDpiSeam([dpi](HWND) { return dpi; });
      showSettings(app());
      HWND nw = ownWindow(L"OrvMeshwaySettings");
      ASSERT_NE(nw, nullptr);
      RECT outer{};
      GetWindowRect(nw, &outer);
      if (dpi == 96) {
        EXPECT_EQ(outer.right - outer.left, 560) << name;
        EXPECT_EQ(outer.bottom - outer.top, 380) << name;
      } else {
        EXPECT_GT(outer.right - outer.left, 560 * static_cast<int>(dpi) / 96 - 40) << name << dpi;
      }
      EXPECT_EQ(layoutProblems(nw, dpi), "") << name << ", networks window opened at " << dpi;
      SendMessageW(nw, WM_COMMAND, 202, 0);  // "Add a network…"
      HWND join = ownWindow(L"OrvMeshwayAddNetwork");
      ASSERT_NE(join, nullptr);
      EXPECT_EQ(layoutProblems(join, dpi), "") << name << ", join window opened at " << dpi;

      // Moved to a display of another scale.
      unsigned to = dpi == scales.back() ? 96 : dpi + 48;
      setDpiSeam([to](HWND) { return to; });
      for (HWND w : {nw, join}) {
        RECT r = suggested(w, dpi, to);
        SendMessageW(w, WM_DPICHANGED, MAKEWPARAM(to, to), reinterpret_cast<LPARAM>(&r));
        RECT now{};
        GetWindowRect(w, &now);
        EXPECT_TRUE(EqualRect(&now, &r)) << name << ": the suggested rectangle was not taken";
      }
      EXPECT_EQ(layoutProblems(nw, to), "") << name << ", networks window moved to " << to;
      EXPECT_EQ(layoutProblems(join, to), "") << name << ", join window moved to " << to;
      SendMessageW(join, WM_CLOSE, 0, 0);
      SendMessageW(nw, WM_CLOSE, 0, 0);
      pump();
    }
  }
  if (!roomy) GTEST_SKIP() << "200 % not checked: the screen is smaller than 1200 x 840";
}

}  // namespace
}  // namespace orv::tray
