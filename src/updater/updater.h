// The release check and the replacement of the running executable by a newer, signed release.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

#include "base/error.h"

namespace corvane::updater {

// The result of a release check; both versions without a leading "v".
struct UpdateInfo {
  std::string current_version;
  std::string latest_version;
  bool available = false;  // the latest version is newer than the current one
};

// Where releases come from and how long the server may take.
struct Settings {
  std::string release_base_url{};    // HTTPS URL of the release directory, no trailing slash
  std::string release_public_key{};  // base64 line of the minisign key releases are signed with
  std::chrono::milliseconds check_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds download_timeout{std::chrono::seconds(300)};
  std::FILE* progress = stdout;  // where PerformUpdate reports its steps
};

// The build's release URL and public key, each replaced by $CORVANE_RELEASE_URL and
// $CORVANE_RELEASE_PUBKEY when set and not empty, with limits of 30 s for the check and 300 s for
// the download.
Settings DefaultSettings();

// The name of this build's release executable, "corvane-<os>-<arch>" as Go names them.
std::string ExecutableName();

class Updater {
 public:
  Updater(std::string current_version, Settings settings);

  // Asks the release server for its manifest. Prints nothing.
  base::Result<UpdateInfo> CheckForUpdate() const;
  // Checks again and, when a newer release exists, downloads it, verifies its signature, tries
  // it, backs up the running executable and moves the new one into its place, printing each
  // step. Every failure leaves the running executable as it was.
  base::Status PerformUpdate() const;

  const std::string& ReleaseBaseURL() const { return settings_.release_base_url; }

 private:
  base::Status verifySignature(const std::string& url, const std::string& path) const;

  std::string current_version_;
  Settings settings_;
};

// An Updater for the running build, with DefaultSettings().
Updater NewUpdater(std::string current_version);

}  // namespace corvane::updater
