/*
 * Holds the live configuration as one immutable shared record and swaps it whole when a change is
 * accepted. A setter copies the record, edits the copy and hands it to replaceLocked, which cleans
 * it, asks the subscribers, installs it and queues one commit per subscription. CommitQueue runs
 * those commits on worker threads, so a change returns before it has been applied. The record, the
 * cached maps, the subscriptions and the queues share one lock, which is not held while a commit
 * runs or a file is written.
 */
#include "config/wrapper.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <sstream>
#include <thread>

#include "config/logging.h"
#include "events/events.h"
#include "osutil/atomic.h"
#include "util/unique_fd.h"
#include "util/utils.h"

namespace qm::config {

namespace detail {

// Runs one subscriber's commits one at a time, in the order they were queued, on a task that
// exists while there is work. The caller of Push never waits for a commit.
class CommitQueue {
 public:
  ~CommitQueue() { Drain(); }

  // While running_ is true the current worker is sure to pick up the new task, because Run finds
  // the queue empty and clears the flag in one locked step. Only when it is false is a new thread
  // needed.
  void Push(std::function<void()> task) EXCLUDES(mu_) {
    sync::BasicLock lock(mu_);
    tasks_.push_back(std::move(task));
    if (running_) return;
    running_ = true;
    // The previous worker has left its loop (running_ was false); joining only reaps it.
    if (worker_.joinable()) worker_.join();
    worker_ = std::jthread([this] { Run(); });
  }

  // Waits until every queued commit has run.
  void Drain() EXCLUDES(mu_) {
    sync::BasicLock lock(mu_);
    lock.Wait(idle_, [&]() REQUIRES(mu_) { return !running_; });
    // Moving the thread out under the lock leaves worker_ empty, so of several callers draining at
    // once only one joins it.
    std::jthread done = std::move(worker_);
    lock.Unlock();
    if (done.joinable()) done.join();
  }

