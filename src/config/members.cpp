// The members' WireGuard texts, written from their settings.
#include <fmt/format.h>

#include "base/quote.h"
#include "base/strings.h"
#include "config/generate.h"
#include "config/settings.h"

namespace corvane::config {

// Writes a member's WireGuard text from its settings, puts the real key into such a text, and
// checks the hooks of a text. GenerateMember takes its settings from Settings, where bad fields
// are refused, and hands them to ConfText, which writes what it gets without checking. A text made
// without a key carries the placeholder line that WithPrivateKey searches for, so the spelling of
// that line must stay the same in both. CheckHooks likewise expects the hooks in the order
// ConfText writes them.
std::string ConfText(const MemberSettings& s) {
  std::string out;
  out.reserve(1024);
  out += kGeneratedBy;
  for (const std::string& line : s.heading) out += "# " + line + "\n";
  out += "\n[Interface]\nAddress = " + s.address + "\n";
  out += "PrivateKey = " + (s.private_key.empty() ? s.key_placeholder : s.private_key) + "\n";
  // Zero leaves the line out and the choice to the device.
  if (s.listen_port != 0) out += fmt::format("ListenPort = {}\n", s.listen_port);
  if (s.mtu != 0) out += fmt::format("MTU = {}\n", s.mtu);
  if (!s.post_up.empty() || !s.post_down.empty()) out += "\n";
  for (const std::string& hook : s.post_up) out += "PostUp = " + hook + "\n";
  for (const std::string& hook : s.post_down) out += "PostDown = " + hook + "\n";
  out += "\n[Peer]\nPublicKey = " + s.hub_public_key + "\n";
  out += "Endpoint = " + mesh::HostPort(s.endpoint_host, s.endpoint_port) + "\n";
  out += "AllowedIPs = " + base::JoinComma(s.allowed_ips) + "\n";
  out += fmt::format("PersistentKeepalive = {}\n", s.keepalive);
  return out;
}

// Matches the whole line with both its newlines, so a placeholder mentioned in a comment does not
// count. The placeholder depends on `kind`: a venue's text passed as a quennet unit's is refused.
base::Result<std::string> WithPrivateKey(std::string_view text, mesh::Kind kind,
                                         std::string_view private_key) {
  const std::string line = "\nPrivateKey = " + std::string(KeyPlaceholder(kind)) + "\n";
  const size_t at = text.find(line);
  // Starting at at + 1 also finds a copy directly below, whose leading newline is the first one's
  // last character.
  if (at == std::string_view::npos || text.find(line, at + 1) != std::string_view::npos) {
    return base::Fail(fmt::format(
        "the configuration has no PrivateKey line with the placeholder {}", KeyPlaceholder(kind)));
  }
  std::string out(text.substr(0, at));
  out += "\nPrivateKey = ";
  out += private_key;
  // The - 1 keeps the newline that ended the replaced line.
  out += text.substr(at + line.size() - 1);
  return out;
}

namespace {

// A hook line as wg-quick reads it: the key and value of a "Key = Value" line, comment aside.
struct HookLine {
  std::string key, value;
  bool operator==(const HookLine&) const = default;
};

// Collects hooks in text order, from whatever section they stand in. Keys match in any case but
// are kept as spelled, so "postup" is found here and then differs from "PostUp" in CheckHooks.
std::vector<HookLine> hookLines(std::string_view text) {
  std::vector<HookLine> out;
  for (std::string_view line : base::Lines(text)) {
    line = line.substr(0, line.find('#'));
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = base::TrimSpace(line.substr(0, eq));
    for (std::string_view hook : {"PreUp", "PostUp", "PreDown", "PostDown"}) {
      if (base::EqualFoldASCII(key, hook)) {
        out.push_back({std::string(key), std::string(base::TrimSpace(line.substr(eq + 1)))});
      }
    }
  }
  return out;
}

}  // namespace

// Passes a text without hooks, or one whose hooks equal the full list of LinuxVMHooks in order.
// Only the LAN name is taken from the text; the commands to compare with are built anew from it.
base::Status CheckHooks(std::string_view text) {
  const std::vector<HookLine> found = hookLines(text);
  if (found.empty()) return {};
  // The LAN interface is the one the masquerading rule names.
  constexpr std::string_view kBefore = "iptables -t nat -A POSTROUTING -o ";
  constexpr std::string_view kAfter = " -j MASQUERADE";
  std::string_view lan;
  for (const HookLine& h : found) {
    // "-o eth0 -j" yields "eth0": 52 characters less 34 and 14. The size test matters because the
    // two parts can share a space: a 47-character value passes both other tests, and the
    // subtraction would wrap.
    if (h.key == "PostUp" && h.value.starts_with(kBefore) && h.value.ends_with(kAfter) &&
        h.value.size() > kBefore.size() + kAfter.size()) {
      lan = std::string_view(h.value).substr(kBefore.size(),
                                             h.value.size() - kBefore.size() - kAfter.size());
      break;
    }
  }
  std::vector<HookLine> written;
  // With no usable LAN name `written` stays empty, and the first hook found is reported.
  if (!lan.empty() && mesh::CheckLANInterface(lan)) {
    const Hooks hooks = LinuxVMHooks(lan);
    for (const std::string& up : hooks.post_up) written.push_back({"PostUp", up});
    for (const std::string& down : hooks.post_down) written.push_back({"PostDown", down});
  }
  for (size_t i = 0; i < found.size(); ++i) {
    if (i >= written.size() || found[i] != written[i]) {
      return base::Fail(fmt::format("it runs a command that corvane does not write there: {}",
                                    base::Printable(found[i].key + " = " + found[i].value)));
    }
  }
  // All found hooks matched, so a difference means that the last ones are missing, such as the
  // PostDown lines.
  if (found.size() != written.size()) {
    return base::Fail("its hooks are not all those that corvane writes for a Linux VM box");
  }
  return {};
}

// The text still has the key placeholder, since Settings leaves private_key empty.
base::Result<std::string> GenerateMember(const mesh::Mesh& m, mesh::Kind kind,
                                         const std::string& key) {
  auto settings = Settings(m, kind, key);
  if (!settings) return base::Fail(settings.error());
  return ConfText(*settings);
}

base::Result<std::string> GenerateVenue(const mesh::Mesh& m, const std::string& name) {
  return GenerateMember(m, mesh::Kind::kVenue, name);
}

base::Result<std::string> GenerateQuennet(const mesh::Mesh& m, const std::string& id) {
  return GenerateMember(m, mesh::Kind::kQuennet, id);
}

base::Result<std::string> GenerateBrimlet(const mesh::Mesh& m, const std::string& id) {
  return GenerateMember(m, mesh::Kind::kBrimlet, id);
}

}  // namespace corvane::config
