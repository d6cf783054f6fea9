// Test certificates made at run time: a throwaway CA and server certificates it signs (or that
// sign themselves), written as PEM files for the server and the client's root file. For tests only.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace orv::net::testing {

struct CertSpec {
  std::vector<std::string> dnsNames = {"localhost"};
  std::vector<std::string> ipAddresses = {"127.0.0.1", "::1"};
  bool expired = false;     // valid only in the past
  bool selfSigned = false;  // not signed by the test CA
};

struct CertFiles {
  std::string caFile;  // the test CA (PEM)
  std::string certFile;
  std::string keyFile;
};

// Writes ca.pem, <name>.pem and <name>.key into dir. The CA is the same for every call in a
// process, so one root file trusts every certificate made here (except self-signed ones).
[[nodiscard]] Result<CertFiles> WriteTestCerts(const std::string& dir, const std::string& name,
                                               const CertSpec& spec = {});

}  // namespace orv::net::testing
