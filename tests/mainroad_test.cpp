// Follows one folder's data along the main road: device A scans a real folder into its index
// database, sends the index over a protocol connection, device B stores it as A's and works out
// what it needs, fetches every needed block from A and checks it against its hash. A change on
// A then travels the same road as an index update.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/instance.h"
#include "db/set.h"
#include "fs/root.h"
#include "ignore/ignore.h"
#include "protocol/connection.h"
#include "protocol/deviceid.h"
#include "protocol/io.h"
#include "protocol/messages.h"
#include "rand/rand.h"
#include "scanner/blocks.h"
#include "scanner/tempname.h"
#include "scanner/walk.h"
#include "sha256/sha256.h"
#include "testing/ids.h"
#include "testing/tempdir.h"
#include "testing/wait.h"
#include "util/stream.h"

namespace qm {
namespace {

using protocol::DeviceID;
using protocol::FileInfo;
using protocol::LocalDeviceID;

constexpr char kFolder[] = "default";
constexpr int kBlock = protocol::kBlockSize;
// "café" with a combining accent (NFD) and precomposed (NFC).
const std::string kNFDName = "cafe\xcc\x81";
const std::string kNFCName = "caf\xc3\xa9";

using testing::Eventually;
using testing::TempDir;

std::map<std::string, FileInfo> ByName(const std::vector<FileInfo>& files) {
  std::map<std::string, FileInfo> m;
  for (const auto& f : files) m[f.Name] = f;
  return m;
}

std::vector<FileInfo> Collect(const std::function<void(const db::Iterator&)>& walk) {
  std::vector<FileInfo> out;
  walk([&](const db::FileIntf& f) {
    const FileInfo* full = f.AsFileInfo();
    EXPECT_NE(full, nullptr) << "truncated record from a full walk: " << f.FileName();
    if (full != nullptr) out.push_back(*full);
    return true;
  });
  return out;
}

// The block list of bytes, computed here without the scanner so that the two can be compared.
std::vector<protocol::BlockInfo> ExpectedBlocks(const std::string& data) {
  std::vector<protocol::BlockInfo> blocks;
  for (size_t off = 0; off < data.size() || off == 0; off += kBlock) {
    std::string_view chunk = std::string_view(data).substr(off, kBlock);
    auto sum = sha256::Sum256(chunk);
    blocks.push_back({.Offset = static_cast<int64_t>(off),
                      .Size = static_cast<int32_t>(chunk.size()),
                      .Hash = std::vector<uint8_t>(sum.begin(), sum.end())});
    if (data.empty()) break;
  }
  return blocks;
}

std::string RandomBytes(size_t n) {
  std::string s(n, '\0');
  rand::Read({reinterpret_cast<uint8_t*>(s.data()), s.size()});
  return s;
}

// One device's side of a folder: its index database and file set.
struct Device {
  Device(DeviceID device_id, const std::string& db_dir) : id(device_id) {
    auto opened = db::Open(db_dir);
    if (!opened) throw std::runtime_error("opening index: " + opened.error().message());
    store = *opened;
    set = db::NewFileSet(kFolder, store);
  }
  DeviceID id;
  std::shared_ptr<db::Instance> store;
  std::shared_ptr<db::FileSet> set;
};

// The index's current records, as the walker asks for them.
class SetFiler : public scanner::CurrentFiler {
 public:
  explicit SetFiler(db::FileSet& set) : set_(set) {}
  bool CurrentFile(const std::string& name, FileInfo& out) const override {
    auto f = set_.Get(LocalDeviceID, name);
    if (!f) return false;
    out = std::move(*f);
    return true;
  }

 private:
  db::FileSet& set_;
};

// The receiving side of a connection as the folder model uses it: indexes go into the file
// set under the sending device, block requests are served from the folder through the rooted
// layer.
class FolderModel : public protocol::Model {
 public:
  FolderModel(std::shared_ptr<db::FileSet> set, std::optional<fs::Root> root)
      : set_(std::move(set)), root_(std::move(root)) {}

