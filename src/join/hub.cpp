// Requests to the hub's API, with failures that say what to check.
#include <fmt/format.h>

#include <array>

#include "base/json.h"
#include "base/quote.h"
#include "http/client.h"
#include "join/hub_internal.h"

namespace corvane::join {

using base::Fail;
using base::Result;

namespace {

// The largest answer read: a configuration is about a kilobyte.
constexpr size_t kMaxAnswerBytes = 256 * 1024;

// Why a request got no answer, and what the member's operator can check.
base::Error noAnswer(const HubAPI& api, http::NoAnswer why, const base::Error& e) {
  // The switch names each kind and has no default, so that a compiler can warn when a kind is
  // added without its advice. Each branch keeps `e` as the cause beneath the new message.
  switch (why) {
    case http::NoAnswer::kPinMismatch:
      // The promise that nothing was sent rests on http::Request::pinned_key, under which a server
      // with another key is left before the request goes out. Changing that order would make this
      // message untrue.
      return base::WithCause(
          fmt::format("the server at {} is not the hub this invitation was made for: its "
                      "certificate's key does not match the invitation's pin, so nothing was sent "
                      "to it and the invitation stays open. Should the hub's certificate have a "
                      "new key, the operator makes a new invitation (corvane invite --tls-cert)",
                      api.url),
          e);
    // This kind belongs to connections without a pin, since a pinned key is trusted without any
    // authority; hence the advice to make an invitation that carries one.
    case http::NoAnswer::kCertificate:
      return base::WithCause(
          fmt::format("the server at {} has a certificate that does not verify ({}); an "
                      "invitation made with `corvane invite --tls-cert` lets corvane trust the "
                      "hub's own certificate",
                      api.url, e.Message()),
          e);
    case http::NoAnswer::kUnreachable:
      return base::WithCause(fmt::format("cannot reach the hub's API at {} ({}): check that the "
                                         "hub is up, that `corvane serve` listens at that address "
                                         "and port, and that no firewall is in the way; `corvane "
                                         "join` again goes on where this run stopped",
                                         api.url, e.Message()),
                             e);
    case http::NoAnswer::kTimeout:
      return base::WithCause(fmt::format("the hub's API at {} did not answer within {}s ({}); "
                                         "`corvane join` again goes on where this run stopped",
                                         api.url, kRequestTimeout.count(), e.Message()),
                             e);
    case http::NoAnswer::kOther:
      break;
  }
  return base::WithCause(
      fmt::format("cannot talk to the hub's API at {}: {}", api.url, e.Message()), e);
}

Result<Answer> send(const HubAPI& api, http::Request request) {
  request.url = api.url + request.url;
  request.timeout = kRequestTimeout;
  request.pinned_key = api.pin;
  request.allow_http = api.pin.empty() && api.url.starts_with("http://");
  // A redirect would take the token elsewhere.
  request.follow_redirects = false;
  // Answers other than 200 carry the reason in their body, which Answer::Error reads. Such an
  // answer is a success of this function, so callers must look at `status` themselves.
  request.read_any_status = true;
  Answer answer;
  http::NoAnswer why = http::NoAnswer::kOther;
  auto response = http::SendSmall(request, kMaxAnswerBytes, answer.body, &why);
  if (!response) return Fail(noAnswer(api, why, response.error()));
  // An answer may arrive and its body still fail to be read. That is tested apart, so that a
  // partial body is not handed on as an answer.
  if (!response->body) {
    return Fail(
        base::Wrap(fmt::format("reading the answer of {}", api.url), response->body.error()));
  }
  answer.status = response->status;
  return answer;
}

}  // namespace

std::string Answer::Error() const {
  std::string message;
  const std::array<base::JsonField, 1> fields = {{{"error", &message}}};
  if (base::DecodeJsonFields(body, fields) && !message.empty()) return base::Printable(message);
  // Without a newline, find gives npos and substr takes the whole body. "Bad gateway" followed by
  // further lines gives just "Bad gateway", and an empty body gives an empty text to work from.
  return base::Printable(std::string_view(body).substr(0, body.find('\n')));
}

std::string Answer::Excerpt() const {
  // The cut is made before Printable, so quoting can make the result longer than 200 bytes.
  return base::Printable(std::string_view(body).substr(0, 200));
}

Result<Answer> Post(const HubAPI& api, std::string_view path, const std::string& bearer,
                    const std::string& body) {
  // No `shown_url` is needed here: the token travels in a header, so the URL can be named in a
  // failure as it is.
  return send(api, http::Request{.method = "POST",
                                 .url = std::string(path),
                                 .headers = {"Authorization: Bearer " + bearer,
                                             "Content-Type: application/json"},
                                 .body = body});
}

Result<Answer> GetOfRequest(const HubAPI& api, const std::string& request_token,
                            std::string_view what) {
  const std::string path = fmt::format("/api/v1/register/{}/{}", request_token, what);
  // `shown_url` has to hold the base URL already, because send completes `url` alone. Without it,
  // a failure would print the path with the request token in it.
  return send(api, http::Request{
                       .url = path,
                       .shown_url = fmt::format("{}/api/v1/register/…/{}", api.url, what),
                   });
}

}  // namespace corvane::join
