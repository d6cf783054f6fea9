#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "base/text.h"
#include "base/win32.h"
#include "client/tuntap/tap_internal.h"

namespace orv::tuntap {
namespace {

using namespace std::chrono_literals;

// A key of its own under HKEY_CURRENT_USER standing in for the adapter class and network keys.
class TapRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = "Software\\ORV-Meshway-tests\\tap-" + std::to_string(GetCurrentProcessId()) + "-" +
            std::to_string(GetTickCount64());
    places_.currentUser = true;
    places_.classKey = base_ + "\\Class";
    places_.networkKey = base_ + "\\Network";
  }
  void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, Widen(base_).c_str()); }

  UniqueHKey create(const std::string& path) {
    UniqueHKey k;
    EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, Widen(path).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, k.put(), nullptr),
              ERROR_SUCCESS)
        << path;
    return k;
  }
  static void setString(HKEY k, const char* name, const std::string& value) {
    std::wstring v = Widen(value);
    ASSERT_EQ(
        RegSetValueExW(k, Widen(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                       static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t))),
        ERROR_SUCCESS);
  }
  static void setDword(HKEY k, const char* name, DWORD value) {
    ASSERT_EQ(RegSetValueExW(k, Widen(name).c_str(), 0, REG_DWORD,
                             reinterpret_cast<const BYTE*>(&value), sizeof value),
              ERROR_SUCCESS);
  }
  // One class subkey; an empty text leaves the value out.
  void adapterKey(const std::string& sub, const std::string& component, const std::string& guid) {
    UniqueHKey k = create(places_.classKey + "\\" + sub);
    if (!component.empty()) setString(k.get(), "ComponentId", component);
    if (!guid.empty()) setString(k.get(), "NetCfgInstanceId", guid);
  }
  void connection(const std::string& guid, const std::string& name) {
    UniqueHKey k = create(places_.networkKey + "\\" + guid + "\\Connection");
    setString(k.get(), "Name", name);
  }

  std::string base_;
  RegistryPlaces places_;
};

TEST_F(TapRegistryTest, ListsOnlyTapAdaptersInEnumerationOrder) {
  // Created out of order: the listing follows the registry's enumeration, not creation.
  adapterKey("0008", "tap0901", "{D}");
  connection("{D}", "Сеть Ω");
  adapterKey("0003", "root\\tap0901", "{B}");  // no Connection key: listed under its GUID
  adapterKey("0000", "tap0901", "{A}");
  connection("{A}", "ORV-Meshway");
  adapterKey("0001", "TAP0901", "{upper}");
  adapterKey("0002", "", "{nocomponent}");
  adapterKey("0007", "PCI\\VEN_8086&DEV_100E", "{intel}");
  adapterKey("0006", "tap0901", "{C}");
  connection("{C}", "");  // an empty name counts as none
  adapterKey("0009", "tap0901 ", "{space}");
  {
    UniqueHKey k = create(places_.classKey + "\\0004");
    setDword(k.get(), "ComponentId", 1);  // wrong type: skipped
    setString(k.get(), "NetCfgInstanceId", "{dword-component}");
    UniqueHKey k2 = create(places_.classKey + "\\0005");
    setString(k2.get(), "ComponentId", "tap0901");
    setDword(k2.get(), "NetCfgInstanceId", 7);  // wrong type: skipped
  }
  create(places_.classKey + "\\Properties");

  auto got = listAdaptersAt(places_);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (std::vector<Adapter>{
                      {"{A}", "ORV-Meshway"}, {"{B}", "{B}"}, {"{C}", "{C}"}, {"{D}", "Сеть Ω"}}));
  EXPECT_EQ(connectionNameAt(places_, "{missing}"), "{missing}");
}

TEST_F(TapRegistryTest, MissingClassKey) {
  auto got = listAdaptersAt(places_);
  ASSERT_FALSE(got);
  EXPECT_TRUE(HasPrefix(got.error().Message(), "reading the network adapter list: "))
      << got.error().Message();
  EXPECT_EQ(got.error().Cause().Code(), ERROR_FILE_NOT_FOUND);

  create(places_.classKey);
  auto empty = listAdaptersAt(places_);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto dev = openAt(places_, OpenOptions{"x", {}});
  ASSERT_FALSE(dev);
  EXPECT_TRUE(Is(dev.error(), ErrNoAdapter));
}

