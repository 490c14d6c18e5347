// The registration API as a member speaks it: requests to the hub's API over a connection that
// checks the hub by its pinned key when the invitation gave one, and their answers.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::join {

// Where the hub's API is, and how it is known.
struct HubAPI {
  std::string url;  // the base URL, "https://hub.example.com:8443"
  std::string pin;  // the pinned key of its certificate; empty: verified by the authorities
};

// How long one request may take, connecting included.
inline constexpr std::chrono::seconds kRequestTimeout{20};

// An answer of the API: its status and body.
struct Answer {
  long status = 0;
  std::string body;

  // The message of an error answer: its JSON "error" member, else its first line; quoted
  // when it holds what a terminal would take for its controls.
  std::string Error() const;
  // The start of a body that is not what the API gives, to show in a failure: at most 200
  // bytes, quoted likewise.
  std::string Excerpt() const;
};

// POSTs a JSON `body` to `path` with `bearer` as the Authorization header's token (which goes
// nowhere but that header).
base::Result<Answer> Post(const HubAPI& api, std::string_view path, const std::string& bearer,
                          const std::string& body);
// GETs what the API says of the request whose request token is `request_token`: `what` is
// "status" or "config". The token goes nowhere but the request's path: a failure names the URL
// with "…" in its place.
base::Result<Answer> GetOfRequest(const HubAPI& api, const std::string& request_token,
                                  std::string_view what);

}  // namespace corvane::join
