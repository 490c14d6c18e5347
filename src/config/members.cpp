// The configurations of venues, quennet units and brimlet units: one layout, filled from a
// small description of each kind.
#include "config/generate.h"

namespace corvane::config {
namespace {

constexpr std::string_view kBroadRoutes = "10.10.0.0/16, 10.0.0.0/8";
constexpr std::string_view kTunnelRoutes = "10.10.0.0/16";

// A Linux VM box forwards between its tunnel and its LAN on eth0; "%i" is wg-quick's own
// placeholder for the interface name.
constexpr std::string_view kLinuxVMLines =
    "ListenPort = 51820\n"
    "MTU = 1420\n"
    "\n"
    "PostUp = sysctl -w net.ipv4.ip_forward=1\n"
    "PostUp = iptables -A FORWARD -i %i -o eth0 -j ACCEPT\n"
    "PostUp = iptables -A FORWARD -i eth0 -o %i -m state --state RELATED,ESTABLISHED -j ACCEPT\n"
    "PostUp = iptables -t nat -A POSTROUTING -o eth0 -j MASQUERADE\n"
    "PostUp = iptables -A FORWARD -p tcp --tcp-flags SYN,RST SYN -j TCPMSS --clamp-mss-to-pmtu\n"
    "PostDown = iptables -D FORWARD -i %i -o eth0 -j ACCEPT\n"
    "PostDown = iptables -D FORWARD -i eth0 -o %i -m state --state RELATED,ESTABLISHED -j ACCEPT\n"
    "PostDown = iptables -t nat -D POSTROUTING -o eth0 -j MASQUERADE\n"
    "PostDown = iptables -D FORWARD -p tcp --tcp-flags SYN,RST SYN -j TCPMSS --clamp-mss-to-pmtu\n";

// What one member's configuration holds besides the shared layout.
struct MemberText {
  std::string comments;  // header lines after the first, each ending in a line feed
  const std::string& address;
  std::string_view key_placeholder;
  std::string_view extra_interface_lines;
  std::string_view allowed_ips;
};

base::Result<std::string> render(const mesh::Mesh& m, const MemberText& t) {
  auto endpoint = m.HubEndpoint();
  if (!endpoint) return base::Fail(endpoint.error());
  std::string out;
  out.reserve(1024);
  out += kGeneratedBy;
  out += t.comments;
  out += "\n[Interface]\nAddress = " + t.address + "\n";
  out += "PrivateKey = ";
  out += t.key_placeholder;
  out += "\n";
  out += t.extra_interface_lines;
  out += "\n[Peer]\nPublicKey = " + m.hub.public_key + "\n";
  out += "Endpoint = " + *endpoint + "\n";
  out += "AllowedIPs = ";
  out += t.allowed_ips;
  out += "\nPersistentKeepalive = 25\n";
  return out;
}

}  // namespace

base::Result<std::string> GenerateVenue(const mesh::Mesh& m, const std::string& name) {
  auto venue = m.GetVenue(name);
  if (!venue) return base::Fail(venue.error());
  const mesh::Venue& v = **venue;
  const bool linuxvm = v.guard_type == "linuxvm";
  return render(m, {.comments = "# VPN Box Config — " + v.name + " " + v.location + "\n" +
                                "# Guard type: " + v.guard_type + "\n",
                    .address = v.address,
                    .key_placeholder = "<VENUE_PRIVATE_KEY>",
                    .extra_interface_lines = linuxvm ? kLinuxVMLines : "",
                    .allowed_ips = linuxvm ? kBroadRoutes : kTunnelRoutes});
}

base::Result<std::string> GenerateQuennet(const mesh::Mesh& m, const std::string& id) {
  auto unit = m.GetQuennet(id);
  if (!unit) return base::Fail(unit.error());
  return render(m, {.comments = "# Mikrotik WireGuard Config — Quennet-" + (*unit)->id + "\n" +
                                "# Tarnel Quennet — mobile venue-in-a-box\n",
                    .address = (*unit)->address,
                    .key_placeholder = "<QUENNET_PRIVATE_KEY>",
                    .extra_interface_lines = "",
                    .allowed_ips = kTunnelRoutes});
}

base::Result<std::string> GenerateBrimlet(const mesh::Mesh& m, const std::string& id) {
  auto unit = m.GetBrimlet(id);
  if (!unit) return base::Fail(unit.error());
  return render(m, {.comments = "# WireGuard Config — TarnelBrimlet-" + (*unit)->id + "\n" +
                                "# Install: https://www.wireguard.com/install/\n"
                                "# Import this file into the WireGuard Windows app\n",
                    .address = (*unit)->address,
                    .key_placeholder = "<BRIMLET_PRIVATE_KEY>",
                    .extra_interface_lines = "",
                    .allowed_ips = kBroadRoutes});
}

base::Result<std::string> GenerateMember(const mesh::Mesh& m, mesh::Kind kind,
                                         const std::string& key) {
  switch (kind) {
    case mesh::Kind::kVenue:
      return GenerateVenue(m, key);
    case mesh::Kind::kQuennet:
      return GenerateQuennet(m, key);
    case mesh::Kind::kBrimlet:
      break;
  }
  return GenerateBrimlet(m, key);
}

}  // namespace corvane::config
