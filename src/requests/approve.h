// A request turned into a member of the inventory, as an approval does it: the one way the
// command line and the API add a registrant's member.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "mesh/kind.h"
#include "mesh/mesh.h"
#include "requests/store.h"

namespace corvane::requests {

// The member a request stands for in the inventory.
struct Member {
  mesh::Kind kind = mesh::Kind::kVenue;
  std::string name;     // the venue's name or the unit's id
  std::string address;  // its tunnel address
};

// Adds the request's member to `m` with the registrant's public key, through the kind's add
// operation and so through the address plan's checks (a venue's subnet becomes its LAN within
// `scope`: a registrant's private range unless the operator chose it; empty, the slot's LAN).
// A key that the hub or a member already holds is refused (mesh::CheckKeyFree): WireGuard would
// hand that one's ranges to the newcomer; so is a member that breaks a rule of the inventory's
// (mesh::MemberProblems: a control character in the name, a key not of WireGuard's form, ...).
// Fails with "adding venue to mesh: %w" (or "adding quennet to mesh: %w", "adding brimlet to mesh:
// %w") around the add's error, or "unknown peer type: %s"; `m` is then unchanged.
base::Result<Member> AddMember(mesh::Mesh& m, const Request& r,
                               mesh::LANScope scope = mesh::LANScope::kRegistrant);

// The member when `m` already holds the request's member with the registrant's key: an
// approval cut short between its two saves (killed, or the disk full), which only the marking
// of the request lacks.
std::optional<Member> AddedBefore(const mesh::Mesh& m, const Request& r);

// Whether approving the request now would add its member to `m`: nothing, or the error the
// approval would fail with. `m` is not changed (the add is tried on a copy); a member added
// before by an approval cut short counts as passing.
base::Status CheckApproval(const mesh::Mesh& m, const Request& r,
                           mesh::LANScope scope = mesh::LANScope::kRegistrant);

// Removes `member` (as AddedBefore found it) from `m`.
base::Status RemoveMember(mesh::Mesh& m, const Member& member);

// The refusal to deny a pending request whose member an approval cut short left in the
// inventory (AddedBefore): what is there, and the two ways on.
base::Error CutShort(const Request& r, const Member& member);

// Saves both files of an approval, or of its undoing: the inventory `m` first (only when
// `before`, the inventory as loaded, is given: `m` changed), then `store`. When the store
// cannot be saved after the inventory was, mesh.yaml is put back as `before`, so that the two
// files never tell different stories about the request. Fails with "saving mesh: %w" or
// "saving requests: %w" (followed by "; mesh.yaml could not be put back: %v" should that fail
// as well).
base::Status SaveBoth(mesh::Mesh& m, const std::optional<mesh::Mesh>& before, const Store& store);

// The rule a venue request's subnet breaks on its own, as its LAN would be checked: a
// registrant's (a private range, at most /16 or /48), or for an approved request whose venue
// holds that LAN in `m`, the venue's own (a public range the operator marked is meant). Nothing
// for an empty subnet or another kind, whose subnet is no LAN; `m` may be null (no inventory).
base::Status CheckSubnet(const mesh::Mesh* m, const Request& r);

}  // namespace corvane::requests
