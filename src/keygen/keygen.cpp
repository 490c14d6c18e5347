// Key pair generation through `wg genkey` and `wg pubkey`.
#include "keygen/keygen.h"

#include "base/process.h"
#include "base/strings.h"
#include "keygen/keygen_internal.h"

namespace corvane::keygen {

using base::Fail;
using base::Output;
using base::ProcessRequest;
using base::Result;
using base::RunProcess;

// A key is 45 bytes of text: anything much longer is not a key.
constexpr size_t kKeyOutputLimit = 4096;

CommandRunner runCommand = [](const std::string& program,
                              const std::vector<std::string>& args) -> Result<std::string> {
  auto out =
      RunProcess(ProcessRequest{program, args, std::nullopt, Output::kCapture, kKeyOutputLimit});
  if (!out) return Fail(out.error());
  return std::move(out->out);
};

Result<KeyPair> Generate() {
  auto genkey = runCommand("wg", {"genkey"});
  if (!genkey) return Fail(base::Wrap("generating private key", genkey.error()));
  KeyPair pair;
  pair.private_key = std::string(base::TrimSpace(*genkey));
  auto public_key = PublicKeyOf(pair.private_key);
  if (!public_key) return Fail(public_key.error());
  pair.public_key = std::move(*public_key);
  return pair;
}

Result<std::string> PublicKeyOf(const std::string& private_key) {
  auto pubkey =
      RunProcess(ProcessRequest{"wg", {"pubkey"}, private_key, Output::kCapture, kKeyOutputLimit});
  if (!pubkey) return Fail(base::Wrap("generating public key", pubkey.error()));
  return std::string(base::TrimSpace(pubkey->out));
}

}  // namespace corvane::keygen
