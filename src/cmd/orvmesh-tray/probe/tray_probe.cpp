// Drives a real orvmesh-tray.exe from outside through the Win32 API, as a user and the system
// meet it: the options and the stored Silent preference, the single-instance rule, the hidden main
// window, the About box, the error box of an elevated command that cannot start, the notification
// switch, the settings file left alone, the debug log and its marker, closing the icon, and the
// manifest and icon the build links in; then the networks and join windows, by mouse and by
// keyboard, and the box of a networks-window command that cannot start. Prints a PASS or FAIL line
// per check and ends with "checks: N passed, M failed".
//
// Usage: tray_probe <orvmesh-tray.exe> <ProgramData folder>
// The tray is started with ProgramData pointing at the given folder, where the probe writes the
// status report; no orvmesh.exe may lie beside the tray (its elevated start must fail). For the
// networks and join windows a copy of the tray is put in a folder "client" with the probe itself
// beside it as "orvmesh.exe": started under that name, the probe only records its command line in
// "calls.txt" there (Wine starts a "runas" program without asking, so this stands in for the
// elevated client).
#include <windows.h>

#include <cstdio>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "base/fileio.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "base/win32.h"
#include "cmd/orvmesh-tray/texts.h"

namespace {

using orv::Narrow;
using orv::Widen;

int passed = 0;
int failed = 0;

void check(const std::string& name, bool ok, const std::string& seen = "") {
  std::printf("%s: %s\n", ok ? "PASS" : "FAIL", name.c_str());
  if (!ok && !seen.empty()) std::printf("  seen: %s\n", seen.c_str());
  std::fflush(stdout);
  (ok ? passed : failed)++;
}

const wchar_t kPrefs[] = L"Software\\ORV\\ORV-Meshway";

// A stored preference: -1 missing, else the DWORD.
long long storedPref(const wchar_t* name) {
  DWORD value = 0, size = sizeof value;
  if (RegGetValueW(HKEY_CURRENT_USER, kPrefs, name, RRF_RT_REG_DWORD, nullptr, &value, &size) !=
      ERROR_SUCCESS) {
    return -1;
  }
  return value;
}

struct Process {
  HANDLE handle = nullptr;
  DWORD pid = 0;
};

// Every tray started, so that none outlives the probe, whatever the checks found.
std::vector<Process> started;

void stopAll() {
  for (const auto& p : started) {
    if (WaitForSingleObject(p.handle, 0) == WAIT_TIMEOUT) TerminateProcess(p.handle, 1);
    CloseHandle(p.handle);
  }
  started.clear();
}

Process start(const std::string& exe, const std::string& args) {
  std::wstring line = L"\"" + Widen(exe) + L"\" " + Widen(args);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                      &pi)) {
    return {};
  }
  CloseHandle(pi.hThread);
  started.push_back({pi.hProcess, pi.dwProcessId});
  return started.back();
}

// The exit code, or -1 when the process is still running after `millis`.
long long waitExit(const Process& p, DWORD millis) {
  if (!p.handle || WaitForSingleObject(p.handle, millis) != WAIT_OBJECT_0) return -1;
  DWORD code = 0;
  GetExitCodeProcess(p.handle, &code);
  return code;
}

std::wstring className(HWND w) {
  wchar_t buf[256] = {};
  GetClassNameW(w, buf, 256);
  return buf;
}

std::string title(HWND w) {
  wchar_t buf[1024] = {};
  GetWindowTextW(w, buf, 1024);
  return Narrow(buf);
}

// The first top-level window of the process that satisfies `match`, polling up to `millis`.
HWND findWindow(DWORD pid, const std::function<bool(HWND)>& match, DWORD millis) {
  DWORD waited = 0;
  for (;;) {
    struct Search {
      DWORD pid;
      const std::function<bool(HWND)>* match;
      HWND found = nullptr;
    } s{pid, &match};
    EnumWindows(
        [](HWND w, LPARAM p) -> BOOL {
          auto* s = reinterpret_cast<Search*>(p);
          DWORD owner = 0;
          GetWindowThreadProcessId(w, &owner);
          if (owner == s->pid && (*s->match)(w)) {
            s->found = w;
            return FALSE;
          }
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&s));
    if (s.found || waited >= millis) return s.found;
    Sleep(100);
    waited += 100;
  }
}

// The process's top-level windows as "class 'title'" lines, for failure reports.
std::string windowsOf(DWORD pid) {
  std::string out;
  findWindow(
      pid,
      [&](HWND w) {
        out += Narrow(className(w)) + " '" + title(w) + "'" + (IsWindowVisible(w) ? "" : " hidden");
        out += "; ";
        return false;
      },
      0);
  return out;
}

