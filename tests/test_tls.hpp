// A throw-away certificate authority for HTTPS tests: a CA certificate and a
// server certificate it signed, valid for 127.0.0.1, ::1 and localhost, made
// fresh with libcrypto so no key material lives in the repository.
#pragma once

#include <string>

#include "error.hpp"

namespace vaultmere::testing {

struct TestCertificates {
  std::string ca_file;    // PEM; point SSL_CERT_FILE here to trust the server
  std::string cert_file;  // PEM server certificate
  std::string key_file;   // PEM server private key, unencrypted
};

// Writes "ca.pem", "server.pem" and "server-key.pem" into the existing folder `dir`.
[[nodiscard]] Result<TestCertificates> makeTestCertificates(const std::string& dir);

}  // namespace vaultmere::testing
