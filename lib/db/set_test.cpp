#include "db/set.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <leveldb/db.h>
#include <leveldb/write_batch.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "db/process.h"
#include "db/testing.h"

namespace qm::db {
using namespace internal;  // the package's own internals
namespace {

using protocol::DeviceID;
using protocol::FileInfo;
using protocol::LocalDeviceID;
using testing::Device;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::File;
using ::testing::IsEmpty;
using testing::TempStore;
using ::testing::UnorderedElementsAre;
using testing::Vec;

const DeviceID A = Device(0xA1);
const DeviceID B = Device(0xB2);

FileInfo Seq(std::string name, int64_t seq, protocol::Vector v = Vec({{1, 1}})) {
  FileInfo f = File(std::move(name), std::move(v), 1);
  f.Sequence = seq;
  return f;
}

TEST(Sequence, LocalNumbersEveryRecordInListOrder) {
  TempStore st;
  auto s = NewFileSet("f", st.db());
  std::vector<FileInfo> first;
  for (int i = 0; i < 10; i++) first.push_back(File("f" + std::to_string(i), Vec({{1, 1}})));
  ASSERT_FALSE(s->Update(LocalDeviceID, first));
  ASSERT_EQ(s->Sequence(LocalDeviceID), 10);

  // "f3" is unchanged and not rewritten; it still uses up a number.
  std::vector<FileInfo> list = {File("z", Vec({{1, 1}})), File("f3", Vec({{1, 1}})),
                                File("a", Vec({{1, 1}}))};
  ASSERT_FALSE(s->Update(LocalDeviceID, list));
  EXPECT_EQ(list[0].Sequence, 11);
  EXPECT_EQ(list[1].Sequence, 12);
  EXPECT_EQ(list[2].Sequence, 13);
  EXPECT_EQ(s->Sequence(LocalDeviceID), 13);
  EXPECT_EQ(s->Get(LocalDeviceID, "f3")->Sequence, 4);
  EXPECT_EQ(s->Get(LocalDeviceID, "a")->Sequence, 13);

  // After a restart the counter continues from the highest stored number.
  s.reset();
  s = NewFileSet("f", st.db());
  EXPECT_EQ(s->Sequence(LocalDeviceID), 13);
}

TEST(Sequence, EmptyLocalReplaceStartsOver) {
  TempStore st;
  auto s = NewFileSet("f", st.db());
  std::vector<FileInfo> list = {File("b", Vec({{1, 1}})), File("a", Vec({{1, 1}}))};
  ASSERT_FALSE(s->Replace(LocalDeviceID, list));
  // Numbered in the order given, then sorted by name.
  EXPECT_EQ(list[0].Name, "a");
  EXPECT_EQ(list[0].Sequence, 2);
  std::vector<FileInfo> none;
  ASSERT_FALSE(s->Replace(LocalDeviceID, none));
  EXPECT_EQ(s->Sequence(LocalDeviceID), 0);
  EXPECT_EQ(s->Get(LocalDeviceID, "a"), std::nullopt);
  std::vector<FileInfo> next = {File("c", Vec({{1, 1}}))};
  ASSERT_FALSE(s->Update(LocalDeviceID, next));
  EXPECT_EQ(next[0].Sequence, 1);
}

TEST(Sequence, RemoteRecordsTheLastListsHighest) {
  TempStore st;
  auto s = NewFileSet("f", st.db());
  std::vector<FileInfo> list = {Seq("a", 5), Seq("b", 9), Seq("c", 7)};
  ASSERT_FALSE(s->Update(A, list));
  EXPECT_EQ(s->Sequence(A), 9);
  EXPECT_EQ(list[1].Sequence, 9);  // remote numbers are kept
  std::vector<FileInfo> later = {Seq("d", 3)};
  ASSERT_FALSE(s->Update(A, later));
  EXPECT_EQ(s->Sequence(A), 3);
  std::vector<FileInfo> zero = {Seq("e", 0)};
  ASSERT_FALSE(s->Update(B, zero));
  EXPECT_THAT(s->ListDevices(), ElementsAre(A));
  EXPECT_EQ(s->Sequence(B), 0);
  std::vector<FileInfo> none;
  ASSERT_FALSE(s->Replace(A, none));
  EXPECT_EQ(s->Sequence(A), 0);
  EXPECT_THAT(s->ListDevices(), IsEmpty());
}

TEST(Load, SequencesAndLocalCountsComeFromTheStore) {
  TempStore st;
  {
    auto s = NewFileSet("f", st.db());
    std::vector<FileInfo> local;
    for (int i = 1; i <= 5; i++) local.push_back(File("l" + std::to_string(i), Vec({{1, 1}}), 10));
    local[2].Invalid = true;
    ASSERT_FALSE(s->Update(LocalDeviceID, local));
    std::vector<FileInfo> remote = {Seq("r1", 4), Seq("r2", 8)};
    ASSERT_FALSE(s->Update(A, remote));
    std::vector<FileInfo> zero = {Seq("r3", 0)};
    ASSERT_FALSE(s->Update(B, zero));
  }
  auto s = NewFileSet("f", st.db());
  EXPECT_EQ(s->Sequence(LocalDeviceID), 5);
  EXPECT_EQ(s->LocalSize(), (Counts{4, 0, 0, 0, 40}));
  EXPECT_EQ(s->Sequence(A), 8);
  EXPECT_THAT(s->ListDevices(), UnorderedElementsAre(A));
}

TEST(IndexID, LocalIsMadeOnceAndSurvivesReopen) {
  TempStore st;
  auto s = NewFileSet("f", st.db());
  protocol::IndexID id = s->IndexID(LocalDeviceID);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(s->IndexID(LocalDeviceID), id);
  EXPECT_EQ(s->IndexID(A), 0u);
  s.reset();
  st.Reopen();
  EXPECT_EQ(NewFileSet("f", st.db())->IndexID(LocalDeviceID), id);
}

TEST(Names, DecomposedUnicodeFindsTheStoredForm) {
  TempStore st;
  auto s = NewFileSet("f", st.db());
  std::vector<FileInfo> list = {File("caf\u00e9", Vec({{1, 1}}), 4)};
  ASSERT_FALSE(s->Update(A, list));
  auto got = s->Get(A, "cafe\u0301");  // "e" followed by a combining acute accent
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Name, "caf\u00e9");
  std::vector<FileInfo> decomposed = {File("dir/cafe\u0301", Vec({{1, 1}}))};
  ASSERT_FALSE(s->Update(A, decomposed));
  EXPECT_EQ(decomposed[0].Name, "dir/caf\u00e9");  // the caller's list is in stored form
  EXPECT_TRUE(s->GetGlobal("dir/caf\u00e9"));
  // "\" is an ordinary character here, no separator.
  EXPECT_EQ(s->Get(A, "dir\\caf\u00e9"), std::nullopt);
}

TEST(MtimeFS, KeepsWantedTimesInTheFolderNamespace) {
  TempStore st;
  testing::TempDir dir;
  { std::ofstream(dir.Join("file")) << "data"; }
  auto root = fs::OpenRoot(dir.path());
  ASSERT_TRUE(root);
  auto s = NewFileSet("f", st.db());
  fs::MtimeFS mfs = s->MtimeFS(*root);
  // A filesystem that keeps only whole seconds.
  mfs.SetChtimes([](const fs::Root& r, std::string_view name, fs::Time atime, fs::Time mtime) {
    return r.Chtimes(name, std::chrono::floor<std::chrono::seconds>(atime),
                     std::chrono::floor<std::chrono::seconds>(mtime));
  });
  fs::Time wanted{std::chrono::nanoseconds(1700000000123456789)};
  ASSERT_FALSE(mfs.Chtimes("file", wanted, wanted));
  auto info = mfs.Lstat("file");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->ModTime(), wanted);

