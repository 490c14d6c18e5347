// The inventory: the hub and the ordered lists of venues, quennet and brimlet units, bound to
// the mesh.yaml they were loaded from.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/cidr.h"
#include "base/error.h"
#include "base/files.h"

namespace corvane::mesh {

// Who chose a LAN, which decides the ranges it may name (the rules are in mesh/routes.h).
enum class LANScope {
  kOperator,    // the operator's --lan: a private range
  kPublic,      // the operator's --lan with --allow-public-lan: a public range as well
  kRegistrant,  // a registration's subnet: a private range no wider than /16 (IPv6 /48)
};

// The hub's tunnel address in a new inventory, with the tunnel network's prefix length; members
// reach the hub itself there.
inline constexpr std::string_view kHubAddress = "10.10.0.1/24";

struct Hub {
  std::string address;            // tunnel address with prefix length, "10.10.0.1/24"
  int64_t listen_port = 0;        // UDP port
  std::string endpoint;           // public IP or host, without port; may be empty
  std::string endpoint_hostname;  // DNS name, without port; wins over endpoint when set
  std::string private_key_file;   // path of the file holding the hub's private key
  std::string public_key;         // standard base64

  bool operator==(const Hub&) const = default;
};

struct Venue {
  std::string name;  // the key by which the venue is found
  std::string location;
  std::string address;  // "10.10.<slot>.1/32"
  std::string lan;      // "10.0.<slot>.0/24" unless the operator gave one
  std::string public_key;
  std::string guard_type;  // "omada", "citymesh" or "linuxvm"
  // The interface a linuxvm box forwards its LAN through; empty for the default, eth0.
  std::string lan_interface{};
  bool disabled = false;  // left out of the hub's configuration; keeps slot, LAN and key
  // The LAN is a public range that the operator meant (--allow-public-lan); mesh.yaml keeps it
  // beside `lan`.
  bool public_lan = false;

  bool operator==(const Venue&) const = default;
};

struct Quennet {
  std::string id;
  std::string address;  // "10.10.<slot>.1/32"
  std::string lan;      // "10.0.<slot>.0/24"
  std::string public_key;
  bool disabled = false;

  bool operator==(const Quennet&) const = default;
};

struct Brimlet {
  std::string id;
  std::string address;  // "10.10.100.<slot>/32"
  std::string public_key;
  bool disabled = false;

  bool operator==(const Brimlet&) const = default;
};

class Mesh {
 public:
  Hub hub;
  std::vector<Venue> venues;
  std::vector<Quennet> quennet;
  std::vector<Brimlet> brimlet;

  // The file this inventory is bound to.
  const std::string& Path() const { return path_; }
  // Binds the inventory to a path without touching the disk.
  void SetPath(std::string path) { path_ = std::move(path); }

  // Writes the whole inventory to `path` atomically and binds it there; a failed save changes
  // neither the file nor the binding.
  base::Status SaveTo(const std::string& path);
  base::Status Save() { return SaveTo(path_); }

  // "host:port" for the members' Endpoint line: the hostname when set, else the endpoint (an
  // IPv6 address in brackets).
  base::Result<std::string> HubEndpoint() const;
  // Whether the inventory has a hub at all: an empty mesh.yaml reads as one that has not.
  bool HasHub() const { return !(hub == Hub{}); }

  // Address plan and member registry. An add appends one record and returns a pointer to it
  // inside its list (valid until that list next changes), or fails and changes nothing. A venue's
  // LAN (`subnet`, or the slot's when empty) and a quennet unit's slot LAN must pass
  // CheckNewLAN (mesh/routes.h) within `scope`, whose message an add returns unchanged (a
  // public LAN taken with LANScope::kPublic is marked so, `public_lan`); a venue's guard type
  // must pass CheckGuardType.
  base::Result<Venue*> AddVenue(const std::string& name, const std::string& location,
                                const std::string& guard_type, const std::string& subnet,
                                LANScope scope = LANScope::kOperator);
  base::Result<Venue*> GetVenue(const std::string& name);
  base::Result<const Venue*> GetVenue(const std::string& name) const;
  base::Status RemoveVenue(const std::string& name);
  base::Result<Quennet*> AddQuennet(const std::string& id);
  base::Result<Quennet*> GetQuennet(const std::string& id);
  base::Result<const Quennet*> GetQuennet(const std::string& id) const;
  base::Status RemoveQuennet(const std::string& id);
  base::Result<Brimlet*> AddBrimlet(const std::string& id);
  base::Result<Brimlet*> GetBrimlet(const std::string& id);
  base::Result<const Brimlet*> GetBrimlet(const std::string& id) const;
  base::Status RemoveBrimlet(const std::string& id);

  // Gives a venue the LAN `lan`, or the one its slot makes when `lan` is empty; the LAN must pass
  // CheckChangedLAN (mesh/routes.h) within `scope`, the venue's own current LAN not counting,
  // and is marked public or not as AddVenue marks it. Fails with the not-found message or the
  // check's, changing nothing.
  base::Status SetVenueLAN(const std::string& name, const std::string& lan,
                           LANScope scope = LANScope::kOperator);

