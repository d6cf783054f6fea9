#include "net/url.h"

#include <gtest/gtest.h>

namespace orv::net {
namespace {

TEST(UrlTest, ParsesTheParts) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    const char* port;
    const char* hostPort;
    const char* authority;
    const char* target;
  } cases[] = {
      {"https://h.example/api/v1/config", "https", "h.example", "", "h.example:443", "h.example",
       "/api/v1/config"},
      {"http://127.0.0.1:8080", "http", "127.0.0.1", "8080", "127.0.0.1:8080", "127.0.0.1:8080",
       "/"},
      {"wss://[::1]:9443/api/v1/stream", "wss", "::1", "9443", "[::1]:9443", "[::1]:9443",
       "/api/v1/stream"},
      {"ws://h/api/v1/forward?session=a b", "ws", "h", "", "h:80", "h",
       "/api/v1/forward?session=a%20b"},
      {"HTTP://H:1/x#frag", "http", "H", "1", "H:1", "H:1", "/x"},
      {"https://h?x=1", "https", "h", "", "h:443", "h", "/?x=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = ParseUrl(c.text);
    ASSERT_TRUE(u) << u.error().Message();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->HostPort(), c.hostPort);
    EXPECT_EQ(u->Authority(), c.authority);
    EXPECT_EQ(u->Target(), c.target);
  }
}

TEST(UrlTest, UserInfoIsDecodedAndHiddenInErrors) {
  auto u = ParseUrl("http://us%40r:p%3Ass@proxy:3128");
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->hasUserInfo);
  EXPECT_EQ(u->user, "us@r");
  EXPECT_EQ(u->password, "p:ss");
  EXPECT_EQ(QuoteUrlForError(*u), "\"http://proxy:3128\"");
  const std::pair<const char*, const char*> texts[] = {
      {"https://user:secret@vpn.example/api?x=a@b", "https://vpn.example/api?x=a@b"},
      {"http://a@b:c@proxy:3128", "http://proxy:3128"},
      {"user:secret@proxy.lan:3128", "proxy.lan:3128"},
      {"vpn.example/path@x", "vpn.example/path@x"},
      {"https://vpn.example", "https://vpn.example"},
  };
  for (const auto& [text, want] : texts) EXPECT_EQ(WithoutUserInfo(text), want) << text;
  // Errors about an address that does not parse do not show its password either.
  auto bad = ParseUrl("http://user:secret@h:abc/");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "parse \"http://h:abc/\": invalid port \":abc\" after host");
}

TEST(UrlTest, RejectsMalformedAddresses) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"http://h:abc/", "parse \"http://h:abc/\": invalid port \":abc\" after host"},
      {"http://h:70000/", "parse \"http://h:70000/\": invalid port \":70000\" after host"},
      {"http://a b/", "parse \"http://a b/\": invalid character \" \" in host name"},
      {"http://[fe80 ]:443/",
       "parse \"http://[fe80 ]:443/\": invalid character \" \" in host name"},
      {"http://h/\n", "parse \"http://h/\\n\": net/url: invalid control character in URL"},
      {"://h", "parse \"://h\": missing protocol scheme"},
      {"http://[::1/", "parse \"http://[::1/\": missing ']' in host"},
  };
  for (const auto& c : cases) {
    auto u = ParseUrl(c.text);
    ASSERT_FALSE(u) << c.text;
    EXPECT_EQ(u.error().Message(), c.error);
  }
}

TEST(UrlTest, CapitalSchemeDoubledByTheBaseRuleStillParses) {
  // "https://" put in front of "HTTPS://h" gives a host of "HTTPS" and an empty port; the request
  // then fails when dialling, not here.
  auto u = ParseUrl("https://HTTPS://h/api/v1/config");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->host, "HTTPS");
  EXPECT_EQ(u->HostPort(), "HTTPS:443");
}

TEST(UrlTest, ResolvesRedirectLocations) {
  auto base = ParseUrl("https://h.example/a/b/c?q=1");
  ASSERT_TRUE(base);
  struct Case {
    const char* ref;
    const char* want;
  } cases[] = {
      {"/x", "https://h.example/x"},         {"d", "https://h.example/a/b/d"},
      {"../d?z", "https://h.example/a/d?z"}, {"//other:8443/p", "https://other:8443/p"},
      {"http://x/y/../z", "http://x/z"},     {"?only", "https://h.example/a/b/c?only"},
      {"mailto:ops", "mailto:ops"},
  };
  for (const auto& c : cases) {
    auto r = ResolveReference(*base, c.ref);
    ASSERT_TRUE(r) << c.ref;
    EXPECT_EQ(r->String(), c.want) << c.ref;
  }
}

TEST(UrlTest, WritesAUrlOutAsItReadsBack) {
  // "//" goes only before an authority: after the scheme of a URL without one it would make the
  // path's first segment a host. User information is written escaped, as it was read.
  for (const char* text : {"mailto:ops", "urn:isbn:0451", "https://u:p@h.example:8443/a?q",
                           "//h.example/p", "/a/b?c", "x:/p", "http://a%40b%3A:p%00%2F%25%C3%A9@h/",
                           "http://u!$&'()*+,;=-._~:@h", "https:////u:p", "////u"}) {
    auto u = ParseUrl(text);
    ASSERT_TRUE(u) << text;
    EXPECT_EQ(u->String(), text);
  }
}

TEST(UrlTest, RecognisesIpLiterals) {
  EXPECT_TRUE(IsIpLiteral("127.0.0.1"));
  EXPECT_TRUE(IsIpLiteral("::1"));
  EXPECT_TRUE(IsIpLiteral("fe80::1%eth0"));
  EXPECT_FALSE(IsIpLiteral("256.0.0.1"));
  EXPECT_FALSE(IsIpLiteral("1.2.3"));
  EXPECT_FALSE(IsIpLiteral("localhost"));
  EXPECT_FALSE(IsIpLiteral("cafe"));
}

}  // namespace
}  // namespace orv::net
