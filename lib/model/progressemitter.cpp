/*
 * Turns the registry of running pulls into one progress event covering all of them and, for
 * subscribed devices, into messages holding just what changed since the last announcement. Serve
 * waits for a tick and calls look, which compares the registry with what it saw last time,
 * publishes the event and builds the messages under mut_, then sends them after releasing it. The
 * timer fires once per arming: look re-arms it while pulls remain, and Register arms it when the
 * registry was empty. What a device was told is kept in sentDownloadStates_, and the difference
 * from it decides between Append and Forget.
 */
#include "model/progressemitter.h"

#include <algorithm>
#include <set>

#include "model/model.h"
#include "util/format.h"

namespace qm::model {

events::Data pullerProgressJSON(const pullerProgress& p) {
  return events::Data{{"total", p.Total},
                      {"reused", p.Reused},
                      {"copiedFromOrigin", p.CopiedFromOrigin},
                      {"copiedFromElsewhere", p.CopiedFromElsewhere},
                      {"pulled", p.Pulled},
                      {"pulling", p.Pulling},
                      {"bytesDone", p.BytesDone},
                      {"bytesTotal", p.BytesTotal}};
}

// Blocks until Stop closes the channel; nothing is ever sent on it.
void noopProgressEmitter::Serve() { stop_.Recv(); }

void noopProgressEmitter::Stop() {
  // Guarded so that a second Stop does not close the channel again.
  std::call_once(stopped_, [this] { stop_.Close(); });
}

// --- what was announced ---

std::vector<protocol::FileDownloadProgressUpdate> sentFolderDownloadState::update(
    const std::vector<std::shared_ptr<pullerStateReader>>& pullers) {
  using protocol::FileDownloadProgressUpdate;
  // First walks the current pulls, announcing new blocks, then walks files_ for those no longer
  // pulled. files_ is updated along the way as if the result had been delivered, so the caller has
  // to send what it gets.
  std::vector<FileDownloadProgressUpdate> out;
  std::set<std::string> seen;
  for (const auto& p : pullers) {
    const FileInfo& f = p->file();
    // Noted before any of the skips below, so a pull with nothing new is not taken for a finished
    // one in the second pass.
    seen.insert(f.Name);
    const std::vector<int32_t> available = p->Available();
    const Clock::TimePoint updated = p->AvailableUpdated();
    const Clock::TimePoint created = p->created();
    auto it = files_.find(f.Name);
    if (it == files_.end()) {
      // No record is made until there is a block to announce, so a pull that ends before that
      // causes no Forget either.
      if (available.empty()) continue;
      files_[f.Name] = {available, f.Version, updated, created};
      out.push_back({protocol::UpdateTypeAppend, f.Name, f.Version, available});
      continue;
    }
    sentFolderFileDownloadState& rec = it->second;
    // Same version and same time of change: the device already knows everything.
    if (rec.updated == updated && rec.version.Equal(f.Version)) continue;
    // Still the same pull, so only the tail of the list is new. With {0, 1} announced and {0, 1,
    // 4} available, the first two entries are skipped and {4} is appended. This depends on the
    // list growing at its end; a reordered list would announce the wrong blocks.
    if (rec.version.Equal(f.Version) && rec.created == created) {
      std::vector<int32_t> added;
      if (available.size() > rec.blockIndexes.size()) {
        added.assign(available.begin() + static_cast<ptrdiff_t>(rec.blockIndexes.size()),
                     available.end());
      }
      rec.blockIndexes.insert(rec.blockIndexes.end(), added.begin(), added.end());
      // Moved forward even when no block was added, so the next call can stop at the quick check
      // above.
      rec.updated = updated;
      if (!added.empty()) {
        out.push_back({protocol::UpdateTypeAppend, f.Name, rec.version, std::move(added)});
      }
      continue;
    }
    // pulled anew: what was announced for the old pull no longer holds
    out.push_back({protocol::UpdateTypeForget, f.Name, rec.version, {}});
    // Follows the Forget in the same list and carries the whole block list, not a difference. If
    // {0, 1} was announced and the new pull has {0}, the device drops the old entry and then
    // learns {0}.
    out.push_back({protocol::UpdateTypeAppend, f.Name, f.Version, available});
    rec = {available, f.Version, updated, created};
  }
  // Files announced earlier that are no longer among the pulls, whether finished, given up or
  // filtered out by the caller, are withdrawn with the version they were announced under.
  for (auto it = files_.begin(); it != files_.end();) {
    if (seen.contains(it->first)) {
      ++it;
      continue;
    }
    out.push_back({protocol::UpdateTypeForget, it->first, it->second.version, {}});
    it = files_.erase(it);
  }
  return out;
}

std::vector<protocol::FileDownloadProgressUpdate> sentDownloadState::update(
    const std::string& folder, const std::vector<std::shared_ptr<pullerStateReader>>& pullers) {
  // Creates the folder's state on first use, even for an empty list of pulls, so folders() names
  // it from then on.
  return folderStates_[folder].update(pullers);
}

std::vector<std::string> sentDownloadState::folders() const {
  std::vector<std::string> out;
  for (const auto& [folder, state] : folderStates_) out.push_back(folder);
  return out;
}

void sentDownloadState::cleanup(const std::string& folder) {
  auto it = folderStates_.find(folder);
  if (it == folderStates_.end()) return;
  // Discards the record without producing Forget updates; the device is not told.
  it->second.destroy();
  folderStates_.erase(it);
}

std::vector<std::shared_ptr<protocol::Connection>> connsWithout(
    const std::vector<std::shared_ptr<protocol::Connection>>& conns,
    const protocol::Connection* conn) {
  std::vector<std::shared_ptr<protocol::Connection>> out;
  for (const auto& c : conns) {
    // Compares addresses, so another connection to the same device stays in the list.
    if (c.get() != conn) out.push_back(c);
  }
  return out;
}

// --- the emitter ---

namespace {

// Forwards configuration commits to an emitter that may be gone.
class emitterCommitter final : public config::Committer {
 public:
  // Holds a weak reference, so a subscription does not keep the emitter alive. Once the emitter is
  // gone, commits are accepted without effect.
  explicit emitterCommitter(std::weak_ptr<progressEmitter> pe) : pe_(std::move(pe)) {}
  bool CommitConfiguration(const config::Configuration& from,
                           const config::Configuration& to) override {
    auto pe = pe_.lock();
    return pe ? pe->CommitConfiguration(from, to) : true;
  }
  std::string String() const override {
    auto pe = pe_.lock();
    return pe ? pe->String() : "ProgressEmitter";
  }
  Error VerifyConfiguration(const config::Configuration&, const config::Configuration&) override {
    return {};
  }

