// TAP-Windows6 adapters: listed from the network-adapter class in the registry, opened exclusively
// through their device path, driven with two driver controls, and read and written with overlapped
// I/O so that Close can cancel a blocked call from another thread.
#include <fmt/format.h>

#include <atomic>
#include <mutex>

#include "base/text.h"
#include "base/win32.h"
#include "client/tuntap/tap_internal.h"

namespace orv::tuntap {

namespace {

// CTL_CODE(FILE_DEVICE_UNKNOWN, function, METHOD_BUFFERED, FILE_ANY_ACCESS) of the driver.
constexpr DWORD kSetMediaStatus = 0x220018;  // function 6
constexpr DWORD kGetMAC = 0x220004;          // function 1

HKEY rootOf(const RegistryPlaces& p) {
  return p.currentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
}

// A REG_SZ (or REG_EXPAND_SZ, unexpanded) value; any other type is an error.
Result<std::string> stringValue(HKEY key, const wchar_t* name) {
  DWORD type = 0, size = 0;
  LSTATUS rc = RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
  if (rc != ERROR_SUCCESS) return Fail(FromWin32(static_cast<unsigned long>(rc)));
  if (type != REG_SZ && type != REG_EXPAND_SZ) {
    return Fail(Error::New("unexpected key value type"));
  }
  std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
  DWORD got = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
  rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &got);
  if (rc != ERROR_SUCCESS) return Fail(FromWin32(static_cast<unsigned long>(rc)));
  buf.resize(got / sizeof(wchar_t));
  while (!buf.empty() && buf.back() == L'\0') buf.pop_back();
  return Narrow(buf);
}

Result<std::vector<std::wstring>> subkeyNames(HKEY key) {
  DWORD count = 0, maxLen = 0;
  LSTATUS rc = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &count, &maxLen, nullptr, nullptr,
                                nullptr, nullptr, nullptr, nullptr);
  if (rc != ERROR_SUCCESS) return Fail(FromWin32(static_cast<unsigned long>(rc)));
  std::vector<std::wstring> out;
  std::wstring buf(maxLen + 2, L'\0');
  for (DWORD i = 0;; ++i) {
    DWORD len = static_cast<DWORD>(buf.size());
    rc = RegEnumKeyExW(key, i, buf.data(), &len, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc == ERROR_MORE_DATA) {  // a key added since the size was read
      buf.resize(buf.size() * 2);
      --i;
      continue;
    }
    if (rc != ERROR_SUCCESS) return Fail(FromWin32(static_cast<unsigned long>(rc)));
    out.emplace_back(buf.data(), len);
  }
  return out;
}

int systemDeviceControl(void* handle, unsigned long code, void* in, unsigned long inSize, void* out,
                        unsigned long outSize, unsigned long* returned, void* overlapped) {
  return DeviceIoControl(static_cast<HANDLE>(handle), code, in, inSize, out, outSize, returned,
                         static_cast<OVERLAPPED*>(overlapped));
}

class tapWindows final : public Device, public GUIDSource, public LoopHandleSource {
 public:
  tapWindows(HANDLE h, std::string name, std::string guid, int mtu, DeviceControlFn deviceControl)
      : handle_(h),
        name_(std::move(name)),
        guid_(std::move(guid)),
        mtu_(mtu),
        deviceControl_(deviceControl ? deviceControl : systemDeviceControl) {}
  ~tapWindows() override { (void)Close(); }