  void Closed(protocol::Connection&, Error err) override {
    std::lock_guard lock(mu_);
    closed_++;
    closed_err_ = err;
    cv_.notify_all();
  }
  void ClusterConfig(DeviceID, protocol::ClusterConfig config) override {
    std::lock_guard lock(mu_);
    configs_.push_back(std::move(config));
    cv_.notify_all();
  }
  void DownloadProgress(DeviceID, std::string,
                        std::vector<protocol::FileDownloadProgressUpdate>) override {}
  void Index(DeviceID device, std::string folder, std::vector<FileInfo> files) override {
    EXPECT_EQ(folder, kFolder);
    EXPECT_FALSE(set_->Replace(device, files));
    Note(device);
  }
  void IndexUpdate(DeviceID device, std::string folder, std::vector<FileInfo> files) override {
    EXPECT_EQ(folder, kFolder);
    EXPECT_FALSE(set_->Update(device, files));
    Note(device);
  }
  Error Request(DeviceID, std::string folder, std::string name, int64_t offset,
                std::span<const uint8_t>, bool, std::span<uint8_t> buf) override {
    if (folder != kFolder || !root_) return protocol::ErrNoSuchFile;
    auto f = root_->Open(name);
    if (!f) return IsNotExist(f.error()) ? protocol::ErrNoSuchFile : f.error();
    if (Error err = f->ReadFullAt(buf, offset)) return err;
    return {};
  }

  // Waits until n index messages have been stored.
  bool WaitIndexes(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return indexes_ >= n; });
  }
  bool WaitConfigs(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return configs_.size() >= n; });
  }
  bool WaitClosed() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return closed_ > 0; });
  }
  std::vector<DeviceID> senders() {
    std::lock_guard lock(mu_);
    return senders_;
  }
  int closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  void Note(DeviceID device) {
    std::lock_guard lock(mu_);
    senders_.push_back(device);
    indexes_++;
    cv_.notify_all();
  }

  std::shared_ptr<db::FileSet> set_;
  std::optional<fs::Root> root_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<protocol::ClusterConfig> configs_;
  std::vector<DeviceID> senders_;
  int indexes_ = 0;
  int closed_ = 0;
  Error closed_err_;
};

class MainRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(std::filesystem::create_directory(tmp_.Join("folder")), true);
    auto root = fs::OpenRoot(tmp_.Join("folder"));
    ASSERT_TRUE(root.has_value()) << root.error().message();
    root_.emplace(*root);
    a_ = std::make_unique<Device>(testing::Device(0xaa), tmp_.Join("a.db"));
    b_ = std::make_unique<Device>(testing::Device(0xbb), tmp_.Join("b.db"));
  }

  void TearDown() override {
    if (stream_a_) (void)stream_a_->Close();  // closing is the point here
    if (stream_b_) (void)stream_b_->Close();  // closing is the point here
    if (model_a_) {
      EXPECT_TRUE(model_a_->WaitClosed());
    }
    if (model_b_) {
      EXPECT_TRUE(model_b_->WaitClosed());
    }
    conn_a_.reset();
    conn_b_.reset();
    // The stores must be closed before their directories are removed.
    std::weak_ptr<FolderModel> ma = model_a_, mb = model_b_;
    model_a_.reset();
    model_b_.reset();
    EXPECT_TRUE(Eventually([&] { return ma.expired() && mb.expired(); }));
  }

  void Write(const std::string& name, const std::string& data, mode_t mode = 0644) {
    auto f = root_->Create(name, mode);
    ASSERT_TRUE(f.has_value()) << f.error().message();
    ASSERT_FALSE(f->Write(data));
    ASSERT_FALSE(f->Chmod(mode));
    ASSERT_FALSE(f->Close());
    content_[name] = data;
  }
  void SetTime(const std::string& name, int64_t unix_s, int64_t ns) {
    fs::Time t{std::chrono::seconds(unix_s) + std::chrono::nanoseconds(ns)};
    ASSERT_FALSE(root_->Chtimes(name, t, t));
  }

  // Scans A's folder as the model does: the walker's new and changed records, plus a deleted
  // record for every live local record whose file is gone, stored in A's file set. Returns the
  // records it stored.
  std::vector<FileInfo> ScanA() {
    ignore::Matcher matcher(false);
    Error err = matcher.Load(root_->FullPath(".qmignore"));
    // A folder without an ignore file simply has no patterns.
    EXPECT_TRUE(!err || IsNotExist(err)) << err.message();
    SetFiler filer(*a_->set);
    fs::MtimeFS mtimes = a_->set->MtimeFS(*root_);
    scanner::Config cfg;
    cfg.Folder = kFolder;
    cfg.Dir = root_->Path();
    cfg.Matcher = &matcher;
    cfg.TempNamer = &scanner::defTempNamer;
    cfg.CurrentFiler = &filer;
    cfg.Lstater = &mtimes;
    cfg.AutoNormalize = true;
    cfg.Hashers = 2;
    cfg.ShortID = a_->id.Short();
    cfg.ProgressTickIntervalS = -1;
    auto walker = scanner::Walk(std::move(cfg));
    EXPECT_TRUE(walker.has_value()) << walker.error().message();
    std::vector<FileInfo> changes;
    if (!walker) return changes;
    while (auto f = (*walker)->Output().Recv()) changes.push_back(std::move(*f));
    walker->reset();

    std::vector<FileInfo> gone;
    EXPECT_FALSE(a_->set->WithHave(LocalDeviceID, [&](const db::FileIntf& fi) {
      if (fi.IsDeleted()) return true;
      auto st = root_->Lstat(fi.FileName());
      if (!st && IsNotExist(st.error())) {
        FileInfo f = *fi.AsFileInfo();
        f.Deleted = true;
        f.Blocks.clear();
        f.Size = 0;
        f.Version = f.Version.Update(a_->id.Short());
        gone.push_back(std::move(f));
      }
      return true;
    }));
    changes.insert(changes.end(), gone.begin(), gone.end());
    if (!changes.empty()) {
      std::vector<FileInfo> stored = changes;
      EXPECT_FALSE(a_->set->Update(LocalDeviceID, stored));
    }
    matcher.Stop();
    return changes;
  }

  // Connects A and B over a socket pair and exchanges cluster configurations.
  void Connect() {
    auto streams = SocketPair();
    ASSERT_TRUE(streams.has_value()) << streams.error().message();
    stream_a_ = std::move(streams->first);
    stream_b_ = std::move(streams->second);
    model_a_ = std::make_shared<FolderModel>(a_->set, root_);
    model_b_ = std::make_shared<FolderModel>(b_->set, std::nullopt);
    // Each connection is named by the device at its other end.
    conn_a_ = protocol::NewConnection(b_->id, std::make_shared<protocol::StreamReader>(stream_a_),
                                      std::make_shared<protocol::StreamWriter>(stream_a_), model_a_,
                                      "a-to-b", protocol::CompressMetadata);
    conn_b_ = protocol::NewConnection(a_->id, std::make_shared<protocol::StreamReader>(stream_b_),
                                      std::make_shared<protocol::StreamWriter>(stream_b_), model_b_,
                                      "b-to-a", protocol::CompressAlways);
    conn_a_->Start();
    conn_b_->Start();
    protocol::ClusterConfig cc{.Folders = {protocol::Folder{.ID = kFolder}}};
    conn_a_->ClusterConfig(cc);
    conn_b_->ClusterConfig(cc);
    ASSERT_TRUE(model_a_->WaitConfigs(1));
    ASSERT_TRUE(model_b_->WaitConfigs(1));
  }

  // A's local records, as the model sends them.
  std::vector<FileInfo> LocalOfA() {
    return Collect([&](const db::Iterator& fn) { EXPECT_FALSE(a_->set->WithHave(LocalDeviceID, fn)); });
  }
  std::vector<FileInfo> NeedOfB() {
    return Collect([&](const db::Iterator& fn) { EXPECT_FALSE(b_->set->WithNeed(LocalDeviceID, fn)); });
  }

  // Fetches the given blocks of a file from A and checks each against its hash.
  void FetchAndVerify(const FileInfo& f, const std::vector<protocol::BlockInfo>& blocks,
                      const std::string& want) {
    for (const auto& b : blocks) {
      auto data = conn_b_->Request(kFolder, f.Name, b.Offset, b.Size, b.Hash, false);
      ASSERT_TRUE(data.has_value()) << f.Name << "@" << b.Offset << ": " << data.error().message();
      auto v = scanner::VerifyBuffer(*data, b);
      EXPECT_FALSE(v.err) << f.Name << "@" << b.Offset << ": " << v.err.message();
      EXPECT_TRUE(std::string(data->begin(), data->end()) == want.substr(b.Offset, b.Size))
          << "wrong data for " << f.Name << "@" << b.Offset;
    }
  }

  TempDir tmp_;
  std::optional<fs::Root> root_;
  std::unique_ptr<Device> a_, b_;
  std::map<std::string, std::string> content_;
  std::shared_ptr<Stream> stream_a_, stream_b_;
  std::shared_ptr<FolderModel> model_a_, model_b_;
  std::shared_ptr<protocol::Connection> conn_a_, conn_b_;
};

