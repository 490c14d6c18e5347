// The registration request store: the requests of members that registered through the API,
// kept in requests.yaml beside the inventory until the operator resolves them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cidr.h"
#include "base/error.h"
#include "base/record_store.h"
#include "base/timefmt.h"

namespace corvane::requests {

inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kApproved = "approved";
inline constexpr std::string_view kDenied = "denied";
// A pending request left unresolved past the server's time for it (Store::Expire): resolved
// like a denied one, so that approve and deny refuse it, delete removes it, and the registrant
// may register again.
inline constexpr std::string_view kExpired = "expired";

struct Request {
  std::string id{};          // "req-" and 8 lowercase hexadecimal digits
  std::string token{};       // SHA-256 of the request token, 64 lowercase hexadecimal digits
  std::string peer_type{};   // "venue", "brimlet" or "quennet"
  std::string name{};        // venue name or unit id, as the registrant gave it
  std::string location{};    // venues only
  std::string guard_type{};  // venues only
  std::string subnet{};      // the LAN range asked for, may be empty
  std::string public_key{};  // the registrant's WireGuard public key
  std::string status{};      // "pending", "approved", "denied" or "expired"
  base::Time created_at{};
  base::Time resolved_at{};      // zero while pending
  std::string source_address{};  // the client the registration came from; empty when unknown

  bool operator==(const Request&) const = default;
};

// A request just added, and its request token: the one moment the token itself exists, since
// the store keeps only its digest.
struct Added {
  Request* request;
  std::string token{};
};

// requests.yaml: its loading, saving, lookups by id ("request %q not found") and by token
// ("request not found") and token renewal are those of every record store (base/record_store.h).
class Store : public base::RecordStore<Store, Request> {
 public:
  // In the order they were added.
  std::vector<Request> requests;

  static constexpr std::vector<Request> Store::*kRecords = &Store::requests;
  static constexpr base::RecordNames kNames{.key = "requests",
                                            .file = "requests",
                                            .record = "request",
                                            .id_prefix = "req-",
                                            .file_name = "requests.yaml"};

  // Files a new pending request with a fresh id and request token, unless a pending request
  // with the same peer type and name exists. The returned pointer is valid until the list
  // next changes.
  base::Result<Added> Add(Request request);
  // Files a request that is approved from the start (a member taken in by invitation): a fresh
  // id and request token, created and resolved now. It stands beside any pending request.
  base::Result<Added> AddApproved(Request request);
  // The pending request for that peer type and name, or nullptr.
  const Request* PendingFor(std::string_view peer_type, std::string_view name) const;
  // The pending request with that id; fails with "request %q not found", or "request %q is
  // approved, not pending" for one already resolved.
  base::Result<Request*> GetPending(std::string_view id);
  // Moves a pending request to "approved" or "denied" and stamps it.
  base::Result<Request*> Approve(std::string_view id);
  base::Result<Request*> Deny(std::string_view id);
  // Removes a request in any state, keeping the order of the others.
  base::Status Delete(std::string_view id);

  // Which pending requests a change of many takes: all of them, or those the fields narrow to.
  struct Selection {
    std::optional<base::Prefix> from{};  // only those whose source address lies in this range
    int64_t older_than = 0;  // only those created at least this many seconds ago; 0: any age
  };
  // The pending requests `which` selects at `now`, in file order. A request without a creation
  // time has no age and is never selected by one, nor one without a source address by `from`.
  std::vector<Request*> Pending(const Selection& which, const base::Time& now);
  // Denies each of `which`, pending requests of this store as Pending hands them out.
  void Deny(const std::vector<Request*>& which);
  // Moves every pending request created `max_age` seconds or more before `now` to "expired",
  // stamped `now`; how many.
  size_t Expire(int64_t max_age, const base::Time& now);

 private:
  base::Result<Request*> resolve(std::string_view id, std::string_view status);
  static void stamp(Request& r, std::string_view status, const base::Time& now);
  base::Result<Added> file(Request request, std::string_view status);
};

// Reads the store at `path`; a missing file (or directory) is an empty store bound to it.
base::Result<Store> Load(const std::string& path);

// The requests as the text of requests.yaml, and back: the store's file format, without the disk.
base::Result<std::string> Marshal(const Store& store);
// A store read from the text of requests.yaml, bound to no path; fails with the reader's error.
base::Result<Store> Parse(std::string_view text);

}  // namespace corvane::requests

// Instantiated once, in store.cpp beside the record's schema.
extern template class corvane::base::RecordStore<corvane::requests::Store,
                                                 corvane::requests::Request>;
