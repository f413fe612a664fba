/*
 * Fetches a release list over HTTP, finds a release's archive, checks the executable in it against
 * a public key and renames it over the installed one. To and ToURL enter through Locked and meet
 * in upgradeToURL, where readRelease downloads the archive into memory, readZip unpacks it through
 * writeBinary and verifyUpgrade, and Swap installs the result. Until Swap the new executable is a
 * temporary file whose path is handed from step to step, with TempFile guards removing it on
 * errors up to verification. Concurrent upgrade calls share the atomic busy_ flag, which stays set
 * after a success.
 */
#include "upgrade/upgrade.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>

#include "rand/rand.h"
#include "upgrade/http.h"
#include "upgrade/log.h"
#include "util/unique_fd.h"

namespace qm::upgrade {
using util::UniqueFd;

// A function-local static is built on the first call, so another file's static initialiser can log
// through it whatever the initialisation order.
const logger::Logger& l() {
  static const logger::Logger fl = logger::NewPackageFacility("upgrade", "Binary upgrades");
  return fl;
}

namespace {
// The comma expression calls l() during static initialisation and discards the logger; the
// constant exists only for that call.
[[maybe_unused]] const bool kFacilityRegistered = (l(), true);
}  // namespace

namespace detail {
namespace {

// "/usr/bin/q" gives "/usr/bin", "/q" gives "/" and a bare "q" gives ".", so the result can always
// be joined with a file name.
std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The cast to unsigned char is needed because tolower is undefined for negative values other than
// EOF, which bytes above 127 become where char is signed.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// A file removed when the guard goes away, unless released.
class TempFile {
 public:
  TempFile() = default;
  ~TempFile() { Reset(); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  // Removes the file held so far before taking over the new path; an empty path means that nothing
  // is owned.
  void Reset(std::string path = {}) {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_ = std::move(path);
  }
  const std::string& path() const { return path_; }
  // Empties path_ while returning it, so the destructor then has nothing to unlink and the caller
  // owns the file.
  std::string Release() { return std::exchange(path_, {}); }

 private:
  std::string path_;
};

Error ZipError(std::string_view what, zip_error_t* err) {
  return Error(Sprintf("%s: %s", what, zip_error_strerror(err)));
}

// The reader over one open archive member.
signature::Reader MemberReader(zip_file_t* f, const std::string& name) {
  // The lambda holds the bare pointer f and does not own it, so the reader must not be used after
  // the member is closed. A return of 0 means the end of the member.
  return [f, name](std::span<uint8_t> buf) -> Result<size_t> {
    zip_int64_t n = zip_fread(f, buf.data(), buf.size());
    if (n < 0) {
      return std::unexpected(Error(Sprintf("reading %s: %s", name, zip_file_strerror(f))));
    }
    return static_cast<size_t>(n);
  };
}

// Reads at most limit bytes of r.
Result<std::string> ReadAtMost(const signature::Reader& r, size_t limit) {
  std::string out;
  std::vector<uint8_t> buf(4096);
  while (out.size() < limit) {
    // Each request is capped by what is left of the limit: for 10240 bytes and full reads, the
    // requests are 4096, 4096 and 2048. Longer input is cut without an error.
    auto n = r(std::span(buf.data(), std::min(buf.size(), limit - out.size())));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  return out;
}

}  // namespace

std::vector<Release> DecodeReleases(std::string_view body, Error& err) {
  std::vector<Release> out;
  // With exceptions switched off, a syntax error gives a discarded value, which is tested next.
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) {
    err = Error("invalid JSON in release list");
    return out;
  }
  if (!doc.is_array()) {
    err = Error("release list is not a JSON array");
    return out;
  }
  // Keeps just the first wrong type in err. Decoding goes on after it, so the caller can get both
  // an error and a usable list.
  auto type_error = [&](std::string_view key) {
    if (!err) err = Error(Sprintf("release list: wrong type for %q", key));
  };
  for (const auto& item : doc) {
    Release rel;
    if (!item.is_object()) {
      if (!item.is_null()) type_error("release");
      // A null or wrongly typed element still adds an empty Release, which keeps one result per
      // array element.
      out.push_back(rel);
      continue;
    }
    for (const auto& [key, val] : item.items()) {
      std::string k = Lower(key);
      if (k == "tag_name") {
        // The cast to void gives both arms of the conditional the same type, as type_error returns
        // nothing.
        val.is_string() ? void(rel.Tag = val.get<std::string>()) : type_error(key);
      } else if (k == "prerelease") {
        val.is_boolean() ? void(rel.Prerelease = val.get<bool>()) : type_error(key);
      } else if (k == "assets") {
        if (!val.is_array()) {
          if (!val.is_null()) type_error(key);
          continue;
        }
        for (const auto& a : val) {
          Asset asset;
          if (a.is_object()) {
            for (const auto& [ak, av] : a.items()) {
              std::string lk = Lower(ak);
              std::string* field = lk == "url" ? &asset.URL : lk == "name" ? &asset.Name : nullptr;
              if (!field) continue;
              av.is_string() ? void(*field = av.get<std::string>()) : type_error(ak);
            }
          }
          rel.Assets.push_back(std::move(asset));
        }
      }
    }
    out.push_back(std::move(rel));
  }
  return out;
}

std::string UserAgent(std::string_view version) {
  return Sprintf("quillmere %s (gcc %s %s-%s)", version, __VERSION__, OSWord(), ArchWord());
}

Result<std::string> writeBinary(const std::string& dir, const signature::Reader& stream,
                                size_t limit) {
  UniqueFd fd;
  std::string path;
  // O_EXCL makes open fail with EEXIST if the name is taken, so an existing file is never
  // overwritten; a new random name is then tried, up to 100 times. Any other error ends the search
  // at once.
  for (int tries = 0; tries < 100 && !fd; tries++) {
    path = Sprintf("%s/quillmere%d", dir, rand::Int63() % 1000000000);
    fd = UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd && errno != EEXIST) return std::unexpected(Error::PathError("open", path, errno));
  }
  if (!fd) return std::unexpected(Error::PathError("open", path, EEXIST));
  TempFile guard;
  // Armed only after open has created the file, so the guard cannot remove a file that belongs to
  // someone else.
  guard.Reset(path);
  std::vector<uint8_t> buf(64 * 1024);
  size_t written = 0;
  while (written < limit) {
    auto n = stream(std::span(buf.data(), std::min(buf.size(), limit - written)));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    // write may take fewer bytes than asked, so the rest is offered again from off; an interrupted
    // call is repeated without moving it.
    for (size_t off = 0; off < *n;) {
      ssize_t w = ::write(fd.Get(), buf.data() + off, *n - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(Error::PathError("write", path, errno));
      }
      off += static_cast<size_t>(w);
    }
    written += *n;
  }
  // Closed by hand because close can report a late write error, which a destructor would lose.
  // Release gives up the descriptor first, so it is not closed twice.
  if (::close(fd.Release()) != 0) return std::unexpected(Error::PathError("close", path, errno));
  return guard.Release();
}

Error verifyUpgrade(std::string_view key, std::string_view archive_name,
                    const std::string& tmp_path, std::string_view sig) {
  if (tmp_path.empty()) return Error("no upgrade found");
  TempFile guard;
  // From here the function owns the file: each error return below removes it, and only the Release
  // at the end keeps it.
  guard.Reset(tmp_path);
  if (sig.empty()) return Error("no signature found");
  l().Debugf("checking signature\n%s", sig);
  UniqueFd fd(::open(tmp_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Error::PathError("open", tmp_path, errno);

  // archive name, "\n", then the executable's bytes, as one stream
  std::string prefix = std::string(archive_name) + "\n";
  size_t prefix_pos = 0;
  // Hands out the prefix first, then the file. With the name "a.zip" the prefix is 6 bytes, so a
  // 4-byte buffer gets 4, then 2, then file data. The short read at the join is not the end; only
  // 0 is. Because the name is part of the signed data, a valid executable under another archive
  // name fails the check.
  signature::Reader data = [&](std::span<uint8_t> buf) -> Result<size_t> {
    if (prefix_pos < prefix.size()) {
      size_t n = std::min(buf.size(), prefix.size() - prefix_pos);
      std::copy_n(prefix.data() + prefix_pos, n, buf.data());
      prefix_pos += n;
      return n;
    }
    for (;;) {
      ssize_t n = ::read(fd.Get(), buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return std::unexpected(Error::PathError("read", tmp_path, errno));
    }
  };
  if (Error err = signature::Verify(key, sig, data)) return err;
  // Executable only once it is known to be ours.
  if (::chmod(tmp_path.c_str(), 0755) != 0) return Error::PathError("chmod", tmp_path, errno);
  guard.Release();
  return {};
}

Result<std::string> readZip(std::string_view key, std::string_view archive_name,
                            const std::string& dir, std::string archive) {
  zip_error_t zerr;
  zip_error_init(&zerr);
  // The 0 tells libzip not to free the buffer, and it makes no copy. The archive parameter must
  // therefore outlive the open zip, which it does, as locals are destroyed before parameters.
  zip_source_t* src = zip_source_buffer_create(archive.data(), archive.size(), 0, &zerr);
  if (!src) {
    Error e = ZipError("zip", &zerr);
    zip_error_fini(&zerr);
    return std::unexpected(e);
  }
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &zerr);
  if (!za) {
    Error e = ZipError("zip", &zerr);
    zip_error_fini(&zerr);
    // A failed open leaves the source with the caller, while a successful one hands it to the zip
    // handle; freeing it after success would be a double free.
    zip_source_free(src);
    return std::unexpected(e);
  }
  zip_error_fini(&zerr);
  std::unique_ptr<zip_t, void (*)(zip_t*)> za_owner(za, [](zip_t* z) { zip_discard(z); });

  TempFile binary;
  std::string sig;
  zip_int64_t entries = zip_get_num_entries(za, 0);
  // Members past the first kMaxMembers are not looked at, which bounds the work for an archive
  // with a huge directory.
  for (zip_int64_t i = 0; i < entries && i < kMaxMembers; i++) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, i, 0, &st) != 0) {
      return std::unexpected(Error(Sprintf("zip: %s", zip_strerror(za))));
    }
    // An oversized member ends the search and is not merely skipped; whatever was found before it
    // goes on to verification.
    if ((st.valid & ZIP_STAT_SIZE) && st.size > kMemberLimit) break;
    std::string name = (st.valid & ZIP_STAT_NAME) ? st.name : "";
    zip_file_t* f = zip_fopen_index(za, i, 0);
    if (!f) return std::unexpected(Error(Sprintf("zip: %s: %s", name, zip_strerror(za))));
    std::unique_ptr<zip_file_t, void (*)(zip_file_t*)> f_owner(
        f, [](zip_file_t* x) { zip_fclose(x); });
    signature::Reader member = MemberReader(f, name);

    // archiveFileVisitor: only the member's own name decides, never its path on disk.
    l().Debugf("considering file %q", name);
    std::string_view base = BaseName(name);
    // "x/quillmere" has 11 characters and a base of 9, so the parent is the first 1, "x", without
    // the slash. "a/b/quillmere" has the parent "a/b", whose slash rules it out below.
    std::string_view parent = name.size() > base.size()
                                  ? std::string_view(name).substr(0, name.size() - base.size() - 1)
                                  : std::string_view();
    if (base == "quillmere" && parent.find('/') == std::string_view::npos) {
      l().Debugf("found upgrade binary %q", name);
      auto path = writeBinary(dir, member, kMemberLimit);
      if (!path) return std::unexpected(path.error());
      binary.Reset(*path);  // a later copy replaces (and removes) an earlier one
    } else if (base == "release.sig") {
      l().Debugf("found signature %q", name);
      auto s = ReadAtMost(member, kSignatureLimit);
      if (!s) return std::unexpected(s.error());
      sig = std::move(*s);
    }
    // Binary and signature may come in either order, so the loop stops only when both are there.
    if (!binary.path().empty() && !sig.empty()) break;
  }
  // Ownership passes to verifyUpgrade, which sets its own guard. An empty path, when no binary was
  // found, is turned into an error there.
  std::string tmp = binary.Release();
  if (Error err = verifyUpgrade(key, archive_name, tmp, sig)) return std::unexpected(err);
  return tmp;
}

Result<std::string> readRelease(const HTTPOptions& http, std::string_view key,
                                std::string_view archive_name, const std::string& dir,
                                std::string_view url, std::stop_token stop) {
  l().Debugf("loading %q", url);
  auto resp = Get(http, url, {"Accept: application/octet-stream"}, kArchiveLimit, stop);
  if (!resp) return std::unexpected(resp.error());
  return readZip(key, archive_name, dir, std::move(resp->body));
}

Error Swap(const std::string& exe, const std::string& new_path) {
  std::string old = exe + ".old";
  ::unlink(old.c_str());
  // The previous executable is kept as a second name first, so the new one then replaces it in
  // one rename: there is no moment, for a kill to meet, with nothing at the executable's name.
  if (::link(exe.c_str(), old.c_str()) == 0) {
    if (::rename(new_path.c_str(), exe.c_str()) != 0) {
      // The error is built before the clean-up call, which could overwrite errno.
      Error err = Error::PathError("rename", new_path, errno);
      ::unlink(old.c_str());
      return err;
    }
    return {};
  }
  // A file system without hard links: move the old one aside, then the new one in.
  if (::rename(exe.c_str(), old.c_str()) != 0) return Error::PathError("rename", exe, errno);
  // Between these two renames nothing is at exe's name; if the second fails, the old file is moved
  // back.
  if (::rename(new_path.c_str(), exe.c_str()) != 0) {
    Error err = Error::PathError("rename", new_path, errno);
    ::rename(old.c_str(), exe.c_str());
    return err;
  }
  return {};
}

}  // namespace detail

