// links: qm_fs qm_testing
// The cost of resolving a name beneath a folder root without following links, per lstat, for
// a file four directories deep: openat2 against the element-by-element walk, beside a plain
// lstat of the joined path (which follows links and so is no option inside a folder).
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <optional>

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

}  // namespace
