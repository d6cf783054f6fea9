/*
 * Tests the HTTP client end to end over loopback sockets. HttpServer gives well-formed answers and
 * echoes what it received, RawServer writes exact bytes or stays silent, and ConnectProxy records
 * what a proxy is asked. Most tests start a server, make a client from clientOptions, call Do and
 * compare the status, body or full error text. Timing tests pair a long server silence with a much
 * shorter bound, so that waiting for the server shows up as a failure. The HTTPS fixture creates
 * certificates for each test.
 */
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "net/http.h"
#include "net/server.h"
#include "net/testing/connect_proxy.h"
#include "net/testing/direct_client.h"
#include "net/testing/raw_server.h"
#include "net/testing/test_certs.h"
#include "net/tls_internal.h"
#include "test_support/tempdir.h"

namespace orv::net {
namespace {

using namespace std::chrono_literals;
using testing::CertSpec;
using testing::ConnectProxy;
using testing::DirectClient;
using testing::RawConn;
using testing::RawServer;
using testing::WriteTestCerts;

// No proxy, and a user agent the tests can see on the wire.
HttpOptions clientOptions() {
  HttpOptions o = testing::DirectOptions();
  o.userAgent = "orvmesh-test";
  return o;
}

// The echo handlers put this in their body, so a test can search the body to see which headers
// arrived.
std::string headerLines(const Headers& h) {
  std::string s;
  for (const auto& [k, v] : h) s += k + ": " + v + "\n";
  return s;
}

// A server that answers by path: /echo returns the request, /status/N answers N, /redirect/...
std::unique_ptr<HttpServer> startServer(ServerOptions opts = {}) {
  auto s = HttpServer::Start(std::move(opts), [](ServerRequest& r) -> ServerResponse {
    // "/status/" is 8 characters long, so "/status/404" leaves "404" for stoi. The rest must be a
    // number, as stoi throws otherwise.
    if (r.target.rfind("/status/", 0) == 0) {
      return {std::stoi(r.target.substr(8)), {{"Content-Type", "text/plain"}}, "status body"};
    }
    // Matches the bare path or the path with a query; "/echoes" falls through to the 404.
    if (r.target == "/echo" || r.target.rfind("/echo?", 0) == 0) {
      return {200,
              {{"X-Method", r.method}, {"X-Remote", r.remoteAddress}},
              r.method + " " + r.target + "\n" + headerLines(r.headers) + "\n" + r.body};
    }
    return {404, {}, "not found\n"};
  });
  EXPECT_TRUE(s) << s.error().Message();
  return std::move(*s);
}

TEST(HttpClientTest, SendsTheRequestAndReadsTheResponse) {
  auto server = startServer();
  auto client = DirectClient(clientOptions());
  HttpRequest req;
  req.method = "POST";
  req.url = server->BaseUrl() + "/echo?x=1";
  req.headers = {{"Accept", "application/json"},
                 {"Authorization", "Bearer t"},
                 {"Content-Type", "application/json"}};
  req.body = R"({"a":1})";
  auto r = client->Do(Context::Background(), req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->statusText, "200 OK");
  // The server sent X-Method; asking for it in lower case also checks that lookup ignores case.
  EXPECT_EQ(HeaderValue(r->headers, "x-method"), "POST");
  EXPECT_FALSE(r->truncated);
  EXPECT_FALSE(r->bodyError);
  // The order follows how sendOnce builds the request: Host, the caller's headers as given, the
  // default User-Agent, then Content-Length. The body {"a":1} is 7 bytes long.
  std::string want = "POST /echo?x=1\nHost: " + server->Address() +
                     "\nAccept: application/json\nAuthorization: Bearer t\n"
                     "Content-Type: application/json\nUser-Agent: orvmesh-test\n"
                     "Content-Length: 7\n\n{\"a\":1}";
  EXPECT_EQ(r->body, want);
}

// A 4xx or 5xx status is not an error of Do: the result holds a response, and judging the status
// is left to the caller.
TEST(HttpClientTest, StatusLinesOfErrorAnswersAreResponses) {
  auto server = startServer();
  auto client = DirectClient(clientOptions());
  // Only the status is compared in this loop, because a 204 carries no body.
  for (int code : {204, 401, 404, 502}) {
    auto r = client->Do(Context::Background(),
                        {"GET", server->BaseUrl() + "/status/" + std::to_string(code)});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, code);
  }
  auto r = client->Do(Context::Background(), {"GET", server->BaseUrl() + "/status/404"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusText, "404 Not Found");
  EXPECT_EQ(r->body, "status body");
}

TEST(HttpClientTest, ReusesKeptAliveConnections) {
  auto server = startServer();
  auto client = DirectClient(clientOptions());
  // Holds the client address and port the server saw for each request. Five requests over one kept
  // connection leave one entry; a new connection would normally bring another port.
  std::set<std::string> remotes;
  for (int i = 0; i < 5; ++i) {
    auto r = client->Do(Context::Background(), {"GET", server->BaseUrl() + "/echo"});
    ASSERT_TRUE(r) << r.error().Message();
    remotes.insert(*HeaderValue(r->headers, "X-Remote"));
  }
  EXPECT_EQ(remotes.size(), 1u);
}

TEST(HttpClientTest, ReplacesAnIdleConnectionTheServerClosed) {
  // Each connection answers one request with keep-alive and then closes.
  RawServer raw([](RawConn& c) {
    // An empty head means that the connection ended without a request, so there is nothing to
    // answer.
    if (c.ReadHead().empty()) return;
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    c.Close();
  });
  auto client = DirectClient(clientOptions());
  for (int i = 0; i < 3; ++i) {
    auto r = client->Do(Context::Background(), {"GET", "http://" + raw.Address() + "/"});
    ASSERT_TRUE(r) << i << ": " << r.error().Message();
    EXPECT_EQ(r->body, "ok");
    std::this_thread::sleep_for(20ms);  // lets the close arrive before the next request
  }
  // One connection per request: the idle one left by the round before is found closed and replaced
  // without the caller seeing an error.
  EXPECT_EQ(raw.Accepted(), 3);
}

TEST(HttpClientTest, FollowsRedirects) {
  std::unique_ptr<HttpServer> other = startServer();
  std::string otherBase = other->BaseUrl();
  // The handler captures port by reference because the number is known only after Start. It is set
  // before the first request is sent, so the handler does not read the 0.
  int port = 0;
  auto server = HttpServer::Start({}, [&](ServerRequest& r) -> ServerResponse {
    std::string self = "http://127.0.0.1:" + std::to_string(port);
    if (r.target == "/302") return {302, {{"Location", "/echo"}}, ""};
    // A relative Location is resolved against the current URL: from /307, "echo?kept" becomes
    // /echo?kept.
    if (r.target == "/307") return {307, {{"Location", "echo?kept"}}, ""};
    if (r.target == "/elsewhere") {
      // Same server under another name: the credential must not follow.
      return {302, {{"Location", "http://localhost:" + std::to_string(port) + "/echo"}}, ""};
    }
    if (r.target == "/loop") return {302, {{"Location", "/loop"}}, ""};
    if (r.target == "/nolocation") return {302, {}, "no location"};
    if (r.target.rfind("/echo", 0) == 0) {
      return {200, {}, r.method + " " + r.target + "\n" + headerLines(r.headers) + r.body};
    }
    return {404, {}, ""};
  });
  ASSERT_TRUE(server);
  port = (*server)->Port();
  std::string base = (*server)->BaseUrl();
  auto client = DirectClient(clientOptions());
  Headers creds = {{"Authorization", "Bearer secret"}, {"Content-Type", "application/json"}};

  // A 302 turns the POST into a GET. The credential stays, as the host is the same, but the body
  // and its Content-Type are dropped.
  auto r = client->Do(Context::Background(), {"POST", base + "/302", creds, "body"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->body.substr(0, r->body.find('\n')), "GET /echo");
  EXPECT_NE(r->body.find("Authorization: Bearer secret"), std::string::npos);
  EXPECT_EQ(r->body.find("Content-Type"), std::string::npos);
  EXPECT_EQ(r->body.find("body"), std::string::npos);

  // A 307 keeps the method and resends the body, which the handler puts last in its answer.
  r = client->Do(Context::Background(), {"POST", base + "/307", creds, "body"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->body.substr(0, r->body.find('\n')), "POST /echo?kept");
  EXPECT_EQ(r->body.substr(r->body.size() - 4), "body");

  r = client->Do(Context::Background(), {"GET", base + "/elsewhere", creds});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->body.substr(0, r->body.find('\n')), "GET /echo");
  EXPECT_EQ(r->body.find("Authorization"), std::string::npos) << r->body;

  // A redirect without a Location cannot be followed, so the 302 itself is the answer.
  r = client->Do(Context::Background(), {"GET", base + "/nolocation"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);

  r = client->Do(Context::Background(), {"GET", base + "/loop"});
  ASSERT_FALSE(r);
  // The error names the URL of the hop that gave up; here each hop has the same one.
  EXPECT_EQ(r.error().Message(), "Get \"" + base + "/loop\": stopped after 10 redirects");
}

TEST(HttpClientTest, TransportFailuresNameTheMethodAndAddress) {
  // The inner block starts a server only to learn a port and then destroys it, so that nothing
  // should be listening there when the cases run.
  int closedPort;
  {
    auto s = startServer();
    closedPort = s->Port();
  }
  auto client = DirectClient(clientOptions());
  std::string addr = "127.0.0.1:" + std::to_string(closedPort);
  // The texts are compared in full, so a change of wording breaks the test. The https case fails
  // with the same dial error as http because TCP is refused before TLS begins. The invalid method
  // is reported without a URL, since Do checks it before it builds the operation name.
  struct Case {
    std::string method, url, want;
  } cases[] = {
      {"GET", "http://" + addr + "/api/v1/config",
       "Get \"http://" + addr + "/api/v1/config\": dial tcp " + addr +
           ": connect: connection refused"},
      {"POST", "https://" + addr + "/api/v1/enroll",
       "Post \"https://" + addr + "/api/v1/enroll\": dial tcp " + addr +
           ": connect: connection refused"},
      {"GET", "ftp://" + addr + "/",
       "Get \"ftp://" + addr + "/\": unsupported protocol scheme \"ftp\""},
      {"GET", "http:///x", "Get \"http:///x\": http: no Host in request URL"},
      {"G T", "http://" + addr + "/", "net/http: invalid method \"G T\""},
  };
  for (const auto& c : cases) {
    auto r = client->Do(Context::Background(), {c.method, c.url});
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // The CR and LF in the value would start a header line of their own; the request is refused
  // before anything is dialled.
  auto r = client->Do(Context::Background(),
                      {"GET", "http://" + addr + "/", {{"X-Bad", "a\r\nInjected: 1"}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "Get \"http://" + addr + "/\": net/http: invalid header field value for \"X-Bad\"");
}

TEST(HttpClientTest, TimeLimits) {
  // Never answers: reads the request (or the TLS client hello) and waits.
  RawServer silent([](RawConn& c) {
    c.ReadHead();
    c.Sleep(10s);
  });
  HttpOptions o = clientOptions();
  o.responseHeaderTimeout = 200ms;
  o.tlsHandshakeTimeout = 200ms;
  auto client = DirectClient(o);
  struct Case {
    std::string url, want;
  } cases[] = {
      {"http://" + silent.Address() + "/x",
       "Get \"http://" + silent.Address() + "/x\": net/http: timeout awaiting response headers"},
      {"https://" + silent.Address() + "/x",
       "Get \"https://" + silent.Address() + "/x\": net/http: TLS handshake timeout"},
  };
  for (const auto& c : cases) {
    auto start = Clock::now();
    auto r = client->Do(Context::Background(), {"GET", c.url});
    auto took = Clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
    // The lower bound shows that the client really waited, with 50 ms of slack under the 200 ms
    // limit. The upper one lies far below the server's 10 s silence.
    EXPECT_GE(took, 150ms);
    EXPECT_LT(took, 2s);
  }
}

TEST(HttpClientTest, ReturnsPromptlyWhenTheContextEnds) {
  // The server says nothing for this long; a request that ends sooner was ended by the context.
  constexpr auto kSilence = 10s;
  RawServer silent([&](RawConn& c) {
    c.ReadHead();
    c.Sleep(kSilence);
  });
  auto client = DirectClient(clientOptions());
  std::string url = "http://" + silent.Address() + "/api/v1/config";

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Atomic because the canceller thread writes it. Measuring from this moment keeps a late start
  // of that thread out of the result.
  std::atomic<Clock::time_point> cancelledAt{};
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancelledAt = Clock::now();
    cancel();
  });
  auto r = client->Do(ctx, {"GET", url});
  auto returnedAt = Clock::now();
  // Joined before the assertions: an early return with the thread still joinable would end the
  // whole test program.
  canceller.join();
  ASSERT_FALSE(r);
  // Both the error's identity and its text are checked, as wrapping with the method and URL must
  // not hide ErrCanceled.
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
  EXPECT_EQ(r.error().Message(), "Get \"" + url + "\": context canceled");
  // A quarter of the silence is 2.5 s: generous for a slow machine, yet too short for the server
  // to have ended the wait.
  EXPECT_LT(returnedAt - cancelledAt.load(), kSilence / 4);

  // A deadline takes the same path as a cancel but must be told apart by its own error.
  auto [dctx, dcancel] = Context::WithTimeout(Context::Background(), 150ms);
  r = client->Do(dctx, {"GET", url});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded));
  EXPECT_EQ(r.error().Message(), "Get \"" + url + "\": context deadline exceeded");

  // The client still works afterwards.
  auto server = startServer();
  EXPECT_TRUE(client->Do(Context::Background(), {"GET", server->BaseUrl() + "/echo"}));
}

// The headers and 7 of the 1000 promised bytes arrive, so the cancel comes while the body is being
// read. Do must then fail, not return the part it has with a body error.
TEST(HttpClientTest, CancellationDuringTheBodyReturnsPromptly) {
  constexpr auto kSilence = 10s;  // the rest of the body never comes within it
  RawServer slowBody([&](RawConn& c) {
    c.ReadHead();
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\npartial");
    c.Sleep(kSilence);
  });
  auto client = DirectClient(clientOptions());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto start = Clock::now();
  auto r = client->Do(ctx, {"GET", "http://" + slowBody.Address() + "/"});
  auto took = Clock::now() - start;
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
  EXPECT_LT(took, kSilence / 4);
}

// Gives an empty string when n is zero or negative.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(HttpClientTest, BadBodiesAndResponses) {
  // The body cases show the two outcomes that still give a response: 10 of 100 promised bytes
  // leave a body error, while a 26-byte body with a limit of 10 is cut to "abcdefghij" and marked
  // truncated. Five 100 answers before the 200 are just allowed, whereas the endless run of 102
  // fails at the sixth. The long header has 1100000 characters, more than the 1048576 bytes
  // accepted.
  struct Case {
    const char* name;
    std::string answer;  // written after the request head, then the connection closes
    size_t maxBody;
    int status;  // 0: Do fails
    std::string body;
    bool truncated;
    std::string error;  // Do's error suffix or the body error
  } cases[] = {
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten..", 1000, 200,
       "only ten..", false, "unexpected EOF"},
      {"over the limit", "HTTP/1.1 200 OK\r\nContent-Length: 26\r\n\r\nabcdefghijklmnopqrstuvwxyz",
       10, 200, "abcdefghij", true, ""},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       1000, 200, "abcde", false, ""},
      {"until close", "HTTP/1.0 200 OK\r\n\r\nstream until close", 1000, 200, "stream until close",
       false, ""},
      {"malformed", "garbage\r\n\r\n", 1000, 0, "", false,
       "net/http: malformed HTTP response: bad version"},
      {"closed at once", "", 1000, 0, "", false, "EOF"},
      {"informational answers before the answer",
       repeat("HTTP/1.1 100 Continue\r\n\r\n", 5) +
           "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       1000, 200, "ok", false, ""},
      {"informational answers without end", repeat("HTTP/1.1 102 Processing\r\n\r\n", 1000), 1000,
       0, "", false, "net/http: too many 1xx informational responses"},
      {"headers too long", "HTTP/1.1 200 OK\r\nX-Long: " + std::string(1100000, 'a') + "\r\n\r\n",
       1000, 0, "", false, "net/http: server response headers exceeded 1048576 bytes; aborted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answer = c.answer;
    // Takes its own copy of the answer, because the handler runs on the server's side and not in
    // this loop.
    RawServer raw([answer](RawConn& conn) {
      conn.ReadHead();
      conn.Write(answer);
      conn.Close();
    });
    // A new client for each case means no idle connection exists, so the case that closes at once
    // gives a plain EOF and no second attempt.
    auto client = DirectClient(clientOptions());
    std::string url = "http://" + raw.Address() + "/";
    HttpRequest req{"GET", url};
    req.maxBody = c.maxBody;
    auto r = client->Do(Context::Background(), req);
    if (c.status == 0) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), "Get \"" + url + "\": " + c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->truncated, c.truncated);
    // For a body that arrived whole or was cut by the limit, the expected error text is empty.
    EXPECT_EQ(r->bodyError.Message(), c.error);
  }
}

