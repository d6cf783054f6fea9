// A scripted control server for engine tests: it records every request and answers enrolment and
// configuration requests from a script the test sets. Safe to use from the test thread while the
// server's handler threads run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/server.h"
#include "proto/proto.h"

namespace orv::agent::testing {

struct Seen {
  std::string method;
  std::string target;
  std::string auth;  // the Authorization header, "" when absent
  std::string body;
  std::chrono::steady_clock::time_point at;
};

class FakeControl {
 public:
  using Answer = std::function<net::ServerResponse(const Seen&)>;

  FakeControl() {
    auto s = net::HttpServer::Start({}, [this](net::ServerRequest& r) { return handle(r); });
    if (s) server_ = std::move(*s);
  }
  ~FakeControl() {
    if (server_) server_->Close();
  }

  std::string Base() const { return server_->BaseUrl(); }
  void Close() { server_->Close(); }

  // Answers by path; unknown paths get 404.
  void On(const std::string& path, Answer a) {
    std::lock_guard lk(mu_);
    answers_[path] = std::move(a);
  }

  // Forgets the answers and the requests seen: for the next case of a table, once the client of
  // the last one has stopped.
  void Reset() {
    std::lock_guard lk(mu_);
    answers_.clear();
    seen_.clear();
  }

  std::vector<Seen> Requests(const std::string& path = "") const {
    std::lock_guard lk(mu_);
    std::vector<Seen> out;
    for (const auto& s : seen_) {
      if (path.empty() || s.target == path) out.push_back(s);
    }
    return out;
  }

  // Waits until `n` requests for `path` have arrived; false after the limit.
  bool WaitFor(const std::string& path, size_t n,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      size_t count = 0;
      for (const auto& s : seen_) count += s.target == path;
      return count >= n;
    });
  }

  static net::ServerResponse Json(int status, std::string body) {
    return {status, {{"Content-Type", "application/json"}}, std::move(body)};
  }

 private:
  net::ServerResponse handle(net::ServerRequest& r) {
    Seen s{r.method, r.target, net::HeaderValue(r.headers, "Authorization").value_or(""), r.body,
           std::chrono::steady_clock::now()};
    Answer a;
    {
      std::lock_guard lk(mu_);
      seen_.push_back(s);
      if (auto it = answers_.find(r.target); it != answers_.end()) a = it->second;
    }
    cv_.notify_all();
    if (!a) return Json(404, R"({"error":"not here"})");
    return a(s);
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
  std::map<std::string, Answer> answers_;
  std::unique_ptr<net::HttpServer> server_;
};

}  // namespace orv::agent::testing
