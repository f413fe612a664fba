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

void hashFiles(const fs::Root& root, int block_size, const Chan<protocol::FileInfo>& outbox,
               const Chan<protocol::FileInfo>& inbox, Counter* counter, const CancelSet& cancel) {
  for (;;) {
    std::optional<protocol::FileInfo> f;
    bool closed = false;
    bool go = SelectOrCancel(Recv<protocol::FileInfo>(inbox,
                                                      [&](std::optional<protocol::FileInfo> v) {
                                                        if (v) {
                                                          f = std::move(v);
                                                        } else {
                                                          closed = true;
                                                        }
                                                      }),
                             cancel);
    if (!go || closed) return;
    if (f->IsDirectory() || f->IsDeleted()) {
      Panic("Bug. Asked to hash a directory or a deleted file.");
    }
    auto blocks = HashFile(root, f->Name, block_size, counter);
    if (!blocks) {
      l().Debugln("hash error:", Quote(f->Name), blocks.error());
      // A file that vanished or changed is seen again by the next scan; one that cannot be
      // read keeps its old record, which the user should hear about.
      if (!IsNotExist(blocks.error()) && !blocks.error().Is(ErrChangedDuringHashing)) {
        l().Infof("Cannot hash %q: %v", f->Name, blocks.error());
      }
      continue;
    }
    int64_t size = 0;
    for (const auto& b : *blocks) size += b.Size;
    f->Size = size;
    f->Blocks = std::move(*blocks);
    // Cancel is watched only here and while waiting for input: a file being hashed is finished.
    if (!HandOn(outbox, std::move(*f), cancel)) return;
  }
}

parallelHasher::parallelHasher(fs::Root root, int block_size, int workers,
                               Chan<protocol::FileInfo> outbox, Chan<protocol::FileInfo> inbox,
                               Counter* counter, std::optional<Chan<std::monostate>> done,
                               CancelSet cancel, Chan<std::monostate> also_wait) {
  std::vector<std::jthread> pool;
  pool.reserve(workers);
  for (int i = 0; i < workers; i++) {
    pool.emplace_back([=] { hashFiles(root, block_size, outbox, inbox, counter, cancel); });
  }
  // The closer owns the workers: the outbox is closed exactly once, after all of them (and
  // whoever else may still send on it) have ended.
  closer_ = std::jthread([pool = std::move(pool), outbox, done, also_wait]() mutable {
    for (auto& t : pool) t.join();
    while (also_wait.Recv()) {
    }
    if (done) done->Close();
    outbox.Close();
  });
}

parallelHasher::~parallelHasher() = default;

}  // namespace qm::scanner
