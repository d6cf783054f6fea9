// Under Wine: the client trusts what the Windows chain engine trusts, with the test CA placed in
// the machine's ROOT store for the length of a test.
// The Windows headers need windows.h before them: the order below is kept as written.
// clang-format off
#define CERT_CHAIN_PARA_HAS_EXTRA_FIELDS
#include <gtest/gtest.h>

#include "base/fileio.h"
#include "net/http.h"
#include "net/server.h"
#include "net/testing/test_certs.h"
#include "test_support/tempdir.h"

#include "base/win32.h"

#include <windows.h>
#include <wincrypt.h>
#include "net/tls_chain_windows.h"
// clang-format on

namespace orv::net {
namespace {

using testing::CertSpec;
using testing::WriteTestCerts;

// The test CA in the machine's ROOT store until destroyed.
class trustedRoot {
 public:
  explicit trustedRoot(const std::string& caFile) {
    auto pem = ReadFile(caFile);
    EXPECT_TRUE(pem);
    DWORD n = 0;
    if (!pem || !CryptStringToBinaryA(pem->data(), static_cast<DWORD>(pem->size()),
                                      CRYPT_STRING_BASE64HEADER, nullptr, &n, nullptr, nullptr)) {
      ADD_FAILURE() << "the CA file does not decode";
      return;
    }
    std::vector<BYTE> der(n);
    CryptStringToBinaryA(pem->data(), static_cast<DWORD>(pem->size()), CRYPT_STRING_BASE64HEADER,
                         der.data(), &n, nullptr, nullptr);
    store_ =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
    EXPECT_NE(store_, nullptr);
    if (!store_) return;
    EXPECT_TRUE(CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, der.data(), n,
                                                 CERT_STORE_ADD_REPLACE_EXISTING, &cert_));
  }
  // Whether a chain engine made now takes the CA for a trusted root. Windows reads its stores
  // afresh; Wine keeps the roots it loaded when the program started.
  bool SeenByChainEngines() const {
    if (!cert_) return false;
    HCERTCHAINENGINE engine = nullptr;
    CERT_CHAIN_ENGINE_CONFIG config{};
    config.cbSize = offsetof(CERT_CHAIN_ENGINE_CONFIG, hExclusiveRoot);  // the size Wine takes
    if (!CertCreateCertificateChainEngine(&config, &engine)) return false;
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    bool trusted =
        CertGetCertificateChain(engine, cert_, nullptr, nullptr, &para, 0, nullptr, &chain) &&
        (chain->TrustStatus.dwErrorStatus &
         (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN)) == 0;
    if (chain) CertFreeCertificateChain(chain);
    CertFreeCertificateChainEngine(engine);
    return trusted;
  }
  ~trustedRoot() {
    if (cert_) CertDeleteCertificateFromStore(cert_);  // frees the context too
    if (store_) CertCloseStore(store_, 0);
  }

 private:
  HCERTSTORE store_ = nullptr;
  PCCERT_CONTEXT cert_ = nullptr;
};

std::unique_ptr<HttpServer> serve(const testing::CertFiles& f) {
  auto s = HttpServer::Start({.certFile = f.certFile, .keyFile = f.keyFile}, [](ServerRequest&) {
    return ServerResponse{200, {}, "ok"};
  });
  EXPECT_TRUE(s) << s.error().Message();
  return std::move(*s);
}

TEST(TlsWindowsTrustTest, TrustsWhatWindowsTrusts) {
  TempDir dir;
  auto good = WriteTestCerts(dir.path(), "good");
  auto otherName = WriteTestCerts(
      dir.path(), "other", {.dnsNames = {"other.example", "www.other.example"}, .ipAddresses = {}});
  auto noAddress = WriteTestCerts(dir.path(), "noip", {.ipAddresses = {}});
  auto expired = WriteTestCerts(dir.path(), "expired", {.expired = true});
  auto selfSigned = WriteTestCerts(dir.path(), "self", {.selfSigned = true});
  ASSERT_TRUE(good && otherName && noAddress && expired && selfSigned);
  auto goodServer = serve(*good);
  auto otherServer = serve(*otherName);
  auto noAddressServer = serve(*noAddress);
  auto expiredServer = serve(*expired);
  auto selfServer = serve(*selfSigned);

  HttpOptions o;
  o.proxy = ProxyConfig{};
  auto client = HttpClient::New(o);  // no root file: the system decides
  ASSERT_TRUE(client);
  auto get = [&](const std::string& url) {
    auto r = (*client)->Do(Context::Background(), {"GET", url});
    return r ? std::string("ok") : r.error().Message();
  };
  auto at = [](const std::unique_ptr<HttpServer>& s, const std::string& host) {
    return "https://" + host + ":" + std::to_string(s->Port()) + "/";
  };
  const std::string refused = "tls: failed to verify certificate: x509: ";

  // The test CA is not among the roots yet.
  EXPECT_EQ(get(at(goodServer, "localhost")), "Get \"" + at(goodServer, "localhost") +
                                                  "\": " + refused +
                                                  "certificate signed by unknown authority");
  {
    trustedRoot root(good->caFile);
    if (!root.SeenByChainEngines()) {
      GTEST_SKIP() << "this system's chain engine does not see a root added while the program "
                      "runs (Wine); the refusals above and in the other TLS tests still ran";
    }
    const struct {
      std::string url, want;
    } cases[] = {
        {at(goodServer, "localhost"), "ok"},
        {at(goodServer, "127.0.0.1"), "ok"},
        {at(otherServer, "localhost"),
         refused + "certificate is valid for other.example, www.other.example, not localhost"},
        {at(noAddressServer, "127.0.0.1"),
         refused + "certificate is not valid for any names, but wanted to match 127.0.0.1"},
        {at(expiredServer, "localhost"), refused + "certificate has expired or is not yet valid"},
        {at(selfServer, "localhost"), refused + "certificate signed by unknown authority"},
    };
    for (const auto& c : cases) {
      std::string got = get(c.url);
      EXPECT_EQ(got, c.want == "ok" ? c.want : "Get \"" + c.url + "\": " + c.want) << c.url;
    }
  }
  // Gone from the store, refused again: nothing was copied from the store once and kept.
  auto fresh = HttpClient::New(o);
  ASSERT_TRUE(fresh);
  auto r = (*fresh)->Do(Context::Background(), {"GET", at(goodServer, "localhost")});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("certificate signed by unknown authority"), std::string::npos)
      << r.error().Message();
}

