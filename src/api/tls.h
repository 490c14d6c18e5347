// The server side of TLS: an OpenSSL context holding a certificate chain and its private key,
// both read from PEM files, and the pin by which clients can know the certificate's key.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace boost::asio::ssl {
class context;
}

namespace corvane::api {

// A server context for TLS 1.2 and later, without compression or renegotiation, that presents
// the chain in `cert_file` (the server's certificate first) with the key in `key_file`. Fails,
// naming the file and the reason, as "loading TLS certificate PATH: ..." or "loading TLS key
// PATH: ...", also when the key is encrypted or does not belong to the certificate. Loads the
// system's libssl first (see LoadLibssl), and fails with its error when it cannot.
base::Result<std::unique_ptr<boost::asio::ssl::context>> LoadServerTls(const std::string& cert_file,
                                                                       const std::string& key_file);

// The pin of the certificate in `cert_file` (the first of the chain, the one LoadServerTls
// presents): "sha256//" and the base64 SHA-256 digest of its public key (the DER
// SubjectPublicKeyInfo), as a client pins a server's key. Fails as LoadServerTls does for the
// certificate, after loading the system's libssl.
base::Result<std::string> CertificateKeyPin(const std::string& cert_file);

}  // namespace corvane::api
