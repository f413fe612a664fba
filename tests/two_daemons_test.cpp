// Two real daemons on loopback sharing one send-receive folder: the initial sync of a mixed
// tree, an edit, a deletion, a rename that moves no data and a conflict made while one of them
// was stopped. After every step both folders must hold the same bytes, modes, modification
// seconds and link targets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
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
                  << TreeDiff(ta, tb) << "condition on A's tree: " << done(ta)
                  << "\nA:\n" << a_->Stdout() << "\nB:\n" << b_->Stdout();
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

}  // namespace
}  // namespace qm::clitest
