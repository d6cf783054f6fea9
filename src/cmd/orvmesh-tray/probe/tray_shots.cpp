// Puts a real orvmesh-tray.exe through the scenes scripts/tray-shots photographs: the icon in its
// four colours, the tooltip, the menu with one and with three networks, the About box, a
// balloon, the networks window with one and with three networks, the join window empty and with
// its warning, and the update offer (from a server of its own). It writes each scene's status
// report, makes the tray read it at once (its refresh timer's message), moves and clicks the mouse
// like a user, and then hands over to the script: it writes "<sync>\<scene>.ready" holding the
// area to cut out ("WxH+X+Y", screen pixels; for a piece of another scene's picture a second line
// "onto <scene> +X+Y") and waits for "<sync>\<scene>.done".
//
// Usage: tray_shots <orvmesh-tray.exe> <ProgramData folder> <sync folder> <en|ru>
// Runs on a Wine desktop with a taskbar (its notification area shows the tray's icon).
// shellapi.h builds on the declarations of windows.h.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/fileio.h"
#include "base/timefmt.h"
#include "base/win32.h"
#include "net/server.h"

namespace {

using orv::Narrow;
using orv::Widen;

void say(const std::string& line) {
  std::printf("tray_shots: %s\n", line.c_str());
  std::fflush(stdout);
}

std::wstring className(HWND w) {
  wchar_t buf[256] = {};
  GetClassNameW(w, buf, 256);
  return buf;
}

RECT rectOf(HWND w) {
  RECT r{};
  GetWindowRect(w, &r);
  return r;
}

RECT grow(RECT r, int by) { return {r.left - by, r.top - by, r.right + by, r.bottom + by}; }

RECT unite(RECT a, RECT b) {
  return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
          std::max(a.bottom, b.bottom)};
}

RECT screen() { return {0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)}; }

RECT clip(RECT r) {
  RECT s = screen();
  return {std::max(r.left, s.left), std::max(r.top, s.top), std::min(r.right, s.right),
          std::min(r.bottom, s.bottom)};
}

// Polls `find` every 100 ms for up to `millis`.
HWND waitFor(const std::function<HWND()>& find, DWORD millis) {
  for (DWORD waited = 0;; waited += 100) {
    if (HWND w = find()) return w;
    if (waited >= millis) return nullptr;
    Sleep(100);
  }
}