// Without the driver no device path opens, so every candidate is tried and the last one named.
TEST_F(TapRegistryTest, OpenTriesEveryCandidateThroughTheDevicePath) {
  adapterKey("0000", "tap0901", "{00000000-0000-0000-0000-00000000000A}");
  connection("{00000000-0000-0000-0000-00000000000A}", "Ethernet 3");
  adapterKey("0001", "tap0901", "{00000000-0000-0000-0000-00000000000B}");
  connection("{00000000-0000-0000-0000-00000000000B}", "ORV-Meshway");
  auto dev = openAt(places_, OpenOptions{"ORV-Meshway", {}});
  ASSERT_FALSE(dev);
  const std::string msg = dev.error().Message();
  EXPECT_TRUE(HasPrefix(msg, "opening the adapter \"Ethernet 3\": ")) << msg;
  EXPECT_TRUE(msg.ends_with(" (is another program already using it?)")) << msg;
  EXPECT_NE(dev.error().Cause().Code(), 0);

  auto busy = openAt(places_, OpenOptions{"x", {"Ethernet 3", "ORV-Meshway"}});
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().SameAs(ErrAllAdaptersBusy));
}

// The device's overlapped I/O, exercised over a message-mode pipe: one message is one frame.
class TapPipeDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::wstring name = L"\\\\.\\pipe\\orvmesh-tap-test-" + std::to_wstring(GetCurrentProcessId()) +
                        L"-" + std::to_wstring(GetTickCount64());
    server_.reset(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 65536,
                                   65536, 0, nullptr));
    ASSERT_TRUE(server_.valid());
    HANDLE client = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    DWORD mode = PIPE_READMODE_MESSAGE;
    SetNamedPipeHandleState(client, &mode, nullptr, nullptr);
    auto dev = wrapHandle(client, "ORV-Meshway", "{G}", 1380);
    ASSERT_TRUE(dev) << dev.error().Message();
    dev_ = std::move(*dev);
  }

  UniqueHandle server_;
  std::unique_ptr<Device> dev_;
};

TEST_F(TapPipeDeviceTest, FramesBothWays) {
  EXPECT_EQ(dev_->Name(), "ORV-Meshway");
  EXPECT_EQ(dev_->MTU(), 1380);
  EXPECT_EQ(AdapterGUID(*dev_), "{G}");

  const std::vector<std::uint8_t> out(60, 0xab);
  auto n = dev_->Write(out);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, out.size());
  std::uint8_t got[100];
  DWORD read = 0;
  ASSERT_TRUE(::ReadFile(server_.get(), got, sizeof got, &read, nullptr));
  EXPECT_EQ(std::vector<std::uint8_t>(got, got + read), out);

  for (std::size_t size : {14u, 1518u}) {
    std::vector<std::uint8_t> in(size);
    for (std::size_t i = 0; i < size; ++i) in[i] = static_cast<std::uint8_t>(i);
    DWORD wrote = 0;
    ASSERT_TRUE(
        ::WriteFile(server_.get(), in.data(), static_cast<DWORD>(in.size()), &wrote, nullptr));
    std::vector<std::uint8_t> buf(1518);
    auto r = dev_->Read(buf);
    ASSERT_TRUE(r) << r.error().Message();
    buf.resize(*r);
    EXPECT_EQ(buf, in);
  }
}

TEST_F(TapPipeDeviceTest, CloseReleasesABlockedRead) {
  Result<std::size_t> r = 0;
  // The read waits without a time limit (nothing is ever written to the pipe): only the Close
  // can end it.
  std::thread reader([&] {
    std::vector<std::uint8_t> buf(1518);
    r = dev_->Read(buf);
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(dev_->Close());
  reader.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(ErrClosed));

  EXPECT_FALSE(dev_->Close());  // harmless twice
  std::uint8_t b[14] = {};
  auto w = dev_->Write(b);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "use of closed network connection");
}

// The driver's stand-in for the two controls: it completes each one later, from another thread, the
// way a driver may on a handle opened for overlapped I/O, and refuses a request without an
// overlapped structure (on such a handle the system may return before the driver is done and
// then write the answer into a buffer its caller no longer holds).
struct fakeDriver {
  struct call {
    unsigned long code;
    ULONG media;  // the media status asked for (set-media-status only)
  };
  static inline std::mutex mu;
  static inline std::vector<call> calls;
  static inline std::vector<std::thread> completions;
  static inline bool pend = true;

