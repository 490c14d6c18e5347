// The hub interface's addresses as `ip` lists them, the change to the configured ones and
// whether the kernel lets it be made in place, and the `ip -batch` that makes it.
#include <fmt/format.h>

#include <algorithm>

#include "base/quote.h"
#include "base/strings.h"
#include "wireguard/addresses_internal.h"
#include "wireguard/routes_internal.h"
#include "wireguard/tool.h"
#include "wireguard/tool_internal.h"

namespace corvane::wireguard {

using base::Fail;
using base::FormatPrefix;
using base::Prefix;

namespace {

bool holds(const std::vector<Prefix>& list, const Prefix& p) {
  return std::ranges::find(list, p) != list.end();
}

// Why the kernel would not let the interface go from `live` to `wanted` in place, or "".
std::string blockedBy(const std::vector<Prefix>& live, const std::vector<Prefix>& wanted,
                      const AddressChange& change) {
  for (const Prefix& r : change.remove) {
    for (const Prefix& w : wanted) {
      if (r.v6 || w.v6 || w.bits != r.bits || base::Masked(w) != base::Masked(r)) continue;
      return fmt::format(
          "the kernel would hold {} as a secondary address of {} and drop it along with that",
          FormatPrefix(w), FormatPrefix(r));
    }
  }
  auto v4 = [](const Prefix& p) { return !p.v6; };
  // An interface that has no IPv4 address to begin with loses nothing here, so a purely IPv6
  // change goes through.
  if (std::ranges::any_of(live, v4) && !std::ranges::any_of(wanted, v4)) {
    return "wg0 would be left without an IPv4 address, and the kernel would drop every IPv4 "
           "route through it";
  }
  // An added and a removed address with the same bytes can differ only in length, as fd00::1/64
  // and fd00::1/128 do. The same step in IPv4, from /24 to /32, is let through.
  for (const Prefix& a : change.add) {
    for (const Prefix& r : change.remove) {
      if (a.v6 && r.v6 && a.bytes == r.bytes) {
        return fmt::format("{} and {} are one address to the kernel", FormatPrefix(r),
                           FormatPrefix(a));
      }
    }
  }
  return "";
}

}  // namespace

std::optional<Prefix> lenientAddress(std::string_view text) {
  const size_t slash = text.find('/');
  const std::string_view host = text.substr(0, slash);
  const std::string_view address = host.substr(0, host.find('\0'));
  // A colon that stands only behind the NUL byte makes the text IPv6 by family, yet what is left
  // to read has no colon, so no address can come of it.
  if (host.find(':') != std::string_view::npos && address.find(':') == std::string_view::npos) {
    return std::nullopt;
  }
  std::string normal(address);
  if (slash != std::string_view::npos) {
    std::string_view length = text.substr(slash + 1);
    // "032" becomes "32", and "000" becomes "0" because the last digit is always kept. An empty
    // length is skipped since size() - 1 would wrap around, and one of more than three characters
    // goes to the parser with its zeros.
    if (!length.empty() && length.size() <= 3) {
      length.remove_prefix(std::min(length.find_first_not_of('0'), length.size() - 1));
    }
    normal += '/';
    normal += length;
  }
  return base::ParseAddressOrPrefix(normal);
}

base::Result<std::vector<Prefix>> liveAddresses(const std::string& iface) {
  auto listing = Capture({"ip", "-o", "addr", "show", "dev", iface});
  if (!listing) return Fail(base::Wrap("ip addr show", listing.error()));
  std::vector<Prefix> out;
  for (std::string_view line : base::Lines(*listing)) {
    const auto words = base::Fields(line);
    if (words.size() < 4 || (words[2] != "inet" && words[2] != "inet6")) continue;
    bool link_local = false;
    for (size_t i = 4; i + 1 < words.size(); ++i) {
      if (words[i] == "scope" && words[i + 1] == "link") link_local = true;
    }
    if (auto a = base::ParseAddressOrPrefix(words[3]); a && !link_local) out.push_back(*a);
  }
  return out;
}

AddressChange addressChange(const std::vector<Prefix>& live,
                            const std::vector<std::string>& configured) {
  AddressChange change;
  std::vector<Prefix> wanted;
  for (const std::string& text : configured) {
    auto a = lenientAddress(text);
    if (!a) {
      // One unreadable address blocks the whole change; `add` and `remove` are still empty here,
      // so a caller sees nothing but the reason.
      change.blocked = fmt::format("the configured address {} is none", base::Quote(text));
      return change;
    }
    // A configured address given twice must be added once, as a second "address add" for it would
    // be refused.
    if (!holds(wanted, *a)) wanted.push_back(*a);
  }
  for (const Prefix& a : wanted) {
    if (!holds(live, a)) change.add.push_back(a);
  }
  for (const Prefix& l : live) {
    if (!holds(wanted, l)) change.remove.push_back(l);
  }
  if (!change.add.empty() || !change.remove.empty())
    change.blocked = blockedBy(live, wanted, change);
  return change;
}

std::vector<Prefix> kernelRoutesAfter(const std::vector<Prefix>& kernel,
                                      const std::vector<Prefix>& live,
                                      const AddressChange& change) {
  std::vector<Prefix> after;
  for (const Prefix& a : live) {
    if (!holds(change.remove, a)) after.push_back(a);
  }
  after.insert(after.end(), change.add.begin(), change.add.end());
  auto routed = [&](const Prefix& route) {
    return std::ranges::any_of(
        after, [&](const Prefix& a) { return a.bits < a.MaxBits() && base::Masked(a) == route; });
  };
  std::vector<Prefix> out;
  for (const Prefix& k : kernel) {
    const bool own = std::ranges::any_of(
        live, [&](const Prefix& a) { return a.bits < a.MaxBits() && base::Masked(a) == k; });
    if (!own || routed(k)) out.push_back(k);
  }
  for (const Prefix& a : change.add) {
    if (a.bits < a.MaxBits() && !holds(out, base::Masked(a))) out.push_back(base::Masked(a));
  }
  return out;
}

base::Status changeAddresses(const std::string& iface, const AddressChange& change) {
  std::string batch;
  // Without -force, `ip -batch` stops at the first line that fails, so a refused add leaves the
  // old addresses undeleted.
  for (const Prefix& a : change.add)
    batch += "address add " + FormatPrefix(a) + " dev " + iface + "\n";
  for (const Prefix& r : change.remove) {
    batch += "address del " + FormatPrefix(r) + " dev " + iface + "\n";
  }
  if (batch.empty()) return {};
  auto run =
      runTool(base::ProcessRequest{"ip", {"-batch", "-"}, batch, base::Output::kPassThrough});
  if (!run) return Fail(base::Wrap("ip address", run.error()));
  return {};
}

}  // namespace corvane::wireguard
