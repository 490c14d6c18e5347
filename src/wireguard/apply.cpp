// Applying the hub configuration: the file write, the interface test, `wg-quick up` or
// `wg syncconf`, and the route synchronisation that `wg syncconf` leaves undone.
#include "wireguard/apply.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "base/files.h"
#include "wireguard/tool.h"

namespace corvane::wireguard {

using base::Fail;
using base::Output;
using base::ProcessRequest;
using base::Status;
using base::Wrap;

std::string confPath = kConfPath;

Status WriteConfTo(std::string_view conf, const std::string& path) {
  // The text holds the private key: a new file is 0600 from its creation on.
  return base::WriteFileAtomic(path, conf, {.create_mode = 0600});
}

Status WriteConf(std::string_view conf) { return WriteConfTo(conf, confPath); }

bool interfaceExists(const std::string& iface) {
  return runTool(ProcessRequest{"ip", {"link", "show", iface}, std::nullopt, Output::kDiscard})
      .has_value();
}

Status syncConf(const std::string& iface) {
  const std::string line = "wg syncconf " + iface + " <(wg-quick strip " + iface + ")";
  auto run = runTool(ProcessRequest{"bash", {"-c", line}, std::nullopt, Output::kPassThrough});
  if (!run) return Fail(run.error());
  return {};
}

Status quickUp(const std::string& iface) {
  auto run = runTool(ProcessRequest{"wg-quick", {"up", iface}, std::nullopt, Output::kPassThrough});
  if (!run) return Fail(run.error());
  return {};
}

namespace {

// An IPv4 or IPv6 range with its host bits cleared.
struct Prefix {
  int family = AF_INET;
  std::array<unsigned char, 16> addr{};
  int len = 0;

  bool operator==(const Prefix&) const = default;

  // True when every address of `other` lies in this range.
  bool Contains(const Prefix& other) const {
    if (family != other.family || len > other.len) return false;
    Prefix masked = other;
    masked.Truncate(len);
    return masked.addr == addr;
  }

  void Truncate(int bits) {
    len = bits;
    for (size_t i = 0; i < addr.size(); ++i) {
      const int keep = std::clamp(bits - static_cast<int>(i) * 8, 0, 8);
      addr[i] &= static_cast<unsigned char>(0xff00 >> keep);
    }
  }

  std::string Text() const {
    char buf[INET6_ADDRSTRLEN];
    ::inet_ntop(family, addr.data(), buf, sizeof buf);
    return std::string(buf) + "/" + std::to_string(len);
  }
};

// Reads "address/length", or a bare address as a host range; nullopt for anything else.
std::optional<Prefix> parsePrefix(std::string_view text) {
  Prefix p;
  const size_t slash = text.find('/');
  const std::string host(text.substr(0, slash));
  p.family = host.find(':') == std::string::npos ? AF_INET : AF_INET6;
  if (::inet_pton(p.family, host.c_str(), p.addr.data()) != 1) return std::nullopt;
  const int max = p.family == AF_INET ? 32 : 128;
  int len = max;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    if (digits.empty() || digits.size() > 3 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    len = std::stoi(std::string(digits));
    if (len > max) return std::nullopt;
  }
  p.Truncate(len);
  return p;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  constexpr std::string_view kSpace = " \t";
  size_t pos = line.find_first_not_of(kSpace);
  while (pos != std::string_view::npos) {
    size_t end = line.find_first_of(kSpace, pos);
    out.push_back(line.substr(pos, end - pos));
    pos = end == std::string_view::npos ? end : line.find_first_not_of(kSpace, end);
  }
  return out;
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
  }
  return out;
}

base::Result<std::string> capture(std::vector<std::string> args) {
  std::string program = args.front();
  args.erase(args.begin());
  auto run = runTool(ProcessRequest{program, args, std::nullopt, Output::kCapture});
  if (!run) return Fail(run.error());
  return std::move(run->out);
}

// The main-table routes through the interface: those the kernel made for its own addresses,
// and all others that name a range.
struct Routes {
  std::vector<Prefix> kernel;
  std::vector<Prefix> other;
};

void readRoutes(std::string_view listing, Routes& routes) {
  for (std::string_view line : lines(listing)) {
    const auto words = fields(line);
    if (words.empty()) continue;
    auto prefix = parsePrefix(words[0]);
    // "default" and typed routes (unreachable, blackhole, ...) are not wg-quick's.
    if (!prefix || prefix->len == 0) continue;
    bool kernel = false;
    for (size_t i = 1; i + 1 < words.size(); ++i) {
      if (words[i] == "proto" && words[i + 1] == "kernel") kernel = true;
    }
    (kernel ? routes.kernel : routes.other).push_back(*prefix);
  }
}

bool holds(const std::vector<Prefix>& list, const Prefix& p) {
  return std::find(list.begin(), list.end(), p) != list.end();
}

}  // namespace

Status syncRoutes(const std::string& iface) {
  auto allowed = capture({"wg", "show", iface, "allowed-ips"});
  if (!allowed) return Fail(Wrap("wg show", allowed.error()));
  Routes routes;
  for (const char* family : {"-4", "-6"}) {
    auto listing = capture({"ip", family, "route", "show", "table", "main", "dev", iface});
    if (!listing) return Fail(Wrap("ip route show", listing.error()));
    readRoutes(*listing, routes);
  }

  // What `wg-quick up` would have routed: each peer range not inside the interface's own
  // address range; /0 ranges go to a table of their own there and are not handled here.
  std::vector<Prefix> wanted;
  for (std::string_view line : lines(*allowed)) {
    const auto words = fields(line);
    for (size_t i = 1; i < words.size(); ++i) {
      auto prefix = parsePrefix(words[i]);
      if (!prefix || words[i].find('/') == std::string_view::npos || prefix->len == 0) continue;
      const bool covered = std::any_of(routes.kernel.begin(), routes.kernel.end(),
                                       [&](const Prefix& k) { return k.Contains(*prefix); });
      if (!covered && !holds(wanted, *prefix)) wanted.push_back(*prefix);
    }
  }

  std::string batch;
  for (const Prefix& p : routes.other) {
    if (!holds(wanted, p)) batch += "route del " + p.Text() + " dev " + iface + "\n";
  }
  for (const Prefix& p : wanted) {
    if (!holds(routes.other, p)) batch += "route add " + p.Text() + " dev " + iface + "\n";
  }
  if (batch.empty()) return {};
  auto run = runTool(ProcessRequest{"ip", {"-batch", "-"}, batch, Output::kPassThrough});
  if (!run) return Fail(Wrap("ip route", run.error()));
  return {};
}

Status Apply(std::string_view conf) {
  if (auto s = WriteConf(conf); !s) return Fail(Wrap("writing config", s.error()));
  if (interfaceExists(kInterface)) {
    if (auto s = syncConf(kInterface); !s) return Fail(Wrap("wg syncconf", s.error()));
    if (auto s = syncRoutes(kInterface); !s) return Fail(Wrap("syncing routes", s.error()));
    return {};
  }
  if (auto s = quickUp(kInterface); !s) return Fail(Wrap("wg-quick up", s.error()));
  return {};
}

}  // namespace corvane::wireguard
