// Reading the host's addresses and routes from ip's JSON, and the members' ranges that would
// take them over.
#include "wireguard/host.h"

#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/quote.h"
#include "mesh/kind.h"
#include "mesh/routes.h"
#include "mesh/rules.h"
#include "wireguard/host_internal.h"
#include "wireguard/tool.h"
#include "wireguard/tool_internal.h"

namespace corvane::wireguard {

using base::Fail;
using base::Prefix;
using base::Result;
using json = nlohmann::json;

namespace {

// The text of member `key` of a JSON object, or "" when it is missing or no text.
std::string text(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Result<json> parseArray(std::string_view answer) {
  json parsed = json::parse(answer, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) {
    return Fail("reading ip's answer: not a JSON array");
  }
  return parsed;
}

// A route's destination as `ip -j route` writes it: "default", a prefix, or a bare address.
std::optional<Prefix> destination(const std::string& dst, bool v6) {
  if (dst == "default") return base::ParsePrefix(v6 ? "::/0" : "0.0.0.0/0");
  return base::ParseAddressOrPrefix(dst).transform(base::Masked);
}

std::optional<Prefix> address(const std::string& text) { return base::ParseAddressOrPrefix(text); }

// How `ip route` shows a route: "unreachable 10.0.7.0/24", "10.0.7.0/24 via 192.0.2.1 dev eth0".
std::string shown(const HostRoute& r) {
  std::string out = r.type == "unicast" ? "" : r.type + " ";
  out += base::FormatPrefix(r.dst);
  if (!r.gateway.empty()) out += " via " + r.gateway;
  if (!r.dev.empty()) out += " dev " + r.dev;
  return out;
}

// A network the host is connected to, other than through wg0.
struct Network {
  Prefix range;
  std::string dev;
};

struct Ground {
  std::vector<std::pair<Prefix, std::string>> gateways;  // default gateways, with their device
  std::vector<const HostAddress*> addresses;
  std::vector<Network> networks;
  std::vector<const HostRoute*> routes;  // outside wg0
};

Ground groundOf(const Host& host) {
  Ground g;
  for (const HostAddress& a : host.addresses) {
    g.addresses.push_back(&a);
    if (a.dev != kInterface) g.networks.push_back({base::Masked(a.address), a.dev});
  }
  for (const HostRoute& r : host.routes) {
    if (r.dev == kInterface) continue;
    if (r.dst.bits == 0) {
      if (auto gw = address(r.gateway)) g.gateways.emplace_back(*gw, r.dev);
      continue;
    }
    g.routes.push_back(&r);
    if (r.type == "unicast" && r.gateway.empty() && !r.dev.empty()) {
      g.networks.push_back({r.dst, r.dev});
    }
  }
  return g;
}

// The first way `lan` takes over the host's ground, as the reason; nullopt for none.
std::optional<std::string> lanReason(const Prefix& lan, const Ground& g,
                                     const std::vector<Prefix>& endpoints) {
  const std::string l = base::FormatPrefix(lan);
  for (const Prefix& e : endpoints) {
    if (base::Overlaps(lan, e)) {
      return fmt::format("LAN {} holds the hub's endpoint {}, which the members dial", l,
                         base::FormatAddress(e));
    }
  }
  for (const auto& [gw, dev] : g.gateways) {
    if (base::Contains(lan, gw)) {
      return fmt::format("LAN {} holds this host's default gateway {} ({})", l,
                         base::FormatAddress(gw), dev);
    }
  }
  for (const HostAddress* a : g.addresses) {
    Prefix one = a->address;
    one.bits = one.MaxBits();
    if (base::Contains(lan, one)) {
      return fmt::format("LAN {} holds {}, an address of this host ({})", l,
                         base::FormatAddress(one), a->dev);
    }
  }
  for (const Network& n : g.networks) {
    if (!base::Overlaps(lan, n.range)) continue;
    const std::string net = base::FormatPrefix(n.range);
    const std::string how = lan == n.range                 ? "is"
                            : base::Contains(lan, n.range) ? "holds " + net + ","
                                                           : "lies inside " + net + ",";
    return fmt::format("LAN {} {} the network of {} on this host", l, how, n.dev);
  }
  return std::nullopt;
}

// A route the host already has for exactly `range`, outside wg0.
const HostRoute* routeFor(const Prefix& range, const Ground& g) {
  for (const HostRoute* r : g.routes) {
    if (r->dst == range) return r;
  }
  return nullptr;
}

std::vector<Prefix> resolve(const std::string& host) {
  if (auto literal = address(host)) return {*literal};
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return {};
  std::vector<Prefix> out;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    Prefix p;
    if (a->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      std::memcpy(p.bytes.data(), &in->sin_addr, 4);
      p.bits = 32;
    } else if (a->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      std::memcpy(p.bytes.data(), &in6->sin6_addr, 16);
      p.v6 = true;
      p.bits = 128;
    } else {
      continue;
    }
    if (std::ranges::find(out, p) == out.end()) out.push_back(p);
  }
  freeaddrinfo(found);
  return out;
}

}  // namespace

std::function<std::vector<Prefix>(const std::string& host)> resolveEndpoint = resolve;

Result<std::vector<HostAddress>> parseAddresses(std::string_view answer) {
  auto links = parseArray(answer);
  if (!links) return Fail(links.error());
  std::vector<HostAddress> out;
  for (const json& link : *links) {
    if (!link.is_object()) continue;
    const std::string dev = text(link, "ifname");
    auto infos = link.find("addr_info");
    if (infos == link.end() || !infos->is_array()) continue;
    for (const json& info : *infos) {
      if (!info.is_object()) continue;
      auto length = info.find("prefixlen");
      if (length == info.end() || !length->is_number_unsigned()) continue;
      const std::string len = std::to_string(length->get<unsigned>());
      if (auto p = base::ParsePrefix(text(info, "local") + "/" + len)) out.push_back({*p, dev});
      // A point-to-point address names its peer's network apart from its own.
      if (auto peer = base::ParsePrefix(text(info, "address") + "/" + len)) {
        out.push_back({*peer, dev});
      }
    }
  }
  return out;
}

Result<std::vector<HostRoute>> parseRoutes(std::string_view answer, bool v6) {
  auto routes = parseArray(answer);
  if (!routes) return Fail(routes.error());
  std::vector<HostRoute> out;
  for (const json& r : *routes) {
    if (!r.is_object()) continue;
    auto p = destination(text(r, "dst"), v6);
    if (!p) continue;
    const std::string type = r.contains("type") ? text(r, "type") : "unicast";
    auto hops = r.find("nexthops");
    if (hops != r.end() && hops->is_array()) {
      for (const json& hop : *hops) {
        if (hop.is_object()) out.push_back({*p, type, text(hop, "dev"), text(hop, "gateway")});
      }
    } else {
      out.push_back({*p, type, text(r, "dev"), text(r, "gateway")});
    }
  }
  return out;
}

Result<Host> ReadHost() {
  auto addresses = Capture({"ip", "-j", "addr", "show"});
  if (!addresses) return Fail(base::Wrap("ip addr show", addresses.error()));
  Host host;
  auto parsed = parseAddresses(*addresses);
  if (!parsed) return Fail(parsed.error());
  host.addresses = std::move(*parsed);
  for (const char* family : {"-4", "-6"}) {
    auto listing = Capture({"ip", "-j", family, "route", "show", "table", "main"});
    if (!listing) return Fail(base::Wrap("ip route show", listing.error()));
    auto routes = parseRoutes(*listing, family[1] == '6');
    if (!routes) return Fail(routes.error());
    host.routes.insert(host.routes.end(), routes->begin(), routes->end());
  }
  return host;
}

std::vector<mesh::Problem> HostProblems(const mesh::Mesh& m, const Host& host,
                                        const std::vector<Prefix>& endpoints) {
  const Ground g = groundOf(host);
  std::vector<mesh::Problem> out;
  static const Prefix tunnel = *base::ParsePrefix(mesh::kTunnelNetwork);
  for (const Network& n : g.networks) {
    if (base::Overlaps(tunnel, n.range)) {
      out.push_back(
          {std::nullopt, "", "address",
           fmt::format("the tunnel network {} overlaps {}, the network of {} on this host",
                       mesh::kTunnelNetwork, base::FormatPrefix(n.range), n.dev)});
      break;
    }
  }
  for (mesh::MemberRef member : mesh::Members(m)) {
    if (mesh::Disabled(m, member)) continue;
    const auto fields = mesh::Fields(m, member);
    auto problem = [&](const char* field, std::string reason) {
      out.push_back({member, fields.key, field, std::move(reason)});
    };
    if (const std::string* lan = mesh::LANOf(m, member)) {
      if (auto range = base::ParsePrefix(*lan)) {
        if (auto reason = lanReason(*range, g, endpoints)) {
          problem("lan", std::move(*reason));
        } else if (const HostRoute* r = routeFor(*range, g)) {
          problem("lan", fmt::format("LAN {} is already routed on this host: {}", *lan, shown(*r)));
        }
      }
    }
    if (auto a = base::ParseAddressOrPrefix(fields.address)) {
      if (const HostRoute* r = routeFor(base::Masked(*a), g)) {
        problem("address", fmt::format("tunnel address {} is already routed on this host: {}",
                                       fields.address, shown(*r)));
      }
    }
  }
  return out;
}

base::Status CheckApply(const mesh::Mesh& m) {
  if (auto s = mesh::CheckInventory(m); !s) return s;
  auto host = ReadHost();
  if (!host) return Fail(host.error());
  std::vector<Prefix> endpoints;
  for (const std::string* name : {&m.hub.endpoint_hostname, &m.hub.endpoint}) {
    if (name->empty()) continue;
    for (const Prefix& p : resolveEndpoint(*name)) endpoints.push_back(p);
  }
  return mesh::Refusal(HostProblems(m, *host, endpoints));
}

}  // namespace corvane::wireguard
