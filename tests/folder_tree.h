// What a synchronised folder holds, read from disk for comparison between two devices: every
// entry's kind, permission bits, modification second and content or link target.
#pragma once

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace qm::clitest {

struct TreeEntry {
  char kind = '?';  // 'f' file, 'd' directory, 'l' symbolic link
  unsigned mode = 0;
  int64_t mtime = 0;  // seconds; files only (a directory's changes with every child)
  std::string data;   // file content or link target

  bool operator==(const TreeEntry&) const = default;
};

using Tree = std::map<std::string, TreeEntry>;

// The folder marker is each device's own and is never exchanged.
inline bool FolderBookkeeping(const std::string& rel) {
  return rel == ".qmfolder" || rel.starts_with(".qmfolder/");
}

// Reads the tree under root; names are relative with "/" between elements. Entries that vanish
// while it reads are left out, so a tree under change can be read. With content false, file
// data is left empty (a cheap look at names, sizes and times).
inline Tree ReadTree(const std::filesystem::path& root, bool content = true) {
  namespace fs = std::filesystem;
  Tree tree;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(root).generic_string();
    if (FolderBookkeeping(rel)) continue;
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    TreeEntry e;
    e.mode = st.st_mode & 07777;
    if (S_ISLNK(st.st_mode)) {
      e.kind = 'l';
      std::string target(4096, '\0');
      ssize_t n = ::readlink(it->path().c_str(), target.data(), target.size());
      if (n < 0) continue;
      target.resize(static_cast<size_t>(n));
      e.data = target;
      e.mode = 0;  // meaningless for links
    } else if (S_ISDIR(st.st_mode)) {
      e.kind = 'd';
    } else if (S_ISREG(st.st_mode)) {
      e.kind = 'f';
      e.mtime = st.st_mtim.tv_sec;
      if (content) {
        std::ifstream in(it->path(), std::ios::binary);
        if (!in) continue;
        std::stringstream ss;
        ss << in.rdbuf();
        e.data = ss.str();
      } else {
        e.data = std::to_string(st.st_size);
      }
    }
    tree[rel] = std::move(e);
  }
  return tree;
}

// The first few differences between two trees, one per line, for a failure message.
inline std::string TreeDiff(const Tree& a, const Tree& b, size_t limit = 10) {
  auto describe = [](const std::optional<TreeEntry>& e) -> std::string {
    if (!e) return "absent";
    std::ostringstream o;
    o << e->kind << " mode=" << std::oct << e->mode << std::dec << " mtime=" << e->mtime;
    if (e->kind == 'l') o << " -> " << e->data;
    if (e->kind == 'f') o << " size=" << e->data.size();
    return o.str();
  };
  std::ostringstream out;
  size_t n = 0;
  auto ia = a.begin();
  auto ib = b.begin();
  while ((ia != a.end() || ib != b.end()) && n < limit) {
    std::string name;
    std::optional<TreeEntry> ea, eb;
    if (ib == b.end() || (ia != a.end() && ia->first < ib->first)) {
      name = ia->first, ea = ia->second, ++ia;
    } else if (ia == a.end() || ib->first < ia->first) {
      name = ib->first, eb = ib->second, ++ib;
    } else {
      name = ia->first, ea = ia->second, eb = ib->second, ++ia, ++ib;
      if (*ea == *eb) continue;
      if (ea->kind == 'f' && eb->kind == 'f' && ea->data != eb->data &&
          ea->data.size() == eb->data.size())
        name += " (content differs)";
    }
    out << "  " << name << ": " << describe(ea) << " | " << describe(eb) << "\n";
    n++;
  }
  return out.str();
}

// Names whose last element is a temporary file of the puller.
inline std::vector<std::string> TemporaryNames(const Tree& tree) {
  std::vector<std::string> out;
  for (const auto& [name, e] : tree) {
    auto slash = name.rfind('/');
    std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
    if (last.starts_with("~quillmere~")) out.push_back(name);
  }
  return out;
}

}  // namespace qm::clitest
