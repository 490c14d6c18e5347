// Loading and saving mesh.yaml, and the hub's endpoint.
#include "mesh/mesh.h"

#include <fmt/format.h>

#include "base/files.h"
#include "base/path.h"
#include "base/yaml_record.h"

namespace corvane::base::yaml {

using mesh::Brimlet;
using mesh::Hub;
using mesh::Mesh;
using mesh::Quennet;
using mesh::Venue;

// The file's keys, in the order of the records' fields. `public_lan` and `disabled` are written
// only when true and `lan_interface` only when set, so that an inventory that uses none of them
// keeps the bytes it always had.
template <>
struct Schema<Hub> {
  // The strings are the names on disk, so changing one alters the file format, while a C++ member
  // can be renamed freely. The two endpoint keys are left out when empty, since a hub may have
  // only one of them.
  static constexpr Field<Hub> fields[] = {
      Member<&Hub::address>("address"),
      Member<&Hub::listen_port>("listen_port"),
      Member<&Hub::endpoint>("endpoint", Omit::kEmpty),
      Member<&Hub::endpoint_hostname>("endpoint_hostname", Omit::kEmpty),
      Member<&Hub::private_key_file>("private_key_file"),
      Member<&Hub::public_key>("public_key"),
  };
};

template <>
struct Schema<Venue> {
  static constexpr Field<Venue> fields[] = {
      Member<&Venue::name>("name"),
      Member<&Venue::location>("location"),
      Member<&Venue::address>("address"),
      Member<&Venue::lan>("lan"),
      Member<&Venue::public_lan>("public_lan", Omit::kEmpty),
      Member<&Venue::public_key>("public_key"),
      Member<&Venue::guard_type>("guard_type"),
      Member<&Venue::lan_interface>("lan_interface", Omit::kEmpty),
      Member<&Venue::disabled>("disabled", Omit::kEmpty),
  };
};

template <>
struct Schema<Quennet> {
  static constexpr Field<Quennet> fields[] = {
      Member<&Quennet::id>("id"),
      Member<&Quennet::address>("address"),
      Member<&Quennet::lan>("lan"),
      Member<&Quennet::public_key>("public_key"),
      Member<&Quennet::disabled>("disabled", Omit::kEmpty),
  };
};

template <>
struct Schema<Brimlet> {
  static constexpr Field<Brimlet> fields[] = {
      Member<&Brimlet::id>("id"),
      Member<&Brimlet::address>("address"),
      Member<&Brimlet::public_key>("public_key"),
      Member<&Brimlet::disabled>("disabled", Omit::kEmpty),
  };
};

// The top level of the file. The records' tables stand above it because an explicit specialization
// must be declared before the first use that would instantiate it.
template <>
struct Schema<Mesh> {
  static constexpr Field<Mesh> fields[] = {
      Member<&Mesh::hub>("hub"),
      Member<&Mesh::venues>("venues"),
      Member<&Mesh::quennet>("quennet"),
      Member<&Mesh::brimlet>("brimlet"),
  };
};

}  // namespace corvane::base::yaml

namespace corvane::mesh {

using base::Fail;
using base::Wrap;

// Works in memory only, which lets `SaveTo` find an encoding error before it touches the file.
base::Result<std::string> Marshal(const Mesh& m) {
  auto text = base::yaml::Encode(m);
  if (!text) return Fail(Wrap("marshaling mesh", text.error()));
  return text;
}

// Decodes into a local mesh that is returned only on success, so a caller never gets a half-filled
// inventory. Its path stays empty until `SetPath`, `SaveTo` or `Load` sets one.
base::Result<Mesh> Parse(std::string_view text) {
  Mesh m;
  if (auto s = base::yaml::Decode(text, m, {.max_bytes = kMaxFileBytes}); !s)
    return Fail(s.error());
  return m;
}

base::Result<Mesh> Load(const std::string& path) {
  // One byte beyond the limit lets the reader tell an oversized file from one just at it.
  auto text = base::ReadFile(path, kMaxFileBytes + 1, base::Place::kPrivateDir);
  if (!text) return Fail(Wrap("reading mesh file", text.error()));
  auto m = Parse(*text);
  if (!m) return Fail(Wrap("parsing mesh file", m.error()));
  m->SetPath(path);
  return m;
}

base::Status Mesh::SaveTo(const std::string& path) {
  if (auto s = base::MkdirAll(base::DirName(path), 0755); !s) {
    return Fail(Wrap("creating directory", s.error()));
  }
  auto text = Marshal(*this);
  if (!text) return Fail(text.error());
  if (auto s = base::WriteFileAtomic(path, *text,
                                     {.create_mode = 0644, .place = base::Place::kPrivateDir});
      !s) {
    return Fail(Wrap("writing mesh file", s.error()));
  }
  path_ = path;
  return {};
}

base::Result<base::FileLock> LockInventory(const std::string& mesh_path) {
  if (!base::Exists(base::DirName(mesh_path))) return base::FileLock();
  auto lock = base::FileLock::Acquire(base::JoinPath(base::DirName(mesh_path), ".corvane.lock"));
  if (!lock) return Fail(Wrap("locking inventory", lock.error()));
  return lock;
}

base::Result<std::string> Mesh::HubEndpoint() const {
  const std::string& host = hub.endpoint_hostname.empty() ? hub.endpoint : hub.endpoint_hostname;
  if (host.empty()) return Fail("no hub endpoint configured (set endpoint or endpoint_hostname)");
  return HostPort(host, hub.listen_port);
}

std::string HostPort(std::string_view host, int64_t port) {
  // An IPv6 address takes brackets before a port, or the port would read as part of it.
  if (host.find(':') != std::string_view::npos && !host.starts_with('[')) {
    return fmt::format("[{}]:{}", host, port);
  }
  return fmt::format("{}:{}", host, port);
}

}  // namespace corvane::mesh
