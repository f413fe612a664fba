// Test helpers for the runner's finishing, directory and deletion work: services that record
// what the runner asks for, and a runner over a real folder whose database updates land in a
// buffer.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "model/rwfolder.h"
#include "model/testing.h"

namespace qm::model::testing {

class recordingServices final : public pullerServices {
 public:
  std::optional<FileInfo> CurrentFolderFile(const std::string&, const std::string& name) override {
    std::lock_guard lock(mu);
    if (auto it = local.find(name); it != local.end()) return it->second;
    return std::nullopt;
  }
  std::vector<Availability> availability(const std::string&, const std::string&,
                                         const protocol::Vector&, const BlockInfo&) override {
    return {};
  }
  std::optional<Availability> leastBusy(const std::vector<Availability>& from) override {
    if (from.empty()) return std::nullopt;
    return from.front();
  }
  void using_(const Availability&) override {}
  void done(const Availability&) override {}
  Result<std::vector<uint8_t>> requestGlobal(const DeviceID&, const std::string&,
                                             const std::string&, int64_t, int,
                                             std::span<const uint8_t>, bool) override {
    return std::unexpected(Error("no device"));
  }
  std::pair<std::map<std::string, std::string>, std::vector<std::string>> folderPaths()
      override {
    return {};
  }
  db::BlockFinder* finder() override { return nullptr; }
  void registerProgress(const std::shared_ptr<sharedPullerState>&) override {}
  void deregisterProgress(const std::shared_ptr<sharedPullerState>&) override {
    std::lock_guard lock(mu);
    deregistered++;
  }
  Result<int64_t> diskFreeBytes(const std::string&) override { return int64_t{1} << 40; }
  Error updateLocalsFromPulling(const std::string&, std::vector<FileInfo> files) override {
    std::lock_guard lock(mu);
    batches.push_back(std::move(files));
    return {};
  }
  void publish(events::EventType type, events::Data data) override {
    std::lock_guard lock(mu);
    events.push_back({type, std::move(data)});
  }

  // The payloads of one event type, in order.
  std::vector<events::Data> Of(events::EventType type) {
    std::lock_guard lock(mu);
    std::vector<events::Data> out;
    for (const auto& [t, d] : events) {
      if (t == type) out.push_back(d);
    }
    return out;
  }

  std::mutex mu;
  std::map<std::string, FileInfo> local;
  std::vector<std::pair<events::EventType, events::Data>> events;
  std::vector<std::vector<FileInfo>> batches;
  int deregistered = 0;
};

// A send-receive runner on a fresh folder of a fresh model, with recording services and a
// buffered database-update channel (so the operations under test never wait for an updater).
class rwFolderFixture {
 public:
  explicit rwFolderFixture(
      const std::function<void(config::FolderConfiguration&)>& edit = {},
      std::shared_ptr<versioner::Versioner> ver = nullptr) {
    cfg = fx.Folder("f", config::FolderTypeReadWrite);
    if (edit) edit(cfg);
    fx.Make({cfg});
    rw = std::make_shared<rwFolder>(*fx.m, cfg, std::move(ver), nullptr, svc);
    rw->setDBUpdates(Chan<dbUpdateJob>(4096));
  }
  std::string path(std::string_view name) const { return cfg.Path() + "/" + std::string(name); }
  // The database updates sent so far.
  std::vector<dbUpdateJob> jobs() {
    std::vector<dbUpdateJob> out;
    while (auto j = rw->dbUpdates().TryRecv()) out.push_back(std::move(*j));
    return out;
  }

  ModelFixture fx;
  config::FolderConfiguration cfg;
  std::shared_ptr<recordingServices> svc = std::make_shared<recordingServices>();
  std::shared_ptr<rwFolder> rw;
};

// An index entry with mode 0755 (files and directories alike).
inline FileInfo Entry(std::string name, protocol::FileInfoType type, bool deleted,
                      protocol::Vector v) {
  FileInfo fi;
  fi.Name = std::move(name);
  fi.Type = type;
  fi.Deleted = deleted;
  fi.Permissions = 0755;
  fi.Version = std::move(v);
  return fi;
}

// The local record a scan would make of what is at path now (type, size, modification time
// and permission bits), with version v.
inline FileInfo ScannedRecord(const std::string& name, const std::string& path,
                              protocol::Vector v = {}) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  FileInfo f;
  f.Name = name;
  f.Type = S_ISDIR(st.st_mode)   ? protocol::FileInfoTypeDirectory
           : S_ISLNK(st.st_mode) ? protocol::FileInfoTypeSymlinkFile
                                 : protocol::FileInfoTypeFile;
  f.Size = S_ISREG(st.st_mode) ? st.st_size : 0;
  f.ModifiedS = st.st_mtim.tv_sec;
  f.ModifiedNs = static_cast<int32_t>(st.st_mtim.tv_nsec);
  f.Permissions = st.st_mode & 0777;
  f.Version = std::move(v);
  return f;
}

inline protocol::Vector Vec(std::initializer_list<std::pair<uint64_t, uint64_t>> counters) {
  protocol::Vector v;
  for (auto [id, value] : counters) v.Counters.push_back({protocol::ShortID(id), value});
  return v;
}

}  // namespace qm::model::testing
