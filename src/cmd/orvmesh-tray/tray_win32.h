// Small Windows operations every tray window uses: UTF-16 at the call, fixed-field copies, message
// boxes, the message font, window texts, text measurement, starting a program elevated, and the
// optional debug log. Safe from any thread (the debug log serializes its lines); the window
// operations follow the usual rule that a window's own thread owns it.
#pragma once

// shellapi.h builds on the declarations of windows.h.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cmd/orvmesh-tray/texts.h"

namespace orv::tray {

// UTF-16 for a Win32 call; a text holding a zero character converts to the empty string.
std::wstring utf16(std::string_view s);

// Copies a text into a fixed UTF-16 field of `units` units: cut to units-1 units (never between
// the two halves of a surrogate pair) and always terminated.
void copyUTF16(wchar_t* field, size_t units, std::string_view s);
template <size_t N>
void copyUTF16(wchar_t (&field)[N], std::string_view s) {
  copyUTF16(field, N, s);
}

// MessageBoxW with MB_SETFOREGROUND added.
int messageBox(HWND owner, std::string_view text, std::string_view caption, UINT flags);
// Replaces the message box for tests: it gets the owner, text, caption and flags and answers the
// button (an empty function restores MessageBoxW).
void setMessageBoxSeam(std::function<int(HWND, std::string, std::string, UINT)> seam);
// The system's message-box font, or 0.
HFONT messageFont();
void setFont(HWND window, HFONT font);
std::string windowText(HWND window);
void setWindowText(HWND window, std::string_view s);
// Width of a text in pixels in the font (8 pixels per character when it cannot be measured).
int textWidth(std::string_view s, HFONT font);

// Starts a program through the "runas" verb (the system asks for elevation) with a hidden window
// and waits, without a time limit, until it ends. The program's exit status is not examined. A
// declined prompt or a missing program comes back as the system's error (the shell shows no error
// box of its own). `owner` is the window that asked (the tray's hidden main window when 0): the
// consent prompt comes up in front of it rather than flashing on the taskbar. The caller keeps its
// window disabled meanwhile. Runs on a background task: the call initialises COM on its thread
// for the time of the start, as the shell requires.
[[nodiscard]] Error runElevated(const std::string& program, const std::string& params,
                                HWND owner = nullptr);
// The same, shown, without waiting.
[[nodiscard]] Error runElevatedNoWait(const std::string& program, const std::string& params,
                                      HWND owner = nullptr);
// The same as runElevated, with the program's exit code.
[[nodiscard]] Error runElevatedForExitCode(const std::string& program, const std::string& params,
                                           DWORD* exitCode, HWND owner = nullptr);
// The ShellExecuteExW behind all three; tests replace it (an empty function restores it).
void setShellExecuteSeam(std::function<BOOL(SHELLEXECUTEINFOW*)> seam);

// Opens "orvmesh-tray.log" in the user's temporary folder (appending) when a file
// "orvmesh-tray.debug" lies in `folder`; otherwise the log stays closed.
void openDebugLog(const std::string& folder);
// One line "hh:mm:ss.mmm <message>" when the log is open; nothing otherwise.
void debugLog(std::string_view fmt, std::initializer_list<FmtArg> args = {});

// The path of the running program, or "orvmesh-tray.exe" when the system cannot tell it.
std::string ownExePath();
// The folder part of a Windows path ("." when it has none).
std::string folderOf(const std::string& path);

}  // namespace orv::tray
