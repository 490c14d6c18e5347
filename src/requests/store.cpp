// Loading, saving and changing the request store.
#include "requests/store.h"

#include <fmt/format.h>

#include "base/digest.h"
#include "base/quote.h"
#include "base/yaml_record.h"

namespace corvane::base::yaml {

using requests::Request;
using requests::Store;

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
  };
};

template <>
struct Schema<Store> {
  static constexpr Field<Store> fields[] = {Member<&Store::requests>("requests")};
};

}  // namespace corvane::base::yaml

namespace corvane::requests {

using base::Fail;
using base::Result;
using base::Status;

namespace {

Result<std::string> generateID() { return base::RandomHex(4); }
Result<std::string> generateToken() { return base::RandomHex(32); }

base::Error notFound(std::string_view id) {
  return base::Error(fmt::format("request {} not found", base::Quote(id)));
}

}  // namespace

Result<std::string> Marshal(const Store& store) { return base::yaml::Encode(store); }

Result<Store> Parse(std::string_view text) {
  Store store;
  if (auto s = base::yaml::Decode(text, store); !s) return Fail(s.error());
  return store;
}

Result<Store> Load(const std::string& path) {
  auto text = base::ReadFileOrEmpty(path);
  if (!text) return Fail(base::Wrap("reading requests file", text.error()));
  auto store = Parse(*text);
  if (!store) return Fail(base::Wrap("parsing requests file", store.error()));
  store->path_ = path;
  return store;
}

Status Store::Save() const {
  if (auto text = SaveText(); !text) return Fail(text.error());
  return {};
}

Result<std::string> Store::SaveText() const {
  auto text = Marshal(*this);
  if (!text) return Fail(base::Wrap("marshaling requests", text.error()));
  if (auto s = base::WriteOwnerOnly(path_, *text, "writing requests file"); !s)
    return Fail(s.error());
  return text;
}

Result<Added> Store::Add(Request request) {
  for (const Request& r : requests) {
    if (r.name == request.name && r.peer_type == request.peer_type && r.status == kPending) {
      return Fail(fmt::format("pending request already exists for {} {}", request.peer_type,
                              base::Quote(request.name)));
    }
  }
  return file(std::move(request), kPending);
}

Result<Added> Store::AddApproved(Request request) { return file(std::move(request), kApproved); }

Result<Added> Store::file(Request request, std::string_view status) {
  auto id = generateID();
  if (!id) return Fail(base::Wrap("generating request ID", id.error()));
  auto token = generateToken();
  if (!token) return Fail(base::Wrap("generating token", token.error()));
  request.id = "req-" + *id;
  request.token = base::Sha256Hex(*token);
  request.status = status;
  request.created_at = base::Now();
  if (status != kPending) request.resolved_at = request.created_at;
  requests.push_back(std::move(request));
  return Added{.request = &requests.back(), .token = std::move(*token)};
}

Result<std::string> Store::RenewToken(Request& request) {
  auto token = generateToken();
  if (!token) return Fail(base::Wrap("generating token", token.error()));
  request.token = base::Sha256Hex(*token);
  return std::move(*token);
}

Result<Request*> Store::GetByID(std::string_view id) {
  for (Request& r : requests) {
    if (r.id == id) return &r;
  }
  return Fail(notFound(id));
}

Result<Request*> Store::GetByToken(std::string_view token) {
  const std::string digest = base::Sha256Hex(token);
  Request* found = nullptr;
  // Every stored digest is compared, so the time taken does not tell where a match stands.
  for (Request& r : requests) {
    if (base::ConstantTimeEqual(r.token, digest) && found == nullptr) found = &r;
  }
  if (found == nullptr) return Fail("request not found");
  return found;
}

Result<Request*> Store::resolve(std::string_view id, std::string_view status) {
  auto r = GetByID(id);
  if (!r) return r;
  Request& request = **r;
  if (request.status != kPending) {
    return Fail(fmt::format("request {} is {}, not pending", base::Quote(id), request.status));
  }
  request.status = status;
  request.resolved_at = base::Now();
  return &request;
}

Result<Request*> Store::Approve(std::string_view id) { return resolve(id, kApproved); }
Result<Request*> Store::Deny(std::string_view id) { return resolve(id, kDenied); }

Status Store::Delete(std::string_view id) {
  for (auto it = requests.begin(); it != requests.end(); ++it) {
    if (it->id == id) {
      requests.erase(it);
      return {};
    }
  }
  return Fail(notFound(id));
}

}  // namespace corvane::requests