TEST_F(MainRoad, ScanSendNeedFetchAndChange) {
  // Sizes around the block boundary, an empty file, a directory, links, an ignored file and a
  // name in decomposed form.
  const std::map<std::string, size_t> sizes = {
      {"empty", 0},
      {"small", 1000},
      {"below", kBlock - 1},
      {"exact", kBlock},
      {"above", kBlock + 1},
      {"three", 2 * kBlock + 17},
      {"dir/inner", 5 * 1024},
      {"dir/sub/deep", kBlock},
      {kNFDName, 300},
  };
  ASSERT_FALSE(root_->MkdirAll("dir/sub", 0755));
  for (const auto& [name, size] : sizes) Write(name, RandomBytes(size));
  ASSERT_FALSE(root_->Chmod("small", 0755));
  Write(".qmignore", "*.ign\n/secret\n");
  Write("skip.ign", "ignored");
  Write("dir/also.ign", "ignored too");
  Write("secret", "rooted ignore");
  ASSERT_FALSE(root_->Symlink("dir/inner", "link"));
  ASSERT_FALSE(root_->Symlink("/etc", "outside"));
  SetTime("exact", 1600000000, 123456789);

  auto first = ScanA();
  ASSERT_FALSE(first.empty());

  // What A indexed: every entry but the ignored ones, the NFD name stored (and renamed on
  // disk) in NFC, the links as links.
  auto local = ByName(LocalOfA());
  std::set<std::string> names;
  for (const auto& [n, _] : local) names.insert(n);
  for (const auto& ignored : {".qmignore", "skip.ign", "dir/also.ign", "secret"}) {
    EXPECT_FALSE(names.contains(ignored)) << ignored;
  }
  EXPECT_FALSE(names.contains(kNFDName));
  ASSERT_TRUE(names.contains(kNFCName));
  EXPECT_TRUE(root_->Lstat(kNFCName).has_value()) << "NFD name not renamed on disk";
  content_[kNFCName] = content_[kNFDName];
  content_.erase(kNFDName);
  for (const auto& n : {"dir", "dir/sub", "link", "outside", "empty", "small", "below", "exact",
                        "above", "three", "dir/inner", "dir/sub/deep"}) {
    EXPECT_TRUE(names.contains(n)) << "not indexed: " << n;
  }
  ASSERT_TRUE(local.contains("link") && local.contains("outside") && local.contains("dir"));
  EXPECT_TRUE(local["link"].IsSymlink());
  EXPECT_TRUE(local["outside"].IsSymlink());
  // A link's blocks carry its target text; the target itself is never read.
  EXPECT_EQ(local["link"].Type, protocol::FileInfoTypeSymlinkFile);
  EXPECT_EQ(local["link"].Blocks, ExpectedBlocks("dir/inner"));
  EXPECT_EQ(local["outside"].Blocks, ExpectedBlocks("/etc"));
  EXPECT_TRUE(local["dir"].IsDirectory());

  // Regular files: sizes, permissions, times and blocks as the disk has them.
  for (const auto& [name, data] : content_) {
    if (name.ends_with(".ign") || name == "secret" || name == ".qmignore") continue;
    ASSERT_TRUE(local.contains(name)) << name;
    const FileInfo& f = local[name];
    auto st = root_->Lstat(name);
    ASSERT_TRUE(st.has_value()) << name;
    EXPECT_EQ(f.Size, static_cast<int64_t>(data.size())) << name;
    EXPECT_EQ(f.Permissions, st->Perm() & 0777) << name;
    auto mtime_ns = st->ModTime().time_since_epoch().count();
    EXPECT_EQ(f.ModifiedS * 1000000000 + f.ModifiedNs, mtime_ns) << name;
    EXPECT_EQ(f.Blocks, ExpectedBlocks(data)) << name;
    EXPECT_EQ(f.Version.Counters.size(), 1u) << name;
    EXPECT_EQ(f.Version.Counter(a_->id.Short()), 1u) << name;
    EXPECT_GT(f.Sequence, 0) << name;
  }
  EXPECT_EQ(local["exact"].ModifiedS, 1600000000);
  EXPECT_EQ(local["exact"].ModifiedNs, 123456789);
  EXPECT_EQ(local["small"].Permissions, 0755u);
  EXPECT_EQ(local["above"].Blocks.size(), 2u);
  EXPECT_EQ(local["above"].Blocks[1].Size, 1);

  // A rescan of the unchanged folder reports nothing.
  EXPECT_TRUE(ScanA().empty());

  // A sends its whole local index; B stores it as A's and needs exactly A's records.
  Connect();
  auto sent = LocalOfA();
  ASSERT_FALSE(conn_a_->Index(kFolder, sent));
  ASSERT_TRUE(model_b_->WaitIndexes(1));
  EXPECT_EQ(model_b_->senders(), std::vector<DeviceID>{a_->id});
  auto need = ByName(NeedOfB());
  EXPECT_EQ(need, local);
  EXPECT_EQ(b_->set->Sequence(a_->id), a_->set->Sequence(LocalDeviceID));
  for (const auto& [name, f] : local) {
    auto g = b_->set->GetGlobal(name);
    ASSERT_TRUE(g.has_value()) << name;
    EXPECT_EQ(*g, f) << name;
    EXPECT_EQ(b_->set->Availability(name), std::vector<DeviceID>{a_->id}) << name;
  }
  EXPECT_EQ(b_->set->GlobalSize().String(), a_->set->LocalSize().String());

  // B fetches every block it needs and checks it; then it has what A has and needs nothing.
  for (const auto& [name, f] : need) {
    if (f.Type != protocol::FileInfoTypeFile) continue;
    FetchAndVerify(f, f.Blocks, content_.at(name));
  }
  std::vector<FileInfo> have;
  for (const auto& [_, f] : need) have.push_back(f);
  ASSERT_FALSE(b_->set->Update(LocalDeviceID, have));
  EXPECT_TRUE(NeedOfB().empty());

  // A file changed on A but not yet rescanned: the old block's data no longer matches its hash.
  std::string changed = content_["three"];
  changed[kBlock + 5] ^= 0x5a;
  Write("three", changed);
  SetTime("three", 1700000000, 0);
  {
    const auto& old_block = local["three"].Blocks[1];
    auto data =
        conn_b_->Request(kFolder, "three", old_block.Offset, old_block.Size, old_block.Hash, false);
    ASSERT_TRUE(data.has_value()) << data.error().message();
    EXPECT_TRUE(scanner::VerifyBuffer(*data, old_block).err);
  }

  // A deleted file, a rescan and an index update: B's need is exactly that change.
  ASSERT_FALSE(root_->Remove("small"));
  auto changes = ScanA();
  auto by_name = ByName(changes);
  ASSERT_EQ(by_name.size(), 2u);
  ASSERT_TRUE(by_name.contains("three") && by_name.contains("small"));
  // Records as stored (with their new sequence numbers) are what goes out.
  std::vector<FileInfo> update = {*a_->set->Get(LocalDeviceID, "small"),
                                  *a_->set->Get(LocalDeviceID, "three")};
  ASSERT_FALSE(conn_a_->IndexUpdate(kFolder, update));
  ASSERT_TRUE(model_b_->WaitIndexes(2));

  auto need2 = ByName(NeedOfB());
  ASSERT_EQ(need2.size(), 2u);
  ASSERT_TRUE(need2.contains("small") && need2.contains("three"));
  EXPECT_EQ(need2["small"], update[0]);
  EXPECT_EQ(need2["three"], update[1]);
  EXPECT_TRUE(need2["small"].IsDeleted());
  EXPECT_TRUE(local["small"].Version.LesserEqual(need2["small"].Version));
  EXPECT_FALSE(need2["small"].Version.Equal(local["small"].Version));
  EXPECT_EQ(need2["three"].Blocks, ExpectedBlocks(changed));
  EXPECT_EQ(need2["three"].ModifiedS, 1700000000);
  EXPECT_EQ(b_->set->Sequence(a_->id), a_->set->Sequence(LocalDeviceID));

  // Only the changed block is needed; it arrives intact.
  auto diff = scanner::BlockDiff(local["three"].Blocks, need2["three"].Blocks);
  ASSERT_EQ(diff.need.size(), 1u);
  EXPECT_EQ(diff.need[0].Offset, kBlock);
  FetchAndVerify(need2["three"], diff.need, changed);

  // The deleted file is no longer served.
  auto gone = conn_b_->Request(kFolder, "small", 0, 1000, local["small"].Blocks[0].Hash, false);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().Is(protocol::ErrNoSuchFile)) << gone.error().message();
}

