// Downloading a release file to disk.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

namespace corvane::updater {

// GETs `url` (see Get) and streams a 200 answer's body into `dest_path`, created anew: whatever
// was at that path, file or symbolic link, is removed first and the file is created exclusively,
// so nothing is ever written through an existing entry. Fails with "download failed with status
// %d" for another status, else with the cause unchanged; a failure while copying can leave a
// partial file behind.
base::Status downloadFile(const std::string& url, const std::string& dest_path,
                          std::chrono::milliseconds timeout);

}  // namespace corvane::updater