// A success body is read only up to its first JSON value, so a server that sends the value and
// keeps the body open answers at once; failure bodies are read whole, up to their own limit.
TEST(HttpClientTest, BodyReadStopsAfterTheFirstJsonValueAndErrorsHaveTheirOwnLimit) {
  // The first body has braces and an escaped quote inside a string, which must not be taken for
  // the end of the object. In the second, the space after null shows that the literal is over,
  // although no closing chunk ever comes. The 500 page is not scanned for JSON: 8192 of its 20000
  // bytes are kept, and it counts as truncated.
  struct Case {
    const char* name;
    std::string answer;  // written after the request head; the connection then stays open
    std::string body;
    bool truncated;
  } cases[] = {
      {"object kept open",
       "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n{\"a\":\"}\\\"{\",\"b\":[1,{}]}",
       "{\"a\":\"}\\\"{\",\"b\":[1,{}]}", false},
      {"chunked without an end",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nnull \r\n", "null ", false},
      {"error page read to its limit",
       "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 20000\r\n\r\n" +
           std::string(20000, 'e'),
       std::string(8192, 'e'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answer = c.answer;
    RawServer raw([answer](RawConn& conn) {
      conn.ReadHead();
      conn.Write(answer);
      conn.Sleep(30s);  // ends when the server is torn down
    });
    auto client = DirectClient(clientOptions());
    HttpRequest req{"GET", "http://" + raw.Address() + "/"};
    req.maxBody = 1u << 20;
    req.maxErrorBody = 8192;
    req.stopAfterJsonValue = true;
    // Shorter than the server's 30 s sleep, so a client that waited for the rest of the body would
    // fail on the context and not pass late.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20s);
    auto r = client->Do(ctx, req);
    cancel();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->truncated, c.truncated);
  }
}

// The credential stays behind when a redirect leaves the host or goes from https to plain http.
TEST(HttpClientTest, RedirectToPlainHttpDropsTheCredential) {
  TempDir dir;
  auto files = WriteTestCerts(dir.path(), "server");
  ASSERT_TRUE(files) << files.error().Message();
  auto plain = startServer();
  std::string target = plain->BaseUrl() + "/echo";  // the same host, 127.0.0.1
  // Answers /down with a redirect to the plain server and anything else with the headers it
  // received.
  auto tls = HttpServer::Start({.certFile = files->certFile, .keyFile = files->keyFile},
                               [&](ServerRequest& r) -> ServerResponse {
                                 if (r.target == "/down") return {302, {{"Location", target}}, ""};
                                 return {200, {}, headerLines(r.headers)};
                               });
  ASSERT_TRUE(tls);
  HttpOptions o = clientOptions();
  o.rootCAFile = files->caFile;
  auto client = DirectClient(o);
  Headers creds = {{"Authorization", "Bearer secret"}};
  // The control case: without a redirect the credential does arrive over https, so its absence
  // below is the work of the redirect.
  auto same = client->Do(Context::Background(), {"GET", (*tls)->BaseUrl() + "/here", creds});
  ASSERT_TRUE(same) << same.error().Message();
  EXPECT_NE(same->body.find("Authorization: Bearer secret"), std::string::npos);
  auto r = client->Do(Context::Background(), {"GET", (*tls)->BaseUrl() + "/down", creds});
  ASSERT_TRUE(r) << r.error().Message();
  // Only the plain server's echo starts this way, which proves that the redirect was followed and
  // not merely refused.
  EXPECT_TRUE(r->body.starts_with("GET /echo")) << r->body;
  EXPECT_EQ(r->body.find("Authorization"), std::string::npos) << r->body;
}

// Gives each test its own directory with a root and a server certificate. Tests trust
// files_.caFile, or leave it out to see verification fail.
class HttpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto files = WriteTestCerts(dir_.path(), "server");
    // A failed ASSERT in SetUp keeps the test body from running with empty file names.
    ASSERT_TRUE(files) << files.error().Message();
    files_ = *files;
  }
  // Starts the echo server with a certificate shaped by spec. Tests also check these certificates
  // against files_.caFile, so both calls of WriteTestCerts in dir_ have to share one root.
  std::unique_ptr<HttpServer> startTls(const CertSpec& spec) {
    auto f = WriteTestCerts(dir_.path(), "custom", spec);
    EXPECT_TRUE(f);
    return startServer({.certFile = f->certFile, .keyFile = f->keyFile});
  }

  // Lives as long as the fixture, so the certificate files stay in place while servers and clients
  // are being made from them.
  TempDir dir_;
  testing::CertFiles files_;
};

