// The watch on a peer's WebSocket frame lengths (LengthGuard), fed the byte stream in pieces of
// random sizes: the first byte seeds the pieces and says whether the stream opens with the HTTP
// answer. Whatever the pieces, the stream comes out the same and the verdict is the same; the
// guard changes nothing but the one length it clears (eight bytes, to zero).
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "net/ws_frame.h"

using namespace orv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  bool headFirst = data[0] & 1;
  std::vector<uint8_t> in(data + 1, data + size);

  std::vector<uint8_t> whole = in;
  net::LengthGuard g1(headFirst);
  g1.Scan(whole.data(), whole.size());

  std::vector<uint8_t> cut = in;
  net::LengthGuard g2(headFirst);
  orv::fuzz::Pieces pieces(data[0] >> 1, 4096);
  for (size_t at = 0; at < cut.size();) {
    size_t n = std::min(pieces.Next(), cut.size() - at);
    g2.Scan(cut.data() + at, n);
    at += n;
  }
  g2.Scan(cut.data() + cut.size(), 0);

  FUZZ_CHECK(whole == cut);
  FUZZ_CHECK(g1.Tripped() == g2.Tripped());
  size_t changed = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    if (whole[i] != in[i]) {
      FUZZ_CHECK(whole[i] == 0);
      ++changed;
    }
  }
  FUZZ_CHECK(changed <= 8);
  if (changed > 0) FUZZ_CHECK(g1.Tripped());
  return 0;
}
