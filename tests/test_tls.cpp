/*
 * Builds a two-level certificate chain for HTTPS tests with OpenSSL. makeTestCertificates
 * generates two P-256 keys and has makeCertificate issue a self-signed CA certificate, then a
 * server certificate signed by the CA key. writePem then stores both certificates and the server
 * key as PEM files. Every failure becomes an Error through sslError, which reads and then clears
 * the OpenSSL error queue. The unique_ptr aliases free keys, certificates and files on every
 * return path.
 */
#include "test_tls.hpp"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>
#include <memory>

namespace vaultmere::testing {
namespace {

// These deleters let unique_ptr release libcrypto objects and FILE handles with their matching
// free functions, so early returns leak nothing.
struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct FileDeleter {
  void operator()(FILE* file) const { std::fclose(file); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

// Only the oldest queued OpenSSL code is reported, and the text stays "unknown error" when the
// queue is empty. The rest of the queue is cleared so that a later failure does not report stale
// errors.
Error sslError(const std::string& context) {
  char text[256] = "unknown error";
  if (const unsigned long code = ERR_get_error(); code != 0) {
    ERR_error_string_n(code, text, sizeof text);
  }
  ERR_clear_error();
  return Error(context + ": " + text);
}

// Builds one v3 extension from its config text, such as "critical,CA:TRUE". The context names both
// issuer and subject, which the key-identifier values need. The built extension is freed whether
// or not adding it succeeded.
bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// The issuer key signs; a self-signed certificate passes itself as issuer.
Result<Cert> makeCertificate(EVP_PKEY* key, const char* common_name, long serial, X509* issuer,
                             EVP_PKEY* issuer_key, bool is_ca) {
  Cert cert(X509_new());
  if (!cert) return std::unexpected(sslError("X509_new"));
  X509* c = cert.get();
  // The version field is zero-based, so 2 means X.509 v3, the version that can carry extensions.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  // Validity starts one hour in the past to tolerate clock skew and ends 7 × 24 × 3600 = 604800
  // seconds from now.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 7L * 24 * 3600);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // With no issuer the certificate names itself, so issuer name equals subject name. The subject
  // key identifier is added before the authority key identifier so that, when self-signed, the
  // latter can refer to it.
  X509* issuer_cert = issuer != nullptr ? issuer : c;
  X509_set_issuer_name(c, X509_get_subject_name(issuer_cert));

  bool ok = addExtension(c, issuer_cert, NID_subject_key_identifier, "hash") &&
            addExtension(c, issuer_cert, NID_authority_key_identifier, "keyid:always");
  // A CA may only sign certificates and CRLs. The leaf is limited to digital signatures for
  // serverAuth, with alternative names for both loopback addresses and localhost. The && chain
  // stops at the first extension that fails.
  if (is_ca) {
    ok = ok && addExtension(c, issuer_cert, NID_basic_constraints, "critical,CA:TRUE") &&
         addExtension(c, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = ok && addExtension(c, issuer_cert, NID_basic_constraints, "critical,CA:FALSE") &&
         addExtension(c, issuer_cert, NID_key_usage, "critical,digitalSignature") &&
         addExtension(c, issuer_cert, NID_ext_key_usage, "serverAuth") &&
         addExtension(c, issuer_cert, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost");
  }
  if (!ok) return std::unexpected(sslError("add certificate extension"));
  // X509_sign returns the signature length, so 0 alone means failure.
  if (X509_sign(c, issuer_key, EVP_sha256()) == 0) {
    return std::unexpected(sslError("sign certificate"));
  }
  return cert;
}

// Writes the certificate when cert is non-null, otherwise the private key with no cipher, so no
// passphrase. The explicit fclose through release lets a failed final flush be reported. Earlier
// returns leave the closing to the deleter.
Status writePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  std::unique_ptr<FILE, FileDeleter> file(std::fopen(path.c_str(), "wb"));
  if (!file) return fail(Error::fromErrno("open " + path, errno));
  const bool ok = cert != nullptr ? PEM_write_X509(file.get(), cert) == 1
                                  : PEM_write_PrivateKey(file.get(), key, nullptr, nullptr, 0,
                                                         nullptr, nullptr) == 1;
  if (!ok) return fail(sslError("write " + path));
  if (std::fclose(file.release()) != 0) return fail(Error::fromErrno("close " + path, errno));
  return {};
}

}  // namespace

// Serials 1 and 2 keep the two certificates distinct under the same issuer, and the CA key signs
// both.
Result<TestCertificates> makeTestCertificates(const std::string& dir) {
  Key ca_key(EVP_EC_gen("P-256"));
  Key server_key(EVP_EC_gen("P-256"));
  if (!ca_key || !server_key) return std::unexpected(sslError("generate key"));

  auto ca = makeCertificate(ca_key.get(), "Vaultmere Test CA", 1, nullptr, ca_key.get(), true);
  if (!ca) return std::unexpected(ca.error());
  auto server = makeCertificate(server_key.get(), "127.0.0.1", 2, ca->get(), ca_key.get(), false);
  if (!server) return std::unexpected(server.error());

  TestCertificates out{dir + "/ca.pem", dir + "/server.pem", dir + "/server-key.pem"};
  // The braced list runs all three writes before the loop checks any. Every file is therefore
  // attempted, and the first failure in list order is returned.
  for (auto status :
       {writePem(out.ca_file, ca->get(), nullptr), writePem(out.cert_file, server->get(), nullptr),
        writePem(out.key_file, nullptr, server_key.get())}) {
    if (!status) return std::unexpected(status.error());
  }
  return out;
}

}  // namespace vaultmere::testing
