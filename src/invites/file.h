// An invitation as it travels to its member: one small file holding all that `corvane join`
// needs to register, and the way to check the server it registers with.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timefmt.h"

namespace corvane::invites {

struct InvitationFile {
  std::string id{};         // the invitation's id, "inv-" and 8 lowercase hexadecimal digits
  std::string api_url{};    // where the API is served: "https://hub.example.com:8443"
  std::string peer_type{};  // "venue", "quennet" or "brimlet"
  std::string name{};       // venue name or unit id
  base::Time expires_at{};
  // The pin of the API server's certificate key ("sha256//…", base::IsKeyPin) when it is served
  // over HTTPS with a certificate the operator named; empty otherwise.
  std::string pin{};
  std::string token{};  // the invitation token: 64 lowercase hexadecimal digits

  bool operator==(const InvitationFile&) const = default;
};

// The largest invitation file that is read.
inline constexpr size_t kMaxInvitationBytes = 64 * 1024;

// The text of the file: comment lines saying what it is and how the member uses it, then its
// fields, the token last so that a file cut short anywhere is seen to be. Fails when a field
// breaks the rules ParseInvitationFile applies.
base::Result<std::string> FormatInvitationFile(const InvitationFile& inv);

// Reads an invitation file and checks every field: the marker of the format, an id, an http or
// https URL (a pin only with https), a peer type, a name without control characters, an
// expiry, a pin of the right form and a token of 64 hexadecimal digits. Fails with "not a
// corvane invitation" for other text, "damaged invitation: REASON" for a broken one.
base::Result<InvitationFile> ParseInvitationFile(std::string_view text);

}  // namespace corvane::invites