  static int control(void*, unsigned long code, void* in, unsigned long inSize, void* out,
                     unsigned long outSize, unsigned long*, void* overlapped) {
    auto* ov = static_cast<OVERLAPPED*>(overlapped);
    if (!ov || !ov->hEvent) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    std::lock_guard lock(mu);
    call c{code, 0};
    if (code == 0x220018 && inSize == sizeof(ULONG)) c.media = *static_cast<ULONG*>(in);
    calls.push_back(c);
    auto answer = [=] {
      DWORD n = 0;
      if (code == 0x220004 && outSize >= 6) {
        const std::uint8_t mac[6] = {0x00, 0xff, 0x12, 0x34, 0x56, 0x78};
        std::memcpy(out, mac, 6);
        n = 6;
      }
      ov->InternalHigh = n;
      ov->Internal = 0;  // STATUS_SUCCESS
      SetEvent(reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(ov->hEvent) & ~ULONG_PTR(1)));
    };
    if (!pend) {
      answer();
      return TRUE;
    }
    ov->Internal = STATUS_PENDING;
    completions.emplace_back([=] {
      std::this_thread::sleep_for(20ms);
      answer();
    });
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
  }
  static void reset(bool pending) {
    join();
    calls.clear();
    pend = pending;
  }
  static void join() {
    for (auto& t : completions) t.join();
    completions.clear();
  }
};

TEST(TapDriverControlTest, CarryAnOverlappedStructureAndWaitForTheDriver) {
  for (bool pending : {true, false}) {
    SCOPED_TRACE(pending ? "completed later" : "completed at once");
    fakeDriver::reset(pending);
    // Any handle opened for overlapped I/O stands in for the adapter's: the driver is the fake.
    HANDLE h = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    auto dev = bringUp(h, "ORV-Meshway", "{G}", 1500, fakeDriver::control);
    ASSERT_TRUE(dev) << dev.error().Message();
    EXPECT_EQ((*dev)->MAC(), (HardwareAddr{0x00, 0xff, 0x12, 0x34, 0x56, 0x78}));
    EXPECT_FALSE((*dev)->Close());
    fakeDriver::join();
    std::lock_guard lock(fakeDriver::mu);
    ASSERT_EQ(fakeDriver::calls.size(), 3u);
    EXPECT_EQ(fakeDriver::calls[0].code, 0x220018u);
    EXPECT_EQ(fakeDriver::calls[0].media, 1u);
    EXPECT_EQ(fakeDriver::calls[1].code, 0x220004u);
    EXPECT_EQ(fakeDriver::calls[2].code, 0x220018u);  // Close reports the link down
    EXPECT_EQ(fakeDriver::calls[2].media, 0u);
  }
}

// Once an event loop has tied the handle to its completion port, the device's own reads and writes
// must not post completions there: the loop would take them for operations of its own.
TEST_F(TapPipeDeviceTest, ItsOwnIoStaysOffTheLoopsCompletionPort) {
  auto* source = dev_->LoopSource();
  ASSERT_NE(source, nullptr);
  UniqueHandle port(
      CreateIoCompletionPort(reinterpret_cast<HANDLE>(source->LoopHandle()), nullptr, 7, 0));
  ASSERT_TRUE(port.valid()) << GetLastError();

  const std::vector<std::uint8_t> out(60, 0xcd);
  auto n = dev_->Write(out);
  ASSERT_TRUE(n) << n.error().Message();
  std::uint8_t got[100];
  DWORD read = 0;
  ASSERT_TRUE(::ReadFile(server_.get(), got, sizeof got, &read, nullptr));
  EXPECT_EQ(read, out.size());
  DWORD wrote = 0;
  ASSERT_TRUE(
      ::WriteFile(server_.get(), out.data(), static_cast<DWORD>(out.size()), &wrote, nullptr));
  std::vector<std::uint8_t> buf(1518);
  auto r = dev_->Read(buf);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, out.size());

  DWORD bytes = 0;
  ULONG_PTR key = 0;
  OVERLAPPED* ov = nullptr;
  EXPECT_FALSE(GetQueuedCompletionStatus(port.get(), &bytes, &key, &ov, 0))
      << "a completion of the device's own I/O reached the port (key " << key << ")";

  // How a failure the loop saw reads: as the device's own calls would report it.
  EXPECT_TRUE(source->LoopError(true, ERROR_OPERATION_ABORTED).SameAs(ErrClosed));
  EXPECT_EQ(source->LoopError(false, ERROR_BROKEN_PIPE).Message(),
            FromWin32(ERROR_BROKEN_PIPE).Message());
  EXPECT_FALSE(dev_->Close());
  EXPECT_TRUE(source->LoopError(true, ERROR_BROKEN_PIPE).SameAs(ErrClosed));
}

}  // namespace
}  // namespace orv::tuntap
