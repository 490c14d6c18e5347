// `keygen`: a new WireGuard key pair, printed and kept nowhere.
#include "cli/keygen.h"

#include <fmt/format.h>

#include "keygen/keygen.h"

namespace corvane::cli {
namespace {

base::Status runKeygen(Command&, const std::vector<std::string>&) {
  auto pair = keygen::Generate();
  if (!pair) return base::Fail(pair.error());
  fmt::print("Private key: {}\nPublic key:  {}\n", pair->private_key, pair->public_key);
  return {};
}

}  // namespace

Command keygenCmd{
    .use = "keygen", .short_desc = "Generate and print a new WireGuard keypair", .run = runKeygen};

}  // namespace corvane::cli