// What the check asked of the chain engine, seen through stand-ins that pass every call on.
struct chainRequests {
  static inline HCERTCHAINENGINE engine = nullptr;
  static inline DWORD engineLimit = 0;
  static inline HCERTCHAINENGINE usedEngine = nullptr;
  static inline DWORD paraSize = 0, paraLimit = 0, flags = 0;
  static inline int chains = 0;

  static BOOL WINAPI createEngine(PCERT_CHAIN_ENGINE_CONFIG config, HCERTCHAINENGINE* out) {
    engineLimit = config->dwUrlRetrievalTimeout;
    BOOL ok = CertCreateCertificateChainEngine(config, out);
    engine = ok ? *out : nullptr;
    return ok;
  }
  static BOOL WINAPI getChain(HCERTCHAINENGINE e, PCCERT_CONTEXT cert, LPFILETIME time,
                              HCERTSTORE extra, PCERT_CHAIN_PARA para, DWORD f, LPVOID reserved,
                              PCCERT_CHAIN_CONTEXT* out) {
    ++chains;
    usedEngine = e;
    paraSize = para->cbSize;
    paraLimit = para->cbSize >= offsetof(CERT_CHAIN_PARA, dwUrlRetrievalTimeout) + sizeof(DWORD)
                    ? para->dwUrlRetrievalTimeout
                    : 0;
    flags = f;
    return CertGetCertificateChain(e, cert, time, extra, para, f, reserved, out);
  }
};

// The check runs inside the handshake on the thread every connection of the client shares: each
// network fetch of the chain engine has a limit well inside the handshake's own 15 seconds
// (Windows' default is 15 seconds a fetch, several fetches a chain). Wine fetches no missing
// issuer, so a slow fetch cannot be staged here; what Windows is asked for is checked instead.
TEST(TlsWindowsTrustTest, ChainFetchesHaveATimeLimit) {
  TempDir dir;
  auto certs = WriteTestCerts(dir.path(), "limits");
  ASSERT_TRUE(certs);
  auto server = serve(*certs);
  chainRequests::chains = 0;
  ChainCalls saved = chainCalls();
  chainCalls() = ChainCalls{chainRequests::createEngine, chainRequests::getChain};
  HttpOptions o;
  o.proxy = ProxyConfig{};
  auto client = HttpClient::New(o);
  ASSERT_TRUE(client);
  auto r = (*client)->Do(Context::Background(),
                         {"GET", "https://localhost:" + std::to_string(server->Port()) + "/"});
  client->reset();
  chainCalls() = saved;
  ASSERT_FALSE(r);  // the test CA is not trusted; the chain was built all the same
  ASSERT_EQ(chainRequests::chains, 1);
  EXPECT_NE(chainRequests::engine, nullptr);
  EXPECT_EQ(chainRequests::usedEngine, chainRequests::engine);
  EXPECT_GT(chainRequests::engineLimit, 0u);
  EXPECT_LE(chainRequests::engineLimit, 5000u);
  EXPECT_EQ(chainRequests::paraSize, sizeof(CERT_CHAIN_PARA));
  EXPECT_GT(chainRequests::paraLimit, 0u);
  EXPECT_LE(chainRequests::paraLimit, 5000u);
  EXPECT_TRUE(chainRequests::flags & CERT_CHAIN_REVOCATION_ACCUMULATIVE_TIMEOUT);
}

}  // namespace
}  // namespace orv::net