 private:
  void Run() EXCLUDES(mu_) {
    for (;;) {
      std::function<void()> task;
      {
        sync::BasicLock lock(mu_);
        if (tasks_.empty()) {
          running_ = false;
          idle_.notify_all();
          return;
        }
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      // Runs without mu_, so a commit that changes the configuration again can push to this same
      // queue without deadlock.
      task();
    }
  }

  sync::BasicMutex mu_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mu_);
  // True from the Push that starts a worker until that worker finds the queue empty, so false
  // means that no task is queued or running.
  bool running_ GUARDED_BY(mu_) = false;
  std::jthread worker_ GUARDED_BY(mu_);
};

}  // namespace detail

// Stores cfg as it is: neither clean() nor a subscriber sees it until a later change goes through
// replaceLocked.
Wrapper::Wrapper(std::string path, Configuration cfg, events::Logger& bus)
    : path_(std::move(path)),
      bus_(bus),
      mut_(sync::NewMutex()),
      cfg_(std::make_shared<const Configuration>(std::move(cfg))),
      requires_restart_(std::make_shared<std::atomic<uint32_t>>(0)) {}

Wrapper::~Wrapper() { Stop(); }

std::shared_ptr<Wrapper> Wrap(std::string path, Configuration cfg, events::Logger& bus) {
  return std::make_shared<Wrapper>(std::move(path), std::move(cfg), bus);
}

Result<std::shared_ptr<Wrapper>> Load(const std::string& path, const protocol::DeviceID& own,
                                      events::Logger& bus) {
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Unexpected(Error::PathError("open", path, errno));
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    // A signal may interrupt the read before any byte has arrived; nothing is lost, so it is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Unexpected(Error::PathError("read", path, errno));
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  fd.Reset();
  std::istringstream in(std::move(data));
  auto cfg = ReadXML(in, own);
  if (!cfg) return Unexpected(cfg.error());
  return Wrap(path, std::move(*cfg), bus);
}

void Wrapper::Stop() {
  std::vector<std::shared_ptr<detail::CommitQueue>> queues;
  {
    sync::MutexLock lock(*mut_);
    for (const auto& [_, q] : queues_) queues.push_back(q);
  }
  // Outside the lock: a commit still running may call the wrapper.
  for (const auto& q : queues) q->Drain();
}

void Wrapper::Subscribe(std::shared_ptr<Committer> committer) {
  sync::MutexLock lock(*mut_);
  subs_.push_back(std::move(committer));
}

// Matches by address, and an unknown pointer changes nothing. Commits already queued hold their
// own reference to the subscriber and still run.
void Wrapper::Unsubscribe(const Committer* committer) {
  sync::MutexLock lock(*mut_);
  auto it = std::find_if(subs_.begin(), subs_.end(),
                         [&](const std::shared_ptr<Committer>& c) { return c.get() == committer; });
  if (it != subs_.end()) subs_.erase(it);
}

Configuration Wrapper::RawCopy() const {
  sync::MutexLock lock(*mut_);
  return cfg_->Copy();
}

// Built on the first call after a change, then the same pointer is returned until replaceLocked
// drops it. Should an ID occur twice, the later entry wins here, while Device returns the first.
std::shared_ptr<const DeviceMap> Wrapper::Devices() const {
  sync::MutexLock lock(*mut_);
  if (!device_map_) {
    auto m = std::make_shared<DeviceMap>();
    for (const auto& d : cfg_->Devices) (*m)[d.DeviceID] = d;
    device_map_ = std::move(m);
  }
  return device_map_;
}

std::shared_ptr<const FolderMap> Wrapper::Folders() const {
  sync::MutexLock lock(*mut_);
  if (!folder_map_) {
    auto m = std::make_shared<FolderMap>();
    for (const auto& f : cfg_->Folders) (*m)[f.ID] = f;
    folder_map_ = std::move(m);
  }
  return folder_map_;
}

std::optional<DeviceConfiguration> Wrapper::Device(const protocol::DeviceID& id) const {
  sync::MutexLock lock(*mut_);
  for (const auto& d : cfg_->Devices) {
    if (d.DeviceID == id) return d;
  }
  return std::nullopt;
}

bool Wrapper::IgnoredDevice(const protocol::DeviceID& id) const {
  sync::MutexLock lock(*mut_);
  const auto& ignored = cfg_->IgnoredDevices;
  return std::find(ignored.begin(), ignored.end(), id) != ignored.end();
}

OptionsConfiguration Wrapper::Options() const {
  sync::MutexLock lock(*mut_);
  return cfg_->Options;
}

GUIConfiguration Wrapper::GUI() const {
  sync::MutexLock lock(*mut_);
  return cfg_->GUI;
}

namespace {

// Replaces each entry that exactly equals a key of names by that key's whole list and keeps other
// entries. Overlaps collapse in UniqueStrings: "default-v4" next to "default" adds nothing when
// the second list contains the first. An unset list gives an empty result.
std::vector<std::string> Expand(
    const std::optional<std::vector<std::string>>& list,
    const std::map<std::string, const std::vector<std::string>*>& names) {
  std::vector<std::string> out;
  if (!list) return out;
  for (const auto& entry : *list) {
    auto it = names.find(entry);
    if (it == names.end()) {
      out.push_back(entry);
    } else {
      out.insert(out.end(), it->second->begin(), it->second->end());
    }
  }
  return UniqueStrings(out);
}

}  // namespace

std::vector<std::string> Wrapper::ListenAddresses() const {
  sync::MutexLock lock(*mut_);
  return Expand(cfg_->Options.ListenAddresses, {{"default", &DefaultListenAddresses}});
}

std::vector<std::string> Wrapper::GlobalDiscoveryServers() const {
  sync::MutexLock lock(*mut_);
  return Expand(cfg_->Options.GlobalAnnServers, {{"default", &DefaultDiscoveryServers},
                                                 {"default-v4", &DefaultDiscoveryServersV4},
                                                 {"default-v6", &DefaultDiscoveryServersV6}});
}

// Keyed by address, so a committer subscribed twice has one queue and its commits never overlap.
// Entries stay after Unsubscribe, which lets Stop wait for what was still queued.
std::shared_ptr<detail::CommitQueue> Wrapper::queueLocked(const std::shared_ptr<Committer>& c) {
  auto& q = queues_[c.get()];
  if (!q) q = std::make_shared<detail::CommitQueue>();
  return q;
}

// Either every step up to the install succeeds or the live record stays untouched, since all
// checks work on the private copy.
Error Wrapper::replaceLocked(Configuration to) {
  std::shared_ptr<const Configuration> from = cfg_;
  // Cleaning comes before the vetoes so that subscribers judge the very record that would be
  // installed.
  if (Error err = to.clean()) return err;

  for (const auto& sub : subs_) {
    l().Debugln(sub->String(), "verifying configuration");
    if (Error err = sub->VerifyConfiguration(*from, to)) {
      l().Debugln(sub->String(), "rejected config:", err);
      return err;
    }
  }

  auto installed = std::make_shared<const Configuration>(std::move(to));
  cfg_ = installed;
  // Only the wrapper's references are dropped; a reader holding an earlier map keeps it intact.
  device_map_.reset();
  folder_map_.reset();

  // The records handed to the commits are immutable snapshots, so no commit can see another
  // change's records or alter the live one.
  for (const auto& sub : subs_) {
    // The task captures shared pointers and not the wrapper, so the subscriber, both records and
    // the flag live until it has run. Pushing under the wrapper's lock makes the queue order equal
    // the order of the changes.
    queueLocked(sub)->Push([sub, from, installed, flag = requires_restart_] {
      l().Debugln(sub->String(), "committing configuration");
      if (!sub->CommitConfiguration(*from, *installed)) {
        l().Debugln(sub->String(), "requires restart");
        flag->store(1);
      }
    });
  }
  return {};
}

Error Wrapper::Replace(Configuration cfg) {
  sync::MutexLock lock(*mut_);
  return replaceLocked(std::move(cfg));
}

// The copy, the edit and the install happen under one hold of the lock; otherwise two setters
// could start from the same record and the second would undo the first.
Error Wrapper::SetDevice(const DeviceConfiguration& device) {
  sync::MutexLock lock(*mut_);
  Configuration to = cfg_->Copy();
  auto it = std::find_if(to.Devices.begin(), to.Devices.end(), [&](const DeviceConfiguration& d) {
    return d.DeviceID == device.DeviceID;
  });
  if (it != to.Devices.end()) {
    *it = device;
  } else {
    to.Devices.push_back(device);
  }
  return replaceLocked(std::move(to));
}

Error Wrapper::RemoveDevice(const protocol::DeviceID& id) {
  sync::MutexLock lock(*mut_);
  Configuration to = cfg_->Copy();
  auto it = std::find_if(to.Devices.begin(), to.Devices.end(),
                         [&](const DeviceConfiguration& d) { return d.DeviceID == id; });
  if (it == to.Devices.end()) return {};
  to.Devices.erase(it);
  return replaceLocked(std::move(to));
}

Error Wrapper::SetFolder(const FolderConfiguration& folder) {
  sync::MutexLock lock(*mut_);
  Configuration to = cfg_->Copy();
  auto it = std::find_if(to.Folders.begin(), to.Folders.end(),
                         [&](const FolderConfiguration& f) { return f.ID == folder.ID; });
  if (it != to.Folders.end()) {
    *it = folder;
  } else {
    to.Folders.push_back(folder);
  }
  return replaceLocked(std::move(to));
}

Error Wrapper::SetOptions(const OptionsConfiguration& options) {
  sync::MutexLock lock(*mut_);
  Configuration to = cfg_->Copy();
  to.Options = options;
  return replaceLocked(std::move(to));
}

Error Wrapper::SetGUI(const GUIConfiguration& gui) {
  sync::MutexLock lock(*mut_);
  Configuration to = cfg_->Copy();
  to.GUI = gui;
  return replaceLocked(std::move(to));
}

// The wrapper's lock is held only for the snapshot, so disk work does not block readers. Without
// save_mu_, one save could snapshot value 1, another write value 2, and the first then put its
// older file on top.
Error Wrapper::Save() {
  sync::BasicLock save(save_mu_);
  std::shared_ptr<const Configuration> snapshot;
  {
    sync::MutexLock lock(*mut_);
    snapshot = cfg_;
  }
  auto w = osutil::CreateAtomic(path_, 0600);
  if (!w) {
    l().Debugln("CreateAtomic:", w.error());
    return w.error();
  }
  if (Error err = w->Write(snapshot->MarshalXML()).second) {
    // Dropping the writer removes its temporary file and leaves the old file as it was.
    l().Debugln("WriteXML:", err);
    return err;
  }
  if (Error err = w->Close()) {
    l().Debugln("Close:", err);
    return err;
  }
  // Reached only after Close has succeeded, so a failed save announces nothing.
  bus_.Log(events::ConfigSaved, ToJSON(*snapshot));
  return {};
}

}  // namespace qm::config
