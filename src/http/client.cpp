// libcurl bound at run time with dlopen: the header gives the types and constants, dlsym the
// few functions called.
#include "http/client.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include "http/client_internal.h"
namespace corvane::http {
namespace {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;

// Sends an HTTP request through a libcurl that is loaded on first use, and passes the response
// body to the caller's sink chunk by chunk. curl() opens the library once and keeps its table of
// functions; Send sets up a new handle for each call and lends libcurl a Transfer on its own
// stack. onWrite records there why it stopped, and Send reads it afterwards to tell a skipped
// status, a failing sink and a broken body from a request that got no answer. The other request
// functions are thin layers over Send.
constexpr long kMaxRedirects = 10;  // as many as a browser or Go's client would follow

// The signatures must agree with curl's header, since bind casts to them unchecked. The variadic
// calls do not convert arguments, so number options need a real long, as in 1L.
struct CurlApi {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

template <typename F>
bool bind(void* lib, const char* name, F& fn) {
  fn = reinterpret_cast<F>(::dlsym(lib, name));
  return fn != nullptr;
}

Result<CurlApi> openCurl(const char* soname) {
  // RTLD_NOW resolves the library's own symbols at once, so a missing dependency shows here and
  // not in the middle of a request.
  void* lib = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    return Fail(fmt::format("cannot load libcurl (Debian package libcurl4): {}", ::dlerror()));
  }
  CurlApi api;
  // The chain stops at the first missing function, so dlerror below names that one.
  if (!bind(lib, "curl_global_init", api.global_init) ||
      !bind(lib, "curl_easy_init", api.easy_init) ||
      !bind(lib, "curl_easy_setopt", api.easy_setopt) ||
      !bind(lib, "curl_easy_perform", api.easy_perform) ||
      !bind(lib, "curl_easy_getinfo", api.easy_getinfo) ||
      !bind(lib, "curl_easy_cleanup", api.easy_cleanup) ||
      !bind(lib, "curl_easy_strerror", api.easy_strerror) ||
      !bind(lib, "curl_slist_append", api.slist_append) ||
      !bind(lib, "curl_slist_free_all", api.slist_free_all)) {
    // Copied before dlclose, which may replace or clear the dlerror text.
    std::string reason = ::dlerror();
    ::dlclose(lib);
    return Fail(fmt::format("cannot use libcurl from {}: {}", soname, reason));
  }
  if (CURLcode rc = api.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return Fail(fmt::format("initialising libcurl: {}", api.easy_strerror(rc)));
  }
  return api;
}

// The process's libcurl, loaded at the first request; the library stays loaded.
Result<const CurlApi*> curl() {
  // Initialised once, even with several threads calling. A failure is kept too: later requests get
  // the same error without another attempt at loading.
  static const Result<CurlApi> api = openCurl("libcurl.so.4");
  if (!api) return Fail(api.error());
  return &*api;
}

// One transfer's state, shared with the write callback.
struct Transfer {
  const CurlApi* api;
  CURL* handle;
  const BodySink* sink;
  bool any_status;
  long status = 0;
  // Set once the first chunk of a wanted body has arrived; from then on a failure belongs to the
  // body, not to the request.
  bool began = false;
  bool stopped_for_status = false;
  // Keeps the sink's own error, because libcurl reports only that writing failed.
  std::optional<Error> sink_error{};
};

// Called by libcurl for each chunk of the body; returning anything but the chunk's size ends the
// transfer. The status is looked up at the first chunk, before the sink sees anything. An empty
// body brings no call, which is why Send finishes that case itself.
size_t onWrite(char* data, size_t size, size_t count, void* context) {
  auto* t = static_cast<Transfer*>(context);
  if (!t->began) {
    t->api->easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &t->status);
    if (t->status != 200 && !t->any_status) {
      t->stopped_for_status = true;  // another status's body is not read
      return CURL_WRITEFUNC_ERROR;
    }
    t->began = true;
    if (Status s = t->sink->begin(); !s) {
      t->sink_error = s.error();
      return CURL_WRITEFUNC_ERROR;
    }
  }
  if (Status s = t->sink->write(std::string_view(data, size * count)); !s) {
    t->sink_error = s.error();
    return CURL_WRITEFUNC_ERROR;
  }
  return size * count;
}

NoAnswer kindOf(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return NoAnswer::kUnreachable;
    case CURLE_OPERATION_TIMEDOUT:
      return NoAnswer::kTimeout;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
      return NoAnswer::kCertificate;
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return NoAnswer::kPinMismatch;
    default:
      return NoAnswer::kOther;
  }
}

}  // namespace

