// A self-signed certificate for https test servers on 127.0.0.1. Test code
// only.
#ifndef TESSARINE_TESTING_TLS_TLS_H_
#define TESSARINE_TESTING_TLS_TLS_H_

#include <string>

namespace tessarine::testing {

// A certificate and its key in PEM files.
struct TlsFiles {
  std::string cert_file;
  std::string key_file;
};

// Writes a new self-signed certificate for 127.0.0.1 (and its key) into
// `dir` as cert.pem and key.pem; the certificate is its own trust root.
// Throws std::runtime_error when OpenSSL cannot make one.
TlsFiles make_test_certificate(const std::string& dir);

}  // namespace tessarine::testing

#endif  // TESSARINE_TESTING_TLS_TLS_H_
