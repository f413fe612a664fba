// Benchmark pieces for walks: the data directory, the size switch, an in-memory index, one
// walk, and the unchanged tree of 100,000 files that a rescan is measured on.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unordered_map>

#include "fs/mtimefs.h"
#include "protocol/messages.h"
#include "scanner/tempname.h"
#include "scanner/walk.h"
#include "sha256/sha256.h"

namespace qm::bench {

using qm::protocol::FileInfo;

// QM_BENCH_SMALL=1 shrinks every data set by 16 for a quick look.
inline int Scale() {
  const char* s = getenv("QM_BENCH_SMALL");
  return s && *s && std::string(s) != "0" ? 16 : 1;
}

class BenchDir {
 public:
  BenchDir() {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qmbench.XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~BenchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The run's data directory, made once and removed at the end.
inline BenchDir& Root() {
  // The daemon picks the faster SHA-256 implementation at start-up; so does this run.
  static bool selected = (qm::sha256::SelectAlgo(), true);
  (void)selected;
  static BenchDir dir;
  return dir;
}

class MapIndex : public qm::scanner::CurrentFiler {
 public:
  bool CurrentFile(const std::string& name, FileInfo& out) const override {
    auto it = files.find(name);
    if (it == files.end()) return false;
    out = it->second;
    return true;
  }
  std::unordered_map<std::string, FileInfo> files;
};

// Walks dir with the given hashers (and lstat layer, when given); returns the bytes hashed.
// A progress interval of 0 or more walks as the model does by default: every file is found
// before hashing starts.
inline int64_t WalkOnce(const std::string& dir, int hashers, const qm::scanner::CurrentFiler* index,
                        MapIndex* store = nullptr, const qm::fs::Lstater* lstater = nullptr,
                        int progress_interval_s = -1) {
  qm::scanner::Config c;
  c.Folder = "bench";
  c.Dir = dir;
  c.Hashers = hashers;
  c.ProgressTickIntervalS = progress_interval_s;
  c.CurrentFiler = index;
  c.TempNamer = &qm::scanner::defTempNamer;
  c.ShortID = 1;
  c.Lstater = lstater;
  auto w = qm::scanner::Walk(c);
  if (!w) std::abort();
  int64_t bytes = 0;
  while (auto f = (*w)->Output().Recv()) {
    if (f->Type == qm::protocol::FileInfoTypeFile) bytes += f->Size;
    if (store) store->files[f->Name] = std::move(*f);
  }
  return bytes;
}

inline int DefaultHashers() { return std::max(1u, std::thread::hardware_concurrency()); }

// 100,000 small files in 1,000 directories, walked once so the index knows them all.
struct Tree {
  std::string dir;
  MapIndex index;
  size_t files = 0;
};
inline Tree& Unchanged() {
  static Tree t = [] {
    Tree tr;
    tr.dir = Root().path() + "/tree";
    int dirs = 1000 / Scale();
    for (int d = 0; d < dirs; d++) {
      std::string sub = tr.dir + "/d" + std::to_string(d);
      std::filesystem::create_directories(sub);
      for (int i = 0; i < 100; i++) {
        std::ofstream(sub + "/f" + std::to_string(i)) << i;
        tr.files++;
      }
    }
    WalkOnce(tr.dir, DefaultHashers(), nullptr, &tr.index);
    // Written back now, so that no writeback of the set-up runs under a measurement.
    ::sync();
    return tr;
  }();
  return t;
}

}  // namespace qm::bench
