// Invitations meeting the inventory and the request store: the checks before one is created,
// and its redemption, which takes the member in as an approval of its request would.
#pragma once

#include <string>

#include "base/error.h"
#include "base/timefmt.h"
#include "invites/store.h"
#include "mesh/mesh.h"
#include "requests/store.h"

namespace corvane::invites {

// The request an invitation stands for once its member presents `public_key`.
requests::Request AsRequest(const Invitation& inv, const std::string& public_key);

// The ranges the invitation's LAN may name: the operator chose it, a public one only when the
// operator allowed it.
mesh::LANScope LANScopeOf(const Invitation& inv);

// Refuses a new invitation (not yet in `invites`) for a member that could not be taken in:
// the member exists ("venue %q already exists"), another invitation for the same kind and name
// is open at `now` ("open invitation %s already exists for %s %q"), a request for them is
// pending ("pending request %s already exists for %s %q"), adding the member now would fail
// as an approval would (a LAN refused by the address plan, the slots exhausted), or its LAN
// overlaps that of another open invitation.
base::Status CheckNew(const Invitation& inv, const Store& invites, const mesh::Mesh& m,
                      const requests::Store& reqs, const base::Time& now);

// What a registrant presents besides its key: the body of its registration.
struct Claim {
  std::string peer_type, name, location, guard_type, subnet;
};

// Whether the claim is for the invited member: the same peer type and name, and every other
// field either empty or the invitation's.
bool Matches(const Invitation& inv, const Claim& claim);

// A redeemed invitation: the approved request filed for it, with its request token.
struct Redeemed {
  requests::Added request;
  bool member_added;  // false when an earlier redemption cut short had added it already
};

// Takes the invited member in with the registrant's key, all in memory: adds it to `m` as an
// approval does (through the address plan's checks; a member already there with this very key,
// left by a redemption cut short between its saves, is kept), files the request as approved in
// `reqs` and marks `inv` used by it. On failure (the approval's error) nothing has changed.
// The caller saves mesh.yaml (when the member was added), then requests.yaml, then invites.yaml.
base::Result<Redeemed> Redeem(Invitation& inv, mesh::Mesh& m, requests::Store& reqs,
                              const std::string& public_key);

}  // namespace corvane::invites
