// A member's configuration as plain settings, from which each of its forms is written: the
// WireGuard text, the RouterOS script, the field sheet.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "mesh/kind.h"
#include "mesh/mesh.h"

namespace corvane::config {

// The MTU of a WireGuard interface on a 1500-byte link, the default of wg-quick and RouterOS.
inline constexpr int64_t kDefaultMTU = 1420;

struct MemberSettings {
  mesh::Kind kind = mesh::Kind::kVenue;
  std::string name{};                  // the venue's name or the unit's id
  std::string location{};              // a venue's location; empty for units
  std::vector<std::string> heading{};  // what the member is, as the WireGuard text's comments say

  // The member's interface.
  std::string address{};          // its tunnel address with prefix length, "10.10.1.1/32"
  std::string key_placeholder{};  // "<VENUE_PRIVATE_KEY>": what stands for the private key
  std::string private_key{};      // the key itself, when the operator gave it; else empty
  int64_t listen_port = 0;        // 0: none set, the device picks one
  int64_t mtu = 0;                // 0: none set, the device's default (kDefaultMTU)
  std::vector<std::string> post_up{}, post_down{};  // wg-quick's hooks, in order

  // The hub, the member's one peer.
  std::string hub_public_key{};
  std::string endpoint_host{};  // the hub's hostname when set, else its address
  int64_t endpoint_port = 0;
  std::vector<std::string> allowed_ips{};  // every range the member sends into the tunnel
  int64_t keepalive = 25;                  // seconds

  std::string lan{};  // the LAN the hub routes to the member; empty for a brimlet unit
};

// The wg-quick hooks of a Linux VM box whose LAN is on `lan_interface`, in order: it forwards
// between its tunnel and its LAN, masquerades what leaves through the LAN and clamps TCP segments
// to the path MTU; going down removes the rules again and leaves forwarding on.
struct Hooks {
  std::vector<std::string> post_up{}, post_down{};
};
Hooks LinuxVMHooks(std::string_view lan_interface);

// What stands for the private key in the settings of a member of `kind`, and so in its WireGuard
// text: "<VENUE_PRIVATE_KEY>", "<QUENNET_PRIVATE_KEY>" or "<BRIMLET_PRIVATE_KEY>".
std::string_view KeyPlaceholder(mesh::Kind kind);

// The settings of the member of `kind` with that name or id. Fails with the not-found message,
// then "no hub endpoint configured (set endpoint or endpoint_hostname)", or the refusal of the
// fields of the hub or the member that break the inventory's rules (mesh::FieldProblems).
base::Result<MemberSettings> Settings(const mesh::Mesh& m, mesh::Kind kind, const std::string& key);

}  // namespace corvane::config
