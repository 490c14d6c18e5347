// libcurl bound at run time with dlopen: the header gives the types and constants, dlsym the
// few functions called.
#include "updater/http.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <optional>

namespace corvane::updater {
namespace {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;

// One redirect beyond this fails the request instead of returning the 3xx status.
constexpr long kMaxRedirects = 10;  // as many as a browser or Go's client would follow

// Every pointer is set once openCurl succeeds. Calls through the variadic easy_setopt and
// easy_getinfo get no type checking, so each argument must have exactly the type its option reads,
// 1L and not 1.
struct CurlApi {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
};

template <typename F>
bool bind(void* lib, const char* name, F& fn) {
  fn = reinterpret_cast<F>(::dlsym(lib, name));
  return fn != nullptr;
}

Result<CurlApi> openCurl(const char* soname) {
  // RTLD_NOW makes an unresolved symbol fail here, where it can be reported, rather than at a
  // later call.
  void* lib = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    return Fail(fmt::format("cannot load libcurl (Debian package libcurl4): {}", ::dlerror()));
  }
  CurlApi api;
  if (!bind(lib, "curl_global_init", api.global_init) ||
      !bind(lib, "curl_easy_init", api.easy_init) ||
      !bind(lib, "curl_easy_setopt", api.easy_setopt) ||
      !bind(lib, "curl_easy_perform", api.easy_perform) ||
      !bind(lib, "curl_easy_getinfo", api.easy_getinfo) ||
      !bind(lib, "curl_easy_cleanup", api.easy_cleanup) ||
      !bind(lib, "curl_easy_strerror", api.easy_strerror)) {
    // Copied before dlclose, which can replace the message dlerror points to.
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
  // Initialised once even with concurrent callers. A failure is kept too, so later requests return
  // the same error without trying to load again.
  static const Result<CurlApi> api = openCurl("libcurl.so.4");
  if (!api) return Fail(api.error());
  return &*api;
}

// One transfer's state, shared with the write callback.
struct Transfer {
  const CurlApi* api;
  CURL* handle;
  const BodySink* sink;
  long status = 0;
  bool began = false;
  bool stopped_for_status = false;
  std::optional<Error> sink_error{};
};

// Returning anything but size * count makes libcurl abort. The first chunk decides: the status is
// read, a status other than 200 stops the transfer, and a 200 runs begin before the first write.
size_t onWrite(char* data, size_t size, size_t count, void* context) {
  auto* t = static_cast<Transfer*>(context);
  if (!t->began) {
    t->api->easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &t->status);
    if (t->status != 200) {
      t->stopped_for_status = true;  // another status's body is never read
      return CURL_WRITEFUNC_ERROR;
    }
    t->began = true;
    if (Status s = t->sink->begin(); !s) {
      // Kept because libcurl itself reports only a generic write error for a callback that stops
      // it.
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

}  // namespace

// Calls openCurl directly, not curl(), so a failed check leaves the cached library used by
// requests untouched.
Status checkCurl(const char* soname) {
  if (auto api = openCurl(soname); !api) return Fail(api.error());
  return {};
}

Result<Response> Get(const std::string& url, std::chrono::milliseconds timeout,
                     const BodySink& sink) {
  auto api = curl();
  if (!api) return Fail(api.error());
  std::unique_ptr<CURL, void (*)(CURL*)> handle((*api)->easy_init(), (*api)->easy_cleanup);
  if (!handle) return Fail("cannot create a libcurl handle");
  CURL* h = handle.get();
  auto set = (*api)->easy_setopt;

  char reason[CURL_ERROR_SIZE] = "";
  Transfer t{.api = *api, .handle = h, .sink = &sink};
  const char* ca_file = std::getenv("SSL_CERT_FILE");
  const bool own_ca = ca_file != nullptr && *ca_file != '\0';
  CURLcode rc = CURLE_OK;
  // Keeps the first failure, so the options can be set in a row and checked once below.
  auto apply = [&](CURLcode r) {
    if (rc == CURLE_OK) rc = r;
  };
  apply(set(h, CURLOPT_ERRORBUFFER, reason));
  apply(set(h, CURLOPT_URL, url.c_str()));
  apply(set(h, CURLOPT_PROTOCOLS_STR, "https"));
  apply(set(h, CURLOPT_REDIR_PROTOCOLS_STR, "https"));
  apply(set(h, CURLOPT_FOLLOWLOCATION, 1L));
  apply(set(h, CURLOPT_MAXREDIRS, kMaxRedirects));
  // Zero would mean no time limit to libcurl.
  apply(set(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count())));
  apply(set(h, CURLOPT_NOSIGNAL, 1L));
  apply(set(h, CURLOPT_SSL_VERIFYPEER, 1L));
  // 2 demands that the certificate name the host; the peer check alone accepts a valid certificate
  // issued for another host.
  apply(set(h, CURLOPT_SSL_VERIFYHOST, 2L));
  if (own_ca) {
    // As curl's own tools and OpenSSL do: the named bundle replaces the system's.
    apply(set(h, CURLOPT_CAINFO, ca_file));
    apply(set(h, CURLOPT_CAPATH, static_cast<const char*>(nullptr)));
  }
  apply(set(h, CURLOPT_USERAGENT, "corvane"));
  apply(set(h, CURLOPT_WRITEFUNCTION, &onWrite));
  apply(set(h, CURLOPT_WRITEDATA, &t));
  if (rc != CURLE_OK) {
    return Fail(fmt::format("setting up the request: {}", (*api)->easy_strerror(rc)));
  }

  rc = (*api)->easy_perform(h);
  auto why = [&] { return std::string(*reason != '\0' ? reason : (*api)->easy_strerror(rc)); };
  // Both deliberate stops make easy_perform return a write error, so they are told apart by the
  // transfer's own fields before rc is looked at.
  if (t.stopped_for_status) return Response{.status = t.status};
  if (t.sink_error) return Response{.status = 200, .body = Fail(*t.sink_error)};
  if (t.began) {
    if (rc != CURLE_OK) return Response{.status = 200, .body = Fail(why())};
    return Response{.status = 200};
  }
  if (rc != CURLE_OK) return Fail(fmt::format("GET {}: {}", url, why()));
  (*api)->easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.status);
  // An answer without a body never reaches onWrite, so its status is read only here: an empty 404
  // returns as a status, an empty 200 still runs begin.
  if (t.status != 200) return Response{.status = t.status};
  return Response{.status = 200, .body = sink.begin()};  // an empty body
}

Result<Response> GetSmall(const std::string& url, std::chrono::milliseconds timeout, size_t limit,
                          std::string& body) {
  body.clear();
  BodySink sink{.write = [&](std::string_view chunk) -> Status {
    // The body never exceeds the limit, so the subtraction cannot wrap. With a limit of 10 and 8
    // bytes held, 2 more fit and 3 fail. Earlier chunks stay in `body` after a failure.
    if (chunk.size() > limit - body.size()) {
      return Fail(fmt::format("body is larger than {} bytes", limit));
    }
    body.append(chunk);
    return {};
  }};
  return Get(url, timeout, sink);
}

}  // namespace corvane::updater
