// The API's handlers. Each request loads mesh.yaml and requests.yaml afresh; the handlers that
// touch them hold the server's mutex and the lock shared with the command line throughout.
#include "api/handlers.h"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <unordered_map>

#include "api/handlers_internal.h"
#include "base/digest.h"
#include "base/json.h"
#include "base/log.h"
#include "base/quote.h"
#include "config/generate.h"
#include "mesh/kind.h"
#include "mesh/routes.h"
#include "mesh/rules.h"
#include "requests/store.h"

namespace corvane::api {

using base::Fail;
using base::Result;
using base::Status;

// Status and body are overwritten, so a later answer replaces an earlier one. fileRequests relies
// on this when a failed save turns a 201 into a 500.
void writeJSON(Response& w, int status, std::string body) {
  w.SetHeader("Content-Type", "application/json");
  w.status = status;
  w.body = std::move(body);
}

namespace {

// Answers every registration of `which` with a 500, logging the cause once for each.
template <typename Registrations>
void failAll(const Registrations& which, std::string_view what, const base::Error& e) {
  // The cause goes to the log alone; the client gets a fixed text.
  for (auto* g : which) {
    base::Logf("{}: {}", what, e.Message());
    writeError(*g->w, 500, "internal error");
  }
}

// The member of the kind named `peer_type` with that name or id; nullopt when there is none or
// no such kind.
std::optional<mesh::MemberRef> findMember(const mesh::Mesh& m, std::string_view peer_type,
                                          std::string_view name) {
  const std::optional<mesh::Kind> kind = mesh::ParseKind(peer_type);
  if (!kind) return std::nullopt;
  return mesh::FindMember(m, *kind, name);
}

// The log line for a limit of the token limiter that a wrong token from `remote` just passed.
void logRefusal(TokenLimiter::Limit passed, const std::string& remote) {
  const std::optional<base::Prefix> address = base::ParseAddressOrPrefix(remote);
  switch (passed) {
    case TokenLimiter::Limit::kNone:
      return;
    case TokenLimiter::Limit::kSource:
      // An IPv6 source is its whole /64.
      return base::Logf("refusing {} for a while: too many invalid API tokens",
                        address && address->v6 ? base::FormatPrefix(NetworkOf(*address)) : remote);
    case TokenLimiter::Limit::kNetwork:
      return base::Logf(
          "refusing the failing sources of {} for a while: too many invalid API tokens from "
          "that network",
          address ? base::FormatPrefix(NetworkOf(*address)) : remote);
    case TokenLimiter::Limit::kMemory:
      return base::Logf(
          "refusing every source for a while: invalid API tokens from more sources than can be "
          "told apart");
    case TokenLimiter::Limit::kOverall:
      break;
  }
  base::Logf("refusing every failing source for a while: too many invalid API tokens in all");
}

// The key by which pending requests are counted per network: the network of the address, or the
// text itself when it is no address.
std::string networkOf(const std::string& address) {
  const std::optional<base::Prefix> parsed = base::ParseAddressOrPrefix(address);
  return parsed ? NetworkKey(*parsed) : "?" + address;
}

void logExpired(size_t expired, int64_t ttl) {
  if (expired == 0) return;
  base::Logf("expired {} pending request{} older than {}", expired, expired == 1 ? "" : "s",
             base::FormatDuration(ttl));
}

}  // namespace

Server::Server(std::string mesh_path, std::string requests_path, std::string api_token,
               bool auto_apply, ServerOptions options)
    : mesh_path_(std::move(mesh_path)),
      requests_path_(std::move(requests_path)),
      api_token_(std::move(api_token)),
      auto_apply_(auto_apply),
      options_(options) {}

// The routes capture this, so the server must outlive the router. Blocking::kYes marks the three
// handlers that wait for the mutex and read files; health does neither.
Router Server::Handler() {
  Router router;
  router.Handle("GET /api/v1/health",
                [this](Response& w, const Request& r) { handleHealth(w, r); });
  router.Handle(
      "POST /api/v1/register", [this](Response& w, const Request& r) { handleRegister(w, r); },
      Blocking::kYes);
  router.Handle(
      "GET /api/v1/register/{token}/status",
      [this](Response& w, const Request& r) { handleStatus(w, r); }, Blocking::kYes);
  router.Handle(
      "GET /api/v1/register/{token}/config",
      [this](Response& w, const Request& r) { handleConfig(w, r); }, Blocking::kYes);
  return router;
}

void writeError(Response& w, int status, std::string_view message) {
  writeJSON(w, status, base::EncodeJsonObject({{"error", message}}));
}

bool Server::checkBearerToken(Response& w, const Request& r,
                              const std::function<bool(std::string_view)>& invited) {
  const auto now = TokenLimiter::Clock::now();
  if (auto wait = token_failures_.Refused(r.remote, now)) {
    writeError(w, 429, "too many invalid tokens, try again later");
    w.SetHeader("Retry-After", std::to_string(wait->count()));
    return false;
  }
  std::string_view value = r.Header("Authorization").value_or("");
  if (value.empty()) {
    writeError(w, 401, "missing Authorization header");
    return false;
  }
  if (!value.starts_with("Bearer ")) {
    writeError(w, 401, "invalid Authorization header");
    return false;
  }
  const std::string_view token = value.substr(7);
  if (!base::SecretEqual(token, api_token_)) {
    if (invited && invited(token)) return false;
    logRefusal(token_failures_.Failed(r.remote, now), r.remote);
    writeError(w, 401, "invalid token");
    return false;
  }
  return true;
}

bool Server::lockInventory(Response& w, base::FileLock& lock) const {
  auto held = mesh::LockInventory(mesh_path_);
  if (!held) {
    base::Logf("error locking files: {}", held.error().Message());
    writeError(w, 500, "internal error");
    return false;
  }
  lock = std::move(*held);
  return true;
}

void Server::handleHealth(Response& w, const Request&) {
  writeJSON(w, 200, base::EncodeJsonObject({{"status", "ok"}}));
}

// The field table points into req, so decoding writes straight into the struct that is returned.
// The caller answers every decoding error with the same 400.
Result<registerRequest> decodeRegisterRequest(std::string_view body) {
  registerRequest req;
  const std::array<base::JsonField, 6> fields = {{
      {"peer_type", &req.peer_type},
      {"name", &req.name},
      {"public_key", &req.public_key},
      {"location", &req.location},
      {"guard_type", &req.guard_type},
      {"subnet", &req.subnet},
  }};
  if (auto s = base::DecodeJsonFields(body, fields); !s) return Fail(s.error());
  return req;
}

Status validateRegisterRequest(const registerRequest& req, mesh::LANScope scope) {
  const std::optional<mesh::Kind> kind = mesh::ParseKind(req.peer_type);
  if (!kind) return Fail("invalid peer_type: must be venue, brimlet, or quennet");
  const bool venue = *kind == mesh::Kind::kVenue;
  if (req.name.empty()) return Fail("name is required");
  if (req.public_key.empty()) return Fail("public_key is required");
  if (!mesh::IsWireGuardKey(req.public_key)) {
    return Fail("public_key must be a valid WireGuard public key (44-char base64)");
  }
  if (venue) {
    if (req.location.empty()) return Fail("location is required for venue registration");
    if (req.guard_type.empty()) return Fail("guard_type is required for venue registration");
    if (!mesh::IsGuardType(req.guard_type)) {
      return Fail("invalid guard_type: must be omada, citymesh, or linuxvm");
    }
  }
  // Names and ranges end up in configuration files, which are line-based, and every field is
  // shown to the operator.
  for (auto [field, value] : {std::pair{"name", &req.name},
                              {"location", &req.location},
                              {"guard_type", &req.guard_type},
                              {"subnet", &req.subnet}}) {
    if (mesh::HasControlCharacter(*value))
      return Fail(fmt::format("{} must not contain control characters", field));
  }
  // Only a venue's subnet becomes a LAN; the other kinds keep it unused.
  if (venue && !req.subnet.empty()) {
    return mesh::CheckLANForm(req.subnet, scope);
  }
  return {};
}

Status checkMeshDuplicate(const mesh::Mesh& m, std::string_view peer_type,
                          const std::string& name) {
  if (!findMember(m, peer_type, name)) return {};
  return Fail(fmt::format("{} {} already exists in mesh", peer_type, base::Quote(name)));
}

Status checkSubnet(const mesh::Mesh& m, const registerRequest& req) {
  if (mesh::ParseKind(req.peer_type) != mesh::Kind::kVenue || req.subnet.empty()) return {};
  return mesh::CheckNewLAN(m, mesh::Kind::kVenue, req.subnet, mesh::LANSource::kGiven,
                           mesh::LANScope::kRegistrant);
}

std::string findPeerAddress(const mesh::Mesh& m, std::string_view peer_type,
                            const std::string& name) {
  const std::optional<mesh::MemberRef> member = findMember(m, peer_type, name);
  return member ? mesh::Fields(m, *member).address : "";
}

void Server::handleRegister(Response& w, const Request& r) {
  auto invited = [&](std::string_view token) { return registerInvited(w, r, token); };
  if (!checkBearerToken(w, r, invited)) return;
  auto req = decodeRegisterRequest(r.body);
  if (!req) return writeError(w, 400, "invalid JSON");
  if (auto s = validateRegisterRequest(*req); !s) return writeError(w, 400, s.error().Message());

  // Registrations that arrive while the files are busy queue up, and whoever gets the mutex
  // next files all of them with a single durable save: the disk's flush, not the number of
  // registrations, sets the pace.
  Registration self{.req = &*req, .w = &w, .remote = &r.remote};
  {
    std::lock_guard queue(queue_mu_);
    queue_.push_back(&self);
  }
  std::lock_guard guard(mu_);
  std::vector<Registration*> batch;
  {
    std::lock_guard queue(queue_mu_);
    if (self.done) return;  // filed and answered by the batch before
    batch.swap(queue_);
  }
  registerBatch(std::move(batch));
}

void Server::registerBatch(std::vector<Registration*> batch) {
  base::FileLock lock;
  Response lock_failure;
  if (!lockInventory(lock_failure, lock)) {
    for (Registration* g : batch) *g->w = lock_failure;
  } else if (auto m = mesh::Load(mesh_path_); !m) {
    failAll(batch, "error loading mesh", m.error());
  } else {
    // What the inventory alone decides is answered before the request store is read: a
    // duplicate member is a 409 even when requests.yaml cannot be read.
    std::vector<Registration*> fileable;
    for (Registration* g : batch) {
      const registerRequest& req = *g->req;
      if (auto s = checkMeshDuplicate(*m, req.peer_type, req.name); !s) {
        writeError(*g->w, 409, s.error().Message());
      } else if (auto key = mesh::CheckKeyFree(*m, req.public_key); !key) {
        writeError(*g->w, 409, key.error().Message());
      } else if (auto lan = checkSubnet(*m, req); !lan) {
        writeError(*g->w, 400, lan.error().Message());
      } else {
        fileable.push_back(g);
      }
    }
    if (!fileable.empty()) fileRequests(fileable);
  }
  std::lock_guard queue(queue_mu_);
  for (Registration* g : batch) g->done = true;
}

void Server::fileRequests(const std::vector<Registration*>& batch) {
  auto store = loadRequests();
  if (!store) return failAll(batch, "error loading requests", store.error());
  const size_t expired = (*store)->Expire(options_.pending_ttl, base::Now());
  // The pending requests in all, and those of the networks this batch comes from.
  size_t pending = 0;
  std::unordered_map<std::string, size_t> from_network;
  for (const Registration* g : batch) from_network.emplace(networkOf(*g->remote), 0);
  for (const requests::Request& r : (*store)->requests) {
    if (r.status != requests::kPending) continue;
    ++pending;
    if (r.source_address.empty()) continue;
    if (auto count = from_network.find(networkOf(r.source_address)); count != from_network.end()) {
      ++count->second;
    }
  }
  std::vector<Registration*> added;
  for (Registration* g : batch) {
    size_t& network_pending = from_network[networkOf(*g->remote)];
    if (pending >= kMaxPendingRequests) {
      writeError(*g->w, 429, "too many pending requests");
      continue;
    }
    if (network_pending >= options_.pending_per_network) {
      writeError(*g->w, 429, "too many pending requests from your network");
      continue;
    }
    const registerRequest& req = *g->req;
    auto filed = (*store)->Add(requests::Request{.peer_type = req.peer_type,
                                                 .name = req.name,
                                                 .location = req.location,
                                                 .guard_type = req.guard_type,
                                                 .subnet = req.subnet,
                                                 .public_key = req.public_key,
                                                 .source_address = *g->remote});
    if (!filed) {
      const std::string& message = filed.error().Message();
      if (message.find("pending request already exists") != std::string::npos) {
        writeError(*g->w, 409, message);
      } else {
        base::Logf("error adding request: {}", message);
        writeError(*g->w, 500, "internal error");
      }
      continue;
    }
    ++pending;
    ++network_pending;
    // The answer is made now but counts only once the save below has succeeded.
    writeJSON(*g->w, 201,
              base::EncodeJsonObject({{"token", filed->token},
                                      {"id", filed->request->id},
                                      {"status", filed->request->status}}));
    added.push_back(g);
  }
  if (added.empty()) return saveExpired(**store, expired);
  if (auto text = (*store)->SaveText(); !text) {
    forgetRequests();  // it holds the requests that did not reach the file
    failAll(added, "error saving requests", text.error());
  } else {
    requests_->text = std::move(*text);
    logExpired(expired, options_.pending_ttl);
  }
}

void Server::saveExpired(requests::Store& store, size_t expired) {
  if (expired == 0) return;
  if (auto text = store.SaveText(); !text) {
    forgetRequests();
    base::Logf("error saving requests: {}", text.error().Message());
  } else {
    requests_->text = std::move(*text);
    logExpired(expired, options_.pending_ttl);
  }
}

void Server::ExpirePending() {
  std::lock_guard guard(mu_);
  base::FileLock lock;
  Response ignored;
  if (!lockInventory(ignored, lock)) return;
  auto store = loadRequests();
  if (!store) return base::Logf("error loading requests: {}", store.error().Message());
  saveExpired(**store, (*store)->Expire(options_.pending_ttl, base::Now()));
}

Result<requests::Store*> Server::loadRequests() {
  auto text =
      base::ReadFile(requests_path_, std::numeric_limits<size_t>::max(), base::Place::kPrivateDir);
  if (text && requests_ && requests_->text == *text) return &requests_->store;
  requests_.reset();
  auto store = requests::Load(requests_path_);
  if (!store) return base::Fail(store.error());
  // Should the file have changed between the two reads, the text kept is not the current one,
  // so the next call reads the store again.
  requests_.emplace(KnownRequests{.text = text ? std::optional(std::move(*text)) : std::nullopt,
                                  .store = std::move(*store)});
  return &requests_->store;
}

// Returns a copy of the request, independent of the kept store. On nullopt the answer is already
// written: 500 for an unreadable store, 404 for an unknown token.
std::optional<requests::Request> Server::requestForToken(Response& w, const std::string& token) {
  auto store = loadRequests();
  if (!store) {
    base::Logf("error loading requests: {}", store.error().Message());
    writeError(w, 500, "internal error");
    return std::nullopt;
  }
  auto req = (*store)->GetByToken(token);
  if (!req) {
    writeError(w, 404, "request not found");
    return std::nullopt;
  }
  return **req;
}

// What the status endpoint says of an approved request, from the inventory: the member taken
// in ("approved") with its address, or that it has since been removed or disabled.
void Server::handleStatus(Response& w, const Request& r) {
  std::string token(r.PathValue("token"));
  std::lock_guard guard(mu_);
  base::FileLock lock;
  if (!lockInventory(w, lock)) return;
  auto req = requestForToken(w, token);
  if (!req) return;
  std::string status = req->status;
  std::string address;
  if (req->status == requests::kApproved) {
    // Without a readable inventory the status is still answered, only without an address.
    const std::optional<mesh::Kind> kind = mesh::ParseKind(req->peer_type);
    if (auto m = mesh::Load(mesh_path_); m && kind) {
      const std::optional<mesh::MemberRef> member = mesh::FindMember(*m, *kind, req->name);
      if (!member) {
        status = kRemoved;
      } else {
        address = mesh::Fields(*m, *member).address;
        if (mesh::Disabled(*m, *member)) status = kDisabled;
      }
    }
  }
  if (address.empty()) {
    writeJSON(w, 200, base::EncodeJsonObject({{"status", status}}));
  } else {
    writeJSON(w, 200, base::EncodeJsonObject({{"status", status}, {"address", address}}));
  }
}

void Server::handleConfig(Response& w, const Request& r) {
  std::string token(r.PathValue("token"));
  std::lock_guard guard(mu_);
  base::FileLock lock;
  if (!lockInventory(w, lock)) return;
  auto found = requestForToken(w, token);
  if (!found) return;
  const requests::Request& req = *found;
  if (req.status != requests::kApproved) {
    return writeError(w, 403, fmt::format("request is {}, not approved", req.status));
  }
  auto m = mesh::Load(mesh_path_);
  if (!m) {
    base::Logf("error loading mesh: {}", m.error().Message());
    return writeError(w, 500, "internal error");
  }
  const std::optional<mesh::Kind> kind = mesh::ParseKind(req.peer_type);
  if (!kind) return writeError(w, 500, "unknown peer type");
  // A member the operator removed or disabled since is no fault of the server's: the member is
  // told which it is.
  const std::optional<mesh::MemberRef> member = mesh::FindMember(*m, *kind, req.name);
  if (!member) {
    return writeError(
        w, 410,
        fmt::format("{} {} is no longer in the inventory", req.peer_type, base::Quote(req.name)));
  }
  if (mesh::Disabled(*m, *member)) {
    return writeError(w, 403,
                      fmt::format("{} {} is disabled", req.peer_type, base::Quote(req.name)));
  }
  auto text = config::GenerateMember(*m, *kind, req.name);
  if (!text) {
    base::Logf("error generating config: {}", text.error().Message());
    return writeError(w, 500, "error generating config");
  }
  noteConfigFetched(req);
  w.SetHeader("Content-Type", "text/plain");
  w.status = 200;
  w.body = std::move(*text);
}

}  // namespace corvane::api
