// Test harness for the development server: starts one on a free loopback port with short
// timings, and talks to it the way a client and an administrator do (HTTP requests, the relay
// socket, control messages). For tests only; one harness per test.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "devserver/devserver.h"
#include "net/http.h"
#include "net/websocket.h"
#include "proto/proto.h"

namespace orv::devserver::testing {

inline constexpr char kAdminToken[] = "admin-secret";

// A segment for tests: "lab", 10.77.0.0/24, MTU 1400, poll 7 s, invitation "lab-code".
Segment LabSegment(Approval approval = Approval::Auto);
// Server options with the admin token and the lab segment.
Options LabOptions(Approval approval = Approval::Auto);

// Log lines kept in memory.
class LogLines : public LogSink {
 public:
  void Write(std::string_view line) override;
  std::vector<std::string> Lines();
  bool Has(std::string_view fragment);

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class Harness {
 public:
  // Starts a server with the options (listen, admin token and short timings filled in when
  // left at their defaults).
  explicit Harness(Options options = {});
  ~Harness();

  DevServer& server() { return *server_; }
  std::string url() const { return base_; }
  std::shared_ptr<LogLines> logs() { return logs_; }
  void Stop();
  Options& options() { return opts_; }

  // The test fails on a transport error.
  net::HttpResponse Do(const std::string& method, const std::string& path,
                       const std::string& body = "", const std::string& token = "");
  Result<net::HttpResponse> TryDo(const std::string& method, const std::string& path,
                                  const std::string& body = "", const std::string& token = "");
  net::HttpResponse Admin(const std::string& method, const std::string& path,
                          const std::string& body = "");

  // Enrols with the invitation and returns the answer (the test fails on an error status).
  proto::EnrollResponse Enroll(const std::string& invite, const std::string& name,
                               const std::string& hwid);
  proto::NodeConfig Config(const std::string& token);

  // Opens the relay socket; nullptr (with the handshake's answer in *refused) when refused.
  std::shared_ptr<net::WebSocket> Relay(const std::string& token,
                                        net::HttpResponse* refused = nullptr);

  // Opens the relay socket and waits for the first peer list, which the server sends once the
  // connection is registered; nullptr when refused.
  std::shared_ptr<net::WebSocket> RelayReady(const std::string& token);

  // The admin listing's entry for a node, parsed.
  nlohmann::ordered_json AdminNode(const std::string& id);

 private:
  Options opts_;
  std::shared_ptr<LogLines> logs_ = std::make_shared<LogLines>();
  std::unique_ptr<DevServer> server_;
  std::shared_ptr<net::HttpClient> client_;
  std::string base_;
};

// Reads messages until a control message of the given kind (others and frames are skipped);
// nullopt when the socket fails or the time runs out.
std::optional<proto::Control> ReadControl(
    net::WebSocket& ws, std::string_view type,
    std::chrono::milliseconds limit = std::chrono::seconds(5));
// Reads until a binary message; nullopt on failure or time out.
std::optional<std::string> ReadFrame(net::WebSocket& ws,
                                     std::chrono::milliseconds limit = std::chrono::seconds(5));

// An Ethernet frame: destination, source, EtherType 0x88b5 (local experimental), payload.
std::string EthFrame(const std::string& dst, const std::string& src, std::string_view payload);
inline const std::string kBroadcast = "ff:ff:ff:ff:ff:ff";

}  // namespace orv::devserver::testing
