// Shared pieces of the package's tests: a model over a temporary home with its own event bus
// and a fake clock, folders made on disk, and the events and log lines collected.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/wrapper.h"
#include "db/instance.h"
#include "events/events.h"
#include "logger/logger.h"
#include "model/model.h"
#include "model/testpeer.h"
#include "testing/files.h"
#include "testing/tempdir.h"
#include "util/clock.h"

namespace qm::model {

namespace testing {

inline protocol::DeviceID ID(uint8_t b) {
  std::array<uint8_t, 32> bytes;
  bytes.fill(b);
  return protocol::DeviceID(bytes);
}

// Every event published through its publisher, recorded as it is published.
class EventRecorder {
 public:
  struct Recorded {
    events::EventType type;
    events::Data data;
  };
  eventPublisher publisher() {
    return [this](events::EventType t, events::Data d) {
      std::function<void(events::EventType)> hook;
      {
        std::lock_guard lock(mu_);
        events_.push_back({t, std::move(d)});
        hook = on_publish_;
      }
      if (hook) hook(t);
    };
  }
  // Runs fn on the publishing thread after each event is recorded, so a test can act at a
  // known point of the work that publishes.
  void OnPublish(std::function<void(events::EventType)> fn) {
    std::lock_guard lock(mu_);
    on_publish_ = std::move(fn);
  }
  size_t Mark() {
    std::lock_guard lock(mu_);
    return events_.size();
  }
  // The payloads of the events of type t recorded since the mark.
  std::vector<events::Data> Of(events::EventType t, size_t mark = 0) {
    std::lock_guard lock(mu_);
    std::vector<events::Data> out;
    for (size_t i = mark; i < events_.size(); i++) {
      if (events_[i].type == t) out.push_back(events_[i].data);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<Recorded> events_;
  std::function<void(events::EventType)> on_publish_;
};

// The process's log messages of info level and above, as their texts.
class LogLines {
 public:
  static LogLines& Get() {
    static LogLines* lines = [] {
      auto* l = new LogLines;
      logger::DefaultLogger().AddHandler(logger::LevelInfo,
                                         [l](logger::LogLevel, const std::string& msg) {
                                           std::lock_guard lock(l->mu_);
                                           l->lines_.push_back(msg);
                                         });
      return l;
    }();
    return *lines;
  }
  size_t Mark() {
    std::lock_guard lock(mu_);
    return lines_.size();
  }
  // The lines logged since the mark that contain text.
  std::vector<std::string> Since(size_t mark, std::string_view text) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (size_t i = mark; i < lines_.size(); i++) {
      if (lines_[i].find(text) != std::string::npos) out.push_back(lines_[i]);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

inline void MakeFile(const std::string& path, std::string_view content) {
  ::qm::testing::WriteFile(path, content);
}

inline std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A model over a temporary home: its configuration holds the given folders, its store is a
// fresh LevelDB, its timers run on a fake clock and its events go to a bus of its own.
class ModelFixture {
 public:
  ModelFixture() {
    auto db = db::Open(home_.Join("index-v0.14.0.db"));
    if (!db) throw std::runtime_error(db.error().message());
    db_ = *db;
  }

  // Makes the configuration with the folders (edit may change it further) and the model.
  void Make(std::vector<config::FolderConfiguration> folders = {},
            std::function<void(config::Configuration&)> edit = {}) {
    config::Configuration cfg = config::New(own);
    cfg.Folders = std::move(folders);
    cfg.Options.MinHomeDiskFreePct = 1;
    if (edit) edit(cfg);
    if (Error err = cfg.prepare(own)) throw std::runtime_error(err.message());
    cfg_ = config::Wrap(home_.Join("config.xml"), cfg);
    ModelOptions opts;
    opts.clock = &clock;
    opts.publish = events.publisher();
    opts.diskFreePct = [this](std::string_view) -> Result<double> { return freePct.load(); };
    opts.deadlockReport = deadlockReport;
    opts.locks = locks;
    m = NewModel(cfg_, own, "own", "quillmere", "v0.0.0-test", db_, protectedFiles,
                 std::move(opts));
  }
  ~ModelFixture() {
    StopServing();
    if (cfg_) cfg_->Stop();
    m.reset();
  }

  // Adds and starts every configured folder, then serves the model.
  void StartAll() {
    for (const auto& f : cfg_->RawCopy().Folders) {
      m->AddFolder(f);
      m->StartFolder(f.ID);
    }
    Serve();
  }
  void Serve() {
    serving_ = std::jthread([this] { m->Serve(); });
  }
  void StopServing() {
    if (!serving_.joinable()) return;
    m->Stop();
    serving_.join();
  }

  // A folder directory under the home with its marker.
  config::FolderConfiguration Folder(const std::string& id, config::FolderType type) {
    const std::string path = home_.Join(id);
    ::mkdir(path.c_str(), 0755);
    MakeFile(path + "/.qmfolder", "");
    auto f = config::NewFolderConfiguration(id, path);
    f.Type = type;
    f.Label = "Label " + id;
    f.Devices.push_back({own, {}});
    return f;
  }

  const std::shared_ptr<config::Wrapper>& cfg() { return cfg_; }
  const std::shared_ptr<db::Instance>& db() { return db_; }
  std::string home() const { return home_.path(); }

  static inline const protocol::DeviceID own = ID(1);
  FakeClock clock;
  EventRecorder events;
  std::atomic<double> freePct{50};
  std::shared_ptr<Model> m;
  std::vector<std::string> protectedFiles;
  deadlockDetector::Report deadlockReport;
  const sync::Options* locks = nullptr;  // the process's lock kind when unset

 private:
  ::qm::testing::TempDir home_{"qmmodel"};
  std::shared_ptr<db::Instance> db_;
  std::shared_ptr<config::Wrapper> cfg_;
  std::jthread serving_;
};

}  // namespace testing
}  // namespace qm::model
