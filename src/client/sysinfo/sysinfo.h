// The machine's facts for the control server: the operating system's name, physical memory and
// processor load. Collect never fails: a fact that cannot be read is left 0 or given its default,
// and the record's encoding then leaves it out.
//
// Thread safety: Collect may be called from any task. The processor load is measured over the
// interval since the previous call in the whole process, whoever made it; the first call of a
// process reports 0.
#pragma once

#include "proto/proto.h"

namespace orv::sysinfo {

proto::SysInfo Collect();

}  // namespace orv::sysinfo
