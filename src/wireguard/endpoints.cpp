// The endpoints file: saving wg0's endpoints beside the inventory, and handing them to a freshly
// started wg0 with a handshake to each member.
#include "wireguard/endpoints.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "base/files.h"
#include "base/path.h"
#include "base/strings.h"
#include "mesh/mesh.h"
#include "wireguard/endpoints_internal.h"
#include "wireguard/tool.h"
#include "wireguard/tool_internal.h"

namespace corvane::wireguard {

using base::Fail;
using base::Prefix;
using base::ProcessRequest;
using base::Result;
using base::Status;
using base::Wrap;

namespace detail {

namespace {

// Port 9 (discard): the datagram only needs to enter the tunnel; what the member makes of it
// does not matter.
constexpr uint16_t kProbePort = 9;

Status sendDatagram(const Prefix& address) {
  sockaddr_storage to{};
  socklen_t length = 0;
  if (address.v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&to);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(kProbePort);
    std::memcpy(&in6->sin6_addr, address.bytes.data(), 16);
    length = sizeof(sockaddr_in6);
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&to);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(kProbePort);
    std::memcpy(&in4->sin_addr, address.bytes.data(), 4);
    length = sizeof(sockaddr_in);
  }
  // sockaddr_storage has room for either family, and ss_family reads back what the branch above
  // stored.
  const int fd = ::socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(base::SystemError("socket", errno));
  // The payload is empty, but the IP and UDP headers still make a packet, which is enough for
  // WireGuard to begin a handshake. Success is a return of 0, so only a negative value is a
  // failure; no answer is awaited.
  const ssize_t sent = ::sendto(fd, "", 0, 0, reinterpret_cast<sockaddr*>(&to), length);
  // close() may overwrite errno, so it is kept for the message below.
  const int saved = errno;
  ::close(fd);
  if (sent < 0) return Fail(base::SystemError("sendto " + base::FormatPrefix(address), saved));
  return {};
}

}  // namespace

// HandOverEndpoints sends through this variable, so assigning another sender replaces the real
// datagrams.
ProbeSender sendProbe = sendDatagram;

std::optional<Prefix> endpointHost(std::string_view endpoint) {
  std::string_view host;
  std::string_view port;
  if (endpoint.starts_with('[')) {
    const size_t close = endpoint.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = endpoint.substr(1, close - 1);
    port = endpoint.substr(close + 2);
  } else {
    const size_t colon = endpoint.find(':');
    // A second colon means an IPv6 address without brackets, where the port could not be told from
    // the address.
    if (colon == std::string_view::npos || endpoint.find(':', colon + 1) != std::string_view::npos)
      return std::nullopt;
    host = endpoint.substr(0, colon);
    port = endpoint.substr(colon + 1);
  }
  // Five digits at most keep `number` within 99999, so it cannot overflow before the range check.
  // Refusing a leading zero also rules out port 0.
  if (port.empty() || port.size() > 5 || port.front() == '0') return std::nullopt;
  int number = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + (c - '0');
  }
  // The parser below would take a range as well as an address, so a slash has to be refused first.
  if (number > 65535 || host.find('/') != std::string_view::npos) return std::nullopt;
  auto address = base::ParseAddressOrPrefix(host);
  if (!address || address->v6 != endpoint.starts_with('[')) return std::nullopt;
  return address;
}

std::vector<PeerAddress> peerAddresses(std::string_view listing) {
  std::vector<PeerAddress> out;
  for (std::string_view line : base::Lines(listing)) {
    const auto words = base::Fields(line);
    for (size_t i = 1; i < words.size(); ++i) {
      auto range = base::ParsePrefix(words[i]);
      if (range && range->bits == range->MaxBits()) {
        out.push_back({std::string(words[0]), *range});
        break;
      }
    }
  }
  return out;
}

std::vector<RoutePath> routePaths(std::string_view listing) {
  std::vector<RoutePath> out;
  for (std::string_view line : base::Lines(listing)) {
    if (line.empty() || line.front() == ' ' || line.front() == '\t') continue;
    const auto words = base::Fields(line);
    if (words.empty()) continue;
    auto host = base::ParseAddressOrPrefix(words[0]);
    if (!host) continue;
    std::string via;
    std::string dev;
    for (size_t i = 1; i + 1 < words.size(); ++i) {
      if (words[i] == "via") via = words[i + 1];
      if (words[i] == "dev") dev = words[i + 1];
    }
    // Without a device there is no path that a route could be set to.
    if (dev.empty()) continue;
    out.push_back({*host, (via.empty() ? "" : "via " + via + " ") + "dev " + dev});
  }
  return out;
}

}  // namespace detail