 private:
  std::weak_ptr<progressEmitter> pe_;
};

std::string registryKey(const std::string& folder, const std::string& name) {
  return folder + "/" + name;
}

}  // namespace

// Arms the first tick before any pull is registered. A look that finds the registry empty does not
// re-arm. The clock is kept by reference and must outlive the emitter.
progressEmitter::progressEmitter(Clock& clock, eventPublisher publish)
    : clock_(clock), publish_(std::move(publish)) {
  std::lock_guard lock(mut_);
  armLocked(std::chrono::milliseconds(1));
}

progressEmitter::~progressEmitter() {
  // cfg_ is set whenever subscription_ is, so it needs no check of its own.
  if (subscription_) cfg_->Unsubscribe(subscription_.get());
  std::lock_guard lock(mut_);
  if (timer_) clock_.Cancel(*timer_);
}

void progressEmitter::subscribe(const std::shared_ptr<config::Wrapper>& cfg) {
  cfg_ = cfg;
  // weak_from_this yields a usable reference only once a shared_ptr owns the emitter, so this
  // cannot be done from the constructor.
  subscription_ = std::make_shared<emitterCommitter>(weak_from_this());
  cfg->Subscribe(subscription_);
}

std::string progressEmitter::String() const {
  return Sprintf("ProgressEmitter@%s", fmt::format("{}", fmt::ptr(this)));
}

void progressEmitter::armLocked(Clock::Duration d) {
  // Replaces a pending timer, so at most one is outstanding.
  if (timer_) clock_.Cancel(*timer_);
  // The callback captures the channel, not the emitter, and never blocks: if a tick is already
  // waiting in the one-place buffer, the new one is dropped and a single look serves for both.
  timer_ = clock_.AfterFunc(d, [tick = tick_] { tick.TrySend(std::monostate{}); });
}

void progressEmitter::Serve() {
  for (;;) {
    bool stop = false;
    Select({
        Recv(stop_, [&](auto) { stop = true; }),
        Recv(tick_, [&](auto) {}),
    });
    if (stop) {
      l().Debugln("progress emitter: stopping");
      return;
    }
    look();
  }
}

void progressEmitter::Stop() {
  std::call_once(stopped_, [this] { stop_.Close(); });
}

void progressEmitter::look() {
  std::vector<outgoing> messages;
  {
    std::lock_guard lock(mut_);
    // This look answers the timer that fired, so its ID is forgotten before a new one may be
    // armed.
    timer_.reset();
    l().Debugln("progress emitter: timer - looking after", registry_.size());
    Clock::TimePoint newest = lastUpdate_;
    for (const auto& [key, state] : registry_) newest = std::max(newest, state->Updated());
    // The time alone would miss a pull that ended: going from two pulls to one leaves newest
    // unchanged, but the count differs and the change is reported. Starting newest at lastUpdate_
    // keeps it from going backwards when the most recently updated pull leaves.
    if (newest == lastUpdate_ && registry_.size() == lastCount_) {
      l().Debugln("progress emitter: nothing new");
    } else {
      lastUpdate_ = newest;
      lastCount_ = registry_.size();
      sendDownloadProgressEventLocked();
      if (!connections_.empty()) messages = sendDownloadProgressMessagesLocked();
    }
    // With the last pull gone the timer rests until Register arms it again. The look that first
    // sees the empty registry still reports it, as the count has changed.
    if (!registry_.empty()) armLocked(interval_);
  }
  // Handed over with no lock held, in the order built (looks run one at a time, on the
  // emitter's task): a slow connection holds up no registration and no disconnection.
  for (auto& m : messages) m.conn->DownloadProgress(m.folder, std::move(m.updates));
}

void progressEmitter::sendDownloadProgressEventLocked() {
  events::Data data = events::Data::object();
  for (const auto& [key, state] : registry_) {
    // Grouped by folder and then by file name; an empty registry gives an empty object.
    data[state->folder()][state->file().Name] = pullerProgressJSON(state->Progress());
  }
  if (shouldDebug()) l().Debugf("progress emitter: emitting %v", data.dump());
  // Called with mut_ held, so the publisher must not call back into the emitter's locking methods.
  if (publish_) publish_(events::DownloadProgress, std::move(data));
}

std::vector<progressEmitter::outgoing> progressEmitter::sendDownloadProgressMessagesLocked() {
  std::vector<outgoing> out;
  std::map<protocol::DeviceID, std::set<std::string>> seen;
  for (const auto& [folder, conns] : connections_) {
    for (const std::shared_ptr<protocol::Connection>& conn : conns) {
      const protocol::DeviceID id = conn->ID();
      seen[id].insert(folder);
      // Kept per device rather than per connection. If a device has two connections subscribed to
      // a folder, the first takes the updates and the second gets only what changed since.
      sentDownloadState& state = sentDownloadStates_[id];
      std::vector<std::shared_ptr<pullerStateReader>> pullers;
      for (const auto& [key, p] : registry_) {
        const FileInfo& f = p->file();
        if (p->folder() != folder || f.IsSymlink() || f.IsDirectory()) continue;
        // The limit itself is excluded: at the default of 10, a file of 10 blocks is left out and
        // one of 11 is announced. If the limit is raised during a pull, a file that drops out here
        // is withdrawn by a Forget.
        if (static_cast<int64_t>(f.Blocks.size()) <= minBlocks_) continue;
        pullers.push_back(p);
      }
      auto updates = state.update(folder, pullers);
      if (!updates.empty()) out.push_back({conn, folder, std::move(updates)});
    }
  }
  // Drops the state of devices without a subscribed connection, and of folders a remaining device
  // is no longer subscribed to. A later subscription then starts from nothing and is sent the full
  // block lists.
  for (auto it = sentDownloadStates_.begin(); it != sentDownloadStates_.end();) {
    auto s = seen.find(it->first);
    if (s == seen.end()) {
      it = sentDownloadStates_.erase(it);
      continue;
    }
    // folders() returns a copy, so cleanup can erase entries while this loop runs.
    for (const std::string& folder : it->second.folders()) {
      if (!s->second.contains(folder)) it->second.cleanup(folder);
    }
    ++it;
  }
  return out;
}

void progressEmitter::Register(std::shared_ptr<pullerStateReader> state) {
  std::lock_guard lock(mut_);
  l().Debugln("progress emitter: registering", state->folder(), logger::Quoted(state->file().Name));
  // Tested before the insertion: an empty registry means look may have let the timer rest.
  // Otherwise the running timer is left alone, so frequent registrations cannot keep postponing
  // the next look.
  if (registry_.empty()) armLocked(interval_);
  // A pull of the same folder and name replaces the earlier entry. The key is built while state is
  // still filled, as it is emptied only inside the assignment.
  registry_[registryKey(state->folder(), state->file().Name)] = std::move(state);
}

void progressEmitter::Deregister(const pullerStateReader& state) {
  std::lock_guard lock(mut_);
  l().Debugln("progress emitter: deregistering", state.folder(), logger::Quoted(state.file().Name));
  // Found by folder and name, not by the object; an unknown key is ignored.
  registry_.erase(registryKey(state.folder(), state.file().Name));
}

int64_t progressEmitter::BytesCompleted(const std::string& folder) {
  std::lock_guard lock(mut_);
  int64_t sum = 0;
  for (const auto& [key, state] : registry_) {
    // Computed from the pulls registered now, so a deregistered pull no longer counts and an
    // unknown folder gives 0.
    if (state->folder() == folder) sum += state->Progress().BytesDone;
  }
  l().Debugf("progress emitter: bytes completed for %s: %d", folder, sum);
  return sum;
}

bool progressEmitter::pulling(const std::string& folder, const std::string& name) const {
  std::lock_guard lock(mut_);
  return registry_.contains(registryKey(folder, name));
}

void progressEmitter::temporaryIndexSubscribe(std::shared_ptr<protocol::Connection> conn,
                                              const std::vector<std::string>& folders) {
  std::lock_guard lock(mut_);
  for (const auto& folder : folders) connections_[folder].push_back(conn);
}

void progressEmitter::temporaryIndexUnsubscribe(const protocol::Connection& conn) {
  // The references are dropped after mut_: the last one may wait for the connection's threads.
  std::map<std::string, std::vector<std::shared_ptr<protocol::Connection>>> left;
  {
    std::lock_guard lock(mut_);
    for (const auto& [folder, conns] : connections_) {
      auto rest = connsWithout(conns, &conn);
      // Folders left without connections get no entry, so connections_ becomes empty with the last
      // subscriber and look stops building messages.
      if (!rest.empty()) left[folder] = std::move(rest);
    }
    std::swap(connections_, left);
  }
}

bool progressEmitter::CommitConfiguration(const config::Configuration&,
                                          const config::Configuration& to) {
  std::lock_guard lock(mut_);
  // A setting of 0 or below becomes one second, which keeps look from re-arming itself without
  // pause. A timer already running keeps its old delay; the new interval applies from the next
  // arming.
  interval_ = std::max<Clock::Duration>(std::chrono::seconds(to.Options.ProgressUpdateIntervalS),
                                        std::chrono::seconds(1));
  minBlocks_ = to.Options.TempIndexMinBlocks;
  l().Debugln("progress emitter: updated interval",
              std::chrono::duration_cast<std::chrono::milliseconds>(interval_).count(), "ms");
  return true;
}

std::shared_ptr<ProgressEmitter> NewProgressEmitter(const std::shared_ptr<config::Wrapper>& cfg,
                                                    Clock* clock, eventPublisher publish) {
  if (!publish) {
    publish = [](events::EventType t, events::Data d) { events::Default().Log(t, std::move(d)); };
  }
  auto pe = std::make_shared<progressEmitter>(clock ? *clock : SystemClock(), std::move(publish));
  // Applied directly before subscribing, since the first tick comes after 1 ms and should find the
  // configured limits rather than the defaults.
  pe->CommitConfiguration(config::Configuration{}, cfg->RawCopy());
  pe->subscribe(cfg);
  return pe;
}

}  // namespace qm::model
