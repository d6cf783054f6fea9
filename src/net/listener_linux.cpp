#include "net/io_internal.h"

namespace orv::net {

void PrepareListener(tcp::acceptor& acceptor) {
  error_code ec;
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
}

}  // namespace orv::net