HWND trayWindow(DWORD pid, DWORD millis) {
  return findWindow(
      pid, [](HWND w) { return className(w) == L"OrvMeshwayTray"; }, millis);
}

HWND messageBoxTitled(DWORD pid, const std::string& caption, DWORD millis) {
  return findWindow(
      pid, [&](HWND w) { return className(w) == L"#32770" && title(w) == caption; }, millis);
}

// The longest static text in a message box: its message.
std::string boxMessage(HWND box) {
  std::string best;
  EnumChildWindows(
      box,
      [](HWND w, LPARAM p) -> BOOL {
        auto* best = reinterpret_cast<std::string*>(p);
        if (_wcsicmp(className(w).c_str(), L"Static") == 0) {
          std::string t = title(w);
          if (t.size() > best->size()) *best = t;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&best));
  std::string out;
  for (char c : best) {
    if (c != '\r') out += c;
  }
  return out;
}

// Closes a message box and waits until it has gone.
void closeBox(HWND box) {
  PostMessageW(box, WM_COMMAND, IDOK, 0);
  PostMessageW(box, WM_CLOSE, 0, 0);
  for (int i = 0; i < 100 && IsWindow(box); ++i) Sleep(100);
}

std::string hex(unsigned long v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%#lx", v);
  return buf;
}

std::string tempFolder() {
  wchar_t buf[MAX_PATH + 1] = {};
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  return Narrow(std::wstring_view(buf, n));
}

std::string exeFolder(const std::string& exe) {
  size_t slash = exe.find_last_of("\\/");
  return slash == std::string::npos ? "." : exe.substr(0, slash);
}

// The resources the build links into the program: the manifest and the icon group.
void checkResources(const std::string& exe) {
  HMODULE m = LoadLibraryExW(Widen(exe).c_str(), nullptr,
                             LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (!m) {
    check("the program's resources can be read", false, orv::FromWin32(GetLastError()).Message());
    return;
  }
  auto resource = [m](LPCWSTR type, LPCWSTR id) -> std::string_view {
    HRSRC r = FindResourceW(m, id, type);
    if (!r) return {};
    return {static_cast<const char*>(LockResource(LoadResource(m, r))), SizeofResource(m, r)};
  };

  std::string manifest(resource(RT_MANIFEST, MAKEINTRESOURCEW(1)));
  bool complete = true;
  std::string lacking;
  for (const char* part : {
           R"(name="ORV.Meshway.Tray" version="1.0.0.0" processorArchitecture="*")",
           "<description>ORV-Meshway notification area icon</description>",
           R"(name="Microsoft.Windows.Common-Controls" version="6.0.0.0")",
           ">true/pm</dpiAware>",
           ">permonitorv2,permonitor,system</dpiAwareness>",
           "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  // Windows 7
           "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  // Windows 8.1
           "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  // Windows 10 and 11
           R"(level="asInvoker")",
       }) {
    if (manifest.find(part) == std::string::npos) {
      complete = false;
      lacking += std::string(" ") + part;
    }
  }
  check(
      "the manifest names the program, common controls 6, DPI awareness, the systems and no "
      "elevation",
      complete, manifest.empty() ? "no manifest" : "lacks" + lacking);

  // GRPICONDIR: reserved, type 1, count; then 14-byte entries (width, height, colours, reserved,
  // planes, bit count, size, resource id). A width of 0 means 256.
  std::string_view group = resource(RT_GROUP_ICON, MAKEINTRESOURCEW(1));
  std::string seen;
  bool pngs = group.size() >= 6;
  int count = pngs ? static_cast<unsigned char>(group[4]) : 0;
  for (int i = 0; i < count && group.size() >= 6 + 14 * (i + 1u); ++i) {
    const auto* e = reinterpret_cast<const unsigned char*>(group.data() + 6 + 14 * i);
    int width = e[0] ? e[0] : 256;
    int bits = e[6] | e[7] << 8;
    int id = e[12] | e[13] << 8;
    seen += std::to_string(width) + "/" + std::to_string(bits) + " ";
    std::string_view image = resource(RT_ICON, MAKEINTRESOURCEW(id));
    pngs = pngs && bits == 32 && image.starts_with("\x89PNG\r\n\x1a\n");
  }
  check("the program icon holds 32-bit PNG images of 16, 32, 48, 64, 128 and 256 pixels",
        pngs && seen == "16/32 32/32 48/32 64/32 128/32 256/32 ", seen);
  FreeLibrary(m);
}

// The process's open popup menu, polling up to `millis`.
HWND openMenu(DWORD pid, DWORD millis) {
  return findWindow(
      pid, [](HWND w) { return className(w) == L"#32768" && IsWindowVisible(w); }, millis);
}

// What the shell reports on the icon (its callback message, WM_APP + 1, with the mouse or keyboard
// event in the low word of lParam): a left click, a right click and the context-menu key open the
// menu, a double click the networks window, anything else nothing.
void checkIconCallbacks(DWORD pid, HWND w) {
  const struct {
    UINT event;
    const char* name;
  } menuEvents[] = {
      {WM_LBUTTONUP, "a left click"},
      {WM_RBUTTONUP, "a right click"},
      {WM_CONTEXTMENU, "the context-menu key"},
  };
  for (const auto& e : menuEvents) {
    PostMessageW(w, WM_APP + 1, 1, e.event);
    HWND menu = openMenu(pid, 10000);
    check(std::string(e.name) + " on the icon opens the menu", menu != nullptr, windowsOf(pid));
    if (!menu) continue;
    // The menu's loop takes keys posted to the thread: Escape closes it, as a user's would.
    PostMessageW(w, WM_KEYDOWN, VK_ESCAPE, 1);
    PostMessageW(w, WM_KEYUP, VK_ESCAPE, 0xC0000001);
    for (int i = 0; i < 50 && openMenu(pid, 0); ++i) Sleep(100);
    if (openMenu(pid, 0)) {
      PostMessageW(w, WM_CANCELMODE, 0, 0);
      openMenu(pid, 0);
      for (int i = 0; i < 50 && openMenu(pid, 0); ++i) Sleep(100);
    }
    check(std::string("the menu of ") + e.name + " closes again", openMenu(pid, 0) == nullptr);
  }
  for (UINT event : {WM_MOUSEMOVE, WM_LBUTTONDOWN, WM_RBUTTONDOWN})
    PostMessageW(w, WM_APP + 1, 1, event);
  Sleep(1500);
  HWND stray = openMenu(pid, 0);
  check(
      "moving over the icon and pressing a button opens nothing",
      stray == nullptr && !findWindow(
                              pid, [](HWND x) { return className(x) == L"OrvMeshwaySettings"; }, 0),
      windowsOf(pid));
  if (stray) PostMessageW(w, WM_KEYDOWN, VK_ESCAPE, 1);

  PostMessageW(w, WM_APP + 1, 1, WM_LBUTTONDBLCLK);
  HWND networks = findWindow(
      pid, [](HWND x) { return className(x) == L"OrvMeshwaySettings" && IsWindowVisible(x); },
      10000);
  check("a double click on the icon opens the networks window", networks != nullptr,
        windowsOf(pid));
  if (networks) {
    PostMessageW(networks, WM_CLOSE, 0, 0);
    for (int i = 0; i < 50 && IsWindow(networks); ++i) Sleep(100);
  }
}

int run(const std::string& exe, const std::string& programData) {
  const std::string stateDir = programData + "\\ORV-Meshway";
  if (orv::Error e = orv::MkdirAll(stateDir)) {
    check("prepare the status folder", false, e.Message());
    return 1;
  }
  std::string report = R"({
  "state": "connected", "server": "https://vpn.example", "name": "pc-1", "segment": "Office",
  "address": "10.20.0.2",
  "segments": [{"state": "connected", "server": "https://vpn.example", "name": "pc-1",
                "segment": "Office", "address": "10.20.0.2"}],
  "updatedAt": ")" + orv::FormatRFC3339(orv::Now(), orv::Frac::Millis) +
                       R"("
})";
  if (orv::Error e = orv::WriteFile(stateDir + "\\status.json", report, 0644)) {
    check("write the status report", false, e.Message());
    return 1;
  }
  checkResources(exe);

  SetEnvironmentVariableW(L"ProgramData", Widen(programData).c_str());
  RegDeleteTreeW(HKEY_CURRENT_USER, kPrefs);
  (void)orv::RemoveFile(tempFolder() + "orvmesh-tray.log");

  // -silent stores the preference and ends, even with -show.
  Process silent = start(exe, "-show -silent");
  long long code = waitExit(silent, 15000);
  check("-silent ends at once with code 0", code == 0, "exit " + std::to_string(code));
  check("-silent stores Silent = 1", storedPref(L"Silent") == 1,
        std::to_string(storedPref(L"Silent")));
  check("-silent shows no window", trayWindow(silent.pid, 0) == nullptr);

  Process quiet = start(exe, "");
  code = waitExit(quiet, 15000);
  check("with Silent stored, a plain start ends without a window", code == 0,
        "exit " + std::to_string(code));

  // The debug log is written only while a marker file lies beside the program.
  const std::string log = tempFolder() + "orvmesh-tray.log";
  const std::string marker = exeFolder(exe) + "\\orvmesh-tray.debug";
  if (orv::Error e = orv::WriteFile(marker, "", 0644)) {
    check("write the debug marker", false, e.Message());
  }

  Process tray = start(exe, "-show");
  HWND w = trayWindow(tray.pid, 15000);
  check("-show starts the tray and its main window", w != nullptr);
  if (!w) return 1;
  check("-show stores Silent = 0", storedPref(L"Silent") == 0,
        std::to_string(storedPref(L"Silent")));

  // The hidden main window.
  LONG_PTR style = GetWindowLongPtrW(w, GWL_STYLE);
  LONG_PTR exStyle = GetWindowLongPtrW(w, GWL_EXSTYLE);
  RECT r{};
  GetWindowRect(w, &r);
  check("main window title", title(w) == "ORV-Meshway", title(w));
  check("main window style is WS_OVERLAPPEDWINDOW",
        (style & ~static_cast<LONG_PTR>(WS_CLIPSIBLINGS)) == WS_OVERLAPPEDWINDOW,
        hex(static_cast<unsigned long>(style)));
  check("main window is a tool window", (exStyle & WS_EX_TOOLWINDOW) != 0,
        hex(static_cast<unsigned long>(exStyle)));
  check("main window is hidden", !IsWindowVisible(w));
  check("main window at 0,0 and 0×0", r.left == 0 && r.top == 0 && r.right == 0 && r.bottom == 0,
        std::to_string(r.left) + "," + std::to_string(r.top) + " to " + std::to_string(r.right) +
            "," + std::to_string(r.bottom));
  check("main window has no menu and no parent", GetMenu(w) == nullptr && GetParent(w) == nullptr);

  // A second start finds the first and ends.
  Process second = start(exe, "-show");
  code = waitExit(second, 15000);
  check("a second start ends with code 0", code == 0, "exit " + std::to_string(code));
  check("the first instance keeps running", waitExit(tray, 0) == -1 && IsWindow(w));

  // The About box.
  PostMessageW(w, WM_COMMAND, 111, 0);
  HWND about = messageBoxTitled(tray.pid, "About", 10000);
  check("About opens a box titled \"About\"", about != nullptr);
  if (about) {
    std::string text = boxMessage(about);
    std::regex want(
        "ORV-Meshway\n\nVersion: 1\\.0\\.77\nBuilt: (\\d\\d\\.\\d\\d\\.\\d{4} "
        "\\d\\d:\\d\\d|unknown)\n"
        "Server: https://vpn\\.example\nThis computer's name on the network: pc-1\n\n"
        "Connects computers as though they shared a local network\\.\nEverything passes through "
        "the server over an ordinary secure\nconnection\\.");
    check("About box text", std::regex_match(text, want), text);
    closeBox(about);
  }

  // Switching automatic updates runs orvmesh.exe elevated; without it the error box tells why.
  PostMessageW(w, WM_COMMAND, 107, 0);
  HWND failedBox = messageBoxTitled(tray.pid, "ORV-Meshway", 15000);
  check("a failed elevated start shows an error box titled ORV-Meshway", failedBox != nullptr,
        windowsOf(tray.pid));
  if (failedBox) {
    std::string want = orv::FromWin32(ERROR_FILE_NOT_FOUND).Message();
    std::string text = boxMessage(failedBox);
    check("the error box carries the system's message", text == want, text + " / " + want);
    closeBox(failedBox);
  }

  // The notification switch is stored per user.
  PostMessageW(w, WM_COMMAND, 106, 0);
  for (int i = 0; i < 50 && storedPref(L"Notifications") != 0; ++i) Sleep(100);
  check("switching notifications off stores Notifications = 0", storedPref(L"Notifications") == 0,
        std::to_string(storedPref(L"Notifications")));
  PostMessageW(w, WM_COMMAND, 106, 0);
  for (int i = 0; i < 50 && storedPref(L"Notifications") != 1; ++i) Sleep(100);
  check("switching them on again stores Notifications = 1", storedPref(L"Notifications") == 1,
        std::to_string(storedPref(L"Notifications")));

  // Starting the service runs "orvmesh.exe -service start" elevated too; its failure is only
  // written to the debug log, and no box appears.
  PostMessageW(w, WM_COMMAND, 104, 0);
  const std::string notFound = orv::FromWin32(ERROR_FILE_NOT_FOUND).Message();
  const std::string serviceLine = " service -service start failed: " + notFound + "\n";
  std::string logged;
  for (int i = 0; i < 100 && logged.find(serviceLine) == std::string::npos; ++i) {
    Sleep(100);
    auto t = orv::ReadFile(log);
    logged = t ? *t : "";
  }
  check("a failed service start is only logged", logged.find(serviceLine) != std::string::npos,
        logged.substr(0, 600));
  HWND serviceBox = messageBoxTitled(tray.pid, "ORV-Meshway", 1500);
  check("a failed service start shows no box", serviceBox == nullptr,
        serviceBox ? boxMessage(serviceBox) : "");
  if (serviceBox) closeBox(serviceBox);

  checkIconCallbacks(tray.pid, w);

  // The settings file is the client's: the tray reads it (for the update switch) but never
  // makes it or its folder's contents.
  check("the tray creates no settings file", !orv::FileExists(stateDir + "\\config.json"));

  auto logText = orv::ReadFile(log);
  logged = logText ? *logText : "";
  check(
      "the debug log holds the start line",
      std::regex_search(logged, std::regex(R"(^\d\d:\d\d:\d\d\.\d{3} starting, version 1\.0\.77)")),
      logged.substr(0, 200));
  check("the debug log holds the commands",
        logged.find(" command 111\n") != std::string::npos &&
            logged.find(" command 107\n") != std::string::npos,
        logged.substr(0, 400));
  check(
      "the debug log tells why the update switch failed",
      logged.find(" could not change the update setting: " + notFound + "\n") != std::string::npos,
      logged.substr(0, 600));

  // Closing the icon ends the program.
  PostMessageW(w, WM_COMMAND, 112, 0);
  code = waitExit(tray, 15000);
  check("\"Close the icon\" ends the program with code 0", code == 0,
        "exit " + std::to_string(code));

  // Without the marker a whole run leaves no log.
  (void)orv::RemoveFile(marker);
  (void)orv::RemoveFile(log);
  Process plain = start(exe, "-show");
  HWND plainWindow = trayWindow(plain.pid, 15000);
  if (plainWindow) PostMessageW(plainWindow, WM_COMMAND, 112, 0);
  code = waitExit(plain, 15000);
  check("without the marker the tray runs and writes no debug log",
        plainWindow && code == 0 && !orv::FileExists(log), "exit " + std::to_string(code));
  return 0;
}

}  // namespace

