/*
 * Implements the file helpers and the temporary directory for tests, turning failures to create,
 * open or write into exceptions while cleanup ignores errors.
 */
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "testing/files.h"
#include "testing/tempdir.h"

namespace qm::testing {

TempDir::TempDir(std::string_view prefix) {
  // An empty TMPDIR counts as unset.
  const char* base = getenv("TMPDIR");
  std::string tmpl =
      std::string(base && *base ? base : "/tmp") + "/" + std::string(prefix) + ".XXXXXX";
  // mkdtemp replaces the X's in place, so afterwards tmpl holds the real path.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp " + tmpl + " failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  ::chmod(path_.c_str(), 0700);
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Runs before the iterator steps on, so a closed directory is opened before the walk enters
    // it. Links are skipped because chmod would change their target.
    if (!it->is_symlink()) ::chmod(it->path().c_str(), 0700);
  }
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Join(std::string_view name) const { return path_ + "/" + std::string(name); }

void WriteFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("write " + path);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("open " + path);
  std::stringstream ss;
  // An empty file inserts nothing, which marks only ss as failed; the result is "".
  ss << in.rdbuf();
  return ss.str();
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

unsigned ModeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  // Keeps the setuid, setgid and sticky bits and drops the file type.
  return st.st_mode & 07777;
}

}  // namespace qm::testing