// Asio hands OpenSSL's record buffers back to the heap whenever they empty; our streams keep
// them, and read ahead.
TEST(TlsStreamTest, StreamsReadAheadAndKeepTheirBuffers) {
  // Nothing is connected here: the test only reads the settings on the SSL object before and after
  // PrepareClientStream.
  asio::io_context io;
  auto ctx = NewClientTlsContext(true, "");
  ASSERT_TRUE(ctx) << ctx.error().Message();
  TlsStream stream(beast::tcp_stream(io), **ctx);
  SSL* s = stream.native_handle();
  // Establishes that the flag is set at first; otherwise the later check that it is gone would
  // prove nothing.
  ASSERT_NE(SSL_get_mode(s) & SSL_MODE_RELEASE_BUFFERS, 0u) << "Asio's default changed";
  // An Error that converts to false means success, hence ASSERT_FALSE.
  ASSERT_FALSE(PrepareClientStream(stream, "example.test", true, std::make_shared<VerifyResult>()));
  EXPECT_EQ(SSL_get_mode(s) & SSL_MODE_RELEASE_BUFFERS, 0u);
  EXPECT_EQ(SSL_get_read_ahead(s), 1);
}

TEST_F(HttpsTest, VerifiesAgainstTheGivenRoots) {
  auto server = startServer({.certFile = files_.certFile, .keyFile = files_.keyFile});
  HttpOptions o = clientOptions();
  o.rootCAFile = files_.caFile;
  auto client = DirectClient(o);
  // One certificate has to match both an IP address and a DNS name, which are verified against
  // different entries in it.
  for (std::string host : {"127.0.0.1", "localhost"}) {
    auto r =
        client->Do(Context::Background(),
                   {"GET", "https://" + host + ":" + std::to_string(server->Port()) + "/echo"});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, 200);
  }
}

