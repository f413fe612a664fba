// links: qm_fs qm_testing
// The cost of the rooted, no-follow layer beside the plain calls it is built on (which follow
// links and so are no option inside a folder):
// - an lstat of a file four directories deep: openat2 against the element-by-element walk,
//   beside a plain lstat of the joined path;
// - a walk, per entry, beside listing the same directory and stat'ing each entry relative to
//   it (what `find` does);
// - opening a file: resolved afresh, or through the directory cache a run of opens in one
//   directory uses, beside a plain open of the joined path;
// - chmod of a file: fchmodat2 against glibc's emulation of AT_SYMLINK_NOFOLLOW;
// - the steps that put a pulled file into place (lstat of the final name, chmod of the
//   temporary file, rename, times, lstat again): each resolved afresh (with glibc's chmod, as
//   on a kernel without fchmodat2, and with fchmodat2), or the directory resolved once for all
//   of them, beside the same calls on joined paths.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "fs/root.h"
#include "fs/root_internal.h"
#include "testing/files.h"
#include "testing/tempdir.h"

namespace {

struct Tree {
  Tree() {
    auto r = qm::fs::OpenRoot(dir.path());
    root.emplace(*r);
    (void)root->MkdirAll("a/b/c/d", 0755);
    qm::testing::WriteFile(dir.Join("a/b/c/d/file"), "x");
  }
  qm::testing::TempDir dir;
  std::optional<qm::fs::Root> root;
};

void BM_RootLstat(benchmark::State& state) {
  Tree t;
  qm::fs::internal::SetForceComponentWalk(state.range(0) == 1);
  for (auto _ : state) {
    auto info = t.root->Lstat("a/b/c/d/file");
    benchmark::DoNotOptimize(info);
  }
  qm::fs::internal::SetForceComponentWalk(false);
  state.SetLabel(state.range(0) == 1 ? "walk" : "openat2");
}
BENCHMARK(BM_RootLstat)->Arg(0)->Arg(1);

void BM_PlainLstat(benchmark::State& state) {
  Tree t;
  const std::string path = t.dir.Join("a/b/c/d/file");
  for (auto _ : state) {
    struct stat st;
    benchmark::DoNotOptimize(::lstat(path.c_str(), &st));
  }
}
BENCHMARK(BM_PlainLstat);

// One directory of 1,000 small files.
struct Flat {
  static constexpr int kFiles = 1000;
  Flat() {
    auto r = qm::fs::OpenRoot(dir.path());
    root.emplace(*r);
    for (int i = 0; i < kFiles; i++) {
      std::string name = "f";
      name += std::to_string(i);
      qm::testing::WriteFile(dir.Join(name), "x");
    }
  }
  qm::testing::TempDir dir;
  std::optional<qm::fs::Root> root;
};

void BM_RootWalkPerEntry(benchmark::State& state) {
  Flat f;
  int64_t entries = 0;
  for (auto _ : state) {
    qm::Error err =
        f.root->Walk(".", [&](const std::string&, const qm::fs::FileInfo& info, qm::Error) {
          benchmark::DoNotOptimize(info.Size());
          entries++;
          return qm::Error();
        });
    if (err) state.SkipWithError("walk failed");
  }
  state.SetItemsProcessed(entries);
}
BENCHMARK(BM_RootWalkPerEntry);

// The anchor: readdir and fstatat relative to the directory, as find does.
void BM_ReaddirFstatatPerEntry(benchmark::State& state) {
  Flat f;
  int64_t entries = 0;
  for (auto _ : state) {
    DIR* d = ::opendir(f.dir.path().c_str());
    if (d == nullptr) {
      state.SkipWithError("opendir failed");
      break;
    }
    while (struct dirent* e = ::readdir(d)) {
      struct stat st;
      benchmark::DoNotOptimize(::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW));
      entries++;
    }
    ::closedir(d);
  }
  state.SetItemsProcessed(entries);
}
BENCHMARK(BM_ReaddirFstatatPerEntry);

