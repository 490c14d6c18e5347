// Release check and executable replacement: the check, then download, signature, trial run,
// backup and install, each step undone as far as the steps before it went.
#include "updater/updater.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/path.h"
#include "base/process.h"
#include "http/client.h"
#include "updater/download_internal.h"
#include "updater/manifest_internal.h"
#include "updater/signature.h"
#include "updater/version.h"

#ifndef CORVANE_RELEASE_URL_DEFAULT
// Checks a release server for a newer version and replaces the running executable with it. The
// check fetches and parses the manifest and compares versions; the update repeats that check, then
// downloads the binary for this platform, verifies its signature, runs it once, moves the current
// executable to a backup and moves the new one into its place. The order matters: the signature
// must hold before the file becomes executable, and the installed program is not touched until the
// trial run has passed. Failures after the download remove the downloaded file. Settings come from
// the environment first and from build-time defaults otherwise.
#define CORVANE_RELEASE_URL_DEFAULT ""
#endif
#ifndef CORVANE_RELEASE_PUBKEY_DEFAULT
#define CORVANE_RELEASE_PUBKEY_DEFAULT ""
#endif

namespace corvane::updater {
namespace {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;
using base::SystemError;
using base::Wrap;

// Passed to GetSmall as the largest body it accepts, so an oversized answer becomes a failure
// instead of filling memory.
constexpr size_t kManifestLimit = 1 << 20;   // a manifest is a few dozen bytes
constexpr size_t kSignatureLimit = 1 << 16;  // minisign caps its comments at 1 KiB

// The build's operating system and architecture, named as Go names them.
constexpr const char* kOS = "linux";
#if defined(__x86_64__)
constexpr const char* kArch = "amd64";
#elif defined(__aarch64__)
constexpr const char* kArch = "arm64";
#elif defined(__i386__)
constexpr const char* kArch = "386";
#elif defined(__arm__)
constexpr const char* kArch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
constexpr const char* kArch = "riscv64";
#else
#error "no release name for this architecture"
#endif

// Removes a single leading "v": "v1.4.0" becomes "1.4.0", and "1.4.0" stays as it is.
std::string withoutV(std::string_view s) {
  if (s.starts_with('v')) s.remove_prefix(1);
  return std::string(s);
}

// A variable that is set but empty counts as unset, so it cannot blank out a built-in default.
std::string envOr(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : fallback;
}

Result<std::string> executablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return Fail(SystemError("readlink /proc/self/exe", errno));
  // readlink writes no terminating null, so the string is built from the returned length.
  return std::string(buf, static_cast<size_t>(n));
}

Result<std::string> realPath(const std::string& path) {
  // With a null buffer realpath allocates the result, which is copied and then has to be freed
  // here.
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return Fail(SystemError("realpath " + path, errno));
  std::string out(real);
  std::free(real);
  return out;
}

Status renameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Fail(SystemError("rename " + from + " " + to, errno));
  }
  return {};
}

}  // namespace

// Trailing slashes are cut from the release URL because the paths appended to it begin with their
// own.
Settings DefaultSettings() {
  Settings s;
  s.release_base_url = envOr("CORVANE_RELEASE_URL", CORVANE_RELEASE_URL_DEFAULT);
  while (s.release_base_url.ends_with('/')) s.release_base_url.pop_back();
  // May end up empty. Checking for updates still works then, but an update stops at the signature
  // step, where ParsePublicKey refuses an empty key.
  s.release_public_key = envOr("CORVANE_RELEASE_PUBKEY", CORVANE_RELEASE_PUBKEY_DEFAULT);
  return s;
}

std::string ExecutableName() { return fmt::format("corvane-{}-{}", kOS, kArch); }

Updater::Updater(std::string current_version, Settings settings)
    : current_version_(std::move(current_version)), settings_(std::move(settings)) {}

Updater NewUpdater(std::string current_version) {
  return Updater(std::move(current_version), DefaultSettings());
}

Result<UpdateInfo> Updater::CheckForUpdate() const {
  if (settings_.release_base_url.empty()) {
    return Fail(Wrap("checking for updates", Error("no release URL configured")));
  }
  std::string body;
  auto response = http::GetSmall(settings_.release_base_url + "/latest.json",
                                 settings_.check_timeout, kManifestLimit, body);
  if (!response) return Fail(Wrap("checking for updates", response.error()));
  // The status is tested before the body's outcome, since the body is read only for a 200 answer.
  if (response->status != 200) {
    return Fail(fmt::format("release server returned status {}", response->status));
  }
  if (!response->body) return Fail(Wrap("reading response", response->body.error()));
  auto manifest = parseManifest(body);
  if (!manifest) return Fail(Wrap("parsing response", manifest.error()));

  // Both sides lose their "v", so a build called "v1.4.0" and a manifest saying "1.4.0" compare as
  // the same version.
  UpdateInfo info{.current_version = withoutV(current_version_),
                  .latest_version = withoutV(manifest->version)};
  // Only a strictly newer release counts; an equal or older one on the server is not offered, so
  // there is no downgrade.
  info.available = version::Compare(info.latest_version, info.current_version) == 1;
  return info;
}

