// Test pieces of the send-receive runner: fake puller services with devices that serve
// blocks from memory (or corrupt them), and a fixture that runs one file through the
// pipeline with a finisher that only closes states.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "db/set.h"
#include "model/rwfolder.h"
#include "model/rwfolder_fixture.h"
#include "model/testing.h"
#include "scanner/blocks.h"

namespace qm::model::testing {

// Content and Global both use this size, so Content(2) gives 262144 bytes that Global splits into
// exactly two blocks.
inline constexpr int64_t kBlock = 131072;

// Describes a symlink itself, not what it points to. A failed lstat fails the test but still
// returns, with a zeroed struct.
inline struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

inline void SetMtime(const std::string& path, int64_t secs) {
  struct timespec ts[2] = {{secs, 0}, {secs, 0}};
  EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100600
// becomes 0600.
inline uint32_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Copier and puller threads call this at once, so the mutex guards the private logs, which tests
// read through the accessors. The public fields are written by tests without the lock, so they may
// change only while no pipeline thread is running.
class fakePullerServices final : public pullerServices {
 public:
  // Set up by the test before the pipeline runs.
  std::map<std::string, FileInfo> local;
  std::vector<Availability> candidates;
  std::map<std::string, std::string> serve;  // name -> content the devices hold
  std::set<DeviceID> corrupting;
  std::map<std::string, std::string> paths;
  std::vector<std::string> ids;
  // Not owned; the fixture keeps the finder alive.
  db::BlockFinder* blockFinder = nullptr;
  std::optional<int64_t> freeBytes;

  std::optional<FileInfo> CurrentFolderFile(const std::string&, const std::string& name) override {
    std::lock_guard lock(mu_);
    auto it = local.find(name);
    if (it == local.end()) return std::nullopt;
    return it->second;
  }
  std::vector<Availability> availability(const std::string&, const std::string&,
                                         const protocol::Vector&, const BlockInfo&) override {
    std::lock_guard lock(mu_);
    return candidates;
  }
  // The holders handed along are offered as they are (the model filters the connected ones).
  std::vector<Availability> availabilityAmong(const std::string&, const std::string&,
                                              const protocol::Vector&, const BlockInfo&,
                                              const std::vector<DeviceID>& holders) override {
    std::lock_guard lock(mu_);
    handed_.push_back(holders);
    std::vector<Availability> out;
    for (const DeviceID& d : holders) out.push_back({d, false});
    return out;
  }
  // Takes the first entry and ignores the busy counts, so the order of the list decides which
  // device is asked.
  std::optional<Availability> leastBusy(const std::vector<Availability>& from) override {
    if (from.empty()) return std::nullopt;
    return from.front();
  }
  void using_(const Availability& a) override {
    std::lock_guard lock(mu_);
    busy_[a.ID]++;
  }
  void done(const Availability& a) override {
    std::lock_guard lock(mu_);
    busy_[a.ID]--;
  }
  Result<std::vector<uint8_t>> requestGlobal(const DeviceID& device, const std::string&,
                                             const std::string& name, int64_t offset, int size,
                                             std::span<const uint8_t>, bool) override {
    std::lock_guard lock(mu_);
    // Logged before the checks, so requests that fail are counted too.
    requests_.emplace_back(device, offset);
    auto it = serve.find(name);
    // A range may end exactly at the end of the content: with 262144 bytes, offset 131072 and size
    // 131072 pass, while one byte more is an error. Negative values are ruled out before the cast
    // to unsigned.
    if (it == serve.end() || offset < 0 || size < 0 ||
        static_cast<size_t>(offset + size) > it->second.size()) {
      return std::unexpected(Error("no such file"));
    }
    std::vector<uint8_t> data(it->second.begin() + offset, it->second.begin() + offset + size);
    // Flipping the first byte keeps the length right, so only a check of the content can notice
    // the damage.
    if (corrupting.contains(device) && !data.empty()) data[0] ^= 0xff;
    return data;
  }
  std::pair<std::map<std::string, std::string>, std::vector<std::string>> folderPaths()
      override {
    std::lock_guard lock(mu_);
    return {paths, ids};
  }
  db::BlockFinder* finder() override { return blockFinder; }
  void registerProgress(const std::shared_ptr<sharedPullerState>&) override {}
  void deregisterProgress(const std::shared_ptr<sharedPullerState>&) override {}
  Result<int64_t> diskFreeBytes(const std::string&) override {
    if (!freeBytes) return std::unexpected(Error("unknown"));
    return *freeBytes;
  }
  Error updateLocalsFromPulling(const std::string&, std::vector<FileInfo>) override { return {}; }
  void publish(events::EventType type, events::Data data) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(type, std::move(data));
  }

  std::vector<events::Data> Events(events::EventType type) {
    std::lock_guard lock(mu_);
    std::vector<events::Data> out;
    for (const auto& [t, d] : events_) {
      if (t == type) out.push_back(d);
    }
    return out;
  }
  // A multiset keeps repeated requests for one offset, and its sorting hides the order in which
  // the pullers happened to ask.
  std::multiset<int64_t> RequestedOffsets() {
    std::lock_guard lock(mu_);
    std::multiset<int64_t> out;
    for (const auto& r : requests_) out.insert(r.second);
    return out;
  }
  std::map<DeviceID, int> AskedPerDevice() {
    std::lock_guard lock(mu_);
    std::map<DeviceID, int> out;
    for (const auto& r : requests_) out[r.first]++;
    return out;
  }
  // The holders availabilityAmong was given, call by call.
  std::vector<std::vector<DeviceID>> Handed() {
    std::lock_guard lock(mu_);
    return handed_;
  }
  int Busy() {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& [d, b] : busy_) n += b;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<DeviceID, int64_t>> requests_;
  std::map<DeviceID, int> busy_;
  std::vector<std::vector<DeviceID>> handed_;
  std::vector<std::pair<events::EventType, events::Data>> events_;
};

// Archives by moving the file into a directory of its own.
class fakeVersioner final : public versioner::Versioner {
 public:
  explicit fakeVersioner(std::string store) : store_(std::move(store)) {}
  // The path is logged before the move, so a failed attempt shows up as well. The length of the
  // log names the stored file, 1 for the first and 2 for the second, so equal base names do not
  // collide. rename does not cross file systems, so the store must be on the same one as the
  // folder.
  Error Archive(const std::string& path) override {
    archived.push_back(path);
    const std::string to = store_ + "/" + std::to_string(archived.size());
    if (::rename(path.c_str(), to.c_str()) != 0) return Error::PathError("rename", path, errno);
    return {};
  }
  std::vector<std::string> archived;

