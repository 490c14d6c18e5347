// The store of one YAML file of records that each carry an id and the digest of a secret token
// (requests.yaml, invites.yaml): reading and writing the file, lookup by id and by token, and
// fresh ids and tokens. A store derives from RecordStore and keeps only what its records alone
// do; its record type's Schema says how a record is written.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/digest.h"
#include "base/error.h"
#include "base/files.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/yaml_record.h"

namespace corvane::base {

// How a store's file and messages name its records.
struct RecordNames {
  std::string_view key;        // the file's one top-level key: "requests"
  std::string_view file;       // "requests": "reading requests file: %w", "marshaling requests: %w"
  std::string_view record;     // "request": "request %q not found", "generating request ID: %w"
  std::string_view id_prefix;  // "req-": an id is the prefix and 8 lowercase hexadecimal digits
  std::string_view file_name;  // "requests.yaml": the file, beside the inventory
};

namespace detail {
// Draws the random digits of a new id (RandomHex(4)); tests replace it to force a clash.
extern Result<std::string> (*draw_id)();
}  // namespace detail

// The shared part of the store S, whose records R have the text members `id` and `token` (the
// SHA-256 of the record's token, which itself is never kept). S names its list of records in
// `static constexpr std::vector<R> S::*kRecords` and its words in `static constexpr RecordNames
// kNames`. Each store's source instantiates the template once, beside its record's Schema.
template <typename S, typename R>
class RecordStore {
 public:
  const std::string& Path() const { return path_; }
  // The store's file beside the inventory at `mesh_path`: in the same directory (the current
  // one when the path has none), in cleaned form.
  static std::string PathBeside(const std::string& mesh_path);

  // Writes the whole store to its path atomically, owner-only (0600), creating the directory
  // (0755) when needed.
  Status Save() const;
  // Save, handing back the text written: what Load reads back as this store.
  Result<std::string> SaveText() const;

  // The record with that id; fails with "request %q not found".
  Result<R*> GetByID(std::string_view id);
  // The record whose token digest matches the digest of `token`; fails with "request not
  // found". Every stored digest is compared, in constant time, so that the time taken does not
  // tell where a match stands.
  Result<R*> GetByToken(std::string_view token);
  // Gives `record` (one of this store's) a fresh token in place of its old one, which matches no
  // more, and returns it: for a member whose answer with the first was lost.
  Result<std::string> RenewToken(R& record) const;

  // Reads the store at `path`; a missing file (or directory) is an empty store bound to it.
  // Fails with "reading requests file: %w" or "parsing requests file: %w".
  static Result<S> Load(const std::string& path);
  // The store as the text of its file, and back; Parse binds the store to no path.
  static Result<std::string> Marshal(const S& store);
  static Result<S> Parse(std::string_view text);

 protected:
  // Gives `record` an id that no record of the store has and the digest of a fresh token of 32
  // random bytes, and returns that token: the one moment it exists. An id is 32 random bits, so
  // among thousands of records a draw now and then meets an id already taken (after which every
  // lookup by id would reach only the first): such a draw is made again.
  Result<std::string> Issue(R& record) const;

 private:
  std::vector<R>& records() { return static_cast<S&>(*this).*S::kRecords; }
  const std::vector<R>& records() const { return static_cast<const S&>(*this).*S::kRecords; }

  std::string path_{};
};

template <typename S, typename R>
std::string RecordStore<S, R>::PathBeside(const std::string& mesh_path) {
  return JoinPath(DirName(mesh_path), S::kNames.file_name);
}

template <typename S, typename R>
Status RecordStore<S, R>::Save() const {
  if (auto text = SaveText(); !text) return Fail(text.error());
  return {};
}

template <typename S, typename R>
Result<std::string> RecordStore<S, R>::SaveText() const {
  auto text = Marshal(static_cast<const S&>(*this));
  if (!text) return Fail(Wrap(fmt::format("marshaling {}", S::kNames.file), text.error()));
  if (auto s = WriteOwnerOnly(path_, *text, fmt::format("writing {} file", S::kNames.file),
                              Place::kPrivateDir);
      !s) {
    return Fail(s.error());
  }
  return text;
}

template <typename S, typename R>
Result<R*> RecordStore<S, R>::GetByID(std::string_view id) {
  for (R& r : records()) {
    if (r.id == id) return &r;
  }
  return Fail(fmt::format("{} {} not found", S::kNames.record, Quote(id)));
}

template <typename S, typename R>
Result<R*> RecordStore<S, R>::GetByToken(std::string_view token) {
  const std::string digest = Sha256Hex(token);
  R* found = nullptr;
  for (R& r : records()) {
    if (ConstantTimeEqual(r.token, digest) && found == nullptr) found = &r;
  }
  if (found == nullptr) return Fail(fmt::format("{} not found", S::kNames.record));
  return found;
}

template <typename S, typename R>
Result<S> RecordStore<S, R>::Load(const std::string& path) {
  auto text = ReadFileOrEmpty(path, Place::kPrivateDir);
  if (!text) return Fail(Wrap(fmt::format("reading {} file", S::kNames.file), text.error()));
  auto store = Parse(*text);
  if (!store) return Fail(Wrap(fmt::format("parsing {} file", S::kNames.file), store.error()));
  store->path_ = path;
  return store;
}

template <typename S, typename R>
Result<std::string> RecordStore<S, R>::Marshal(const S& store) {
  return yaml::Encode(store);
}

template <typename S, typename R>
Result<S> RecordStore<S, R>::Parse(std::string_view text) {
  S store;
  if (auto s = yaml::Decode(text, store); !s) return Fail(s.error());
  return store;
}

template <typename S, typename R>
Result<std::string> RecordStore<S, R>::Issue(R& record) const {
  do {
    auto digits = detail::draw_id();
    if (!digits) {
      return Fail(Wrap(fmt::format("generating {} ID", S::kNames.record), digits.error()));
    }
    record.id = std::string(S::kNames.id_prefix) + *digits;
  } while (std::ranges::any_of(records(), [&](const R& r) { return r.id == record.id; }));
  return RenewToken(record);
}

template <typename S, typename R>
Result<std::string> RecordStore<S, R>::RenewToken(R& record) const {
  auto token = RandomHex(32);
  if (!token) return Fail(Wrap("generating token", token.error()));
  record.token = Sha256Hex(*token);
  return std::move(*token);
}

}  // namespace corvane::base

namespace corvane::base::yaml {

// A store's file: its one key holding the list of records.
template <typename S>
requires requires {
  S::kRecords;
  S::kNames;
}
struct Schema<S> {
  static constexpr Field<S> fields[] = {Member<S::kRecords>(S::kNames.key)};
};

}  // namespace corvane::base::yaml
