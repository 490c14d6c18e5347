// What the wireguard package's callers share with it about the hub's interface.
#pragma once

namespace corvane::wireguard {

// The name of the hub's WireGuard interface.
inline constexpr const char* kInterface = "wg0";

}  // namespace corvane::wireguard
