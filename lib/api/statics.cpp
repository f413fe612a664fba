/*
 * Serves the web application's files from an in-memory table of gzip streams and an optional
 * directory on disk. ServeHTTP answers /themes.json with the theme list and passes other paths to
 * serveAsset, which looks under the current theme before "default". The table, the directory and
 * the theme list stay as the constructor left them; theme_ alone changes later, so mut_ guards
 * just that.
 */
#include "api/statics.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "api/middleware.h"
#include "auto/assets.h"
#include "util/format.h"

namespace qm::api {

namespace fs = std::filesystem;

std::string mimeTypeForFile(std::string_view path) {
  // Cutting to the last path element first keeps a dot in a directory name from counting:
  // "v1.2/readme" has no extension, while "js/app.min.js" gives ".js".
  std::string_view last = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string_view ext = last.substr(dot);
  // Built once, on the first call. The views point at string literals, so they never dangle.
  // Matching is case-sensitive: ".PNG" is unknown.
  static const std::map<std::string_view, std::string_view> types = {
      {".htm", "text/html"},
      {".html", "text/html"},
      {".css", "text/css"},
      {".js", "application/javascript"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".ttf", "application/x-font-ttf"},
      {".woff", "application/x-font-woff"},
      {".svg", "image/svg+xml"},
      // Further common types, for files an override directory may add.
      {".txt", "text/plain; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".gif", "image/gif"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".otf", "font/otf"},
      {".eot", "application/vnd.ms-fontobject"},
      {".xml", "text/xml; charset=utf-8"},
      {".map", "application/json"},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
  };
  auto it = types.find(ext);
  return it == types.end() ? "" : std::string(it->second);
}

StaticsServer::StaticsServer(std::string theme, std::string asset_dir)
    : StaticsServer(std::move(theme), std::move(asset_dir), auto_::Assets()) {}

StaticsServer::StaticsServer(std::string theme, std::string asset_dir,
                             std::map<std::string, std::string> assets)
    : asset_dir_(std::move(asset_dir)), assets_(std::move(assets)), theme_(std::move(theme)) {
  // The theme is the key up to its first slash: "dark/css/a.css" gives "dark". Many keys share a
  // theme, hence the search before adding.
  for (auto& [key, _] : assets_) {
    std::string t = key.substr(0, key.find('/'));
    if (std::find(available_themes_.begin(), available_themes_.end(), t) == available_themes_.end())
      available_themes_.push_back(t);
  }
  if (!asset_dir_.empty()) {
    std::vector<std::string> dirs;
    std::error_code ec;
    // With the error_code forms, a directory that can't be opened adds no themes instead of
    // throwing.
    for (auto it = fs::directory_iterator(asset_dir_, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      if (it->is_directory()) dirs.push_back(it->path().filename().string());
    // Directory iteration has no defined order; sorting keeps the list stable, with disk-only
    // themes after the embedded ones.
    std::sort(dirs.begin(), dirs.end());
    for (auto& d : dirs)
      if (std::find(available_themes_.begin(), available_themes_.end(), d) == available_themes_.end())
        available_themes_.push_back(d);
  }
}

// The name isn't checked against available_themes_; an unknown theme simply falls through to
// "default" in serveAsset.
void StaticsServer::setTheme(std::string theme) {
  std::unique_lock g(mut_);
  theme_ = std::move(theme);
}

std::string StaticsServer::String() const { return Sprintf("staticsServer@%p", static_cast<const void*>(this)); }

void StaticsServer::ServeHTTP(Request& r, Response& w) const {
  if (r.path == "/themes.json") return serveThemes(w);
  serveAsset(r, w);
}

void StaticsServer::serveThemes(Response& w) const { SendJSON(w, {{"themes", available_themes_}}); }

std::optional<std::string> StaticsServer::overrideFile(const std::string& theme, const std::string& path) const {
  // The theme must be a single path element. The explicit length 3 keeps the NUL in the set, which
  // a plain literal would end at.
  if (asset_dir_.empty() || theme.empty() || theme == "." || theme == ".." ||
      theme.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
    return std::nullopt;
  if (path.find('\\') != std::string::npos || path.find('\0') != std::string::npos) return std::nullopt;
  // Walks the elements between slashes: "a/../b" yields "a", then "..", and is refused. Empty
  // elements pass.
  for (size_t i = 0; i <= path.size();) {
    size_t j = std::min(path.find('/', i), path.size());
    std::string_view el(path.data() + i, j - i);
    if (el == ".." || el == ".") return std::nullopt;
    i = j + 1;
  }
  std::error_code ec;
  fs::path base = fs::canonical(fs::path(asset_dir_) / theme, ec);
  if (ec) return std::nullopt;
  // An absolute path replaces base in this join, so "/etc/x" leaves the theme directory here and
  // is turned away by the relative check below.
  fs::path file = fs::canonical(base / path, ec);
  if (ec || !fs::is_regular_file(file, ec)) return std::nullopt;
  // A symbolic link that leads out of the theme directory does not count.
  auto rel = file.lexically_relative(base);
  // Both paths are canonical, so comparing them as text is enough. For base /g/dark, the file
  // /g/dark2/a.css gives ../dark2/a.css and is refused, though a plain prefix test would accept
  // it.
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  return file.string();
}

namespace {

void serveFile(const std::string& file, const std::string& asset_path, Response& w) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return PlainError(w, 404, "404 page not found");
  std::ostringstream ss;
  ss << in.rdbuf();
  struct stat st{};
  if (::stat(file.c_str(), &st) == 0)
    w.Set("Last-Modified", HTTPDate(std::chrono::system_clock::from_time_t(st.st_mtime)));
  // The type follows the requested name, since a symbolic link may resolve to a file with another
  // extension.
  std::string type = mimeTypeForFile(asset_path);
  w.Set("Content-Type", type.empty() ? "application/octet-stream" : type);
  w.msg.result(http::status::ok);
  w.msg.body() = ss.str();
}

// Inflates a gzip stream; what inflates before a fault is kept.
std::string gunzip(const std::string& z) {
  z_stream zs{};
  // Window bits of 15 allow the largest window; adding 16 makes zlib expect a gzip header.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return "";
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(z.data()));
  zs.avail_in = static_cast<uInt>(z.size());
  std::string out;
  char buf[32768];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK && (zs.avail_in > 0 || zs.avail_out == 0));
  // A full buffer may mean more output is pending even with no input left. For 40000 bytes, the
  // first round appends 32768 and the second 7232.
  inflateEnd(&zs);
  return out;
}

}  // namespace

void StaticsServer::serveAsset(Request& r, Response& w) const {
  std::string path = r.path.starts_with("/") ? r.path.substr(1) : r.path;
  if (path.empty()) path = "index.html";
  std::string theme;
  {
    // Copying the name keeps the lock short and gives the whole lookup one theme, even if setTheme
    // runs meanwhile.
    std::shared_lock g(mut_);
    theme = theme_;
  }
  if (auto f = overrideFile(theme, path)) return serveFile(*f, path, w);
  auto it = assets_.find(theme + "/" + path);
  if (it == assets_.end()) {
    // Reached once both sources miss for the current theme, so an embedded "dark" asset beats a
    // "default" file on disk.
    if (auto f = overrideFile("default", path)) return serveFile(*f, path, w);
    it = assets_.find("default/" + path);
    if (it == assets_.end()) return PlainError(w, 404, "404 page not found");
  }
  if (std::string type = mimeTypeForFile(path); !type.empty()) w.Set("Content-Type", type);
  // Table entries are already compressed and go out unchanged to clients that name gzip; others
  // get them inflated.
  if (r.Header("Accept-Encoding").find("gzip") != std::string::npos) {
    w.Set("Content-Encoding", "gzip");
    w.msg.body() = it->second;
  } else {
    w.msg.body() = gunzip(it->second);
  }
  w.msg.result(http::status::ok);
}

}  // namespace qm::api
