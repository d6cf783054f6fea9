#include "net/io_internal.h"

namespace orv::net {

void PrepareListener(tcp::acceptor&) {}

}  // namespace orv::net
