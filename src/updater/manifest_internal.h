// The release server's latest.json manifest.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::updater {

struct latestManifest {
  std::string version;  // the JSON member "version"; empty when missing or null
};

// Decodes a body that must be one JSON object (white space around it allowed). The member
// "version" is matched exactly or else without regard to letter case, the last match winning;
// a JSON string sets the version, null leaves it, any other type is a failure. Other members
// are ignored.
base::Result<latestManifest> parseManifest(std::string_view body);

}  // namespace corvane::updater
