#include "model/sharedpullerstate.h"

#include <fcntl.h>

#include "model/model.h"

namespace qm::model {

namespace {

const Error errWriteAfterClose("write into a closed temporary file");

int32_t blockIndex(const protocol::BlockInfo& block) {
  return static_cast<int32_t>(block.Offset / 131072);
}

std::string parentOf(const std::string& rel) {
  const auto slash = rel.rfind('/');
  return slash == std::string::npos ? "." : rel.substr(0, slash);
}

// The largest file (in blocks: 1 MiB) whose time settle sets.
constexpr size_t kEarlyTimeMaxBlocks = 8;

}  // namespace

int64_t contentSize(const protocol::FileInfo& file) {
  if (!file.IsSymlink()) return file.Size;
  // A link's target is pulled as content; the scanner records no size for it.
  int64_t n = 0;
  for (const auto& b : file.Blocks) n += b.Size;
  return n;
}

int64_t pullerProgressSize(int64_t blocks) {
  if (blocks < 2) return 65536;
  return (blocks - 1) * 131072 + 65536;
}

sharedPullerState::sharedPullerState(fs::Root r, sharedPullerStateInit init)
    : root(std::move(r)),
      tempRel(std::move(init.tempRel)),
      tempName(std::move(init.tempName)),
      realName(std::move(init.realName)),
      reused(static_cast<int>(init.reused.size())),
      ignorePerms(init.ignorePerms),
      sparse(init.sparse),
      file_(std::move(init.file)),
      folder_(std::move(init.folder)),
      clock_(init.clock ? *init.clock : SystemClock()),
      created_(clock_.Now()),
      mut_(sync::NewRWMutex()),
      version_(std::move(init.version)),
      copyTotal_(init.blocksToFetch),
      copyNeeded_(init.blocksToFetch),
      updated_(created_),
      available_(std::move(init.reused)),
      availableUpdated_(created_) {}

Error lockedWriterAt::WriteAt(std::span<const uint8_t> data, int64_t offset) const {
  fs::File* file = nullptr;
  {
    // The check and the count need only shared access: what they guard against is the final
    // close, which takes the lock for writing. Writes of 128 KiB into one file then run side
    // by side, and the counters and the progress readers never wait for one.
    sync::ReadLock lock(*state_->mut_);
    // After the final close the descriptor number may belong to another file by now: refuse
    // rather than write anywhere.
    if (state_->closed_ || !state_->fd_) return errWriteAfterClose;
    state_->writing_.fetch_add(1, std::memory_order_relaxed);
    file = &*state_->fd_;
  }
  Error err = file->WriteAt(data, offset);
  if (state_->writing_.fetch_sub(1, std::memory_order_release) == 1) {
    state_->writing_.notify_all();
  }
  return err;
}

Result<lockedWriterAt> sharedPullerState::tempFile() {
  sync::WriteLock lock(*mut_);
  if (err_) return std::unexpected(err_);
  if (closed_ || settledDone_) return std::unexpected(errWriteAfterClose);
  if (fd_) return lockedWriterAt(this);
  if (Error err = openLocked()) return std::unexpected(err);
  return lockedWriterAt(this);
}

Error sharedPullerState::openLocked() {
  auto fail = [&](std::string_view context, const Error& err) {
    failLocked(context, err);
    return err;
  };

  // The temporary file is never more open than the final file will be, and always usable
  // by its owner.
  const mode_t mode = ignorePerms ? 0666 : ((file_.Permissions & 0777) | 0600);

  if (reused == 0) {
    // The usual case first: the directory is there and writable, and the create alone
    // shows it. Any failure takes the way below, which looks at the directory first and
    // reports what it finds, so the outcome and its message are those of that way.
    if (auto f = root.CreateExclusive(tempRel, mode)) return keepOpenLocked(std::move(*f), mode);
  }

  const std::string dir = parentOf(tempRel);
  auto st = root.Lstat(dir);
  std::optional<uint32_t> restoreMode;
  if (!st) {
    if (!IsNotExist(st.error())) return fail("dst stat dir", st.error());
    l().Infoln("Resurrecting directory", logger::Quoted(root.FullPath(dir)));
    if (Error err = root.MkdirAll(dir, 0755)) return fail("resurrect dir", err);
  } else if ((st->Mode() & 0200) == 0) {
    // Only the owner-write bit is added for the open, and the exact old mode always comes
    // back: the directory's permissions are the user's, not ours to widen.
    const uint32_t old = st->Mode() & 07777;
    if (!root.Chmod(dir, old | 0200)) restoreMode = old;
  }
  struct restore {
    const fs::Root& root;
    const std::string& dir;
    std::optional<uint32_t> mode;
    ~restore() {
      if (!mode) return;
      if (Error err = root.Chmod(dir, *mode)) {
        l().Infof("Puller: restoring mode of %q: %v", root.FullPath(dir), err);
      }
    }
  } restorer{root, dir, restoreMode};

  Result<fs::File> f;
  if (reused == 0) {
    f = root.CreateExclusive(tempRel, mode);
  } else {
    if (!ignorePerms) {
      if (Error err = root.Chmod(tempRel, mode)) return fail("dst create chmod", err);
    }
    f = root.OpenFile(tempRel, O_RDWR);
  }
  if (!f) return fail("dst create", f.error());
  return keepOpenLocked(std::move(*f), mode);
}

Error sharedPullerState::keepOpenLocked(fs::File f, mode_t mode) {
  auto fail = [&](std::string_view context, const Error& err) {
    Error closeErr = f.Close();
    (void)closeErr;
    failLocked(context, err);
    return err;
  };
  if (reused == 0 && !ignorePerms) {
    // The umask may have taken bits off the new file; asking is cheaper than setting.
    auto st = f.Stat();
    if (!st || st->Perm() != mode) {
      if (Error err = f.Chmod(mode)) return fail("dst create chmod", err);
    }
  }
  // A reused leftover may be longer than the new version, and its tail would stay in the
  // final file: it is cut to the new length whether or not the file is pre-sized.
  if ((sparse && !file_.IsSymlink()) || reused > 0) {
    if (Error err = f.Truncate(contentSize(file_))) return fail("dst truncate", err);
  }
  fd_ = std::move(f);
  tempMode_ = mode;
  return {};
}

void sharedPullerState::fail(std::string_view context, const Error& err) {
  sync::WriteLock lock(*mut_);
  failLocked(context, err);
}

void sharedPullerState::failLocked(std::string_view context, const Error& err) {
  if (err_) return;
  l().Infof("Puller (folder %q, file %q): %s: %v", folder_, file_.Name, context, err);
  err_ = err;
}

Error sharedPullerState::failed() const {
  sync::ReadLock lock(*mut_);
  return err_;
}

void sharedPullerState::copyDone(const protocol::BlockInfo& block) {
  sync::WriteLock lock(*mut_);
  copyNeeded_--;
  updated_ = clock_.Now();
  available_.push_back(blockIndex(block));
  availableUpdated_ = updated_;
  l().Debugln("sharedPullerState", folder_, logger::Quoted(file_.Name), "copyNeeded ->",
              copyNeeded_);
}

void sharedPullerState::copiedFromOrigin() {
  sync::WriteLock lock(*mut_);
  copyOrigin_++;
  updated_ = clock_.Now();
}

void sharedPullerState::pullStarted() {
  sync::WriteLock lock(*mut_);
  copyTotal_--;
  copyNeeded_--;
  pullTotal_++;
  pullNeeded_++;
  updated_ = clock_.Now();
  l().Debugln("sharedPullerState", folder_, logger::Quoted(file_.Name), "pullNeeded start ->",
              pullNeeded_);
}

void sharedPullerState::pullDone(const protocol::BlockInfo& block) {
  sync::WriteLock lock(*mut_);
  pullNeeded_--;
  updated_ = clock_.Now();
  available_.push_back(blockIndex(block));
  availableUpdated_ = updated_;
  l().Debugln("sharedPullerState", folder_, logger::Quoted(file_.Name), "pullNeeded done ->",
              pullNeeded_);
}

void sharedPullerState::awaitWritesLocked() {
  for (int n = writing_.load(std::memory_order_acquire); n != 0;
       n = writing_.load(std::memory_order_acquire)) {
    writing_.wait(n, std::memory_order_acquire);
  }
}

std::pair<bool, Error> sharedPullerState::finalClose() {
  sync::WriteLock lock(*mut_);
  if (closed_) return {false, {}};
  if (copyNeeded_ + pullNeeded_ != 0 && !err_) return {false, {}};
  if (fd_) {
    // A failed state is closed while pullers may still be writing its other blocks.
    awaitWritesLocked();
    Error err = fd_->Close();
    if (err && !err_) err_ = err;
    fd_.reset();
  }
  closed_ = true;
  return {true, err_};
}

void sharedPullerState::settle() {
  sync::WriteLock lock(*mut_);
  if (closed_ || settledDone_ || err_ || !fd_ || copyNeeded_ + pullNeeded_ != 0) return;
  awaitWritesLocked();
  settledDone_ = true;
  if (!file_.IsSymlink()) {
    // The temporary file was made with the final bits when they leave it usable by its
    // owner; other bits stay the finisher's, set just before the rename, so that a leftover
    // of a crash is never one we cannot read back.
    settled_.mode = !ignorePerms && tempMode_ == (file_.Permissions & 0777);
    // Only a small file gets its time here. A leftover temporary file is removed by a scan
    // once its time is older than the temporary lifetime, so a large file killed between
    // here and its rename would otherwise be fetched whole again when its time is old; a
    // small one costs a few requests. A time the file system cannot take shows up in what
    // is read back.
    if (file_.Blocks.size() <= kEarlyTimeMaxBlocks) {
      const fs::Time mtime(file_.ModTime());
      (void)fd_->Chtimes(mtime, mtime);
    }
  }
  // The finisher compares the length with the record; the descriptor is at hand here.
  if (auto st = fd_->Stat()) {
    settled_.size = st->Size();
    if (!file_.IsSymlink() && file_.Blocks.size() <= kEarlyTimeMaxBlocks) {
      settled_.mtime = st->ModTime();
    }
  }
  Error err = fd_->Close();
  fd_.reset();
  if (err) failLocked("dst close", err);
}

sharedPullerState::settledTemp sharedPullerState::settled() const {
  sync::ReadLock lock(*mut_);
  return settled_;
}

bool sharedPullerState::closeDue() const {
  sync::ReadLock lock(*mut_);
  return !closed_ && (err_ || copyNeeded_ + pullNeeded_ == 0);
}

pullerProgress sharedPullerState::Progress() const {
  sync::ReadLock lock(*mut_);
  pullerProgress p;
  p.Total = reused + copyTotal_ + pullTotal_;
  p.Reused = reused;
  p.CopiedFromOrigin = copyOrigin_;
  p.CopiedFromElsewhere = copyTotal_ - copyNeeded_ - copyOrigin_;
  p.Pulled = pullTotal_ - pullNeeded_;
  p.Pulling = pullNeeded_;
  p.BytesDone = pullerProgressSize(p.Total - copyNeeded_ - pullNeeded_);
  p.BytesTotal = pullerProgressSize(p.Total);
  return p;
}

Clock::TimePoint sharedPullerState::Updated() const {
  sync::ReadLock lock(*mut_);
  return updated_;
}

Clock::TimePoint sharedPullerState::AvailableUpdated() const {
  sync::ReadLock lock(*mut_);
  return availableUpdated_;
}

std::vector<int32_t> sharedPullerState::Available() const {
  sync::ReadLock lock(*mut_);
  return available_;
}

protocol::Vector sharedPullerState::Version() const {
  sync::ReadLock lock(*mut_);
  return version_;
}

void sharedPullerState::setVersion(protocol::Vector v) {
  sync::WriteLock lock(*mut_);
  version_ = std::move(v);
}

}  // namespace qm::model