std::vector<Release> Upgrader::FetchLatestReleases(std::string_view url, std::string_view current,
                                                   std::stop_token stop) const {
  auto resp = detail::Get(opts_.http, url, {"User-Agent: " + detail::UserAgent(current)},
                          detail::kReleaseListLimit, stop);
  if (!resp) {
    l().Infoln("Couldn't fetch release information:", resp.error());
    return {};
  }
  if (resp->status > 299) {
    l().Infoln("API call returned HTTP error:", resp->status_line);
    return {};
  }
  Error err;
  auto releases = detail::DecodeReleases(resp->body, err);
  // A decoding error is only logged; the releases that could be read are still returned.
  if (err) l().Infoln("Fetching release information:", err);
  return releases;
}

Result<Release> Upgrader::LatestRelease(std::string_view url, std::string_view current,
                                        std::stop_token stop) const {
  if (opts_.signing_key.empty()) return std::unexpected(ErrUpgradeUnsupported);
  // The directory's permission counts, not the file's, because the upgrade creates a temporary
  // file there and renames entries. Checking before the fetch saves a request whose result could
  // not be installed.
  if (!opts_.executable.empty() && ::access(detail::DirOf(opts_.executable).c_str(), W_OK) != 0) {
    return std::unexpected(ErrUpgradeUnsupported);
  }
  return SelectLatestRelease(current, FetchLatestReleases(url, current, stop));
}

