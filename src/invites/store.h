// The invitation store: one-time invitations for exactly one member each, which that member
// redeems by registering with the invitation token, kept in invites.yaml beside the inventory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/record_store.h"
#include "base/timefmt.h"

namespace corvane::invites {

// The stored states. An open invitation past its expiry is shown as kExpired; nothing stores
// that state, since time alone moves an invitation there.
inline constexpr std::string_view kOpen = "open";
inline constexpr std::string_view kUsed = "used";
inline constexpr std::string_view kRevoked = "revoked";
inline constexpr std::string_view kExpired = "expired";

struct Invitation {
  std::string id{};          // "inv-" and 8 lowercase hexadecimal digits
  std::string token{};       // SHA-256 of the invitation token, 64 lowercase hexadecimal digits
  std::string peer_type{};   // "venue", "quennet" or "brimlet"
  std::string name{};        // venue name or unit id
  std::string location{};    // venues only
  std::string guard_type{};  // venues only
  std::string subnet{};      // a venue's LAN; empty: the one its slot gives
  std::string status{};      // "open", "used" or "revoked"
  base::Time created_at{};
  base::Time expires_at{};
  base::Time resolved_at{};  // when it was used or revoked; zero while open
  std::string request{};     // the id of the request filed when it was used
  // When its member first fetched its configuration with that request; zero until then.
  base::Time config_fetched_at{};
  // The venue's LAN is a public range that the operator meant (--allow-public-lan); written
  // beside `subnet`, and only when set.
  bool public_lan = false;

  bool operator==(const Invitation&) const = default;
};

// Refuses an invitation that no registration could redeem: an unknown peer type, an empty name
// ("name must not be empty", "id must not be empty" for units), control characters in a text
// ("invalid name %q: control characters are not allowed"), a venue without a location or with
// a guard type other than omada, citymesh and linuxvm.
base::Status Validate(const Invitation& inv);

// The invitation's state at `now`: its stored status, or kExpired for an open one whose expiry
// has come.
std::string_view StateAt(const Invitation& inv, const base::Time& now);

// Whether a registration with the invitation's token is heard at `now`: while the invitation is
// open, and once used until its expiry or until its member has fetched its configuration,
// whichever comes first, so that a member whose answer was lost (a connection cut, a crash) can
// ask for its request again with the same key instead of being turned away. A member that has
// its configuration had its answer: then the token is spent for good.
bool HeardAt(const Invitation& inv, const base::Time& now);

// An invitation just created, and its token: the one moment the token itself exists, since the
// store keeps only its digest.
struct Created {
  Invitation* invitation;
  std::string token{};
};

// invites.yaml: its loading, saving and lookups by id ("invitation %q not found") and by token
// in any state ("invitation not found") are those of every record store (base/record_store.h).
class Store : public base::RecordStore<Store, Invitation> {
 public:
  // In the order they were created.
  std::vector<Invitation> invites;

  static constexpr std::vector<Invitation> Store::*kRecords = &Store::invites;
  static constexpr base::RecordNames kNames{.key = "invites",
                                            .file = "invitations",
                                            .record = "invitation",
                                            .id_prefix = "inv-",
                                            .file_name = "invites.yaml"};

  // Files a new open invitation for the record's peer type, name and venue fields, created now
  // and expiring `lifetime` seconds later, with a fresh id and a token of 32 random bytes. The
  // returned pointer is valid until the list next changes.
  base::Result<Created> Create(Invitation inv, int64_t lifetime);
  // The first invitation for that peer type and name that is open at `now`, or nullptr.
  const Invitation* OpenFor(std::string_view peer_type, std::string_view name,
                            const base::Time& now) const;
  // Marks an open (or expired) invitation revoked. Fails with "invitation %q not found" or
  // "invitation %q is used, not open" (or "revoked").
  base::Result<Invitation*> Revoke(std::string_view id);
};

// Reads the store at `path`; a missing file (or directory) is an empty store bound to it. Fails
// with "reading invitations file: %w" or "parsing invitations file: %w".
base::Result<Store> Load(const std::string& path);

// The invitations as the text of invites.yaml, and back.
base::Result<std::string> Marshal(const Store& store);
base::Result<Store> Parse(std::string_view text);

// The longest an invitation may stay open: 30 days, in seconds.
inline constexpr int64_t kMaxLifetime = 30 * 24 * 3600;

// A lifetime such as "30m", "24h" or "7d" (a positive whole number and one of m, h, d) in
// seconds, at most kMaxLifetime. Fails with a message naming the text.
base::Result<int64_t> ParseLifetime(std::string_view text);

}  // namespace corvane::invites

// Instantiated once, in store.cpp beside the record's schema.
extern template class corvane::base::RecordStore<corvane::invites::Store,
                                                 corvane::invites::Invitation>;
