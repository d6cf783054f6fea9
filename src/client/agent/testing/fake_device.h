// A virtual adapter for engine tests: the test queues frames "from the system" for the engine to
// read and sees every frame the engine writes. Thread-safe like a real Device.
//
// By default it offers a loop handle, as the shipped adapters do, so that the engine carries its
// frames on the connection's event loop: the handle is one end of an AdapterPair, and the device
// feeds and drains the other. Pump::Threaded makes a device without one (in memory, pumped with
// Read and Write), for the tasks that pump such devices and for faults only it can inject
// (RefuseWrites; FailReads and FailWrites where the pair has no half-close).
#pragma once

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/tuntap/tuntap.h"
#include "net/testing/adapter_pair.h"

namespace orv::agent::testing {

// What the system answers a write of a frame the adapter cannot take: EINVAL, or on Windows
// ERROR_INVALID_PARAMETER.
#ifdef _WIN32
inline constexpr long kFrameRefusedCode = 87;
#else
inline constexpr long kFrameRefusedCode = EINVAL;
#endif

class FakeDevice : public tuntap::Device,
                   public tuntap::GUIDSource,
                   public tuntap::LoopHandleSource {
 public:
  enum class Pump { Loop, Threaded };

  FakeDevice(std::string name, HardwareAddr mac, Pump pump = Pump::Loop)
      : name_(std::move(name)), mac_(std::move(mac)) {
    if (pump == Pump::Threaded) return;
    pair_ = std::make_unique<net::testing::AdapterPair>();
    // What the engine writes to the handle is collected as Write would collect it.
    drain_ = std::thread([this] {
      while (!stop_) {
        auto f = pair_->Receive(std::chrono::milliseconds(20));
        if (!f) continue;
        {
          std::lock_guard lk(mu_);
          out_.push_back(std::move(*f));
        }
        cv_.notify_all();
      }
    });
  }
  ~FakeDevice() override {
    stop_ = true;
    if (drain_.joinable()) drain_.join();
  }
  FakeDevice(const FakeDevice&) = delete;
  FakeDevice& operator=(const FakeDevice&) = delete;

  void Inject(std::string frame) {
    if (pair_) {
      // No adapter reads an empty frame; on the pair it would read as the end of the handle.
      if (!frame.empty()) (void)pair_->Send(frame);
      return;
    }
    {
      std::lock_guard lk(mu_);
      in_.push_back(std::move(frame));
    }
    cv_.notify_all();
  }
  std::vector<std::string> Written() const {
    std::lock_guard lk(mu_);
    return out_;
  }
  bool WaitWritten(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return out_.size() >= n; });
  }
  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  // From now on reads (or writes) fail with `e`, as on an adapter that went away. With a loop
  // handle: false where the pair cannot end one direction alone.
  bool FailReads(Error e) {
    {
      std::lock_guard lk(mu_);
      readErr_ = std::move(e);
    }
    cv_.notify_all();
    return !pair_ || pair_->EndLinkReads();
  }
  bool FailWrites(Error e) {
    {
      std::lock_guard lk(mu_);
      writeErr_ = std::move(e);
    }
    return !pair_ || pair_->FailLinkWrites();
  }
  // The next n writes are refused as frames the adapter cannot take, whatever they hold.
  void RefuseWrites(int n) {
    std::lock_guard lk(mu_);
    refuse_ = n;
  }

  Error Close() override {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    return Error();
  }
  HardwareAddr MAC() const override { return mac_; }
  int MTU() const override { return 1400; }
  std::string Name() const override { return name_; }
  std::string GUID() const override { return "{FAKE-GUID}"; }
  tuntap::LoopHandleSource* LoopSource() override { return pair_ ? this : nullptr; }
  std::intptr_t LoopHandle() const override { return pair_->LinkEnd(); }
  Error LoopError(bool reading, int code) const override {
    std::lock_guard lk(mu_);
    if (reading && readErr_) return readErr_;
    if (!reading && writeErr_) return writeErr_;
    if (code == 0) return tuntap::ErrClosed;
    return Error::WithCode("adapter handle error " + std::to_string(code), code);
  }
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || readErr_ || !in_.empty(); });
    if (closed_) return Fail(tuntap::ErrClosed);
    if (readErr_) return Fail(readErr_);
    std::string f = std::move(in_.front());
    in_.pop_front();
    size_t n = std::min(f.size(), buf.size());
    std::copy(f.begin(), f.begin() + static_cast<long>(n), buf.begin());
    return n;
  }
  Result<std::size_t> Write(std::span<const std::uint8_t> frame) override {
    {
      std::lock_guard lk(mu_);
      if (closed_) return Fail(tuntap::ErrClosed);
      if (writeErr_) return Fail(writeErr_);
      // As a real adapter does: nothing shorter than an Ethernet header, nothing longer than an
      // Ethernet frame.
      if (frame.size() < 14 || frame.size() > 1518 || refuse_ > 0) {
        if (refuse_ > 0) --refuse_;
        return Fail(Error::WithCode("invalid argument", kFrameRefusedCode));
      }
      out_.emplace_back(frame.begin(), frame.end());
    }
    cv_.notify_all();
    return frame.size();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> in_;
  std::vector<std::string> out_;
  bool closed_ = false;
  int refuse_ = 0;
  Error readErr_, writeErr_;
  std::string name_;
  HardwareAddr mac_;
  std::unique_ptr<net::testing::AdapterPair> pair_;  // with a loop handle
  std::atomic<bool> stop_{false};
  std::thread drain_;
};

// What the engine's open hook hands over: the engine owns (and closes) it, while the test keeps
// its own handle on the same FakeDevice to feed it and look at what it was sent.
inline std::unique_ptr<tuntap::Device> SharedDevice(std::shared_ptr<FakeDevice> device) {
  struct Shared : tuntap::Device, tuntap::GUIDSource {
    std::shared_ptr<FakeDevice> d;
    Error Close() override { return d->Close(); }
    HardwareAddr MAC() const override { return d->MAC(); }
    int MTU() const override { return d->MTU(); }
    std::string Name() const override { return d->Name(); }
    std::string GUID() const override { return d->GUID(); }
    Result<std::size_t> Read(std::span<std::uint8_t> b) override { return d->Read(b); }
    Result<std::size_t> Write(std::span<const std::uint8_t> f) override { return d->Write(f); }
    tuntap::LoopHandleSource* LoopSource() override { return d->LoopSource(); }
  };
  auto s = std::make_unique<Shared>();
  s->d = std::move(device);
  return s;
}

}  // namespace orv::agent::testing
