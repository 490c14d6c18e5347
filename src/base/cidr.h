// IPv4 and IPv6 address ranges in CIDR form ("10.0.1.0/24", "2001:db8::/32"): reading them,
// their network, overlap, and writing them back.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::base {

struct Prefix {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // the address in network order; IPv4 uses the first 4
  int bits = 0;                     // the prefix length, 0 to 32 (IPv4) or 128 (IPv6)

  int MaxBits() const { return v6 ? 128 : 32; }
  bool operator==(const Prefix&) const = default;
};

// Reads an address, a slash and a prefix length: IPv4 in dotted decimal without leading zeros,
// or IPv6 in any form inet_pton takes (no zone); the length in decimal without sign or leading
// zeros, within the family's range. Host bits may be set. nullopt for anything else, surrounding
// blanks included.
std::optional<Prefix> ParsePrefix(std::string_view text);

// As ParsePrefix, and also a bare address, read as a range of that one address (/32 or /128),
// which is how WireGuard reads an allowed IP without a length.
std::optional<Prefix> ParseAddressOrPrefix(std::string_view text);

// Whether bits past the prefix length are set ("10.0.1.5/24").
bool HasHostBits(const Prefix& p);

// The network the prefix names: its host bits cleared ("10.0.1.5/24" gives "10.0.1.0/24").
Prefix Masked(const Prefix& p);

// Whether the two ranges share an address. Ranges of different families never do.
bool Overlaps(const Prefix& a, const Prefix& b);

// Whether `outer` holds every address of `inner`.
bool Contains(const Prefix& outer, const Prefix& inner);

// "10.0.1.0/24"; IPv6 in its RFC 5952 form ("2001:db8::/32").
std::string FormatPrefix(const Prefix& p);
// The address alone, without the prefix length: "10.0.1.0", "2001:db8::".
std::string FormatAddress(const Prefix& p);

}  // namespace corvane::base