Error Upgrader::Locked(const std::function<Error()>& f) {
  // exchange sets the flag and returns its former value in one step, so of two simultaneous
  // callers exactly one sees false and goes on.
  if (busy_.exchange(true)) return ErrUpgradeInProgress;
  Error err = opts_.executable_error;
  if (!err && opts_.signing_key.empty()) err = ErrUpgradeUnsupported;
  if (!err) err = f();
  if (err) busy_.store(false);  // a success keeps the token: no second upgrade in this run
  return err;
}

Error Upgrader::To(const Release& rel, std::stop_token stop) {
  return Locked([&] { return upgradeTo(rel, stop); });
}

Error Upgrader::ToURL(std::string_view url, std::stop_token stop) {
  std::string u(url);
  // The name is taken without query or fragment: "/dl/a.zip?x=1" is cut at index 9 and gives
  // "a.zip", while the download uses the whole address. The substring lives until the call
  // returns, so a view into it stays valid.
  return Locked(
      [&] { return upgradeToURL(BaseName(u.substr(0, u.find_first_of("?#"))), u, stop); });
}

Error Upgrader::upgradeTo(const Release& rel, std::stop_token stop) const {
  std::string prefix = releaseName(rel.Tag);
  l().Debugf("expected release asset %q", prefix);
  for (const auto& asset : rel.Assets) {
    std::string_view base = BaseName(asset.Name);
    l().Debugln("considering release", base);
    // The first asset whose name starts with the prefix decides; if its upgrade fails, that error
    // is returned and no other asset is tried.
    if (base.starts_with(prefix)) return upgradeToURL(base, asset.URL, stop);
  }
  return ErrNoReleaseDownload;
}

Error Upgrader::upgradeToURL(std::string_view archive_name, std::string_view url,
                             std::stop_token stop) const {
  // The temporary file goes into the executable's own directory because rename works only within
  // one file system.
  auto tmp = detail::readRelease(opts_.http, opts_.signing_key, archive_name,
                                 detail::DirOf(opts_.executable), url, stop);
  if (!tmp) return tmp.error();
  Error err = detail::Swap(opts_.executable, *tmp);
  ::unlink(tmp->c_str());  // nothing is there after a successful swap
  return err;
}

Upgrader& Default() {
  static Upgrader u([] {
    Upgrader::Options o;
    char buf[4096];
    // readlink does not add a terminating zero, so the length it returns is used to build the
    // string.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n < 0) {
      o.executable_error = Error::PathError("readlink", "/proc/self/exe", errno);
    } else {
      o.executable.assign(buf, static_cast<size_t>(n));
    }
    o.signing_key = std::string(SigningKey());
    return o;
  }());
  return u;
}

}  // namespace qm::upgrade
