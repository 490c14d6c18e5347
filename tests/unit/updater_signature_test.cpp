// Tests of minisign verification against signatures made by minisign 0.11 (`minisign -G -W`,
// then `minisign -S` for the prehashed form and `minisign -S -l` for the legacy one).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "updater/signature.h"

namespace corvane::updater {
namespace {

// The signatures in kHashed and kLegacy cover exactly these bytes, final newline included, so
// changing the text means signing it again.
constexpr const char* kMessage = "corvane release bytes\n";
constexpr const char* kKey = "RWTAmwZeL1iMXrzKyoXeZEzBYOLqYEZtkUKAUiC7xNuKZyrsoe3m4/2G";
constexpr const char* kOtherKey = "RWQEujsBfVB4Qf3468FiPutyyiqxvRTNRBCH/IEs76tfhoWYGF/50F6L";

constexpr const char* kHashed =
    "untrusted comment: signature from minisign secret key\n"
    "RUTAmwZeL1iMXt9XM1EzIR4q1+DmmXrqWAQMYCRhx8SLEenrNpAN4V4GQUJl35QvstvYPpvrFz5NSvH3oKOjdxm2VBx0"
    "tncJjQM=\n"
    "trusted comment: corvane v1.3.0\n"
    "nRvJ/wSlUp5NvH2GiXYUhzWqcQ1pvAd7oYHAnHqNxo/P5LXbBqxhHQQhJ9C+7rg4NVITLhf1vnxVNjW4ReX9AA==\n";

constexpr const char* kLegacy =
    "untrusted comment: signature from minisign secret key\n"
    "RWTAmwZeL1iMXgFqRvFPeXz5UmnSj4hp+WJc5Q9yY81nEmdBMAWvswfcHj70Pq4UaMbVOkyzeFqyFyu9EZPtY3ltBjgh"
    "+RzH6QA=\n"
    "trusted comment: corvane v1.3.0 legacy\n"
    "GQ7+mAZZVItfcPtorD60QpKh+c1lIDxrHZEd8HU32N8YTMjuRItYYZI2mpXNBnbnpu3XCvn6onUZxYRuPPVLCQ==\n";

// Made by the other key.
constexpr const char* kOther =
    "untrusted comment: signature from minisign secret key\n"
    "RUQEujsBfVB4QTFH6YGGUOrJXE+sw4f2NShmdmhroY+jEkrT7EoSbCZMD6/jrErh2hMa0t4i+8X9Uv2u2p7TRV0vtNCs"
    "TGpSbwk=\n"
    "trusted comment: timestamp:1797379983\tfile:msg\thashed\n"
    "l5dlpsMtzErm9XNE/qTRU7t94BB8/tiUfxCSfE6fLpyzOTVB1dtpTwgyvALNX0eAFLNc7DaSouM4mlBBdNhTDw==\n";

class SignatureTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/corvane-sig-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/corvane-update";
    write(kMessage);
  }
  // The file goes first because rmdir removes only an empty directory. When a test has already
  // deleted the file, the failed remove is ignored and the directory still goes.
  void TearDown() override {
    std::remove(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  void write(const std::string& content) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a following verify reads it. Truncation keeps bytes of a longer earlier content
    // from surviving.
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << content;
  }
  // Turns each outcome into one string that tests can compare: "ok", the verification error, or a
  // key error marked with "key: ". The key is parsed first, so with a bad key the file and
  // signature are not looked at.
  std::string verify(const std::string& signature, const char* key = kKey) {
    auto pk = ParsePublicKey(key);
    if (!pk) return "key: " + pk.error().Message();
    auto s = VerifyFile(path_, signature, *pk);
    return s ? "ok" : s.error().Message();
  }
  // Works on a copy and changes only the first occurrence. Text that is not found fails the
  // expectation, and replace then throws on npos, so a test cannot pass by checking an unaltered
  // signature.
  static std::string replaced(std::string text, const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  }

  std::string dir_, path_;
};

TEST_F(SignatureTest, BothFormsVerify) {
  EXPECT_EQ(verify(kHashed), "ok");
  EXPECT_EQ(verify(kLegacy), "ok");
  // Only the first line gets the carriage return here; the other lines keep a plain newline, so
  // mixed line endings are accepted too.
  EXPECT_EQ(verify(replaced(kHashed, "\n", "\r\n")), "ok");
}

TEST_F(SignatureTest, OtherBytesFail) {
  // The signatures and key are intact and only the file differs, by one added character, so the
  // failure has to come from checking the content.
  write("corvane release bytes!\n");
  EXPECT_EQ(verify(kHashed), "signature does not match the file");
  EXPECT_EQ(verify(kLegacy), "signature does not match the file");
  // An empty file is treated as content like any other: it reaches the signature check and fails
  // there.
  write("");
  EXPECT_EQ(verify(kLegacy), "signature does not match the file");
}

TEST_F(SignatureTest, AnotherKeyFails) {
  EXPECT_EQ(verify(kOther),
            "signed with key 4178507D013BBA04, not with the release key "
            "5E8C582F5E069BC0");
  // With the roles swapped the two ids swap places in the message: the signature's id comes first
  // and the configured key's id second.
  EXPECT_EQ(verify(kHashed, kOtherKey),
            "signed with key 5E8C582F5E069BC0, not with the release key 4178507D013BBA04");
  // The other key's signature under our key id still fails on the signature itself.
  std::string forged = replaced(kOther, "RUQEujsBfVB4QTFH", "RUKHpqRwR3oGZtME");
  EXPECT_EQ(verify(forged), "signature does not match the file");
}

TEST_F(SignatureTest, TrustedCommentIsChecked) {
  // The file's bytes and their signature are untouched, so that check passes and the failure comes
  // from the second signature, the one that covers the trusted comment.
  EXPECT_EQ(verify(replaced(kHashed, "corvane v1.3.0", "corvane v9.9.9")),
            "the trusted comment's signature does not match");
  EXPECT_EQ(verify(replaced(kLegacy, "legacy", "legacY")),
            "the trusted comment's signature does not match");
}

TEST_F(SignatureTest, MalformedSignatures) {
  const std::string hashed = kHashed;
  // Each entry damages one part of the layout, and all of them give the same message. Dropping a
  // character from "nRvJ" leaves base64 whose length is no longer a multiple of four.
  for (const std::string& bad : {
           std::string(),
           std::string("not a signature\n"),
           hashed.substr(0, hashed.rfind("nRvJ")),  // no global signature
           replaced(hashed, "untrusted comment: ", "comment: "),
           replaced(hashed, "trusted comment: corvane", "corvane"),
           replaced(hashed, "RUTAmw", "RUTA#w"),
           replaced(hashed, "tncJjQM=", "tncJjQ=="),  // a byte short
           replaced(hashed, "nRvJ", "nRv"),
       }) {
    EXPECT_EQ(verify(bad), "invalid signature file: not a minisign signature") << bad;
  }
  // "Ez" is neither "Ed" nor "ED".
  EXPECT_EQ(verify(replaced(hashed, "RUTA", "RXpA")),
            "invalid signature file: unsupported signature algorithm");
}

TEST_F(SignatureTest, PublicKeys) {
  // An empty or blank key is reported as not configured, separately from a key that is present but
  // malformed.
  EXPECT_EQ(verify(kHashed, ""), "key: no release public key configured");
  EXPECT_EQ(verify(kHashed, "  \n"), "key: no release public key configured");
  // Whitespace around the key is ignored. The temporary string behind c_str() lives until the end
  // of the full expression, so the pointer is valid throughout verify.
  EXPECT_EQ(verify(kHashed, (std::string(" ") + kKey + "\n").c_str()), "ok");
  // Sixteen base64 characters hold 12 bytes, too few for a 42-byte key.
  EXPECT_EQ(verify(kHashed, "RWTAmwZeL1iMXrzK"),
            "key: invalid release public key: not the base64 line of a minisign public key");
  // The comment line of a key file does not count as a key, even though it spells out the right
  // key id.
  EXPECT_EQ(verify(kHashed, "untrusted comment: minisign public key 5E8C582F5E069BC0"),
            "key: invalid release public key: not the base64 line of a minisign public key");
  // A 42-byte key whose algorithm is not "Ed".
  EXPECT_EQ(verify(kHashed, "RXrAmwZeL1iMXrzKyoXeZEzBYOLqYEZtkUKAUiC7xNuKZyrsoe3m4/2G"),
            "key: invalid release public key: unsupported signature algorithm");
}

TEST_F(SignatureTest, MissingFileFails) {
  std::remove(path_.c_str());
  // rfind with position 0 can match only at the start, so this is a prefix test. The system's
  // reason after the path is left open.
  EXPECT_EQ(verify(kHashed).rfind("open " + path_ + ": ", 0), 0u);
}

}  // namespace
}  // namespace corvane::updater
