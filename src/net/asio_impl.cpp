// The compiled parts of Asio and Beast, built once for the module (separate compilation).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
// Beast's random generator for masking keys and handshake nonces repeats itself after a few
// draws: its definition is left out here, and ws_frame.cpp defines make_prng over OpenSSL's.
// (This is the include guard of Beast's websocket/detail/prng.ipp.)
#define BOOST_BEAST_WEBSOCKET_DETAIL_PRNG_IPP
#include <boost/beast/src.hpp>
