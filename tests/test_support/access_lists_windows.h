// Whether this system keeps the access list a program gives a new file. Windows does; Wine maps it
// to Unix permission bits and reads back rules of its own making, so tests that read access lists
// back skip there (and say so).
#pragma once

#include <string>

#include "base/fileio.h"
#include "base/win32.h"

namespace orv::testing {

inline bool KeepsAccessLists(const std::string& dir) {
  auto rules = MakeSecurityDescriptor("D:P(A;;FA;;;SY)(A;;FA;;;BA)");
  if (!rules) return false;
  std::string probe = JoinPath(dir, "access-list-probe");
  SECURITY_ATTRIBUTES sa{sizeof sa, rules->get(), FALSE};
  UniqueHandle h(CreateFileW(Widen(probe).c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return false;
  h.reset();
  auto back = ReadSecurity(probe);
  bool kept = back && DaclMatches(*back, *rules);
  (void)RemoveFile(probe);
  return kept;
}

}  // namespace orv::testing