TEST_F(HttpsTest, VerificationFailures) {
  auto good = startServer({.certFile = files_.certFile, .keyFile = files_.keyFile});
  auto expired = startTls({.expired = true});
  // The certificate has two DNS names and no address. Reached as localhost it matches neither, and
  // the error lists both names.
  auto otherName =
      startTls({.dnsNames = {"other.example", "www.other.example"}, .ipAddresses = {}});
  auto selfSigned = startTls({.selfSigned = true});
  auto plain = startServer();

  HttpOptions trusting = clientOptions();
  trusting.rootCAFile = files_.caFile;
  auto client = DirectClient(trusting);
  // Has no root file, so even the good certificate is signed by an authority unknown to it.
  auto systemRoots = DirectClient(clientOptions());

  // Each case spoils one thing: the trusted roots, the signer, the validity period, the name, or
  // the use of TLS at all. In the last one, https is spoken to a plain HTTP server, whose reply is
  // not a TLS record.
  struct Case {
    std::shared_ptr<HttpClient> client;
    std::string url, want;
  } cases[] = {
      {systemRoots, good->BaseUrl() + "/",
       "tls: failed to verify certificate: x509: certificate signed by unknown authority"},
      {client, selfSigned->BaseUrl() + "/",
       "tls: failed to verify certificate: x509: certificate signed by unknown authority"},
      {client, expired->BaseUrl() + "/",
       "tls: failed to verify certificate: x509: certificate has expired or is not yet valid"},
      {client, "https://localhost:" + std::to_string(otherName->Port()) + "/",
       "tls: failed to verify certificate: x509: certificate is valid for other.example, "
       "www.other.example, not localhost"},
      {client, "https://" + plain->Address() + "/",
       "tls: first record does not look like a TLS handshake"},
  };
  for (const auto& c : cases) {
    auto r = c.client->Do(Context::Background(), {"GET", c.url});
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().Message(), "Get \"" + c.url + "\": " + c.want);
  }
}

