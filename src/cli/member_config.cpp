// The config command of the three member kinds and its formats: the WireGuard text and the
// RouterOS script come from the config module; the field sheet, for a person at a device's
// forms, is written here, as text or as one JSON object.
#include "cli/member_config.h"

#include <fmt/format.h>

#include "base/files.h"
#include "base/json_writer.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/tabwriter.h"
#include "cli/root.h"
#include "config/generate.h"
#include "keygen/keygen.h"
#include "mesh/kind.h"

namespace corvane::cli {
namespace {

using base::Fail;
using base::Result;
using base::Status;

std::string configPrivateKeyFile;  // --private-key-file of config
std::string configOutputFile;      // --output-file of config and add

// A key is 45 bytes of text: a file much longer holds no key.
constexpr size_t kKeyFileLimit = 4096;

// The field sheet: each value on a line of its own under the section a device's forms put it
// in, several values of one field one per line.
std::string sheetText(const MemberKind& kind, const config::MemberSettings& s) {
  std::string out = fmt::format("Field sheet of {} {}", kind.member, base::Quote(s.name));
  if (!s.location.empty()) out += " (" + s.location + ")";
  out += "\n\n";
  base::TabWriter table;
  auto field = [&table](std::string_view label, const std::vector<std::string>& values) {
    for (size_t i = 0; i < values.size(); ++i) {
      table.AddRow({i == 0 ? fmt::format("  {}:", label) : std::string(), values[i]});
    }
  };
  table.AddRow({"Interface"});
  field("Local address", {s.address});
  field("Listen port",
        {s.listen_port != 0 ? std::to_string(s.listen_port) : "any (the device picks one)"});
  field("Private key", {s.private_key.empty() ? s.key_placeholder : s.private_key});
  field("MTU", {std::to_string(s.mtu != 0 ? s.mtu : config::kDefaultMTU)});
  field("PostUp", s.post_up);
  field("PostDown", s.post_down);
  table.AddRow({""});
  table.AddRow({"Peer (the hub)"});
  field("Public key", {s.hub_public_key});
  field("Endpoint address", {s.endpoint_host});
  field("Endpoint port", {std::to_string(s.endpoint_port)});
  field("Allowed addresses", s.allowed_ips);
  field("Persistent keepalive", {fmt::format("{} seconds", s.keepalive)});
  out += table.Render();
  if (!s.lan.empty()) {
    out += fmt::format("\nThe hub routes LAN {} to this {}: the device must route it to its LAN.\n",
                       s.lan, kind.member);
  }
  return out;
}

// The field sheet as one JSON object; what is not set (a listen port, the private key) is null.
std::string sheetJSON(const config::MemberSettings& s) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("type").String(mesh::KindName(s.kind));
  w.Key("name").String(s.name);
  if (s.kind == mesh::Kind::kVenue) w.Key("location").String(s.location);
  w.Key("interface").BeginObject();
  w.Key("address").String(s.address);
  w.Key("listen_port");
  s.listen_port != 0 ? w.Int(s.listen_port) : w.Null();
  w.Key("private_key").StringOrNull(s.private_key);
  w.Key("mtu").Int(s.mtu != 0 ? s.mtu : config::kDefaultMTU);
  w.Key("post_up").Strings(s.post_up);
  w.Key("post_down").Strings(s.post_down);
  w.EndObject();
  w.Key("peer").BeginObject();
  w.Key("public_key").String(s.hub_public_key);
  w.Key("endpoint_address").String(s.endpoint_host);
  w.Key("endpoint_port").Int(s.endpoint_port);
  w.Key("allowed_ips").Strings(s.allowed_ips);
  w.Key("persistent_keepalive").Int(s.keepalive);
  w.EndObject();
  w.Key("lan").StringOrNull(s.lan);
  w.EndObject();
  return w.Finish();
}

// The private key that --private-key-file names, from the file or (for "-") standard input,
// checked to be a WireGuard key and the one whose public key the member has. The key itself
// never appears in a message.
Result<std::string> givenKey(const mesh::Mesh& m, mesh::Kind kind, const std::string& member) {
  const bool stdin_key = configPrivateKeyFile == "-";
  const std::string where =
      stdin_key ? "on standard input" : "in " + base::Quote(configPrivateKeyFile);
  auto text = base::ReadFile(stdin_key ? "/dev/stdin" : configPrivateKeyFile, kKeyFileLimit + 1);
  if (!text) return Fail(base::Wrap("reading private key", text.error()));
  std::string key(base::TrimSpace(*text));
  if (!mesh::IsWireGuardKey(key)) {
    return Fail(fmt::format(
        "no private key {}: a WireGuard key is 44 characters of base64 (32 bytes)", where));
  }
  auto public_key = keygen::PublicKeyOf(key);
  if (!public_key) return Fail(public_key.error());
  auto ref = mesh::GetMember(m, kind, member);
  if (!ref) return Fail(ref.error());
  const std::string& holds = mesh::Fields(m, *ref).public_key;
  if (*public_key != holds) {
    return Fail(fmt::format(
        "the private key {} is not {} {}'s: its public key is {}, the inventory holds {}", where,
        mesh::KindName(kind), base::Quote(member), *public_key, holds.empty() ? "none" : holds));
  }
  return key;
}

// The settings in the format --format (and --output) chose.
Result<std::string> render(const MemberKind& kind, const config::MemberSettings& s) {
  switch (ChosenConfigFormat()) {
    case Format::kRouterOS:
      return config::RouterOSScript(s);
    case Format::kSheet:
      return ChosenFormat() == Format::kJson ? sheetJSON(s) : sheetText(kind, s);
    default:
      break;
  }
  return config::ConfText(s);
}

}  // namespace

