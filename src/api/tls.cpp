// Loading the server's TLS certificate and key. The PEM files are read here rather than by
// OpenSSL's file functions so that a failure names the file and gives the system's reason, and
// every OpenSSL failure is turned into one line naming what was wrong.
#include "api/tls.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/context.hpp>

#include "api/libssl_internal.h"
#include "base/digest.h"
#include "base/files.h"

namespace corvane::api {

namespace ssl = boost::asio::ssl;

namespace {

constexpr size_t kMaxPemBytes = 1024 * 1024;

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// Refuses to ask for a passphrase: a server started unattended has no one to answer.
int noPassphrase(char*, int, int, void*) { return 0; }

// The first reason on OpenSSL's error queue, which names the root cause; the queue is emptied.
std::string opensslReason() {
  unsigned long code = ERR_peek_error();
  ERR_clear_error();
  const char* text = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return text != nullptr ? text : fmt::format("OpenSSL error {:#x}", code);
}

// Whether `text` holds a PEM block whose label ends in `label_end` ("CERTIFICATE",
// "PRIVATE KEY"): without one the file is not what was asked for, whatever else it holds.
bool hasPemBlock(std::string_view text, std::string_view label_end) {
  for (size_t at = text.find("-----BEGIN "); at != std::string_view::npos;
       at = text.find("-----BEGIN ", at + 1)) {
    std::string_view line = text.substr(at, text.find('\n', at) - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.ends_with(fmt::format("{}-----", label_end))) return true;
  }
  return false;
}

// Whether the only thing OpenSSL found wrong is that no more PEM blocks of the kind follow.
bool noMorePem() {
  unsigned long code = ERR_peek_last_error();
  bool end = ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE;
  if (end) ERR_clear_error();
  return end;
}

// The file's PEM text in a memory BIO.
base::Result<std::unique_ptr<BIO, BioFree>> readPem(const std::string& path, std::string& text,
                                                    std::string_view what) {
  auto read = base::ReadFile(path, kMaxPemBytes + 1);
  if (!read)
    return base::Fail(base::SystemError(fmt::format("{} {}", what, path), read.error().Errno()));
  if (read->size() > kMaxPemBytes) {
    return base::Fail(fmt::format("{} {}: larger than {} bytes", what, path, kMaxPemBytes));
  }
  text = std::move(*read);
  return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// A certificate file read up to its first certificate; the rest of the chain is still to be
// read from `bio`.
struct Leaf {
  std::string text;
  std::unique_ptr<BIO, BioFree> bio;
  std::unique_ptr<X509, X509Free> cert;
};

// The first certificate of the PEM file at `path`; failures start with `what` and the path.
base::Result<Leaf> readLeaf(const std::string& path, std::string_view what) {
  Leaf leaf;
  auto bio = readPem(path, leaf.text, what);
  if (!bio) return base::Fail(bio.error());
  leaf.bio = std::move(*bio);
  if (!hasPemBlock(leaf.text, "CERTIFICATE")) {
    return base::Fail(fmt::format("{} {}: no PEM certificate found", what, path));
  }
  leaf.cert.reset(PEM_read_bio_X509_AUX(leaf.bio.get(), nullptr, noPassphrase, nullptr));
  if (!leaf.cert) {
    return base::Fail(fmt::format("{} {}: invalid certificate: {}", what, path, opensslReason()));
  }
  return leaf;
}

}  // namespace

base::Result<std::string> CertificateKeyPin(const std::string& cert_file) {
  if (auto s = LoadLibssl(); !s) return base::Fail(s.error());
  ERR_clear_error();
  auto leaf = readLeaf(cert_file, "reading TLS certificate");
  if (!leaf) return base::Fail(leaf.error());
  const X509_PUBKEY* key = X509_get_X509_PUBKEY(leaf->cert.get());
  const int size = key != nullptr ? i2d_X509_PUBKEY(key, nullptr) : -1;
  if (size <= 0) {
    return base::Fail(fmt::format("reading TLS certificate {}: no usable public key: {}", cert_file,
                                  opensslReason()));
  }
  std::string der(static_cast<size_t>(size), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509_PUBKEY(key, &out);
  return "sha256//" + base::Sha256Base64(der);
}

base::Result<std::unique_ptr<ssl::context>> LoadServerTls(const std::string& cert_file,
                                                          const std::string& key_file) {
  constexpr std::string_view kCert = "loading TLS certificate";
  constexpr std::string_view kKey = "loading TLS key";
  auto certFail = [&](std::string_view why) {
    return base::Fail(fmt::format("{} {}: {}", kCert, cert_file, why));
  };
  auto keyFail = [&](std::string_view why) {
    return base::Fail(fmt::format("{} {}: {}", kKey, key_file, why));
  };
  if (auto s = LoadLibssl(); !s) return base::Fail(s.error());
  ERR_clear_error();

  auto read = readLeaf(cert_file, kCert);
  if (!read) return base::Fail(read.error());
  std::unique_ptr<X509, X509Free>& leaf = read->cert;
  std::vector<std::unique_ptr<X509, X509Free>> chain;
  while (true) {
    std::unique_ptr<X509, X509Free> next(
        PEM_read_bio_X509(read->bio.get(), nullptr, noPassphrase, nullptr));
    if (!next) {
      if (noMorePem()) break;
      return certFail("invalid certificate in the chain: " + opensslReason());
    }
    chain.push_back(std::move(next));
  }

  std::string key_text;
  auto key_bio = readPem(key_file, key_text, kKey);
  if (!key_bio) return base::Fail(key_bio.error());
  if (!hasPemBlock(key_text, "PRIVATE KEY")) return keyFail("no PEM private key found");
  std::unique_ptr<EVP_PKEY, KeyFree> key(
      PEM_read_bio_PrivateKey(key_bio->get(), nullptr, noPassphrase, nullptr));
  if (!key) {
    if (key_text.find("ENCRYPTED") != std::string::npos) {
      ERR_clear_error();
      return keyFail("the private key is encrypted (a passphrase cannot be given)");
    }
    return keyFail("invalid private key: " + opensslReason());
  }
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    return keyFail("private key does not match certificate " + cert_file);
  }

  std::unique_ptr<ssl::context> context;
  try {
    context = std::make_unique<ssl::context>(ssl::context::tls_server);
  } catch (const std::exception& e) {
    return base::Fail(fmt::format("creating TLS context: {}", e.what()));
  }
  SSL_CTX* ctx = context->native_handle();
  // OpenSSL's defaults choose the ciphers; older protocols, compression (CRIME) and
  // renegotiation (a client-driven cost and a history of flaws) are refused.
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(
      ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (SSL_CTX_use_certificate(ctx, leaf.get()) != 1) {
    return certFail("unusable certificate: " + opensslReason());
  }
  for (auto& cert : chain) {
    if (SSL_CTX_add0_chain_cert(ctx, cert.get()) != 1) {
      return certFail("unusable certificate in the chain: " + opensslReason());
    }
    cert.release();  // owned by the context now
  }
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return keyFail("unusable private key: " + opensslReason());
  }
  return context;
}

}  // namespace corvane::api
