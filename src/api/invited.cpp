// Registration with an invitation token: the invited member is taken in at once, in one step
// under the server's mutex and the inventory lock, as `requests approve` would take it in. Its
// member may present a used invitation again, to get its request back, until it expires or the
// member has fetched its configuration.
#include <fmt/format.h>

#include <optional>

#include "api/handlers.h"
#include "api/handlers_internal.h"
#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "invites/redeem.h"
#include "invites/store.h"

namespace corvane::api {

std::string ApplyRequestPath(const std::string& mesh_path) {
  return base::JoinPath(base::DirName(mesh_path), ".corvane.apply");
}

base::Status Server::applyHubConfig() const {
  // Written whole through a rename, so the path unit never starts on a half-written request;
  // what it holds is for the operator only.
  const std::string text = fmt::format("apply requested at {}\n", base::FormatRFC3339(base::Now()));
  return base::WriteFileAtomic(ApplyRequestPath(mesh_path_), text,
                               {.create_mode = 0600, .place = base::Place::kPrivateDir});
}

namespace {

// The invitations beside the inventory, when they can be read. An unreadable file is logged and
// treated as holding none: a token then gets the answer any wrong token gets.
std::optional<invites::Store> loadInvitations(const std::string& mesh_path) {
  auto invitations = invites::Load(invites::Store::PathBeside(mesh_path));
  if (!invitations) {
    base::Logf("error loading invitations: {}", invitations.error().Message());
    return std::nullopt;
  }
  return std::move(*invitations);
}

}  // namespace

bool Server::registerInvited(Response& w, const Request& r, std::string_view token) {
  // Whatever is wrong with the invitation, the caller answers as to a wrong API token (and
  // counts it against the source), so that the answer tells nothing about which invitations
  // exist. Invitation tokens are 64 lowercase hexadecimal digits: anything else is refused
  // before any file is looked at.
  if (!base::IsLowerHex(token, 64)) {
    return false;
  }
  // A first look without the locks, which saves replace whole: a token that opens nothing
  // neither waits for the files nor leaves a trace (not even the lock file).
  auto unlocked = loadInvitations(mesh_path_);
  if (!unlocked) return false;
  if (auto found = unlocked->GetByToken(token); !found || !invites::HeardAt(**found, base::Now())) {
    return false;
  }
  auto body = decodeRegisterRequest(r.body);

  // Then again under the locks: of several members racing with one invitation, only the first
  // finds it open here.
  std::lock_guard guard(mu_);
  base::FileLock lock;
  if (!lockInventory(w, lock)) return true;
  auto invitations = loadInvitations(mesh_path_);
  if (!invitations) return false;
  auto found = invitations->GetByToken(token);
  const base::Time now = base::Now();
  if (!found || !invites::HeardAt(**found, now)) return false;
  invites::Invitation& inv = **found;
  // From here on the client holds a valid invitation and may learn what is wrong with its body.
  if (!body) {
    writeError(w, 400, "invalid JSON");
    return true;
  }
  if (!invites::Matches(
          inv, {body->peer_type, body->name, body->location, body->guard_type, body->subnet})) {
    return false;
  }
  if (invites::StateAt(inv, now) != invites::kOpen) return renewInvited(w, inv, *body);
  admitInvited(w, *invitations, inv, *body);
  return true;
}

bool Server::renewInvited(Response& w, const invites::Invitation& inv,
                          const registerRequest& body) {
  auto reqs = loadRequests();
  if (!reqs) {
    base::Logf("error loading requests: {}", reqs.error().Message());
    writeError(w, 500, "internal error");
    return true;
  }
  auto filed = (*reqs)->GetByID(inv.request);
  // Only the member that used the invitation, with the very key it was taken in with.
  if (!filed || (*filed)->public_key != body.public_key) return false;
  requests::Request& request = **filed;
  auto token = (*reqs)->RenewToken(request);
  if (!token) {
    base::Logf("error renewing request token: {}", token.error().Message());
    writeError(w, 500, "internal error");
    return true;
  }
  auto text = (*reqs)->SaveText();
  if (!text) {
    forgetRequests();  // it holds a token that is on no file
    base::Logf("error saving requests: {}", text.error().Message());
    writeError(w, 500, "internal error");
    return true;
  }
  requests_->text = std::move(*text);
  base::Logf("invitation {} presented again by its member: request {} has a new token", inv.id,
             request.id);
  writeJSON(
      w, 201,
      base::EncodeJsonObject({{"token", *token}, {"id", request.id}, {"status", request.status}}));
  return true;
}

void Server::noteConfigFetched(const requests::Request& request) {
  auto invitations = loadInvitations(mesh_path_);
  if (!invitations) return;
  for (invites::Invitation& inv : invitations->invites) {
    if (inv.request != request.id || inv.status != invites::kUsed) continue;
    if (!inv.config_fetched_at.IsZero()) return;
    inv.config_fetched_at = base::Now();
    if (auto s = invitations->Save(); !s) {
      base::Logf("error saving invitations: {}", s.error().Message());
    }
    return;
  }
}

void Server::admitInvited(Response& w, invites::Store& invitations, invites::Invitation& inv,
                          const registerRequest& body) {
  registerRequest full = body;
  full.location = inv.location;
  full.guard_type = inv.guard_type;
  full.subnet = inv.subnet;
  if (auto s = validateRegisterRequest(full, invites::LANScopeOf(inv)); !s) {
    return writeError(w, 400, s.error().Message());
  }

  auto m = mesh::Load(mesh_path_);
  if (!m) {
    base::Logf("error loading mesh: {}", m.error().Message());
    return writeError(w, 500, "internal error");
  }
  auto reqs = loadRequests();
  if (!reqs) {
    base::Logf("error loading requests: {}", reqs.error().Message());
    return writeError(w, 500, "internal error");
  }
  // The files as they were, to put back should a later save fail.
  const mesh::Mesh mesh_before = *m;
  const std::optional<std::string> requests_before = requests_->text;
  auto redeemed = invites::Redeem(inv, *m, **reqs, body.public_key);
  if (!redeemed) {
    // The inventory changed since the invitation was made; it stays open for the operator.
    base::Logf("invitation {} cannot be used: {}", inv.id, redeemed.error().Message());
    return writeError(w, 409, redeemed.error().Message());
  }
  // The inventory first, the invitation last. When a save fails, those before it are undone,
  // so that the redemption has not happened and the invitation is open for the member's next
  // try. Only a process killed between two saves (or an undo that fails as well) leaves one
  // cut short; the member's next try with its key completes it, as it finds itself already in
  // the inventory.
  bool mesh_saved = false, requests_saved = false;
  const auto failed = [&](std::string_view what, const base::Error& e) {
    base::Logf("error saving {}: {}", what, e.Message());
    forgetRequests();  // it holds the request, which is on no file now
    if (requests_saved) {
      auto undone = requests_before ? base::WriteOwnerOnly(requests_path_, *requests_before,
                                                           "writing file", base::Place::kPrivateDir)
                                    : base::RemoveFile(requests_path_);
      if (!undone) base::Logf("error restoring requests: {}", undone.error().Message());
    }
    if (mesh_saved) {
      mesh::Mesh restore = mesh_before;
      if (auto undone = restore.Save(); !undone) {
        base::Logf("error restoring mesh: {}", undone.error().Message());
      }
    }
    writeError(w, 500, "internal error");
  };
  if (redeemed->member_added) {
    if (auto s = m->Save(); !s) return failed("mesh", s.error());
    mesh_saved = true;
  }
  auto text = (*reqs)->SaveText();
  if (!text) return failed("requests", text.error());
  requests_->text = std::move(*text);
  requests_saved = true;
  if (auto s = invitations.Save(); !s) return failed("invitations", s.error());
  const requests::Request& filed = *redeemed->request.request;
  base::Logf("{} {} added by invitation {} ({})", filed.peer_type, base::Quote(filed.name), inv.id,
             filed.id);
  if (auto_apply_) {
    if (auto s = applyHubConfig(); !s) {
      base::Logf("error requesting apply: {}", s.error().Message());
    }
  }
  writeJSON(w, 201,
            base::EncodeJsonObject(
                {{"token", redeemed->request.token}, {"id", filed.id}, {"status", filed.status}}));
}

}  // namespace corvane::api
