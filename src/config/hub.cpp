// The hub's wg0.conf: its interface, then one peer block per member, grouped by kind.
#include "base/files.h"
#include "base/strings.h"
#include "config/generate.h"
#include "config/generate_internal.h"
#include "mesh/rules.h"

namespace corvane::config {
namespace {

// Ends in a line feed, so `banner` can put text straight after it. The leading "#" makes it a
// comment to wg-quick.
constexpr std::string_view kRule =
    "# ============================================================\n";

// Uses localtime_r, which fills the caller's own tm, instead of localtime and its shared buffer.
// The format gives 19 characters for a four-digit year, well within the 32 bytes.
std::string localTimestamp(std::time_t now) {
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Begins with a blank line to set the group apart from what precedes it. The caller skips it for
// an empty list, so no title stands without peers.
void banner(std::string& out, std::string_view title) {
  out += "\n";
  out += kRule;
  out += "# ";
  out += title;
  out += "\n";
  out += kRule;
}

// A member's block: its comment line and its [Peer] section, or for a disabled member the
// comment line alone, marked, so that the hub neither knows its key nor routes its ranges.
void peer(std::string& out, std::string_view comment, bool disabled, const std::string& public_key,
          std::string_view allowed_ips) {
  out += "\n# --- ";
  out += comment;
  if (disabled) {
    out += " --- (disabled)\n";
    return;
  }
  out += " ---\n[Peer]\nPublicKey = ";
  out += public_key;
  out += "\nAllowedIPs = ";
  out += allowed_ips;
  out += "\n";
}

}  // namespace

std::string generateHubText(const mesh::Mesh& m, std::string_view private_key, std::time_t now) {
  std::string out;
  out.reserve(512 + 160 * (m.venues.size() + m.quennet.size() + m.brimlet.size()));
  out += kGeneratedBy;
  out += "# Last updated: " + localTimestamp(now) + "\n\n";
  out += "[Interface]\nAddress = " + m.hub.address + "\n";
  out += "ListenPort = " + std::to_string(m.hub.listen_port) + "\n";
  out += "PrivateKey = ";
  out += private_key;
  out +=
      "\n\n"
      "PostUp = sysctl -w net.ipv4.ip_forward=1\n"
      "PostUp = iptables -A FORWARD -i wg0 -o wg0 -j ACCEPT\n"
      "PostDown = iptables -D FORWARD -i wg0 -o wg0 -j ACCEPT\n";
  // A group stands whenever its list has members, disabled ones included: their comment lines
  // show what the hub leaves out.
  if (!m.venues.empty()) banner(out, "VENUE DEPLOYMENTS");
  for (const mesh::Venue& v : m.venues) {
    peer(out, v.name + " — " + v.location, v.disabled, v.public_key, v.address + ", " + v.lan);
  }
  if (!m.quennet.empty()) banner(out, "TARNEL QUENNET UNITS");
  for (const mesh::Quennet& q : m.quennet) {
    peer(out, "Quennet-" + q.id, q.disabled, q.public_key, q.address + ", " + q.lan);
  }
  if (!m.brimlet.empty()) banner(out, "TARNEL BRIMLET UNITS");
  for (const mesh::Brimlet& b : m.brimlet) {
    peer(out, "TarnelBrimlet-" + b.id, b.disabled, b.public_key, b.address);
  }
  return out;
}

// Doesn't open the key file, so it needs no access to it and has no error to return. The text
// can't be used by WireGuard until the placeholder is replaced.
std::string GenerateHub(const mesh::Mesh& m) {
  return generateHubText(m, readKeyPlaceholder(m.hub.private_key_file), std::time(nullptr));
}

base::Result<std::string> GenerateHubWithKey(const mesh::Mesh& m) {
  // The text would carry every field as it is.
  if (auto s = mesh::Refusal(mesh::FieldProblems(m)); !s) return base::Fail(s.error());
  auto key = ReadHubKey(m.hub);
  if (!key) return base::Fail(key.error());
  return generateHubText(m, *key, std::time(nullptr));
}

base::Result<std::string> ReadHubKey(const mesh::Hub& hub) {
  auto key = readKeyFile(hub.private_key_file);
  if (!key) return base::Fail(base::Wrap("reading hub private key", key.error()));
  return key;
}

base::Result<std::string> readKeyFile(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return base::Fail(text.error());
  return std::string(base::TrimSpace(*text));
}

// With a path of "hub.key" the text is "<contents of hub.key>", which tells the reader where the
// key is to be found.
std::string readKeyPlaceholder(const std::string& key_file) {
  return key_file.empty() ? "<PRIVATE_KEY>" : "<contents of " + key_file + ">";
}

}  // namespace corvane::config