  // The record lives under type 5 and the folder's number, and a new overlay sees it.
  int records = 0;
  for (const auto& [key, value] : testing::Dump(*st.db())) {
    if (key.starts_with(st->mtimesKey("f"))) records++;
  }
  EXPECT_EQ(records, 1);
  EXPECT_EQ(s->MtimeFS(*root).Lstat("file")->ModTime(), wanted);
  EXPECT_NE(NewFileSet("other", st.db())->MtimeFS(*root).Lstat("file")->ModTime(), wanted);
}

// A model of what the store must answer: each device's stored records, from which the global
// version of a name is its highest valid version. The test only makes versions that lie on one
// chain per name (each new one built on the current global version, or a repeat of an older
// one), so "highest" is well defined and equal versions carry equal records.
class Model {
 public:
  void Replace(const DeviceID& d, const std::vector<FileInfo>& files) {
    auto& m = devices_[d];
    std::map<std::string, FileInfo> next;
    for (const auto& f : files) next[f.Name] = Keep(m, f);
    m = std::move(next);
  }
  void Update(const DeviceID& d, const std::vector<FileInfo>& files) {
    auto& m = devices_[d];
    for (const auto& f : files) m[f.Name] = Keep(m, f);
  }

  // The global record of every name that has one.
  std::map<std::string, FileInfo> Globals() const {
    std::map<std::string, FileInfo> g;
    for (const auto& [d, m] : devices_) {
      for (const auto& [name, f] : m) {
        if (f.Invalid) continue;
        auto it = g.find(name);
        if (it == g.end() || f.Version.Compare(it->second.Version) == protocol::OrderingGreater) {
          g[name] = f;
        }
      }
    }
    return g;
  }

