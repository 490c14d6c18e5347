// Loading, saving and changing the invitation store.
#include "invites/store.h"

#include <fmt/format.h>

#include <optional>

#include "base/digest.h"
#include "base/files.h"
#include "base/quote.h"
#include "base/yaml_record.h"
#include "mesh/kind.h"
#include "mesh/mesh.h"

namespace corvane::base::yaml {

using invites::Invitation;
using invites::Store;

template <>
struct Schema<Invitation> {
  // A field of Invitation without an entry here has no place in invites.yaml. Those marked kEmpty
  // are left out of the file while unset, so an open invitation carries no empty resolution
  // fields.
  static constexpr Field<Invitation> fields[] = {
      Member<&Invitation::id>("id"),
      Member<&Invitation::token>("token"),
      Member<&Invitation::peer_type>("peer_type"),
      Member<&Invitation::name>("name"),
      Member<&Invitation::location>("location", Omit::kEmpty),
      Member<&Invitation::guard_type>("guard_type", Omit::kEmpty),
      Member<&Invitation::subnet>("subnet", Omit::kEmpty),
      Member<&Invitation::public_lan>("public_lan", Omit::kEmpty),
      Member<&Invitation::status>("status"),
      Member<&Invitation::created_at>("created_at"),
      Member<&Invitation::expires_at>("expires_at"),
      Member<&Invitation::resolved_at>("resolved_at", Omit::kEmpty),
      Member<&Invitation::request>("request", Omit::kEmpty),
      Member<&Invitation::config_fetched_at>("config_fetched_at", Omit::kEmpty),
  };
};

}  // namespace corvane::base::yaml

// This has to follow the Schema specialization above, which must be declared before anything
// instantiates code that uses it. It pairs with the extern declaration in store.h.
template class corvane::base::RecordStore<corvane::invites::Store, corvane::invites::Invitation>;

namespace corvane::invites {

using base::Fail;
using base::Result;
using base::Status;

Status Validate(const Invitation& inv) {
  const std::optional<mesh::Kind> kind = mesh::ParseKind(inv.peer_type);
  if (!kind) return Fail(fmt::format("invalid peer type {}", base::Quote(inv.peer_type)));
  const bool venue = *kind == mesh::Kind::kVenue;
  // Failures call the same field "name" for a venue and "id" for a unit.
  const char* key = venue ? "name" : "id";
  if (inv.name.empty()) return Fail(fmt::format("{} must not be empty", key));
  // Configuration texts are line-based, and the registration refuses such values anyway.
  for (auto [what, value] : {std::pair{key, &inv.name},
                             {"location", &inv.location},
                             {"guard type", &inv.guard_type},
                             {"LAN", &inv.subnet}}) {
    if (auto s = mesh::CheckNoControlCharacters(what, *value); !s) return s;
  }
  // The remaining rules are for venues; a unit needs neither a location nor a guard type.
  if (!venue) return {};
  if (inv.location.empty()) return Fail("location must not be empty");
  return mesh::CheckGuardType(inv.guard_type);
}

std::string_view StateAt(const Invitation& inv, const base::Time& now) {
  // The expiry itself is already outside the open time: an invitation expiring at 12:00:00 is
  // expired at 12:00:00. Used and revoked ones keep their stored state whatever the time. The view
  // may point into `inv.status`, so it must not outlive the record.
  if (inv.status == kOpen && !now.Before(inv.expires_at)) return kExpired;
  return inv.status;
}

bool HeardAt(const Invitation& inv, const base::Time& now) {
  // Both conditions must hold for a used invitation, so whichever of the expiry and the first
  // fetch comes first ends the hearing. A revoked one falls through to the last line and is not
  // heard.
  if (inv.status == kUsed) return now.Before(inv.expires_at) && inv.config_fetched_at.IsZero();
  return StateAt(inv, now) == kOpen;
}

Result<std::string> Marshal(const Store& store) { return Store::Marshal(store); }
Result<Store> Parse(std::string_view text) { return Store::Parse(text); }
Result<Store> Load(const std::string& path) { return Store::Load(path); }

Result<Created> Store::Create(Invitation inv, int64_t lifetime) {
  // `inv` is this call's own copy and joins the list only at the end, so a failure here adds no
  // record.
  auto token = Issue(inv);
  if (!token) return Fail(token.error());
  inv.status = kOpen;
  inv.created_at = base::Now();
  // The offset is the one in force at the expiry, as a clock on the wall would show it then.
  inv.expires_at = base::InLocalZone(inv.created_at.unix + lifetime, inv.created_at.nanos);
  inv.resolved_at = {};
  inv.request.clear();
  // Appending may move the whole list, which ends the validity of pointers that OpenFor, Revoke or
  // an earlier Create handed out.
  invites.push_back(std::move(inv));
  return Created{.invitation = &invites.back(), .token = std::move(*token)};
}

const Invitation* Store::OpenFor(std::string_view peer_type, std::string_view name,
                                 const base::Time& now) const {
  for (const Invitation& inv : invites) {
    if (inv.peer_type == peer_type && inv.name == name && StateAt(inv, now) == kOpen) return &inv;
  }
  return nullptr;
}

Result<Invitation*> Store::Revoke(std::string_view id) {
  auto found = GetByID(id);
  if (!found) return found;
  Invitation& inv = **found;
  // The stored status is tested, not StateAt, which is why an expired invitation can still be
  // revoked. A second revocation fails here and keeps the first one's time.
  if (inv.status != kOpen) {
    return Fail(fmt::format("invitation {} is {}, not open", base::Quote(id), inv.status));
  }
  inv.status = kRevoked;
  inv.resolved_at = base::Now();
  return &inv;
}

Result<int64_t> ParseLifetime(std::string_view text) {
  const std::optional<int64_t> seconds = base::ParseDuration(text);
  if (!seconds) {
    return Fail(
        fmt::format("invalid expiry {}: use a whole number of minutes, hours or days, "
                    "such as 30m, 24h or 7d",
                    base::Quote(text)));
  }
  if (*seconds == 0)
    return Fail(fmt::format("invalid expiry {}: must be more than 0", base::Quote(text)));
  // The limit itself is allowed: "30d" and "720h" both give 2592000 seconds and pass, while "31d"
  // gives 2678400 and fails.
  if (*seconds > kMaxLifetime)
    return Fail(fmt::format("invalid expiry {}: at most 30 days (30d, 720h)", base::Quote(text)));
  return *seconds;
}

}  // namespace corvane::invites
