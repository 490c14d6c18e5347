// The forwarders of the OpenSSL functions the server uses, and the loading of the library they
// forward to. Each forwarder is defined with the exact signature its OpenSSL header declares
// (the compiler refuses any other for a C function of that name) and calls the function of the
// same name found in the loaded library. A function used anywhere in the program but missing
// here fails the link: nothing else provides OpenSSL's symbols.
#include <dlfcn.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>

#include "api/libssl_internal.h"
#include "base/library.h"

namespace corvane::api {
namespace {

constexpr const char* kSoname = "libssl.so.3";

// Every OpenSSL function the program calls: those of tls.cpp and those Boost.Asio's TLS stream
// and context call. Each has its forwarder at the end of this file.
#define CORVANE_LIBSSL_FUNCTIONS(X)         \
  X(BIO_ctrl)                               \
  X(BIO_ctrl_pending)                       \
  X(BIO_free)                               \
  X(BIO_new_bio_pair)                       \
  X(BIO_new_mem_buf)                        \
  X(BIO_read)                               \
  X(BIO_write)                              \
  X(ERR_clear_error)                        \
  X(ERR_get_error)                          \
  X(ERR_peek_error)                         \
  X(ERR_peek_last_error)                    \
  X(ERR_reason_error_string)                \
  X(EVP_PKEY_free)                          \
  X(PEM_read_bio_PrivateKey)                \
  X(PEM_read_bio_X509)                      \
  X(PEM_read_bio_X509_AUX)                  \
  X(SSL_CTX_check_private_key)              \
  X(SSL_CTX_ctrl)                           \
  X(SSL_CTX_free)                           \
  X(SSL_CTX_get_default_passwd_cb_userdata) \
  X(SSL_CTX_get_ex_data)                    \
  X(SSL_CTX_new)                            \
  X(SSL_CTX_set_default_passwd_cb_userdata) \
  X(SSL_CTX_set_ex_data)                    \
  X(SSL_CTX_set_options)                    \
  X(SSL_CTX_use_PrivateKey)                 \
  X(SSL_CTX_use_certificate)                \
  X(SSL_accept)                             \
  X(SSL_connect)                            \
  X(SSL_ctrl)                               \
  X(SSL_free)                               \
  X(SSL_get_error)                          \
  X(SSL_get_ex_data)                        \
  X(SSL_get_shutdown)                       \
  X(SSL_new)                                \
  X(SSL_read)                               \
  X(SSL_set_bio)                            \
  X(SSL_set_ex_data)                        \
  X(SSL_shutdown)                           \
  X(SSL_write)                              \
  X(TLS_client_method)                      \
  X(TLS_method)                             \
  X(TLS_server_method)                      \
  X(X509_check_private_key)                 \
  X(X509_free)                              \
  X(X509_get_X509_PUBKEY)                   \
  X(i2d_X509_PUBKEY)

enum Function : size_t {
#define CORVANE_LIBSSL_INDEX(name) k_##name,
  CORVANE_LIBSSL_FUNCTIONS(CORVANE_LIBSSL_INDEX)
#undef CORVANE_LIBSSL_INDEX
      kFunctions
};

// The names one after another, each ended by its NUL: one string, so that the table costs the
// loader no relocation at every start.
constexpr char kNames[] =
#define CORVANE_LIBSSL_NAME(name) #name "\0"
    CORVANE_LIBSSL_FUNCTIONS(CORVANE_LIBSSL_NAME)
#undef CORVANE_LIBSSL_NAME
    ;

using Table = void* [kFunctions];

// Opens `soname` and looks up every function into `table`; the library stays open on success.
base::Result<void*> open(const char* soname, Table& table) {
  return base::OpenLibrary(soname, "libssl", "libssl3", kNames, kFunctions, table);
}

Table functions;  // written once, by load(), before any forwarder reads it

const base::Status& loaded() {
  static const base::Status status = []() -> base::Status {
    if (auto lib = open(kSoname, functions); !lib) return base::Fail(lib.error());
    return {};
  }();
  return status;
}

// The loaded library's function `i`, loading the library first if no one has.
void* function(Function i) {
  if (const base::Status& s = loaded(); !s) {
    std::fprintf(stderr, "Error: %s\n", s.error().Message().c_str());
    std::abort();
  }
  return functions[i];
}

}  // namespace

base::Status LoadLibssl() { return loaded(); }

base::Status CheckLibssl(const char* soname) {
  Table table;
  auto lib = open(soname, table);
  if (!lib) return base::Fail(lib.error());
  ::dlclose(*lib);
  return {};
}

}  // namespace corvane::api

