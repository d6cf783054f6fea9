// Times: an RFC 3339 text that parses is written out (in each precision that keeps its fraction)
// as a text that parses to the same instant and offset; the other forms never fail.
#include <string>

#include "base/timefmt.h"
#include "fuzz_check.h"

using namespace orv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto t = ParseRFC3339(orv::fuzz::AsText(data, size));
  if (!t) return 0;
  FUZZ_CHECK(t->nsec < 1000000000);
  std::string text = FormatRFC3339(*t, Frac::NanoTrimmed);
  auto again = ParseRFC3339(text);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *t);
  FUZZ_CHECK(again->offset == t->offset);
  FUZZ_CHECK(FormatRFC3339(*again, Frac::NanoTrimmed) == text);
  auto whole = ParseRFC3339(FormatRFC3339(*t, Frac::None));
  FUZZ_CHECK(whole.has_value() && whole->sec == t->sec && whole->nsec == 0);
  (void)FormatRFC3339(*t, Frac::Millis);
  (void)FormatRFC1123(*t);
  (void)FormatDateTimeZone(*t);
  (void)FormatRFC3339(t->UTC(), Frac::NanoTrimmed);
  return 0;
}
