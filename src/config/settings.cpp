// The settings of venues, quennet units and brimlet units: one layout, filled from a small
// description of each kind.
#include "config/settings.h"

#include "mesh/reach.h"
#include "mesh/rules.h"

namespace corvane::config {
namespace {

using base::Fail;
using base::Result;

// A Linux VM box listens on the usual port and keeps wg-quick's MTU, with the hooks of its LAN.
void linuxVM(MemberSettings& s, std::string_view lan) {
  s.listen_port = 51820;
  s.mtu = kDefaultMTU;
  Hooks hooks = LinuxVMHooks(lan);
  s.post_up = std::move(hooks.post_up);
  s.post_down = std::move(hooks.post_down);
}

// The fields of one kind's record, which keeps the inventory's rules (Settings checks them).
MemberSettings ofVenue(const mesh::Venue& v) {
  MemberSettings s{
      .kind = mesh::Kind::kVenue,
      .name = v.name,
      .location = v.location,
      .heading = {"VPN Box Config — " + v.name + " " + v.location, "Guard type: " + v.guard_type},
      .address = v.address,
      .key_placeholder = std::string(KeyPlaceholder(mesh::Kind::kVenue)),
      .lan = v.lan};
  if (v.guard_type == "linuxvm") {
    linuxVM(s, v.lan_interface.empty() ? mesh::kDefaultLANInterface : v.lan_interface);
  }
  return s;
}

MemberSettings ofQuennet(const mesh::Quennet& q) {
  return {.kind = mesh::Kind::kQuennet,
          .name = q.id,
          .heading = {"Mikrotik WireGuard Config — Quennet-" + q.id,
                      "Tarnel Quennet — mobile venue-in-a-box"},
          .address = q.address,
          .key_placeholder = std::string(KeyPlaceholder(mesh::Kind::kQuennet)),
          .lan = q.lan};
}

MemberSettings ofBrimlet(const mesh::Brimlet& b) {
  return {.kind = mesh::Kind::kBrimlet,
          .name = b.id,
          .heading = {"WireGuard Config — TarnelBrimlet-" + b.id,
                      "Install: https://www.wireguard.com/install/",
                      "Import this file into the WireGuard Windows app"},
          .address = b.address,
          .key_placeholder = std::string(KeyPlaceholder(mesh::Kind::kBrimlet))};
}

MemberSettings ofMember(const mesh::Mesh& m, mesh::MemberRef member) {
  switch (member.kind) {
    case mesh::Kind::kVenue:
      return ofVenue(m.venues[member.index]);
    case mesh::Kind::kQuennet:
      return ofQuennet(m.quennet[member.index]);
    case mesh::Kind::kBrimlet:
      break;
  }
  return ofBrimlet(m.brimlet[member.index]);
}

}  // namespace

Hooks LinuxVMHooks(std::string_view lan_interface) {
  const std::string lan(lan_interface);
  // "%i" is wg-quick's own placeholder for the tunnel's name.
  Hooks hooks{
      .post_up = {
          "sysctl -w net.ipv4.ip_forward=1",
          "iptables -A FORWARD -i %i -o " + lan + " -j ACCEPT",
          "iptables -A FORWARD -i " + lan + " -o %i -m state --state RELATED,ESTABLISHED -j ACCEPT",
          "iptables -t nat -A POSTROUTING -o " + lan + " -j MASQUERADE",
          "iptables -A FORWARD -p tcp --tcp-flags SYN,RST SYN -j TCPMSS --clamp-mss-to-pmtu",
      }};
  for (const std::string& up : hooks.post_up) {
    if (!up.starts_with("iptables ")) continue;
    std::string down = up;
    down.replace(down.find(" -A "), 4, " -D ");
    hooks.post_down.push_back(std::move(down));
  }
  return hooks;
}

std::string_view KeyPlaceholder(mesh::Kind kind) {
  switch (kind) {
    case mesh::Kind::kVenue:
      return "<VENUE_PRIVATE_KEY>";
    case mesh::Kind::kQuennet:
      return "<QUENNET_PRIVATE_KEY>";
    case mesh::Kind::kBrimlet:
      break;
  }
  return "<BRIMLET_PRIVATE_KEY>";
}

Result<MemberSettings> Settings(const mesh::Mesh& m, mesh::Kind kind, const std::string& key) {
  auto member = mesh::GetMember(m, kind, key);
  if (!member) return Fail(member.error());
  if (auto endpoint = m.HubEndpoint(); !endpoint) return Fail(endpoint.error());
  // Every form of the configuration carries the fields as they are.
  if (auto s = mesh::Refusal(mesh::FieldProblems(m, *member)); !s) return Fail(s.error());
  MemberSettings s = ofMember(m, *member);
  s.hub_public_key = m.hub.public_key;
  s.endpoint_host = m.hub.endpoint_hostname.empty() ? m.hub.endpoint : m.hub.endpoint_hostname;
  s.endpoint_port = m.hub.listen_port;
  s.allowed_ips = mesh::TunnelRoutes(m, *member);
  return s;
}

}  // namespace corvane::config