// The forwarders, hidden so that the executable never offers them to a library it loads: a
// library that needs OpenSSL's functions gets OpenSSL's own.
#define CORVANE_FORWARD(name, ...)                                                            \
  return reinterpret_cast<decltype(&::name)>(corvane::api::function(corvane::api::k_##name))( \
      __VA_ARGS__)

#pragma GCC visibility push(hidden)
extern "C" {

long BIO_ctrl(BIO* bp, int cmd, long larg, void* parg) {
  CORVANE_FORWARD(BIO_ctrl, bp, cmd, larg, parg);
}
size_t BIO_ctrl_pending(BIO* b) { CORVANE_FORWARD(BIO_ctrl_pending, b); }
int BIO_free(BIO* a) { CORVANE_FORWARD(BIO_free, a); }
int BIO_new_bio_pair(BIO** bio1, size_t writebuf1, BIO** bio2, size_t writebuf2) {
  CORVANE_FORWARD(BIO_new_bio_pair, bio1, writebuf1, bio2, writebuf2);
}
BIO* BIO_new_mem_buf(const void* buf, int len) { CORVANE_FORWARD(BIO_new_mem_buf, buf, len); }
int BIO_read(BIO* b, void* data, int dlen) { CORVANE_FORWARD(BIO_read, b, data, dlen); }
int BIO_write(BIO* b, const void* data, int dlen) { CORVANE_FORWARD(BIO_write, b, data, dlen); }
void ERR_clear_error(void) { CORVANE_FORWARD(ERR_clear_error); }
unsigned long ERR_get_error(void) { CORVANE_FORWARD(ERR_get_error); }
unsigned long ERR_peek_error(void) { CORVANE_FORWARD(ERR_peek_error); }
unsigned long ERR_peek_last_error(void) { CORVANE_FORWARD(ERR_peek_last_error); }
const char* ERR_reason_error_string(unsigned long e) {
  CORVANE_FORWARD(ERR_reason_error_string, e);
}
void EVP_PKEY_free(EVP_PKEY* pkey) { CORVANE_FORWARD(EVP_PKEY_free, pkey); }
EVP_PKEY* PEM_read_bio_PrivateKey(BIO* out, EVP_PKEY** x, pem_password_cb* cb, void* u) {
  CORVANE_FORWARD(PEM_read_bio_PrivateKey, out, x, cb, u);
}
X509* PEM_read_bio_X509(BIO* out, X509** x, pem_password_cb* cb, void* u) {
  CORVANE_FORWARD(PEM_read_bio_X509, out, x, cb, u);
}
X509* PEM_read_bio_X509_AUX(BIO* out, X509** x, pem_password_cb* cb, void* u) {
  CORVANE_FORWARD(PEM_read_bio_X509_AUX, out, x, cb, u);
}
int SSL_CTX_check_private_key(const SSL_CTX* ctx) {
  CORVANE_FORWARD(SSL_CTX_check_private_key, ctx);
}
long SSL_CTX_ctrl(SSL_CTX* ctx, int cmd, long larg, void* parg) {
  CORVANE_FORWARD(SSL_CTX_ctrl, ctx, cmd, larg, parg);
}
void SSL_CTX_free(SSL_CTX* ctx) { CORVANE_FORWARD(SSL_CTX_free, ctx); }
void* SSL_CTX_get_default_passwd_cb_userdata(SSL_CTX* ctx) {
  CORVANE_FORWARD(SSL_CTX_get_default_passwd_cb_userdata, ctx);
}
void* SSL_CTX_get_ex_data(const SSL_CTX* ssl, int idx) {
  CORVANE_FORWARD(SSL_CTX_get_ex_data, ssl, idx);
}
SSL_CTX* SSL_CTX_new(const SSL_METHOD* meth) { CORVANE_FORWARD(SSL_CTX_new, meth); }
void SSL_CTX_set_default_passwd_cb_userdata(SSL_CTX* ctx, void* u) {
  CORVANE_FORWARD(SSL_CTX_set_default_passwd_cb_userdata, ctx, u);
}
int SSL_CTX_set_ex_data(SSL_CTX* ssl, int idx, void* data) {
  CORVANE_FORWARD(SSL_CTX_set_ex_data, ssl, idx, data);
}
uint64_t SSL_CTX_set_options(SSL_CTX* ctx, uint64_t op) {
  CORVANE_FORWARD(SSL_CTX_set_options, ctx, op);
}
int SSL_CTX_use_PrivateKey(SSL_CTX* ctx, EVP_PKEY* pkey) {
  CORVANE_FORWARD(SSL_CTX_use_PrivateKey, ctx, pkey);
}
int SSL_CTX_use_certificate(SSL_CTX* ctx, X509* x) {
  CORVANE_FORWARD(SSL_CTX_use_certificate, ctx, x);
}
int SSL_accept(SSL* ssl) { CORVANE_FORWARD(SSL_accept, ssl); }
int SSL_connect(SSL* ssl) { CORVANE_FORWARD(SSL_connect, ssl); }
long SSL_ctrl(SSL* ssl, int cmd, long larg, void* parg) {
  CORVANE_FORWARD(SSL_ctrl, ssl, cmd, larg, parg);
}
void SSL_free(SSL* ssl) { CORVANE_FORWARD(SSL_free, ssl); }
int SSL_get_error(const SSL* s, int ret_code) { CORVANE_FORWARD(SSL_get_error, s, ret_code); }
void* SSL_get_ex_data(const SSL* ssl, int idx) { CORVANE_FORWARD(SSL_get_ex_data, ssl, idx); }
int SSL_get_shutdown(const SSL* ssl) { CORVANE_FORWARD(SSL_get_shutdown, ssl); }
SSL* SSL_new(SSL_CTX* ctx) { CORVANE_FORWARD(SSL_new, ctx); }
int SSL_read(SSL* ssl, void* buf, int num) { CORVANE_FORWARD(SSL_read, ssl, buf, num); }
void SSL_set_bio(SSL* s, BIO* rbio, BIO* wbio) { CORVANE_FORWARD(SSL_set_bio, s, rbio, wbio); }
int SSL_set_ex_data(SSL* ssl, int idx, void* data) {
  CORVANE_FORWARD(SSL_set_ex_data, ssl, idx, data);
}
int SSL_shutdown(SSL* s) { CORVANE_FORWARD(SSL_shutdown, s); }
int SSL_write(SSL* ssl, const void* buf, int num) { CORVANE_FORWARD(SSL_write, ssl, buf, num); }
const SSL_METHOD* TLS_client_method(void) { CORVANE_FORWARD(TLS_client_method); }
const SSL_METHOD* TLS_method(void) { CORVANE_FORWARD(TLS_method); }
const SSL_METHOD* TLS_server_method(void) { CORVANE_FORWARD(TLS_server_method); }
int X509_check_private_key(const X509* cert, const EVP_PKEY* pkey) {
  CORVANE_FORWARD(X509_check_private_key, cert, pkey);
}
void X509_free(X509* a) { CORVANE_FORWARD(X509_free, a); }
X509_PUBKEY* X509_get_X509_PUBKEY(const X509* x) { CORVANE_FORWARD(X509_get_X509_PUBKEY, x); }
int i2d_X509_PUBKEY(const X509_PUBKEY* a, unsigned char** out) {
  CORVANE_FORWARD(i2d_X509_PUBKEY, a, out);
}

}  // extern "C"
#pragma GCC visibility pop
