#include "client/agent/api.h"

#include <gtest/gtest.h>

#include "client/agent/timing.h"
#include "net/server.h"

namespace orv::agent {
namespace {

TEST(ApiTest, BaseAndWebSocketAddresses) {
  const std::pair<const char*, const char*> cases[] = {
      {"vpn.example.com", "https://vpn.example.com"},
      {"  vpn.example.com///  ", "https://vpn.example.com"},
      {"http://10.0.0.1:8080/", "http://10.0.0.1:8080"},
      {"https://h/base", "https://h/base"},
      {"HTTPS://H", "https://HTTPS://H"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(baseURLOf(in).value_or("?"), want) << in;
  EXPECT_EQ(baseURLOf("  / ").error().Message(), "no server address is configured");
  EXPECT_EQ(wsURL("https://h", "/api/v1/stream"), "wss://h/api/v1/stream");
  EXPECT_EQ(wsURL("http://h", "/api/v1/forward?session=x"), "ws://h/api/v1/forward?session=x");
}

TEST(ApiTest, ReadErrorAndTrimDetail) {
  std::string long300(300, 'x');
  const std::pair<std::string, std::string> cases[] = {
      {R"({"error":"segment is full"})", "segment is full"},
      {R"({"error":"first line\nsecond"})", "first line"},
      {R"({"error":""} )", R"({"error":""})"},
      {"  plain text\r\nmore", "plain text"},
      {"<html><body>Bad gateway</body></html>", ""},
      {"   ", ""},
      {long300, std::string(200, 'x') + "\u2026"},
      {R"({"error":")" + long300 + "\"}", std::string(200, 'x') + "\u2026"},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(readError(body), want) << body.substr(0, 40);
  // Only the first 8192 bytes are looked at: a JSON body longer than that is not decoded.
  std::string big = R"({"error":"x","pad":")" + std::string(9000, 'p') + "\"}";
  EXPECT_EQ(readError(big).substr(0, 12), R"({"error":"x")");
}

// A server that records each request and answers from a script.
class ApiServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = net::HttpServer::Start({}, [this](net::ServerRequest& r) {
      std::lock_guard lk(mu_);
      seen_.push_back(r);
      return answer_;
    });
    ASSERT_TRUE(s.has_value());
    server_ = std::move(*s);
    auto c = net::HttpClient::New({});
    ASSERT_TRUE(c.has_value());
    http_ = *c;
  }
  Result<std::string> call(ApiRequest req) {
    return callAPI(*http_, Context::Background(), server_->BaseUrl(), req);
  }

  std::mutex mu_;
  std::vector<net::ServerRequest> seen_;
  net::ServerResponse answer_;
  std::unique_ptr<net::HttpServer> server_;
  std::shared_ptr<net::HttpClient> http_;
};

TEST_F(ApiServerTest, HeadersAndCredential) {
  answer_ = {200, {{"Content-Type", "application/json"}}, R"({"nodeId":"n"} trailing)"};
  auto got = call({"POST", "/api/v1/enroll", std::string(R"({"protocol":1})"), std::nullopt});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // The first JSON value is what counts; what follows it may or may not have been read.
  EXPECT_TRUE(got->starts_with(R"({"nodeId":"n"})")) << *got;
  (void)call({"GET", "/api/v1/config", std::nullopt, std::string("")});
  (void)call({"GET", "/api/v1/config", std::nullopt, std::string("tok")});
  ASSERT_EQ(seen_.size(), 3u);
  const auto& enroll = seen_[0];
  EXPECT_EQ(enroll.method, "POST");
  EXPECT_EQ(enroll.target, "/api/v1/enroll");
  EXPECT_EQ(enroll.body, R"({"protocol":1})");
  EXPECT_EQ(net::HeaderValue(enroll.headers, "User-Agent"), std::string(kUserAgent));
  EXPECT_EQ(net::HeaderValue(enroll.headers, "Accept"), "application/json");
  EXPECT_EQ(net::HeaderValue(enroll.headers, "Content-Type"), "application/json");
  EXPECT_FALSE(net::HeaderValue(enroll.headers, "Authorization").has_value());
  EXPECT_FALSE(net::HeaderValue(seen_[1].headers, "Content-Type").has_value());
  // An empty token still sends the scheme (the server's parser trims the trailing space).
  EXPECT_EQ(net::HeaderValue(seen_[1].headers, "Authorization").value_or("").substr(0, 6),
            "Bearer");
  EXPECT_EQ(net::HeaderValue(seen_[2].headers, "Authorization"), "Bearer tok");
}

TEST_F(ApiServerTest, AnswersBecomeErrors) {
  struct Case {
    int status;
    std::string body;
    std::string want;  // empty: success
  };
  const Case cases[] = {
      {401, R"({"error":"who are you"})", "the server rejected this machine's credentials"},
      {500, R"({"error":"database down"})", "500 Internal Server Error: database down"},
      {502, "<html>bad gateway</html>", "502 Bad Gateway"},
      {400, R"({"error":"line one\nline two"})", "400 Bad Request: line one"},
      {403, std::string(300, 'z'), "403 Forbidden: " + std::string(200, 'z') + "\u2026"},
      {404, "", "404 Not Found"},
      {204, "", ""},
  };
  for (const auto& c : cases) {
    answer_ = {c.status, {}, c.body};
    auto got = call({"GET", "/api/v1/config", std::nullopt, std::string("t")});
    if (c.want.empty()) {
      ASSERT_TRUE(got.has_value()) << c.status;
      EXPECT_EQ(*got, "");
    } else {
      ASSERT_FALSE(got.has_value()) << c.status;
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
  answer_ = {401, {}, ""};
  EXPECT_TRUE(
      Is(call({"POST", "/api/v1/enroll", std::string("{}"), std::nullopt}).error(), ErrRejected));
  // A success answer whose first value goes on past 1 MiB is refused, not read on.
  answer_ = {200, {}, "[\"" + std::string(2u << 20, 'x') + "\"]"};
  auto big = call({"GET", "/api/v1/config", std::nullopt, std::string("t")});
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().Message(), "the server's answer is longer than 1048576 bytes");
}

TEST_F(ApiServerTest, TransportFailureNamesMethodAndAddress) {
  server_->Close();
  auto got = call({"GET", "/api/v1/config", std::nullopt, std::string("t")});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(
      got.error().Message().starts_with("Get \"" + server_->BaseUrl() + "/api/v1/config\": "))
      << got.error().Message();
}

TEST(ApiSchemeTest, UpperCaseSchemeFailsInTheClient) {
  auto c = net::HttpClient::New({});
  ASSERT_TRUE(c.has_value());
  auto got = callAPI(**c, Context::Background(), "HTTPS://127.0.0.1:9", {"GET", "/x", {}, {}});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Message().starts_with("Get \"https://HTTPS")) << got.error().Message();
}

}  // namespace
}  // namespace orv::agent