// --- the networks and join windows, with a stand-in client ---

HWND control(HWND w, int id) { return GetDlgItem(w, id); }

std::string listRow(HWND list, int i) {
  auto n = SendMessageW(list, LB_GETTEXTLEN, static_cast<WPARAM>(i), 0);
  if (n < 0) return "";
  std::wstring buf(static_cast<size_t>(n) + 1, L'\0');
  SendMessageW(list, LB_GETTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(buf.data()));
  buf.resize(static_cast<size_t>(n));
  return Narrow(buf);
}

// Waits until `ok` holds, up to `millis`.
bool waitFor(const std::function<bool()>& ok, DWORD millis) {
  for (DWORD waited = 0;; waited += 100) {
    if (ok()) return true;
    if (waited >= millis) return false;
    Sleep(100);
  }
}

// The control that has the keyboard focus in the thread of window `w`, or 0.
HWND focusOf(HWND w) {
  if (!w) return nullptr;
  GUITHREADINFO info{};
  info.cbSize = sizeof info;
  if (!GetGUIThreadInfo(GetWindowThreadProcessId(w, nullptr), &info)) return nullptr;
  return info.hwndFocus;
}

// Presses and releases a key as the keyboard delivers it: to the control that has the focus in
// `w`'s thread, through that thread's message loop. False when nothing there has the focus.
bool pressKey(HWND w, WORD vk) {
  HWND target = focusOf(w);
  if (!target) return false;
  LPARAM scan = static_cast<LPARAM>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC)) << 16;
  PostMessageW(target, WM_KEYDOWN, vk, 1 | scan);
  PostMessageW(target, WM_KEYUP, vk, 1 | scan | static_cast<LPARAM>(0xC0000000));
  return true;
}

