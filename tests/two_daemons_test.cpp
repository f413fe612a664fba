// Two real daemons on loopback sharing one send-receive folder: the initial sync of a mixed
// tree, an edit, a deletion, a rename that moves no data and a conflict made while one of them
// was stopped. After every step both folders must hold the same bytes, modes, modification
// seconds and link targets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>

#include "daemon_process.h"
#include "folder_tree.h"
#include "testing/tempdir.h"

namespace qm::clitest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kFolder[] = "shared";
// "café" with a precomposed é.
const std::string kNFCName = "caf\xc3\xa9";

std::string Bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

void SetMtime(const fs::path& p, time_t sec) {
  timespec ts[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

class TwoDaemons : public ::testing::Test {
 protected:
  void SetUp() override {
    homeA_ = fs::path(tmp_.path()) / "a", homeB_ = fs::path(tmp_.path()) / "b";
    dirA_ = fs::path(tmp_.path()) / "folder-a", dirB_ = fs::path(tmp_.path()) / "folder-b";
    fs::create_directories(dirA_);
    fs::create_directories(dirB_);
    std::tie(idA_, idB_) = PrepareLinkedHomes(homeA_, homeB_);
    ASSERT_EQ(idA_.size(), 63u);
    ASSERT_EQ(idB_.size(), 63u);
    AddFolder(homeA_, kFolder, dirA_, {idA_, idB_});
    AddFolder(homeB_, kFolder, dirB_, {idA_, idB_});
  }

  void TearDown() override {
    for (auto* d : {&a_, &b_}) {
      if (*d) Stop(*d);
    }
  }

  std::unique_ptr<Process> Start(const fs::path& home) {
    // The model's debug lines show each block the device asks for ("REQ(out)").
    return std::make_unique<Process>(
        std::vector<std::string>{"-no-restart", "-home", home.string()},
        std::map<std::string, std::string>{{"HOME", home.string()}, {"VUVOZAR", "model"}});
  }

  void StartBoth() {
    a_ = Start(homeA_);
    b_ = Start(homeB_);
    ASSERT_TRUE(a_->WaitFor("Established secure connection to " + idB_, 30s)) << a_->Stdout();
    ASSERT_TRUE(b_->WaitFor("Established secure connection to " + idA_, 30s)) << b_->Stdout();
  }

  // SIGTERM, then the exit status, which must be 0 after "Exiting".
  void Stop(std::unique_ptr<Process>& p) {
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(30s), 0) << p->Stdout() << p->Stderr();
    EXPECT_NE(p->Stdout().find("Exiting"), std::string::npos);
    p.reset();
  }

  // Blocks B asked A for so far, of every file or of the one named.
  size_t BlocksRequestedByB(const std::string& name = "") const {
    std::istringstream out(b_->Stdout());
    size_t n = 0;
    for (std::string line; std::getline(out, line);) {
      if (line.find("REQ(out)") == std::string::npos) continue;
      if (name.empty() || line.find("/ \"" + name + "\" ") != std::string::npos) n++;
    }
    return n;
  }

  // Waits up to 30 s, polling, until both folders are equal and done(tree) holds for them.
  // Returns the agreed tree; on failure records the differences.
  Tree Converge(const std::function<bool(const Tree&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    Tree ta, tb;
    for (;;) {
      ta = ReadTree(dirA_), tb = ReadTree(dirB_);
      if (ta == tb && done(ta)) return ta;
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "the folders did not converge within 30 s; A | B:\n"
                  << TreeDiff(ta, tb) << "condition on A's tree: " << done(ta) << "\nA:\n"
                  << a_->Stdout() << "\nB:\n"
                  << b_->Stdout();
    return ta;
  }

  // The tree of the first step: sizes around the block size (128 KiB), a multi-block file,
  // nesting, an empty directory, a link, unusual modes and a non-ASCII name.
  void WriteInitialTree() {
    auto put = [&](const std::string& rel, const std::string& data, time_t mtime) {
      fs::create_directories((dirA_ / rel).parent_path());
      WriteFile(dirA_ / rel, data);
      SetMtime(dirA_ / rel, mtime);
    };
    const time_t base = std::time(nullptr) - 3600;
    put("empty", "", base);
    put("f131071", Bytes(131071, 1), base + 1);
    put("f131072", Bytes(131072, 2), base + 2);
    put("f131073", Bytes(131073, 3), base + 3);
    put("big.bin", Bytes(5 << 20, 4), base + 4);
    put("n1/n2/n3/deep.txt", "deep\n", base + 5);
    put("m750", "mode 0750\n", base + 6);
    fs::permissions(dirA_ / "m750", static_cast<fs::perms>(0750));
    put(kNFCName, "precomposed\n", base + 7);
    fs::create_directories(dirA_ / "emptydir");
    fs::create_directories(dirA_ / "n1/emptyleaf");
    fs::permissions(dirA_ / "n1/emptyleaf", static_cast<fs::perms>(0700));
    fs::create_symlink("n1/n2/n3/deep.txt", dirA_ / "link");
  }

  testing::TempDir tmp_{"qm-two-daemons"};
  fs::path homeA_, homeB_, dirA_, dirB_;
  std::string idA_, idB_;
  std::unique_ptr<Process> a_, b_;
};

TEST_F(TwoDaemons, SyncEditDeleteRenameAndConflict) {
  WriteInitialTree();
  const Tree initial = ReadTree(dirA_);
  ASSERT_EQ(initial.size(), 14u) << TreeDiff(initial, {}, 20);
  StartBoth();

  {
    SCOPED_TRACE("initial sync");
    Converge([&](const Tree& t) { return t == initial; });
  }

  {
    SCOPED_TRACE("edit on A");
    // One block in the middle of the large file changes (the size stays), and a small file
    // grows; B must fetch the changed block only and reuse the others.
    const size_t before = BlocksRequestedByB();
    const size_t beforeBig = BlocksRequestedByB("big.bin");
    {
      std::fstream f(dirA_ / "big.bin", std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(2 * 131072 + 100);
      f << "changed in the third block";
    }
    SetMtime(dirA_ / "big.bin", std::time(nullptr) - 60);
    WriteFile(dirA_ / "n1/n2/n3/deep.txt", "deep, and longer now\n");
    const Tree edited = ReadTree(dirA_);
    Converge([&](const Tree& t) { return t == edited; });
    EXPECT_EQ(BlocksRequestedByB("big.bin") - beforeBig, 1u)
        << "blocks of big.bin requested for a one-block change";
    EXPECT_GE(BlocksRequestedByB() - before, 2u);
  }

  {
    SCOPED_TRACE("deletion on B");
    fs::remove(dirB_ / "f131071");
    fs::remove(dirB_ / "emptydir");
    Converge([](const Tree& t) { return !t.contains("f131071") && !t.contains("emptydir"); });
  }

  {
    SCOPED_TRACE("rename on A");
    const size_t before = BlocksRequestedByB();
    const Tree pre = ReadTree(dirA_);
    fs::rename(dirA_ / "big.bin", dirA_ / "n1/moved.bin");
    Converge([&](const Tree& t) {
      return !t.contains("big.bin") && t.contains("n1/moved.bin") &&
             t.at("n1/moved.bin").data == pre.at("big.bin").data;
    });
    // B either moves its file or, when the new name reaches it before the deletion, copies
    // the blocks it already holds: neither asks A for data.
    EXPECT_EQ(BlocksRequestedByB(), before) << "a rename fetched data";
  }

  {
    SCOPED_TRACE("conflict");
    Stop(b_);
    // Both change the same file while apart; A's change is the later one and wins.
    const time_t now = std::time(nullptr);
    WriteFile(dirB_ / "m750", "B's version, which loses\n");
    SetMtime(dirB_ / "m750", now - 30);
    WriteFile(dirA_ / "m750", "A's version\n");
    SetMtime(dirA_ / "m750", now - 10);
    b_ = Start(homeB_);
    ASSERT_TRUE(b_->WaitFor("Established secure connection to " + idA_, 30s)) << b_->Stdout();
    const Tree t = Converge([](const Tree& t) {
      int copies = 0;
      for (const auto& [name, e] : t) copies += name.find(".sync-conflict-") != std::string::npos;
      return copies == 1 && t.at("m750").data == "A's version\n";
    });
    for (const auto& [name, e] : t) {
      if (name.find(".sync-conflict-") == std::string::npos) continue;
      EXPECT_TRUE(name.starts_with("m750.sync-conflict-")) << name;
      EXPECT_EQ(e.data, "B's version, which loses\n") << name;
    }
  }

  EXPECT_TRUE(TemporaryNames(ReadTree(dirA_, false)).empty());
  EXPECT_TRUE(TemporaryNames(ReadTree(dirB_, false)).empty());
  Stop(a_);
  Stop(b_);
}

// Seconds a stress test below runs: QM_STRESS_SECONDS, else the given default.
std::chrono::seconds StressSeconds(int by_default) {
  const char* env = std::getenv("QM_STRESS_SECONDS");
  const int n = env != nullptr ? std::atoi(env) : 0;
  return std::chrono::seconds(n > 0 ? n : by_default);
}

// SIGTERM, then the exit, which must come within 10 s with status 0.
void StopWithin10s(Process& p, const std::string& who) {
  p.Signal(SIGTERM);
  const auto start = std::chrono::steady_clock::now();
  const int status = p.Wait(30s);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(status, 0) << who << "\n" << p.Stdout() << p.Stderr();
  EXPECT_LT(took, 10s) << who << " took "
                       << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                       << " ms to exit\n"
                       << p.Stdout();
}

// A lists B, B does not list A: every dial of A's is admitted on A's side (B's hello comes
// before B refuses) and then closed by B. Extra device entries that all name B's address make
// A dial B several times per pass. Whatever the timing of those closes, A must still stop.
TEST(DaemonPair, RejectedDialsNeverWedgeTheDialler) {
  testing::TempDir tmp("qm-rejected");
  const fs::path homeA = fs::path(tmp.path()) / "a", homeB = fs::path(tmp.path()) / "b";
  const std::string addrB = "tcp://127.0.0.1:" + std::to_string(FreeLoopbackPort());
  PrepareHome(homeA, "tcp://127.0.0.1:" + std::to_string(FreeLoopbackPort()));
  PrepareHome(homeB, addrB);
  DisableGUI(homeA);
  DisableGUI(homeB);
  const std::string idB = DeviceIDOf(homeB);
  AddDevice(homeA, idB, "beta", addrB);
  // Device IDs of other homes, whose entries on A point at B as well. Each address is written
  // apart (a path the dialler ignores), so that each has a dial schedule of its own.
  for (int i = 0; i < 5; i++) {
    const fs::path other = fs::path(tmp.path()) / ("other" + std::to_string(i));
    PrepareHome(other);
    AddDevice(homeA, DeviceIDOf(other), "other" + std::to_string(i),
              addrB + "/" + std::to_string(i));
  }
  std::string xml = ReadFile(homeA / "config.xml");
  ReplaceIn(xml, "<reconnectionIntervalS>60</reconnectionIntervalS>",
            "<reconnectionIntervalS>5</reconnectionIntervalS>");
  WriteFile(homeA / "config.xml", xml);

  auto start = [](const fs::path& home) {
    return std::make_unique<Process>(
        std::vector<std::string>{"-no-restart", "-home", home.string()},
        std::map<std::string, std::string>{{"HOME", home.string()}});
  };
  auto b = start(homeB);
  ASSERT_TRUE(b->WaitFor("TCP listener (")) << b->Stdout();
  auto a = start(homeA);
  ASSERT_TRUE(a->WaitFor("Established secure connection to " + idB, 30s)) << a->Stdout();

  const auto until = std::chrono::steady_clock::now() + StressSeconds(20);
  while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(200ms);
  const size_t established = CountOf(a->Stdout(), "Established secure connection to " + idB);
  EXPECT_GE(established, 5u) << a->Stdout();
  std::printf("%zu connections of A's were admitted by A and refused by B\n", established);
  EXPECT_GE(CountOf(b->Stdout(), "rejected: unknown device"), established - 1) << b->Stdout();
  StopWithin10s(*a, "A");
  StopWithin10s(*b, "B");
}

// Two daemons that list each other start together, so each dials the other at once: the two
// crossed connections must be resolved to one at once (not after the hello's 20 s time-out),
// and a SIGTERM to both at the same moment must end each within 10 s. Round after round.
TEST(DaemonPair, DialEachOtherConnectAtOnceAndStopTogether) {
  testing::TempDir tmp("qm-crossed");
  const fs::path homeA = fs::path(tmp.path()) / "a", homeB = fs::path(tmp.path()) / "b";
  const auto [idA, idB] = PrepareLinkedHomes(homeA, homeB);
  const char* env = std::getenv("QM_STRESS_ROUNDS");
  const int rounds = env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : 30;
  for (int round = 0; round < rounds && !HasFailure(); round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto start = [](const fs::path& home) {
      return std::make_unique<Process>(
          std::vector<std::string>{"-no-restart", "-home", home.string()},
          std::map<std::string, std::string>{{"HOME", home.string()}});
    };
    auto a = start(homeA);
    auto b = start(homeB);
    // Both up (their start under the sanitizers takes a while), then connected soon after.
    ASSERT_TRUE(a->WaitFor("TCP listener (", 30s)) << a->Stdout();
    ASSERT_TRUE(b->WaitFor("TCP listener (", 30s)) << b->Stdout();
    EXPECT_TRUE(a->WaitFor("Device " + idB + " client is", 10s)) << a->Stdout();
    EXPECT_TRUE(b->WaitFor("Device " + idA + " client is", 10s)) << b->Stdout();
    EXPECT_EQ(CountOf(a->Stdout() + b->Stdout(), "Failed to exchange Hello"), 0u);
    a->Signal(SIGTERM);
    b->Signal(SIGTERM);
    const auto stopped = std::chrono::steady_clock::now();
    EXPECT_EQ(a->Wait(30s), 0) << a->Stdout() << a->Stderr();
    EXPECT_EQ(b->Wait(30s), 0) << b->Stdout() << b->Stderr();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 10s) << a->Stdout() << b->Stdout();
  }
}

// The user restores B's folder while both run: the directory moves away and a copy (marker
// included) takes its path. B rescans only on its hour's timer, so only the puller's own look
// at its root can tell; it must neither pull into the old directory (its next scan would then
// announce those files as deleted in the new one) nor touch the new one before scanning it.
TEST_F(TwoDaemons, AFolderDirectoryReplacedUnderTheDaemonIsScannedBeforeItIsPulledInto) {
  {
    std::string xml = ReadFile(homeB_ / "config.xml");
    ReplaceIn(xml, "rescanIntervalS=\"1\"", "rescanIntervalS=\"3600\"");
    WriteFile(homeB_ / "config.xml", xml);
  }
  const time_t base = std::time(nullptr) - 3600;
  for (const auto& [rel, data] : std::map<std::string, std::string>{
           {"keep.txt", "kept\n"}, {"sub/deep.txt", Bytes(200000, 9)}}) {
    fs::create_directories((dirA_ / rel).parent_path());
    WriteFile(dirA_ / rel, data);
    SetMtime(dirA_ / rel, base);
  }
  const Tree initial = ReadTree(dirA_);
  StartBoth();
  {
    SCOPED_TRACE("initial sync");
    Converge([&](const Tree& t) { return t == initial; });
  }

  const fs::path copy = fs::path(tmp_.path()) / "folder-b.copy";
  const fs::path old = fs::path(tmp_.path()) / "folder-b.old";
  const std::string cp = "cp -a '" + dirB_.string() + "' '" + copy.string() + "'";
  ASSERT_EQ(std::system(cp.c_str()), 0) << cp;
  fs::rename(dirB_, old);
  fs::rename(copy, dirB_);

  WriteFile(dirA_ / "new.txt", "made after the restore\n");
  const Tree want = ReadTree(dirA_);
  {
    SCOPED_TRACE("pull after the restore");
    Converge([&](const Tree& t) { return t == want; });
  }
  EXPECT_TRUE(b_->WaitFor("folder path changed", 10s)) << b_->Stdout();
  EXPECT_FALSE(fs::exists(old / "new.txt")) << "pulled into the directory moved away";
  // Nothing B did reaches A as a deletion.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(ReadTree(dirA_), want) << TreeDiff(ReadTree(dirA_), want);
  EXPECT_EQ(ReadTree(dirB_), want) << TreeDiff(ReadTree(dirB_), want);
  Stop(a_);
  Stop(b_);
}

// A sends its index to B through a send limit of 10 KiB/s (applied on loopback too), so the
// index sender spends minutes waiting for the limit. A SIGTERM meanwhile must end A within
// 10 s: the close of the connection wakes that wait.
TEST_F(TwoDaemons, RateLimitedIndexNeverHoldsAStop) {
  // Long names, which compression cannot shrink much, make a large index out of files that
  // cost no hashing.
  uint32_t x = 2463534242u;
  for (int i = 0; i < 3000; i++) {
    std::string name(180, 'a');
    for (char& c : name) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      c = "abcdefghijklmnopqrstuvwxyz0123456789"[x % 36];
    }
    WriteFile(dirA_ / name, "");
  }
  std::string xml = ReadFile(homeA_ / "config.xml");
  ReplaceIn(xml, "<maxSendKbps>0</maxSendKbps>", "<maxSendKbps>10</maxSendKbps>");
  ReplaceIn(xml, "<limitBandwidthInLan>false</limitBandwidthInLan>",
            "<limitBandwidthInLan>true</limitBandwidthInLan>");
  WriteFile(homeA_ / "config.xml", xml);
  a_ = Start(homeA_);
  ASSERT_TRUE(a_->WaitFor(std::string("Completed initial scan (rw) of folder ") + kFolder, 60s))
      << a_->Stdout();
  b_ = Start(homeB_);
  ASSERT_TRUE(a_->WaitFor("sendIndexes for " + idB_, 30s)) << a_->Stdout();
  std::this_thread::sleep_for(1s);  // well into the index, whose tail waits for the limit
  ASSERT_EQ(CountOf(a_->Stdout(), "(last batch)"), 0u) << a_->Stdout();
  StopWithin10s(*a_, "A");
  a_.reset();
  StopWithin10s(*b_, "B");
  b_.reset();
}

}  // namespace
}  // namespace qm::clitest
