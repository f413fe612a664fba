// Replacing the running executable with a signed release.
//
// An Upgrader fetches the release list, downloads a release archive (a zip), takes the
// executable "quillmere" (at the top or one directory deep) and "release.sig" out of it,
// checks the signature with its public key and swaps the new executable in, keeping the
// previous one beside it as "<exe>.old". Nothing here restarts the program; callers do.
//
//   auto rel = upgrade::Default().LatestRelease(cfg.ReleasesURL, Version);
//   if (rel && upgrade::CompareVersions(rel->Tag, Version) > 0) upgrade::Default().To(*rel);
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "signature/signature.h"
#include "upgrade/version.h"
#include "util/error.h"

namespace qm::upgrade {

// The release-signing public key the build embeds (CMake QM_SIGNING_KEY); empty without one.
std::string_view SigningKey();

// The HTTP set-up of the package's requests.
struct HTTPOptions {
  std::string ca_file;  // trusted certificates instead of the system's; empty: the system's
  std::chrono::seconds connect_timeout{10};
  std::chrono::milliseconds request_timeout{std::chrono::minutes(30)};
};

class Upgrader {
 public:
  struct Options {
    std::string executable;   // the file to replace; empty with executable_error set
    Error executable_error;   // why the running executable could not be found
    std::string signing_key;  // PEM public key; empty: upgrades are unsupported
    HTTPOptions http;
  };
  explicit Upgrader(Options opts) : opts_(std::move(opts)) {}

  // A stop requested on stop ends the requests of a call below at once (it then fails).

  // FetchLatestReleases and SelectLatestRelease; ErrUpgradeUnsupported without a signing key
  // or when the executable's directory is not writable.
  Result<Release> LatestRelease(std::string_view url, std::string_view current,
                                std::stop_token stop = {}) const;
  // The release list; empty on any failure (failures are logged).
  std::vector<Release> FetchLatestReleases(std::string_view url, std::string_view current,
                                           std::stop_token stop = {}) const;

  // Upgrade to a release / from an archive address. One upgrade at a time: a second one fails
  // at once with ErrUpgradeInProgress, and after a success every later one does.
  Error To(const Release& rel, std::stop_token stop = {});
  Error ToURL(std::string_view url, std::stop_token stop = {});

  const Options& options() const { return opts_; }

 private:
  Error Locked(const std::function<Error()>& f);
  Error upgradeTo(const Release& rel, std::stop_token stop) const;
  Error upgradeToURL(std::string_view archive_name, std::string_view url,
                     std::stop_token stop) const;

  Options opts_;
  std::atomic<bool> busy_{false};
};

// The process's upgrader: the running executable (resolved once) and the built-in key.
Upgrader& Default();

// The steps of an upgrade, for the tests.
namespace detail {
inline constexpr size_t kReleaseListLimit = 10 << 20;
inline constexpr size_t kArchiveLimit = 64 << 20;
inline constexpr size_t kMemberLimit = 64 << 20;
inline constexpr size_t kSignatureLimit = 10240;
inline constexpr int kMaxMembers = 100;

// Decodes a release list (keys matched without regard to case); a JSON error is returned
// beside the releases decoded before it.
std::vector<Release> DecodeReleases(std::string_view body, Error& err);

// Downloads the archive at url and hands it to readZip.
Result<std::string> readRelease(const HTTPOptions& http, std::string_view key,
                                std::string_view archive_name, const std::string& dir,
                                std::string_view url, std::stop_token stop = {});
// Extracts and verifies the executable of an archive held in memory; returns the path of
// the verified temporary executable (mode 0755) in dir. Nothing is left behind on failure.
Result<std::string> readZip(std::string_view key, std::string_view archive_name,
                            const std::string& dir, std::string archive);
// Writes stream to a new file "quillmere<digits>" in dir, mode 0600, at most limit bytes.
Result<std::string> writeBinary(const std::string& dir, const signature::Reader& stream,
                                size_t limit = kMemberLimit);
// Checks sig over archive_name + "\n" + the file's bytes; removes the file when it fails.
Error verifyUpgrade(std::string_view key, std::string_view archive_name,
                    const std::string& tmp_path, std::string_view sig);
// Puts new_path in place of exe, keeping the previous file as exe + ".old".
Error Swap(const std::string& exe, const std::string& new_path);

std::string UserAgent(std::string_view version);
}  // namespace detail

}  // namespace qm::upgrade
