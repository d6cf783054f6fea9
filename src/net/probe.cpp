/*
 * Walks the way to a server step by step and returns the steps gathered so far as soon as one
 * fails. The steps share one io_context, and runFor turns each asynchronous operation into a
 * blocking one with a limit. The socket opened for the connect step is moved into the TLS stream,
 * so the handshake runs over that same connection.
 */
#include "net/probe.h"

#include <openssl/bio.h>
#include <openssl/x509.h>

#include "net/io_internal.h"
#include "net/tls_internal.h"
#include "net/url.h"

namespace orv::net {

namespace {

using Steady = std::chrono::steady_clock;

// Runs the loop until its work is done, the limit passes or ctx ends (then the operations are
// cancelled by closing the socket).
void runFor(asio::io_context& io, const Context& ctx, Steady::duration limit,
            const std::function<void()>& cancel) {
  auto deadline = Steady::now() + limit;
  // A context that ran out of work in an earlier step stays stopped; without the restart the loop
  // would be skipped.
  io.restart();
  while (!io.stopped()) {
    // Short slices let the end of ctx be noticed within about 50 ms; run_for returns sooner once
    // no work is left.
    io.run_for(std::chrono::milliseconds(50));
    if (ctx.Done() || Steady::now() >= deadline) {
      cancel();
      // Drains the cancelled operations before returning, since their handlers write to the
      // caller's locals by reference. The restart covers a loop that stopped in this last slice.
      io.restart();
      io.run();
      return;
    }
  }
}

std::string certText(X509* cert) {
  if (!cert) return "no certificate";
  char subject[512];
  X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
  std::string out = std::string("subject ") + subject;
  if (BIO* bio = BIO_new(BIO_s_mem())) {
    if (ASN1_TIME_print(bio, X509_get0_notAfter(cert)) == 1) {
      char* data = nullptr;
      long n = BIO_get_mem_data(bio, &data);
      // The BIO owns these bytes and they have no terminating NUL, so they are copied by length
      // before BIO_free.
      out += ", expires " + std::string(data, static_cast<std::size_t>(n));
    }
    BIO_free(bio);
  }
  return out;
}

}  // namespace

std::vector<ProbeStep> ProbeServer(const Context& ctx, const std::string& baseURL, bool insecureTLS,
                                   Steady::duration limit) {
  std::vector<ProbeStep> steps;
  auto url = ParseUrl(baseURL);
  if (!url) {
    steps.push_back({"name resolution", url.error(), "", {}});
    return steps;
  }
  asio::io_context io;

  ProbeStep lookup{"name resolution", {}, "", {}};
  auto start = Steady::now();
  asio::ip::tcp::resolver resolver(io);
  asio::ip::tcp::resolver::results_type found;
  // The handler overwrites this; the preset makes a handler that never ran count as a failure.
  error_code rec = asio::error::timed_out;
  resolver.async_resolve(url->host, url->EffectivePort(),
                         [&](const error_code& ec, asio::ip::tcp::resolver::results_type r) {
                           rec = ec;
                           found = std::move(r);
                         });
  runFor(io, ctx, limit, [&] { resolver.cancel(); });
  lookup.took = Steady::now() - start;
  if (rec) {
    lookup.err = Error::New("lookup " + url->host + ": " + rec.message());
    steps.push_back(std::move(lookup));
    return steps;
  }
  for (const auto& e : found) {
    lookup.detail += (lookup.detail.empty() ? "" : ", ") + e.endpoint().address().to_string();
  }
  steps.push_back(std::move(lookup));

  ProbeStep connect{"TCP connect", {}, "", {}};
  asio::ip::tcp::endpoint to = found.begin()->endpoint();
  beast::tcp_stream tcp(io);
  error_code cec = asio::error::timed_out;
  start = Steady::now();
  tcp.socket().async_connect(to, [&](const error_code& ec) { cec = ec; });
  runFor(io, ctx, limit, [&] {
    error_code ignored;
    tcp.socket().close(ignored);
  });
  connect.took = Steady::now() - start;
  // An IPv6 address needs brackets to set its colons apart from the port, as in "[::1]:443".
  std::string where =
      (to.address().is_v6() ? "[" + to.address().to_string() + "]" : to.address().to_string()) +
      ":" + std::to_string(to.port());
  if (cec) {
    connect.err = Error::New("dial tcp " + where + ": " + cec.message());
    steps.push_back(std::move(connect));
    return steps;
  }
  connect.detail = where;
  steps.push_back(std::move(connect));
  if (!url->IsTls()) return steps;

  ProbeStep hello{"TLS handshake", {}, "", {}};
  auto tls = NewClientTlsContext(insecureTLS, "");
  if (!tls) {
    hello.err = tls.error();
    steps.push_back(std::move(hello));
    return steps;
  }
  // tcp is empty after the move, so the cancel below reaches the socket through the stream's
  // lowest layer.
  TlsStream stream(std::move(tcp), **tls);
  auto verify = std::make_shared<VerifyResult>();
  if (Error e = PrepareClientStream(stream, url->host, insecureTLS, verify)) {
    hello.err = e;
    steps.push_back(std::move(hello));
    return steps;
  }
  error_code hec = asio::error::timed_out;
  start = Steady::now();
  stream.async_handshake(ssl::stream_base::client, [&](const error_code& ec) { hec = ec; });
  runFor(io, ctx, limit, [&] {
    error_code ignored;
    beast::get_lowest_layer(stream).socket().close(ignored);
  });
  hello.took = Steady::now() - start;
  // Read before hec is examined, so a failed step also gets certificate text. The get1 call
  // returns a reference of its own, which X509_free releases.
  X509* cert = SSL_get1_peer_certificate(stream.native_handle());
  hello.detail = certText(cert);
  if (cert) X509_free(cert);
  if (hec) hello.err = Error::New(TlsHandshakeErrorText(hec, *verify));
  steps.push_back(std::move(hello));
  return steps;
}

}  // namespace orv::net