std::string EndpointsPath(const std::string& mesh_path) {
  return base::JoinPath(base::DirName(mesh_path), kEndpointsFile);
}

// One malformed line fails the whole text, so callers never work with part of a file. "(none)" is
// valid but gives no entry.
Result<std::vector<Endpoint>> ParseEndpoints(std::string_view text) {
  std::vector<Endpoint> out;
  int number = 0;
  for (std::string_view line : base::Lines(text)) {
    // Blank lines count too, so that the number in the error matches the file.
    ++number;
    const auto words = base::Fields(line);
    if (words.empty()) continue;
    if (words.size() != 2 || !mesh::IsWireGuardKey(words[0]) ||
        (words[1] != "(none)" && !detail::endpointHost(words[1]))) {
      return Fail(fmt::format("line {}: not a public key and an endpoint", number));
    }
    if (words[1] != "(none)") out.push_back({std::string(words[0]), std::string(words[1])});
  }
  return out;
}

// Writes the form ParseEndpoints reads, in the order given; SaveEndpoints compares this text with
// the file's to see whether anything changed.
std::string FormatEndpoints(const std::vector<Endpoint>& endpoints) {
  std::string out;
  for (const Endpoint& e : endpoints) out += e.public_key + "\t" + e.endpoint + "\n";
  return out;
}

namespace {

// The endpoints of the file at `path`, by key; a missing file holds none.
Result<std::vector<Endpoint>> loadEndpoints(const std::string& path) {
  auto text = base::ReadFileOrEmpty(path, base::Place::kPrivateDir);
  if (!text) return Fail(text.error());
  return ParseEndpoints(*text);
}

// The keys of the live wg0's peers, each with its endpoint or "(none)".
Result<std::vector<std::pair<std::string, std::string>>> livePeers() {
  auto listing = Capture({"wg", "show", kInterface, "endpoints"});
  if (!listing) return Fail(Wrap("wg show", listing.error()));
  std::vector<std::pair<std::string, std::string>> out;
  for (std::string_view line : base::Lines(*listing)) {
    const auto words = base::Fields(line);
    if (words.size() == 2) out.emplace_back(words[0], words[1]);
  }
  return out;
}

// Routes to each endpoint's host that name `source` as the sending address: their path is the
// one the host is reached by now. Returns why that failed, empty when it did not.
std::string routeFrom(const std::vector<Endpoint>& endpoints, std::string_view source) {
  // The parser takes ranges as well, and `src` needs a plain address, hence the test for a slash.
  auto from = base::ParseAddressOrPrefix(source);
  if (!from || source.find('/') != std::string_view::npos) {
    return fmt::format("{} is not an address", source);
  }
  std::vector<Prefix> hosts;
  std::string lookups;
  for (const Endpoint& e : endpoints) {
    auto host = detail::endpointHost(e.endpoint);
    // A route cannot name a source of the other family, so those hosts keep their routes. Members
    // behind one public address share a host, which needs a single lookup and route.
    if (!host || host->v6 != from->v6 || std::ranges::find(hosts, *host) != hosts.end()) continue;
    hosts.push_back(*host);
    lookups += "route get " + base::FormatAddress(*host) + "\n";
  }
  if (hosts.empty()) return "";
  auto found =
      runTool(ProcessRequest{"ip", {"-force", "-batch", "-"}, lookups, base::Output::kCapture});
  if (!found) return "ip route get: " + found.error().Message();
  std::string batch;
  for (const detail::RoutePath& r : detail::routePaths(found->out)) {
    // "replace" creates the route or overwrites the one already there, so handing over again does
    // not fail on routes set earlier.
    batch += "route replace " + base::FormatPrefix(r.host) + " " + r.path + " src " +
             std::string(source) + "\n";
  }
  if (batch.empty()) return "";
  auto set = runTool(ProcessRequest{"ip", {"-batch", "-"}, batch, base::Output::kCapture});
  if (!set) return "ip route replace: " + set.error().Message();
  return "";
}

}  // namespace