// A visible top-level window of the class, of the process when `pid` is not 0.
HWND topWindow(const wchar_t* cls, DWORD pid) {
  struct Search {
    const wchar_t* cls;
    DWORD pid;
    HWND found = nullptr;
  } s{cls, pid};
  EnumWindows(
      [](HWND w, LPARAM p) -> BOOL {
        auto* s = reinterpret_cast<Search*>(p);
        DWORD owner = 0;
        GetWindowThreadProcessId(w, &owner);
        if ((s->pid == 0 || owner == s->pid) && IsWindowVisible(w) && className(w) == s->cls) {
          s->found = w;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&s));
  return s.found;
}

// True when no visible window of the class and process is left within `millis`.
bool waitGone(const wchar_t* cls, DWORD pid, DWORD millis) {
  for (DWORD waited = 0;; waited += 100) {
    if (!topWindow(cls, pid)) return true;
    if (waited >= millis) return false;
    Sleep(100);
  }
}

// Wine's taskbar ("Shell_TrayWnd") paints the notification icons itself at its right end, each in
// a small-icon square with a 2-pixel border; the tray's is the only one here.
bool iconRect(RECT* out) {
  HWND bar = FindWindowW(L"Shell_TrayWnd", nullptr);
  if (!bar) return false;
  RECT b = rectOf(bar);
  int side = GetSystemMetrics(SM_CXSMICON) + 4;
  int top = (b.top + b.bottom - side) / 2;
  *out = {b.right - side, top, b.right, top + side};
  return true;
}

void mouseTo(POINT p, DWORD buttons = 0) {
  RECT s = screen();
  INPUT in{};
  in.type = INPUT_MOUSE;
  in.mi.dx = static_cast<LONG>((p.x * 65535L) / std::max(1L, s.right - 1));
  in.mi.dy = static_cast<LONG>((p.y * 65535L) / std::max(1L, s.bottom - 1));
  in.mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
  SendInput(1, &in, sizeof in);
  if (buttons) {
    Sleep(50);
    INPUT click[2] = {};
    click[0].type = click[1].type = INPUT_MOUSE;
    click[0].mi.dwFlags = buttons;
    click[1].mi.dwFlags = buttons << 1;  // the matching "up"
    SendInput(1, &click[0], sizeof(INPUT));
    Sleep(50);
    SendInput(1, &click[1], sizeof(INPUT));
  }
}

void key(WORD vk) {
  INPUT in[2] = {};
  in[0].type = in[1].type = INPUT_KEYBOARD;
  in[0].ki.wVk = in[1].ki.wVk = vk;
  in[1].ki.dwFlags = KEYEVENTF_KEYUP;
  SendInput(2, in, sizeof(INPUT));
}

POINT centre(RECT r) { return {(r.left + r.right) / 2, (r.top + r.bottom) / 2}; }

class Shots {
 public:
  Shots(std::string programData, std::string sync, std::string tray, bool russian)
      : stateDir_(programData + "\\ORV-Meshway"),
        sync_(std::move(sync)),
        tray_(std::move(tray)),
        ru_(russian) {}

  int run();

 private:
  bool start();
  void stop();
  void report(const std::string& json);
  // Has the script take the area of the screen as the scene's picture, or with `onto`, paste it
  // onto that scene's picture at `at`.
  bool shot(const std::string& name, RECT area, const std::string& onto = "", POINT at = {});
  void iconScene(const std::string& name, const std::string& json);
  // With `wholeScreen` also the whole desktop, for the menu in its place.
  void menuScene(const std::string& name, const std::string& json, bool wholeScreen);
  void hideBalloon();
  // The networks window for a report, with one and with three networks.
  HWND openNetworks(const std::string& json);
  void networksScenes();
  void joinScenes(HWND networks);
  void updateScene();

  std::string name(const char* en, const char* ru) const { return ru_ ? ru : en; }
  std::string oneNetwork(const std::string& state, const std::string& detail) const;
  std::string threeNetworks() const;
  std::string networksOfThree() const;

  std::string stateDir_, sync_, tray_;
  bool ru_;
  PROCESS_INFORMATION process_{};
  HWND window_ = nullptr;
  int failures_ = 0;
};

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

std::string Shots::oneNetwork(const std::string& state, const std::string& detail) const {
  std::string seg = "\"state\": " + quoted(state) +
                    (detail.empty() ? "" : ", \"detail\": " + quoted(detail)) +
                    ", \"server\": \"https://vpn.example.org\", \"name\": " +
                    quoted(name("anna-laptop", "ноутбук-анны")) +
                    ", \"segment\": " + quoted(name("Office", "Офис")) +
                    ", \"address\": \"10.20.0.2\", \"peers\": ["
                    "{\"name\": \"build-server\", \"address\": \"10.20.0.3\", \"online\": true},"
                    "{\"name\": \"printer\", \"address\": \"10.20.0.4\", \"online\": true},"
                    "{\"name\": \"nas\", \"address\": \"10.20.0.5\", \"online\": false}]";
  return "{" + seg + ", \"segments\": [{" + seg +
         "}], \"updatedAt\": " + quoted(orv::FormatRFC3339(orv::Now(), orv::Frac::Millis)) + "}";
}

std::string Shots::threeNetworks() const {
  std::string office =
      "{\"state\": \"connected\", \"server\": \"https://vpn.example.org\", "
      "\"name\": \"anna-laptop\", \"segment\": " +
      quoted(name("Office", "Офис")) + ", \"address\": \"10.20.0.2\"}";
  std::string home =
      "{\"state\": \"error\", \"detail\": \"connecting to the relay: dial tcp "
      "203.0.113.7:443: i/o timeout\", \"server\": \"https://home.example.net\", "
      "\"segment\": " +
      quoted(name("Home", "Дом")) + ", \"address\": \"192.168.77.4\"}";
  std::string lab =
      "{\"state\": \"waiting for approval\", \"detail\": \"the administrator has "
      "not approved this machine yet\", \"server\": \"https://lab.example.com\"}";
  return "{\"state\": \"connected\", \"server\": \"https://vpn.example.org\", \"name\": "
         "\"anna-laptop\", \"segment\": " +
         quoted(name("Office", "Офис")) + ", \"address\": \"10.20.0.2\", \"segments\": [" + office +
         ", " + home + ", " + lab +
         "], \"updatedAt\": " + quoted(orv::FormatRFC3339(orv::Now(), orv::Frac::Millis)) + "}";
}

// Office connected, Home switched off, Lab waiting for approval.
std::string Shots::networksOfThree() const {
  std::string office =
      "{\"state\": \"connected\", \"server\": \"https://vpn.example.org\", "
      "\"segment\": " +
      quoted(name("Office", "Офис")) + ", \"address\": \"10.20.0.2\"}";
  std::string home =
      "{\"state\": \"switched off\", \"server\": \"https://home.example.net\", "
      "\"segment\": " +
      quoted(name("Home", "Дом")) + ", \"address\": \"192.168.77.4\"}";
  std::string lab =
      "{\"state\": \"waiting for approval\", \"server\": \"https://lab.example.com\"}";
  return "{\"state\": \"connected\", \"server\": \"https://vpn.example.org\", \"segment\": " +
         quoted(name("Office", "Офис")) + ", \"address\": \"10.20.0.2\", \"segments\": [" + office +
         ", " + home + ", " + lab +
         "], \"updatedAt\": " + quoted(orv::FormatRFC3339(orv::Now(), orv::Frac::Millis)) + "}";
}

HWND Shots::openNetworks(const std::string& json) {
  report(json);
  PostMessageW(window_, WM_COMMAND, 108, 0);  // "Networks and joining…"
  DWORD pid = process_.dwProcessId;
  HWND w = waitFor([pid] { return topWindow(L"OrvMeshwaySettings", pid); }, 10000);
  if (!w) {
    say("the networks window did not open");
    ++failures_;
  }
  Sleep(700);
  return w;
}

void Shots::networksScenes() {
  DWORD pid = process_.dwProcessId;
  if (HWND w = openNetworks(oneNetwork("connected", ""))) {
    shot("networks-one", grow(rectOf(w), 8));
    PostMessageW(w, WM_CLOSE, 0, 0);
    waitGone(L"OrvMeshwaySettings", pid, 3000);
  }
  HWND w = openNetworks(networksOfThree());
  if (!w) return;
  shot("networks-three", grow(rectOf(w), 8));
  joinScenes(w);
  PostMessageW(w, WM_CLOSE, 0, 0);
  waitGone(L"OrvMeshwaySettings", pid, 3000);
}

// The join window from the networks window's "Join…" button, empty, then with the warning that
// an empty server gets.
void Shots::joinScenes(HWND networks) {
  DWORD pid = process_.dwProcessId;
  PostMessageW(networks, WM_COMMAND, 202, 0);  // "Join…"
  HWND join = waitFor([pid] { return topWindow(L"OrvMeshwayAddNetwork", pid); }, 5000);
  if (!join) {
    say("join: the window did not open");
    ++failures_;
    return;
  }
  // Wine on a virtual display stacks the display's windows unlike its own here: a window opened
  // over another window of this program stays black on the screen where they overlap, although
  // it has painted, and shows once the window beneath is hidden. The networks window is behind the
  // join window and out of its picture anyway.
  ShowWindow(networks, SW_HIDE);
  Sleep(700);
  shot("join-empty", grow(rectOf(join), 8));
  PostMessageW(join, WM_COMMAND, 208, 0);  // "Join" with both fields empty
  if (HWND box = waitFor([pid] { return topWindow(L"#32770", pid); }, 5000)) {
    Sleep(500);
    RECT area = clip(grow(unite(rectOf(join), rectOf(box)), 8));
    shot("join-warning", area);
    // The same for the warning over the join window: it is taken alone and put onto the picture
    // where it stands.
    ShowWindow(join, SW_HIDE);
    Sleep(500);
    RECT b = clip(rectOf(box));
    shot("join-warning-box", b, "join-warning", {b.left - area.left, b.top - area.top});
    ShowWindow(join, SW_SHOWNA);
    PostMessageW(box, WM_COMMAND, IDOK, 0);
    waitGone(L"#32770", pid, 3000);
  } else {
    say("join-warning: no warning appeared");
    ++failures_;
  }
  PostMessageW(join, WM_CLOSE, 0, 0);
  waitGone(L"OrvMeshwayAddNetwork", pid, 3000);
  ShowWindow(networks, SW_SHOW);
}

// The interactive check against a server of our own that offers a newer version.
void Shots::updateScene() {
  auto server = orv::net::HttpServer::Start({}, [](orv::net::ServerRequest&) {
    return orv::net::ServerResponse{
        200,
        {{"Content-Type", "application/json"}},
        R"({"version": "99.1.0", "url": "https://example.invalid/setup.exe", "size": 1,
            "available": true, "signature": "c2ln"})"};
  });
  if (!server) {
    say("update: the offer's server did not start: " + server.error().Message());
    ++failures_;
    return;
  }
  std::string json = oneNetwork("connected", "");
  std::string from = "https://vpn.example.org";
  json.replace(json.find(from), from.size(), (*server)->BaseUrl());
  report(json);
  PostMessageW(window_, WM_COMMAND, 109, 0);  // "Check for updates"
  DWORD pid = process_.dwProcessId;
  if (HWND box = waitFor([pid] { return topWindow(L"#32770", pid); }, 20000)) {
    Sleep(500);
    shot("update-available", grow(rectOf(box), 8));
    PostMessageW(box, WM_COMMAND, IDNO, 0);
    waitGone(L"#32770", pid, 3000);
  } else {
    say("update-available: no box appeared");
    ++failures_;
  }
}