// Goes past the result cached by curl(), so that each call tries the named library afresh.
Status checkCurl(const char* soname) {
  if (auto api = openCurl(soname); !api) return Fail(api.error());
  return {};
}

// Fails outright when the setup fails or the transfer breaks before a body chunk came; later
// errors go into the Response's body, beside its status. `why` may be null; it starts as kOther
// and is narrowed only for a failed transfer.
Result<Response> Send(const Request& request, const BodySink& sink, NoAnswer* why) {
  if (why != nullptr) *why = NoAnswer::kOther;
  auto api = curl();
  if (!api) return Fail(api.error());
  std::unique_ptr<CURL, void (*)(CURL*)> handle((*api)->easy_init(), (*api)->easy_cleanup);
  if (!handle) return Fail("cannot create a libcurl handle");
  CURL* h = handle.get();
  auto set = (*api)->easy_setopt;
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(nullptr, (*api)->slist_free_all);
  for (const std::string& line : request.headers) {
    // On failure the old list is intact and still owned by `headers`.
    curl_slist* more = (*api)->slist_append(headers.get(), line.c_str());
    if (more == nullptr) return Fail("cannot build the request headers");
    // The append returns the head of the list, from the second header on the pointer already held.
    // Without the release, reset would free the list it is about to keep.
    headers.release();
    headers.reset(more);
  }

  // libcurl writes here during the transfer, so the buffer must outlive easy_perform.
  char reason[CURL_ERROR_SIZE] = "";
  Transfer t{.api = *api, .handle = h, .sink = &sink, .any_status = request.read_any_status};
  const char* ca_file = std::getenv("SSL_CERT_FILE");
  // An empty SSL_CERT_FILE counts as unset.
  const bool own_ca = ca_file != nullptr && *ca_file != '\0';
  const bool pinned = !request.pinned_key.empty();
  const char* protocols = request.allow_http ? "http,https" : "https";
  CURLcode rc = CURLE_OK;
  // Keeps the first failure, so the options can be set in a row and tested once.
  auto apply = [&](CURLcode r) {
    if (rc == CURLE_OK) rc = r;
  };
  apply(set(h, CURLOPT_ERRORBUFFER, reason));
  apply(set(h, CURLOPT_URL, request.url.c_str()));
  apply(set(h, CURLOPT_PROTOCOLS_STR, protocols));
  // Redirects obey the same limit: an https-only request cannot be led on to plain http.
  apply(set(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols));
  apply(set(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L));
  apply(set(h, CURLOPT_MAXREDIRS, kMaxRedirects));
  // Bounds the whole transfer, body included; libcurl takes 0 as no limit.
  apply(set(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count())));
  // Keeps libcurl from using signals for its timeouts, which would disturb other threads.
  apply(set(h, CURLOPT_NOSIGNAL, 1L));
  if (pinned) {
    // The key itself is the credential: no authority vouches for a hub's own certificate, and
    // its name need not match. libcurl checks the key during the handshake, before any byte
    // of the request leaves.
    apply(set(h, CURLOPT_PINNEDPUBLICKEY, request.pinned_key.c_str()));
    apply(set(h, CURLOPT_SSL_VERIFYPEER, 0L));
    apply(set(h, CURLOPT_SSL_VERIFYHOST, 0L));
  } else {
    apply(set(h, CURLOPT_SSL_VERIFYPEER, 1L));
    // 2 demands that the certificate carry the host's name.
    apply(set(h, CURLOPT_SSL_VERIFYHOST, 2L));
    if (own_ca) {
      // As curl's own tools and OpenSSL do: the named bundle replaces the system's.
      apply(set(h, CURLOPT_CAINFO, ca_file));
      // Clears the built-in certificate directory, which would otherwise still be consulted beside
      // the bundle.
      apply(set(h, CURLOPT_CAPATH, static_cast<const char*>(nullptr)));
    }
  }
  apply(set(h, CURLOPT_USERAGENT, "corvane"));
  if (headers) apply(set(h, CURLOPT_HTTPHEADER, headers.get()));
  if (request.method == "POST") {
    apply(set(h, CURLOPT_POST, 1L));
    // libcurl keeps the pointer without copying, so request.body must stay unchanged until the
    // transfer ends. The explicit size lets the body contain zero bytes.
    apply(set(h, CURLOPT_POSTFIELDS, request.body.data()));
    apply(set(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size())));
  } else if (request.method != "GET") {
    return Fail(fmt::format("unsupported method {}", request.method));
  }
  apply(set(h, CURLOPT_WRITEFUNCTION, &onWrite));
  apply(set(h, CURLOPT_WRITEDATA, &t));
  if (rc != CURLE_OK) {
    return Fail(fmt::format("setting up the request: {}", (*api)->easy_strerror(rc)));
  }

  rc = (*api)->easy_perform(h);
  auto what = [&] { return std::string(*reason != '\0' ? reason : (*api)->easy_strerror(rc)); };
  // The two stops made by onWrite also leave an error in `rc`, so they are sorted out first;
  // otherwise a skipped 404 body would look like a failed transfer.
  if (t.stopped_for_status) return Response{.status = t.status};
  if (t.sink_error) return Response{.status = t.status, .body = Fail(*t.sink_error)};
  if (t.began) {
    if (rc != CURLE_OK) return Response{.status = t.status, .body = Fail(what())};
    return Response{.status = t.status};
  }
  if (rc != CURLE_OK) {
    if (why != nullptr) *why = kindOf(rc);
    return Fail(fmt::format("{} {}: {}", request.method,
                            request.shown_url.empty() ? request.url : request.shown_url, what()));
  }
  (*api)->easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.status);
  // The transfer succeeded without a chunk, so onWrite never ran: the status test and the sink's
  // begin, normally done there, happen here.
  if (t.status != 200 && !request.read_any_status) return Response{.status = t.status};
  return Response{.status = t.status, .body = sink.begin()};  // an empty body
}

// Gathers the body in `body`, which after a failure may still hold the chunks that came before it.
Result<Response> SendSmall(const Request& request, size_t limit, std::string& body, NoAnswer* why) {
  body.clear();
  BodySink sink{.write = [&](std::string_view chunk) -> Status {
    // `body` never grows past `limit`, so the subtraction cannot wrap. With a limit of 10 and 8
    // bytes held, a chunk of 3 is refused whole, as 3 > 2.
    if (chunk.size() > limit - body.size()) {
      return Fail(fmt::format("body is larger than {} bytes", limit));
    }
    body.append(chunk);
    return {};
  }};
  return Send(request, sink, why);
}

Result<Response> Get(const std::string& url, std::chrono::milliseconds timeout,
                     const BodySink& sink) {
  return Send(Request{.url = url, .timeout = timeout}, sink);
}

// Passes no `why`, so a caller learns the reason for a missing answer from the error's message
// alone.
Result<Response> GetSmall(const std::string& url, std::chrono::milliseconds timeout, size_t limit,
                          std::string& body) {
  return SendSmall(Request{.url = url, .timeout = timeout}, limit, body);
}

}  // namespace corvane::http
