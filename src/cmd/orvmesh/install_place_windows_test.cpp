// The Windows headers need windows.h before them: the order below is kept as written.
// clang-format off
#include <gtest/gtest.h>

#include "cmd/orvmesh/install_place_windows.h"
// clang-format on

namespace orvmesh {
namespace {

// The judgement of owners and access rules, on the rules Windows gives the usual places. Wine keeps
// no access lists on files, so the rules are given as SDDL texts here.
TEST(InstallPlaceWindowsTest, WhoMayChangeAPlace) {
  constexpr const char* kInstaller =
      "S-1-5-80-956008885-3418522649-1831038044-1849952153-2271478464";
  const std::string programFiles =
      std::string("O:") + kInstaller + "D:P(A;;FA;;;" + kInstaller + ")(A;CIIO;GA;;;" + kInstaller +
      ")(A;;0x1301bf;;;SY)(A;OICIIO;GA;;;SY)(A;;0x1301bf;;;BA)(A;OICIIO;GA;;;BA)"
      "(A;;0x1200a9;;;BU)(A;OICIIO;GXGR;;;BU)(A;OICIIO;GA;;;CO)";
  const struct {
    const char* name;
    std::string sddl;
    PlaceRole role;
    std::string want;
  } cases[] = {
      {"Program Files", programFiles, PlaceRole::Above, ""},
      {"a folder the setup made there", "O:BAD:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;0x1200a9;;;BU)",
       PlaceRole::Folder, ""},
      {"the program in it", "O:BAD:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;0x1200a9;;;BU)",
       PlaceRole::File, ""},
      // The system drive's root lets every signed-in user make folders and passes on rules for
      // what they make: harmless above, not for a folder made in it.
      {"the system drive's root, above",
       "O:SYD:PAI(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICIIO;GA;;;CO)(A;OICI;0x1200a9;;;BU)"
       "(A;CI;LC;;;AU)(A;OIIO;SDGXGWGR;;;AU)",
       PlaceRole::Above, ""},
      {"C:\\orvmesh made by an administrator",
       "O:BAD:AI(A;ID;FA;;;BA)(A;ID;FA;;;SY)(A;OICIIOID;GA;;;CO)(A;ID;0x1200a9;;;BU)"
       "(A;OICIID;0x1301bf;;;AU)",
       PlaceRole::Folder, "Authenticated Users may change it"},
      {"a folder users may add to", "O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200ab;;;BU)",
       PlaceRole::Folder, "Users may change it"},
      {"…which is harmless above", "O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200ab;;;BU)",
       PlaceRole::Above, ""},
      {"a folder above whose entries users may remove",
       "O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200e9;;;BU)", PlaceRole::Above,
       "Users may change it"},
      {"a program everyone may write", "O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FW;;;WD)",
       PlaceRole::File, "Everyone may change it"},
      {"a program signed-in users may append to",
       "O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x120089;;;IU)(A;;0x4;;;IU)", PlaceRole::File,
       "INTERACTIVE may change it"},
      {"rules a user may change", "O:BAD:P(A;;FA;;;SY)(A;;WD;;;S-1-5-21-1-2-3-1001)",
       PlaceRole::Above, "the user S-1-5-21-1-2-3-1001 may change it"},
      {"owned by a user", "O:S-1-5-21-1-2-3-1001D:P(A;;FA;;;SY)(A;;FA;;;BA)", PlaceRole::File,
       "it belongs to the user S-1-5-21-1-2-3-1001"},
      {"owned by the system", "O:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)", PlaceRole::File, ""},
      {"a user's rights that are only passed on to what is made inside",
       "O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;OICIIO;FA;;;BU)", PlaceRole::Folder, ""},
      {"a denial is not a grant", "O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(D;;FA;;;BU)", PlaceRole::Folder,
       ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(judgeSddl(c.sddl, c.role), c.want) << c.name << ": " << c.sddl;
  }
}

}  // namespace
}  // namespace orvmesh