  std::vector<std::string> Need(const DeviceID& d) const {
    std::vector<std::string> need;
    const auto& mine = devices_.contains(d) ? devices_.at(d) : std::map<std::string, FileInfo>{};
    for (const auto& [name, g] : Globals()) {
      auto it = mine.find(name);
      bool have = it != mine.end() && !it->second.Invalid;
      if (have ? !it->second.Version.GreaterEqual(g.Version) : !g.Deleted) need.push_back(name);
    }
    return need;
  }

  Counts GlobalCounts() const {
    sizeTracker t;
    for (const auto& [name, g] : Globals()) t.addFile(g);
    return t.Size();
  }
  Counts LocalCounts() const {
    sizeTracker t;
    if (devices_.contains(LocalDeviceID)) {
      for (const auto& [name, f] : devices_.at(LocalDeviceID)) t.addFile(f);
    }
    return t.Size();
  }

  const FileInfo* Stored(const DeviceID& d, const std::string& name) const {
    auto it = devices_.find(d);
    if (it == devices_.end()) return nullptr;
    auto f = it->second.find(name);
    return f == it->second.end() ? nullptr : &f->second;
  }

 private:
  // A record with the stored one's version and invalid flag is not rewritten.
  static FileInfo Keep(const std::map<std::string, FileInfo>& m, const FileInfo& f) {
    auto it = m.find(f.Name);
    if (it != m.end() && it->second.Version.Equal(f.Version) && it->second.Invalid == f.Invalid) {
      return it->second;
    }
    return f;
  }

  std::map<DeviceID, std::map<std::string, FileInfo>> devices_;
};

