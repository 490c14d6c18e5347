// minisign's formats: a public key is base64("Ed" || key id || key); a signature file holds an
// untrusted comment line, base64(algorithm || key id || signature), a "trusted comment: " line
// and base64(signature over the signature bytes followed by the trusted comment).
#include "updater/signature.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/strings.h"

namespace corvane::updater {
namespace {

using base::Fail;
using base::Result;
using base::Status;
using base::SystemError;

// Parses minisign keys and signatures and verifies a file against them with libsodium. The public
// key is decoded first and handed to the verification, which parses the signature text, compares
// key ids, and only then opens the file. The signature's algorithm bytes choose between hashing
// the file as a stream and mapping it whole. A second signature, covering the first one and the
// trusted comment, is checked last, and success needs both. Both entry points initialise libsodium
// before they decode anything.
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr size_t kSignatureSize = crypto_sign_BYTES;  // 64

struct Signature {
  bool prehashed = false;
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, kSignatureSize> signature{};
  std::string trusted_comment;
  std::array<unsigned char, kSignatureSize> global_signature{};
};

// Decodes padded standard base64 that must give exactly `size` bytes.
bool decodeExact(std::string_view text, unsigned char* out, size_t size) {
  // The three spare bytes let a slightly too long text decode, after which the length test refuses
  // it; a much longer one makes the decoder itself fail for lack of room.
  std::vector<unsigned char> buf(size + 3);
  size_t len = 0;
  const char* end = nullptr;
  // Because an end pointer is passed, libsodium stops at the first character it cannot decode
  // without calling that an error. Comparing `end` with the end of the text is what refuses
  // trailing characters.
  if (sodium_base642bin(buf.data(), buf.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size() || len != size) {
    return false;
  }
  std::memcpy(out, buf.data(), size);
  return true;
}

// minisign shows a key id as the hexadecimal of its bytes read as a little-endian number,
// without leading zeros.
std::string keyIdText(const std::array<unsigned char, 8>& id) {
  uint64_t n = 0;
  // Starts at the last byte, the most significant one: an id of 34 12 followed by six zero bytes
  // becomes 0x1234 and prints as "1234".
  for (int i = 7; i >= 0; --i) n = (n << 8) | id[static_cast<size_t>(i)];
  return fmt::format("{:X}", n);
}

Result<Signature> parseSignature(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::string_view line : base::Lines(text)) {
    // Lines after the fourth are ignored.
    if (lines.size() == 4) break;
    // The carriage return has to go before the trusted comment is taken from its line, since one
    // left there would become part of the signed bytes and break the global signature.
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
  }
  // The count is tested first, so that lines[0] and lines[2] exist when they are read.
  if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix) ||
      !lines[2].starts_with(kTrustedPrefix)) {
    return Fail("not a minisign signature");
  }
  // Two algorithm bytes, eight of key id and 64 of signature: 74 bytes, which is 100 characters of
  // padded base64.
  unsigned char raw[2 + 8 + kSignatureSize];
  if (!decodeExact(base::TrimSpace(lines[1]), raw, sizeof raw)) {
    return Fail("not a minisign signature");
  }
  Signature sig;
  // The case of the second letter is the whole difference: "Ed" signs the file itself, "ED" its
  // hash.
  if (raw[0] == 'E' && raw[1] == 'd') {
    sig.prehashed = false;
  } else if (raw[0] == 'E' && raw[1] == 'D') {
    sig.prehashed = true;
  } else {
    return Fail("unsupported signature algorithm");
  }
  std::memcpy(sig.key_id.data(), raw + 2, 8);
  std::memcpy(sig.signature.data(), raw + 10, kSignatureSize);
  // Kept exactly as written, without trimming, because the global signature covers these bytes.
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  if (!decodeExact(base::TrimSpace(lines[3]), sig.global_signature.data(), kSignatureSize)) {
    return Fail("not a minisign signature");
  }
  return sig;
}

// Owns a file descriptor.
struct FileCloser {
  int fd;
  ~FileCloser() { ::close(fd); }
};

