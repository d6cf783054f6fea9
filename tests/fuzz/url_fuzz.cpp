// URL parsing: a URL that parses is written out again as a text that parses to the same parts, the
// derived forms never fail, and a reference resolved against it (when it could be a request's
// address) parses again when written out.
#include <string>

#include "fuzz_check.h"
#include "net/url.h"

using namespace orv;

namespace {

void checkSame(const net::Url& a, const net::Url& b) {
  FUZZ_CHECK(a.scheme == b.scheme);
  FUZZ_CHECK(a.hasUserInfo == b.hasUserInfo);
  FUZZ_CHECK(a.user == b.user);
  FUZZ_CHECK(a.hasPassword == b.hasPassword);
  FUZZ_CHECK(a.password == b.password);
  FUZZ_CHECK(a.host == b.host);
  FUZZ_CHECK(a.port == b.port);
  FUZZ_CHECK(a.path == b.path);
  FUZZ_CHECK(a.hasQuery == b.hasQuery);
  FUZZ_CHECK(a.rawQuery == b.rawQuery);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = orv::fuzz::SplitParts(orv::fuzz::AsText(data, size), 2);
  auto u = net::ParseUrl(parts[0]);
  (void)net::WithoutUserInfo(parts[0]);
  (void)net::IsIpLiteral(parts[0]);
  if (!u) return 0;
  (void)u->EffectivePort();
  (void)u->HostPort();
  (void)u->Target();
  (void)net::QuoteUrlForError(*u);
  if (u->hasPassword) FUZZ_CHECK(u->String(true).find(":***@") != std::string::npos);

  std::string text = u->String();
  auto again = net::ParseUrl(text);
  FUZZ_CHECK(again.has_value());
  checkSame(*u, *again);
  FUZZ_CHECK(again->String() == text);

  // A redirect's base is the address of a request: it has a scheme and a host.
  if (u->scheme.empty() || u->host.empty()) return 0;
  auto r = net::ResolveReference(*u, parts[1]);
  if (r) {
    auto back = net::ParseUrl(r->String());
    FUZZ_CHECK(back.has_value());
    checkSame(*r, *back);
  }
  return 0;
}