TEST(FileSet, MatchesAModelOverRandomOperations) {
  TempStore st;
  auto s = NewFileSet("f", st.db());
  Model model;
  std::mt19937 rng(20261221);
  const std::vector<DeviceID> devices = {LocalDeviceID, A, B, Device(0xC3)};
  std::vector<std::string> names;
  for (int i = 0; i < 30; i++) names.push_back((i % 3 ? "d/" : "") + std::to_string(i));

  // Every record ever made per name, so that repeats of older versions can be sent.
  std::map<std::string, std::vector<FileInfo>> history;
  auto pick = [&](size_t n) { return size_t(rng() % n); };
  auto make = [&](const DeviceID& d, const std::string& name) {
    auto& h = history[name];
    auto globals = model.Globals();
    if (!h.empty() && pick(4) == 0) return h[pick(h.size())];  // an older or equal version
    FileInfo f;
    f.Name = name;
    protocol::Vector base;
    if (auto it = globals.find(name); it != globals.end()) base = it->second.Version;
    for (const auto& old : h) base = base.Merge(old.Version);  // stay on the chain
    f.Version = std::move(base).Update(d.Short());
    f.Size = int64_t(pick(1000));
    f.ModifiedS = 1000 + int64_t(h.size());
    switch (pick(6)) {
      case 0:
        f.Deleted = true;
        f.Size = 0;
        break;
      case 1:
        f.Type = protocol::FileInfoTypeDirectory;
        break;
      case 2:
        f.Type = protocol::FileInfoTypeSymlinkFile;
        break;
      case 3:
        f.Invalid = pick(2) == 0;
        break;
      default:
        break;
    }
    h.push_back(f);
    return f;
  };

  // Where an index sender's passes have got to: each goes on from the highest local sequence
  // the last one handed out.
  int64_t sent = 0;
  using Records = std::vector<std::pair<std::string, int64_t>>;
  auto aboveByWalk = [&](int64_t seq) {
    Records out;
    EXPECT_FALSE(s->WithHave(LocalDeviceID, [&](const FileIntf& f) {
      if (f.AsFileInfo()->Sequence > seq) out.emplace_back(f.FileName(), f.AsFileInfo()->Sequence);
      return true;
    }));
    return out;
  };
  auto above = [&](int64_t seq) {
    Records out;
    EXPECT_FALSE(s->WithHaveAbove(LocalDeviceID, seq, [&](const FileIntf& f) {
      out.emplace_back(f.FileName(), f.AsFileInfo()->Sequence);
      return true;
    }));
    return out;
  };

  for (int batch = 0; batch < 40; batch++) {
    for (int op = 0; op < 50; op++) {
      const DeviceID& d = devices[pick(devices.size())];
      std::vector<FileInfo> files;
      size_t n = pick(6);
      for (size_t i = 0; i < n; i++) files.push_back(make(d, names[pick(names.size())]));
      if (pick(10) == 0) {
        // Replace with what the device has now, changed in part.
        files.clear();
        for (const auto& name : names) {
          if (pick(3) == 0) continue;
          const FileInfo* cur = model.Stored(d, name);
          files.push_back(cur && pick(2) ? *cur : make(d, name));
        }
        model.Replace(d, files);
        ASSERT_FALSE(s->Replace(d, files));
      } else {
        model.Update(d, files);
        ASSERT_FALSE(s->Update(d, files));
      }
    }
    SCOPED_TRACE("batch " + std::to_string(batch));
    for (const auto& d : devices) {
      std::vector<std::string> need;
      EXPECT_FALSE(s->WithNeedTruncated(d, [&](const FileIntf& f) {
        need.push_back(f.FileName());
        auto globals = model.Globals();
        EXPECT_TRUE(f.AsTruncated()->Version.Equal(globals[f.FileName()].Version));
        return true;
      }));
      ASSERT_EQ(need, model.Need(d)) << d.String();
    }
    std::map<std::string, protocol::Vector> globals;
    EXPECT_FALSE(s->WithGlobalTruncated([&](const FileIntf& f) {
      globals[f.FileName()] = f.AsTruncated()->Version;
      return true;
    }));
    auto want = model.Globals();
    ASSERT_EQ(globals.size(), want.size());
    for (const auto& [name, g] : want) EXPECT_TRUE(globals[name].Equal(g.Version)) << name;
    ASSERT_EQ(s->GlobalSize(), model.GlobalCounts());
    ASSERT_EQ(s->LocalSize(), model.LocalCounts());
    ASSERT_THAT(testing::CheckInvariants(*st.db(), "f"), IsEmpty());
    ASSERT_EQ(testing::CheckLocalNeeds(*st.db(), "f"), "");
    for (int64_t from : {sent, int64_t{0}}) {
      const Records got = above(from);
      ASSERT_EQ(got, aboveByWalk(from)) << "above " << from;
      if (from == sent) {
        for (const auto& r : got) sent = std::max(sent, r.second);
      }
    }
    auto fresh = NewFileSet("f", st.db());
    ASSERT_EQ(fresh->GlobalSize(), s->GlobalSize());
    ASSERT_EQ(fresh->LocalSize(), s->LocalSize());
    ASSERT_EQ(testing::CheckLocalNeeds(*st.db(), "f"), "");
  }
}

TEST(FileSet, ProcessKilledDuringALargeUpdateLeavesAConsistentStore) {
  TempStore st;
  constexpr int kFiles = 20000;
  {
    auto s = NewFileSet("default", st.db());
    std::vector<FileInfo> list;
    for (int i = 0; i < kFiles; i++)
      list.push_back(File(Sprintf("dir/file%06d", i), Vec({{1, 1}}), i));
    ASSERT_FALSE(s->Update(LocalDeviceID, list));
    std::vector<FileInfo> remote(list.begin(), list.begin() + 100);
    ASSERT_FALSE(s->Update(A, remote));
  }
  st.Close();
  {
    testing::Child child("update", st.path(), kFiles);
    ASSERT_EQ(child.ReadLine(), "busy");
    child.Kill();
    child.Wait();
  }
  st.Reopen();
  ASSERT_THAT(testing::CheckInvariants(*st.db(), "default"), IsEmpty());
  auto s = NewFileSet("default", st.db());
  // Some records were rewritten and some not; the counts follow whatever is stored.
  int64_t rewritten = 0;
  EXPECT_FALSE(s->WithHaveTruncated(LocalDeviceID, [&](const FileIntf& f) {
    rewritten += f.AsTruncated()->Version.Equal(Vec({{1, 2}}));
    return true;
  }));
  EXPECT_GT(rewritten, 0);
  EXPECT_LT(rewritten, kFiles);
  EXPECT_EQ(s->LocalSize().Files, kFiles);
  EXPECT_EQ(s->GlobalSize().Files, kFiles);
  EXPECT_EQ(testing::CheckLocalNeeds(*st.db(), "default"), "");
}

