// The test hook of the HTTPS client: loading libcurl from a library its tests name.
#pragma once

#include "base/error.h"

namespace corvane::http {

// Whether libcurl can be loaded from `soname` with every function used here; the requests
// load "libcurl.so.4" once. Exposed so that tests can name a library that is not there.
base::Status checkCurl(const char* soname);

}  // namespace corvane::http
