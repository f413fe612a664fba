#include "scanner/hasher.h"

#include "scanner/debug.h"
#include "util/format.h"
#include "util/panic.h"

namespace qm::scanner {

bool IsCancelled(const CancelSet& cancel) {
  for (const auto& c : cancel) {
    bool closed = false;
    c.TryRecv(&closed);
    if (closed) return true;
  }
  return false;
}

namespace {

// Waits for the case or for cancellation; false when cancelled. A closed cancel channel wins
// over a ready case, so that nothing more is handed on once the walk was abandoned.
bool SelectOrCancel(SelectCase c, const CancelSet& cancel) {
  if (IsCancelled(cancel)) return false;
  bool cancelled = false;
  std::vector<SelectCase> cases;
  cases.push_back(std::move(c));
  for (const auto& ch : cancel) {
    cases.push_back(Recv<std::monostate>(ch, [&](auto) { cancelled = true; }));
  }
  Select(cases);
  return !cancelled;
}

}  // namespace

bool HandOn(const Chan<protocol::FileInfo>& ch, protocol::FileInfo f, const CancelSet& cancel) {
  return SelectOrCancel(Send<protocol::FileInfo>(ch, std::move(f)), cancel);
}

bool Batcher::Add(protocol::FileInfo f, const CancelSet& cancel) {
  if (IsCancelled(cancel)) return false;
  if (!held_) {
    held_ = std::make_shared<std::vector<protocol::FileInfo>>();
    held_->reserve(kMaxFiles);
  }
  bytes_ += f.Size;
  held_->push_back(std::move(f));
  if (held_->size() >= kMaxFiles || bytes_ >= kMaxBytes) return Flush(cancel);
  Offer();
  return true;
}

void Batcher::Offer() {
  if (!eager_ || !held_ || held_->empty()) return;
  if (to_.TrySend(held_)) {
    held_.reset();
    bytes_ = 0;
  }
}

bool Batcher::Flush(const CancelSet& cancel) {
  if (!held_ || held_->empty()) return true;
  bytes_ = 0;
  return SelectOrCancel(Send<FileBatch>(to_, std::move(held_)), cancel);
}

namespace {

// Hashes one record and hands it on; false when cancelled while handing it on. dirs keeps the
// directory of the last file open for the next one of the same batch.
bool HashOne(const fs::Root& root, fs::ParentCache& dirs, int block_size,
             const Chan<protocol::FileInfo>& outbox, protocol::FileInfo& f, Counter* counter,
             const CancelSet& cancel) {
  if (f.IsDirectory() || f.IsDeleted()) {
    Panic("Bug. Asked to hash a directory or a deleted file.");
  }
  auto blocks = HashFile(root, f.Name, block_size, counter, dirs);
  if (!blocks) {
    l().Debugln("hash error:", Quote(f.Name), blocks.error());
    // A file that vanished or changed is seen again by the next scan; one that cannot be
    // read keeps its old record, which the user should hear about.
    if (!IsNotExist(blocks.error()) && !blocks.error().Is(ErrChangedDuringHashing)) {
      l().Infof("Cannot hash %q: %v", f.Name, blocks.error());
    }
    return true;
  }
  int64_t size = 0;
  for (const auto& b : *blocks) size += b.Size;
  f.Size = size;
  f.Blocks = std::move(*blocks);
  // Cancel is watched only here and while waiting for input: a file being hashed is finished.
  return HandOn(outbox, std::move(f), cancel);
}

// Takes what the inbox delivers until it is closed or cancel is, and hands each to work,
// which answers false to end the worker.
template <typename In, typename Work>
void TakeUntilDone(const Chan<In>& inbox, const CancelSet& cancel, Work work) {
  for (;;) {
    std::optional<In> got;
    bool closed = false;
    bool go = SelectOrCancel(Recv<In>(inbox,
                                      [&](std::optional<In> v) {
                                        if (v) {
                                          got = std::move(v);
                                        } else {
                                          closed = true;
                                        }
                                      }),
                             cancel);
    if (!go || closed) return;
    if (!work(*got)) return;
  }
}

}  // namespace

void hashFiles(const fs::Root& root, int block_size, const Chan<protocol::FileInfo>& outbox,
               const Chan<protocol::FileInfo>& inbox, Counter* counter, const CancelSet& cancel) {
  TakeUntilDone(inbox, cancel, [&](protocol::FileInfo& f) {
    fs::ParentCache dirs;
    return HashOne(root, dirs, block_size, outbox, f, counter, cancel);
  });
}

void hashFiles(const fs::Root& root, int block_size, const Chan<protocol::FileInfo>& outbox,
               const Chan<FileBatch>& inbox, Counter* counter, const CancelSet& cancel) {
  TakeUntilDone(inbox, cancel, [&](FileBatch& batch) {
    // Directories resolved for this batch only: the batch is a few milliseconds of work.
    fs::ParentCache dirs;
    for (protocol::FileInfo& f : *batch) {
      if (!HashOne(root, dirs, block_size, outbox, f, counter, cancel)) return false;
    }
    return true;
  });
}

namespace {

// The closer owns the workers: the outbox is closed exactly once, after all of them (and
// whoever else may still send on it) have ended.
std::jthread StartCloser(std::vector<std::jthread> pool, Chan<protocol::FileInfo> outbox,
                         std::optional<Chan<std::monostate>> done, Chan<std::monostate> also_wait) {
  return std::jthread([pool = std::move(pool), outbox, done, also_wait]() mutable {
    for (auto& t : pool) t.join();
    while (also_wait.Recv()) {
    }
    if (done) done->Close();
    outbox.Close();
  });
}

template <typename In>
std::jthread StartPool(fs::Root root, int block_size, int workers, Chan<protocol::FileInfo> outbox,
                       Chan<In> inbox, Counter* counter, std::optional<Chan<std::monostate>> done,
                       CancelSet cancel, Chan<std::monostate> also_wait) {
  std::vector<std::jthread> pool;
  pool.reserve(workers);
  for (int i = 0; i < workers; i++) {
    pool.emplace_back([=] { hashFiles(root, block_size, outbox, inbox, counter, cancel); });
  }
  return StartCloser(std::move(pool), outbox, done, also_wait);
}

}  // namespace

parallelHasher::parallelHasher(fs::Root root, int block_size, int workers,
                               Chan<protocol::FileInfo> outbox, Chan<protocol::FileInfo> inbox,
                               Counter* counter, std::optional<Chan<std::monostate>> done,
                               CancelSet cancel, Chan<std::monostate> also_wait)
    : closer_(StartPool(std::move(root), block_size, workers, outbox, inbox, counter, done,
                        std::move(cancel), also_wait)) {}

parallelHasher::parallelHasher(fs::Root root, int block_size, int workers,
                               Chan<protocol::FileInfo> outbox, Chan<FileBatch> inbox,
                               Counter* counter, std::optional<Chan<std::monostate>> done,
                               CancelSet cancel, Chan<std::monostate> also_wait)
    : closer_(StartPool(std::move(root), block_size, workers, outbox, inbox, counter, done,
                        std::move(cancel), also_wait)) {}

parallelHasher::~parallelHasher() = default;

}  // namespace qm::scanner
