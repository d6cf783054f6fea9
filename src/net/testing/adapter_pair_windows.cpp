/*
 * Builds the pair from the two ends of a named pipe in message mode, both opened for overlapped
 * I/O. Send and Receive start an overlapped call and pass it to finish, which makes it blocking,
 * with a time limit for Receive. Each direction has its own event, so one thread may send while
 * another receives. A failed constructor leaves both ends at -1, and the methods then report
 * failure or do nothing.
 */
#include <windows.h>

#include <atomic>
#include <string>

#include "net/testing/adapter_pair.h"

namespace orv::net::testing {

const bool AdapterPair::kExactHandleCount = false;
// A pipe has no half-close.
const bool AdapterPair::kHalfClose = false;

namespace {

HANDLE h(AdapterHandle a) { return reinterpret_cast<HANDLE>(a); }
AdapterHandle a(HANDLE h) { return reinterpret_cast<AdapterHandle>(h); }
constexpr AdapterHandle kNone = -1;

// Waits for an overlapped call on the test's end; false when it did not finish in time (it is
// cancelled then) or failed.
bool finish(HANDLE file, OVERLAPPED& ov, BOOL started, DWORD limitMs, DWORD* n) {
  // ERROR_IO_PENDING means the call is under way. A call that completed at once also passes here,
  // because its event is signalled too.
  if (!started && GetLastError() != ERROR_IO_PENDING) return false;
  if (WaitForSingleObject(ov.hEvent, limitMs) != WAIT_OBJECT_0) {
    CancelIoEx(file, &ov);
    // Waits for the cancelled call to end, because the system may use `ov` and the caller's buffer
    // until then and both live in the caller's frame.
    GetOverlappedResult(file, &ov, n, TRUE);
    return false;
  }
  return GetOverlappedResult(file, &ov, n, FALSE) != 0;
}

}  // namespace

AdapterPair::AdapterPair() {
  static std::atomic<int> seq{0};
  // Process id and counter keep names apart between test processes and between pairs: the first
  // two pairs of process 4242 end in -4242-1 and -4242-2.
  std::wstring name = L"\\\\.\\pipe\\orv-adapter-pair-" + std::to_wstring(GetCurrentProcessId()) +
                      L"-" + std::to_wstring(++seq);
  // Message mode keeps frames whole, as an adapter does; small buffers make it fill soon.
  HANDLE server = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1,
                                   64 * 1024, 64 * 1024, 0, nullptr);
  if (server == INVALID_HANDLE_VALUE) return;
  HANDLE client = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
  if (client == INVALID_HANDLE_VALUE) {
    CloseHandle(server);
    return;
  }
  // The opening side of a pipe starts in byte-read mode, so message mode has to be set here for
  // Receive to get one frame at a time.
  DWORD mode = PIPE_READMODE_MESSAGE;
  SetNamedPipeHandleState(client, &mode, nullptr, nullptr);
  link_ = a(server);
  test_ = a(client);
  // Manual-reset events, initially unsignalled: the signal stays on until the next call resets it.
  readEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  writeEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

AdapterPair::~AdapterPair() {
  CloseLinkEnd();
  CloseTestEnd();
  if (readEvent_) CloseHandle(readEvent_);
  if (writeEvent_) CloseHandle(writeEvent_);
}

bool AdapterPair::Send(std::string_view frame) {
  if (test_ == kNone) return false;
  OVERLAPPED ov{};
  ov.hEvent = writeEvent_;
  ResetEvent(writeEvent_);
  DWORD n = 0;
  BOOL ok = WriteFile(h(test_), frame.data(), static_cast<DWORD>(frame.size()), nullptr, &ov);
  // No time limit: a full pipe holds the caller until the link end reads or is closed, and closing
  // makes the write fail.
  return finish(h(test_), ov, ok, INFINITE, &n);
}

std::optional<std::string> AdapterPair::Receive(std::chrono::milliseconds limit) {
  if (test_ == kNone) return std::nullopt;
  std::string buf(65536, '\0');
  OVERLAPPED ov{};
  ov.hEvent = readEvent_;
  ResetEvent(readEvent_);
  DWORD n = 0;
  BOOL ok = ReadFile(h(test_), buf.data(), static_cast<DWORD>(buf.size()), nullptr, &ov);
  // A frame longer than the buffer fails with ERROR_MORE_DATA, so it too comes back as nothing.
  if (!finish(h(test_), ov, ok, static_cast<DWORD>(limit.count()), &n)) return std::nullopt;
  buf.resize(n);
  return buf;
}

void AdapterPair::CloseLinkEnd() {
  if (link_ != kNone) CloseHandle(h(link_));
  link_ = kNone;
}

bool AdapterPair::EndLinkReads() { return false; }

bool AdapterPair::FailLinkWrites() { return false; }

void AdapterPair::CloseTestEnd() {
  if (test_ != kNone) CloseHandle(h(test_));
  test_ = kNone;
}

std::size_t AdapterPair::OpenHandles() {
  DWORD n = 0;
  GetProcessHandleCount(GetCurrentProcess(), &n);
  return n;
}

}  // namespace orv::net::testing
