// Tests of key pair generation against the real wg tool.
#include "keygen/keygen.h"

#include <gtest/gtest.h>

#include "keygen/keygen_internal.h"

namespace corvane::keygen {
namespace {

// A pair made by `wg genkey | tee priv | wg pubkey`.
constexpr const char* kPrivate = "ALkj+smJGBPsAlM8Cg7bgBBTxkg36ZUT6GEXW+QOTls=";
constexpr const char* kPublic = "6uesv/Q5NNGsT5GQWHTYpac54W1R6bDKXd9bEx3FyFA=";

// `runCommand` is a replaceable global shared by all tests here. The fixture copies it at
// construction and puts it back after the body; otherwise a later test would call a stale lambda,
// possibly one holding a reference to a dead local.
class KeygenTest : public testing::Test {
 protected:
  void TearDown() override { runCommand = saved_; }
  CommandRunner saved_ = runCommand;
};

TEST_F(KeygenTest, RealToolsGiveAMatchingPair) {
  auto a = Generate();
  ASSERT_TRUE(a) << a.error().Message();
  // A key is 32 bytes, and base64 turns these into 44 characters with padding; a newline left over
  // from the tool would make it 45.
  EXPECT_EQ(a->private_key.size(), 44u);
  EXPECT_EQ(a->public_key.size(), 44u);
  EXPECT_NE(a->private_key, a->public_key);
  auto b = Generate();
  ASSERT_TRUE(b);
  EXPECT_NE(a->private_key, b->private_key);
}

TEST_F(KeygenTest, ReplacedRunnerKeyIsTrimmedAndRealPubkeyDerivesFromIt) {
  std::vector<std::string> seen;
  runCommand = [&](const std::string& program,
                   const std::vector<std::string>& args) -> base::Result<std::string> {
    // Program and arguments go into one flat list, so the later comparison also proves that only
    // `wg genkey` passes through the runner and the public key is derived by another route.
    seen.push_back(program);
    seen.insert(seen.end(), args.begin(), args.end());
    return std::string("  ") + kPrivate + "\r\n";
  };
  auto pair = Generate();
  ASSERT_TRUE(pair) << pair.error().Message();
  EXPECT_EQ(seen, (std::vector<std::string>{"wg", "genkey"}));
  EXPECT_EQ(pair->private_key, kPrivate);
  EXPECT_EQ(pair->public_key, kPublic);
}

TEST_F(KeygenTest, RunnerFailureIsWrapped) {
  runCommand = [](const std::string&,
                  const std::vector<std::string>&) -> base::Result<std::string> {
    return base::Fail("exit status 1");
  };
  auto pair = Generate();
  ASSERT_FALSE(pair);
  EXPECT_EQ(pair.error().Message(), "generating private key: exit status 1");
}

// The replaced runner succeeds with text that is no key, so the failure must come from the real
// `wg pubkey`, whose exit status and error output end up in the message.
TEST_F(KeygenTest, PubkeyFailureIsWrapped) {
  runCommand = [](const std::string&,
                  const std::vector<std::string>&) -> base::Result<std::string> {
    return std::string("not a key\n");
  };
  auto pair = Generate();
  ASSERT_FALSE(pair);
  EXPECT_EQ(pair.error().Message(),
            "generating public key: exit status 1: wg: Key is not the correct length or format");
}

TEST_F(KeygenTest, PublicKeyOfAGivenPrivateKey) {
  auto key = PublicKeyOf(kPrivate);
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_EQ(*key, kPublic);
  // Called without a replaced runner, a bad key given directly gets the same prefix as one that
  // fails inside Generate().
  auto bad = PublicKeyOf("not a key");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("generating public key: "))
      << bad.error().Message();
}

}  // namespace
}  // namespace corvane::keygen