// Names a peer sends are checked at the edge: records with names that would leave the folder
// never reach the index, and requests for such names (or through a link) serve nothing.
TEST_F(MainRoad, HostileNamesStopAtTheEdge) {
  std::string outside_path = tmp_.Join("outside-secret");
  {
    auto outside = fs::OpenRoot(tmp_.Join(""));
    ASSERT_TRUE(outside.has_value());
    auto f = outside->Create("outside-secret", 0644);
    ASSERT_TRUE(f.has_value());
    ASSERT_FALSE(f->Write(std::string_view("not for peers")));
  }
  Write("real", RandomBytes(2000));
  ASSERT_FALSE(root_->Symlink(outside_path, "escape-link"));
  ASSERT_FALSE(ScanA().empty());
  Connect();

  auto sent = LocalOfA();
  const FileInfo real =
      *std::find_if(sent.begin(), sent.end(), [](const FileInfo& f) { return f.Name == "real"; });
  for (const std::string& name :
       std::vector<std::string>{"../outside-secret", "/etc/passwd", "a/../../outside-secret",
                                "a//b", "", ".", "..", std::string("a\0b", 3)}) {
    FileInfo forged = real;
    forged.Name = name;
    sent.push_back(forged);
  }
  ASSERT_FALSE(conn_a_->Index(kFolder, sent));
  ASSERT_TRUE(model_b_->WaitIndexes(1));
  std::set<std::string> needed;
  for (const auto& f : NeedOfB()) needed.insert(f.Name);
  EXPECT_EQ(needed, (std::set<std::string>{"real", "escape-link"}));

  const auto& hash = real.Blocks[0].Hash;
  for (const std::string& name :
       std::vector<std::string>{"../outside-secret", outside_path, "escape-link",
                                "a/../../outside-secret", "escape-link/x"}) {
    auto data = conn_b_->Request(kFolder, name, 0, 13, hash, false);
    EXPECT_FALSE(data.has_value())
        << "served " << name << ": " << std::string(data->begin(), data->end());
  }
}

