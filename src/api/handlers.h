// The registration API: the server record, its routes, and the handlers for health,
// registration, registration status and configuration download.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/limiter.h"
#include "api/server.h"
#include "base/error.h"
#include "base/files.h"
#include "invites/store.h"
#include "mesh/mesh.h"
#include "requests/store.h"

namespace corvane::api {

// The body of a registration (handlers_internal.h).
struct registerRequest;

// How long a pending request waits for the operator before it expires, unless told otherwise.
inline constexpr int64_t kDefaultPendingTTL = 7 * 24 * 3600;
// The most pending requests from one network (an IPv4 /24, an IPv6 /64), unless told otherwise.
inline constexpr size_t kDefaultPendingPerNetwork = 20;

// What the serve command may set beyond the files and the token.
struct ServerOptions {
  int64_t pending_ttl = kDefaultPendingTTL;  // seconds
  size_t pending_per_network = kDefaultPendingPerNetwork;
};

class Server {
 public:
  Server(std::string mesh_path, std::string requests_path, std::string api_token, bool auto_apply,
         ServerOptions options = {});

  // The router with the API's four routes; it refers to this server, which must outlive it.
  Router Handler();

  const std::string& MeshPath() const { return mesh_path_; }
  const std::string& RequestsPath() const { return requests_path_; }
  // The serve command's auto-apply setting. The server never touches the hub itself: with the
  // setting, a member taken in by invitation leaves an apply request (applyHubConfig).
  bool AutoApply() const { return auto_apply_; }

  // Moves the pending requests older than the pending TTL to "expired" and saves them, under the
  // locks, logging how many; the serve command calls it every minute. Registrations expire them
  // too, before the pending requests are counted.
  void ExpirePending();

 private:
  void handleHealth(Response& w, const Request& r);
  void handleRegister(Response& w, const Request& r);
  void handleStatus(Response& w, const Request& r);
  void handleConfig(Response& w, const Request& r);
  // Accepts the request, or writes the 401 answer and refuses it; a source that sent wrong
  // tokens too often lately (TokenLimiter) is answered 429 before its token is looked at. A token
  // that is not the API token is first offered to `invited`, when given: if it takes the request
  // (returns true, having answered it), the request is refused here without a 401.
  bool checkBearerToken(Response& w, const Request& r,
                        const std::function<bool(std::string_view)>& invited = {});
  // A registration with an invitation token (api/invited.cpp): false, with nothing answered or
  // written, unless `token` opens an invitation; then the invited member is taken in at once,
  // or the answer says why not. A used one is heard until it expires or its member has fetched
  // its configuration (renewInvited, noteConfigFetched).
  bool registerInvited(Response& w, const Request& r, std::string_view token);
  // Answers the member of `inv`, a used invitation that `body` matches, with its request again
  // under a fresh request token, when `body` brings the key the member was taken in with;
  // false, with nothing answered, otherwise. With mu_ and the file lock held.
  bool renewInvited(Response& w, const invites::Invitation& inv, const registerRequest& body);
  // Takes in the member of `inv`, an open invitation of `invitations` that `body` matches, with
  // mu_ and the file lock held: adds it, files its approved request, marks `inv` used, saves.
  void admitInvited(Response& w, invites::Store& invitations, invites::Invitation& inv,
                    const registerRequest& body);
  // Marks the used invitation that filed `request` (if one did) with the time its member first
  // fetched its configuration, after which the invitation is heard no more. With mu_ and the
  // file lock held; a failure is logged and changes nothing else.
  void noteConfigFetched(const requests::Request& request);
  // Asks for the hub configuration to be applied: leaves the apply request beside the inventory.
  base::Status applyHubConfig() const;
  // Takes the inventory lock (mesh::LockInventory), shared with the command line; on failure
  // logs it and writes a 500 answer.
  bool lockInventory(Response& w, base::FileLock& lock) const;
  // The request that `token` belongs to, read with mu_ and the file lock held by the caller; on
  // failure the 404 or 500 answer is written and nothing is returned.
  std::optional<requests::Request> requestForToken(Response& w, const std::string& token);
  // The request store, with mu_ and the file lock held by the caller: the one kept from the
  // last load or save while requests.yaml still holds exactly the text it came from, else
  // loaded afresh. A change made in place must be saved, or the store forgotten.
  base::Result<requests::Store*> loadRequests();
  void forgetRequests() { requests_.reset(); }

  // A validated registration waiting for the files.
  struct Registration {
    const registerRequest* req;
    Response* w;
    const std::string* remote;  // the client's address
    bool done = false;
  };
  // Files every registration queued so far in one load-change-save; each is answered only
  // after the save that holds it is on disk. Called with mu_ held.
  void registerBatch(std::vector<Registration*> batch);
  // The store's part of registerBatch, for the registrations the inventory let through: expiry,
  // the caps on pending requests in all and per network, the pending duplicate, the one save.
  void fileRequests(const std::vector<Registration*>& batch);
  // Saves the store after `expired` pending requests expired (and nothing else changed), and
  // logs it.
  void saveExpired(requests::Store& store, size_t expired);

  std::string mesh_path_;
  std::string requests_path_;
  std::string api_token_;
  bool auto_apply_;
  ServerOptions options_;
  std::mutex mu_;  // one file-touching handler at a time in this process
  // requests.yaml as last read or written by this server (none when unknown) and the store it
  // holds, under mu_: a registration pays for reading the store only after someone else
  // changed the file.
  struct KnownRequests {
    std::optional<std::string> text;
    requests::Store store;
  };
  std::optional<KnownRequests> requests_;
  std::mutex queue_mu_;
  std::vector<Registration*> queue_;  // registrations waiting for mu_, under queue_mu_
  TokenLimiter token_failures_;       // wrong API tokens by source and network
};

// What the status endpoint answers for an approved request whose member has since been removed
// from the inventory, or disabled.
inline constexpr std::string_view kRemoved = "removed";
inline constexpr std::string_view kDisabled = "disabled";

// The most pending requests the store holds; past that a registration is refused (429) until
// the operator resolves or deletes some.
inline constexpr size_t kMaxPendingRequests = 1000;

// The file the server leaves beside the inventory at `mesh_path` to ask for an apply, which
// corvane-apply.path watches.
std::string ApplyRequestPath(const std::string& mesh_path);

}  // namespace corvane::api
