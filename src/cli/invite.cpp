// The invite command group. An invitation names exactly one member; it is checked against the
// inventory and the requests as an approval would be, and only the digest of its token is kept.
#include "cli/invite.h"

#include <fmt/format.h>

#include <cctype>
#include <cstdlib>

#include "api/tls.h"
#include "base/files.h"
#include "base/json.h"
#include "base/json_writer.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/tabwriter.h"
#include "cli/members.h"
#include "cli/output.h"
#include "cli/requests.h"
#include "cli/root.h"
#include "invites/file.h"
#include "invites/redeem.h"
#include "invites/store.h"
#include "mesh/kind.h"
#include "mesh/routes.h"
#include "requests/store.h"

namespace corvane::cli {

namespace {

std::string inviteExpires = "24h";
std::string inviteAPIURL;
std::string inviteTLSCert;
std::string inviteOutputFile;
bool invitePrint = false;
bool inviteListAll = false;

using base::Fail;
using base::Result;
using base::Status;

// The API's URL as members reach it: --api-url, else $CORVANE_API_URL, else HTTPS on port 8443
// of the hub's endpoint, as the deployment guide serves it. With none of them no member could use
// the invitation: refused, with what to do.
Result<std::string> apiURL(const mesh::Hub& hub) {
  std::string base = inviteAPIURL;
  if (base.empty()) {
    const char* env = std::getenv("CORVANE_API_URL");
    if (env != nullptr) base = env;
  }
  if (base.empty()) {
    const std::string& host = !hub.endpoint_hostname.empty() ? hub.endpoint_hostname : hub.endpoint;
    if (host.empty()) {
      return Fail(
          "the hub has no endpoint, so members would not know where to register: set it with "
          "\"corvane hub set --endpoint HOST\", or give the registration API's URL with --api-url "
          "(or $CORVANE_API_URL)");
    }
    base = "https://" + mesh::HostPort(host, 8443);
  }
  while (base.ends_with('/')) base.pop_back();
  return base;
}

// The pin of the API's certificate: that of --tls-cert (else $CORVANE_TLS_CERT), for an HTTPS
// API; empty when none is named.
Result<std::string> certificatePin(const std::string& url) {
  std::string cert = inviteTLSCert;
  if (cert.empty()) {
    const char* env = std::getenv("CORVANE_TLS_CERT");
    if (env != nullptr) cert = env;
  }
  if (cert.empty()) return std::string();
  if (!url.starts_with("https://")) {
    return Fail(fmt::format("the API URL {} is not HTTPS, so it has no certificate to pin ({})",
                            url, cert));
  }
  return api::CertificateKeyPin(cert);
}

// A file name for the invitation of `inv`: its kind and name, with anything a file name should
// not hold made an underscore.
std::string fileName(const invites::Invitation& inv) {
  std::string name = inv.peer_type + "-" + inv.name + ".invitation";
  for (char& c : name) {
    if (std::string_view("._-").find(c) == std::string_view::npos &&
        !std::isalnum(static_cast<unsigned char>(c))) {
      c = '_';
    }
  }
  return name;
}

// The command line the member runs to register, its public key taken from $PUBLIC_KEY.
std::string curlLine(const invites::Invitation& inv, const std::string& token,
                     const std::string& url) {
  std::string body = "{\"peer_type\":";
  base::AppendJsonString(body, inv.peer_type);
  body += ",\"name\":";
  base::AppendJsonString(body, inv.name);
  body += ",\"public_key\":\"";
  // The body is one shell word: the quoted JSON, the variable in double quotes, the rest.
  const std::string data = base::ShellWord(body) + "\"$PUBLIC_KEY\"" + base::ShellWord("\"}");
  return fmt::format(
      "curl -sS -H 'Authorization: Bearer {}' -H 'Content-Type: application/json' --data {} {}",
      token, data, base::ShellWord(url));
}

// The same for PowerShell on a Windows machine, its public key taken from $env:PUBLIC_KEY; the
// body is made by ConvertTo-Json, which escapes what JSON needs.
std::string powerShellLine(const invites::Invitation& inv, const std::string& token,
                           const std::string& url) {
  return fmt::format(
      "Invoke-RestMethod -Method Post -Uri {} -Headers @{{Authorization = {}}} -ContentType "
      "'application/json' -Body (ConvertTo-Json @{{peer_type = {}; name = {}; public_key = "
      "$env:PUBLIC_KEY}})",
      base::PowerShellString(url), base::PowerShellString("Bearer " + token),
      base::PowerShellString(inv.peer_type), base::PowerShellString(inv.name));
}

Status runCreate(mesh::Kind kind, const std::string& name) {
  if (auto s = CheckOutputFile(inviteOutputFile); !s) return s;
  if (invitePrint && !inviteOutputFile.empty()) {
    return Fail("--print and --output-file cannot be given together: the invitation goes to one");
  }
  auto lifetime = invites::ParseLifetime(inviteExpires);
  if (!lifetime) return Fail(lifetime.error());
  invites::Invitation inv{.peer_type = std::string(mesh::KindName(kind)), .name = name};
  if (kind == mesh::Kind::kVenue) {
    inv.location = venueLocation;
    inv.guard_type = venueGuard;
    inv.subnet = venueLAN;
    inv.public_lan = venuePublicLAN && !venueLAN.empty() && !mesh::IsPrivateLAN(venueLAN);
  }
  if (auto s = invites::Validate(inv); !s) return s;
  auto locked = LoadLocked(getMeshPath());
  if (!locked) return Fail(locked.error());
  auto store = invites::Load(invites::Store::PathBeside(getMeshPath()));
  if (!store) return Fail(store.error());
  auto reqs = requests::Load(getRequestsPath());
  if (!reqs) return Fail(reqs.error());
  if (auto s = invites::CheckNew(inv, *store, locked->mesh, *reqs, base::Now()); !s) return s;
  auto url = apiURL(locked->mesh.hub);
  if (!url) return Fail(url.error());
  auto pin = certificatePin(*url);
  if (!pin) return Fail(pin.error());
  const bool to_file = !inviteOutputFile.empty();
  if (to_file && base::Exists(inviteOutputFile)) {
    return Fail(fmt::format("{} exists: choose another file for the invitation", inviteOutputFile));
  }
  auto created = store->Create(std::move(inv), *lifetime);
  if (!created) return Fail(created.error());
  const invites::Invitation& made = *created->invitation;
  auto file = invites::FormatInvitationFile({.id = made.id,
                                             .api_url = *url,
                                             .peer_type = made.peer_type,
                                             .name = made.name,
                                             .expires_at = made.expires_at,
                                             .pin = *pin,
                                             .token = created->token});
  if (!file) return Fail(file.error());
  // The file first, made only where nothing was: should the store's save fail, it goes again,
  // and there is no invitation file for an invitation that does not exist.
  if (to_file) {
    if (auto s = base::WriteFileAtomic(inviteOutputFile, *file,
                                       {.create_mode = 0600, .exclusive = true});
        !s) {
      return Fail(base::Wrap("writing the invitation", s.error()));
    }
  }
  if (auto s = store->Save(); !s) {
    if (to_file) base::RemoveFile(inviteOutputFile);
    return s;
  }
  base::Time expires = made.expires_at;
  expires.nanos = 0;
  // With --print, the invitation alone goes to the standard output, for a pipe to the member;
  // what a person reads goes to the error stream.
  std::FILE* out = invitePrint ? stderr : stdout;
  fmt::print(out, "Invitation {} created for {} {}.\n  Token:   {}\n  Expires: {}\n", made.id,
             made.peer_type, base::Quote(made.name), created->token, base::FormatRFC3339(expires));
  if (!pin->empty()) {
    fmt::print(out, "  Pin:     {} (of {})\n", *pin, *url);
  } else if (url->starts_with("https://")) {
    fmt::print(out,
               "  Pin:     none: the member checks {} against its certificate authorities "
               "(--tls-cert pins the hub's own certificate)\n",
               *url);
  }
  if (to_file) fmt::print(out, "  File:    {}\n", inviteOutputFile);
  fmt::print(out,
             "\nThe token is shown only now. The member registers with its WireGuard public key "
             "in PUBLIC_KEY:\n  {}\n",
             curlLine(made, created->token, *url + "/api/v1/register"));
  // A brimlet unit is a Windows machine, where neither cmd.exe nor PowerShell runs that line.
  if (kind == mesh::Kind::kBrimlet) {
    fmt::print(out, "On Windows, in PowerShell, with the public key in $env:PUBLIC_KEY:\n  {}\n",
               powerShellLine(made, created->token, *url + "/api/v1/register"));
  }
  if (to_file) {
    fmt::print(out, "Or, on the member as root, with the invitation file:\n  corvane join {}\n",
               base::ShellWord(inviteOutputFile));
  } else if (invitePrint) {
    fmt::print(out,
               "Or, on the member as root, with the invitation from the standard output:\n"
               "  corvane join -\n");
    fmt::print("{}", *file);
  } else {
    fmt::print(out,
               "Or, on the member as root, with the invitation below in a file (or pasted into "
               "`corvane join -`):\n  corvane join {}\n\n{}",
               base::ShellWord(fileName(made)), *file);
  }
  return {};
}

// One invitation as a JSON object: the fields of invites.yaml but the token's digest, with
// the state it is in now; what the file leaves out when empty is null.
void invitationJSON(base::JsonWriter& w, const invites::Invitation& inv, const base::Time& now) {
  w.BeginObject();
  w.Key("id").String(inv.id);
  w.Key("peer_type").String(inv.peer_type);
  w.Key("name").String(inv.name);
  w.Key("location").StringOrNull(inv.location);
  w.Key("guard_type").StringOrNull(inv.guard_type);
  w.Key("subnet").StringOrNull(inv.subnet);
  if (inv.public_lan) w.Key("public_lan").Bool(true);
  w.Key("status").String(invites::StateAt(inv, now));
  w.Key("created_at").TimeOrNull(inv.created_at);
  w.Key("expires_at").TimeOrNull(inv.expires_at);
  w.Key("resolved_at").TimeOrNull(inv.resolved_at);
  w.Key("request").StringOrNull(inv.request);
  if (!inv.config_fetched_at.IsZero()) w.Key("config_fetched_at").TimeOrNull(inv.config_fetched_at);
  w.EndObject();
}

Status runList(Command&, const std::vector<std::string>&) {
  // Saves replace the file in one rename, so reading needs no lock.
  auto store = invites::Load(invites::Store::PathBeside(getMeshPath()));
  if (!store) return Fail(store.error());
  const base::Time now = base::Now();
  if (ChosenFormat() == Format::kJson) {
    base::JsonWriter w;
    w.BeginArray();
    for (const invites::Invitation& inv : store->invites) {
      if (inviteListAll || invites::StateAt(inv, now) == invites::kOpen)
        invitationJSON(w, inv, now);
    }
    w.EndArray();
    fmt::print("{}", w.Finish());
    return {};
  }
  base::TabWriter table;
  table.AddRow({"ID", "TYPE", "NAME", "STATUS", "EXPIRES"});
  bool any = false;
  for (const invites::Invitation& inv : store->invites) {
    const std::string_view state = invites::StateAt(inv, now);
    if (!inviteListAll && state != invites::kOpen) continue;
    table.AddRow({base::Printable(inv.id), base::Printable(inv.peer_type),
                  base::Printable(inv.name), std::string(state),
                  base::FormatMinutes(inv.expires_at)});
    any = true;
  }
  if (!any) {
    fmt::print("{}\n", inviteListAll ? "No invitations." : "No open invitations.");
    return {};
  }
  table.Print(stdout);
  return {};
}

// The ids that `invite revoke` can take, for shell completion: the invitations still open (an
// expired one too, which revoke takes as well).
std::vector<std::string> openIDs() {
  std::vector<std::string> ids;
  auto store = invites::Load(invites::Store::PathBeside(getMeshPath()));
  if (!store) return ids;
  for (const invites::Invitation& inv : store->invites) {
    if (inv.status == invites::kOpen) ids.push_back(inv.id);
  }
  return ids;
}

Status runRevoke(Command&, const std::vector<std::string>& args) {
  auto lock = mesh::LockInventory(getMeshPath());
  if (!lock) return Fail(lock.error());
  auto store = invites::Load(invites::Store::PathBeside(getMeshPath()));
  if (!store) return Fail(store.error());
  if (auto r = store->Revoke(args[0]); !r) return Fail(r.error());
  if (auto s = store->Save(); !s) return s;
  fmt::print("Invitation {} revoked.\n", args[0]);
  return {};
}

// The flags every invitation takes.
std::vector<Flag> createFlags(std::vector<Flag> own) {
  own.push_back({.name = "expires",
                 .help = "how long the invitation stays valid, e.g. 30m, 24h or 7d (at most 30d)",
                 .target = &inviteExpires});
  own.push_back({.name = "api-url",
                 .help = "API URL members register at (default: $CORVANE_API_URL or "
                         "https://<hub endpoint>:8443)",
                 .target = &inviteAPIURL});
  own.push_back({.name = "tls-cert",
                 .help = "the API's certificate (serve's --tls-cert), whose key the invitation "
                         "pins (default: $CORVANE_TLS_CERT)",
                 .target = &inviteTLSCert});
  own.push_back(OutputFileFlag(&inviteOutputFile, "write the invitation to this new file (0600)"));
  own.push_back({.name = "print",
                 .help = "print the invitation alone on the standard output, for a pipe to the "
                         "member (the rest goes to the error stream)",
                 .target = &invitePrint});
  return own;
}

Handler create(mesh::Kind kind) {
  return
      [kind](Command&, const std::vector<std::string>& args) { return runCreate(kind, args[0]); };
}

}  // namespace

Command inviteCmd{.use = "invite", .short_desc = "Manage one-time registration invitations"};
Command inviteVenueCmd{
    .use = "venue <name>",
    .short_desc = "Invite a venue to register itself",
    .args = Args::kOne,
    .run = create(mesh::Kind::kVenue),
    .flags = createFlags(VenueFlags()),
};
Command inviteQuennetCmd{.use = "quennet <id>",
                         .short_desc = "Invite a Quennet unit to register itself",
                         .args = Args::kOne,
                         .run = create(mesh::Kind::kQuennet),
                         .flags = createFlags({})};
Command inviteBrimletCmd{.use = "brimlet <id>",
                         .short_desc = "Invite a Tarnel Brimlet unit to register itself",
                         .args = Args::kOne,
                         .run = create(mesh::Kind::kBrimlet),
                         .flags = createFlags({})};
Command inviteListCmd{
    .use = "list",
    .short_desc = "List open invitations",
    .run = runList,
    .flags = {{.name = "all",
               .help = "show all invitations (including used/expired/revoked)",
               .target = &inviteListAll},
              OutputFlag({Format::kTable, Format::kJson})},
};
Command inviteRevokeCmd{.use = "revoke <id>",
                        .short_desc = "Revoke an open invitation",
                        .args = Args::kOne,
                        .run = runRevoke,
                        .complete = openIDs};

}  // namespace corvane::cli
