// Shared pieces of the package's tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "config/config.h"

namespace qm::config::testing {

// A device ID whose 32 bytes are all b.
inline protocol::DeviceID ID(uint8_t b) {
  std::array<uint8_t, 32> bytes;
  bytes.fill(b);
  return protocol::DeviceID(bytes);
}

// Binary mode keeps line endings as they are. A file that cannot be opened reads as "", without a
// test failure of its own.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string TestData(const std::string& name) {
  return std::string(QM_TESTDATA) + "/" + name;
}

// A read error is recorded without ending the test, and the caller goes on with a default
// Configuration.
inline Configuration MustReadXML(const std::string& text, const protocol::DeviceID& own) {
  std::istringstream in(text);
  auto cfg = ReadXML(in, own);
  if (!cfg) ADD_FAILURE() << "ReadXML: " << cfg.error().message();
  return cfg ? *cfg : Configuration{};
}

inline Configuration MustReadJSON(const std::string& text, const protocol::DeviceID& own) {
  std::istringstream in(text);
  auto cfg = ReadJSON(in, own);
  if (!cfg) ADD_FAILURE() << "ReadJSON: " << cfg.error().message();
  return cfg ? *cfg : Configuration{};
}

// A temporary directory removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qmconfig-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so the template has to be a writable string;
    // afterwards it holds the real name.
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // Emptying a directory needs the owner's permissions, so they are added back first in case a
    // test took them away. Errors land in ec instead of being thrown from the destructor.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace qm::config::testing