void BM_RootOpen(benchmark::State& state) {
  Tree t;
  qm::fs::ParentCache cache;
  const bool cached = state.range(0) == 1;
  for (auto _ : state) {
    auto f = cached ? t.root->Open("a/b/c/d/file", cache) : t.root->Open("a/b/c/d/file");
    if (!f) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(f);
  }
  state.SetLabel(cached ? "directory cached" : "resolved");
}
BENCHMARK(BM_RootOpen)->Arg(0)->Arg(1);

void BM_PlainOpen(benchmark::State& state) {
  Tree t;
  const std::string path = t.dir.Join("a/b/c/d/file");
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) state.SkipWithError("open failed");
    ::close(fd);
  }
}
BENCHMARK(BM_PlainOpen);

void BM_RootChmod(benchmark::State& state) {
  Tree t;
  qm::fs::internal::SetForceNoFchmodat2(state.range(0) == 1);
  for (auto _ : state) {
    if (t.root->Chmod("a/b/c/d/file", 0644)) state.SkipWithError("chmod failed");
  }
  qm::fs::internal::SetForceNoFchmodat2(false);
  state.SetLabel(state.range(0) == 1 ? "glibc fchmodat" : "fchmodat2");
}
BENCHMARK(BM_RootChmod)->Arg(0)->Arg(1);

// One pulled file's finish in a directory one level down, as most folders have them. Every
// iteration moves the file back to its temporary name afterwards, the same in each arm.
void BM_FinishSteps(benchmark::State& state) {
  qm::testing::TempDir dir;
  auto root = *qm::fs::OpenRoot(dir.path());
  (void)root.MkdirAll("d12", 0755);
  qm::testing::WriteFile(dir.Join("d12/~quillmere~f.tmp"), "x");
  const std::string temp = "d12/~quillmere~f.tmp", name = "d12/f";
  const std::string temp_path = dir.Join(temp), name_path = dir.Join(name);
  const qm::fs::Time mtime(std::chrono::seconds(1'600'000'000));
  const struct timespec ts[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
  const int arm = static_cast<int>(state.range(0));
  qm::fs::internal::SetForceNoFchmodat2(arm == 3);
  for (auto _ : state) {
    if (arm == 2) {
      struct stat st;
      benchmark::DoNotOptimize(::lstat(name_path.c_str(), &st));
      (void)::chmod(temp_path.c_str(), 0644);
      if (::rename(temp_path.c_str(), name_path.c_str()) != 0) state.SkipWithError("rename");
      (void)::utimensat(AT_FDCWD, name_path.c_str(), ts, AT_SYMLINK_NOFOLLOW);
      benchmark::DoNotOptimize(::lstat(name_path.c_str(), &st));
    } else if (arm == 1) {
      qm::fs::ParentCache cache;
      benchmark::DoNotOptimize(root.Lstat(name, cache));
      (void)root.Chmod(temp, 0644, cache);
      if (root.TryRename(temp, name, cache)) state.SkipWithError("rename");
      (void)root.Chtimes(name, mtime, mtime, cache);
      benchmark::DoNotOptimize(root.Lstat(name, cache));
    } else {
      benchmark::DoNotOptimize(root.Lstat(name));
      (void)root.Chmod(temp, 0644);
      if (root.TryRename(temp, name)) state.SkipWithError("rename");
      (void)root.Chtimes(name, mtime, mtime);
      benchmark::DoNotOptimize(root.Lstat(name));
    }
    (void)::rename(name_path.c_str(), temp_path.c_str());
  }
  qm::fs::internal::SetForceNoFchmodat2(false);
  const char* labels[] = {"resolved", "directory cached", "plain calls on joined paths",
                          "resolved, glibc fchmodat"};
  state.SetLabel(labels[arm]);
}
BENCHMARK(BM_FinishSteps)->Arg(3)->Arg(0)->Arg(1)->Arg(2);

}  // namespace
