// Tests of the invitation file: its exact text, the round trip, and that a file cut short,
// damaged or of another kind is refused with what is wrong.
#include <gtest/gtest.h>

#include "invites/file.h"

namespace corvane::invites {
namespace {

// Checks the invitation file in both directions: a record formatted to fixed text, parsed back to
// an equal record, and refused when the text is cut, altered or foreign. Most cases start from the
// one valid record built here and change a single thing, so the refusal can be traced to that
// change. The token is the last line and has a fixed length, which is what lets the parser notice
// a missing end.
InvitationFile sample() {
  // The quarter second is there to show that the header comment prints whole seconds while the
  // field keeps the fraction and the offset.
  auto expires = base::ParseRFC3339("2026-02-18T16:49:37.25+01:00");
  return InvitationFile{.id = "inv-3f9a0c12",
                        .api_url = "https://hub.example.com:8443",
                        .peer_type = "venue",
                        .name = "riverside",
                        .expires_at = *expires,
                        .pin = "sha256//" + std::string(42, 'A') + "E=",
                        .token = std::string(60, 'a') + "0f9e"};
}

TEST(InvitationFileTest, TextAndRoundTrip) {
  auto text = FormatInvitationFile(sample());
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  EXPECT_EQ(*text,
            "# corvane invitation inv-3f9a0c12 for venue \"riverside\", valid until "
            "2026-02-18T16:49:37+01:00.\n"
            "# It holds the invitation's token: keep it secret, and delete it once the member is "
            "in.\n"
            "# On the member, as root: corvane join FILE (or - for standard input)\n"
            "corvane_invitation: 1\n"
            "id: inv-3f9a0c12\n"
            "api_url: https://hub.example.com:8443\n"
            "peer_type: venue\n"
            "name: riverside\n"
            "expires_at: 2026-02-18T16:49:37.25+01:00\n"
            "pin: sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAE=\n"
            "token: " +
                sample().token + "\n");
  auto back = ParseInvitationFile(*text);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, sample());

  // Without a pin (plain HTTP, or HTTPS verified by the authorities), with a name that YAML
  // would take for a number.
  const InvitationFile plain{.id = "inv-0000abcd",
                             .api_url = "http://192.0.2.1:8080",
                             .peer_type = "brimlet",
                             .name = "7",
                             .expires_at = sample().expires_at,
                             .token = sample().token};
  auto plain_text = FormatInvitationFile(plain);
  ASSERT_TRUE(plain_text.has_value());
  // An empty pin leaves out the whole line instead of writing an empty value.
  EXPECT_EQ(plain_text->find("pin:"), std::string::npos);
  // Without the quotes YAML would read the name as a number.
  EXPECT_NE(plain_text->find("name: \"7\"\n"), std::string::npos) << *plain_text;
  // If parsing fails, the empty record is compared instead, so the test fails with no access to a
  // missing value.
  EXPECT_EQ(ParseInvitationFile(*plain_text).value_or(InvitationFile{}), plain);
}

TEST(InvitationFileTest, AFileCutShortAnywhereIsRefused) {
  const std::string text = *FormatInvitationFile(sample());
  // The longest cut tried drops the line feed and one digit, leaving a token of 63 digits.
  // Dropping the line feed alone is left out of the loop because that text is still complete.
  for (size_t n = 0; n + 1 < text.size(); ++n) {
    auto got = ParseInvitationFile(text.substr(0, n));
    EXPECT_FALSE(got.has_value()) << "cut at " << n << ": " << text.substr(0, n);
  }
  // Only the last line feed may go.
  EXPECT_TRUE(ParseInvitationFile(text.substr(0, text.size() - 1)).has_value());
}

TEST(InvitationFileTest, DamageAndOtherFilesAreNamed) {
  const std::string text = *FormatInvitationFile(sample());
  // Replaces the first match, so the searched text must occur and must be specific. The id is
  // searched with its line feed because the header comment also holds it, followed by a space.
  auto with = [&](std::string_view from, std::string_view to) {
    const size_t at = text.find(from);
    return text.substr(0, at) + std::string(to) + text.substr(at + from.size());
  };
  // Text without the format marker is called foreign, an unknown format number is reported as
  // such, and anything wrong after a good marker counts as damage. In the pin, 43 base64
  // characters carry 258 bits for a 256-bit digest, so the last two must be zero: E is 000100 and
  // passes, F is 000101 and is refused.
  const std::pair<std::string, std::string> cases[] = {
      {"", "not a corvane invitation"},
      {"[Interface]\nPrivateKey = x\n", "not a corvane invitation"},
      {"hub:\n    address: 10.10.0.1/24\n", "not a corvane invitation"},
      {with("corvane_invitation: 1", "corvane_invitation: 2"),
       "invitation of format 2, which this corvane does not know (a newer corvane made it)"},
      {with("corvane_invitation: 1", "corvane_invitation: one"),
       "damaged invitation: its format marker is unreadable"},
      {with("id: inv-3f9a0c12\n", ""), "damaged invitation: it has no id"},
      {with("inv-3f9a0c12\n", "inv-3F9A0C12\n"), "damaged invitation: invalid id \"inv-3F9A0C12\""},
      {with("https://hub.example.com:8443", "ftp://hub"),
       "damaged invitation: invalid API URL \"ftp://hub\""},
      {with("https://hub.example.com:8443", "https://hub example"),
       "damaged invitation: invalid API URL \"https://hub example\""},
      {with("https://hub.example.com:8443", "http://hub.example.com:8443"),
       "damaged invitation: a pin for http://hub.example.com:8443, which is not HTTPS"},
      {with("peer_type: venue", "peer_type: Venue"),
       "damaged invitation: invalid peer type \"Venue\""},
      {with("name: riverside", "name: \"river\\nside\""),
       "damaged invitation: invalid name \"river\\nside\""},
      {with("expires_at: 2026-02-18T16:49:37.25+01:00", "expires_at: tomorrow"),
       "damaged invitation: "},
      {with("AAAE=", "AAAF="), "damaged invitation: invalid pin"},
      {with("0f9e\n", "0F9E\n"), "damaged invitation: the token is not 64 hexadecimal digits"},
      {with("id: inv-3f9a0c12", "id: [inv-3f9a0c12"), "damaged invitation: "},
  };
  for (const auto& [input, message] : cases) {
    auto got = ParseInvitationFile(input);
    ASSERT_FALSE(got.has_value()) << input;
    // Only the start is compared, so rows that end after the colon leave the rest of the message
    // open.
    EXPECT_TRUE(got.error().Message().starts_with(message))
        << got.error().Message() << "\nwanted: " << message;
  }
  // A file that is far too large is not read into a record.
  EXPECT_FALSE(ParseInvitationFile(text + std::string(kMaxInvitationBytes, '#')).has_value());
  // What a writer is given is held to the same rules.
  InvitationFile bad = sample();
  bad.token = "short";
  EXPECT_FALSE(FormatInvitationFile(bad).has_value());
}

}  // namespace
}  // namespace corvane::invites