 private:
  std::string store_;
};

class PipelineTest : public ::testing::Test {
 protected:
  PipelineTest() { Reset(); }

  void Reset(const std::function<void(config::FolderConfiguration&)>& edit = {},
             std::shared_ptr<versioner::Versioner> ver = nullptr) {
    // The runner was built on the model inside fx, so it is let go before that fixture is
    // replaced.
    rw.reset();
    fx = std::make_unique<ModelFixture>();
    cfg = fx->Folder("f", config::FolderTypeReadWrite);
    if (edit) edit(cfg);
    fx->Make({cfg});
    finder = std::make_unique<db::BlockFinder>(fx->db());
    svc = std::make_shared<fakePullerServices>();
    svc->paths = {{"f", cfg.Path()}};
    svc->ids = {"f"};
    svc->blockFinder = finder.get();
    rw = std::make_shared<rwFolder>(*fx->m, cfg, std::move(ver), nullptr, svc);
    rw->setDBUpdates(updates);
    jobs.clear();
  }

  std::string dir(std::string_view name) const { return cfg.Path() + "/" + std::string(name); }

  // Makes the folder known to the fake services only; neither cfg nor the model learns of it.
  std::string OtherFolder(const std::string& id) {
    const std::string path = fx->home() + "/" + id;
    ::mkdir(path.c_str(), 0755);
    svc->paths[id] = path;
    svc->ids.push_back(id);
    return path;
  }
  // Records local files of a folder in the index, so the block finder knows their blocks.
  void Index(const std::string& folder, std::vector<FileInfo> files) {
    auto set = db::NewFileSet(folder, fx->db());
    ASSERT_FALSE(set->Update(protocol::LocalDeviceID, files));
  }

