/*
 * Tests the index database on real stores in temporary directories: the exact bytes of its keys,
 * the numbers its two tables hand out, the telling of corruption from other open errors, and
 * recovery. The recovery tests fill a store, damage its files or fake failing calls through
 * StoreOps, open it again, then judge by the log lines and the data that is left. Log lines gather
 * in one list for the whole program, so a test notes the list's size before the open and looks
 * just at what came after. Repairs run in a child process, so a repair callback cannot report
 * through variables of the test.
 */
#include "db/instance.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <leveldb/env.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

#include "db/blockmap.h"
#include "db/process.h"
#include "db/set.h"
#include "db/testing.h"
#include "logger/logger.h"
#include "util/panic.h"

namespace qm::db {
using namespace internal;  // the package's own internals
namespace {

using testing::Device;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::TempStore;

// Builds the string byte by byte, because a literal passed as a C string would end at its first
// zero byte and these keys are full of them.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += char(b);
  return s;
}

// Info lines of the "db" facility, collected for the whole test program.
std::vector<std::string>& InfoLines() {
  // The handler is added once, on the first call, so lines logged before that call are missing.
  // Tests therefore call this before the open they watch. The mutex guards the appends alone: the
  // returned reference is read without it, after the open has returned.
  static std::mutex mu;
  static std::vector<std::string> lines;
  static bool added = [] {
    logger::DefaultLogger().AddHandler(logger::LevelInfo,
                                       [](logger::LogLevel, const std::string& m) {
                                         std::lock_guard lock(mu);
                                         lines.push_back(m);
                                       });
    return true;
  }();
  (void)added;
  return lines;
}

TEST(Keys, AllNineTypesByteExact) {
  TempStore s;
  auto& db = Of(*s.db());
  // Number folders "f0", "f1" and devices D0, D1, D2 in order.
  ASSERT_EQ(db.folderIdx().ID("f0"), 0u);
  // Numbers follow the order of first asking. Using the second folder and the third device gives
  // the keys below different numbers, 1 and 2, so swapped fields would show.
  ASSERT_EQ(db.folderIdx().ID("f1"), 1u);
  // The IDs are 32 bytes of 1, of 2 and of 3, which get the numbers 0, 1 and 2; Device(3) is thus
  // number 2 in the keys below.
  for (uint8_t b = 0; b < 3; b++) ASSERT_EQ(db.deviceIdx().ID(std::string(32, char(b + 1))), b);

  // One type byte, then folder number 1 and device number 2 with the high byte first, then the
  // name without length or terminator: 1 + 4 + 4 + 3 = 12 bytes.
  EXPECT_EQ(db.deviceKey("f1", Device(3), "a/b"),
            Bytes({0x00, 0, 0, 0, 1, 0, 0, 0, 2, 0x61, 0x2F, 0x62}));
  EXPECT_EQ(db.globalKey("f1", "a/b"), Bytes({0x01, 0, 0, 0, 1, 0x61, 0x2F, 0x62}));
  EXPECT_EQ(db.indexIDKey(Device(3), "f1"), Bytes({0x08, 0, 0, 0, 2, 0, 0, 0, 1}));
  EXPECT_EQ(db.mtimesKey("f1"), Bytes({0x05, 0, 0, 0, 1}));

  // Table entries end in four zero bytes and hold the value's bytes.
  auto dump = testing::Dump(db);
  EXPECT_EQ(dump[Bytes({0x06, 0, 0, 0, 1, 0, 0, 0, 0})], "f1");
  EXPECT_EQ(dump[Bytes({0x07, 0, 0, 0, 2, 0, 0, 0, 0})], std::string(32, '\3'));

  // Types 2, 3 and 4 as their writers build them.
  protocol::FileInfo f = testing::File("x", testing::Vec({{1, 1}}));
  f.Blocks.push_back({0, 10, std::vector<uint8_t>(32, 0xAB)});
  // The block map takes the folder's number, not its ID; this 1 is the number given to "f1" above
  // and comes back in bytes 1 to 4 of the key.
  BlockMap bm(s.db(), 1);
  ASSERT_FALSE(bm.Add({f}));
  std::string block_key = Bytes({0x02, 0, 0, 0, 1}) + std::string(32, '\xAB') + "x";
  EXPECT_EQ(testing::Dump(db)[block_key], Bytes({0, 0, 0, 0}));

  // The way back needs the tables: the key holds just numbers, and the IDs are looked up from
  // them. The names are cut straight from the key, so those two functions are static.
  EXPECT_EQ(db.deviceKeyFolder(db.deviceKey("f1", Device(3), "n")), "f1");
  EXPECT_EQ(db.deviceKeyDevice(db.deviceKey("f1", Device(3), "n")), Device(3));
  EXPECT_EQ(db.globalKeyFolder(db.globalKey("f0", "n")), "f0");
  EXPECT_EQ(Store::deviceKeyName(db.deviceKey("f1", Device(3), "a/b")), "a/b");
  EXPECT_EQ(Store::globalKeyName(db.globalKey("f1", "a/b")), "a/b");
}

TEST(Keys, DeviceKeyIntoReusesAndFitsTheBuffer) {
  TempStore s;
  std::string buf;
  // The longer key goes first, so a buffer that was not cut to size would keep its tail: 1 + 4 + 4
  // + 11 = 20 bytes here against 10 for the second key.
  s->deviceKeyInto(buf, "f", Device(1), "a-long-name");
  s->deviceKeyInto(buf, "f", Device(1), "b");
  EXPECT_EQ(buf, s->deviceKey("f", Device(1), "b"));
  EXPECT_EQ(buf.size(), 10u);
}

TEST(Keys, UnknownNumbersAreDamage) {
  // A key whose folder or device number has no table entry (a table entry lost with a
  // damaged table) cannot be read back: damage, not a reason to end the process.
  TempStore s;
  // Folder number 9 and device number 9 in a new store, whose tables have given out no numbers
  // yet.
  std::string key = Bytes({0x00, 0, 0, 0, 9, 0, 0, 0, 9}) + "n";
  EXPECT_EQ(testing::FailureText([&] { s->deviceKeyFolder(key); }),
            "bug: lookup of nonexistent folder ID: index database damaged");
  EXPECT_EQ(testing::FailureText([&] { s->deviceKeyDevice(key); }),
            "bug: lookup of nonexistent device ID: index database damaged");
}

TEST(Tables, NumberSeparatelyAndPersist) {
  TempStore s;
  EXPECT_EQ(s->folderIdx().ID("a"), 0u);
  // The device gets 0 although folder "a" already has 0: each table counts for itself.
  EXPECT_EQ(s->deviceIdx().ID(std::string(32, 'x')), 0u);
  EXPECT_EQ(s->folderIdx().ID("b"), 1u);
  // Asking again for a known ID returns its old number and uses up none, which is why "c" gets 2
  // below.
  EXPECT_EQ(s->folderIdx().ID("a"), 0u);
  s.Reopen();
  EXPECT_EQ(s->folderIdx().Val(1), "b");
  EXPECT_EQ(s->folderIdx().Val(7), std::nullopt);
  EXPECT_EQ(s->folderIdx().ID("c"), 2u);
}

TEST(Tables, NextNumberFollowsTheHighestStored) {
  TempStore s;
  for (uint32_t n : {0u, 1u, 5u}) {
    // The entries are put straight into the store, behind the back of the open table, which learns
    // of them at the reopen. The gap between 1 and 5 tells the possible rules apart: counting
    // entries would give 3 and filling gaps would give 2, but the next number must be 6.
    ASSERT_TRUE(s->store()
                    ->Put(leveldb::WriteOptions(), Bytes({0x06, 0, 0, 0, int(n), 0, 0, 0, 0}),
                          "folder" + std::to_string(n))
                    .ok());
  }
  s.Reopen();
  EXPECT_EQ(s->folderIdx().ID("folder5"), 5u);
  EXPECT_EQ(s->folderIdx().ID("new"), 6u);
}

TEST(Tables, LookupOfUnseenDeviceStoresItsEntry) {
  TempStore s;
  // Even a read that finds nothing builds a key, and building the key numbers the device. The
  // entry must reach the store at once, or a later run could give number 0 to another device.
  EXPECT_EQ(s->getFile("f", Device(9), "nothing"), std::nullopt);
  s.Reopen();
  EXPECT_EQ(s->deviceIdx().Val(0), std::string(32, '\x09'));
}

TEST(Corruption, Classification) {
  struct Case {
    leveldb::Status status;
    std::string location;
    bool corrupted;
  };
  // An IOError counts as corruption when its text says so, but the word has to come from outside
  // the store's own path. Mistaking a lock error for corruption would start a repair on a store
  // that is in use.
  const Case cases[] = {
      {leveldb::Status::OK(), "", false},
      {leveldb::Status::Corruption("bad block"), "", true},
      {leveldb::Status::IOError("manifest", "file is corrupted"), "", true},
      {leveldb::Status::IOError("lock /x/LOCK", "already held by process"), "/x", false},
      // A store whose path holds the word: a lock error there is no corruption.
      {leveldb::Status::IOError("lock /corrupted/db/LOCK", "already held by process"),
       "/corrupted/db", false},
      {leveldb::Status::NotFound("x"), "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(leveldbIsCorrupted(c.status, c.location), c.corrupted) << c.status.ToString();
  }
}

TEST(Open, DamagedStoreIsRepairedKeepingItsData) {
  testing::TempDir dir;
  std::string path = dir.Join("index-v0.14.0.db");
  {
    // The inner block closes the store, which frees its lock and stops LevelDB from writing while
    // the files are changed.
    auto db = Open(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(Of(**db).store()->Put(leveldb::WriteOptions(), "key", "value").ok());
  }
  for (const auto& e : std::filesystem::directory_iterator(path)) {
    // The manifest lists which tables belong to the store. Without a readable one LevelDB cannot
    // open it, yet the records still lie in the logs and tables, from which the repair rebuilds
    // the list.
    if (e.path().filename().string().starts_with("MANIFEST-")) {
      std::ofstream(e.path(), std::ios::trunc) << "not a manifest at all";
    }
  }
  auto db = Open(path);
  ASSERT_TRUE(db) << db.error().message();
  std::string value;
  ASSERT_TRUE(Of(**db).Get("key", &value).ok());
  EXPECT_EQ(value, "value");
}

// A large store holds hundreds of tables: it keeps as many open as half the descriptor limit
// allows, no fewer than 100 and no more than 1000.
TEST(Open, KeepsTablesOpenByTheDescriptorLimit) {
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  // The limit belongs to the whole process. The destructor puts it back also when a failed ASSERT
  // leaves the test early.
  struct restore {
    rlimit limit;
    ~restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } restorer{old};
  struct Case {
    rlim_t soft;
    int tables;
  };
  // Half of 150 is 75, raised to 100; 1024 and 1500 give 512 and 750; half of 4096 is 2048, cut to
  // 1000.
  const Case cases[] = {{150, 100}, {1024, 512}, {1500, 750}, {4096, 1000}};
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.soft);
    // The soft limit cannot be set above the hard one, so such a case is skipped on machines with
    // a low hard limit.
    if (old.rlim_max != RLIM_INFINITY && c.soft > old.rlim_max) continue;
    // Starts from the old values so that the hard limit stays as it was; an unprivileged process
    // that lowers it cannot raise it again.
    rlimit limit = old;
    limit.rlim_cur = c.soft;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    int seen = 0;
    StoreOps ops{
        [&](const leveldb::Options& o, const std::string& p, leveldb::DB** out) {
          seen = o.max_open_files;
          return leveldb::DB::Open(o, p, out);
        },
        [](const std::string& p, const leveldb::Options& o) { return leveldb::RepairDB(p, o); },
    };
    // The cases share one path, which works because db goes out of scope, and releases the store,
    // before the next round.
    auto db = OpenWith(dir.Join("index-v0.14.0.db"), ops);
    ASSERT_TRUE(db) << db.error().message();
    EXPECT_EQ(seen, c.tables);
  }
}

TEST(Open, UnrepairableStoreIsReinitialisedWithOneInfoLine) {
  testing::TempDir dir;
  std::string path = dir.Join("index-v0.14.0.db");
  {
    auto db = Open(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(Of(**db).store()->Put(leveldb::WriteOptions(), "key", "value").ok());
  }
  int opens = 0;
  StoreOps ops{
      [&](const leveldb::Options& o, const std::string& p, leveldb::DB** out) {
        // The first open fails, the repair claims success, and the open after it fails too. That
        // leaves removing the store, and the third open is a real one.
        if (++opens <= 2) return leveldb::Status::Corruption("bad table");
        return leveldb::DB::Open(o, p, out);
      },
      [](const std::string&, const leveldb::Options&) { return leveldb::Status::OK(); },
  };
  size_t before = InfoLines().size();
  auto db = OpenWith(path, ops);
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ(opens, 3);
  std::vector<std::string> logged(InfoLines().begin() + ptrdiff_t(before), InfoLines().end());
  EXPECT_THAT(logged,
              ElementsAre(HasSubstr("Database corruption detected (Corruption: bad table), repairing"),
                          "Database corruption detected, unable to recover. Reinitializing..."));
  // The faked repair touched nothing, so the old record would still be found had the directory not
  // been removed.
  std::string value;
  EXPECT_TRUE(Of(**db).Get("key", &value).IsNotFound());
  // The new store works and numbers from 0 again.
  EXPECT_EQ(Of(**db).folderIdx().ID("f"), 0u);
  EXPECT_TRUE(Of(**db).store()->Put(leveldb::WriteOptions(), "k", "v").ok());
}

TEST(Open, CorruptedTextTriggersRecovery) {
  testing::TempDir dir;
  std::string path = dir.Join("db");
  std::string repaired = dir.Join("repaired");
  // Opens run in this process and can be counted in a variable; an increment in the repair
  // callback would be lost with the child.
  int opens = 0;
  StoreOps ops{
      [&](const leveldb::Options& o, const std::string& p, leveldb::DB** out) {
        // The status code is a plain IOError, so just the word in its text can set off the repair.
        if (++opens == 1) return leveldb::Status::IOError("MANIFEST", "header corrupted");
        return leveldb::DB::Open(o, p, out);
      },
      [&](const std::string&, const leveldb::Options&) {
        // The repair runs in a child process: it leaves a file to show it ran.
        std::ofstream(repaired) << "yes";
        return leveldb::Status::OK();
      },
  };
  ASSERT_TRUE(OpenWith(path, ops));
  EXPECT_TRUE(std::filesystem::exists(repaired));
}

// The files of a directory with their contents.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(e.path(), std::ios::binary);
    out[e.path().filename()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

TEST(Open, SecondOpenInProcessIsRefusedAndLeavesTheStore) {
  testing::TempDir dir;
  std::string path = dir.Join("corrupted-name.db");  // the word in the path changes nothing
  auto first = Open(path);
  ASSERT_TRUE(first);
  ASSERT_TRUE(Of(**first).store()->Put(leveldb::WriteOptions(), "key", "value").ok());
  // Taken while the first open still holds the store. The comparison includes LevelDB's own log
  // file, so a refused open that so much as renamed it would be noticed.
  auto files = Snapshot(path);
  auto second = Open(path);
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().message(), HasSubstr("lock"));
  EXPECT_EQ(Snapshot(path), files);
  std::string value;
  EXPECT_TRUE(Of(**first).Get("key", &value).ok());
}

TEST(Open, StoreHeldByAnotherProcessIsRefusedAndLeftUntouched) {
  testing::TempDir dir;
  std::string path = dir.Join("index-v0.14.0.db");
  {
    auto db = Open(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(Of(**db).store()->Put(leveldb::WriteOptions(), "key", "value").ok());
  }
  testing::Child child("hold", path);
  // Waits until the child really holds the store; otherwise the Open below could get the lock
  // first and succeed.
  ASSERT_EQ(child.ReadLine(), "held");
  auto files = Snapshot(path);
  auto db = Open(path);
  ASSERT_FALSE(db);
  // The message, put back into a status, must not read as corruption, or the refusal could lead to
  // a repair of a store another process is using.
  EXPECT_FALSE(leveldbIsCorrupted(leveldb::Status::IOError(db.error().message()), path));
  EXPECT_EQ(Snapshot(path), files);
  // The child lets go when its input closes. Waiting for its exit makes sure the lock is free
  // before the last Open.
  child.CloseInput();
  EXPECT_EQ(child.Wait(), 0);
  auto after = Open(path);
  ASSERT_TRUE(after);
  std::string value;
  EXPECT_TRUE(Of(**after).Get("key", &value).ok());
}

// Stores n local records with blocks and one remote record per name in folder "default",
// then closes the store with its data in tables.
void Populate(TempStore& st, int n) {
  // The ASSERTs in this helper leave just the helper when they fail; the calling test runs on.
  auto set = NewFileSet("default", st.db());
  std::vector<protocol::FileInfo> files;
  for (int i = 0; i < n; i++) {
    auto f = testing::File(Sprintf("d%d/f%05d", i % 9, i), testing::Vec({{1, 1}}), 100 + i);
    f.Blocks.resize(3);
    // Hashes overlap between neighbours: block 1 of file 0 and block 0 of file 1 are both 32 bytes
    // of 1. The block map so has several names under one hash.
    for (size_t b = 0; b < 3; b++) f.Blocks[b].Hash.assign(32, uint8_t(i + int(b)));
    files.push_back(std::move(f));
  }
  auto remote = files;
  ASSERT_FALSE(set->Update(protocol::LocalDeviceID, files));
  ASSERT_FALSE(set->Update(Device(0xA1), remote));
  set.reset();
  st.Reopen();  // the log goes into a table
  st.Close();
}

// The paths are collected before anything is returned, so callers can rewrite the files without
// disturbing a running directory walk.
std::vector<std::filesystem::path> StoreFiles(const std::string& path, std::string_view suffix) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(path)) {
    if (e.path().filename().string().ends_with(suffix)) out.push_back(e.path());
  }
  return out;
}

// Opening for both reading and writing keeps the existing contents, so just the given bytes
// change, in the same file. A missing file is not created and the write is silently lost.
void Overwrite(const std::filesystem::path& p, size_t at, std::string_view bytes) {
  std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(std::streamoff(at));
  f.write(bytes.data(), std::streamsize(bytes.size()));
}

int64_t LocalRecords(FileSet& set) {
  int64_t n = 0;
  // Returning true asks for the next record; false would end the walk and the count.
  EXPECT_FALSE(set.WithHaveTruncated(protocol::LocalDeviceID, [&](const FileIntf&) {
    n++;
    return true;
  }));
  return n;
}

TEST(Open, DamagedFilesAreReportedAndRecoveredNeverFatal) {
  constexpr int kRecords = 3000;
  struct Case {
    const char* name;
    std::function<void(const std::string&)> damage;
    bool keeps_everything;
  };
  // The last field says whether the records themselves survive. Damage inside tables may cost
  // some, so those cases check that what is left is consistent, not that it is complete.
  const Case cases[] = {
      {"three flipped bytes in a table",
       [](const std::string& path) {
         for (const auto& t : StoreFiles(path, ".ldb")) Overwrite(t, 200, "\xff\x00\xff");
       },
       false},
      {"garbage in every file",
       [](const std::string& path) {
         // A fixed seed writes the same garbage on each run, so a failure can be repeated.
         std::mt19937 rng(7);
         for (const auto& e : std::filesystem::directory_iterator(path)) {
           if (e.path().filename() == "LOCK") continue;
           // At least 64 bytes, so that empty files get garbage too.
           std::string junk(std::max<size_t>(64, e.file_size()), '\0');
           for (auto& c : junk) c = char(rng());
           std::ofstream(e.path(), std::ios::binary | std::ios::trunc) << junk;
         }
       },
       false},
      {"CURRENT removed",
       [](const std::string& path) { std::filesystem::remove(path + "/CURRENT"); }, true},
      {"zeroed tables",
       [](const std::string& path) {
         for (const auto& t : StoreFiles(path, ".ldb")) {
           std::ofstream(t, std::ios::binary | std::ios::trunc)
               << std::string(std::filesystem::file_size(t) + 4096, '\0');
         }
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempStore st;
    Populate(st, kRecords);
    // Without tables on disk the cases that damage .ldb files would change nothing and prove
    // nothing.
    ASSERT_FALSE(StoreFiles(st.path(), ".ldb").empty());
    c.damage(st.path());
    size_t before = InfoLines().size();
    ASSERT_NO_THROW(st.Reopen());
    std::vector<std::string> logged(InfoLines().begin() + ptrdiff_t(before), InfoLines().end());
    EXPECT_THAT(logged, Contains(HasSubstr("Database corruption detected")));
    auto set = NewFileSet("default", st.db());
    EXPECT_FALSE(set->Err()) << set->Err().message();
    EXPECT_THAT(testing::CheckInvariants(*st.db(), "default"), IsEmpty());
    if (c.keeps_everything) {
      EXPECT_EQ(LocalRecords(*set), kRecords);
      EXPECT_THAT(testing::CheckBlockMap(*st.db(), "default"), IsEmpty());
    }
    // The store takes new records whatever it lost.
    std::vector<protocol::FileInfo> more{testing::File("new", testing::Vec({{1, 5}}), 1)};
    EXPECT_FALSE(set->Update(protocol::LocalDeviceID, more));
    EXPECT_TRUE(set->Get(protocol::LocalDeviceID, "new"));
  }
}

TEST(Open, RepairThatDiesReinitialisesTheStore) {
  TempStore st;
  Populate(st, 10);
  StoreOps ops{
      [](const leveldb::Options& o, const std::string& p, leveldb::DB** out) {
        return leveldb::DB::Open(o, p, out);
      },
      [](const std::string&, const leveldb::Options&) -> leveldb::Status { std::abort(); },
  };
  // The real repair recovers this damage completely, as the "CURRENT removed" case shows, so the
  // zero records below come from the reinitialising and not from the damage.
  std::filesystem::remove(st.path() + "/CURRENT");
  size_t before = InfoLines().size();
  auto db = OpenWith(st.path(), ops);
  ASSERT_TRUE(db) << db.error().message();
  std::vector<std::string> logged(InfoLines().begin() + ptrdiff_t(before), InfoLines().end());
  EXPECT_THAT(logged, Contains("Database corruption detected, unable to recover. Reinitializing..."));
  auto set = NewFileSet("default", *db);
  EXPECT_EQ(LocalRecords(*set), 0);
}

TEST(Open, DamageFoundWhileRunningFailsTheFolderAndIsRepairedAtTheNextOpen) {
  TempStore st;
  Populate(st, 3000);
  st.Reopen();  // the whole-store read at open passes; nothing is cached yet
  // Written in place while the store is open, so the files LevelDB already holds change under it
  // and the next read from disk meets the damage.
  for (const auto& t : StoreFiles(st.path(), ".ldb")) Overwrite(t, 200, std::string(64, '\xff'));
  auto set = NewFileSet("default", st.db());
  ASSERT_TRUE(IsDamaged(set->Err())) << set->Err().message();
  EXPECT_TRUE(IsDamaged(st->Damage()));
  // This file carries the mark over to the next run, since the damage kept in the Instance goes
  // with it.
  EXPECT_TRUE(std::filesystem::exists(st.path() + "/DAMAGED"));
  set.reset();

  size_t before = InfoLines().size();
  st.Reopen();
  std::vector<std::string> logged(InfoLines().begin() + ptrdiff_t(before), InfoLines().end());
  EXPECT_THAT(logged, Contains(HasSubstr("marked damaged by an earlier run")));
  // The mark must go once the repair is done, or each later open would repair again.
  EXPECT_FALSE(std::filesystem::exists(st.path() + "/DAMAGED"));
  auto again = NewFileSet("default", st.db());
  EXPECT_FALSE(again->Err()) << again->Err().message();
  EXPECT_THAT(testing::CheckInvariants(*st.db(), "default"), IsEmpty());
}

}  // namespace
}  // namespace qm::db