void Shots::report(const std::string& json) {
  // No report is the state "": every change out of it goes without a balloon, which would cover
  // the next scenes.
  if (json.empty()) {
    (void)orv::RemoveFile(stateDir_ + "\\status.json");
  } else if (orv::Error e = orv::WriteFileAtomic(stateDir_ + "\\status.json", json, 0644)) {
    say("writing the report: " + e.Message());
  }
  // The refresh timer's message: the tray reads the report now rather than within 2 s.
  PostMessageW(window_, WM_TIMER, 1, 0);
  Sleep(800);
}

bool Shots::shot(const std::string& scene, RECT area, const std::string& onto, POINT at) {
  area = clip(area);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%ldx%ld+%ld+%ld", area.right - area.left, area.bottom - area.top,
                area.left, area.top);
  std::string geometry = buf;
  if (!onto.empty()) {
    std::snprintf(buf, sizeof buf, " +%ld+%ld", at.x, at.y);
    geometry += "\nonto " + onto + buf;
  }
  const std::string done = sync_ + "\\" + scene + ".done";
  (void)orv::RemoveFile(done);
  if (orv::Error e = orv::WriteFileAtomic(sync_ + "\\" + scene + ".ready", geometry, 0644)) {
    say("writing the ready file: " + e.Message());
    ++failures_;
    return false;
  }
  for (int i = 0; i < 300; ++i) {
    if (orv::FileExists(done)) return true;
    Sleep(100);
  }
  say(scene + ": no screenshot was taken");
  ++failures_;
  return false;
}

