// Loading, saving and changing the request store.
#include "requests/store.h"

#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/digest.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/yaml_record.h"
#include "mesh/mesh.h"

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

// `n` bytes from the kernel's secure random source as 2n lowercase hexadecimal digits.
Result<std::string> randomHex(size_t n) {
  unsigned char bytes[32];
  for (size_t got = 0; got < n;) {
    ssize_t r = getrandom(bytes + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail(base::SystemError("getrandom", errno));
    got += static_cast<size_t>(r);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xF];
  }
  return out;
}

Result<std::string> generateID() { return randomHex(4); }
Result<std::string> generateToken() { return randomHex(32); }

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
  auto text = base::ReadFile(path);
  if (!text) {
    if (text.error().Errno() != ENOENT)
      return Fail(base::Wrap("reading requests file", text.error()));
    text = "";
  }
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
  if (auto s = base::MkdirAll(base::DirName(path_), 0755); !s) {
    return Fail(base::Wrap("creating directory", s.error()));
  }
  auto text = Marshal(*this);
  if (!text) return Fail(base::Wrap("marshaling requests", text.error()));
  if (auto s = base::WriteFileAtomic(path_, *text, {.create_mode = 0600}); !s) {
    return Fail(base::Wrap("writing requests file", s.error()));
  }
  // A replaced file keeps the old file's bits; this one is owner-only whatever it had.
  if (::chmod(path_.c_str(), 0600) != 0) {
    return Fail(base::Wrap("writing requests file", base::SystemError("chmod " + path_, errno)));
  }
  return text;
}

Result<Added> Store::Add(Request request) {
  for (const Request& r : requests) {
    if (r.name == request.name && r.peer_type == request.peer_type && r.status == kPending) {
      return Fail(fmt::format("pending request already exists for {} {}", request.peer_type,
                              base::Quote(request.name)));
    }
  }
  auto id = generateID();
  if (!id) return Fail(base::Wrap("generating request ID", id.error()));
  auto token = generateToken();
  if (!token) return Fail(base::Wrap("generating token", token.error()));
  request.id = "req-" + *id;
  request.token = base::Sha256Hex(*token);
  request.status = kPending;
  request.created_at = base::Now();
  requests.push_back(std::move(request));
  return Added{.request = &requests.back(), .token = std::move(*token)};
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

Result<base::FileLock> LockFiles(const std::string& mesh_path) {
  if (!base::Exists(base::DirName(mesh_path))) return base::FileLock();
  return mesh::LockInventory(mesh_path);
}

}  // namespace corvane::requests
