#include "net/proxy.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace orv::net {
namespace {

void setEnv(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value ? value : "");
#else
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
#endif
}

TEST(ProxyTest, NoProxyEntries) {
  struct Case {
    const char* noProxy;
    const char* host;
    const char* port;
    bool exempt;
  } cases[] = {
      {"*", "anything.example", "443", true},
      {"example.com", "example.com", "443", true},
      {"example.com", "api.example.com", "443", true},
      {"example.com", "notexample.com", "443", false},
      {".example.com", "example.com", "443", false},
      {".example.com", "api.example.com", "443", true},
      {"*.example.com", "api.example.com", "443", true},
      {"example.com:8443", "example.com", "443", false},
      {"example.com:8443", "example.com", "8443", true},
      {"10.0.0.0/8", "10.20.30.40", "443", true},
      {"10.0.0.0/8", "11.0.0.1", "443", false},
      {"192.168.1.5", "192.168.1.5", "80", true},
      {"fd00::/8", "fd12::1", "443", true},
      {" a.example , EXAMPLE.ORG ", "www.example.org", "443", true},
      {"", "example.com", "443", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NoProxyMatches(c.noProxy, c.host, c.port), c.exempt)
        << c.noProxy << " / " << c.host << ":" << c.port;
  }
}

TEST(ProxyTest, ChoosesTheProxyBySchemeAndLeavesLoopbackDirect) {
  ProxyConfig pc{"http://plain.proxy:3128", "secure.proxy:8080", "skip.example"};
  struct Case {
    const char* url;
    const char* proxy;  // "" for direct
  } cases[] = {
      {"https://server.example/api", "http://secure.proxy:8080"},
      {"wss://server.example/api/v1/stream", "http://secure.proxy:8080"},
      {"http://server.example/", "http://plain.proxy:3128"},
      {"ws://server.example/", "http://plain.proxy:3128"},
      {"https://skip.example/", ""},
      {"https://127.0.0.1:8443/", ""},
      {"https://127.9.9.9/", ""},
      {"https://localhost/", ""},
      {"https://[::1]:443/", ""},
  };
  for (const auto& c : cases) {
    auto u = ParseUrl(c.url);
    ASSERT_TRUE(u);
    auto p = pc.ProxyFor(*u);
    ASSERT_TRUE(p) << c.url << ": " << p.error().Message();
    EXPECT_EQ(*p ? (*p)->String() : "", c.proxy) << c.url;
  }
}

TEST(ProxyTest, UnsupportedProxySchemeIsAnError) {
  ProxyConfig pc{"", "socks5://127.0.0.2:1080", ""};
  auto u = ParseUrl("https://server.example/");
  ASSERT_TRUE(u);
  auto p = pc.ProxyFor(*u);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "proxy scheme \"socks5\" is not supported");
}

TEST(ProxyTest, EnvironmentPrefersUpperCaseNames) {
#ifdef _WIN32
  GTEST_SKIP() << "environment names ignore case on Windows";
#endif
  setEnv("HTTPS_PROXY", "http://upper:1");
  setEnv("https_proxy", "http://lower:1");
  setEnv("HTTP_PROXY", nullptr);
  setEnv("http_proxy", "http://lower-plain:2");
  setEnv("NO_PROXY", nullptr);
  setEnv("no_proxy", "a.example");
  ProxyConfig pc = ProxyConfig::FromEnvironment();
  setEnv("HTTPS_PROXY", nullptr);
  setEnv("https_proxy", nullptr);
  setEnv("http_proxy", nullptr);
  setEnv("no_proxy", nullptr);
  EXPECT_EQ(pc.httpsProxy, "http://upper:1");
  EXPECT_EQ(pc.httpProxy, "http://lower-plain:2");
  EXPECT_EQ(pc.noProxy, "a.example");
}

}  // namespace
}  // namespace orv::net
