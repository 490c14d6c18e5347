// The invitation file: comment lines, the format's marker, then the record's fields in the layout
// of every YAML file corvane writes.
#include "invites/file.h"

#include <fmt/format.h>

#include "base/digest.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/yaml_record.h"
#include "mesh/kind.h"
#include "mesh/mesh.h"

namespace corvane::invites {
namespace {

// The format's marker and version, a key of its own beside the record's: a reader refuses
// other files, and versions it does not know.
constexpr int64_t kFormat = 1;
struct Marker {
  // Zero stands for "no marker read" in ParseInvitationFile, so it can never become a format
  // number.
  int64_t corvane_invitation = 0;
};

}  // namespace
}  // namespace corvane::invites

namespace corvane::base::yaml {

template <>
struct Schema<invites::Marker> {
  static constexpr Field<invites::Marker> fields[] = {
      Member<&invites::Marker::corvane_invitation>("corvane_invitation")};
};

template <>
struct Schema<invites::InvitationFile> {
  using F = invites::InvitationFile;
  // The pin may be left out because an empty one is valid; check refuses an invitation with any
  // other field empty. A new field goes before the token, which has to stay last.
  static constexpr Field<F> fields[] = {
      Member<&F::id>("id"),
      Member<&F::api_url>("api_url"),
      Member<&F::peer_type>("peer_type"),
      Member<&F::name>("name"),
      Member<&F::expires_at>("expires_at"),
      Member<&F::pin>("pin", Omit::kEmpty),
      Member<&F::token>("token"),
  };
};

}  // namespace corvane::base::yaml

namespace corvane::invites {

using base::Fail;
using base::Result;
using base::Status;

namespace {

bool hasControlOrBlank(std::string_view s) {
  // Bytes are taken as unsigned so that those of UTF-8 text, 0x80 and up, do not turn negative
  // where char is signed and pass for control characters.
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7f) return true;
  }
  return false;
}

// The first rule that `inv` breaks, as the reason of a damaged invitation.
Status check(const InvitationFile& inv) {
  auto missing = [](std::string_view what) {
    return Fail(fmt::format("damaged invitation: it has no {}", what));
  };
  // Absence is tested first, so that an empty field is reported as missing and not as an invalid
  // "". The rules further down can then take each field but the pin as non-empty.
  if (inv.id.empty()) return missing("id");
  if (inv.api_url.empty()) return missing("API URL");
  if (inv.peer_type.empty()) return missing("peer type");
  if (inv.name.empty()) return missing("name");
  if (inv.expires_at.IsZero()) return missing("expiry");
  if (inv.token.empty()) return missing("token");
  auto bad = [](std::string_view what, std::string_view value) {
    return Fail(fmt::format("damaged invitation: invalid {} {}", what, base::Quote(value)));
  };
  // The prefix test has to come first: substr(4) throws on a string of fewer than four characters.
  // For "inv-0a1b2c3d" it leaves "0a1b2c3d", the eight digits wanted.
  if (!inv.id.starts_with("inv-") || !base::IsLowerHex(std::string_view(inv.id).substr(4), 8)) {
    return bad("id", inv.id);
  }
  const bool https = inv.api_url.starts_with("https://");
  if ((!https && !inv.api_url.starts_with("http://")) || hasControlOrBlank(inv.api_url) ||
      inv.api_url.ends_with("//")) {
    return bad("API URL", inv.api_url);
  }
  if (!mesh::ParseKind(inv.peer_type)) return bad("peer type", inv.peer_type);
  if (mesh::HasControlCharacter(inv.name)) return bad("name", inv.name);
  if (!inv.pin.empty() && !base::IsKeyPin(inv.pin)) return bad("pin", inv.pin);
  // A pin is compared with the key of a TLS certificate, and plain HTTP presents none.
  if (!inv.pin.empty() && !https) {
    return Fail(fmt::format("damaged invitation: a pin for {}, which is not HTTPS", inv.api_url));
  }
  // Unlike the failures above, this one leaves the value out, because the token is a secret.
  if (!base::IsLowerHex(inv.token, 64)) {
    return Fail("damaged invitation: the token is not 64 hexadecimal digits");
  }
  return {};
}

}  // namespace

Result<std::string> FormatInvitationFile(const InvitationFile& inv) {
  if (auto s = check(inv); !s) return Fail(s.error());
  auto fields = base::yaml::Encode(inv);
  if (!fields) return Fail(fields.error());
  // Only the comment line shows the expiry without its fraction; the fields were already encoded
  // from `inv` itself.
  base::Time expires = inv.expires_at;
  expires.nanos = 0;
  // check has refused control characters in these texts, so a name holding a newline cannot end
  // its comment line and start a line of YAML.
  return fmt::format(
      "# corvane invitation {} for {} {}, valid until {}.\n"
      "# It holds the invitation's token: keep it secret, and delete it once the member is in.\n"
      "# On the member, as root: corvane join FILE (or - for standard input)\n"
      "corvane_invitation: {}\n{}",
      inv.id, inv.peer_type, base::Quote(inv.name), base::FormatRFC3339(expires), kFormat, *fields);
}

Result<InvitationFile> ParseInvitationFile(std::string_view text) {
  const base::yaml::Limits limits{.max_bytes = kMaxInvitationBytes, .max_depth = 4};
  Marker m;
  if (!base::yaml::Decode(text, m, limits) || m.corvane_invitation == 0) {
    // The marker cannot be read: a file of another kind, unless the marker is there and the
    // damage lies elsewhere.
    if (text.find("\ncorvane_invitation:") == std::string_view::npos &&
        !text.starts_with("corvane_invitation:")) {
      return Fail("not a corvane invitation");
    }
  }
  // The version is judged before the record is decoded, since another format may have other
  // fields: a marker of 2 gets this message instead of a complaint about damage.
  if (m.corvane_invitation != 0 && m.corvane_invitation != kFormat) {
    return Fail(
        fmt::format("invitation of format {}, which this corvane does not know (a newer "
                    "corvane made it)",
                    m.corvane_invitation));
  }
  InvitationFile inv;
  if (auto s = base::yaml::Decode(text, inv, limits); !s) {
    return Fail(base::Wrap("damaged invitation", s.error()));
  }
  // This is reached when the record decodes but the marker does not give a format, as with
  // "corvane_invitation: 0". It comes after the decoding so that a more exact reason for the
  // damage wins.
  if (m.corvane_invitation == 0) return Fail("damaged invitation: its format marker is unreadable");
  if (auto s = check(inv); !s) return Fail(s.error());
  return inv;
}

}  // namespace corvane::invites
