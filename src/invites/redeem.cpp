// The checks before an invitation is created, and its redemption.
#include "invites/redeem.h"

#include <fmt/format.h>

#include "base/cidr.h"
#include "base/quote.h"
#include "mesh/kind.h"
#include "requests/approve.h"

namespace corvane::invites {

using base::Fail;
using base::Result;
using base::Status;

// Copies what describes the member and nothing of the invitation's own id, token or state.
// CheckNew passes an empty key for its trial, Redeem the key the registrant presented.
requests::Request AsRequest(const Invitation& inv, const std::string& public_key) {
  return requests::Request{.peer_type = inv.peer_type,
                           .name = inv.name,
                           .location = inv.location,
                           .guard_type = inv.guard_type,
                           .subnet = inv.subnet,
                           .public_key = public_key};
}

mesh::LANScope LANScopeOf(const Invitation& inv) {
  return inv.public_lan ? mesh::LANScope::kPublic : mesh::LANScope::kOperator;
}

Status CheckNew(const Invitation& inv, const Store& invites, const mesh::Mesh& m,
                const requests::Store& reqs, const base::Time& now) {
  // An unknown peer type skips this test without a failure, as there is no kind to look the member
  // up by.
  if (auto kind = mesh::ParseKind(inv.peer_type); kind && mesh::FindMember(m, *kind, inv.name)) {
    return Fail(fmt::format("{} {} already exists", inv.peer_type, base::Quote(inv.name)));
  }
  // OpenFor judges the state at `now`, so an expired invitation does not block a new one for the
  // same member.
  if (const Invitation* open = invites.OpenFor(inv.peer_type, inv.name, now)) {
    return Fail(fmt::format("open invitation {} already exists for {} {}", open->id, inv.peer_type,
                            base::Quote(inv.name)));
  }
  if (const requests::Request* r = reqs.PendingFor(inv.peer_type, inv.name)) {
    return Fail(fmt::format("pending request {} already exists for {} {}", r->id, inv.peer_type,
                            base::Quote(inv.name)));
  }
  if (Status s = requests::CheckApproval(m, AsRequest(inv, ""), LANScopeOf(inv)); !s) return s;
  // Open invitations hold their LANs: of two that overlap, only the first redeemed could be.
  if (inv.subnet.empty()) return {};
  const std::optional<base::Prefix> lan = base::ParsePrefix(inv.subnet);
  for (const Invitation& open : invites.invites) {
    if (open.subnet.empty() || StateAt(open, now) != kOpen) continue;
    if (auto other = base::ParsePrefix(open.subnet); lan && other && base::Overlaps(*lan, *other)) {
      return Fail(fmt::format("LAN {} overlaps the LAN of open invitation {} for {} {} ({})",
                              inv.subnet, open.id, open.peer_type, base::Quote(open.name),
                              open.subnet));
    }
  }
  return {};
}

bool Matches(const Invitation& inv, const Claim& claim) {
  // The leniency goes one way: a claim may leave out a field the invitation sets, but a claimed
  // LAN does not fit an invitation without one. The comparison is of text, so the same range
  // written differently does not fit.
  auto fits = [](const std::string& given, const std::string& invited) {
    return given.empty() || given == invited;
  };
  return claim.peer_type == inv.peer_type && claim.name == inv.name &&
         fits(claim.location, inv.location) && fits(claim.guard_type, inv.guard_type) &&
         fits(claim.subnet, inv.subnet);
}

Result<Redeemed> Redeem(Invitation& inv, mesh::Mesh& m, requests::Store& reqs,
                        const std::string& public_key) {
  const requests::Request request = AsRequest(inv, public_key);
  // The request is filed before the member is added because filing can be undone by dropping the
  // last record. `inv` is changed only after both have succeeded, so a failure leaves it as it
  // was.
  auto filed = reqs.AddApproved(request);
  if (!filed) return Fail(filed.error());
  const bool added_before = requests::AddedBefore(m, request).has_value();
  if (!added_before) {
    if (auto added = requests::AddMember(m, request, LANScopeOf(inv)); !added) {
      reqs.requests.pop_back();  // the add changed nothing; neither does this redemption
      return Fail(added.error());
    }
  }
  inv.status = kUsed;
  // The request's own time is used, so that both records show the same moment. These reads must
  // come before `filed` is moved from below.
  inv.resolved_at = filed->request->resolved_at;
  inv.request = filed->request->id;
  return Redeemed{.request = std::move(*filed), .member_added = !added_before};
}

}  // namespace corvane::invites
