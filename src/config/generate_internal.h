// The steps of the hub's configuration that its tests reach: the text for a given key and time,
// and the key file read or stood in for.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "base/error.h"
#include "mesh/mesh.h"

namespace corvane::config {

// The hub's configuration with `private_key` on its PrivateKey line, stamped with `now`.
std::string generateHubText(const mesh::Mesh& m, std::string_view private_key, std::time_t now);

// The key file's content without surrounding white space.
base::Result<std::string> readKeyFile(const std::string& path);
// What stands on the PrivateKey line when the key itself is not shown.
std::string readKeyPlaceholder(const std::string& key_file);

}  // namespace corvane::config
