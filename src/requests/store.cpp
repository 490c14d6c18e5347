// Loading, saving and changing the request store.
#include "requests/store.h"

#include <fmt/format.h>

#include "base/quote.h"
#include "base/yaml_record.h"

namespace corvane::base::yaml {

using requests::Request;
using requests::Store;

// Maps a request to its YAML fields and implements the changes a store's list of requests goes
// through. New requests enter through one private helper that issues the token, stamps the times
// and appends. Resolving by id looks the request up, insists that it is pending and then stamps
// it, while bulk denial and expiry stamp requests that were selected beforehand. These methods
// change the list in memory and do not write the file themselves. Pointers they hand out point
// into that list, so adding or deleting a request can invalidate them.
template <>
struct Schema<Request> {
  static constexpr Field<Request> fields[] = {
      Member<&Request::id>("id"),
      Member<&Request::token>("token"),
      Member<&Request::peer_type>("peer_type"),
      Member<&Request::name>("name"),
      Member<&Request::location>("location", Omit::kEmpty),
      Member<&Request::guard_type>("guard_type", Omit::kEmpty),
      Member<&Request::subnet>("subnet", Omit::kEmpty),
      Member<&Request::public_key>("public_key"),
      Member<&Request::status>("status"),
      Member<&Request::created_at>("created_at"),
      Member<&Request::resolved_at>("resolved_at", Omit::kEmpty),
      Member<&Request::source_address>("source_address", Omit::kEmpty),
  };
};

}  // namespace corvane::base::yaml

// Stands after the schema because the record store's code needs Schema<Request> complete when it
// is instantiated.
template class corvane::base::RecordStore<corvane::requests::Store, corvane::requests::Request>;

namespace corvane::requests {

using base::Fail;
using base::Result;
using base::Status;

Result<std::string> Marshal(const Store& store) { return Store::Marshal(store); }
Result<Store> Parse(std::string_view text) { return Store::Parse(text); }
Result<Store> Load(const std::string& path) { return Store::Load(path); }

Result<Added> Store::Add(Request request) {
  if (PendingFor(request.peer_type, request.name) != nullptr) {
    return Fail(fmt::format("pending request already exists for {} {}", request.peer_type,
                            base::Quote(request.name)));
  }
  return file(std::move(request), kPending);
}

const Request* Store::PendingFor(std::string_view peer_type, std::string_view name) const {
  for (const Request& r : requests) {
    if (r.name == name && r.peer_type == peer_type && r.status == kPending) return &r;
  }
  return nullptr;
}

Result<Request*> Store::GetPending(std::string_view id) {
  auto r = GetByID(id);
  if (r && (*r)->status != kPending) {
    return Fail(fmt::format("request {} is {}, not pending", base::Quote(id), (*r)->status));
  }
  return r;
}

Result<Added> Store::AddApproved(Request request) { return file(std::move(request), kApproved); }

// The pending check belongs to Add, so an approved request gets in beside a pending one of the
// same name.
Result<Added> Store::file(Request request, std::string_view status) {
  // Issuing comes before the append, so a failure here leaves the list as it was.
  auto token = Issue(request);
  if (!token) return Fail(token.error());
  request.status = status;
  request.created_at = base::Now();
  if (status != kPending) request.resolved_at = request.created_at;
  requests.push_back(std::move(request));
  return Added{.request = &requests.back(), .token = std::move(*token)};
}

Result<Request*> Store::resolve(std::string_view id, std::string_view status) {
  auto r = GetPending(id);
  if (r) stamp(**r, status, base::Now());
  return r;
}

void Store::stamp(Request& r, std::string_view status, const base::Time& now) {
  r.status = status;
  r.resolved_at = now;
}

std::vector<Request*> Store::Pending(const Selection& which, const base::Time& now) {
  std::vector<Request*> selected;
  for (Request& r : requests) {
    if (r.status != kPending) continue;
    // The limit itself counts as old enough: with older_than 3600, an age of 3600 seconds is
    // selected and 3599 is skipped. Zero or less turns the age test off.
    if (which.older_than > 0 &&
        (r.created_at.IsZero() || now.unix - r.created_at.unix < which.older_than)) {
      continue;
    }
    if (which.from) {
      const std::optional<base::Prefix> source = base::ParseAddressOrPrefix(r.source_address);
      if (!source || !base::Contains(*which.from, *source)) continue;
    }
    selected.push_back(&r);
  }
  return selected;
}

void Store::Deny(const std::vector<Request*>& which) {
  const base::Time now = base::Now();
  for (Request* r : which) stamp(*r, kDenied, now);
}

size_t Store::Expire(int64_t max_age, const base::Time& now) {
  // Selection finishes before stamping starts, and stamping never resizes the list, so the
  // pointers stay valid. A max_age of 0 selects every pending request, even one without a creation
  // time.
  const std::vector<Request*> old = Pending({.from = std::nullopt, .older_than = max_age}, now);
  for (Request* r : old) stamp(*r, kExpired, now);
  return old.size();
}

Result<Request*> Store::Approve(std::string_view id) { return resolve(id, kApproved); }
Result<Request*> Store::Deny(std::string_view id) { return resolve(id, kDenied); }

Status Store::Delete(std::string_view id) {
  auto found = GetByID(id);
  if (!found) return Fail(found.error());
  // The records are contiguous, so subtracting data() from the found pointer gives its index for
  // erase.
  requests.erase(requests.begin() + (*found - requests.data()));
  return {};
}

}  // namespace corvane::requests
