// A member's own tunnel: its interface brought up the way the machine starts services (systemd's
// wg-quick@ unit where systemd runs, else wg-quick itself), a changed configuration put in
// effect with as little disruption as WireGuard allows, and the checks that it carries traffic.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::wireguard {

// Where wg-quick reads the configuration of `iface`: /etc/wireguard/IFACE.conf.
std::string MemberConfPath(const std::string& iface);

// Writes `conf` as the configuration file of `iface`, owner-only (0600) whatever the file had
// before, by an atomic rename; the directory is created (0700) when missing.
base::Status WriteMemberConf(const std::string& iface, std::string_view conf);

// Whether wg-quick takes `name` as an interface name: 1 to 15 characters of letters, digits
// and _=+.-
bool IsInterfaceName(std::string_view name);

// What a member's configuration says of its tunnel: its own addresses, and the hub, its one
// peer (the first [Peer]).
struct MemberTunnel {
  std::vector<std::string> addresses{};
  std::string hub_public_key{};
  std::string hub_endpoint{};  // "host:port"
  bool has_peer = false;
};
MemberTunnel ReadMemberConf(std::string_view conf);

// How a new configuration of a running interface differs from the one it runs.
enum class ConfChange {
  kNone,       // the same settings (comments aside)
  kPeers,      // only the [Peer] sections: `wg syncconf` applies them without a drop
  kInterface,  // the [Interface] section too: the interface must be brought up again
};
ConfChange CompareConf(std::string_view running, std::string_view next);

// Whether the running `iface` carries every address of the configuration `conf`: one that a
// wg-quick cut short left half set up does not.
bool CarriesAddresses(const std::string& iface, std::string_view conf);

// Brings `iface` up from its configuration file: `systemctl enable --now wg-quick@IFACE` where
// systemd runs, so that it comes up at every boot as well, else `wg-quick up IFACE`. Returns
// the command it ran, for the caller to tell. The tools' output is kept, and a failing tool's
// message ends the error.
base::Result<std::string> BringUp(const std::string& iface);

// Takes `iface` down and up again from its configuration file (`systemctl restart` of the unit
// where systemd runs it, else wg-quick down and up); returns the commands it ran.
base::Result<std::string> Restart(const std::string& iface);

// Puts the peers of the configuration file in effect on the running `iface` without taking it
// down: `wg syncconf`, then its routes as wg-quick would set them.
base::Status SyncPeers(const std::string& iface);

// Sets the peers of the running `iface` afresh from its configuration file (`wg setconf`), so
// that WireGuard starts a new handshake with the next packet instead of retrying only five
// seconds after an attempt went unanswered (a hub that took this member in only after that
// attempt). Addresses and routes stay as they are.
base::Status RenewHandshake(const std::string& iface);

// When `iface` last completed a handshake with the peer `public_key`, in seconds since the
// epoch; 0 when it never has. Fails when `wg show` cannot read the interface.
base::Result<int64_t> LatestHandshake(const std::string& iface, const std::string& public_key);

// Whether `address` answers one ICMP echo request within `timeout`, by `ping`. Fails only when
// ping is not there to run.
base::Result<bool> Ping(const std::string& address, std::chrono::milliseconds timeout);

}  // namespace corvane::wireguard
