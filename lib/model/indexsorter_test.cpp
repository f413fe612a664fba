/*
 * Checks that records come back in sequence order whether they stayed in memory or moved to disk,
 * and that the temporary directory exists only between the spill and Close. Each test works in its
 * own temporary directory, and counting the sorter directories inside it shows what is on disk.
 * The main test fills a sorter to exactly its byte limit, so that one further append decides
 * between the two modes. The others cover empty sorters and a location where no directory can be
 * made.
 */
#include "model/indexsorter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "testing/tempdir.h"

namespace qm::model {
namespace {

namespace fs = std::filesystem;

// A small record; the name's length tunes its encoded size.
protocol::FileInfo record(int64_t seq, size_t nameLen = 10) {
  protocol::FileInfo f;
  f.Name = std::string(nameLen, 'n');
  f.Sequence = seq;
  f.Blocks.push_back({.Offset = 0, .Size = 1, .Hash = std::vector<uint8_t>(32, 1)});
  return f;
}

size_t sorterDirs(const std::string& dir) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("tmp-index-sorter.")) n++;
  }
  return n;
}

// The visitor answers false once stopAfter records are collected, so the last one is still
// included; the default value in effect never stops the visit.
std::vector<int64_t> sortedSequences(IndexSorter& s, size_t stopAfter = SIZE_MAX) {
  std::vector<int64_t> out;
  Error err = s.Sorted([&](const protocol::FileInfo& f) {
    out.push_back(f.Sequence);
    return out.size() < stopAfter;
  });
  EXPECT_FALSE(err) << err.message();
  return out;
}

TEST(IndexSorter, SpillsAtTheLimitAndKeepsOrderAcrossIt) {
  for (bool spill : {false, true}) {
    SCOPED_TRACE(spill ? "spilled" : "in memory");
    qm::testing::TempDir dir("qmsorter");
    auto s = NewIndexSorter(dir.path());
    // Records whose encoded sizes add up to exactly the limit.
    const int64_t base = 20000;  // every sequence below encodes in three bytes
    // With a record size of 200, for example, count would be 2621 and rest 88. Then 2620 ordinary
    // records and a filler of 288 bytes make 524000 + 288 = 524288.
    const size_t one = record(base, 100).ProtoSize();
    const size_t count = kMaxInMemoryIndexSorterBytes / one;
    const size_t rest = kMaxInMemoryIndexSorterBytes - count * one;
    // count - 1 ordinary records and one filler that makes up the difference.
    size_t len = 100;
    while (record(base, len).ProtoSize() < one + rest) len++;
    const protocol::FileInfo filler = record(base, len);
    // The loop ends at the first size that is not too small, which would overshoot if one more
    // name byte grew the encoding by more than one. The test needs the exact sum, so it checks.
    ASSERT_EQ(filler.ProtoSize(), one + rest) << "filler size not reachable";
    std::vector<int64_t> seqs;
    // Starts at 1 because the filler takes base itself, which keeps the sequences distinct.
    for (size_t i = 1; i < count; i++) seqs.push_back(base + static_cast<int64_t>(i));
    std::mt19937 rng(7);
    std::shuffle(seqs.begin(), seqs.end(), rng);
    for (int64_t q : seqs) ASSERT_FALSE(s->Append(record(q, 100)));
    ASSERT_FALSE(s->Append(filler));
    // The sorter is now full, but the spill waits for another append.
    EXPECT_FALSE(s->onDisk());
    EXPECT_EQ(sorterDirs(dir.path()), 0u);
    if (spill) {
      // This append spills. Sequences 0 and 100000 lie below and above all those copied from
      // memory, so the order is tested across the switch.
      ASSERT_FALSE(s->Append(record(0)));
      ASSERT_FALSE(s->Append(record(100000)));
      EXPECT_TRUE(s->onDisk());
      EXPECT_EQ(sorterDirs(dir.path()), 1u);
    }
    std::vector<int64_t> got = sortedSequences(*s);
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    EXPECT_EQ(got.size(), count + (spill ? 2 : 0));
    // A second visit starts again from the lowest sequence, and stopping early is not an error.
    EXPECT_EQ(sortedSequences(*s, 3).size(), 3u);
    s->Close();
    EXPECT_EQ(sorterDirs(dir.path()), 0u);
  }
}

TEST(IndexSorter, EmptySorterVisitsNothing) {
  qm::testing::TempDir dir("qmsorter");
  auto s = NewIndexSorter(dir.path());
  EXPECT_TRUE(sortedSequences(*s).empty());
  // Built directly, because a switching sorter without records would stay in memory.
  auto disk = newOnDiskIndexSorter(dir.path());
  ASSERT_TRUE(disk) << disk.error().message();
  EXPECT_TRUE(sortedSequences(**disk).empty());
  EXPECT_FALSE((*disk)->full());
  EXPECT_THROW((void)(*disk)->copyTo(*s), std::exception);
  (*disk)->Close();
  EXPECT_EQ(sorterDirs(dir.path()), 0u);
}

TEST(IndexSorter, UnwritableLocationFailsTheAppendThatSpills) {
  qm::testing::TempDir dir("qmsorter");
  // A plain file where the directory should be: no directory can be made inside it.
  const std::string ro = dir.Join("file");
  { std::ofstream(ro) << "x"; }
  auto s = NewIndexSorter(ro);
  Error err;
  // Names of 1000 bytes fill the memory limit within 525 records, so the spill comes long before
  // the loop's bound.
  for (int64_t i = 1; !err && i < 100000; i++) err = s->Append(record(i, 1000));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("creating temporary directory: ")) << err.message();
  // Close still has a sorter to act on, since the failed spill left the in-memory one in place.
  s->Close();
}

}  // namespace
}  // namespace qm::model
