// The progress emitter: watches the files being pulled and reports their progress, as a
// DownloadProgress event for the GUI and as DownloadProgress messages (temporary indexes) to the
// devices that asked for them, at most once per interval and only when something changed.
//
//   auto pe = model::NewProgressEmitter(cfg);
//   std::jthread t([pe] { pe->Serve(); });
//   pe->Register(state);    // the copier, once the temporary file is open
//   pe->Deregister(state);  // the finisher
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/wrapper.h"
#include "events/events.h"
#include "protocol/connection.h"
#include "protocol/messages.h"
#include "sync/annotations.h"
#include "util/chan.h"
#include "util/clock.h"
#include "util/supervisor.h"

namespace qm::model {

// What the emitter and the queries may call of a model (the event publisher type).
using eventPublisher = std::function<void(events::EventType type, events::Data data)>;

// The progress of one pull in blocks, and in bytes with the last block counted as half.
struct pullerProgress {
  int Total = 0;
  int Reused = 0;
  int CopiedFromOrigin = 0;
  int CopiedFromElsewhere = 0;
  int Pulled = 0;
  int Pulling = 0;
  int64_t BytesDone = 0;
  int64_t BytesTotal = 0;
  friend bool operator==(const pullerProgress&, const pullerProgress&) = default;
};

// {"total", "reused", "copiedFromOrigin", "copiedFromElsewhere", "pulled", "pulling",
// "bytesDone", "bytesTotal"}
events::Data pullerProgressJSON(const pullerProgress& p);

// What the emitter reads of a running pull; the puller's shared state implements it.
class pullerStateReader {
 public:
  virtual ~pullerStateReader() = default;
  // The file being pulled: its name, type, version and blocks are read.
  virtual const protocol::FileInfo& file() const = 0;
  virtual const std::string& folder() const = 0;
  // When this pull began; tells two pulls of the same file apart.
  virtual Clock::TimePoint created() const = 0;
  virtual pullerProgress Progress() const = 0;
  virtual Clock::TimePoint Updated() const = 0;
  // The block indexes already in the temporary file; the list only grows.
  virtual std::vector<int32_t> Available() const = 0;
  virtual Clock::TimePoint AvailableUpdated() const = 0;
};

class ProgressEmitter : public Service {
 public:
  std::string String() const override { return "ProgressEmitter"; }
  virtual void Register(std::shared_ptr<pullerStateReader> state) { (void)state; }
  virtual void Deregister(const pullerStateReader& state) { (void)state; }
  // The bytes the registered pulls of the folder have completed.
  virtual int64_t BytesCompleted(const std::string& folder) {
    (void)folder;
    return 0;
  }
  // Sends the connection our temporary-file progress for these folders from now on.
  virtual void temporaryIndexSubscribe(std::shared_ptr<protocol::Connection> conn,
                                       const std::vector<std::string>& folders) {
    (void)conn;
    (void)folders;
  }
  // Forgets the connection. Never waits: a hand-over already under way may still reach it,
  // and the connection drops what it gets once closed.
  virtual void temporaryIndexUnsubscribe(const protocol::Connection& conn) { (void)conn; }
  // True while a pull of the folder's file is registered (its temporary file may be served).
  virtual bool pulling(const std::string& folder, const std::string& name) const {
    (void)folder;
    (void)name;
    return false;
  }
};

// Serves until stopped and publishes nothing.
class noopProgressEmitter final : public ProgressEmitter {
 public:
  void Serve() override;
  void Stop() override;

 private:
  Chan<std::monostate> stop_;
  std::once_flag stopped_;
};

// What was announced to one device for one file.
struct sentFolderFileDownloadState {
  std::vector<int32_t> blockIndexes;
  protocol::Vector version;
  Clock::TimePoint updated{};
  Clock::TimePoint created{};
};

// What was announced to one device for one folder.
class sentFolderDownloadState {
 public:
  std::vector<protocol::FileDownloadProgressUpdate> update(
      const std::vector<std::shared_ptr<pullerStateReader>>& pullers);
  void destroy() { files_.clear(); }
  const std::map<std::string, sentFolderFileDownloadState>& files() const { return files_; }

