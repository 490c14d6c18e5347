// Verification of minisign signatures with libsodium: the release executable is checked against
// the release public key before it is made executable or run.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::updater {

// A minisign public key: algorithm "Ed", an 8-byte key id and the Ed25519 key.
struct PublicKey {
  std::array<unsigned char, 8> key_id;
  std::array<unsigned char, 32> key;
};

// Decodes the base64 line of a minisign public key (the second line of its .pub file).
// Empty text is "no release public key configured".
base::Result<PublicKey> ParsePublicKey(std::string_view base64_line);

// Checks the file at `path` against `signature_text`, the content of a .minisig file: the key id
// must be `key`'s, the signature (legacy Ed25519 over the file, or prehashed over its
// BLAKE2b-512 hash) must hold, and so must the global signature over the trusted comment. The
// file is read as a stream or mapped, never copied whole into memory.
base::Status VerifyFile(const std::string& path, std::string_view signature_text,
                        const PublicKey& key);

}  // namespace corvane::updater
