// An in-memory virtual adapter for engine tests: the test queues frames "from the system" for the
// engine to read and sees every frame the engine writes. Thread-safe like a real Device.
#pragma once

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "client/tuntap/tuntap.h"

namespace orv::agent::testing {

// What the system answers a write of a frame the adapter cannot take: EINVAL, or on Windows
// ERROR_INVALID_PARAMETER.
#ifdef _WIN32
inline constexpr long kFrameRefusedCode = 87;
#else
inline constexpr long kFrameRefusedCode = EINVAL;
#endif

class FakeDevice : public tuntap::Device, public tuntap::GUIDSource {
 public:
  FakeDevice(std::string name, HardwareAddr mac) : name_(std::move(name)), mac_(std::move(mac)) {}

  void Inject(std::string frame) {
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
  // From now on reads (or writes) fail with `e`, as on an adapter that went away.
  void FailReads(Error e) {
    {
      std::lock_guard lk(mu_);
      readErr_ = std::move(e);
    }
    cv_.notify_all();
  }
  void FailWrites(Error e) {
    std::lock_guard lk(mu_);
    writeErr_ = std::move(e);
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
};

}  // namespace orv::agent::testing
