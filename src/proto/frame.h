// The Ethernet frames the relay carries, in bytes (no frame check sequence): at least a header,
// at most a full frame with a VLAN tag. The client and the server each drop what falls outside.
#pragma once

#include <cstddef>

namespace orv::proto {

inline constexpr std::size_t kMinFrame = 14;
inline constexpr std::size_t kMaxFrame = 1518;

}  // namespace orv::proto