TEST(FileSet, KilledAtRandomMomentsTheBlockMapStillFollowsTheRecords) {
  TempStore st;
  st.Close();
  std::mt19937 rng(std::random_device{}());
  for (int kill = 0; kill < 12; kill++) {
    {
      testing::Child child("churn", st.path(), 3000);
      ASSERT_EQ(child.ReadLine(), "busy") << "kill " << kill;
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 400));
      child.Kill();
      child.Wait();
    }
    st.Reopen();
    ASSERT_THAT(testing::CheckInvariants(*st.db(), "default"), IsEmpty()) << "kill " << kill;
    ASSERT_THAT(testing::CheckBlockMap(*st.db(), "default"), IsEmpty()) << "kill " << kill;
    st.Close();
  }
}

// A store that passes everything to a real one and records each written batch: how many
// record and list operations it held, and its block-map keys in order. With fail_at set, the
// write of that batch (counted from 0) and of every later one fails without writing.
class RecordingStore : public leveldb::DB {
 public:
  struct Batch {
    int records = 0;
    std::vector<std::string> blocks;
  };
  explicit RecordingStore(leveldb::DB* db) : db_(db) {}

  leveldb::Status Write(const leveldb::WriteOptions& o, leveldb::WriteBatch* batch) override {
    struct Handler : leveldb::WriteBatch::Handler {
      Batch b;
      void Put(const leveldb::Slice& k, const leveldb::Slice&) override { Add(k); }
      void Delete(const leveldb::Slice& k) override { Add(k); }
      void Add(const leveldb::Slice& k) {
        if (k.size() > 0 && k[0] == char(KeyTypeBlock)) {
          b.blocks.push_back(k.ToString());
        } else if (k.size() > 0 && (k[0] == char(KeyTypeDevice) || k[0] == char(KeyTypeGlobal))) {
          b.records++;
        }
      }
    } h;
    writes++;
    if (fail_at >= 0 && writes > fail_at) return leveldb::Status::IOError("injected write failure");
    EXPECT_TRUE(batch->Iterate(&h).ok());
    batches.push_back(std::move(h.b));
    if (around_write) around_write(false);
    leveldb::Status s = db_->Write(o, batch);
    if (around_write) around_write(true);
    return s;
  }
  leveldb::Status Put(const leveldb::WriteOptions& o, const leveldb::Slice& k,
                      const leveldb::Slice& v) override {
    return db_->Put(o, k, v);
  }
  leveldb::Status Delete(const leveldb::WriteOptions& o, const leveldb::Slice& k) override {
    return db_->Delete(o, k);
  }
  leveldb::Status Get(const leveldb::ReadOptions& o, const leveldb::Slice& k,
                      std::string* v) override {
    return db_->Get(o, k, v);
  }
  leveldb::Iterator* NewIterator(const leveldb::ReadOptions& o) override {
    return db_->NewIterator(o);
  }
  const leveldb::Snapshot* GetSnapshot() override { return db_->GetSnapshot(); }
  void ReleaseSnapshot(const leveldb::Snapshot* s) override { db_->ReleaseSnapshot(s); }
  bool GetProperty(const leveldb::Slice& p, std::string* v) override {
    return db_->GetProperty(p, v);
  }
  void GetApproximateSizes(const leveldb::Range* r, int n, uint64_t* sizes) override {
    db_->GetApproximateSizes(r, n, sizes);
  }
  void CompactRange(const leveldb::Slice* b, const leveldb::Slice* e) override {
    db_->CompactRange(b, e);
  }

  std::vector<Batch> batches;
  int writes = 0;
  int fail_at = -1;
  // Called just before (false) and just after (true) each batch is written.
  std::function<void(bool written)> around_write;

 private:
  std::unique_ptr<leveldb::DB> db_;
};

