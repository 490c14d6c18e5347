// Putting a hub configuration into effect: storing it as wg0's configuration file, then bringing
// wg0 up or synchronising the running interface and its routes in place.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::wireguard {

// The file that holds the hub configuration.
inline constexpr const char* kConfPath = "/etc/wireguard/wg0.conf";

// Where WriteConf stores the text: kConfPath; tests point it at a scratch file.
extern std::string confPath;

// Writes `conf` as wg0's configuration, then runs `wg-quick up wg0` when wg0 does not exist, or
// synchronises the running wg0 (peers, then routes) without taking it down. The tools' output
// goes straight to the terminal; nothing is rolled back on failure.
base::Status Apply(std::string_view conf);

// WriteConfTo on confPath.
base::Status WriteConf(std::string_view conf);

// Replaces the file at `path` with exactly `conf`: a new file gets mode 0600 (less the umask), an
// existing one keeps its mode and owner, a symbolic link is followed. The directory must exist.
// The text reaches the path by an atomic rename, so a failed write leaves the old file whole.
base::Status WriteConfTo(std::string_view conf, const std::string& path);

// True when `ip link show IFACE` succeeds; any failure, `ip` missing included, means absent.
bool interfaceExists(const std::string& iface);

// bash -c "wg syncconf IFACE <(wg-quick strip IFACE)", output passed through.
base::Status syncConf(const std::string& iface);

// wg-quick up IFACE, output passed through.
base::Status quickUp(const std::string& iface);

// Brings the main-table routes through IFACE in line with its peers' allowed ranges as
// `wg-quick up` would set them: one route per range not already covered by the interface's own
// address, none for a range no peer holds. Default ranges (/0) and kernel routes are left alone.
base::Status syncRoutes(const std::string& iface);

}  // namespace corvane::wireguard
