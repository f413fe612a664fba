/*
 * Checks the compiled-in web assets against the GUI source tree on disk. Each regular file in a
 * theme directory is looked up by its relative path, then its table entry is unpacked with zlib
 * and compared byte for byte with the file. A final count comparison catches table entries that
 * have no file.
 */
#include "auto/assets.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

std::string gunzip(const std::string& z) {
  z_stream zs{};
  // Window bits of 15 allow the largest window, and adding 16 makes zlib accept only the gzip
  // format.
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(z.data()));
  zs.avail_in = static_cast<uInt>(z.size());
  std::string out;
  char buf[65536];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END);
  EXPECT_EQ(zs.avail_in, 0u) << "trailing bytes after the gzip stream";
  inflateEnd(&zs);
  return out;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// The table holds exactly the files of the three theme directories, each as one complete gzip
// stream of the file's bytes, with modification time 0 in the header.
TEST(Assets, MatchesTheThemeTrees) {
  auto table = qm::auto_::Assets();
  size_t files = 0;
  for (const char* theme : {"default", "dark", "black"}) {
    for (auto& e : fs::recursive_directory_iterator(fs::path(QM_GUI_ROOT) / theme)) {
      if (!e.is_regular_file()) continue;
      files++;
      // generic_string uses forward slashes on each platform, as the table's keys do.
      auto key = fs::relative(e.path(), QM_GUI_ROOT).generic_string();
      auto it = table.find(key);
      ASSERT_NE(it, table.end()) << key;
      const std::string& z = it->second;
      // A gzip stream has at least a 10-byte header and an 8-byte trailer. The check guards the
      // indexing below.
      ASSERT_GE(z.size(), 18u);
      EXPECT_EQ(uint8_t(z[0]), 0x1f);
      EXPECT_EQ(uint8_t(z[1]), 0x8b);
      EXPECT_EQ(z.substr(4, 4), std::string(4, '\0')) << key << ": mtime not 0";
      EXPECT_EQ(gunzip(z), slurp(e.path())) << key;
    }
  }
  EXPECT_EQ(table.size(), files);
  EXPECT_TRUE(table.contains("default/index.html"));
  EXPECT_TRUE(table.contains("dark/assets/css/theme.css"));
  for (auto& [k, v] : table) EXPECT_FALSE(k.starts_with("node_modules") || k == "package.json") << k;
}

TEST(Assets, EachCallGivesAnIndependentTable) {
  auto a = qm::auto_::Assets();
  a.clear();
  EXPECT_FALSE(qm::auto_::Assets().empty());
}