// A file set of folder "default" over a RecordingStore in a directory of its own.
struct RecordedSet {
  RecordedSet() {
    leveldb::Options opts;
    opts.create_if_missing = true;
    leveldb::DB* raw = nullptr;
    if (!leveldb::DB::Open(opts, dir.Join("db"), &raw).ok()) throw std::runtime_error("open");
    auto recording = std::make_unique<RecordingStore>(raw);
    rec = recording.get();
    auto opened = newDBInstance(std::move(recording), dir.Join("db"));
    if (!opened) throw std::runtime_error(opened.error().message());
    db = *opened;
    set = NewFileSet("default", db);
  }
  testing::TempDir dir;
  RecordingStore* rec = nullptr;
  std::shared_ptr<Instance> db;
  std::shared_ptr<FileSet> set;
};

TEST(FileSet, UpdatesWriteSmallBatchesWithTheirBlockKeysInOrder) {
  RecordedSet recorded;
  RecordingStore* rec = recorded.rec;
  auto& db = recorded.db;
  auto& s = recorded.set;

  constexpr int kFiles = 10000;
  std::mt19937_64 rng(1);
  auto files_at = [&](uint64_t version) {
    std::vector<FileInfo> files;
    for (int i = 0; i < kFiles; i++) {
      FileInfo f = File(Sprintf("d%02d/f%05d", i % 50, i), Vec({{1, version}}), 8 << 17);
      f.Blocks.resize(8);
      for (auto& b : f.Blocks) {
        b.Hash.resize(32);
        for (auto& byte : b.Hash) byte = uint8_t(rng());
      }
      // A block kept from the version before: deleted and put again under one key.
      if (version > 1) f.Blocks[0].Hash.assign(32, uint8_t(i));
      files.push_back(std::move(f));
    }
    return files;
  };

  for (uint64_t version : {1, 2}) {
    SCOPED_TRACE(version == 1 ? "new files" : "changed files");
    rec->batches.clear();
    auto files = files_at(version);
    ASSERT_FALSE(s->Update(LocalDeviceID, files));
    // Each file writes its record and its list; a batch is written once it passes 64
    // operations, so it never holds more than 64 plus one file's.
    size_t records = 0, blocks = 0;
    for (const auto& b : rec->batches) {
      EXPECT_LE(b.records, 66);
      EXPECT_TRUE(std::is_sorted(b.blocks.begin(), b.blocks.end()));
      records += size_t(b.records);
      blocks += b.blocks.size();
    }
    EXPECT_EQ(records, size_t(2 * kFiles));
    EXPECT_EQ(blocks, size_t(version == 1 ? 8 * kFiles : 16 * kFiles));
    EXPECT_GE(rec->batches.size(), size_t(2 * kFiles / 66));
  }
  EXPECT_THAT(testing::CheckBlockMap(*db, "default"), IsEmpty());
}

// Batches are written while the next one is built: a failed write still fails the update,
// nothing is written after it, and what was written before holds whole files.
TEST(FileSet, FailedWriteInALargeUpdateStopsItWithWholeFilesWritten) {
  for (int fail_at : {0, 1, 7}) {
    SCOPED_TRACE(fail_at);
    RecordedSet recorded;
    RecordingStore* rec = recorded.rec;
    auto& db = recorded.db;
    auto& s = recorded.set;
    std::vector<FileInfo> files;
    for (int i = 0; i < 2000; i++) {
      FileInfo f = File(Sprintf("f%05d", i), Vec({{1, 1}}), 1 << 17);
      f.Blocks.push_back({0, 1 << 17, std::vector<uint8_t>(32, uint8_t(i))});
      files.push_back(std::move(f));
    }
    rec->fail_at = fail_at;
    Error err = s->Update(LocalDeviceID, files);
    EXPECT_THAT(err.message(), HasSubstr("injected write failure"));
    // The failed write is the last one tried: the transaction stops at it.
    EXPECT_EQ(rec->writes, fail_at + 1);
    EXPECT_EQ(rec->batches.size(), size_t(fail_at));
    size_t stored = 0;
    internal::Store& st = internal::Of(*db);
    for (PrefixIterator it(st.store(), nullptr, st.deviceKey("default", LocalDeviceID, ""));
         it.Valid(); it.Next()) {
      stored++;
    }
    size_t records = 0;
    for (const auto& b : rec->batches) records += size_t(b.records);
    EXPECT_EQ(2 * stored, records);
    EXPECT_THAT(testing::CheckInvariants(*db, "default"), IsEmpty());
    EXPECT_THAT(testing::CheckBlockMap(*db, "default"), IsEmpty());
  }
}

