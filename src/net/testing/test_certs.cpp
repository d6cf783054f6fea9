#include "net/testing/test_certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>
#include <mutex>

#include "base/u8path.h"

namespace orv::net::testing {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

Key newKey() { return Key(EVP_EC_gen("P-256")); }

void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext) {
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
}

Cert makeCert(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, bool ca,
              const std::string& san, bool expired) {
  static long serial = 1000;
  Cert c(X509_new());
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial++);
  if (expired) {
    X509_gmtime_adj(X509_getm_notBefore(c.get()), -3 * 24 * 3600L);
    X509_gmtime_adj(X509_getm_notAfter(c.get()), -2 * 24 * 3600L);
  } else {
    X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600L);
    X509_gmtime_adj(X509_getm_notAfter(c.get()), 30 * 24 * 3600L);
  }
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* iss = issuer ? issuer : c.get();
  X509_set_issuer_name(c.get(), X509_get_subject_name(iss));
  if (ca) {
    addExt(c.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
    addExt(c.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(c.get(), iss, NID_basic_constraints, "CA:FALSE");
    if (!san.empty()) addExt(c.get(), iss, NID_subject_alt_name, san);
    addExt(c.get(), iss, NID_ext_key_usage, "serverAuth");
  }
  X509_sign(c.get(), issuerKey ? issuerKey : key, EVP_sha256());
  return c;
}

std::string certPem(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c);
  char* data;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

std::string keyPem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

Error writeText(const std::string& path, const std::string& text) {
  std::ofstream f(PathFromUtf8(path), std::ios::binary | std::ios::trunc);
  f << text;
  f.close();
  if (!f) return Error::New("cannot write " + path);
  return Error();
}

struct Ca {
  Key key;
  Cert cert;
};

Ca& testCa() {
  static Ca* ca = [] {
    auto* c = new Ca();
    c->key = newKey();
    c->cert = makeCert("orvmesh test CA", c->key.get(), nullptr, nullptr, true, "", false);
    return c;
  }();
  return *ca;
}

std::mutex mu;

}  // namespace

Result<CertFiles> WriteTestCerts(const std::string& dir, const std::string& name,
                                 const CertSpec& spec) {
  std::lock_guard lk(mu);
  Ca& ca = testCa();
  Key key = newKey();
  std::string san;
  for (const auto& d : spec.dnsNames) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : spec.ipAddresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  Cert cert = spec.selfSigned ? makeCert("orvmesh test server", key.get(), nullptr, nullptr, false,
                                         san, spec.expired)
                              : makeCert("orvmesh test server", key.get(), ca.cert.get(),
                                         ca.key.get(), false, san, spec.expired);
  CertFiles files{dir + "/ca.pem", dir + "/" + name + ".pem", dir + "/" + name + ".key"};
  if (Error e = writeText(files.caFile, certPem(ca.cert.get()))) return Fail(e);
  if (Error e = writeText(files.certFile, certPem(cert.get()))) return Fail(e);
  if (Error e = writeText(files.keyFile, keyPem(key.get()))) return Fail(e);
  return files;
}

}  // namespace orv::net::testing
