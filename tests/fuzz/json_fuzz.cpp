// The JSON reader: parsing never fails on a text it wrote itself, a parsed document written out
// again reads back the same, the first-value scanner finds the same end whatever pieces it is fed
// in, and the writer's numbers read back exactly.
#include <cmath>
#include <cstring>
#include <string>

#include "base/json.h"
#include "fuzz_check.h"

using namespace orv;

namespace {

bool scan(std::string_view text, orv::fuzz::Pieces pieces) {
  json::FirstValueScanner s;
  bool done = false;
  while (!text.empty()) {
    size_t n = std::min(pieces.Next(), text.size());
    bool d = s.Feed(text.substr(0, n));
    FUZZ_CHECK(!done || d);  // once done, always done
    done = d;
    text.remove_prefix(n);
  }
  return done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = orv::fuzz::AsText(data, size);

  auto v = json::Parse(text);
  if (v) {
    std::string again = v->dump();
    auto w = json::Parse(again);
    FUZZ_CHECK(w.has_value());
    FUZZ_CHECK(*w == *v);
    FUZZ_CHECK(w->dump() == again);
    // A complete container or string is seen to end.
    size_t first = text.find_first_not_of(" \t\r\n");
    if (first != std::string_view::npos &&
        (text[first] == '{' || text[first] == '[' || text[first] == '"')) {
      FUZZ_CHECK(scan(text, orv::fuzz::Pieces(0, 64)));
    }
  }
  auto f = json::ParseFirst(text);
  if (v) FUZZ_CHECK(f.has_value() && *f == *v);

  // The scanner's verdict does not depend on how the text is cut.
  if (size > 0) {
    json::FirstValueScanner once;
    FUZZ_CHECK(once.Feed(text) == scan(text, orv::fuzz::Pieces(data[0], 64)));
  }

  // Any text quoted by the writer reads back as itself once it is valid UTF-8 (the reader turns
  // invalid sequences into U+FFFD).
  auto q = json::Parse(json::Quote(text));
  FUZZ_CHECK(q.has_value() && q->is_string());
  if (q->get_ref<const std::string&>() != text) {
    FUZZ_CHECK(q->get_ref<const std::string&>().find("\xEF\xBF\xBD") != std::string::npos);
  }

  // The shortest forms of numbers read back as the same number.
  if (size >= 8) {
    double d;
    std::memcpy(&d, data, 8);
    if (std::isfinite(d)) {
      std::string s = json::FormatFloat64(d);
      FUZZ_CHECK(std::strtod(s.c_str(), nullptr) == d);
    }
    float f32;
    std::memcpy(&f32, data, 4);
    if (std::isfinite(f32)) {
      std::string s = json::FormatFloat32(f32);
      FUZZ_CHECK(std::strtof(s.c_str(), nullptr) == f32);
    }
  }
  return 0;
}
