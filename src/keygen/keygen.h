// WireGuard key pairs made by the wg tool.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace corvane::keygen {

struct KeyPair {
  std::string private_key;  // standard base64, as `wg genkey` printed it, trimmed
  std::string public_key;   // standard base64, as `wg pubkey` printed it, trimmed
};

// Runs a program with arguments and no input, returning its captured standard output.
using CommandRunner =
    std::function<base::Result<std::string>(const std::string&, const std::vector<std::string>&)>;

// Where the private key comes from; tests replace it. The public key is always derived by the
// real `wg pubkey`.
extern CommandRunner runCommand;

// A fresh key pair: `wg genkey`, then `wg pubkey` fed the private key through a pipe.
base::Result<KeyPair> Generate();

}  // namespace corvane::keygen
