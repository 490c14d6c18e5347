// The hub interface's own addresses: those it has now, and the change that gives it the
// configured ones in place, without taking it down, so that its peers and routes stay.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cidr.h"
#include "base/error.h"

namespace corvane::wireguard {

// An address or range of a configuration, host bits kept, read as wg reads it: a length may
// have leading zeros ("10.10.1.1/032", decimal), and the address is read as a C string, up to a
// NUL byte, its family still chosen by a colon anywhere before the slash. The hub's own texts
// hold only what the inventory's rules let through; a member reads its hub's text this way.
std::optional<base::Prefix> lenientAddress(std::string_view text);

// The global addresses of the interface, host bits kept, as `ip -o addr show` lists them; a
// link-local address is the system's own and left out. Fails with "ip addr show: %w".
base::Result<std::vector<base::Prefix>> liveAddresses(const std::string& iface);

// How the interface goes from its live addresses to the configured ones.
struct AddressChange {
  std::vector<base::Prefix> add{};     // configured, not live
  std::vector<base::Prefix> remove{};  // live, not configured
  // Why the change cannot be made in place, in which case nothing of it is made; empty when it
  // can.
  std::string blocked{};

  bool Empty() const { return add.empty() && remove.empty() && blocked.empty(); }
};

// The change from `live` to `configured` (the configuration's Address values). It cannot be
// made in place when a configured address cannot be read; when an IPv4 address to remove shares
// its subnet and length with one the interface keeps or gets (the kernel holds that one as a
// secondary of the other and drops it along with it); when the interface would be left without
// an IPv4 address (the kernel then drops every IPv4 route through it); or when an IPv6 address
// changes its length only (the kernel refuses the same address twice).
AddressChange addressChange(const std::vector<base::Prefix>& live,
                            const std::vector<std::string>& configured);

// The routes the kernel makes for an interface's own addresses once `change` is made: those of
// `kernel` for the addresses that stay, and one for each new address's range (none for an
// address of the family's full length).
std::vector<base::Prefix> kernelRoutesAfter(const std::vector<base::Prefix>& kernel,
                                            const std::vector<base::Prefix>& live,
                                            const AddressChange& change);

// Makes a change that can be made in place: the new addresses first, then the old ones removed,
// so that the interface always holds an address and the kernel keeps the routes through it.
// Fails with "ip address: %w".
base::Status changeAddresses(const std::string& iface, const AddressChange& change);

}  // namespace corvane::wireguard