Status Updater::verifySignature(const std::string& url, const std::string& path) const {
  // The key is decoded before the request, so a missing or malformed one fails without fetching
  // the signature.
  auto key = ParsePublicKey(settings_.release_public_key);
  if (!key) return Fail(key.error());
  std::string signature;
  auto response =
      http::GetSmall(url + ".minisig", settings_.download_timeout, kSignatureLimit, signature);
  if (!response) return Fail(Wrap("downloading signature", response.error()));
  if (response->status != 200) {
    return Fail(Wrap("downloading signature",
                     Error(fmt::format("download failed with status {}", response->status))));
  }
  if (!response->body) return Fail(Wrap("downloading signature", response->body.error()));
  return VerifyFile(path, signature, *key);
}

Status Updater::PerformUpdate() const {
  auto say = [this](const std::string& line) {
    fmt::print(settings_.progress, "{}", line);
    // The messages may end up in a buffered stream; flushing shows each one before the slow step
    // it announces.
    std::fflush(settings_.progress);
  };

  auto info = CheckForUpdate();
  if (!info) return Fail(Wrap("checking for updates", info.error()));
  if (!info->available) {
    say("Already on the latest version!\n");
    return {};
  }

  auto exe = executablePath();
  if (!exe) return Fail(Wrap("getting executable path", exe.error()));
  // The renames below must act on the file itself. Renaming a symbolic link would move the link
  // and leave the real executable where it was.
  auto real = realPath(*exe);
  if (!real) return Fail(Wrap("resolving symlink", real.error()));

  // Puts back the one "v" that the check removed: version 1.4.0 on x86-64 is fetched from
  // v1.4.0/corvane-linux-amd64 under the base URL.
  const std::string version_dir = "v" + info->latest_version;
  const std::string url =
      fmt::format("{}/{}/{}", settings_.release_base_url, version_dir, ExecutableName());
  say(fmt::format("Downloading corvane {} for {}/{}...\n", version_dir, kOS, kArch));

  std::string download = base::JoinPath(envOr("TMPDIR", "/tmp"), "corvane-update");
  // A bare name would be looked up through PATH when it is run.
  if (download.find('/') == std::string::npos) download = "./" + download;
  if (auto s = downloadFile(url, download, settings_.download_timeout); !s) {
    // The message adds where to download by hand, while WithCause keeps the original error
    // attached.
    return Fail(
        base::WithCause(fmt::format("downloading binary: {}\n\nManual download: {}/{}/",
                                    s.error().Message(), settings_.release_base_url, version_dir),
                        s.error()));
  }
  auto discard = [&] { ::unlink(download.c_str()); };

  struct stat st;
  if (::stat(download.c_str(), &st) != 0 || st.st_size == 0) {
    discard();
    return Fail("downloaded file is empty or missing");
  }
  // Nothing downloaded is made executable, let alone run, before its signature holds.
  if (auto s = verifySignature(url, download); !s) {
    discard();
    return Fail(Wrap("verifying signature", s.error()));
  }
  if (::chmod(download.c_str(), 0755) != 0) {
    // The error is built before discard runs, because unlink may overwrite errno.
    Error cause = SystemError("chmod " + download, errno);
    discard();
    return Fail(Wrap("making executable", cause));
  }

  say("Verifying downloaded binary...\n");
  base::ProcessOutput output;
  // Running the new binary's version command shows that it starts on this machine while the old
  // one is still installed. Its combined output goes into the error message if that fails.
  if (auto s = base::RunProcessInto({.program = download,
                                     .args = {"version"},
                                     .input = std::nullopt,
                                     .output = base::Output::kCombined},
                                    output);
      !s) {
    discard();
    return Fail(base::WithCause(
        fmt::format("binary verification failed: {}\nOutput: {}", s.error().Message(), output.out),
        s.error()));
  }

  // The backup sits in the executable's own directory, so this rename stays within one file
  // system.
  const std::string backup = *real + ".backup";
  say(fmt::format("Backing up current version to {}\n", backup));
  ::unlink(backup.c_str());
  // Linux lets the file of a running program be renamed, and this process keeps running from it
  // under the backup name. Opening it for writing would be refused.
  if (auto s = renameFile(*real, backup); !s) {
    discard();
    return Fail(Wrap("backing up current version", s.error()));
  }

  say(fmt::format("Installing update to {}\n", *real));
  // Until this rename succeeds nothing stands at the installed path, which is why the failure
  // branch moves the backup back before it returns.
  if (auto s = renameFile(download, *real); !s) {
    ::rename(backup.c_str(), real->c_str());
    discard();
    return Fail(Wrap("installing update", s.error()));
  }

  // The backup is left in place after success, and the next update replaces it.
  say(fmt::format(
      "\nUpdate completed successfully!\nRun 'corvane version' to verify.\nBackup saved at: {}\n",
      backup));
  return {};
}

}  // namespace corvane::updater
