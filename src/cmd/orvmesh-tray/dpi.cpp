#include "cmd/orvmesh-tray/dpi.h"

#include <mutex>

namespace orv::tray {

namespace {

// The per-monitor functions of user32, when this Windows has them.
struct PerMonitor {
  UINT(WINAPI* dpiForWindow)(HWND) = nullptr;
  int(WINAPI* metricsForDpi)(int, UINT) = nullptr;
  BOOL(WINAPI* parametersForDpi)(UINT, UINT, PVOID, UINT, UINT) = nullptr;
  BOOL(WINAPI* adjustForDpi)(RECT*, DWORD, BOOL, DWORD, UINT) = nullptr;
};

template <typename F>
void lookUp(HMODULE user32, const char* name, F& out) {
  out = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(user32, name)));
}

const PerMonitor& perMonitor() {
  static const PerMonitor p = [] {
    PerMonitor r;
    if (HMODULE user32 = GetModuleHandleW(L"user32.dll")) {
      lookUp(user32, "GetDpiForWindow", r.dpiForWindow);
      lookUp(user32, "GetSystemMetricsForDpi", r.metricsForDpi);
      lookUp(user32, "SystemParametersInfoForDpi", r.parametersForDpi);
      lookUp(user32, "AdjustWindowRectExForDpi", r.adjustForDpi);
    }
    return r;
  }();
  return p;
}

// The DPI the system scales its own metrics to for this process (system-aware or unaware).
unsigned screenDpi() {
  HDC dc = GetDC(nullptr);
  if (!dc) return kBaseDpi;
  int dpi = GetDeviceCaps(dc, LOGPIXELSY);
  ReleaseDC(nullptr, dc);
  return dpi > 0 ? static_cast<unsigned>(dpi) : kBaseDpi;
}

std::mutex seamMu;
std::function<unsigned(HWND)> seam;

// The frame and caption around a client area at `dpi`.
RECT frame(DWORD style, unsigned dpi) {
  RECT r{0, 0, 0, 0};
  if (auto adjust = perMonitor().adjustForDpi) {
    if (adjust(&r, style, FALSE, 0, dpi)) return r;
  }
  AdjustWindowRectEx(&r, style, FALSE, 0);
  return r;
}

}  // namespace

unsigned dpiOf(HWND window) {
  {
    std::lock_guard lock(seamMu);
    if (seam) return seam(window);
  }
  if (auto get = perMonitor().dpiForWindow) {
    if (UINT dpi = get(window)) return dpi;
  }
  return screenDpi();
}

void setDpiSeam(std::function<unsigned(HWND)> s) {
  std::lock_guard lock(seamMu);
  seam = std::move(s);
}

int scaled(int pixels, unsigned dpi) { return MulDiv(pixels, static_cast<int>(dpi), kBaseDpi); }

int unscaled(int pixels, unsigned dpi) {
  if (dpi == 0) return pixels;
  return static_cast<int>((static_cast<long long>(pixels) * kBaseDpi + dpi - 1) / dpi);
}

int smallIconSize(unsigned dpi) {
  if (auto metrics = perMonitor().metricsForDpi) {
    if (int side = metrics(SM_CXSMICON, dpi); side > 0) return side;
  }
  int side = GetSystemMetrics(SM_CXSMICON);
  return side > 0 ? side : 16;
}

HFONT messageFontFor(unsigned dpi) {
  NONCLIENTMETRICSW metrics{};
  if (auto forDpi = perMonitor().parametersForDpi) {
    metrics.cbSize = sizeof metrics;
    if (forDpi(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0, dpi)) {
      return CreateFontIndirectW(&metrics.lfMessageFont);
    }
  }
  // The font at the system's DPI, scaled. The size without the trailing iPaddedBorderWidth, which
  // older systems reject.
  metrics = {};
  metrics.cbSize = 500;
  if (!SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, 500, &metrics, 0)) return nullptr;
  LOGFONTW& font = metrics.lfMessageFont;
  font.lfHeight = MulDiv(font.lfHeight, static_cast<int>(dpi), static_cast<int>(screenDpi()));
  return CreateFontIndirectW(&font);
}

SIZE outerSize(int width, int height, DWORD style, unsigned dpi) {
  RECT base = frame(style, kBaseDpi);
  RECT here = frame(style, dpi);
  int clientWidth = width - (base.right - base.left);
  int clientHeight = height - (base.bottom - base.top);
  return {scaled(clientWidth, dpi) + (here.right - here.left),
          scaled(clientHeight, dpi) + (here.bottom - here.top)};
}

}  // namespace orv::tray