  // n blocks of content no other call returns.
  std::string Content(int n) {
    std::string out(static_cast<size_t>(n) * kBlock, '\0');
    // The counter is raised first, so the state never starts at zero, which the shifts below would
    // keep at zero for good. An odd factor maps different counters to different 64-bit states. The
    // counter survives Reset but starts again with each test, so a test sees the same bytes on
    // every run.
    uint64_t x = ++seed_ * 0x9e3779b97f4a7c15ull;
    for (auto& c : out) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x);
    }
    return out;
  }
  FileInfo Global(const std::string& name, std::string_view content) {
    FileInfo f;
    f.Name = name;
    f.Size = static_cast<int64_t>(content.size());
    f.Permissions = 0644;
    f.ModifiedS = 1700000000;
    // Has no counter 1, so it conflicts with a local version such as {1, 1}; a test that needs a
    // newer version sets its own.
    f.Version.Counters = {{2, 1}};
    auto blocks = scanner::Blocks(content, kBlock, nullptr);
    EXPECT_TRUE(blocks.has_value());
    f.Blocks = *blocks;
    return f;
  }

  // Runs one file through handleFile, one copier and two pullers; the finisher only closes.
  // The state closed (or null when none reached the finisher) and its error.
  std::pair<std::shared_ptr<sharedPullerState>, Error> Pull(
      const FileInfo& f, leftoverTemps* temps = nullptr,
      std::optional<std::vector<DeviceID>> holders = std::nullopt) {
    Chan<copyBlocksState> copyChan;
    Chan<pullBlockState> pullChan;
    Chan<std::shared_ptr<sharedPullerState>> finChan;
    std::shared_ptr<sharedPullerState> closed;
    Error closeErr;
    std::thread copier([&] { rw->copierRoutine(copyChan, pullChan, finChan); });
    std::vector<std::thread> pullers;
    for (int i = 0; i < 2; i++) pullers.emplace_back([&] { rw->pullerRoutine(pullChan, finChan); });
    std::thread finisher([&] {
      while (auto s = finChan.Recv()) {
        // A state can arrive without being closed by this call, so only the one reported as done
        // is kept. The results need no lock because they are read after the join.
        auto [done, err] = (*s)->finalClose();
        if (done) {
          closed = *s;
          closeErr = err;
        }
      }
    });
    rw->handleFile(f, copyChan, temps, std::move(holders));
    // Channels are closed in the order of the flow, each after its senders have ended. The copier
    // sends to both later channels, so it is joined before pullChan closes, and the pullers send
    // to finChan, so both are joined before that closes.
    copyChan.Close();
    copier.join();
    pullChan.Close();
    for (auto& p : pullers) p.join();
    finChan.Close();
    finisher.join();
    while (auto j = updates.TryRecv()) jobs.push_back(std::move(*j));
    return {closed, closeErr};
  }

  // Members are destroyed in reverse order, so rw goes before the services, finder and fixture it
  // was built on.
  std::unique_ptr<ModelFixture> fx;
  config::FolderConfiguration cfg;
  std::unique_ptr<db::BlockFinder> finder;
  std::shared_ptr<fakePullerServices> svc;
  std::shared_ptr<rwFolder> rw;
  // Has room for sends made while nothing receives. Reset clears jobs but not this channel, so it
  // is drained after each run to keep old updates out of the next.
  Chan<dbUpdateJob> updates{1000};
  std::vector<dbUpdateJob> jobs;

 private:
  uint64_t seed_ = 0;
};

}  // namespace qm::model::testing
