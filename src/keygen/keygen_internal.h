// The seam of key generation that tests replace: where the private key comes from.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace corvane::keygen {

// Runs a program with arguments and no input, returning its captured standard output.
using CommandRunner =
    std::function<base::Result<std::string>(const std::string&, const std::vector<std::string>&)>;

// Where the private key comes from; tests replace it. The public key is always derived by the
// real `wg pubkey`.
extern CommandRunner runCommand;

}  // namespace corvane::keygen