// A write that fails part of the way leaves the local need count too high, never too low (a
// walk may read the lists for nothing, but misses no need); opening the folder again makes it
// exact.
TEST(FileSet, FailedWriteLeavesTheLocalNeedCountHigh) {
  for (int fail_at : {0, 3}) {
    SCOPED_TRACE(fail_at);
    RecordedSet recorded;
    Store& st = internal::Of(*recorded.db);
    std::vector<FileInfo> files;
    for (int i = 0; i < 1000; i++) files.push_back(File(Sprintf("f%05d", i), Vec({{1, 1}}), 1));
    ASSERT_FALSE(recorded.set->Update(LocalDeviceID, files));
    for (auto& f : files) f.Version = Vec({{1, 2}});
    recorded.rec->fail_at = recorded.rec->writes + fail_at;
    EXPECT_TRUE(recorded.set->Update(A, files));
    auto [kept, counted] = testing::LocalNeedCounts(*recorded.db, "default");
    ASSERT_TRUE(kept);
    EXPECT_GT(*kept, counted) << "the needs of the batches never written still count";
    // A local update whose writes fail ends no need.
    EXPECT_TRUE(recorded.set->Update(LocalDeviceID, files));
    EXPECT_EQ(st.localNeedCount("default"), kept);

    recorded.rec->fail_at = -1;
    auto reopened = NewFileSet("default", recorded.db);
    EXPECT_EQ(testing::CheckLocalNeeds(*recorded.db, "default"), "");
    EXPECT_EQ(st.localNeedCount("default"), counted);
  }
}

// A walk at the moment a batch is written: just after the batch that makes a name needed, and
// just before the one that makes it held again, the name is needed and the walk finds it.
TEST(FileSet, AWalkWhileABatchIsWrittenFindsTheCommittedNeed) {
  RecordedSet recorded;
  auto& s = recorded.set;
  std::vector<FileInfo> first = {File("x", Vec({{1, 1}}))};
  ASSERT_FALSE(s->Update(LocalDeviceID, first));
  ASSERT_FALSE(s->Update(A, first));
  auto needed = [&] {
    std::vector<std::string> names;
    EXPECT_FALSE(s->WithNeedTruncated(LocalDeviceID, [&](const FileIntf& f) {
      names.push_back(f.FileName());
      return true;
    }));
    return names;
  };
  ASSERT_EQ(needed(), std::vector<std::string>{});

  std::vector<std::vector<std::string>> seen;
  recorded.rec->around_write = [&](bool written) {
    if (written) seen.push_back(needed());
  };
  std::vector<FileInfo> newer = {File("x", Vec({{1, 2}}))};
  ASSERT_FALSE(s->Update(A, newer));
  recorded.rec->around_write = [&](bool written) {
    if (!written) seen.push_back(needed());
  };
  ASSERT_FALSE(s->Update(LocalDeviceID, newer));
  recorded.rec->around_write = nullptr;
  EXPECT_EQ(seen, (std::vector<std::vector<std::string>>{{"x"}, {"x"}}));
  EXPECT_EQ(needed(), std::vector<std::string>{});
  EXPECT_EQ(internal::Of(*recorded.db).localNeedCount("default"), 0);
}

// The same with the walks on a thread of their own: each name becomes needed (a remote
// update) and is held again (a local one) only once a walk that began after its need was
// committed has found it.
// A sender's pass while a local write is under way takes none of its records, not even those
// of its batches already written: the records of the write not yet written lie below the
// highest sequence of those written, and a pass that took it would leave them out of the next.
// Both ways of answering are asked: from the notes of local writes and by a walk.
TEST(FileSet, APassDuringALocalWriteWaitsForTheWholeWrite) {
  RecordedSet recorded;
  auto& s = recorded.set;
  constexpr int kFiles = 300;  // several batches
  auto files_at = [&](uint64_t version) {
    std::vector<FileInfo> files;
    // Sequences follow this order, the batches name order.
    for (int i = kFiles; i-- > 0;) files.push_back(File(Sprintf("f%04d", i), Vec({{1, version}})));
    return files;
  };
  auto first = files_at(1);
  ASSERT_FALSE(s->Update(LocalDeviceID, first));
  auto pass = [&](int64_t from) {
    std::vector<int64_t> seqs;
    EXPECT_FALSE(s->WithHaveAbove(LocalDeviceID, from, [&](const FileIntf& f) {
      seqs.push_back(f.AsFileInfo()->Sequence);
      return true;
    }));
    return seqs;
  };
  for (bool noted : {false, true}) {
    SCOPED_TRACE(noted ? "from the notes" : "by a walk");
    if (noted) {
      EXPECT_EQ(pass(0).size(), size_t(kFiles));  // noting begins, its floor set
    }
    const int64_t before = s->Sequence(LocalDeviceID);
    int writes = 0;
    std::vector<int64_t> during;
    std::jthread passer;
    recorded.rec->around_write = [&](bool written) {
      if (!written || ++writes != 2) return;
      if (noted) {
        during = pass(before);
      } else {
        // A walk waits for the write's end: it runs beside it and is looked at after.
        passer = std::jthread([&] { during = pass(before); });
      }
    };
    auto next = files_at(noted ? 3 : 2);
    ASSERT_FALSE(s->Update(LocalDeviceID, next));
    recorded.rec->around_write = nullptr;
    if (passer.joinable()) passer.join();
    ASSERT_GT(writes, 2);
    if (noted) {
      EXPECT_EQ(during, std::vector<int64_t>{});
    } else {
      EXPECT_EQ(during.size(), size_t(kFiles)) << "the whole write, once it is written";
    }
    EXPECT_EQ(pass(before).size(), size_t(kFiles));
  }
}