  Error createEvents() {
    readEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!readEvent_) return FromWin32(GetLastError());
    writeEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!writeEvent_) return FromWin32(GetLastError());
    return Error();
  }

  Error setMediaStatus(bool connected) {
    ULONG status = connected ? 1 : 0;
    auto n = control(kSetMediaStatus, &status, sizeof status, &status, sizeof status);
    return n ? Error() : n.error();
  }

  Result<HardwareAddr> readMAC() {
    std::uint8_t mac[6] = {};
    auto n = control(kGetMAC, mac, sizeof mac, mac, sizeof mac);
    if (!n) return Fail(n.error());
    if (*n != 6) {
      return Fail(Error::New(fmt::format("the driver returned {} bytes for a MAC address", *n)));
    }
    return HardwareAddr(mac, mac + 6);
  }

  void setMAC(HardwareAddr mac) { mac_ = std::move(mac); }

  Error Close() override {
    if (closed_.exchange(true)) return Error();
    // Every pending read and write, from any thread, completes with ERROR_OPERATION_ABORTED.
    CancelIoEx(handle_, nullptr);
    (void)setMediaStatus(false);
    // The handle closes only once no call still uses it, so a late call can never reach a handle
    // value the system has handed out again. The cancelled calls leave at once.
    std::scoped_lock lock(readMu_, writeMu_);
    Error err;
    if (!CloseHandle(handle_)) err = FromWin32(GetLastError());
    if (readEvent_) CloseHandle(readEvent_);
    if (writeEvent_) CloseHandle(writeEvent_);
    return err;
  }

  HardwareAddr MAC() const override { return mac_; }
  int MTU() const override { return mtu_; }
  std::string Name() const override { return name_; }
  std::string GUID() const override { return guid_; }
  LoopHandleSource* LoopSource() override { return this; }
  std::intptr_t LoopHandle() const override { return reinterpret_cast<std::intptr_t>(handle_); }
  Error LoopError(bool, int code) const override {
    if (closed_.load() || code == ERROR_OPERATION_ABORTED) return ErrClosed;
    if (code == 0) return Error::New("EOF");
    return FromWin32(static_cast<unsigned long>(code));
  }

  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    std::lock_guard lock(readMu_);
    return transfer(true, readEvent_, buf.data(), buf.size());
  }

  Result<std::size_t> Write(std::span<const std::uint8_t> frame) override {
    std::lock_guard lock(writeMu_);
    return transfer(false, writeEvent_, const_cast<std::uint8_t*>(frame.data()), frame.size());
  }

 private:
  // A driver control. The handle is open for overlapped I/O, where the system may return before
  // the driver is done, so the request always carries an overlapped structure and its result is
  // waited for. The event is the call's own: a control may run (from Close) beside a pending read
  // and write, each waiting on its own event.
  Result<DWORD> control(DWORD code, void* in, DWORD inSize, void* out, DWORD outSize) {
    UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event.valid()) return Fail(FromWin32(GetLastError()));
    OVERLAPPED ov{};
    // The low bit keeps the completion off any completion port an event loop tied the handle to.
    ov.hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(event.get()) | 1);
    DWORD n = 0;
    if (!deviceControl_(handle_, code, in, inSize, out, outSize, nullptr, &ov)) {
      DWORD err = GetLastError();
      if (err != ERROR_IO_PENDING) return Fail(FromWin32(err));
    }
    if (!GetOverlappedResult(handle_, &ov, &n, TRUE)) return Fail(FromWin32(GetLastError()));
    return n;
  }

  Result<std::size_t> transfer(bool read, HANDLE event, std::uint8_t* data, std::size_t size) {
    if (closed_.load()) return Fail(ErrClosed);
    if (!ResetEvent(event)) return Fail(FromWin32(GetLastError()));
    OVERLAPPED ov{};
    // The low bit keeps the completion off any completion port an event loop tied the handle to.
    ov.hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(event) | 1);
    DWORD len = size > MAXDWORD ? MAXDWORD : static_cast<DWORD>(size);
    BOOL ok = read ? ::ReadFile(handle_, data, len, nullptr, &ov)
                   : ::WriteFile(handle_, data, len, nullptr, &ov);
    DWORD err = ok ? ERROR_SUCCESS : GetLastError();
    DWORD n = 0;
    if (ok || err == ERROR_IO_PENDING) {
      // A Close that began before this call was issued cancelled nothing of it: cancel it here.
      if (closed_.load()) CancelIoEx(handle_, &ov);
      err = GetOverlappedResult(handle_, &ov, &n, TRUE) ? ERROR_SUCCESS : GetLastError();
    }
    if (err != ERROR_SUCCESS) {
      if (closed_.load() || err == ERROR_OPERATION_ABORTED) return Fail(ErrClosed);
      return Fail(FromWin32(err));
    }
    return static_cast<std::size_t>(n);
  }

  HANDLE handle_;
  const std::string name_;
  const std::string guid_;
  HardwareAddr mac_;
  const int mtu_;
  const DeviceControlFn deviceControl_;
  std::mutex readMu_;
  std::mutex writeMu_;
  HANDLE readEvent_ = nullptr;
  HANDLE writeEvent_ = nullptr;
  std::atomic<bool> closed_{false};
};

