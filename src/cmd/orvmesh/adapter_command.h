// The install-adapter command: lists the installed virtual adapters, or installs one more when
// there are none or -add was given. Runs on the main thread.
#pragma once

#include <functional>
#include <vector>

#include "base/error.h"
#include "client/tuntap/tuntap.h"
#include "cmd/orvmesh/frontend.h"

namespace orvmesh {

using ListAdaptersFn = std::function<orv::Result<std::vector<orv::tuntap::Adapter>>()>;
using InstallAdapterFn = std::function<orv::Result<orv::tuntap::Adapter>()>;

// cmdInstallAdapter with the listing and the installation passed in.
[[nodiscard]] orv::Error installAdapter(bool add, Io io, const ListAdaptersFn& list,
                                        const InstallAdapterFn& install);

}  // namespace orvmesh
