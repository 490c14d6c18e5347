// Key pair generation through `wg genkey` and `wg pubkey`.
#include "keygen/keygen.h"

#include "base/process.h"
#include "base/strings.h"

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

  // The private key reaches `wg pubkey` only through its stdin, never an argument or a file.
  auto pubkey = RunProcess(
      ProcessRequest{"wg", {"pubkey"}, pair.private_key, Output::kCapture, kKeyOutputLimit});
  if (!pubkey) return Fail(base::Wrap("generating public key", pubkey.error()));
  pair.public_key = std::string(base::TrimSpace(pubkey->out));
  return pair;
}

}  // namespace corvane::keygen
