// Internal to net (Windows): the two chain-engine calls of the server-certificate check, held in
// one replaceable place so that tests can see what the check asks of Windows. Replaced only by
// tests, before their connections start and after they end; read on the runtime threads.
// Include after OpenSSL's headers: wincrypt.h defines names they use.
#pragma once

#include <wincrypt.h>
#include <windows.h>

namespace orv::net {

struct ChainCalls {
  decltype(&CertCreateCertificateChainEngine) createEngine = CertCreateCertificateChainEngine;
  decltype(&CertGetCertificateChain) getChain = CertGetCertificateChain;
};
ChainCalls& chainCalls();

}  // namespace orv::net
