// The static file server of the web application: the current theme, then "default"; files in
// the override directory win over the embedded ones.
//
//   api::StaticsServer s("dark", "/home/u/.config/quillmere/gui");
//   s.ServeHTTP(req, resp);
#pragma once

#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#include "api/http.h"

namespace qm::api {

// The Content-Type for an asset path by its extension, empty when unknown.
std::string mimeTypeForFile(std::string_view path);

class StaticsServer {
 public:
  // assets: the embedded table (gzip streams by "<theme>/<path>"); by default auto_::Assets().
  StaticsServer(std::string theme, std::string asset_dir);
  StaticsServer(std::string theme, std::string asset_dir, std::map<std::string, std::string> assets);

  void ServeHTTP(Request& r, Response& w) const;
  void setTheme(std::string theme);
  const std::vector<std::string>& Themes() const { return available_themes_; }
  std::string String() const;

 private:
  void serveThemes(Response& w) const;
  void serveAsset(Request& r, Response& w) const;
  // The file below asset_dir/theme for path, when it exists there and stays inside.
  std::optional<std::string> overrideFile(const std::string& theme, const std::string& path) const;

  std::string asset_dir_;
  std::map<std::string, std::string> assets_;
  std::vector<std::string> available_themes_;
  mutable std::shared_mutex mut_;
  std::string theme_;
};

}  // namespace qm::api
