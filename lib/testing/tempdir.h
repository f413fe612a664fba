// A fresh directory for one test, removed with everything in it when the object goes away.
#pragma once

#include <string>
#include <string_view>

namespace qm::testing {

// Made with mkdtemp under $TMPDIR (or /tmp); throws std::runtime_error when that fails.
// Permissions inside are opened up before removal, so read-only trees go too; symbolic links
// are removed, never followed.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "qmtest");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string Join(std::string_view name) const;
  std::string operator/(std::string_view name) const { return Join(name); }

 private:
  std::string path_;
};

}  // namespace qm::testing