bool Shots::start() {
  HWND bar = waitFor([] { return FindWindowW(L"Shell_TrayWnd", nullptr); }, 90000);
  if (!bar) {
    say("the desktop has no taskbar (Shell_TrayWnd)");
    return false;
  }
  std::wstring line = L"\"" + Widen(tray_) + L"\" -show";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                      &process_)) {
    say("starting the tray: " + orv::FromWin32(GetLastError()).Message());
    return false;
  }
  CloseHandle(process_.hThread);
  DWORD pid = process_.dwProcessId;
  window_ = waitFor(
      [pid] {
        HWND found = nullptr;
        for (HWND w = FindWindowExW(nullptr, nullptr, L"OrvMeshwayTray", nullptr); w;
             w = FindWindowExW(nullptr, w, L"OrvMeshwayTray", nullptr)) {
          DWORD owner = 0;
          GetWindowThreadProcessId(w, &owner);
          if (owner == pid) found = w;
        }
        return found;
      },
      20000);
  if (!window_) {
    say("the tray's main window did not appear");
    return false;
  }
  Sleep(1500);  // the icon is painted on the taskbar, which says nothing when it has done so
  return true;
}

void Shots::stop() {
  if (window_) PostMessageW(window_, WM_COMMAND, 112, 0);  // "Close the icon"
  if (process_.hProcess) {
    if (WaitForSingleObject(process_.hProcess, 10000) != WAIT_OBJECT_0) {
      TerminateProcess(process_.hProcess, 1);
    }
    CloseHandle(process_.hProcess);
  }
}

// The notification area, enlarged by the script: the icon and the taskbar's end beside it.
void Shots::iconScene(const std::string& scene, const std::string& json) {
  report(json);
  RECT bar = rectOf(FindWindowW(L"Shell_TrayWnd", nullptr));
  RECT r = bar;
  iconRect(&r);
  shot(scene, {r.left - 24, bar.top, bar.right, bar.bottom});
}

