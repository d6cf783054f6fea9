// The update offer and the version order. The input is an offer as the server sends it (the first
// JSON value of the answer), then, after NUL bytes, up to three version texts. A decoded offer
// encodes to one that decodes the same; the order of versions is a strict order: never both ways,
// never of a version against itself, transitive, and versions it finds equal order alike against
// a third.
#include <string>

#include "base/json.h"
#include "client/agent/autoupdate.h"
#include "fuzz_check.h"
#include "proto/proto.h"

using namespace orv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = orv::fuzz::SplitParts(orv::fuzz::AsText(data, size), 4);
  if (auto v = json::ParseFirst(parts[0])) {
    proto::UpdateInfo info;
    if (!proto::Decode(*v, info)) {
      auto again = proto::DecodeUpdateInfo(proto::Encode(info));
      FUZZ_CHECK(again.has_value() && *again == info);
      (void)agent::newerVersion(info.Version, "1.0.77");
    }
  }
  std::string_view a = parts[1], b = parts[2], c = parts[3];
  auto newer = [](std::string_view x, std::string_view y) { return agent::newerVersion(x, y); };
  FUZZ_CHECK(!newer(a, a));
  FUZZ_CHECK(!(newer(a, b) && newer(b, a)));
  if (newer(a, b) && newer(b, c)) FUZZ_CHECK(newer(a, c));
  if (!newer(a, b) && !newer(b, a)) {
    FUZZ_CHECK(newer(a, c) == newer(b, c));
    FUZZ_CHECK(newer(c, a) == newer(c, b));
  }
  return 0;
}
