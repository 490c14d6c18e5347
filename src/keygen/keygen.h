// WireGuard key pairs made by the wg tool.
#pragma once

#include <string>

#include "base/error.h"

namespace corvane::keygen {

struct KeyPair {
  std::string private_key;  // standard base64, as `wg genkey` printed it, trimmed
  std::string public_key;   // standard base64, as `wg pubkey` printed it, trimmed
};

// A fresh key pair: `wg genkey`, then PublicKeyOf its private key.
base::Result<KeyPair> Generate();

// The public key of `private_key`, from `wg pubkey` fed the key through a pipe (never an
// argument or a file). Fails with "generating public key: %w", the tool's reason for a key it
// does not take.
base::Result<std::string> PublicKeyOf(const std::string& private_key);

}  // namespace corvane::keygen