  // Disables a member, which the hub's configuration then leaves out while it keeps its record,
  // slot, LAN and key (so that no other member can take them), or enables it again. Fails with
  // the not-found message, or "venue %q is already disabled" ("... already enabled").
  base::Status SetVenueDisabled(const std::string& name, bool disabled);
  base::Status SetQuennetDisabled(const std::string& id, bool disabled);
  base::Status SetBrimletDisabled(const std::string& id, bool disabled);

  // Who holds `public_key`: "the hub", or a member as "venue \"x\"", "quennet \"50\"", ...;
  // empty when no one does (an empty key is held by no one).
  std::string KeyHolder(std::string_view public_key) const;

 private:
  // The slot for a new member of each kind: the lowest free one of its range, or the one the
  // unit's numeric identifier names when that is in range and free.
  base::Result<int> nextVenueSlot() const;
  base::Result<int> nextQuennetSlot(const std::string& id) const;
  base::Result<int> nextBrimletSlot(const std::string& id) const;

  std::string path_;
};

// Whether `key` has the form of a WireGuard public key: 44 characters of standard base64 that
// decode to 32 bytes (43 of the alphabet and one "="). What the registration API and `rekey`
// accept from a member that made its own key pair.
bool IsWireGuardKey(std::string_view key);

// The guard types a venue may have (the kinds of VPN box its configuration is made for), in
// the order help and messages list them.
inline constexpr std::array<std::string_view, 3> kGuardTypes{"omada", "citymesh", "linuxvm"};

// Whether `guard_type` is one of kGuardTypes.
bool IsGuardType(std::string_view guard_type);

// Refuses a guard type that is none of kGuardTypes: "invalid guard type %q: must be omada,
// citymesh, or linuxvm". What the command line, invitations and AddVenue hold a venue to.
base::Status CheckGuardType(std::string_view guard_type);

// Whether `value` holds a control character (below 0x20, or DEL). Configuration texts are
// line-based and wg-quick runs commands from them: such a character in a member's field could
// smuggle in lines of its own.
bool HasControlCharacter(std::string_view value);
// Refuses a member's field that holds a control character: "invalid WHAT %q: control
// characters are not allowed".
base::Status CheckNoControlCharacters(std::string_view what, std::string_view value);

// The LAN interface of a linuxvm box when none is set.
inline constexpr std::string_view kDefaultLANInterface = "eth0";

// The rule of a venue's LAN interface, which names a Linux interface in the box's PostUp and
// PostDown commands: 1 to 15 bytes (the most a Linux interface name holds), not "." or "..",
// and only letters, digits, "-", "_" and "." (Linux refuses a blank, "/" and ":"; wg-quick runs
// the commands through bash, so nothing a shell reads specially may reach them either). Fails
// with the reason, such as `invalid LAN interface "eth 0": " " is not allowed (...)`.
base::Status CheckLANInterface(std::string_view name);

// The rules of the hub's settings, which the field rule table (mesh/rules.h) holds mesh.yaml
// to. An endpoint is an IP address (IPv6 without brackets) or a DNS name, without a port:
// "invalid endpoint %q: ...".
base::Status CheckEndpoint(std::string_view host);
// A host name is a DNS name, without a port: "invalid hostname %q: ...".
base::Status CheckHostname(std::string_view name);
// A listen port as typed, a decimal number ("invalid listen port %q: a UDP port is 1 to
// 65535"); the rule table holds it to its range.
base::Result<int64_t> ParseListenPort(std::string_view text);
// Whether `p` is the broadcast address of its IPv4 network (all host bits set; none for /31
// and /32), which no interface may take for its own.
bool IsBroadcastAddress(const base::Prefix& p);
// "host:port", an IPv6 address in brackets: "[2001:db8::1]:51820".
std::string HostPort(std::string_view host, int64_t port);

// The inventory as the text of mesh.yaml, or "marshaling mesh: %w" when a text cannot be written.
base::Result<std::string> Marshal(const Mesh& m);
// An inventory read from the text of mesh.yaml, bound to no path; fails with the reader's error.
base::Result<Mesh> Parse(std::string_view text);

// Reads and parses the inventory at `path` and binds it there. Fails with "reading mesh file: %w"
// (the system's reason) or "parsing mesh file: %w" (with the line and column at fault).
base::Result<Mesh> Load(const std::string& path);

// Waits for and takes the inventory lock: an exclusive flock on ".corvane.lock" in the directory
// of `mesh_path`. Every load-change-save of mesh.yaml, requests.yaml and invites.yaml beside it,
// by a command or by the API server, holds it throughout, so that no save is lost to another's;
// readers need none, since saves replace the file atomically. When the directory does not exist
// there is nothing to guard: the lock returned is not held, and nothing is created (the load that
// follows reports the missing file). Fails with "locking inventory: %w".
base::Result<base::FileLock> LockInventory(const std::string& mesh_path);

// The largest mesh.yaml that Load reads; the full inventory of 353 members is about 80 KB.
inline constexpr size_t kMaxFileBytes = 32u << 20;

}  // namespace corvane::mesh
