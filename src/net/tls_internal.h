// Internal to net: TLS for clients and servers. Client contexts require TLS 1.2 or newer and verify
// the server's chain against the system's roots (or a given root file) and its name, unless
// verification is switched off. Verification failures are turned into readable texts such as
// "tls: failed to verify certificate: x509: certificate signed by unknown authority".
// Contexts are shared read-only by the connections built on them.
#pragma once

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "net/io_internal.h"

namespace orv::net {

namespace ssl = boost::asio::ssl;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

[[nodiscard]] Result<std::shared_ptr<ssl::context>> NewClientTlsContext(
    bool insecure, const std::string& rootCAFile);
[[nodiscard]] Result<std::shared_ptr<ssl::context>> NewServerTlsContext(const std::string& certFile,
                                                                        const std::string& keyFile);

// Makes the operating system's trust decide on the context's connections (platform file): on
// Linux the system's CA bundle is loaded into the context's store; on Windows each server's chain
// is verified by Windows' own chain engine and SSL policy (with the server's name) instead of
// OpenSSL's store, so exactly what Windows trusts is trusted.
[[nodiscard]] Error LoadSystemRoots(ssl::context& ctx);

// What the verification of one connection found, filled by its verify callback.
struct VerifyResult {
  int error = 0;  // X509_V_OK when nothing failed
  std::string host;
  std::vector<std::string> dnsNames;  // of the leaf certificate, for a name mismatch
  std::vector<std::string> ipAddresses;
};

// Lets OpenSSL read as much as has arrived in one go and keep its record buffers for the
// connection's life (Asio's default returns them to the heap whenever they empty, which costs two
// allocations per record on a busy connection). For every TLS stream, client or server.
void TuneTlsStream(TlsStream& stream);

// Sets SNI (for names), the host-name or IP check and the verify callback on a client stream, and
// tunes it (TuneTlsStream).
[[nodiscard]] Error PrepareClientStream(TlsStream& stream, const std::string& host, bool insecure,
                                        const std::shared_ptr<VerifyResult>& result);

// The text of a failed client handshake.
std::string TlsHandshakeErrorText(const error_code& ec, const VerifyResult& result);

}  // namespace orv::net
