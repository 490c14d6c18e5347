// The check that a member's tunnel carries traffic: a handshake with the hub, then the hub's
// reply through the tunnel, with the first handshake renewed while the hub may not know it yet.
#include <fmt/format.h>

#include "join/join.h"
#include "join/join_internal.h"
#include "mesh/mesh.h"
#include "wireguard/member.h"

namespace corvane::join::detail {

using base::Fail;
using base::Status;
using std::chrono::milliseconds;

Status CheckTunnel(const std::string& iface, const std::string& conf, std::chrono::seconds wait,
                   const Progress& progress, Joined& joined) {
  auto done = [&](const StepDone& d) {
    if (progress.done) progress.done(d);
  };
  const wireguard::MemberTunnel tunnel = wireguard::ReadMemberConf(conf);
  if (!tunnel.has_peer) return Fail("the configuration from the hub has no [Peer] section");
  if (!tunnel.addresses.empty()) joined.address = tunnel.addresses.front();
  joined.hub_endpoint = tunnel.hub_endpoint;
  joined.hub_address = std::string(mesh::kHubAddress.substr(0, mesh::kHubAddress.find('/')));
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + wait;
  // A probe is one echo request, which also makes WireGuard shake hands when it has not; it
  // waits as long as a renewal below, at first, would.
  constexpr milliseconds kProbe{100};
  // WireGuard retries an unanswered handshake after five seconds; the hub may well have learnt
  // of this member only after the first attempt (its apply runs while the tunnel comes up), so
  // the attempt is renewed sooner: after a tenth of a second, then at doubling intervals, which
  // soon leave a slow link the time its answer takes.
  milliseconds renew_after{100};
  Clock::time_point renewed = start;

  while (true) {
    auto when = wireguard::LatestHandshake(iface, tunnel.hub_public_key);
    if (!when) return Fail(when.error());
    if (*when > 0) break;
    if (Clock::now() >= deadline) {
      const size_t colon = tunnel.hub_endpoint.rfind(':');
      return Fail(fmt::format(
          "no handshake with the hub at {} within {}s: check that {} is the hub's address from "
          "here, that UDP port {} reaches it (firewalls on the way, a port forward to the hub), "
          "and that the hub has applied this member (corvane apply, or its apply unit). {} "
          "stays up and keeps trying; `corvane join` again checks once more",
          tunnel.hub_endpoint, wait.count(), tunnel.hub_endpoint.substr(0, colon),
          colon == std::string::npos ? "" : tunnel.hub_endpoint.substr(colon + 1), iface));
    }
    if (Clock::now() - renewed >= renew_after) {
      if (auto s = wireguard::RenewHandshake(iface); !s) return Fail(s.error());
      renewed = Clock::now();
      renew_after *= 2;
    }
    if (auto sent = wireguard::Ping(joined.hub_address, kProbe); !sent) return Fail(sent.error());
    if (progress.waiting) progress.waiting(Step::kHandshake, Since(start));
  }
  done(StepDone{Step::kHandshake, tunnel.hub_endpoint, "", Since(start)});

  while (true) {
    auto reply = wireguard::Ping(joined.hub_address, kProbe);
    if (!reply) return Fail(reply.error());
    if (*reply) break;
    if (Clock::now() >= deadline) {
      return Fail(fmt::format(
          "a handshake with the hub, but no reply from its tunnel address {} within {}s: check "
          "the hub's firewall for wg0 and its routes back to {}; here, `ip route get {}` should "
          "name {}",
          joined.hub_address, wait.count(), joined.address, joined.hub_address, iface));
    }
    if (progress.waiting) progress.waiting(Step::kReply, Since(start));
  }
  done(StepDone{Step::kReply, joined.hub_address, "", Since(start)});
  return {};
}

}  // namespace corvane::join::detail
