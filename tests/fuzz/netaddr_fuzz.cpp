// Addresses, prefixes and hardware addresses: what parses is written out as a text that parses to
// the same value, and the overlap test is symmetric.
#include <string>

#include "base/netaddr.h"
#include "fuzz_check.h"

using namespace orv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = orv::fuzz::SplitParts(orv::fuzz::AsText(data, size), 2);
  for (std::string_view text : parts) {
    if (auto ip = ParseIP(text)) {
      auto again = ParseIP(ip->String());
      FUZZ_CHECK(again.has_value() && *again == *ip);
    }
    if (auto p = ParsePrefix(text)) {
      FUZZ_CHECK(p->Valid());
      auto again = ParsePrefix(p->String());
      FUZZ_CHECK(again.has_value() && *again == *p);
      auto masked = ParsePrefix(p->MaskedString());
      FUZZ_CHECK(masked.has_value() && masked->addr == p->Network() && masked->bits == p->bits);
      FUZZ_CHECK(p->Overlaps(*masked));
      if (p->addr.v4) (void)p->Netmask();
    }
    if (auto mac = ParseMAC(text)) {
      auto again = ParseMAC(FormatMAC(*mac));
      FUZZ_CHECK(again.has_value() && *again == *mac);
    }
  }
  auto a = ParsePrefix(parts[0]);
  auto b = ParsePrefix(parts[1]);
  if (a && b) FUZZ_CHECK(a->Overlaps(*b) == b->Overlaps(*a));
  return 0;
}