TEST(FileSet, AWalkFindsEveryNeedCommittedBeforeItBegan) {
  TempStore st;
  auto s = NewFileSet("f", st.db());
  constexpr int kNames = 200;
  auto name = [](int i) { return Sprintf("n%04d", i); };
  std::vector<FileInfo> start;
  for (int i = 0; i < kNames; i++) start.push_back(File(name(i), Vec({{1, 1}})));
  ASSERT_FALSE(s->Update(LocalDeviceID, start));
  ASSERT_FALSE(s->Update(A, start));
  ASSERT_EQ(st->localNeedCount("f"), 0);

  // published: the last name whose need is committed; resolving: the last one whose local
  // update may have begun; walked: published as read by the last walk to begin.
  std::atomic<int> published{-1}, resolving{-1}, walked{-1};
  std::atomic<bool> done{false};
  std::jthread writer([&] {
    for (int i = 0; i < kNames; i++) {
      std::vector<FileInfo> newer = {File(name(i), Vec({{1, 2}}))};
      EXPECT_FALSE(s->Update(A, newer));
      published.store(i);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (walked.load() < i && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
      }
      resolving.store(i);
      EXPECT_FALSE(s->Update(LocalDeviceID, newer));
    }
    done = true;
  });
  int checked = 0;
  while (!done) {
    const int p = published.load();
    std::set<std::string> needed;
    ASSERT_FALSE(s->WithNeedTruncated(LocalDeviceID, [&](const FileIntf& f) {
      needed.insert(f.FileName());
      return true;
    }));
    const int r = resolving.load();
    for (int i = r + 1; i <= p; i++) {
      ASSERT_TRUE(needed.contains(name(i))) << name(i);
      checked++;
    }
    walked.store(p);
  }
  writer.join();
  EXPECT_GE(checked, kNames);
  EXPECT_EQ(testing::CheckLocalNeeds(*st.db(), "f"), "");
  EXPECT_EQ(st->localNeedCount("f"), 0);
}

TEST(FileSet, ReadersSeeWholeFilesWhileAWriterRuns) {
  TempStore st;
  auto s = NewFileSet("f", st.db());
  std::vector<FileInfo> list;
  for (int i = 0; i < 500; i++) list.push_back(File(Sprintf("n%04d", i), Vec({{1, 1}}), i));
  ASSERT_FALSE(s->Update(A, list));

  std::atomic<bool> done{false};
  std::jthread writer([&] {
    for (uint64_t v = 2; v < 12; v++) {
      std::vector<FileInfo> next;
      for (int i = 0; i < 500; i++) next.push_back(File(Sprintf("n%04d", i), Vec({{1, v}}), i));
      ASSERT_FALSE(s->Update(v % 2 ? A : B, next));
    }
    done = true;
  });
  int checks = 0;
  while (!done || checks == 0) {
    // Each check runs on one snapshot, which may fall between two batches of the update.
    ASSERT_THAT(testing::CheckInvariants(*st.db(), "f"), IsEmpty());
    checks++;
  }
  writer.join();
  EXPECT_EQ(NewFileSet("f", st.db())->GlobalSize(), s->GlobalSize());
}

}  // namespace
}  // namespace qm::db
