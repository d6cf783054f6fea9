// Shared by the root tests: why they cannot run here (empty when they can), set once by the
// program's main before any test starts.
#pragma once

#include <string>

#define ORV_REQUIRE_ROOT()                              \
  do {                                                  \
    if (!::orv::testing::rootSkipReason().empty()) {    \
      GTEST_SKIP() << ::orv::testing::rootSkipReason(); \
    }                                                   \
  } while (0)

namespace orv::testing {
std::string& rootSkipReason();
}  // namespace orv::testing
