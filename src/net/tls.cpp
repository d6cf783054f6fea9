#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/text.h"
#include "net/tls_internal.h"
#include "net/url.h"

namespace orv::net {

namespace {

std::string opensslErrorText() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(e);
  return reason ? reason : fmt::format("error {:#x}", e);
}

void collectNames(X509* cert, VerifyResult& r) {
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS) {
      const ASN1_STRING* s = n->d.dNSName;
      r.dnsNames.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                              static_cast<size_t>(ASN1_STRING_length(s)));
    } else if (n->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* s = n->d.iPAddress;
      const unsigned char* d = ASN1_STRING_get0_data(s);
      int len = ASN1_STRING_length(s);
      if (len == 4) {
        asio::ip::address_v4::bytes_type b;
        std::copy(d, d + 4, b.begin());
        r.ipAddresses.push_back(asio::ip::address_v4(b).to_string());
      } else if (len == 16) {
        asio::ip::address_v6::bytes_type b;
        std::copy(d, d + 16, b.begin());
        r.ipAddresses.push_back(asio::ip::address_v6(b).to_string());
      }
    }
  }
  GENERAL_NAMES_free(names);
}

std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += v[i];
  }
  return out;
}

std::string verifyText(const VerifyResult& r) {
  switch (r.error) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return "x509: certificate signed by unknown authority";
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "x509: certificate has expired or is not yet valid";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: {
      const auto& names = IsIpLiteral(r.host) ? r.ipAddresses : r.dnsNames;
      if (names.empty()) {
        return fmt::format("x509: certificate is not valid for any names, but wanted to match {}",
                           r.host);
      }
      return fmt::format("x509: certificate is valid for {}, not {}", join(names), r.host);
    }
    default:
      return std::string("x509: ") + X509_verify_cert_error_string(r.error);
  }
}

void baseClientSetup(SSL_CTX* c) {
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_options(c, SSL_OP_NO_COMPRESSION);
  // HTTP/1.1 only: the WebSocket upgrade needs it, and nothing here speaks HTTP/2.
  static const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(c, alpn, sizeof alpn);
}

}  // namespace

Result<std::shared_ptr<ssl::context>> NewClientTlsContext(bool insecure,
                                                          const std::string& rootCAFile) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  baseClientSetup(ctx->native_handle());
  if (insecure) return ctx;
  if (!rootCAFile.empty()) {
    ERR_clear_error();
    if (SSL_CTX_load_verify_locations(ctx->native_handle(), rootCAFile.c_str(), nullptr) != 1) {
      return Fail(Error::New(fmt::format("loading the root certificates from {}: {}", rootCAFile,
                                         opensslErrorText())));
    }
    return ctx;
  }
  if (Error e = LoadSystemRoots(*ctx))
    return Fail(Wrap(e, "loading the system's root certificates"));
  return ctx;
}

Result<std::shared_ptr<ssl::context>> NewServerTlsContext(const std::string& certFile,
                                                          const std::string& keyFile) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* c = ctx->native_handle();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_options(c, SSL_OP_NO_COMPRESSION);
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(c, certFile.c_str()) != 1) {
    return Fail(
        Error::New(fmt::format("loading the certificate {}: {}", certFile, opensslErrorText())));
  }
  if (SSL_CTX_use_PrivateKey_file(c, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    return Fail(Error::New(fmt::format("loading the key {}: {}", keyFile, opensslErrorText())));
  }
  if (SSL_CTX_check_private_key(c) != 1) {
    return Fail(
        Error::New(fmt::format("the key {} does not match the certificate {}", keyFile, certFile)));
  }
  return ctx;
}

void TuneTlsStream(TlsStream& stream) {
  SSL* s = stream.native_handle();
  SSL_clear_mode(s, SSL_MODE_RELEASE_BUFFERS);
  SSL_set_read_ahead(s, 1);
}

Error PrepareClientStream(TlsStream& stream, const std::string& host, bool insecure,
                          const std::shared_ptr<VerifyResult>& result) {
  TuneTlsStream(stream);
  SSL* s = stream.native_handle();
  result->host = host;
  bool ip = IsIpLiteral(host);
  // Servers are told the name they are reached by; IP addresses are not sent (RFC 6066).
  if (!ip && !host.empty() && SSL_set_tlsext_host_name(s, host.c_str()) != 1) {
    return Error::New("tls: cannot set the server name: " + opensslErrorText());
  }
  if (insecure) {
    stream.set_verify_mode(ssl::verify_none);
    return Error();
  }
  stream.set_verify_mode(ssl::verify_peer);
  X509_VERIFY_PARAM* param = SSL_get0_param(s);
  if (ip) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
      return Error::New("tls: cannot check the address " + host);
    }
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(s, host.c_str()) != 1)
      return Error::New("tls: cannot check the name " + host);
  }
  stream.set_verify_callback([result](bool preverified, ssl::verify_context& vc) {
    if (!preverified && result->error == X509_V_OK) {
      X509_STORE_CTX* sc = vc.native_handle();
      result->error = X509_STORE_CTX_get_error(sc);
      if (result->error == X509_V_ERR_HOSTNAME_MISMATCH ||
          result->error == X509_V_ERR_IP_ADDRESS_MISMATCH) {
        if (X509* cert = X509_STORE_CTX_get_current_cert(sc)) collectNames(cert, *result);
      }
    }
    return preverified;
  });
  return Error();
}

std::string TlsHandshakeErrorText(const error_code& ec, const VerifyResult& result) {
  if (ec == beast::error::timeout) return "net/http: TLS handshake timeout";
  if (result.error != X509_V_OK) return "tls: failed to verify certificate: " + verifyText(result);
  if (ec.category() == asio::error::get_ssl_category()) {
    int reason = ERR_GET_REASON(static_cast<unsigned long>(ec.value()));
    if (reason == SSL_R_WRONG_VERSION_NUMBER || reason == SSL_R_PACKET_LENGTH_TOO_LONG ||
        reason == SSL_R_HTTP_REQUEST) {
      return "tls: first record does not look like a TLS handshake";
    }
    std::string m = ec.message();
    return "tls: " + m;
  }
  return IoErrorText(ec);
}

}  // namespace orv::net