 private:
  std::map<std::string, sentFolderFileDownloadState> files_;
};

// What was announced to one device.
class sentDownloadState {
 public:
  std::vector<protocol::FileDownloadProgressUpdate> update(
      const std::string& folder, const std::vector<std::shared_ptr<pullerStateReader>>& pullers);
  std::vector<std::string> folders() const;
  void cleanup(const std::string& folder);

 private:
  std::map<std::string, sentFolderDownloadState> folderStates_;
};

class progressEmitter final : public ProgressEmitter,
                              public std::enable_shared_from_this<progressEmitter> {
 public:
  progressEmitter(Clock& clock, eventPublisher publish);
  ~progressEmitter() override;

  void Serve() override;
  void Stop() override;
  // "ProgressEmitter@0x..."
  std::string String() const override;

  void Register(std::shared_ptr<pullerStateReader> state) override;
  void Deregister(const pullerStateReader& state) override;
  int64_t BytesCompleted(const std::string& folder) override;
  void temporaryIndexSubscribe(std::shared_ptr<protocol::Connection> conn,
                               const std::vector<std::string>& folders) override;
  void temporaryIndexUnsubscribe(const protocol::Connection& conn) override;
  bool pulling(const std::string& folder, const std::string& name) const override;

  // The interval (ProgressUpdateIntervalS, at least one second) and TempIndexMinBlocks.
  bool CommitConfiguration(const config::Configuration& from, const config::Configuration& to);
  // One look at the registry, as the timer does it.
  void look();

  // Subscribes the emitter to the wrapper (weakly held), unsubscribed when it is destroyed.
  void subscribe(const std::shared_ptr<config::Wrapper>& cfg);

 private:
  struct outgoing {
    std::shared_ptr<protocol::Connection> conn;
    std::string folder;
    std::vector<protocol::FileDownloadProgressUpdate> updates;
  };
  void armLocked(Clock::Duration d);
  void sendDownloadProgressEventLocked();
  std::vector<outgoing> sendDownloadProgressMessagesLocked();

  Clock& clock_;
  const eventPublisher publish_;
  // Never held while a message is handed to a connection: that may write to a slow peer.
  mutable std::mutex mut_;
  std::map<std::string, std::shared_ptr<pullerStateReader>> registry_;  // guarded by mut_
  Clock::Duration interval_ = std::chrono::seconds(1);                   // guarded by mut_
  int minBlocks_ = 10;                                                    // guarded by mut_
  std::map<protocol::DeviceID, sentDownloadState> sentDownloadStates_;    // guarded by mut_
  // The subscribed connections of each folder, held until unsubscribed.
  std::map<std::string, std::vector<std::shared_ptr<protocol::Connection>>>
      connections_;                                                       // guarded by mut_
  std::optional<Clock::FuncId> timer_;                                    // guarded by mut_
  // What the last look saw.
  Clock::TimePoint lastUpdate_{};
  size_t lastCount_ = 0;
  Chan<std::monostate> tick_{1};
  Chan<std::monostate> stop_;
  std::once_flag stopped_;
  std::shared_ptr<config::Wrapper> cfg_;
  std::shared_ptr<config::Committer> subscription_;
};

// connections without every entry equal to conn, order kept.
std::vector<std::shared_ptr<protocol::Connection>> connsWithout(
    const std::vector<std::shared_ptr<protocol::Connection>>& conns,
    const protocol::Connection* conn);

// Made with the wrapper's current configuration and subscribed to it; the timer fires after
// 1 ms. clock and publish default to the process-wide ones.
std::shared_ptr<ProgressEmitter> NewProgressEmitter(const std::shared_ptr<config::Wrapper>& cfg,
                                                    Clock* clock = nullptr,
                                                    eventPublisher publish = {});

}  // namespace qm::model