// The live peers decide what is saved: a key that wg0 no longer has drops out of the file. A file
// that cannot be read or parsed ends the call before anything is written, so it is not
// overwritten.
Result<SavedEndpoints> SaveEndpoints(const std::string& path) {
  auto live = livePeers();
  if (!live) return Fail(live.error());
  auto before = base::ReadFileOrEmpty(path, base::Place::kPrivateDir);
  if (!before) return Fail(Wrap("reading endpoints file", before.error()));
  auto kept = ParseEndpoints(*before);
  if (!kept) return Fail(Wrap("reading endpoints file", kept.error()));
  std::unordered_map<std::string, std::string> known;
  for (Endpoint& e : *kept) known[e.public_key] = std::move(e.endpoint);

  std::vector<Endpoint> now;
  for (auto& [key, endpoint] : *live) {
    if (endpoint != "(none)" && detail::endpointHost(endpoint)) {
      now.push_back({key, endpoint});
    } else if (auto it = known.find(key); it != known.end()) {
      // wg0 knows no usable endpoint for this peer, as after a fresh start, so the one saved
      // earlier is kept; otherwise a save at that moment would wipe it.
      now.push_back({key, it->second});
    }
  }
  const std::string text = FormatEndpoints(now);
  // A missing file reads as empty, which equals the text for no endpoints at all; the existence
  // test makes sure the file is created even then. The second value tells whether the file was
  // written.
  if (text == *before && base::Exists(path)) return SavedEndpoints{now.size(), false};
  if (auto s = base::WriteFileAtomic(path, text,
                                     {.create_mode = 0600, .place = base::Place::kPrivateDir});
      !s) {
    return Fail(Wrap("writing endpoints file", s.error()));
  }
  return SavedEndpoints{now.size(), true};
}

Result<HandOver> HandOverEndpoints(const std::string& path, std::string_view source) {
  auto saved = loadEndpoints(path);
  if (!saved) return Fail(Wrap("reading endpoints file", saved.error()));
  auto live = livePeers();
  if (!live) return Fail(live.error());
  std::unordered_map<std::string, std::string> in_wg0;
  for (auto& [key, endpoint] : *live) in_wg0[key] = endpoint;

  HandOver done;
  std::vector<Endpoint> handed;
  std::vector<std::string> args = {"set", kInterface};
  for (const Endpoint& e : *saved) {
    // `wg set` would create a peer for a key it does not know, so saved keys that are not in wg0
    // are passed over.
    if (!in_wg0.contains(e.public_key)) continue;
    args.insert(args.end(), {"peer", e.public_key, "endpoint", e.endpoint});
    handed.push_back(e);
    // The handshake loop below looks here for an endpoint; without this update a peer that was
    // "(none)" until now would be skipped.
    in_wg0[e.public_key] = e.endpoint;
  }
  // The routes first: the handshakes below are the first packets to leave for the endpoints.
  if (!source.empty()) done.warning = routeFrom(handed, source);
  // A failure to set the routes is only carried in the warning and the endpoints are still handed
  // over, whereas a failing `wg set` ends the call.
  if (!handed.empty()) {
    auto set = runTool(ProcessRequest{"wg", args, std::nullopt, base::Output::kCapture});
    if (!set) return Fail(Wrap("wg set", set.error()));
  }
  done.endpoints = handed.size();

  auto allowed = Capture({"wg", "show", kInterface, "allowed-ips"});
  if (!allowed) return Fail(Wrap("wg show", allowed.error()));
  // A member that cannot be reached now is no reason to leave the others waiting.
  size_t failed = 0;
  std::string first_failure;
  for (const detail::PeerAddress& p : detail::peerAddresses(*allowed)) {
    auto it = in_wg0.find(p.public_key);
    // WireGuard has nowhere to send for a peer without an endpoint, so it is left out and not
    // counted as a failure.
    if (it == in_wg0.end() || it->second == "(none)") continue;
    if (auto s = detail::sendProbe(p.address); !s) {
      if (failed++ == 0) first_failure = s.error().Message();
      continue;
    }
    ++done.handshakes;
  }
  // Only the first cause is told, with the number of failures, after any routing warning: "...; 3
  // handshakes not started: ...". The call still succeeds.
  if (failed > 0) {
    if (!done.warning.empty()) done.warning += "; ";
    done.warning += fmt::format("{} handshakes not started: {}", failed, first_failure);
  }
  return done;
}

}  // namespace corvane::wireguard
