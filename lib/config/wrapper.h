// The one live configuration of the process.
//
// Readers get copies or shared read-only views; writers never edit the live record. A change
// is made on a copy and offered to Replace (or one of the setters): the copy is cleaned, every
// subscriber may veto it (VerifyConfiguration, in subscription order, under the wrapper's
// lock), then it is installed and every subscriber applies it (CommitConfiguration) on a task
// of its own that the caller does not wait for. Each subscriber applies committed changes one
// at a time, in the order they were made. Saving to disk is a separate step (Save).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "events/events.h"
#include "sync/basic_mutex.h"
#include "sync/sync.h"

namespace qm::config {

// A configuration consumer.
class Committer {
 public:
  virtual ~Committer() = default;
  // Applies an accepted change; false means it takes full effect only after a restart. Runs on
  // a task of its own and may call the wrapper.
  virtual bool CommitConfiguration(const Configuration& from, const Configuration& to) = 0;
  // The subscriber's name for log lines.
  virtual std::string String() const = 0;
  // No error accepts the change. Runs with the wrapper's lock held: it must not call the
  // wrapper.
  virtual Error VerifyConfiguration(const Configuration& from, const Configuration& to) = 0;
};

// Shared read-only views, built once per installed configuration.
using DeviceMap = std::map<protocol::DeviceID, DeviceConfiguration>;
using FolderMap = std::map<std::string, FolderConfiguration>;

namespace detail {
class CommitQueue;
}

class Wrapper {
 public:
  // Holds cfg, which must be prepared already, and its file path.
  // ConfigSaved is published on bus, the process-wide bus unless the caller gives another.
  Wrapper(std::string path, Configuration cfg, events::Logger& bus = events::Default());
  // Waits for the commits still queued.
  ~Wrapper();
  Wrapper(const Wrapper&) = delete;
  Wrapper& operator=(const Wrapper&) = delete;

  const std::string& ConfigPath() const { return path_; }
  // Ends the wrapper's use: waits until every queued commit has run. Getters, setters and Save
  // keep working afterwards.
  void Stop();

  // The same committer may be subscribed twice; Unsubscribe removes its first entry.
  void Subscribe(std::shared_ptr<Committer> committer);
  void Unsubscribe(const Committer* committer);

  // A deep copy the caller owns.
  Configuration RawCopy() const;
  // The same map object for every caller until the next change; never to be changed.
  std::shared_ptr<const DeviceMap> Devices() const;
  std::shared_ptr<const FolderMap> Folders() const;
  // The first device with that ID.
  std::optional<DeviceConfiguration> Device(const protocol::DeviceID& id) const;
  bool IgnoredDevice(const protocol::DeviceID& id) const;
  OptionsConfiguration Options() const;
  GUIConfiguration GUI() const;
  // The listen addresses with "default" expanded; trimmed, unique, sorted.
  std::vector<std::string> ListenAddresses() const;
  // The announce servers with "default", "default-v4" and "default-v6" expanded; trimmed,
  // unique, sorted.
  std::vector<std::string> GlobalDiscoveryServers() const;
  // True once any commit answered that a restart is needed; never cleared.
  bool RequiresRestart() const { return requires_restart_->load() != 0; }

  // Each runs the replace sequence and returns its error: the clean-up's or the first veto.
  Error Replace(Configuration cfg);
  Error SetDevice(const DeviceConfiguration& device);
  // Nothing happens (and no subscriber is asked) when no device has the ID.
  Error RemoveDevice(const protocol::DeviceID& id);
  Error SetFolder(const FolderConfiguration& folder);
  Error SetOptions(const OptionsConfiguration& options);
  Error SetGUI(const GUIConfiguration& gui);

  // Writes the current configuration to the path atomically (mode 0600) and publishes
  // ConfigSaved. Saves are serialised, so the file never ends older than the last save.
  Error Save();

 private:
  Error replaceLocked(Configuration to) REQUIRES(*mut_);
  std::shared_ptr<detail::CommitQueue> queueLocked(const std::shared_ptr<Committer>& c)
      REQUIRES(*mut_);

  const std::string path_;
  events::Logger& bus_;
  const std::unique_ptr<sync::Mutex> mut_;
  // Replaced as a whole, never edited.
  std::shared_ptr<const Configuration> cfg_ GUARDED_BY(*mut_);
  mutable std::shared_ptr<const DeviceMap> device_map_ GUARDED_BY(*mut_);
  mutable std::shared_ptr<const FolderMap> folder_map_ GUARDED_BY(*mut_);
  std::vector<std::shared_ptr<Committer>> subs_ GUARDED_BY(*mut_);
  std::map<const Committer*, std::shared_ptr<detail::CommitQueue>> queues_ GUARDED_BY(*mut_);
  const std::shared_ptr<std::atomic<uint32_t>> requires_restart_;
  // Held from the snapshot to the rename, taken before mut_.
  sync::BasicMutex save_mu_ ACQUIRED_BEFORE(*mut_);
};

// A wrapper over a prepared record and its file path, without subscribers.
std::shared_ptr<Wrapper> Wrap(std::string path, Configuration cfg,
                              events::Logger& bus = events::Default());
// Reads the file at path with ReadXML and wraps it. A missing file gives an error for which
// IsNotExist holds.
Result<std::shared_ptr<Wrapper>> Load(const std::string& path, const protocol::DeviceID& own,
                                      events::Logger& bus = events::Default());

}  // namespace qm::config
