// Random secrets from getrandom(2); SHA-256 and constant-time comparison through libsodium.
#include "base/digest.h"

#include <sodium.h>
#include <sys/random.h>

#include <cerrno>

namespace corvane::base {
namespace {

using Digest = unsigned char[crypto_hash_sha256_BYTES];

void sha256(std::string_view data, Digest out) {
  crypto_hash_sha256(out, reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

}  // namespace

Result<std::string> RandomHex(size_t n) {
  unsigned char bytes[64];
  if (n > sizeof bytes) return Fail("random secret too long");
  // getrandom may return fewer bytes than asked, so each pass requests the rest at offset `got`;
  // with n = 0 the loop is skipped and the result is an empty string.
  for (size_t got = 0; got < n;) {
    ssize_t r = getrandom(bytes + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail(SystemError("getrandom", errno));
    got += static_cast<size_t>(r);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    // The high nibble goes first: 0x3A becomes "3a".
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xF];
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  Digest digest;
  sha256(data, digest);
  // The byte beyond the 64 digits holds the NUL that sodium_bin2hex writes; the returned string
  // leaves it out.
  char hex[2 * crypto_hash_sha256_BYTES + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return std::string(hex, 2 * crypto_hash_sha256_BYTES);
}

std::string Sha256Base64(std::string_view data) {
  Digest digest;
  sha256(data, digest);
  char text[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(text, sizeof text, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return text;
}

bool IsBase64Of32Bytes(std::string_view text) {
  auto base64 = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
  };
  if (text.size() != 44 || text.back() != '=') return false;
  for (char c : text.substr(0, 43)) {
    if (!base64(c)) return false;
  }
  // 43 characters carry 258 bits for the 256: the last one's two low bits must be zero, as `wg`
  // requires of a key. A value that only decodes leniently would be taken here and then refused
  // by whoever reads it strictly.
  return std::string_view("AEIMQUYcgkosw048").find(text[42]) != std::string_view::npos;
}

bool IsKeyPin(std::string_view pin) {
  constexpr std::string_view kPrefix = "sha256//";
  return pin.starts_with(kPrefix) && IsBase64Of32Bytes(pin.substr(kPrefix.size()));
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // The lengths must be compared first, since sodium_memcmp reads a.size() bytes from both.
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool SecretEqual(std::string_view a, std::string_view b) {
  // Digests share one size, so inputs of different lengths need no early return.
  Digest da, db;
  sha256(a, da);
  sha256(b, db);
  return sodium_memcmp(da, db, sizeof da) == 0;
}

}  // namespace corvane::base