// What has the focus, for failure reports.
std::string focusName(HWND w) {
  HWND f = focusOf(w);
  return f ? Narrow(className(f)) + " " + std::to_string(GetDlgCtrlID(f)) + " '" + title(f) + "'"
           : "no focus";
}

// The command lines the stand-in client was started with, one per line.
std::string calls(const std::string& dir) {
  return orv::ReadFile(dir + "\\calls.txt").value_or("");
}

int runNetworks(const std::string& exe, const std::string& programData) {
  using orv::tray::text;
  orv::tray::setLanguage(orv::tray::Language::English);
  std::string dir = programData + "\\..\\client";
  std::string tray = dir + "\\orvmesh-tray.exe";
  wchar_t self[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (orv::Error e = orv::MkdirAll(dir);
      e || !CopyFileW(Widen(exe).c_str(), Widen(tray).c_str(), FALSE) ||
      !CopyFileW(self, Widen(dir + "\\orvmesh.exe").c_str(), FALSE)) {
    check("prepare the folder with the stand-in client", false);
    return 1;
  }
  std::string report = R"({"state": "connected", "server": "https://vpn.example",
  "segment": "Office", "address": "10.20.0.2", "segments": [
  {"state": "connected", "server": "https://vpn.example", "segment": "Office", "address": "10.20.0.2"},
  {"state": "switched off", "server": "https://home.example", "segment": "Home"},
  {"state": "waiting for approval", "server": "https://lab.example"}],
  "updatedAt": ")" + orv::FormatRFC3339(orv::Now(), orv::Frac::Millis) +
                       R"("})";
  if (orv::Error e = orv::WriteFile(programData + "\\ORV-Meshway\\status.json", report, 0644)) {
    check("write the three-network report", false, e.Message());
    return 1;
  }

  Process p = start(tray, "-networks");
  // Shown only once it is built: found earlier, its controls may not exist yet.
  HWND nw = findWindow(
      p.pid, [](HWND w) { return className(w) == L"OrvMeshwaySettings" && IsWindowVisible(w); },
      15000);
  check("-networks opens the networks window", nw != nullptr, windowsOf(p.pid));
  if (!nw) return 1;
  LONG style = GetWindowLongW(nw, GWL_STYLE);
  check("networks window: caption and close box, fixed size, no minimise or maximise box",
        (style & (WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX)) ==
            (WS_CAPTION | WS_SYSMENU),
        std::to_string(style));
  RECT r{};
  GetWindowRect(nw, &r);
  check("networks window is 560 x 380", r.right - r.left == 560 && r.bottom - r.top == 380,
        std::to_string(r.right - r.left) + " x " + std::to_string(r.bottom - r.top));
  check("networks window title", title(nw) == text("settingsTitle"), title(nw));

  HWND list = control(nw, 201);
  const struct {
    int id;
    const wchar_t* cls;
    std::string text;
  } controls[] = {
      {201, L"ListBox", ""},
      {202, L"Button", text("settingsAdd")},
      {203, L"Button", text("settingsToggleOff")},
      {204, L"Button", text("settingsLeave")},
      {205, L"Button", text("settingsCancel")},
  };
  std::string wrong;
  for (const auto& c : controls) {
    HWND h = control(nw, c.id);
    if (!h || _wcsicmp(className(h).c_str(), c.cls) != 0 || title(h) != c.text) {
      wrong += std::to_string(c.id) + " '" + (h ? title(h) : "missing") + "' ";
    }
  }
  check("the controls, their ids and texts (row 1 selected: \"Switch off\")", wrong.empty(), wrong);
  waitFor([&] { return SendMessageW(list, LB_GETCOUNT, 0, 0) == 3; }, 5000);
  std::vector<std::string> rows;
  for (int i = 0; i < static_cast<int>(SendMessageW(list, LB_GETCOUNT, 0, 0)); ++i) {
    rows.push_back(listRow(list, i));
  }
  const std::vector<std::string> wantRows = {
      "\u2611  Office \u2014 " + text("stateConnected") + " \u00b7 10.20.0.2",
      "\u2610  Home \u2014 " + text("stateOffline"),
      "\u2611  https://lab.example \u2014 " + text("stateWaiting"),
  };
  check("one row per network, marked, named and stated", rows == wantRows,
        rows.empty() ? "no rows" : rows[0] + " | " + (rows.size() > 1 ? rows[1] : ""));

  // The keyboard: the list has the focus; Down moves to the switched-off network, whose switch
  // button offers to switch it on, and Space switches it.
  check("the list has the keyboard focus", waitFor([&] { return focusOf(nw) == list; }, 5000),
        focusName(nw));
  pressKey(nw, VK_DOWN);
  bool moved = waitFor(
      [&] {
        return SendMessageW(list, LB_GETCURSEL, 0, 0) == 1 &&
               title(control(nw, 203)) == text("settingsToggleOn");
      },
      5000);
  check("Down selects the second row and the button reads \"Switch on\"", moved,
        std::to_string(SendMessageW(list, LB_GETCURSEL, 0, 0)) + " " + title(control(nw, 203)));
  pressKey(nw, VK_SPACE);
  check("Space on that row starts \"orvmesh.exe network 2 on\"",
        waitFor([&] { return calls(dir).ends_with(" network 2 on\n"); }, 15000), calls(dir));
  waitFor([&] { return IsWindowEnabled(nw) != FALSE; }, 15000);

  // Leaving the third asks first; the command goes only after Yes. Tab moves through the buttons
  // (Add, Switch, Leave) and Enter presses the one that has the focus.
  pressKey(nw, VK_DOWN);
  waitFor([&] { return SendMessageW(list, LB_GETCURSEL, 0, 0) == 2; }, 5000);
  for (int i = 0; i < 3; ++i) {
    HWND before = focusOf(nw);
    pressKey(nw, VK_TAB);
    waitFor([&] { return focusOf(nw) != before; }, 5000);
  }
  check("Tab three times reaches the leave button", focusOf(nw) == control(nw, 204), focusName(nw));
  pressKey(nw, VK_RETURN);
  HWND ask = messageBoxTitled(p.pid, text("settingsTitle"), 10000);
  check("Enter on the leave button asks for confirmation", ask != nullptr, windowsOf(p.pid));
  if (ask) PostMessageW(ask, WM_COMMAND, IDYES, 0);
  check("Yes starts \"orvmesh.exe leave 3\"",
        waitFor([&] { return calls(dir).ends_with(" leave 3\n"); }, 15000), calls(dir));
  waitFor([&] { return IsWindowEnabled(nw) != FALSE; }, 15000);

  // Enter on the list presses the default button, "Add a network…": the join window opens.
  // There an empty server is refused and good values reach the client unchanged.
  for (int i = 0; i < 5 && focusOf(nw) != list; ++i) {
    HWND before = focusOf(nw);
    pressKey(nw, VK_TAB);
    waitFor([&] { return focusOf(nw) != before; }, 5000);
  }
  pressKey(nw, VK_RETURN);
  HWND join = findWindow(
      p.pid, [](HWND w) { return className(w) == L"OrvMeshwayAddNetwork" && IsWindowVisible(w); },
      10000);
  check("Enter on the list opens the join window and disables the networks window",
        join && waitFor([&] { return IsWindowEnabled(nw) == FALSE; }, 5000),
        windowsOf(p.pid) + " focus: " + focusName(nw));
  if (!join) return 1;
  check("the server field has the focus",
        waitFor([&] { return focusOf(join) == control(join, 206); }, 5000), focusName(join));
  pressKey(join, VK_RETURN);
  HWND warn = messageBoxTitled(p.pid, text("addTitle"), 10000);
  check("an empty server is refused with its message",
        warn && boxMessage(warn) == text("settingsNoServer"), warn ? boxMessage(warn) : "no box");
  if (warn) closeBox(warn);
  SetWindowTextW(control(join, 206), L"  https://vpn.example  ");
  SetWindowTextW(control(join, 207), Widen(R"(ORV-"x"\)").c_str());
  pressKey(join, VK_RETURN);
  HWND confirm = messageBoxTitled(p.pid, text("addTitle"), 10000);
  check("Enter with both values asks to confirm the join",
        confirm && boxMessage(confirm) == text("settingsNewSegment"),
        confirm ? boxMessage(confirm) : "no box; focus: " + focusName(join));
  if (confirm) PostMessageW(confirm, WM_COMMAND, IDYES, 0);
  std::string wantJoin = R"( join -server "https://vpn.example" -invite "ORV-\"x\"\\")";
  check("the join reaches the client with both values unchanged",
        waitFor([&] { return calls(dir).ends_with(wantJoin + "\n"); }, 15000), calls(dir));
  check("the join window closes and the networks window is usable again",
        waitFor([&] { return !IsWindow(join) && IsWindowEnabled(nw); }, 15000), windowsOf(p.pid));

  // Esc closes the join window as its Cancel button does, and then the networks window.
  std::string before = calls(dir);
  PostMessageW(control(nw, 202), BM_CLICK, 0, 0);
  join = findWindow(
      p.pid, [](HWND w) { return className(w) == L"OrvMeshwayAddNetwork" && IsWindowVisible(w); },
      10000);
  SetWindowTextW(control(join, 206), L"https://vpn.example");
  SetWindowTextW(control(join, 207), L"ORV-1");
  pressKey(join, VK_ESCAPE);
  check("Esc closes the join window without joining and the networks window is usable again",
        join && waitFor([&] { return !IsWindow(join) && IsWindowEnabled(nw); }, 10000) &&
            calls(dir) == before,
        windowsOf(p.pid) + " calls: " + calls(dir));
  pressKey(nw, VK_ESCAPE);
  check("Esc closes the networks window", waitFor([&] { return !IsWindow(nw); }, 10000),
        windowsOf(p.pid) + " focus: " + focusName(nw));
  if (HWND main = trayWindow(p.pid, 0)) PostMessageW(main, WM_COMMAND, 112, 0);
  waitExit(p, 15000);
  return 0;
}

