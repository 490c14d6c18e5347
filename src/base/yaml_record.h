// Records described once, read and written by that one description: a record type lists its
// fields (key, member, whether an empty value is left out) in a Schema specialisation, and
// Decode/Encode walk it. Text, integers, booleans, times, nested records and lists of records are
// known.
//
//   template <> struct Schema<Venue> {
//     static constexpr Field<Venue> fields[] = {Member<&Venue::name>("name"), ...};
//   };
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "base/yaml_reader.h"
#include "base/yaml_writer.h"

namespace corvane::base::yaml {

// Specialised by every record type with `static constexpr Field<R> fields[]`.
template <typename R>
struct Schema;

template <typename T>
concept Record = requires {
  Schema<T>::fields;
};

enum class Omit {
  kNever,  // always written
  kEmpty,  // left out when empty text, zero number, false, empty list or zero time
};

template <typename R>
struct Field {
  std::string_view key;
  Omit omit;
  Status (*read)(Reader&, R&, std::string_view key);
  void (*write)(Writer&, const R&, std::string_view key);
  bool (*empty)(const R&);
};

// Values of each kind. Records and lists of records go through their Schema.
inline Status ReadValue(Reader& r, std::string& v, std::string_view key) {
  return r.ReadText(v, key);
}
inline Status ReadValue(Reader& r, int64_t& v, std::string_view key) { return r.ReadInt(v, key); }
inline Status ReadValue(Reader& r, bool& v, std::string_view key) { return r.ReadBool(v, key); }
inline Status ReadValue(Reader& r, Time& v, std::string_view key) { return r.ReadTime(v, key); }
template <Record R>
Status ReadValue(Reader& r, R& v, std::string_view key);
template <Record R>
Status ReadValue(Reader& r, std::vector<R>& v, std::string_view key);

inline void WriteValue(Writer& w, std::string_view key, const std::string& v) { w.Text(key, v); }
inline void WriteValue(Writer& w, std::string_view key, int64_t v) { w.Int(key, v); }
inline void WriteValue(Writer& w, std::string_view key, bool v) { w.Bool(key, v); }
inline void WriteValue(Writer& w, std::string_view key, const Time& v) { w.Time(key, v); }
template <Record R>
void WriteValue(Writer& w, std::string_view key, const R& v);
template <Record R>
void WriteValue(Writer& w, std::string_view key, const std::vector<R>& v);

inline bool IsEmpty(const std::string& v) { return v.empty(); }
inline bool IsEmpty(int64_t v) { return v == 0; }
inline bool IsEmpty(bool v) { return !v; }
inline bool IsEmpty(const Time& v) { return v.IsZero(); }
template <typename T>
bool IsEmpty(const std::vector<T>& v) {
  return v.empty();
}
template <Record R>
bool IsEmpty(const R&) {
  return false;
}

template <typename M>
struct MemberOf;
template <typename C, typename T>
struct MemberOf<T C::*> {
  using Class = C;
};

// The field `key` held in the member M (a pointer to member such as &Venue::name).
template <auto M>
constexpr Field<typename MemberOf<decltype(M)>::Class> Member(std::string_view key,
                                                              Omit omit = Omit::kNever) {
  using C = typename MemberOf<decltype(M)>::Class;
  return {key, omit, [](Reader& r, C& c, std::string_view k) { return ReadValue(r, c.*M, k); },
          [](Writer& w, const C& c, std::string_view k) { WriteValue(w, k, c.*M); },
          [](const C& c) { return IsEmpty(c.*M); }};
}

// Reads the next node into a record: its fields by key, other keys skipped.
template <Record R>
Status ReadRecord(Reader& r, R& record, std::string_view key) {
  if (auto s = r.EnterMapping(key); !s) return s;
  std::string name;
  while (true) {
    auto more = r.NextKey(name);
    if (!more) return Fail(more.error());
    if (!*more) return {};
    const Field<R>* field = nullptr;
    for (const Field<R>& f : Schema<R>::fields) {
      if (f.key == name) {
        field = &f;
        break;
      }
    }
    Status s = field != nullptr ? field->read(r, record, field->key) : r.Skip();
    if (!s) return s;
  }
}

// Writes a record's fields in order at the writer's current level.
template <Record R>
void WriteFields(Writer& w, const R& record) {
  for (const Field<R>& f : Schema<R>::fields) {
    if (f.omit == Omit::kEmpty && f.empty(record)) continue;
    f.write(w, record, f.key);
  }
}

template <Record R>
Status ReadValue(Reader& r, R& v, std::string_view key) {
  return ReadRecord(r, v, key);
}

template <Record R>
Status ReadValue(Reader& r, std::vector<R>& v, std::string_view key) {
  v.clear();
  if (auto s = r.EnterSequence(key); !s) return s;
  v.reserve(r.ItemsHint());
  while (true) {
    auto more = r.NextItem();
    if (!more) return Fail(more.error());
    if (!*more) return {};
    if (auto s = ReadRecord(r, v.emplace_back(), key); !s) return s;
  }
}

template <Record R>
void WriteValue(Writer& w, std::string_view key, const R& v) {
  w.BeginMapping(key);
  WriteFields(w, v);
  w.EndMapping();
}

template <Record R>
void WriteValue(Writer& w, std::string_view key, const std::vector<R>& v) {
  w.BeginSequence(key, v.empty());
  for (const R& item : v) {
    w.BeginItem();
    WriteFields(w, item);
    w.EndItem();
  }
  w.EndSequence();
}

// Parses the whole document of `r` into `out`.
template <Record R>
Status Decode(Reader& r, R& out) {
  auto has_document = r.BeginDocument();
  if (!has_document) return Fail(has_document.error());
  if (*has_document) {
    if (auto s = ReadRecord(r, out, ""); !s) return s;
  }
  return r.EndDocument();
}

// Parses a whole document into `out`, which should start empty; an empty document leaves it so.
// The layout scanner reads it first; on anything it does not accept, and on any failure, the
// text is read again by libyaml from the same `out`, so that what is accepted, every value and
// every message are libyaml's.
template <Record R>
Status Decode(std::string_view text, R& out, Limits limits = {}) {
  {
    R fast = out;
    Reader r(text, limits, Engine::kLayout);
    if (Decode(r, fast)) {
      out = std::move(fast);
      return {};
    }
  }
  Reader r(text, limits);
  return Decode(r, out);
}

// The document of one record.
template <Record R>
Result<std::string> Encode(const R& record) {
  Writer w;
  WriteFields(w, record);
  return w.Finish();
}

}  // namespace corvane::base::yaml