TEST_F(HttpsTest, InsecureAcceptsAnyCertificate) {
  // Wrong in two ways, self-signed and issued for another name, so the test shows that insecureTLS
  // skips both checks.
  auto selfSigned =
      startTls({.dnsNames = {"other.example"}, .ipAddresses = {}, .selfSigned = true});
  HttpOptions o = clientOptions();
  o.insecureTLS = true;
  auto client = DirectClient(o);
  auto r = client->Do(Context::Background(), {"GET", selfSigned->BaseUrl() + "/echo"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
}

TEST_F(HttpsTest, TunnelsThroughAProxyWithCredentials) {
  // The proxy reaches every host at 127.0.0.1, so a made-up name stands for a remote server
  // (loopback addresses themselves are never proxied).
  auto server = startTls({.dnsNames = {"upstream.test"}, .ipAddresses = {}});
  ConnectProxy proxy("Basic dXNlcjpwQHNz");
  HttpOptions o = clientOptions();
  o.rootCAFile = files_.caFile;
  // The second field is the proxy for https URLs; the plain-http test below fills the first. %40
  // stands for an @ in the password, which would otherwise be read as the end of the user part.
  o.proxy = ProxyConfig{"", "http://user:p%40ss@" + proxy.Address(), ""};
  auto client = DirectClient(o);
  std::string hostPort = "upstream.test:" + std::to_string(server->Port());
  auto r = client->Do(Context::Background(), {"GET", "https://" + hostPort + "/echo"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->body.substr(0, r->body.find('\n')), "GET /echo");
  // The proxy sees just the CONNECT line. The GET travels inside the tunnel, encrypted for the
  // upstream server.
  ASSERT_EQ(proxy.RequestLines().size(), 1u);
  EXPECT_EQ(proxy.RequestLines()[0], "CONNECT " + hostPort + " HTTP/1.1");
  EXPECT_EQ(proxy.AuthHeaders()[0], "Basic dXNlcjpwQHNz");

  // Changing o does not affect the first client; a second one is built from it. The proxy's 407
  // ends the call before any TLS with the upstream server, and the error carries the proxy's
  // status.
  o.proxy = ProxyConfig{"", "http://user:wrong@" + proxy.Address(), ""};
  auto refused = DirectClient(o)->Do(Context::Background(), {"GET", "https://" + hostPort + "/"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "Get \"https://" + hostPort +
                                           "/\": proxy refused the connection: 407 Proxy "
                                           "Authentication Required");
}

TEST(HttpClientProxyTest, PlainHttpGoesThroughTheProxyInAbsoluteForm) {
  auto server = startServer();
  ConnectProxy proxy;
  HttpOptions o = clientOptions();
  o.proxy = ProxyConfig{proxy.Url(), "", ""};
  auto client = DirectClient(o);
  std::string url = "http://upstream.test:" + std::to_string(server->Port()) + "/echo";
  auto r = client->Do(Context::Background(), {"GET", url});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  ASSERT_EQ(proxy.RequestLines().size(), 1u);
  // No tunnel is made for plain http. The proxy gets the full URL in the request line, which is
  // how it knows where to forward.
  EXPECT_EQ(proxy.RequestLines()[0], "GET " + url + " HTTP/1.1");

  // Nothing is expected to listen on port 1. The "proxyconnect" in the error tells a proxy that
  // cannot be reached from an upstream server that cannot.
  o.proxy = ProxyConfig{"http://127.0.0.1:1", "", ""};
  r = DirectClient(o)->Do(Context::Background(), {"GET", url});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Get \"" + url +
                                     "\": proxyconnect tcp: dial tcp 127.0.0.1:1: connect: "
                                     "connection refused");
}

// Eight threads share one client, so their requests overlap on its single I/O context and its idle
// connections.
TEST(HttpClientTest, ServesConcurrentCallers) {
  auto server = startServer();
  auto client = DirectClient(clientOptions());
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // Each path is used once, so an answer delivered to the wrong caller would not match and
        // would not be counted.
        std::string path = "/echo?t=" + std::to_string(t) + "&i=" + std::to_string(i);
        auto r = client->Do(Context::Background(), {"GET", server->BaseUrl() + path});
        // The newline after the path matters: without it, "i=1" would also match an answer for
        // "i=10". Threads only count successes here, and the main thread asserts after joining
        // them.
        if (r && r->body.rfind("GET " + path + "\n", 0) == 0) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  // 8 threads times 25 requests.
  EXPECT_EQ(ok.load(), 200);
}

}  // namespace
}  // namespace orv::net