// A command of the networks window whose elevated start fails (no orvmesh.exe beside this tray)
// is reported in a box with the system's message, and the window can be used again.
int runFailedCommand(const std::string& exe) {
  using orv::tray::text;
  Process p = start(exe, "-networks");
  HWND nw = findWindow(
      p.pid, [](HWND w) { return className(w) == L"OrvMeshwaySettings" && IsWindowVisible(w); },
      15000);
  check("-networks opens the networks window beside no client program", nw != nullptr,
        windowsOf(p.pid));
  if (!nw) return 1;
  HWND list = control(nw, 201);
  waitFor([&] { return SendMessageW(list, LB_GETCOUNT, 0, 0) == 3; }, 5000);
  std::string want =
      orv::tray::format(text("settingsFailed"), {orv::FromWin32(ERROR_FILE_NOT_FOUND)});
  PostMessageW(control(nw, 203), BM_CLICK, 0, 0);
  HWND box = messageBoxTitled(p.pid, text("settingsTitle"), 15000);
  check("a failed switch shows \"Could not apply the settings\" with the system's message",
        box && boxMessage(box) == want, box ? boxMessage(box) + " / " + want : windowsOf(p.pid));
  if (box) closeBox(box);
  check("afterwards the window is enabled and keeps its rows",
        waitFor([&] { return IsWindowEnabled(nw) && SendMessageW(list, LB_GETCOUNT, 0, 0) == 3; },
                5000),
        std::to_string(SendMessageW(list, LB_GETCOUNT, 0, 0)) + " rows");
  // The switch button has the focus again, so Enter presses it rather than the default button.
  pressKey(nw, VK_RETURN);
  box = messageBoxTitled(p.pid, text("settingsTitle"), 15000);
  check("Enter then presses the switch button, which kept the focus: the box again",
        box && boxMessage(box) == want, box ? boxMessage(box) : windowsOf(p.pid));
  if (box) closeBox(box);
  waitFor([&] { return IsWindowEnabled(nw) != FALSE; }, 5000);
  pressKey(nw, VK_ESCAPE);
  check("and it takes keys again: Esc closes it", waitFor([&] { return !IsWindow(nw); }, 10000),
        "focus: " + focusName(nw));
  if (HWND main = trayWindow(p.pid, 0)) PostMessageW(main, WM_COMMAND, 112, 0);
  waitExit(p, 15000);
  return 0;
}

// Started as "orvmesh.exe": the stand-in client records its command line and ends.
bool standInClient() {
  wchar_t self[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::string path = Narrow(self);
  size_t slash = path.find_last_of("\\/");
  if (_stricmp(path.substr(slash + 1).c_str(), "orvmesh.exe") != 0) return false;
  std::string line = Narrow(GetCommandLineW()) + "\n";
  std::string file = path.substr(0, slash) + "\\calls.txt";
  std::string before = orv::ReadFile(file).value_or("");
  (void)orv::WriteFile(file, before + line, 0644);
  return true;
}

int main(int argc, char** argv) {
  if (standInClient()) return 0;
  if (argc != 3) {
    std::fprintf(stderr, "usage: tray_probe <orvmesh-tray.exe> <ProgramData folder>\n");
    return 2;
  }
  run(argv[1], argv[2]);
  stopAll();
  runNetworks(argv[1], argv[2]);
  stopAll();
  runFailedCommand(argv[1]);
  stopAll();
  std::printf("checks: %d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