Status verifyPrehashed(int fd, const std::string& path, const Signature& sig,
                       const PublicKey& key) {
  crypto_generichash_state state;
  // No key and the largest output, 64 bytes, give plain BLAKE2b-512, the hash minisign signs.
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<unsigned char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    // A read interrupted by a signal has consumed nothing, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SystemError("read " + path, errno));
    if (n == 0) break;
    crypto_generichash_update(&state, buf.data(), static_cast<size_t>(n));
  }
  unsigned char hash[crypto_generichash_BYTES_MAX];
  crypto_generichash_final(&state, hash, sizeof hash);
  if (crypto_sign_verify_detached(sig.signature.data(), hash, sizeof hash, key.key.data()) != 0) {
    return Fail("signature does not match the file");
  }
  return {};
}

// Pure Ed25519 needs the whole message at once: the file is mapped, not read into memory.
Status verifyLegacy(int fd, const std::string& path, const Signature& sig, const PublicKey& key) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(SystemError("stat " + path, errno));
  const auto size = static_cast<size_t>(st.st_size);
  // mmap refuses a length of zero, so an empty file is verified as an empty message through this
  // pointer, and `map` stays null to skip the munmap.
  const unsigned char* data = reinterpret_cast<const unsigned char*>("");
  void* map = nullptr;
  if (size > 0) {
    map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) return Fail(SystemError("mmap " + path, errno));
    data = static_cast<const unsigned char*>(map);
  }
  int rc = crypto_sign_verify_detached(sig.signature.data(), data, size, key.key.data());
  if (map != nullptr) ::munmap(map, size);
  if (rc != 0) return Fail("signature does not match the file");
  return {};
}

}  // namespace

Result<PublicKey> ParsePublicKey(std::string_view base64_line) {
  base64_line = base::TrimSpace(base64_line);
  if (base64_line.empty()) return Fail("no release public key configured");
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure and repeated calls are fine.
  if (sodium_init() < 0) return Fail("cannot initialise libsodium");
  unsigned char raw[2 + 8 + 32];
  if (!decodeExact(base64_line, raw, sizeof raw)) {
    return Fail("invalid release public key: not the base64 line of a minisign public key");
  }
  // A public key carries "Ed" whichever form its signatures take; "ED" occurs only in signatures.
  if (raw[0] != 'E' || raw[1] != 'd') {
    return Fail("invalid release public key: unsupported signature algorithm");
  }
  PublicKey key;
  std::memcpy(key.key_id.data(), raw + 2, 8);
  std::memcpy(key.key.data(), raw + 10, 32);
  return key;
}

Status VerifyFile(const std::string& path, std::string_view signature_text, const PublicKey& key) {
  if (sodium_init() < 0) return Fail("cannot initialise libsodium");
  auto sig = parseSignature(signature_text);
  if (!sig) return Fail(base::Wrap("invalid signature file", sig.error()));
  // Comparing ids first gives an error that names both keys, where the signature check could only
  // report a mismatch. The id itself proves nothing; the signatures do.
  if (sig->key_id != key.key_id) {
    return Fail(fmt::format("signed with key {}, not with the release key {}",
                            keyIdText(sig->key_id), keyIdText(key.key_id)));
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(SystemError("open " + path, errno));
  FileCloser closer{fd};
  Status body =
      sig->prehashed ? verifyPrehashed(fd, path, *sig, key) : verifyLegacy(fd, path, *sig, key);
  if (!body) return body;
  // Rebuilds the message of the global signature: the 64 raw signature bytes followed directly by
  // the comment without its prefix. This ties the comment to this one signature.
  std::vector<unsigned char> global(sig->signature.begin(), sig->signature.end());
  global.insert(global.end(), sig->trusted_comment.begin(), sig->trusted_comment.end());
  if (crypto_sign_verify_detached(sig->global_signature.data(), global.data(), global.size(),
                                  key.key.data()) != 0) {
    return Fail("the trusted comment's signature does not match");
  }
  return {};
}

}  // namespace corvane::updater
