// Secrets: drawn from the kernel's random source, digested with SHA-256, compared in constant
// time; the base64 form of 32-byte values.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::base {

// `n` bytes (at most 64) from the kernel's secure random source as 2n lowercase hexadecimal
// digits; fails with "getrandom: reason".
Result<std::string> RandomHex(size_t n);

// The SHA-256 digest of `data` as 64 lowercase hexadecimal digits.
std::string Sha256Hex(std::string_view data);

// The SHA-256 digest of `data` in standard base64 (44 characters).
std::string Sha256Base64(std::string_view data);

// Whether `text` is 32 bytes in canonical standard base64: 43 characters of the alphabet, the
// last of which carries no stray bits, and one "=". WireGuard keys and SHA-256 digests are
// written so.
bool IsBase64Of32Bytes(std::string_view text);

// Whether `pin` has the form of a pinned public key as TLS clients take it: "sha256//" and the
// base64 SHA-256 digest of the key (IsBase64Of32Bytes).
bool IsKeyPin(std::string_view pin);

// Whether `a` and `b` are equal; when their lengths agree, in a time that does not depend on
// where they differ. Meant for values of a fixed length such as digests.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Whether `a` and `b` are equal, in a time that depends on neither their content nor where
// they differ: both are hashed and the digests compared with a constant-time comparison.
bool SecretEqual(std::string_view a, std::string_view b);

}  // namespace corvane::base
