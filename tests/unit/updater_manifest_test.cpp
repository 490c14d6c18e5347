// Tests of manifest decoding: member matching, types and malformed bodies.
#include <gtest/gtest.h>

#include "updater/manifest_internal.h"

namespace corvane::updater {
namespace {

// Gives back "<error>" when the parse fails, because an empty string is itself a valid result: it
// stands for a manifest without a version. The operands after EXPECT_TRUE are evaluated only when
// the expectation fails, so error() is not called on a parsed manifest.
std::string versionOf(std::string_view body) {
  auto m = parseManifest(body);
  EXPECT_TRUE(m) << body << ": " << m.error().Message();
  return m ? m->version : "<error>";
}

std::string errorOf(std::string_view body) {
  auto m = parseManifest(body);
  EXPECT_FALSE(m) << body;
  return m ? "<no error>" : m.error().Message();
}

TEST(ManifestTest, VersionMember) {
  EXPECT_EQ(versionOf(R"({"version":"v1.3.0"})"), "v1.3.0");
  // The inner "version" is a number, which would be an error as a top-level member, so this also
  // shows that nested objects are not searched.
  EXPECT_EQ(versionOf(" \n\t{\"version\": \"1.3.0\", \"notes\": [1, {\"version\": 5}]}\r\n "),
            "1.3.0");
  EXPECT_EQ(versionOf(R"({"other":"x"})"), "");
  EXPECT_EQ(versionOf(R"({})"), "");
  // A null counts like an absent member, unlike the other non-string values, which fail.
  EXPECT_EQ(versionOf(R"({"version":null})"), "");
  EXPECT_EQ(versionOf(R"({"nested":{"version":"9.9.9"}})"), "");
}

TEST(ManifestTest, NameMatchesWithoutLetterCaseAndTheLastMatchWins) {
  EXPECT_EQ(versionOf(R"({"VERSION":"2.0.0"})"), "2.0.0");
  EXPECT_EQ(versionOf(R"({"Version":"2.0.0"})"), "2.0.0");
  EXPECT_EQ(versionOf(R"({"version":"1.0.0","Version":"2.0.0"})"), "2.0.0");
  EXPECT_EQ(versionOf(R"({"Version":"2.0.0","version":"1.0.0"})"), "1.0.0");
  // A later null does not clear the string found before it, so "last match wins" holds for
  // strings.
  EXPECT_EQ(versionOf(R"({"version":"1.0.0","version":null})"), "1.0.0");
  // Written without a raw string because the two bytes of U+017F need escapes; the second escape
  // ends at "i", which is not a hex digit.
  EXPECT_EQ(versionOf("{\"ver\xc5\xbfion\":\"3.0.0\"}"), "3.0.0");  // U+017F folds to s
  EXPECT_EQ(versionOf(R"({"versions":"3.0.0", "versio":"4", "version ":"5"})"), "");
}

TEST(ManifestTest, NonStringVersionFails) {
  EXPECT_EQ(errorOf(R"({"version":1.3})"), "member \"version\" is a number, not a string");
  EXPECT_EQ(errorOf(R"({"version":13})"), "member \"version\" is a number, not a string");
  EXPECT_EQ(errorOf(R"({"version":-1})"), "member \"version\" is a number, not a string");
  EXPECT_EQ(errorOf(R"({"version":true})"), "member \"version\" is a boolean, not a string");
  EXPECT_EQ(errorOf(R"({"version":["1"]})"), "member \"version\" is an array, not a string");
  // The message spells the member in lower case even when the manifest wrote it otherwise.
  EXPECT_EQ(errorOf(R"({"VERSION":{}})"), "member \"version\" is an object, not a string");
}

TEST(ManifestTest, BodiesThatAreNotOneObject) {
  // These four bodies are valid JSON, so they get their own message rather than a parse error.
  EXPECT_EQ(errorOf(R"(["1.3.0"])"), "the manifest is not a JSON object");
  EXPECT_EQ(errorOf(R"("1.3.0")"), "the manifest is not a JSON object");
  EXPECT_EQ(errorOf("null"), "the manifest is not a JSON object");
  EXPECT_EQ(errorOf("42"), "the manifest is not a JSON object");
  // Besides the blank and HTML bodies, these are a second value after the object, a missing
  // closing brace, a trailing comma and a byte that is not valid UTF-8.
  for (std::string_view bad : {"", "   ", "<html>not found</html>", R"({"version":"1"} {})",
                               R"({"version":"1")", R"({"version":"1",})", "{\"v\":\"\xff\"}"}) {
    std::string message = errorOf(bad);
    EXPECT_FALSE(message.starts_with("[json.exception")) << message;
    EXPECT_NE(message.find("parse error"), std::string::npos) << bad << ": " << message;
  }
}

}  // namespace
}  // namespace corvane::updater