// B's index survives a restart: a store opened again gives the same need, sequences and counts.
TEST_F(MainRoad, NeedSurvivesReopen) {
  ASSERT_FALSE(root_->MkdirAll("d", 0755));
  Write("d/one", RandomBytes(kBlock + 3));
  Write("two", RandomBytes(10));
  ASSERT_FALSE(ScanA().empty());
  Connect();
  ASSERT_FALSE(conn_a_->Index(kFolder, LocalOfA()));
  ASSERT_TRUE(model_b_->WaitIndexes(1));
  auto before = ByName(NeedOfB());
  ASSERT_EQ(before.size(), 3u);
  auto global = b_->set->GlobalSize();

  (void)stream_a_->Close();  // closing is the point here
  (void)stream_b_->Close();  // closing is the point here
  ASSERT_TRUE(model_a_->WaitClosed());
  ASSERT_TRUE(model_b_->WaitClosed());
  conn_a_.reset();
  conn_b_.reset();
  // The connection's tasks let go of the model (and with it B's store) as they end.
  std::weak_ptr<FolderModel> released = model_b_;
  model_a_.reset();
  model_b_.reset();
  ASSERT_TRUE(Eventually([&] { return released.expired(); }));
  stream_a_.reset();
  stream_b_.reset();
  b_.reset();
  b_ = std::make_unique<Device>(testing::Device(0xbb), tmp_.Join("b.db"));

  EXPECT_EQ(ByName(NeedOfB()), before);
  EXPECT_EQ(b_->set->Sequence(a_->id), a_->set->Sequence(LocalDeviceID));
  EXPECT_EQ(b_->set->GlobalSize().String(), global.String());
}

}  // namespace
}  // namespace qm