Result<std::unique_ptr<tapWindows>> wrap(HANDLE h, const std::string& name, const std::string& guid,
                                         int mtu, DeviceControlFn deviceControl) {
  auto dev = std::make_unique<tapWindows>(h, name, guid, mtu, deviceControl);
  if (Error e = dev->createEvents()) {
    (void)dev->Close();
    return Fail(e);
  }
  return dev;
}

Attach attachWindows(const Adapter& a, const OpenOptions& options) {
  if (a.GUID.find('\0') != std::string::npos)
    return Attach{nullptr, Error::New("invalid argument")};
  std::wstring path = Widen("\\\\.\\Global\\" + a.GUID + ".tap");
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_SYSTEM | FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Attach{nullptr, FromWin32(GetLastError()), true};
  auto dev = bringUp(h, a.Name, a.GUID, options.MTU, nullptr);
  if (!dev) return Attach{nullptr, dev.error()};
  return Attach{std::move(*dev)};
}

}  // namespace

std::string connectionNameAt(const RegistryPlaces& places, const std::string& guid) {
  UniqueHKey key;
  std::wstring path = Widen(places.networkKey + "\\" + guid + "\\Connection");
  if (RegOpenKeyExW(rootOf(places), path.c_str(), 0, KEY_READ, key.put()) != ERROR_SUCCESS) {
    return guid;
  }
  auto name = stringValue(key.get(), L"Name");
  if (!name || name->empty()) return guid;
  return *name;
}

Result<std::vector<Adapter>> listAdaptersAt(const RegistryPlaces& places) {
  UniqueHKey cls;
  LSTATUS rc =
      RegOpenKeyExW(rootOf(places), Widen(places.classKey).c_str(), 0, KEY_READ, cls.put());
  if (rc != ERROR_SUCCESS) {
    return Fail(
        Wrap(FromWin32(static_cast<unsigned long>(rc)), "reading the network adapter list"));
  }
  auto names = subkeyNames(cls.get());
  if (!names) return Fail(names.error());
  std::vector<Adapter> out;
  for (const auto& name : *names) {
    UniqueHKey sub;
    if (RegOpenKeyExW(cls.get(), name.c_str(), 0, KEY_READ, sub.put()) != ERROR_SUCCESS) continue;
    auto component = stringValue(sub.get(), L"ComponentId");
    if (!component) continue;
    auto guid = stringValue(sub.get(), L"NetCfgInstanceId");
    sub.reset();
    if (!guid) continue;
    if (*component != "tap0901" && *component != "root\\tap0901") continue;
    out.push_back(Adapter{*guid, connectionNameAt(places, *guid)});
  }
  return out;
}

Result<std::unique_ptr<Device>> openAt(const RegistryPlaces& places, const OpenOptions& options) {
  return openWith(
      options, [&] { return listAdaptersAt(places); }, attachWindows);
}

Result<std::unique_ptr<Device>> bringUp(void* handle, const std::string& name,
                                        const std::string& guid, int mtu,
                                        DeviceControlFn deviceControl) {
  auto dev = wrap(static_cast<HANDLE>(handle), name, guid, mtu, deviceControl);
  if (!dev) return Fail(dev.error());
  if (Error e = (*dev)->setMediaStatus(true)) {
    (void)(*dev)->Close();
    return Fail(Wrap(e, "bringing the adapter up"));
  }
  auto mac = (*dev)->readMAC();
  if (!mac) {
    (void)(*dev)->Close();
    return Fail(Wrap(mac.error(), "reading the adapter's MAC address"));
  }
  (*dev)->setMAC(std::move(*mac));
  return std::unique_ptr<Device>(std::move(*dev));
}

Result<std::unique_ptr<Device>> wrapHandle(void* handle, const std::string& name,
                                           const std::string& guid, int mtu) {
  auto dev = wrap(static_cast<HANDLE>(handle), name, guid, mtu, nullptr);
  if (!dev) return Fail(dev.error());
  return std::unique_ptr<Device>(std::move(*dev));
}

Result<std::vector<Adapter>> ListAdapters() { return listAdaptersAt(RegistryPlaces{}); }

Result<std::unique_ptr<Device>> Open(const OpenOptions& options) {
  return openAt(RegistryPlaces{}, options);
}

}  // namespace orv::tuntap
