// What the fuzz targets share: a check that holds in every build (assert is compiled out in the
// optimised ones) and the input's split into parts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

// Stops the run with the failed condition, so that libFuzzer saves the input that broke it.
#define FUZZ_CHECK(cond)                                                                   \
  do {                                                                                     \
    if (!(cond)) {                                                                         \
      std::fprintf(stderr, "fuzz check failed: %s at %s:%d\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                        \
    }                                                                                      \
  } while (0)

namespace orv::fuzz {

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at every NUL byte into at most `max` parts (the last takes the rest), for targets
// that take several texts.
inline std::vector<std::string_view> SplitParts(std::string_view in, size_t max) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < max) {
    size_t nul = in.find('\0');
    if (nul == std::string_view::npos) break;
    parts.push_back(in.substr(0, nul));
    in.remove_prefix(nul + 1);
  }
  parts.push_back(in);
  while (parts.size() < max) parts.emplace_back();
  return parts;
}

// Sizes of the pieces a stream arrives in, drawn from a seed so that a saved input replays the
// same way.
class Pieces {
 public:
  Pieces(uint8_t seed, size_t largest) : state_(seed * 2654435761u + 1), largest_(largest) {}
  size_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    // Mostly small pieces, now and then a large one.
    size_t limit = (state_ & 7) == 0 ? largest_ : 16;
    return 1 + (state_ >> 8) % limit;
  }

 private:
  uint32_t state_;
  size_t largest_;
};

}  // namespace orv::fuzz
