// Small file helpers for tests that need real files. They throw std::runtime_error when the
// file system refuses, so a broken fixture stops the test instead of passing silently.
#pragma once

#include <string>
#include <string_view>

namespace qm::testing {

// Writes content to path, replacing what was there.
void WriteFile(const std::string& path, std::string_view content);
// The whole file; throws when it cannot be opened.
std::string ReadFile(const std::string& path);
// True when something (even a dangling symbolic link) is at path.
bool Exists(const std::string& path);
// The permission bits of path (not following a link), or 0 when it is not there.
unsigned ModeOf(const std::string& path);
// QM_TESTDATA + "/" + name: a file under the testdata directory of the test's package.
#ifdef QM_TESTDATA
inline std::string TestData(std::string_view name) {
  return std::string(QM_TESTDATA) + "/" + std::string(name);
}
#endif

}  // namespace qm::testing