// The menu as a click on the icon opens it: the tray gets the shell's callback message for a left
// click and shows the menu at the mouse, which stands just above the icon (on it, the taskbar's
// tooltip would cover the menu's foot). Escape closes it again.
void Shots::menuScene(const std::string& scene, const std::string& json, bool wholeScreen) {
  report(json);
  RECT icon{};
  if (!iconRect(&icon)) {
    say(scene + ": no taskbar");
    ++failures_;
    return;
  }
  mouseTo({centre(icon).x, icon.top - 2});
  PostMessageW(window_, WM_APP + 1, 1, WM_LBUTTONUP);
  DWORD pid = process_.dwProcessId;
  HWND menu = waitFor([pid] { return topWindow(L"#32768", pid); }, 10000);
  if (!menu) {
    say(scene + ": the menu did not open");
    ++failures_;
    return;
  }
  Sleep(500);
  shot(scene, grow(unite(rectOf(menu), icon), 16));
  if (wholeScreen) shot(scene + "-desktop", screen());
  key(VK_ESCAPE);
  if (!waitGone(L"#32768", pid, 3000)) {
    // Escape did not reach it: a click on the empty desktop closes a menu too.
    mouseTo({40, 200}, MOUSEEVENTF_LEFTDOWN);
    waitGone(L"#32768", pid, 3000);
  }
}

// Hides the balloon the tray showed last: its icon's record with an empty balloon text.
void Shots::hideBalloon() {
  NOTIFYICONDATAW d{};
  d.cbSize = NOTIFYICONDATAW_V2_SIZE;
  d.hWnd = window_;
  d.uID = 1;
  d.uFlags = NIF_INFO;
  Shell_NotifyIconW(NIM_MODIFY, &d);
  waitGone(L"tooltips_class32", 0, 3000);
}

int Shots::run() {
  if (orv::Error e = orv::MkdirAll(stateDir_)) {
    say("making the status folder: " + e.Message());
    return 1;
  }
  report(oneNetwork("connected", ""));  // before the tray starts: no window to post to yet
  if (!start()) {
    stop();
    return 1;
  }
  // Out of the way of the icon, so that no tooltip covers it.
  mouseTo({40, 200});
  RECT icon{};
  iconRect(&icon);

  // Between scenes the report goes away now and then: changes out of the state "" show no
  // balloon, and a balloon would cover the next scenes.
  iconScene("icon-connected", oneNetwork("connected", ""));
  iconScene("icon-waiting", oneNetwork("joining", "presenting the invitation code"));
  iconScene("icon-offline", oneNetwork("error", "connecting to the relay: connection refused"));
  report("");
  iconScene("icon-blocked", oneNetwork("blocked", "removed by the administrator"));

  // A balloon: the change from joining to connected.
  report("");
  report(oneNetwork("joining", "presenting the invitation code"));
  report(oneNetwork("connected", ""));
  if (HWND balloon = waitFor([] { return topWindow(L"tooltips_class32", 0); }, 5000)) {
    Sleep(300);
    shot("balloon", grow(unite(rectOf(balloon), icon), 8));
    hideBalloon();
  } else {
    say("balloon: none appeared");
    ++failures_;
  }

  menuScene("menu-one-network", oneNetwork("connected", ""), true);
  report("");
  menuScene("menu-three-networks", threeNetworks(), false);

  PostMessageW(window_, WM_COMMAND, 111, 0);  // About
  DWORD pid = process_.dwProcessId;
  if (HWND about = waitFor([pid] { return topWindow(L"#32770", pid); }, 10000)) {
    Sleep(500);
    shot("about", grow(rectOf(about), 8));
    PostMessageW(about, WM_COMMAND, IDOK, 0);
    waitGone(L"#32770", pid, 3000);
  } else {
    say("about: the box did not open");
    ++failures_;
  }

  networksScenes();
  updateScene();

  // The tooltip last: the taskbar keeps it up a while after the mouse has gone. A balloon left
  // from the scenes before would be found in its place.
  hideBalloon();
  report("");
  report(oneNetwork("connected", ""));
  mouseTo(centre(icon));
  Sleep(200);
  mouseTo({centre(icon).x + 1, centre(icon).y});
  HWND tip = waitFor([] { return topWindow(L"tooltips_class32", 0); }, 5000);
  if (tip) {
    Sleep(300);
    shot("tooltip", grow(unite(rectOf(tip), icon), 8));
  } else {
    say("tooltip: none appeared");
    ++failures_;
  }

  stop();
  return failures_ == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr,
                 "usage: tray_shots <orvmesh-tray.exe> <ProgramData folder> <sync folder> "
                 "<en|ru>\n");
    return 2;
  }
  // The tray is DPI aware; so is this program, so that window rectangles and the screen are in
  // the display's own pixels, as the pictures are.
  SetProcessDPIAware();
  SetEnvironmentVariableW(L"ProgramData", Widen(argv[2]).c_str());
  Shots shots(argv[2], argv[3], argv[1], std::string(argv[4]) == "ru");
  return shots.run();
}