std::vector<Flag> ConfigFlags(const std::vector<Format>& formats) {
  return {
      ConfigFormatFlag(formats),
      OutputFlag({Format::kTable, Format::kJson},
                 "with --format sheet, the sheet as text or as one JSON object"),
      {.name = "private-key-file",
       .help = "put the member's private key from this file (- for standard input) in "
               "place of the placeholder; needs --output-file",
       .target = &configPrivateKeyFile},
      OutputFileFlag(&configOutputFile,
                     "write the configuration to this file (mode 0600) instead of printing it")};
}

std::vector<Flag> CompletedFileFlags(const std::vector<Format>& formats) {
  Flag format = ConfigFormatFlag(formats);
  format.help += "; with --output-file";
  return {OutputFileFlag(&configOutputFile,
                         "write the new member's configuration, its private key in place, to "
                         "this new file (mode 0600) instead of printing the key"),
          format};
}

const std::string& ConfigOutputFile() { return configOutputFile; }

Status CheckCompletedFileFlags(const Command& cmd) {
  if (auto s = CheckOutputFile(configOutputFile); !s) return s;
  if (cmd.Given("format") && configOutputFile.empty()) {
    return Fail("--format needs --output-file: add writes the configuration only to a file");
  }
  return {};
}

Status WriteConfigFile(const std::string& path, std::string_view text) {
  return base::WriteOwnerOnly(path, text, "writing configuration file");
}

Result<std::string> ConfigText(const mesh::Mesh& m, const MemberKind& kind, const std::string& key,
                               const std::string& private_key) {
  auto settings = config::Settings(m, kind.kind, key);
  if (!settings) return Fail(settings.error());
  settings->private_key = private_key;
  return render(kind, *settings);
}

Status RunConfig(const MemberKind& kind, Command& cmd, const std::string& arg) {
  if (auto s = CheckOutputFile(configOutputFile); !s) return s;
  if (ChosenFormat() == Format::kJson) {
    if (cmd.Given("format") && ChosenConfigFormat() != Format::kSheet) {
      return Fail(fmt::format("-o json gives the field sheet; it does not go with --format {}",
                              FormatName(ChosenConfigFormat())));
    }
    configFormat = FormatName(Format::kSheet);
  }
  const bool with_key = cmd.Given("private-key-file");
  if (with_key && configOutputFile.empty()) {
    return Fail(
        "--private-key-file needs --output-file: a configuration with its private key goes only "
        "to a file that only its owner may read");
  }
  auto m = LoadMesh(getMeshPath());
  if (!m) return Fail(m.error());
  // The member and the hub's endpoint are looked up before any key is read.
  auto settings = config::Settings(*m, kind.kind, arg);
  if (!settings) return Fail(settings.error());
  if (with_key) {
    auto key = givenKey(*m, kind.kind, arg);
    if (!key) return Fail(key.error());
    settings->private_key = std::move(*key);
  }
  auto text = render(kind, *settings);
  if (!text) return Fail(text.error());
  if (configOutputFile.empty()) {
    fmt::print("{}", *text);
    return {};
  }
  if (auto s = WriteConfigFile(configOutputFile, *text); !s) return s;
  fmt::print("Configuration of {} {}{} written to {}.\n", kind.member, base::Quote(arg),
             with_key ? ", its private key in place," : "", configOutputFile);
  return {};
}

}  // namespace corvane::cli
