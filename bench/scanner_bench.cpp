// links: qm_scanner
//
// Hashing throughput of the scanner beside `openssl dgst -sha256` on the same data, the rescan
// of an unchanged tree beside `find -printf`, ignore matching with and without the cache, and
// the costliest ignore lines the parser accepts. Each anchor runs just before the benchmarks
// compared with it, which print their ratio to it. On a shared machine the load can change
// between the two; the "Paired" benchmarks run anchor and walk in turns, each iteration
// timing both, and print the ratio of the sums.
//
// The data (a 1 GiB file, 10,000 files of 100 KiB, a tree of 100,000 files in 1,000
// directories) is made once per run under $TMPDIR and removed at the end. QM_BENCH_SMALL=1
// shrinks every data set by 16 for a quick look.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "fs/mtimefs.h"
#include "fs/root.h"
#include "ignore/glob.h"
#include "ignore/ignore.h"
#include "scanner/blocks.h"
#include "scanner/walk.h"
#include "sha256/sha256.h"
#include "walk_common.h"

extern char** environ;

namespace {

using qm::bench::DefaultHashers;
using qm::bench::Root;
using qm::bench::Scale;
using qm::bench::Tree;
using qm::bench::Unchanged;
using qm::bench::WalkOnce;
using qm::protocol::FileInfo;

void WriteRandomish(const std::string& path, size_t size, uint64_t seed) {
  std::ofstream out(path, std::ios::binary);
  std::vector<uint64_t> buf(1 << 16);
  uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
  size_t left = size;
  while (left > 0) {
    for (auto& w : buf) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      w = x;
    }
    size_t n = std::min(left, buf.size() * sizeof(uint64_t));
    out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
}

// One directory holding a single large file.
struct BigFile {
  std::string dir;
  std::string file;
  int64_t size;
};
const BigFile& Big() {
  static BigFile b = [] {
    BigFile f;
    f.dir = Root().path() + "/big";
    std::filesystem::create_directories(f.dir);
    f.file = f.dir + "/data";
    f.size = (int64_t{1} << 30) / Scale();
    WriteRandomish(f.file, f.size, 1);
    ::sync();  // no writeback of the set-up under a measurement
    return f;
  }();
  return b;
}

// A directory of many 100 KiB files.
struct ManyFiles {
  std::string dir;
  std::vector<std::string> files;
  int64_t bytes = 0;
};
const ManyFiles& Many() {
  static ManyFiles m = [] {
    ManyFiles f;
    f.dir = Root().path() + "/many";
    int n = 10000 / Scale();
    for (int d = 0; d < 100; d++)
      std::filesystem::create_directories(f.dir + "/" + std::to_string(d));
    for (int i = 0; i < n; i++) {
      std::string p = f.dir + "/" + std::to_string(i % 100) + "/f" + std::to_string(i);
      WriteRandomish(p, 100 * 1024, i + 2);
      f.files.push_back(p);
      f.bytes += 100 * 1024;
    }
    ::sync();  // no writeback of the set-up under a measurement
    return f;
  }();
  return m;
}

// Seconds per iteration of each anchor (openssl, find), by name, for the ratios printed by the
// benchmarks after it: "x_openssl" is our throughput over openssl's, "x_find" our time over
// find's.
std::map<std::string, double>& Anchors() {
  static std::map<std::string, double> m;
  return m;
}

class Timed {
 public:
  double SecondsPerIteration(const benchmark::State& state) const {
    std::chrono::duration<double> d = std::chrono::steady_clock::now() - start_;
    return d.count() / double(std::max<benchmark::IterationCount>(state.iterations(), 1));
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// ratio: anchor over ours (a speed ratio) or ours over anchor (a time ratio).
void Ratio(benchmark::State& state, const Timed& t, const std::string& anchor,
           const std::string& counter, bool speed) {
  auto it = Anchors().find(anchor);
  if (it == Anchors().end()) return;
  double ours = t.SecondsPerIteration(state);
  state.counters[counter] = speed ? it->second / ours : ours / it->second;
}

// Runs a program without a shell, its output discarded; false on failure.
bool Run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void HasherArgs(benchmark::internal::Benchmark* b) {
  for (int h : {1, 2, 4}) b->Arg(h);
  if (DefaultHashers() != 1 && DefaultHashers() != 2 && DefaultHashers() != 4) {
    b->Arg(DefaultHashers());
  }
}

void BM_HashFileDirect(benchmark::State& state) {
  const BigFile& b = Big();
  for (auto _ : state) {
    auto blocks = qm::scanner::HashFile(b.file, qm::protocol::kBlockSize, nullptr);
    if (!blocks) state.SkipWithError("hashing failed");
    benchmark::DoNotOptimize(blocks);
  }
  state.SetBytesProcessed(state.iterations() * b.size);
}
BENCHMARK(BM_HashFileDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenSSLBigFile(benchmark::State& state) {
  const BigFile& b = Big();
  Timed t;
  for (auto _ : state) {
    if (!Run({"openssl", "dgst", "-sha256", b.file})) state.SkipWithError("openssl failed");
  }
  Anchors()["openssl big"] = t.SecondsPerIteration(state);
  state.SetBytesProcessed(state.iterations() * b.size);
}
BENCHMARK(BM_OpenSSLBigFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WalkBigFile(benchmark::State& state) {
  const BigFile& b = Big();
  Timed t;
  for (auto _ : state) {
    if (WalkOnce(b.dir, static_cast<int>(state.range(0)), nullptr) != b.size) {
      state.SkipWithError("short walk");
    }
  }
  Ratio(state, t, "openssl big", "x_openssl", true);
  state.SetBytesProcessed(state.iterations() * b.size);
}
BENCHMARK(BM_WalkBigFile)->Apply(HasherArgs)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenSSLManyFiles(benchmark::State& state) {
  const ManyFiles& m = Many();
  std::vector<std::string> args = {"openssl", "dgst", "-sha256"};
  args.insert(args.end(), m.files.begin(), m.files.end());
  Timed t;
  for (auto _ : state) {
    if (!Run(args)) state.SkipWithError("openssl failed");
  }
  Anchors()["openssl many"] = t.SecondsPerIteration(state);
  state.SetBytesProcessed(state.iterations() * m.bytes);
}
BENCHMARK(BM_OpenSSLManyFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same files hashed one after another on this thread, resolved beneath the root as the
// hashers do but with no walk and no hand-offs: the floor a walk with one hasher can reach.
void BM_HashManyFilesDirect(benchmark::State& state) {
  const ManyFiles& m = Many();
  auto root = qm::fs::OpenRoot(m.dir);
  if (!root) {
    state.SkipWithError("open root failed");
    return;
  }
  std::vector<std::string> names;
  for (const auto& f : m.files) names.push_back(f.substr(m.dir.size() + 1));
  Timed t;
  for (auto _ : state) {
    for (const auto& n : names) {
      auto blocks = qm::scanner::HashFile(*root, n, qm::protocol::kBlockSize, nullptr);
      if (!blocks) state.SkipWithError("hashing failed");
      benchmark::DoNotOptimize(blocks);
    }
  }
  Ratio(state, t, "openssl many", "x_openssl", true);
  state.SetBytesProcessed(state.iterations() * m.bytes);
}
BENCHMARK(BM_HashManyFilesDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WalkManyFiles(benchmark::State& state) {
  const ManyFiles& m = Many();
  Timed t;
  for (auto _ : state) {
    if (WalkOnce(m.dir, static_cast<int>(state.range(0)), nullptr) != m.bytes) {
      state.SkipWithError("short walk");
    }
  }
  Ratio(state, t, "openssl many", "x_openssl", true);
  state.SetBytesProcessed(state.iterations() * m.bytes);
  state.counters["files"] = static_cast<double>(m.files.size());
}
BENCHMARK(BM_WalkManyFiles)->Apply(HasherArgs)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same with progress events, as the model walks by default: the files are all found
// first, then handed to the hashers.
void BM_WalkManyFilesProgress(benchmark::State& state) {
  const ManyFiles& m = Many();
  Timed t;
  for (auto _ : state) {
    if (WalkOnce(m.dir, static_cast<int>(state.range(0)), nullptr, nullptr, nullptr, 60) !=
        m.bytes) {
      state.SkipWithError("short walk");
    }
  }
  Ratio(state, t, "openssl many", "x_openssl", true);
  state.SetBytesProcessed(state.iterations() * m.bytes);
  state.counters["files"] = static_cast<double>(m.files.size());
}
BENCHMARK(BM_WalkManyFilesProgress)
    ->Apply(HasherArgs)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_FindUnchanged(benchmark::State& state) {
  Tree& t = Unchanged();
  Timed timed;
  for (auto _ : state) {
    if (!Run({"find", t.dir, "-printf", "%s %T@ %m\n"})) state.SkipWithError("find failed");
  }
  Anchors()["find"] = timed.SecondsPerIteration(state);
  state.counters["files"] = static_cast<double>(t.files);
}
BENCHMARK(BM_FindUnchanged)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RescanUnchanged(benchmark::State& state) {
  Tree& t = Unchanged();
  Timed timed;
  for (auto _ : state) {
    if (WalkOnce(t.dir, 1, &t.index) != 0) state.SkipWithError("unchanged tree reported files");
  }
  Ratio(state, timed, "find", "x_find", false);
  state.counters["files"] = static_cast<double>(t.files);
}
BENCHMARK(BM_RescanUnchanged)->Unit(benchmark::kMillisecond)->UseRealTime();

// Runs anchor and ours in turns; the iteration time is ours, and counter is the ratio of the
// summed times (anchor over ours when speed, else ours over anchor).
template <typename Anchor, typename Ours>
void Paired(benchmark::State& state, const std::string& counter, bool speed, Anchor anchor,
            Ours ours) {
  double anchor_s = 0;
  double ours_s = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (!anchor()) state.SkipWithError("anchor failed");
    auto t1 = std::chrono::steady_clock::now();
    if (!ours()) state.SkipWithError("walk failed");
    auto t2 = std::chrono::steady_clock::now();
    anchor_s += std::chrono::duration<double>(t1 - t0).count();
    const double ours_one = std::chrono::duration<double>(t2 - t1).count();
    ours_s += ours_one;
    state.SetIterationTime(ours_one);
  }
  if (ours_s > 0 && anchor_s > 0)
    state.counters[counter] = speed ? anchor_s / ours_s : ours_s / anchor_s;
}

void BM_WalkManyFilesPaired(benchmark::State& state) {
  const ManyFiles& m = Many();
  std::vector<std::string> args = {"openssl", "dgst", "-sha256"};
  args.insert(args.end(), m.files.begin(), m.files.end());
  const int hashers = static_cast<int>(state.range(0));
  Paired(
      state, "x_openssl", true, [&] { return Run(args); },
      [&] { return WalkOnce(m.dir, hashers, nullptr) == m.bytes; });
  state.SetBytesProcessed(state.iterations() * m.bytes);
}
BENCHMARK(BM_WalkManyFilesPaired)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->MinTime(5);

void BM_RescanUnchangedPaired(benchmark::State& state) {
  Tree& t = Unchanged();
  Paired(
      state, "x_find", false,
      [&] {
        return Run({"find", t.dir, "-printf", "%s %T@ %m\n"});
      },
      [&] { return WalkOnce(t.dir, 1, &t.index) == 0; });
  state.counters["files"] = static_cast<double>(t.files);
}
BENCHMARK(BM_RescanUnchangedPaired)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(3);

// The rescan of a folder that has modification-time records, so the walk asks the overlay
// about every entry. One file in a hundred has a record, of a time the file no longer has.
void BM_RescanUnchangedOverlay(benchmark::State& state) {
  Tree& t = Unchanged();
  auto root = qm::fs::OpenRoot(t.dir);
  if (!root) {
    state.SkipWithError("open root failed");
    return;
  }
  auto db = std::make_shared<qm::fs::MemoryDatabase>();
  const qm::fs::Time stale(std::chrono::seconds(1000000000));
  for (const auto& [name, f] : t.index.files) {
    if (f.Type == qm::protocol::FileInfoTypeFile && std::hash<std::string>()(name) % 100 == 0) {
      db->values[root->FullPath(name)] =
          qm::fs::EncodeTime(stale, 0) + qm::fs::EncodeTime(stale + std::chrono::hours(1), 0);
    }
  }
  qm::fs::MtimeFS overlay(db, *root);
  Timed timed;
  for (auto _ : state) {
    if (WalkOnce(t.dir, 1, &t.index, nullptr, &overlay) != 0) {
      state.SkipWithError("unchanged tree reported files");
    }
  }
  Ratio(state, timed, "find", "x_find", false);
  state.counters["files"] = static_cast<double>(t.files);
  state.counters["records"] = static_cast<double>(db->values.size());
}
BENCHMARK(BM_RescanUnchangedOverlay)->Unit(benchmark::kMillisecond)->UseRealTime();

// A 100-line ignore file of the usual kinds and 100,000 paths, about one in ten ignored.
struct IgnoreData {
  std::string file;
  std::vector<std::string> paths;
};
const IgnoreData& Ignores() {
  static IgnoreData d = [] {
    IgnoreData id;
    std::ostringstream f;
    for (int i = 0; i < 25; i++) f << "*.tmp" << i << "\n";
    for (int i = 0; i < 25; i++) f << "/build" << i << "/\n";
    for (int i = 0; i < 25; i++) f << "(?i)cache" << i << "\n";
    for (int i = 0; i < 20; i++) f << "**/node_modules" << i << "/**\n";
    f << "*.o\n*.{jpg,png}\n!keep.o\n/[a-c]*.log\n(?d).DS_Store\n";
    id.file = f.str();
    for (int i = 0; i < 100000; i++) {
      std::string p = "src/module" + std::to_string(i % 300) + "/file" + std::to_string(i);
      if (i % 10 == 0)
        p += ".o";
      else if (i % 10 == 1)
        p = "Cache" + std::to_string(i % 25) + "/" + p;
      else
        p += ".cpp";
      id.paths.push_back(p);
    }
    return id;
  }();
  return d;
}

void BM_IgnoreMatch(benchmark::State& state) {
  const IgnoreData& d = Ignores();
  qm::ignore::Matcher m(state.range(0) != 0);
  std::istringstream in(d.file);
  if (m.Parse(in, Root().path() + "/.qmignore")) state.SkipWithError("parse failed");
  int64_t ignored = 0;
  // The cache is warm once a scan has asked for every path.
  if (state.range(0) != 0) {
    for (const auto& p : d.paths) benchmark::DoNotOptimize(m.Match(p));
  }
  for (auto _ : state) {
    for (const auto& p : d.paths) ignored += m.Match(p).IsIgnored();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(d.paths.size()));
  state.counters["ignored"] = static_cast<double>(ignored) / state.iterations();
  state.SetLabel(state.range(0) ? "with cache" : "without cache");
}
BENCHMARK(BM_IgnoreMatch)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The costliest ignore lines the parser accepts, each matched against 1 KiB paths that keep
// the automaton busy to the end. Target: under 1 ms per match.
struct HardLine {
  const char* name;
  std::string glob;
  std::string path;
};
const std::vector<HardLine>& HardLines() {
  static std::vector<HardLine> lines = [] {
    std::vector<HardLine> v;
    const std::string as(1024, 'a');
    std::string alts = "**{";
    for (int i = 0; i < 998; i++) alts += (i ? ",a" : "a") + std::to_string(i);
    alts += "}**zzz";
    std::string star_a;
    for (int i = 0; i < 999; i++) star_a += "*a";
    std::string super_a;
    for (int i = 0; i < 999; i++) super_a += "**a";
    std::string classes;
    for (int i = 0; i < 500; i++) classes += "[a-c]*";
    std::string slashes;
    for (int i = 0; i < 512; i++) slashes += "a/";
    // Each path passes the cheap tests of the line's fixed start and end, so the automaton
    // runs over all of it.
    const std::string ab = std::string(1023, 'a') + "b";
    v.push_back({"32K stars", std::string(32768, '*'), as});
    v.push_back({"998 alternatives", alts, std::string(1021, 'a') + "zzz"});
    v.push_back({"999 *a", star_a + "b", ab});
    v.push_back({"999 **a", super_a + "b", slashes.substr(0, 1022) + "ab"});
    v.push_back({"500 [a-c]*", classes + "b", ab});
    v.push_back({"1000 ?", std::string(1000, '?') + "b", ab});
    v.push_back({"* 1000 a *", "*" + std::string(1000, 'a') + "*b", ab});
    v.push_back({"many literals", "*" + std::string(60000, 'a') + "*", as});
    return v;
  }();
  return lines;
}

void BM_IgnoreHardLine(benchmark::State& state) {
  const HardLine& h = HardLines()[size_t(state.range(0))];
  auto g = qm::ignore::Glob::Compile(h.glob);
  if (!g) {
    state.SkipWithError(("refused: " + g.error().message()).c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(g->Match(h.path));
  state.SetLabel(h.name);
}
BENCHMARK(BM_IgnoreHardLine)->DenseRange(0, 7)->Unit(benchmark::kMicrosecond);

}  // namespace
