// The rules of the hub's settings that the field rule table (rules.cpp) and `hub set` share:
// the endpoint and host name members reach it at, its listen port, its broadcast address.
#include <fmt/format.h>

#include <charconv>

#include "base/cidr.h"
#include "base/quote.h"
#include "mesh/mesh.h"

namespace corvane::mesh {

using base::Fail;
using base::Prefix;
using base::Quote;
using base::Status;

namespace {

// A DNS name as resolvers take it: labels of letters, digits and hyphens, none at a label's
// start or end, 1 to 63 characters each, 253 in all, an optional final dot.
bool isDNSName(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  for (;;) {
    const size_t dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      const bool ok =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    name.remove_prefix(dot + 1);
  }
}

// Whether `host` is an IP address rather than a name.
bool isAddress(std::string_view host) {
  return host.find('/') == std::string_view::npos && base::ParseAddressOrPrefix(host).has_value();
}

}  // namespace

Status CheckEndpoint(std::string_view host) {
  if (isAddress(host) || isDNSName(host)) return {};
  std::string_view why = "must be an IP address or a DNS name";
  if (host.starts_with('[')) why = "give an IPv6 address without brackets";
  const size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && colon + 1 < host.size() &&
      host.find_first_not_of("0123456789", colon + 1) == std::string_view::npos) {
    why = "give the host alone, without a port (members use the hub's listen port)";
  }
  return Fail(fmt::format("invalid endpoint {}: {}", Quote(host), why));
}

Status CheckHostname(std::string_view name) {
  if (isDNSName(name)) return {};
  return Fail(fmt::format("invalid hostname {}: must be a DNS name, without a port", Quote(name)));
}

base::Result<int64_t> ParseListenPort(std::string_view text) {
  int64_t port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // Its range is the rule table's, which holds mesh.yaml to it.
  if (ec != std::errc() || end != text.data() + text.size()) {
    return Fail(fmt::format("invalid listen port {}: a UDP port is 1 to 65535", Quote(text)));
  }
  return port;
}

bool IsBroadcastAddress(const Prefix& p) {
  if (p.v6 || p.bits > 30) return false;
  for (int bit = p.bits; bit < p.MaxBits(); ++bit) {
    if ((p.bytes[bit / 8] & (0x80 >> (bit % 8))) == 0) return false;
  }
  return true;
}

}  // namespace corvane::mesh
